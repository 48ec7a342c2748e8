// The item model's base behaviour: every default answers "not supported", names and
// extensions of paths, the service base with its storage-name list.
#include <cstring>

#include "storage/abstract_storage.h"
#include "storage/result.h"

namespace AbstractStorage {

// Supplies the defaults that storages inherit: optional item operations answer kNotSupported until
// a subclass overrides them, and item memory comes from StorageManager. A service keeps a list of
// storage names with a cursor; a search fills the list, NextStorage walks it, and CreateStorage
// turns a listed name into a storage through create_storage_instance. Content::Rename only sends
// notices and updates the path, so a subclass has to move the real file first.
int32_t Serializable::writeExternal(std::shared_ptr<Content>) { return result::kNotSupported; }
int32_t Serializable::readExternal(std::shared_ptr<Content>) { return result::kNotSupported; }

void* Item::operator new(size_t size) {
  void* p = StorageManager::GetInstance()->Malloc(size);
  // Plain new must not return null, so a failed Malloc becomes bad_alloc; the nothrow form below
  // hands the null back instead.
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* Item::operator new(size_t size, const std::nothrow_t&) noexcept {
  return StorageManager::GetInstance()->Malloc(size);
}

void Item::operator delete(void* pointer) noexcept {
  if (pointer != nullptr) StorageManager::GetInstance()->Free(pointer);
}

void Item::operator delete(void* pointer, const std::nothrow_t&) noexcept { Item::operator delete(pointer); }

int32_t Item::ParseMetadata(tejMetadataReaderWriter::Metadata*, tejMetadataReaderWriter::Metadata*) {
  return result::kNotSupported;
}
int32_t Item::SetMetadata(tejMetadataReaderWriter::Metadata*) { return result::kNotSupported; }
int32_t Item::GetThumbnail(std::shared_ptr<Content>*) const { return result::kNotSupported; }
int32_t Item::CreateThumbnail(void*, std::shared_ptr<Content>*) const { return result::kNotSupported; }
int32_t Item::Rename(const String&) { return result::kNotSupported; }

String Item::GetStorageName() const { return StorageManager::GetInstance()->get_storage_name(m_path); }

String Item::GetName() const {
  switch (GetType()) {
    case kStorage: return m_path;
    case kFolder: {
      if (m_path.empty()) return String();
      // Search back from the character before the final "/".
      const size_t from = m_path.size() >= 2 ? m_path.size() - 2 : 0;
      // "/user/data/" finds the slash at index 5 and yields "data/": the closing slash stays in
      // the name.
      const size_t slash = m_path.rfind('/', from);
      if (slash != String::npos && slash > 0) return m_path.substr(slash + 1);
      return m_path.substr(m_path.size() - 1);
    }
    case kContent: {
      const size_t slash = m_path.rfind('/');
      return slash == String::npos ? m_path : m_path.substr(slash + 1);
    }
    default: return String();
  }
}

String Item::GetName(const String& path) {
  String p = path;
  // Unlike the member function, this drops one closing slash: "/user/data/" gives "data".
  if (!p.empty() && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == String::npos ? p : p.substr(slash + 1);
}

void Item::set_meta(tejMetadataReaderWriter::Metadata& record, const char* key, const String& value) {
  // setField appends without looking for the key, and lookups return the first match, so the old
  // field must go first.
  record.deleteField(key);
  record.setField(key, tejMetadataReaderWriter::Value::Text(value.data(), static_cast<int32_t>(value.size())));
}

void Item::set_meta(tejMetadataReaderWriter::Metadata& record, const char* key, uint64_t value) {
  record.deleteField(key);
  record.setField(key, tejMetadataReaderWriter::Value::Number(value));
}

Folder::Folder(const String& path) : Item(path) {
  // Child paths are built as m_path + name, which needs this slash; an empty path stays empty.
  if (!m_path.empty() && m_path.back() != '/') m_path += '/';
}

String Content::GetExtension(const String& path) {
  const size_t dot = path.rfind('.');
  return dot == String::npos ? String() : path.substr(dot + 1);
}

int32_t Content::Rename(const String& newPath) {
  StorageManager* m = StorageManager::GetInstance();
  // Both notices go out before m_path changes, since the first needs the old path.
  m->NotifyRemove(m_path, false);
  m->NotifyCreate(newPath, false);
  m_path = newPath;
  return 0;
}

Service::~Service() {
  m_started = 0;
  m_storageNames.clear();
}

int32_t Service::Start() {
  clear_storage_list();
  m_started = 1;
  return 0;
}

int32_t Service::Stop() {
  clear_storage_list();
  m_started = 0;
  return 0;
}

// The qualified call runs the base Start even if a subclass overrides it.
int32_t Service::startOnce() { return started() ? result::kFailed : Service::Start(); }

int32_t Service::stopOnce() { return started() ? Service::Stop() : result::kFailed; }

int32_t Service::searchOne(const char* name) {
  m_storageNames.assign(1, String(name));
  m_cursor = 0;
  return 0;
}

void Service::clear_storage_list() {
  m_storageNames.clear();
  m_cursor = 0;
}

int32_t Service::NextStorage(String& name) {
  if (m_cursor >= m_storageNames.size()) return result::kFailed;
  name = m_storageNames[m_cursor++];
  return 0;
}

int32_t Service::CreateStorage(const String& name, std::shared_ptr<Storage>* out) {
  out->reset();
  for (const String& s : m_storageNames) {
    // The first listed name found anywhere inside name wins: "/user/a.txt" picks "/user".
    if (name.find(s) != String::npos) {
      *out = create_storage_instance(s);
      break;
    }
  }
  return *out ? 0 : result::kNotFound;
}

void Service::UnLoad(Service* service) { delete service; }

}  // namespace AbstractStorage
