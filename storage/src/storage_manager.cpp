// The storage manager singleton: services by type, attached storages, listeners, and the
// component's allocator.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "scoped_lock.h"
#include "storage/abstract_storage.h"
#include "storage/metadata_rw.h"
#include "storage/result.h"

namespace AbstractStorage {

// Keeps the component's single manager, which holds the loaded services, the attached storages and
// the listeners, and passes allocations to the chosen allocator. After Initialize(), Load() starts
// a service and attaches the storages it reports, Update() repeats that search, Unload() undoes
// it, and Terminate() unloads the services and empties the lists. Storage listeners are told as
// storages come and go; item listeners hear what the item Notify methods pass on. Load() and
// Update() hold m_lock while get_service_instance() takes it again, so it has to be recursive.
StorageManager* StorageManager::m_instance = nullptr;

void* DefultAllocator::allocate(size_t size, void*) { return std::malloc(size); }
void DefultAllocator::deallocate(void* pointer, void*) { std::free(pointer); }

void* AbsMalloc(size_t size) {
  // A first call here creates the manager with the default allocator, after which an allocator
  // handed to the other GetInstance() is ignored.
  void* p = StorageManager::GetInstance()->Malloc(size);
  if (p == nullptr) std::printf("FATAL:NOMEM AbstractStorage Allocator\n");
  return p;
}

void AbsFree(void* pointer) { StorageManager::GetInstance()->Free(pointer); }

StorageManager::StorageManager() = default;
StorageManager::~StorageManager() = default;

StorageManager* StorageManager::GetInstance() {
  if (m_instance == nullptr) {
    std::printf("[%s]WARNING:Undefined Memory Allocator\n", "GetInstance");
    m_instance = new StorageManager();
  }
  return m_instance;
}

StorageManager* StorageManager::GetInstance(MemAllocator& allocator, void* user) {
  // An existing manager wins and the arguments are ignored. Otherwise the allocator is kept by
  // address and must live until ReleaseInstance().
  if (m_instance != nullptr) return m_instance;
  void* memory = allocator.allocate(sizeof(StorageManager), user);
  if (memory == nullptr) return nullptr;
  StorageManager* m = new (memory) StorageManager();
  m->m_allocator = &allocator;
  m->m_user = user;
  m_instance = m;
  return m;
}

void StorageManager::ReleaseInstance() {
  StorageManager* m = m_instance;
  if (m == nullptr) return;
  // Copied out first because the destructor ends the life of the members that the deallocation
  // still needs.
  MemAllocator* allocator = m->m_allocator;
  void* user = m->m_user;
  // A null allocator means the manager came from plain new; otherwise it was built in the
  // allocator's memory, so destruction and deallocation are separate steps.
  if (allocator == nullptr) {
    delete m;
  } else {
    m->~StorageManager();
    allocator->deallocate(m, user);
  }
  m_instance = nullptr;
}

void* StorageManager::Malloc(size_t size) {
  if (m_allocator != nullptr) return m_allocator->allocate(size, m_user);
  return m_defaultAllocator.allocate(size, nullptr);
}

void StorageManager::Free(void* pointer) {
  if (m_allocator != nullptr) {
    m_allocator->deallocate(pointer, m_user);
  } else {
    m_defaultAllocator.deallocate(pointer, nullptr);
  }
}

int32_t StorageManager::Initialize() {
  if (m_initialized) return result::kAlready;
  m_services.clear();
  m_storages.clear();
  m_storageListeners.clear();
  m_itemListeners.clear();
  const int32_t rc = tejMetadataReaderWriter::initialize();
  // Set even when the metadata library fails to start, so Terminate() still calls its finalize()
  // afterwards.
  m_initialized = true;
  return rc;
}

int32_t StorageManager::Terminate() {
  if (!m_initialized) return result::kAlready;
  // Unloading precedes the clearing so that storage listeners still receive the detach events; a
  // type that is not loaded just returns kNotFound, which is ignored.
  for (ServiceType t : {kLocal, kFacebook, kYoutube, kTwitter}) Unload(t);
  m_services.clear();
  m_storages.clear();
  m_storageListeners.clear();
  m_itemListeners.clear();
  const int32_t rc = tejMetadataReaderWriter::finalize();
  m_initialized = false;
  return rc;
}

// Asks the service for its storages and attaches each, telling the storage listeners.
void StorageManager::attach(Service* service) {
  service->SearchStorage();
  String name;
  while (service->NextStorage(name) == 0) {
    m_storages.push_back(StorageInfo{service, name});
    // The loop walks the live vector, so a listener must not register or unregister storage
    // listeners from this callback.
    for (StorageEventListener* l : m_storageListeners) l->OnStorageAttached(name);
  }
}

// Detaches every storage of the type's service; entries without a service stay.
void StorageManager::detach(ServiceType type) {
  for (auto it = m_storages.begin(); it != m_storages.end();) {
    if (it->service != nullptr && it->service->GetServiceType() == type) {
      for (StorageEventListener* l : m_storageListeners) l->OnStorageDetached(it->name);
      it = m_storages.erase(it);
    } else {
      ++it;
    }
  }
}

int32_t StorageManager::Load(ServiceType type) {
  ScopedLock<kiv::thread::RMutex> lock(m_lock);
  if (get_service_instance(type) != nullptr) return result::kAlready;
  Service* service = Service::Load(type);
  if (service == nullptr) return result::kFailed;
  const int32_t rc = service->Start();
  // Only negative results count as failure. A service that did not start is unloaded without
  // Stop() and does not enter m_services.
  if (rc < 0) {
    Service::UnLoad(service);
    return rc;
  }
  // Listed before attach(), so a listener told of a new storage can already look the service up.
  m_services.push_back(service);
  attach(service);
  return 0;
}

int32_t StorageManager::Unload(ServiceType type) {
  ScopedLock<kiv::thread::RMutex> lock(m_lock);
  auto it = std::find_if(m_services.begin(), m_services.end(),
                         [type](Service* s) { return s->GetServiceType() == type; });
  if (it == m_services.end()) return result::kNotFound;
  Service* service = *it;
  // Removed from the list first, so lookups during Stop() and the detach events no longer find it.
  // The object must live until detach() is done, because detach() asks each entry's service for
  // its type.
  m_services.erase(it);
  service->Stop();
  detach(type);
  Service::UnLoad(service);
  return 0;
}

int32_t StorageManager::Update(ServiceType type) {
  ScopedLock<kiv::thread::RMutex> lock(m_lock);
  Service* service = get_service_instance(type);
  if (service == nullptr) return result::kNotFound;
  // Every storage of the type is detached before the new search, so listeners get both events even
  // for one that did not change.
  detach(type);
  attach(service);
  return 0;
}

Service* StorageManager::get_service_instance(ServiceType type) {
  ScopedLock<kiv::thread::RMutex> lock(m_lock);
  for (Service* s : m_services) {
    if (s->GetServiceType() == type) return s;
  }
  return nullptr;
}

namespace {

template <typename L>
int32_t addListener(std::vector<L*>& list, L* listener) {
  if (std::find(list.begin(), list.end(), listener) != list.end()) return result::kAlready;
  list.push_back(listener);
  return 0;
}

template <typename L>
int32_t removeListener(std::vector<L*>& list, const L* listener) {
  auto it = std::find(list.begin(), list.end(), listener);
  if (it == list.end()) return result::kNotFound;
  list.erase(it);
  return 0;
}

}  // namespace

int32_t StorageManager::RegisterListener(StorageEventListener* listener) {
  ScopedLock<kiv::thread::RMutex> lock(m_lock);
  return addListener(m_storageListeners, listener);
}

int32_t StorageManager::RegisterListener(ItemEventListener* listener) {
  ScopedLock<kiv::thread::RMutex> lock(m_lock);
  return addListener(m_itemListeners, listener);
}

int32_t StorageManager::UnregisterListener(const StorageEventListener* listener) {
  ScopedLock<kiv::thread::RMutex> lock(m_lock);
  return removeListener(m_storageListeners, listener);
}

int32_t StorageManager::UnregisterListener(const ItemEventListener* listener) {
  ScopedLock<kiv::thread::RMutex> lock(m_lock);
  return removeListener(m_itemListeners, listener);
}

int32_t StorageManager::GetStorage(const String& name, std::shared_ptr<Storage>* storage) {
  ScopedLock<kiv::thread::RMutex> lock(m_lock);
  storage->reset();
  for (const StorageInfo& info : m_storages) {
    if (info.service == nullptr) continue;
    // The attached name may stand anywhere in the requested one, and the first match in attach
    // order decides: the search ends there even when CreateStorage() leaves the pointer empty,
    // which then gives kNotFound.
    if (name.find(info.name) != String::npos) {
      info.service->CreateStorage(name, storage);
      break;
    }
  }
  return *storage ? 0 : result::kNotFound;
}

int32_t StorageManager::GetStorageNameList(std::vector<String>* names) {
  names->clear();
  for (const StorageInfo& info : m_storages) names->push_back(info.name);
  return 0;
}

// Matches as GetStorage() does, but also considers entries without a service; no match gives an
// empty string.
String StorageManager::get_storage_name(const String& path) {
  ScopedLock<kiv::thread::RMutex> lock(m_lock);
  for (const StorageInfo& info : m_storages) {
    if (path.find(info.name) != String::npos) return info.name;
  }
  return String();
}

void StorageManager::NotifyStorageAttached(const String& name, ServiceType type) {
  ScopedLock<kiv::thread::RMutex> lock(m_lock);
  // The service pointer is null when the type is not loaded; GetStorage() skips such an entry,
  // though its name is still listed.
  m_storages.push_back(StorageInfo{get_service_instance(type), name});
  for (StorageEventListener* l : m_storageListeners) l->OnStorageAttached(name);
}

void StorageManager::NotifyStorageDetached(const String& name) {
  ScopedLock<kiv::thread::RMutex> lock(m_lock);
  for (auto it = m_storages.begin(); it != m_storages.end(); ++it) {
    if (it->name == name) {
      for (StorageEventListener* l : m_storageListeners) l->OnStorageDetached(name);
      m_storages.erase(it);
      // Leaves at once, since the erase invalidates the iterator; a second entry with the same
      // name stays.
      return;
    }
  }
}

void StorageManager::NotifyCreate(const String& path, bool recursive) {
  // Listeners run in registration order on the calling thread.
  for (ItemEventListener* l : m_itemListeners) l->OnCreate(path, recursive);
}

void StorageManager::NotifyWriteClose(const String& path) {
  for (ItemEventListener* l : m_itemListeners) l->OnWriteClose(path);
}

void StorageManager::NotifyRemove(const String& path, bool recursive) {
  for (ItemEventListener* l : m_itemListeners) l->OnRemove(path, recursive);
}

void StorageManager::NotifySetMetadata(const String& path) {
  for (ItemEventListener* l : m_itemListeners) l->OnSetMetadata(path);
}

}  // namespace AbstractStorage
