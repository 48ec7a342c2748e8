// The local service, its storages, contents and folders, and the local item record.
#include "storage/local_storage.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/path.h"
#include "platform/kernel.h"
#include "storage/metadata_rw.h"
#include "storage/facebook.h"
#include "storage/result.h"
#include "storage/twitter.h"
#include "storage/youtube.h"

namespace AbstractStorage {
namespace {

// Implements the local service over two directory trees, "/user" and "/hostfs". Service::Load
// creates the service, SearchStorage lists the roots, and a LocalStorage for one root hands out
// LocalFolder and LocalContent items. Before calls into kiv files and directories, paths pass
// through LocalRootOf, which normalises them and names their root; an empty answer means refusal.
// Successful changes are reported to StorageManager. Items can also be saved as a short text
// record, written by writeExternal and restored by Deserialize, which reads it once to pick the
// class and again to fill the item.
const char* const kRoots[] = {"/user", "/hostfs"};
constexpr uint32_t kFileMode = 0600;
constexpr uint32_t kFolderMode = 0700;
constexpr int32_t kRecordOpenMode = kOpenReadWrite | kOpenCreate | kOpenTruncate;  // 0x602
// Octal 0666, but LocalContent::Open ignores the permission argument and creates files with
// kFileMode.
constexpr uint16_t kRecordPermission = 0x1b6;
// A local item record is a few short lines; anything longer is not one.
constexpr size_t kMaxRecord = 8192;
// First token of a record, compared whole by headerMatches; it must hold no white space, since
// parseRecord splits there.
constexpr const char* kRecordWord = "AbstractStorage";

String toString(const std::string& s) { return String(s.data(), s.size()); }

void refused(const char* what, const String& path) {
  std::printf("[AbstractStorage:Local] %s: path outside its storage refused: %s\n", what, path.c_str());
}

// Reads a whole content (opened read-only here) in 256-byte pieces.
int32_t readRecord(const std::shared_ptr<Content>& source, String* text) {
  // Opening here starts the read at the beginning of the record, which lets Deserialize go through
  // the same source twice.
  int32_t rc = source->Open(kOpenRead, 0);
  if (rc != 0) return rc;
  char buffer[256];
  for (;;) {
    int32_t count = 0;
    // A read error ends the loop just as the end of the data does; what came before is kept, and
    // the header check judges it.
    if (source->Read(buffer, sizeof buffer, &count) != 0 || count <= 0) break;
    // Tested before the append, so text never grows past 8192 bytes: 32 full pieces fit exactly,
    // one more byte is refused.
    if (text->size() + static_cast<size_t>(count) > kMaxRecord) {
      source->Close();
      std::printf("[AbstractStorage:Local] record longer than %zu bytes refused\n", kMaxRecord);
      return result::kFailed;
    }
    text->append(buffer, static_cast<size_t>(count));
  }
  source->Close();
  return 0;
}

// Tokens of one record. The -1 defaults mark a number that was missing or malformed; tokens tells
// how many fields were really read, so an absent extension is no error.
struct Record {
  String word;
  long service = -1;
  long type = -1;
  String path;
  String extension;
  int tokens = 0;
};

bool number(const String& token, long* out) {
  // Nine digits at most keep the value within a 32-bit long: 999999999 fits, while a sign or a
  // tenth digit is refused.
  if (token.empty() || token.size() > 9) return false;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
  }
  *out = std::strtol(token.c_str(), nullptr, 10);
  return true;
}

// Independent of the locale and defined for negative char values, unlike std::isspace.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// White-space-separated tokens: word, service, type, path name, extension.
Record parseRecord(const String& text) {
  Record r;
  // Indexed by the token count. Slots 1 and 2 are null because those tokens go through number()
  // below and never through this table.
  String* fields[] = {&r.word, nullptr, nullptr, &r.path, &r.extension};
  size_t i = 0;
  while (r.tokens < 5) {
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i >= text.size()) break;
    const size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    const String token = text.substr(start, i - start);
    if (r.tokens == 1) {
      if (!number(token, &r.service)) r.service = -1;
    } else if (r.tokens == 2) {
      if (!number(token, &r.type)) r.type = -1;
    } else {
      *fields[r.tokens] = token;
    }
    ++r.tokens;
  }
  return r;
}

bool headerMatches(const Record& r) { return r.tokens >= 3 && r.word == kRecordWord && r.service == 0; }

// Writes the local item record of an item into target.
int32_t writeRecord(const Item& item, const String* extension, const std::shared_ptr<Content>& target) {
  if (!target) return result::kInvalidArgument;
  String text = kRecordWord;
  // Appended piece by piece: g++ 12 warns (wrongly) about a literal prepended to a string.
  for (const String& line : {toString(std::to_string(item.GetService())), toString(std::to_string(item.GetType())),
                             item.GetPathName()}) {
    // The break comes before each line, so the last line is still open after the loop and gets its
    // own break below.
    text += '\n';
    text += line;
  }
  text += '\n';
  // A folder passes null and writes four lines. A content writes a fifth, which may be blank;
  // parseRecord then finds four tokens and leaves the extension empty.
  if (extension != nullptr) {
    text += *extension;
    text += '\n';
  }
  // Truncation matters: without it a shorter record would leave the tail of an older one behind.
  int32_t rc = target->Open(kRecordOpenMode, kRecordPermission);
  if (rc != 0) return rc;
  int32_t count = 0;
  const int32_t written = target->Write(text.data(), static_cast<int32_t>(text.size()), &count);
  // Closed even when the write failed; the write's error is then the one returned.
  rc = target->Close();
  return written != 0 ? written : rc;
}

// Reads a local item record of the given kind; the path must lie under a local root.
int32_t readRecordOf(ItemType kind, const std::shared_ptr<Content>& source, Record* record) {
  if (!source) return result::kInvalidArgument;
  String text;
  const int32_t rc = readRecord(source, &text);
  if (rc != 0) return rc;
  *record = parseRecord(text);
  // A record of another kind is refused, so a folder cannot be filled from a content's record.
  if (!headerMatches(*record) || record->type != kind || record->tokens < 4) return result::kFailed;
  // A check only: the record keeps its path as written, not the normalised form.
  if (LocalRootOf(record->path, nullptr).empty()) {
    refused("readExternal", record->path);
    return result::kFailed;
  }
  return 0;
}

void fillStat(const kiv::LocalFileStat& s, Stat* stat) {
  stat->size = s.size;
  stat->mode = s.mode;
  stat->ctime = s.ctime;
  stat->atime = s.atime;
  stat->mtime = s.mtime;
}

}  // namespace

// Gives the root that path lies under, or an empty string when it fits none. The normalised path
// is written only on success, and the roots are tried in the order of kRoots. Callers compare the
// returned root to keep an operation within one storage.
String LocalRootOf(const String& path, String* normalised) {
  const std::string_view view(path.data(), path.size());
  for (const char* root : kRoots) {
    std::string n;
    if (host::normalizeBelow(view, root, n, true)) {
      if (normalised != nullptr) *normalised = toString(n);
      return String(root);
    }
  }
  return String();
}

// ---- service factory ----

Service* Service::Load(ServiceType type) {
  // Null means either no memory or an unknown type. The caller frees the service through
  // Service::UnLoad.
  switch (type) {
    case kLocal: return new (std::nothrow) LocalService();
    case kFacebook: return new (std::nothrow) FacebookService();
    case kYoutube: return new (std::nothrow) YoutubeService();
    case kTwitter: return new (std::nothrow) TwitterService();
    default: return nullptr;
  }
}

// ---- LocalService ----

int32_t LocalService::Start() {
  // Service::Start clears the list of names, so a second start would throw away a finished search.
  if (started()) return result::kFailed;
  m_randomWord = "oxa";
  return Service::Start();
}

int32_t LocalService::Stop() {
  if (!started()) return result::kFailed;
  return Service::Stop();
}

// The names must equal the entries of kRoots: each becomes the m_path of a storage, which own()
// compares with the root of a path.
int32_t LocalService::SearchStorage() {
  m_storageNames.clear();
  append_storagelist("/user", false);
  append_storagelist("/hostfs", false);
  m_cursor = 0;
  return 0;
}

std::shared_ptr<Storage> LocalService::create_storage_instance(const String& name) {
  return NewItem<LocalStorage>(name);
}

void LocalService::append_storagelist(const String& name, bool sandbox) {
  m_storageNames.push_back(name);
  m_entries.push_back(LocalStorageInfo{name, sandbox});
}

// The first entry whose name occurs in text decides. SearchStorage adds its entries with false, so
// with those alone the answer is false.
bool LocalService::isSandBoxRandomWord(const String& text) const {
  for (const LocalStorageInfo& e : m_entries) {
    if (text.find(e.name) != String::npos) return e.sandbox;
  }
  return false;
}

// ---- LocalStorage ----

String LocalStorage::own(const String& path) const {
  // Empty also for a path under the other root: a storage for "/user" does not accept "/hostfs/a".
  // Callers go on with the returned normalised path, not with the one they were given.
  String n;
  const String root = LocalRootOf(path, &n);
  if (root.empty() || root != m_path) return String();
  return n;
}

int32_t LocalStorage::writeExternal(std::shared_ptr<Content>) { return result::kNotImplemented; }
int32_t LocalStorage::readExternal(std::shared_ptr<Content>) { return result::kNotImplemented; }
int32_t LocalStorage::GetStat(Stat*) const { return result::kNotImplemented; }
int32_t LocalStorage::GetStorageSize(int32_t*, int32_t*, int32_t*) { return result::kNotImplemented; }

int32_t LocalStorage::GetRootFolder(std::shared_ptr<Folder>* out) {
  *out = NewItem<LocalFolder>(m_path + "/");
  return *out ? 0 : result::kFailed;
}

int32_t LocalStorage::CreateRecursive(const String& path, ItemType type, std::shared_ptr<Item>* out) {
  const String p = own(path);
  if (p.empty()) {
    refused("CreateRecursive", path);
    return result::kFailed;
  }
  if (IsExist(p)) return result::kAlready;
  String dir = p;
  if (type == kContent) {
    // A content needs only its parent: "/user/a/b.txt" gives "/user/a". The file itself appears
    // later, when the returned item is opened with kOpenCreate.
    dir = p.substr(0, p.rfind('/'));
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (!dir.empty() && !kiv::Dir::IsExist(dir.c_str())) {
    if (kiv::Dir::CreateRecursive(dir.c_str(), kFolderMode) != 0) return result::kFailed;
    // One notice for the deepest directory stands for all parents made with it; an existing
    // directory sends none.
    StorageManager::GetInstance()->NotifyCreate(dir, true);
  }
  if (type == kContent) {
    *out = NewItem<LocalContent>(p);
  } else {
    *out = NewItem<LocalFolder>(p);
  }
  return *out ? 0 : result::kFailed;
}

int32_t LocalStorage::RemoveRecursive(const String& path) {
  const String p = own(path);
  if (p.empty()) {
    refused("RemoveRecursive", path);
    return result::kFailed;
  }
  if (kiv::Dir::RemoveRecursive(p.c_str()) != 0) return result::kFailed;
  StorageManager::GetInstance()->NotifyRemove(p, true);
  return 0;
}

bool LocalStorage::IsExist(const String& path) {
  const String p = own(path);
  return !p.empty() && kiv::Dir::IsExist(p.c_str());
}

int32_t LocalStorage::GetItem(const String& path, std::shared_ptr<Item>* out) {
  const String p = own(path);
  // A path outside this storage looks the same as a missing one here and is not logged.
  if (p.empty() || !kiv::Dir::IsExist(p.c_str())) return result::kItemNotFound;
  if (kiv::Dir::IsDirectory(p.c_str())) {
    *out = NewItem<LocalFolder>(p);
  } else {
    *out = NewItem<LocalContent>(p);
  }
  return *out ? 0 : result::kFailed;
}

int32_t LocalStorage::GetForder(const String& path, std::shared_ptr<Folder>* out) {
  const String p = own(path);
  if (p.empty() || !kiv::Dir::IsDirectory(p.c_str())) return result::kItemNotFound;
  *out = NewItem<LocalFolder>(p);
  return *out ? 0 : result::kFailed;
}

int32_t LocalStorage::GetContent(const String& path, std::shared_ptr<Content>* out) {
  const String p = own(path);
  if (p.empty() || !kiv::Dir::IsExist(p.c_str()) || kiv::Dir::IsDirectory(p.c_str())) return result::kItemNotFound;
  *out = NewItem<LocalContent>(p);
  return *out ? 0 : result::kFailed;
}

int32_t LocalStorage::Serialize(std::shared_ptr<Content> target, std::shared_ptr<Item> item) {
  if (!item) return result::kInvalidArgument;
  if (item->GetService() != kLocal) return result::kFailed;
  if (item->GetType() != kFolder && item->GetType() != kContent) return result::kNotSupported;
  // The item's class chooses the record form; a null target is caught in writeRecord.
  return item->writeExternal(target);
}

int32_t LocalStorage::Deserialize(std::shared_ptr<Content> source, std::shared_ptr<Item>* out) {
  out->reset();
  if (!source) return result::kInvalidArgument;
  String text;
  // First pass, to learn the type. The item made below has an empty path until its readExternal
  // opens source again and parses the record a second time.
  int32_t rc = readRecord(source, &text);
  if (rc != 0) return rc;
  const Record r = parseRecord(text);
  if (!headerMatches(r)) return result::kNotSupported;
  std::shared_ptr<Item> item;
  if (r.type == kContent) {
    item = NewItem<LocalContent>(String());
  } else if (r.type == kFolder) {
    item = NewItem<LocalFolder>(String());
  } else {
    return result::kNotSupported;
  }
  if (!item) return result::kFailed;
  rc = item->readExternal(source);
  if (rc != 0) return rc;
  // A record restored through a storage names a path of that storage.
  if (own(item->GetPathName()).empty()) {
    refused("Deserialize", item->GetPathName());
    return result::kFailed;
  }
  *out = item;
  return 0;
}

int32_t LocalStorage::ChMod(const String& path, uint16_t mode) {
  const String p = own(path);
  if (p.empty()) {
    refused("ChMod", path);
    return result::kFailed;
  }
  return tejKernelChmod(p.c_str(), mode) == 0 ? 0 : result::kFailed;
}

// ---- LocalContent ----

LocalContent::LocalContent(const String& path) : Content(path) {
  // Deserialize builds contents with an empty path; readExternal sets these fields later.
  if (!m_path.empty()) {
    m_extension = GetExtension(m_path);
    refreshMimeTypes();
  }
}

void LocalContent::refreshMimeTypes() {
  m_mimeTypes.clear();
  tejMetadataReaderWriter::getMimeType(m_path.c_str(), m_mimeTypes);
}

int32_t LocalContent::writeExternal(std::shared_ptr<Content> target) { return writeRecord(*this, &m_extension, target); }

int32_t LocalContent::readExternal(std::shared_ptr<Content> source) {
  Record r;
  const int32_t rc = readRecordOf(kContent, source, &r);
  if (rc != 0) return rc;
  m_path = r.path;
  // Taken from the record, whereas the MIME types are not stored and must be looked up for the new
  // path.
  m_extension = r.extension;
  refreshMimeTypes();
  return 0;
}

int32_t LocalContent::ParseMetadata(tejMetadataReaderWriter::Metadata* input,
                                    tejMetadataReaderWriter::Metadata* output) {
  if (output == nullptr) return result::kInvalidArgument;
  tejMetadataReaderWriter::Metadata empty;
  const int32_t rc =
      tejMetadataReaderWriter::readMetadata(m_path.c_str(), input != nullptr ? *input : empty, 0, *output);
  // The type that readMetadata reports replaces the whole list that getMimeType had filled.
  if (rc == 0) m_mimeTypes.assign(1, output->mimeType);
  return rc;
}

int32_t LocalContent::GetStat(Stat* stat) const {
  String p;
  if (LocalRootOf(m_path, &p).empty()) return result::kFailed;
  kiv::LocalFileStat s{};
  // Returns the code of Getstat itself, where LocalFolder::GetStat reduces it to kFailed. A null
  // stat is allowed.
  const int32_t rc = kiv::LocalFile::Getstat(p.c_str(), &s);
  if (rc == 0 && stat != nullptr) fillStat(s, stat);
  return rc;
}

int32_t LocalContent::Rename(const String& newPath) {
  String from, to;
  const String root = LocalRootOf(m_path, &from);
  // Both ends must share one root: "/user/a" cannot become "/hostfs/a".
  if (root.empty() || LocalRootOf(newPath, &to) != root) {
    refused("Rename", newPath);
    return result::kFailed;
  }
  const int32_t rc = kiv::LocalFile::RenameFile(from.c_str(), to.c_str());
  if (rc < 0) return rc;
  const String extension = GetExtension(newPath);
  // Renaming a.mp4 to b.mp4 keeps the known types; a new extension looks them up under newPath,
  // because m_path still holds the old name here.
  if (extension != m_extension) {
    m_extension = extension;
    m_mimeTypes.clear();
    tejMetadataReaderWriter::getMimeType(newPath.c_str(), m_mimeTypes);
  }
  // Last, because the base call notifies with the old path and then overwrites it.
  return Content::Rename(newPath);
}

int32_t LocalContent::Open(int32_t mode, uint16_t /*permission*/) {
  // The path goes into a member because m_openArg keeps a pointer to its characters; a local
  // string would leave that pointer dangling after the call.
  if (LocalRootOf(m_path, &m_openPath).empty()) {
    refused("Open", m_path);
    return result::kFailed;
  }
  uint32_t flags;
  switch (mode & kOpenAccessMask) {
    case kOpenRead: flags = O_RDONLY; break;
    case kOpenWrite: flags = O_WRONLY; break;
    case kOpenReadWrite: flags = O_RDWR; break;
    default: return result::kInvalidArgument;
  }
  if ((mode & kOpenAppend) != 0) flags |= O_APPEND;
  if ((mode & kOpenCreate) != 0) flags |= O_CREAT;
  if ((mode & kOpenTruncate) != 0) flags |= O_TRUNC;
  if ((mode & kOpenExclusive) != 0) flags |= O_EXCL;
  // Close reads this to decide which notices to send.
  m_mode = mode;
  // Files this storage creates are for the owner only, whatever the caller asked.
  m_openArg = kiv::File::OpenArg{kiv::File::kLocalFile, m_openPath.c_str(), flags, kFileMode};
  return m_file.Open(&m_openArg);
}

int32_t LocalContent::Close() {
  const int32_t rc = m_file.Close();
  if (rc != 0) return rc;
  StorageManager* m = StorageManager::GetInstance();
  // Notices wait for a successful close and follow the open mode: kOpenCreate announces the file,
  // and non-zero access bits announce the write.
  if ((m_mode & kOpenCreate) != 0) m->NotifyCreate(m_path, false);
  if ((m_mode & kOpenAccessMask) != 0) m->NotifyWriteClose(m_path);
  return 0;
}

int32_t LocalContent::Read(void* buffer, int32_t size, int32_t* count) {
  if (size < 0 || (buffer == nullptr && size > 0)) return result::kInvalidArgument;
  const int32_t r = m_file.Read(buffer, static_cast<uint32_t>(size));
  // On failure count receives the negative code. Zero bytes is a success, which is how readRecord
  // sees the end.
  if (count != nullptr) *count = r;
  return r >= 0 ? 0 : r;
}

int32_t LocalContent::Write(const void* data, int32_t size, int32_t* count) {
  if (size < 0 || (data == nullptr && size > 0)) return result::kInvalidArgument;
  const int32_t r = m_file.Write(data, static_cast<uint32_t>(size));
  if (count != nullptr) *count = r;
  return r >= 0 ? 0 : r;
}

int32_t LocalContent::SeekByte(int64_t offset, int32_t origin, int64_t* position) {
  const int64_t r = m_file.Seek(offset, origin);
  if (r < 0) return static_cast<int32_t>(r);
  if (position != nullptr) *position = r;
  return 0;
}

int32_t LocalContent::SeekTime(int64_t, int64_t*) { return result::kNotSupported; }

int32_t LocalContent::Flush() { return m_file.Flush(); }

int32_t LocalContent::Remove() {
  String p;
  if (LocalRootOf(m_path, &p).empty()) {
    refused("Remove", m_path);
    return result::kFailed;
  }
  const int32_t rc = kiv::LocalFile::RemoveFile(p.c_str());
  if (rc != 0) return rc;
  StorageManager::GetInstance()->NotifyRemove(m_path, false);
  return 0;
}

// ---- LocalFolder ----

LocalFolder::~LocalFolder() { m_dir.Close(); }

String LocalFolder::child(const String& name) const {
  String self, n;
  const String root = LocalRootOf(m_path, &self);
  // The name is joined without a separator, as Folder ends m_path in "/". The join must stay under
  // this folder's root, else the result is empty.
  if (root.empty() || LocalRootOf(m_path + name, &n) != root) return String();
  return n;
}

int32_t LocalFolder::writeExternal(std::shared_ptr<Content> target) { return writeRecord(*this, nullptr, target); }

int32_t LocalFolder::readExternal(std::shared_ptr<Content> source) {
  Record r;
  const int32_t rc = readRecordOf(kFolder, source, &r);
  if (rc != 0) return rc;
  m_path = r.path;
  return 0;
}

int32_t LocalFolder::GetStat(Stat* stat) const {
  String p;
  if (LocalRootOf(m_path, &p).empty()) return result::kFailed;
  kiv::LocalFileStat s{};
  if (kiv::LocalFile::Getstat(p.c_str(), &s) != 0) return result::kFailed;
  if (stat != nullptr) fillStat(s, stat);
  return 0;
}

int32_t LocalFolder::Open(ItemType filter) {
  String p;
  if (LocalRootOf(m_path, &p).empty()) {
    refused("Open", m_path);
    return result::kFailed;
  }
  m_filter = filter;
  // Reopening restarts the listing, possibly with another filter.
  m_dir.Close();
  return m_dir.Open(p.c_str());
}

int32_t LocalFolder::Close() {
  m_dir.Close();
  return 0;
}

int32_t LocalFolder::NextItem(std::shared_ptr<Item>* out) {
  for (;;) {
    kiv::DirEnt entry;
    const int32_t rc = m_dir.Read(&entry);
    // A non-zero code from Read is passed on and is how a listing ends.
    if (rc != 0) return rc;
    const bool isDir = entry.type == kiv::DirEnt::kDirectory;
    const bool isFile = entry.type == kiv::DirEnt::kFile;
    if (m_filter == kFolder && !isDir) continue;
    if (m_filter == kContent && !isFile) continue;
    if (m_filter == kAny && !isDir && !isFile) return result::kFailed;
    if (m_filter != kAny && m_filter != kFolder && m_filter != kContent) continue;
    const String name(entry.name.data(), entry.name.size());
    std::shared_ptr<Item> made;
    if (isDir) {
      made = NewItem<LocalFolder>(m_path + name + "/");
    } else {
      made = NewItem<LocalContent>(m_path + name);
    }
    *out = made;  // may release this folder: nothing of it is used after
    return made ? 0 : result::kFailed;
  }
}

int32_t LocalFolder::Remove(bool recursive) {
  String p;
  if (LocalRootOf(m_path, &p).empty()) {
    refused("Remove", m_path);
    return result::kFailed;
  }
  const int32_t rc = recursive ? kiv::Dir::RemoveRecursive(p.c_str()) : kiv::Dir::Remove(p.c_str());
  if (rc != 0) return result::kFailed;
  StorageManager::GetInstance()->NotifyRemove(m_path, recursive);
  return 0;
}

int32_t LocalFolder::NewFolder(const String& name, std::shared_ptr<Folder>* out) {
  const String path = m_path + name + "/";
  // The normalised path goes to the kernel; the item and the notice keep the spelling built from
  // m_path.
  const String p = child(name + "/");
  if (p.empty()) {
    refused("NewFolder", path);
    return result::kFailed;
  }
  if (kiv::Dir::Create(p.c_str(), kFolderMode) != 0) return result::kFailed;
  // The output may be the last holder of this folder: nothing of it is used after.
  std::shared_ptr<Folder> made = NewItem<LocalFolder>(path);
  StorageManager::GetInstance()->NotifyCreate(path, false);
  *out = made;
  return made ? 0 : result::kFailed;
}

int32_t LocalFolder::RemoveFolder(const String& name, bool recursive) {
  const String p = child(name);
  if (p.empty()) {
    refused("RemoveFolder", m_path + name);
    return result::kFailed;
  }
  const int32_t rc = recursive ? kiv::Dir::RemoveRecursive(p.c_str()) : kiv::Dir::Remove(p.c_str());
  if (rc != 0) return result::kFailed;
  StorageManager::GetInstance()->NotifyRemove(m_path + name, recursive);
  return 0;
}

int32_t LocalFolder::NewContent(const String& name, std::shared_ptr<Content>* out) {
  // Only the name is checked; no file is made. It comes into being when the item is opened with
  // kOpenCreate, and Close then sends the notice.
  if (child(name).empty()) {
    refused("NewContent", m_path + name);
    return result::kFailed;
  }
  std::shared_ptr<Content> made = NewItem<LocalContent>(m_path + name);
  *out = made;
  return made ? 0 : result::kFailed;
}

int32_t LocalFolder::RemoveContent(const String& name) {
  const String p = child(name);
  if (p.empty()) {
    refused("RemoveContent", m_path + name);
    return result::kFailed;
  }
  if (kiv::LocalFile::RemoveFile(p.c_str()) != 0) return result::kFailed;
  StorageManager::GetInstance()->NotifyRemove(m_path + name, false);
  return 0;
}

}  // namespace AbstractStorage
