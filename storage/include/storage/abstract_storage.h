// The storage component: the storage manager (the single entry point, owning the loaded
// services, the attached storages and the listeners), and the item model every storage
// presents - a service finds its storages, a storage hands out folders and contents by
// path, a folder lists and creates its children, a content is opened, read or written
// and closed. Strings and items come from the manager's registered allocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "kiv/thread/mutex.h"
#include "storage/metadata.h"

namespace AbstractStorage {

class MemAllocator {
 public:
  virtual ~MemAllocator() = default;
  virtual void* allocate(size_t size, void* user) = 0;
  virtual void deallocate(void* pointer, void* user) = 0;
};

// The C library's heap; the user pointer is ignored.
class DefultAllocator : public MemAllocator {
 public:
  ~DefultAllocator() override = default;
  void* allocate(size_t size, void* user) override;
  void deallocate(void* pointer, void* user) override;
};

// Through the singleton (created with the default allocator, with a warning, when none
// exists). AbsMalloc prints "FATAL:NOMEM AbstractStorage Allocator" and returns null when
// the allocator has no memory.
void* AbsMalloc(size_t size);
void AbsFree(void* pointer);

template <typename T>
struct StlAlloc {
  using value_type = T;
  StlAlloc() noexcept = default;
  template <typename U>
  StlAlloc(const StlAlloc<U>&) noexcept {}
  T* allocate(size_t n) {
    void* p = AbsMalloc(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { AbsFree(p); }
  template <typename U>
  bool operator==(const StlAlloc<U>&) const noexcept {
    return true;
  }
};

using String = std::basic_string<char, std::char_traits<char>, StlAlloc<char>>;

enum ServiceType : int32_t { kLocal = 0, kFacebook = 1, kYoutube = 2, kTwitter = 3 };
enum ItemType : int32_t { kAny = 0, kStorage = 1, kFolder = 2, kContent = 3 };

struct Stat {
  uint64_t size = 0;
  uint16_t mode = 0;
  int64_t ctime = 0;
  int64_t atime = 0;
  int64_t mtime = 0;
};

// Open mode word of Content::Open (FreeBSD's open flags).
inline constexpr int32_t kOpenRead = 0x0;
inline constexpr int32_t kOpenWrite = 0x1;
inline constexpr int32_t kOpenReadWrite = 0x2;
inline constexpr int32_t kOpenAccessMask = 0x3;
inline constexpr int32_t kOpenAppend = 0x8;
inline constexpr int32_t kOpenCreate = 0x200;
inline constexpr int32_t kOpenTruncate = 0x400;
inline constexpr int32_t kOpenExclusive = 0x800;

class Content;
class Folder;
class Storage;

class Serializable {
 public:
  virtual int32_t writeExternal(std::shared_ptr<Content> target);
  virtual int32_t readExternal(std::shared_ptr<Content> source);
  virtual ~Serializable() = default;
};

class Item : public Serializable {
 public:
  explicit Item(const String& path) : m_path(path) {}
  ~Item() override = default;

  static void* operator new(size_t size);
  static void* operator new(size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* pointer) noexcept;
  static void operator delete(void* pointer, const std::nothrow_t&) noexcept;

  virtual int32_t ParseMetadata(tejMetadataReaderWriter::Metadata* input, tejMetadataReaderWriter::Metadata* output);
  virtual int32_t SetMetadata(tejMetadataReaderWriter::Metadata* record);
  virtual int32_t GetThumbnail(std::shared_ptr<Content>* out) const;
  virtual int32_t CreateThumbnail(void* parameter, std::shared_ptr<Content>* out) const;
  virtual uint64_t GetCapability() const = 0;
  virtual int32_t GetStat(Stat* stat) const = 0;
  virtual ItemType GetType() const = 0;
  virtual ServiceType GetService() const = 0;
  virtual String GetPathName() const { return m_path; }
  virtual String GetStorageName() const;
  virtual String GetName() const;
  virtual int32_t Rename(const String& newPath);

  // The last component of a path, one trailing "/" dropped first.
  static String GetName(const String& path);
  // Replace key's field by a text (type 2) or number (type 0) value.
  static void set_meta(tejMetadataReaderWriter::Metadata& record, const char* key, const String& value);
  static void set_meta(tejMetadataReaderWriter::Metadata& record, const char* key, uint64_t value);

 protected:
  String m_path;
};

// Creates an item through the manager's allocator; an empty pointer when it has no memory.
template <typename T, typename... Args>
std::shared_ptr<T> NewItem(Args&&... args) {
  T* item = new (std::nothrow) T(std::forward<Args>(args)...);
  if (item == nullptr) return nullptr;
  return std::shared_ptr<T>(item);
}

class Storage : public Item {
 public:
  using Item::Item;
  ItemType GetType() const override { return kStorage; }
  virtual int32_t GetRootFolder(std::shared_ptr<Folder>* out) = 0;
  virtual int32_t GetStorageSize(int32_t* a, int32_t* b, int32_t* c) = 0;
  virtual int32_t CreateRecursive(const String& path, ItemType type, std::shared_ptr<Item>* out) = 0;
  virtual int32_t RemoveRecursive(const String& path) = 0;
  virtual bool IsExist(const String& path) = 0;
  virtual int32_t GetItem(const String& path, std::shared_ptr<Item>* out) = 0;
  virtual int32_t GetForder(const String& path, std::shared_ptr<Folder>* out) = 0;
  virtual int32_t GetContent(const String& path, std::shared_ptr<Content>* out) = 0;
  virtual int32_t Serialize(std::shared_ptr<Content> target, std::shared_ptr<Item> item) = 0;
  virtual int32_t Deserialize(std::shared_ptr<Content> source, std::shared_ptr<Item>* out) = 0;
};

class Folder : public Item {
 public:
  // Appends "/" to a non-empty path that does not end with one.
  explicit Folder(const String& path);
  ItemType GetType() const override { return kFolder; }
  virtual int32_t Open(ItemType filter) = 0;
  virtual int32_t Close() = 0;
  virtual int32_t NextItem(std::shared_ptr<Item>* out) = 0;
  virtual int32_t Remove(bool recursive) = 0;
  virtual int32_t NewFolder(const String& name, std::shared_ptr<Folder>* out) = 0;
  virtual int32_t RemoveFolder(const String& name, bool recursive) = 0;
  virtual int32_t NewContent(const String& name, std::shared_ptr<Content>* out) = 0;
  virtual int32_t RemoveContent(const String& name) = 0;
};

class Content : public Item {
 public:
  using Item::Item;
  ItemType GetType() const override { return kContent; }
  // Tells the manager's listeners of the move and takes the new path name.
  int32_t Rename(const String& newPath) override;
  virtual int32_t Open(int32_t mode, uint16_t permission) = 0;
  virtual int32_t Close() = 0;
  virtual int32_t Read(void* buffer, int32_t size, int32_t* count) = 0;
  virtual int32_t Write(const void* data, int32_t size, int32_t* count) = 0;
  virtual int32_t SeekByte(int64_t offset, int32_t origin, int64_t* position) = 0;
  virtual int32_t SeekTime(int64_t time, int64_t* position) = 0;
  virtual int32_t Flush() = 0;
  virtual int32_t Remove() = 0;
  virtual std::vector<uint32_t> GetMimeTypes() const { return m_mimeTypes; }

  // Everything after the last "." of path (case kept), or empty.
  static String GetExtension(const String& path);

 protected:
  String m_extension;
  std::vector<uint32_t> m_mimeTypes;
};

class Service {
 public:
  virtual ~Service();
  virtual int32_t Start();
  virtual int32_t Stop();
  virtual int32_t SearchStorage() = 0;
  virtual int32_t NextStorage(String& name);
  virtual int32_t CreateStorage(const String& name, std::shared_ptr<Storage>* out);
  virtual ServiceType GetServiceType() const = 0;
  virtual std::shared_ptr<Storage> create_storage_instance(const String& name) = 0;

  // The service of a type, on the general heap; null for a type this process has none of.
  static Service* Load(ServiceType type);
  static void UnLoad(Service* service);
  void clear_storage_list();
  bool started() const { return m_started != 0; }

 protected:
  // The network services: a second Start, or a Stop when not started, is refused with
  // 0x809e0001; their one storage name is the whole list.
  int32_t startOnce();
  int32_t stopOnce();
  int32_t searchOne(const char* name);

  std::vector<String> m_storageNames;
  size_t m_cursor = 0;
  int32_t m_started = 0;
};

class StorageEventListener {
 public:
  virtual void OnStorageAttached(const String& name) = 0;
  virtual void OnStorageDetached(const String& name) = 0;
  virtual ~StorageEventListener() = default;
};

class ItemEventListener {
 public:
  virtual void OnCreate(const String& path, bool recursive) = 0;
  virtual void OnWriteClose(const String& path) = 0;
  virtual void OnRemove(const String& path, bool recursive) = 0;
  virtual void OnSetMetadata(const String& path) = 0;
  virtual ~ItemEventListener() = default;
};

struct StorageInfo {
  Service* service;
  String name;
};

class StorageManager {
 public:
  static StorageManager* GetInstance();
  static StorageManager* GetInstance(MemAllocator& allocator, void* user);
  static void ReleaseInstance();

  void* Malloc(size_t size);
  void Free(void* pointer);

  int32_t Initialize();
  int32_t Terminate();
  int32_t Load(ServiceType type);
  int32_t Unload(ServiceType type);
  int32_t Update(ServiceType type);
  Service* get_service_instance(ServiceType type);
  int32_t RegisterListener(StorageEventListener* listener);
  int32_t RegisterListener(ItemEventListener* listener);
  int32_t UnregisterListener(const StorageEventListener* listener);
  int32_t UnregisterListener(const ItemEventListener* listener);
  int32_t GetStorage(const String& name, std::shared_ptr<Storage>* storage);
  int32_t GetStorageNameList(std::vector<String>* names);
  String get_storage_name(const String& path);
  void NotifyStorageAttached(const String& name, ServiceType type);
  void NotifyStorageDetached(const String& name);
  void NotifyCreate(const String& path, bool recursive);
  void NotifyWriteClose(const String& path);
  void NotifyRemove(const String& path, bool recursive);
  void NotifySetMetadata(const String& path);

  bool initialized() const { return m_initialized; }

 private:
  StorageManager();
  ~StorageManager();
  void attach(Service* service);
  void detach(ServiceType type);

  static StorageManager* m_instance;

  kiv::thread::RMutex m_lock{"TejStorageManagerCsLock"};
  std::vector<Service*> m_services;
  std::vector<StorageInfo> m_storages;
  std::vector<StorageEventListener*> m_storageListeners;
  std::vector<ItemEventListener*> m_itemListeners;
  MemAllocator* m_allocator = nullptr;
  void* m_user = nullptr;
  DefultAllocator m_defaultAllocator;
  bool m_initialized = false;
};

}  // namespace AbstractStorage
