// The metadata library's flat interface, its parser registry and the parser manager.
#include "storage/metadata_rw.h"

#include <new>

#include "mrw_log.h"
#include "scoped_lock.h"
#include "storage/result.h"

namespace tejMetadataReaderWriter {

// Both managers live from initialize() to finalize(). These pointers are written without a lock
// here, so callers must not run either function while another library call is in progress.
ParserManager* g_parserManager = nullptr;
StorageManager* g_storageManager = nullptr;

namespace {

// The %#x format takes an unsigned int, so a signed result code is converted first. A code of -1,
// for example, prints as 0xffffffff.
unsigned hex(int32_t rc) { return static_cast<unsigned>(rc); }

using Locked = ScopedLock<kiv::thread::Mutex>;

// Each public call except initialize and finalize goes through this first, directly or through its
// overload. Requiring both pointers lets the code after it use either manager without a null test.
int32_t checkStatus() {
  if (g_parserManager == nullptr || g_storageManager == nullptr) {
    MRW_ERROR("_checkStatus() returned %#x.\n", hex(result::kNotReady));
    return result::kNotReady;
  }
  return 0;
}

// Dereferences g_storageManager unchecked, so callers run checkStatus() beforehand. The null test
// on path comes before the lookup because path is also passed to a %s in the error log.
int32_t findStorage(const char* path, Storage** storage) {
  if (path == nullptr) {
    MRW_ERROR("path is NULL.\n");
    return result::kNotFound;
  }
  const int32_t rc = g_storageManager->getStorage(path, storage);
  if (rc != 0) MRW_ERROR("g_storageManager->getStorage(%s) returned %#x.\n", path, hex(rc));
  return rc;
}

// Tears down whatever exists, so it serves a partly finished initialize() as well as a full
// shutdown, and a second call does nothing and returns 0. The storage manager goes first because
// the parser manager owns the ParserInfo objects whose addresses getParserInfos hands out.
int32_t _finalize() {
  int32_t storageRc = 0;
  int32_t parserRc = 0;
  if (g_storageManager != nullptr) {
    storageRc = g_storageManager->finalize();
    if (storageRc != 0) MRW_ERROR("g_storageManger->finalize() returned %#x.\n", hex(storageRc));
    delete g_storageManager;
    g_storageManager = nullptr;
  }
  if (g_parserManager != nullptr) {
    parserRc = g_parserManager->finalize();
    if (parserRc != 0) MRW_ERROR("g_parserManager->finalize() returned %#x.\n", hex(parserRc));
    delete g_parserManager;
    g_parserManager = nullptr;
  }
  // Both managers are torn down whatever the first one returned, and a storage error takes
  // precedence. With a storage code of 0 and a failing parser manager, the parser code is
  // returned; if both fail, the parser code is only logged.
  return storageRc != 0 ? storageRc : parserRc;
}

}  // namespace

// ---- ParserInfo ----

ParserInfo::ParserInfo(const ParserInfo& other)
    : parserId(other.parserId),
      name(other.name),
      mimeTypes(other.mimeTypes),
      extensions(other.extensions),
      storageTypes(other.storageTypes),
      flags(other.flags) {}

// Copies the description but not the interface pointer. ParserInfoTable deletes the interface
// through the ParserInfo that holds it, so two objects sharing one pointer would free it twice.
ParserInfo& ParserInfo::operator=(const ParserInfo& other) {
  if (this == &other) return *this;
  parserId = other.parserId;
  name = other.name;
  mimeTypes = other.mimeTypes;
  extensions = other.extensions;
  storageTypes = other.storageTypes;
  flags = other.flags;
  note.clear();
  reserved = 0;
  parserInterface = nullptr;
  return *this;
}

// ---- library interface ----

int32_t initialize() {
  // Each manager is created only if it is absent, so a repeated call on a running library changes
  // nothing and returns 0.
  if (g_parserManager == nullptr) {
    g_parserManager = new (std::nothrow) ParserManager();
    if (g_parserManager == nullptr) {
      MRW_ERROR("memory allocation failed.\n");
      return result::kNoMemory;
    }
    const int32_t rc = g_parserManager->initialize();
    if (rc != 0) {
      MRW_ERROR("g_parserManager->initialize() returned %#x.\n", hex(rc));
      // Deletes the manager that failed and resets its pointer. Without this, a later initialize()
      // would find the pointer set and skip the set-up that never succeeded.
      _finalize();
      return rc;
    }
  }
  if (g_storageManager != nullptr) return 0;
  g_storageManager = new (std::nothrow) StorageManager();
  if (g_storageManager == nullptr) {
    MRW_ERROR("memory allocation failed.\n");
    _finalize();
    return result::kNoMemory;
  }
  const int32_t rc = g_storageManager->initialize();
  if (rc != 0) {
    MRW_ERROR("g_storageManager->iniialize() returned %#x.\n", hex(rc));
    _finalize();
    return rc;
  }
  return 0;
}

int32_t finalize() {
  const int32_t rc = _finalize();
  if (rc != 0) MRW_ERROR("_finalize() returned %#x.\n", hex(rc));
  return rc;
}

int32_t readMetadata(const char* path, const Metadata& requested, int32_t mode, Metadata& output) {
  // Cleared before any check, so a call that fails early leaves no entries from a previous read in
  // the caller's object.
  output.clear();
  int32_t rc = checkStatus();
  if (rc != 0) return rc;
  Storage* storage = nullptr;
  if ((rc = findStorage(path, &storage)) != 0) return rc;
  MimeTypeArray types;
  rc = storage->getMimeType(path, types);
  if (rc != 0) {
    MRW_ERROR("Storage::getMimeType() returned %#x.\n", hex(rc));
    return rc;
  }
  rc = storage->readMetadata(path, requested, mode, output);
  if (rc != 0) {
    MRW_ERROR("storage->readMetadata() returned %#x.\n", hex(rc));
    return rc;
  }
  rc = output._selectSubset(requested);
  if (rc != 0) MRW_ERROR("outputMetadata.selsectSubset() returned %#x.\n", hex(rc));
  return rc;
}

int32_t writeMetadata(const char* path, const Metadata& input, int32_t mode, Metadata* rejected) {
  int32_t rc = checkStatus();
  if (rc != 0) return rc;
  Storage* storage = nullptr;
  if ((rc = findStorage(path, &storage)) != 0) return rc;
  Metadata accepted;
  MimeTypeArray types;
  rc = storage->getMimeType(path, types);
  if (rc != 0) {
    MRW_ERROR("Storage::getMimeType() returned %#x.\n", hex(rc));
    return rc;
  }
  // The field check below takes types.front(), which is undefined on an empty array, so a file
  // without a type is turned away here.
  if (types.empty()) {
    MRW_WARNING("mimeTypes none\n");
    return result::kNoMimeType;
  }
  Metadata ownRejected;
  bool all = false;
  // Only the first type counts: with two types listed, the fields are checked against the first. A
  // caller that passes null for rejected gets a local object in its place, so the check always has
  // somewhere to write.
  rc = input.checkWriteField(types.front(), accepted, rejected != nullptr ? *rejected : ownRejected, &all);
  if (rc != 0) MRW_ERROR("Metadata::checkFormat(inputMetadata) returned %#x.\n", hex(rc));
  rc = storage->writeMetadata(path, accepted, mode);
  if (rc != 0) MRW_ERROR("storage->writeMetadata() returned %#x.\n", hex(rc));
  return rc;
}

int32_t writeMetadata(const char* path, const Metadata& input, int32_t mode) {
  Metadata rejected;
  return writeMetadata(path, input, mode, &rejected);
}

int32_t extractThumbnail(const char* path, int32_t mode, Thumbnail& thumbnail) {
  int32_t rc = checkStatus();
  if (rc != 0) return rc;
  Storage* storage = nullptr;
  if ((rc = findStorage(path, &storage)) != 0) return rc;
  rc = storage->extractThumbnail(path, mode, thumbnail);
  if (rc != 0) MRW_ERROR("storage->extractThumbnail() returned %#x.\n", hex(rc));
  return rc;
}

int32_t getMimeType(const char* path, MimeTypeArray& list) {
  list.clear();
  int32_t rc = checkStatus();
  if (rc != 0) return rc;
  Storage* storage = nullptr;
  if ((rc = findStorage(path, &storage)) != 0) return rc;
  rc = storage->getMimeType(path, list);
  if (rc != 0) MRW_ERROR("storage->getMimeType(%s) returned %#x.\n", path, hex(rc));
  return rc;
}

int32_t registerParserInfo(const ParserInfoArray& array) {
  int32_t rc = checkStatus();
  if (rc != 0) return rc;
  rc = g_parserManager->registerParserInfo(array);
  if (rc != 0) {
    MRW_ERROR("g_parserManager->registerParser() returned %#x.\n", hex(rc));
    return rc;
  }
  // The table has to be filled before this call, because the storage manager is told to update
  // from what was just registered. A failed registration returns above and leaves the storages as
  // they were.
  rc = g_storageManager->updateParserInfoTable();
  if (rc != 0) MRW_ERROR("g_storageManager->updateParserInfoTable() returned %#x.\n", hex(rc));
  return rc;
}

int32_t unregisterParserInfo() {
  int32_t rc = checkStatus();
  if (rc != 0) return rc;
  rc = g_parserManager->unregisterParserInfo();
  if (rc != 0) MRW_ERROR("g_parserManager->unregisterParserInfo() returned %#x.\n", hex(rc));
  // Every storage forgets the descriptions that are gone.
  g_storageManager->updateParserInfoTable();
  return rc;
}

int32_t registerParserInterface(uint32_t parserId, const ParserInterface& parserInterface) {
  int32_t rc = checkStatus();
  if (rc != 0) return rc;
  rc = g_parserManager->registerParserInterface(parserId, parserInterface);
  if (rc != 0) MRW_ERROR("g_parserManager->registerParserInterface() returned %#x.\n", hex(rc));
  return rc;
}

int32_t getParserInfoList(ParserInfoArray& array) {
  int32_t rc = checkStatus();
  if (rc != 0) return rc;
  rc = g_parserManager->getParserInfoList(array);
  if (rc != 0) MRW_ERROR("g_parserManager->getParserInfoList() returned %#x.\n", hex(rc));
  return rc;
}

// ---- ParserInfoTable ----

ParserInfoTable::ParserInfoTable() : m_mutex("GlobalParserInfoTable") {}

ParserInfoTable::~ParserInfoTable() { unregisterParserInfo(); }

// Stores heap copies, so the caller's array may go away afterwards. The table is filled once: a
// second call while it holds entries returns kAlreadySetUp. Registering an empty array succeeds
// and leaves the table open for a later call.
int32_t ParserInfoTable::registerParserInfo(const ParserInfoArray& array) {
  Locked lock(m_mutex);
  if (!m_infos.empty()) {
    MRW_ERROR("g_parserInfoTable has already been set up.\n");
    return result::kAlreadySetUp;
  }
  for (const ParserInfo& info : array) {
    ParserInfo* copy = new (std::nothrow) ParserInfo(info);
    if (copy == nullptr) {
      MRW_ERROR("memory allocation failed(ParserInfo).\n");
      return result::kNoMemory;
    }
    m_infos.push_back(copy);
  }
  return 0;
}

// Frees each interface along with its description, as the table owns both. Pointers given out by
// getParserInfo and getParserInfos dangle from here on, so nothing may still be using them.
int32_t ParserInfoTable::unregisterParserInfo() {
  Locked lock(m_mutex);
  for (ParserInfo* info : m_infos) {
    delete info->parserInterface;
    delete info;
  }
  m_infos.clear();
  return 0;
}

// Hands out the table's own object, not a copy. The mutex covers just the search; the pointer
// stays valid until the descriptions are unregistered or the table is deleted.
int32_t ParserInfoTable::getParserInfo(uint32_t parserId, ParserInfo** out) {
  Locked lock(m_mutex);
  for (ParserInfo* info : m_infos) {
    if (info->parserId == parserId) {
      *out = info;
      return 0;
    }
  }
  return result::kNotFound;
}

int32_t ParserInfoTable::getParserInfos(uint32_t storageType, std::vector<ParserInfo*>* out) {
  Locked lock(m_mutex);
  for (ParserInfo* info : m_infos) {
    for (uint32_t t : info->storageTypes) {
      if (t == storageType) {
        out->push_back(info);
        // Stops at the first match so that a description is added once even if its storageTypes
        // names the same type twice, as in {1, 1}. Results are appended; what out already holds is
        // kept.
        break;
      }
    }
  }
  return 0;
}

int32_t ParserInfoTable::getParserInfoList(ParserInfoArray& out) {
  Locked lock(m_mutex);
  for (const ParserInfo* info : m_infos) out.push_back(*info);
  return 0;
}

int32_t ParserInfoTable::registerParserInterface(uint32_t parserId, const ParserInterface& parserInterface) {
  Locked lock(m_mutex);
  for (ParserInfo* info : m_infos) {
    if (info->parserId != parserId) continue;
    ParserInterface* copy = new (std::nothrow) ParserInterface(parserInterface);
    if (copy == nullptr) {
      MRW_ERROR("memory allocation failed.\n");
      return result::kNoMemory;
    }
    // The old interface is freed only once the copy exists, so running out of memory leaves the
    // earlier registration in place.
    delete info->parserInterface;
    info->parserInterface = copy;
    return 0;
  }
  return 0;
}

// ---- LoadedParserInfoList ----

LoadedParserInfoList::LoadedParserInfoList() : m_mutex("LoadedParserInfoList"), m_cond(&m_mutex, "LoadedParserInfoList") {}

LoadedParserInfoList::~LoadedParserInfoList() {
  for (LPEntry* e : m_entries) delete e;
}

// Takes no lock itself: callers hold m_mutex, and keep holding it while they use the entry, since
// unregisterParser deletes entries under the same mutex.
LPEntry* LoadedParserInfoList::find(uint32_t parserId) {
  for (LPEntry* e : m_entries) {
    if (e->info->parserId == parserId) return e;
  }
  return nullptr;
}

// Grants a loaded parser. A shared one is granted at once to any number of users; an exclusive one
// goes to one user at a time, and others wait or, with kModeNoWait, get kBusy. Here kNotFound
// means "load it", which is how requestParser reads it.
int32_t LoadedParserInfoList::acquireParser(uint32_t parserId, int32_t mode, ParserInfo** out) {
  Locked lock(m_mutex);
  LPEntry* e = find(parserId);
  // A parser being unloaded is no longer loaded for a new user: the request loads it
  // afresh once the unload is over.
  if (e == nullptr || e->unloading) return result::kNotFound;
  if (out != nullptr) *out = e->info;
  if ((e->info->flags & kParserShared) != 0) {
    ++e->count;
    return 0;
  }
  if (e->count > 0 && (mode & kModeNoWait) != 0) return result::kBusy;
  // Counted before waiting, so count covers the holder plus the waiters. That keeps the entry from
  // becoming an unload candidate, and so from being deleted, while Wait has the mutex released.
  // With one holder and one waiter count is 2; the holder's release makes it 1 and wakes the
  // waiter, whose own release makes it 0.
  ++e->count;
  // Waiters take the parser in turn; each wait releases the list's mutex.
  while (e->held) m_cond.Wait(0);
  e->held = true;
  // Moving a granted exclusive parser to the front leaves those granted longest ago towards the
  // back, where getUnloadParserCandidate starts. Shared parsers returned earlier and keep their
  // place.
  m_entries.remove(e);
  m_entries.push_front(e);
  return 0;
}

int32_t LoadedParserInfoList::releaseParser(uint32_t parserId) {
  Locked lock(m_mutex);
  LPEntry* e = find(parserId);
  if (e == nullptr || e->count <= 0) return result::kNotFound;
  --e->count;
  if ((e->info->flags & kParserShared) == 0) {
    e->held = false;
    // All waiters wake, but the loop in acquireParser tests held again under the mutex, so one
    // takes the parser and the rest go back to waiting.
    if (e->count > 0) m_cond.NotifyAll();
  }
  return 0;
}

// Searches from the back for a parser with no holder or waiter and marks it in the same locked
// step, so acquireParser refuses it from then on. The caller must follow with unregisterParser or
// keepParser, or the parser stays unavailable. Returns kBusy when no entry is idle.
int32_t LoadedParserInfoList::getUnloadParserCandidate(uint32_t* parserId) {
  Locked lock(m_mutex);
  for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
    if ((*it)->count == 0 && !(*it)->unloading) {
      (*it)->unloading = true;
      *parserId = (*it)->info->parserId;
      return 0;
    }
  }
  return result::kBusy;
}

int32_t LoadedParserInfoList::keepParser(uint32_t parserId) {
  Locked lock(m_mutex);
  LPEntry* e = find(parserId);
  if (e == nullptr) return result::kNotFound;
  e->unloading = false;
  return 0;
}

// The entry borrows info from the table, so the table must outlive it. It starts with a count of 0
// and would qualify for unloading at once; _loadParser runs with m_loadLock held, which keeps
// unloads out until it has acquired the parser.
int32_t LoadedParserInfoList::registerParser(ParserInfo* info) {
  LPEntry* e = new (std::nothrow) LPEntry{info, 0, false, false};
  if (e == nullptr) {
    MRW_ERROR("memory allocation(LPEntry) failed.\n");
    return result::kNoMemory;
  }
  Locked lock(m_mutex);
  m_entries.push_front(e);
  return 0;
}

int32_t LoadedParserInfoList::unregisterParser(uint32_t parserId) {
  Locked lock(m_mutex);
  LPEntry* e = find(parserId);
  if (e == nullptr) return result::kNotFound;
  m_entries.remove(e);
  delete e;
  return 0;
}

int32_t LoadedParserInfoList::getNum() {
  Locked lock(m_mutex);
  return static_cast<int32_t>(m_entries.size());
}

// Tells a parser that is not loaded, -1, from one that is loaded but idle, 0. For an exclusive
// parser the number includes waiting requests.
int32_t LoadedParserInfoList::useCount(uint32_t parserId) {
  Locked lock(m_mutex);
  LPEntry* e = find(parserId);
  return e == nullptr ? -1 : e->count;
}

// ---- ParserManager ----

ParserManager::ParserManager() = default;

ParserManager::~ParserManager() {
  delete m_loaded;
  delete m_table;
}

int32_t ParserManager::_checkStatus() const {
  if (m_table == nullptr || m_loaded == nullptr) {
    MRW_ERROR("not initialized yet. g_parserInfoTable=%p, loadeParserInfoList=%p.\n", static_cast<void*>(m_table),
              static_cast<void*>(m_loaded));
    return result::kNotReady;
  }
  return 0;
}

int32_t ParserManager::initialize() {
  if (m_table == nullptr) {
    m_table = new (std::nothrow) ParserInfoTable();
    if (m_table == nullptr) {
      MRW_ERROR("memory allocation failed(ParserInfoTable).\n");
      return result::kNoMemory;
    }
  }
  if (m_loaded == nullptr) {
    m_loaded = new (std::nothrow) LoadedParserInfoList();
    if (m_loaded == nullptr) {
      MRW_ERROR("memory allocation failed(LoadedParserInfoList).\n");
      return result::kNoMemory;
    }
  }
  return 0;
}

// Holds m_loadLock throughout so that no request loads a parser while the list is emptied. A
// parser that is in use or fails to finalise ends the loop with its error, leaving the list and
// table for the destructor.
int32_t ParserManager::finalize() {
  Locked lock(m_loadLock);
  while (m_loaded != nullptr && m_table != nullptr && m_loaded->getNum() > 0) {
    const int32_t rc = _unloadLruParser();
    if (rc != 0) {
      MRW_ERROR("_unloadLruParser() returned %#x.\n", hex(rc));
      return rc;
    }
  }
  delete m_loaded;
  m_loaded = nullptr;
  // The descriptions go with the table: nothing else owns them.
  delete m_table;
  m_table = nullptr;
  return 0;
}

int32_t ParserManager::registerParserInfo(const ParserInfoArray& array) {
  int32_t rc = _checkStatus();
  if (rc != 0) return rc;
  rc = m_table->registerParserInfo(array);
  if (rc != 0) MRW_ERROR("g_parserInfoTable->registerParserInfo() returned %#x.\n", hex(rc));
  return rc;
}

int32_t ParserManager::unregisterParserInfo() {
  if (m_table == nullptr) return 0;
  Locked lock(m_loadLock);
  // Loaded parsers are finalised first: their entries point at the descriptions.
  while (m_loaded != nullptr && m_loaded->getNum() > 0) {
    if (_unloadLruParser() != 0) break;
  }
  delete m_table;
  m_table = nullptr;
  return 0;
}

int32_t ParserManager::registerParserInterface(uint32_t parserId, const ParserInterface& parserInterface) {
  int32_t rc = _checkStatus();
  if (rc != 0) return rc;
  rc = m_table->registerParserInterface(parserId, parserInterface);
  if (rc != 0) MRW_ERROR("g_parserInfoTable->registerParserInterface() returned %#x.\n", hex(rc));
  return rc;
}

int32_t ParserManager::getParserInfos(uint32_t storageType, std::vector<ParserInfo*>* out) {
  // Without a table (after unregisterParserInfo) a storage has no parser.
  if (m_table == nullptr) return 0;
  return m_table->getParserInfos(storageType, out);
}

int32_t ParserManager::getParserInfoList(ParserInfoArray& out) {
  const int32_t rc = _checkStatus();
  if (rc != 0) return rc;
  return m_table->getParserInfoList(out);
}

// Call with m_loadLock held. The parser's own initialize runs before the entry is listed, so no
// other thread can acquire a parser that is not set up yet.
int32_t ParserManager::_loadParser(ParserInfo* info, int32_t mode) {
  if (info->parserInterface == nullptr || info->parserInterface->initialize == nullptr) {
    MRW_ERROR("parser's interface is not registered yet. parserId=%#x.\n", info->parserId);
    return result::kNotReady;
  }
  int32_t rc = info->parserInterface->initialize();
  if (rc != 0) {
    MRW_ERROR("parserInterface->initialize() returned %#x. parserId=%#x.\n", hex(rc), info->parserId);
    return rc;
  }
  rc = m_loaded->registerParser(info);
  if (rc != 0) {
    MRW_ERROR("loadedParserInfoList->reportedLoadedParser() returned %#x.\n", hex(rc));
    return rc;
  }
  rc = m_loaded->acquireParser(info->parserId, mode, nullptr);
  if (rc != 0) MRW_ERROR("loadedParserInfoList->acquireParser() returned %#x.\n", hex(rc));
  return rc;
}

// Tries the list without m_loadLock first, so that waiting for a held parser does not block loads
// and unloads of others. On kNotFound it takes the lock and looks again before loading. Unloads
// also run under that lock, so by then one in progress has either removed the entry or put it back
// into use.
int32_t ParserManager::requestParser(uint32_t parserId, int32_t mode) {
  int32_t rc = _checkStatus();
  if (rc != 0) return rc;
  for (;;) {
    rc = m_loaded->acquireParser(parserId, mode, nullptr);
    if (rc != result::kNotFound) return rc;  // acquired, or busy for a request that must not wait
    Locked lock(m_loadLock);
    // Another storage may have loaded it meanwhile; a held one is waited for outside the lock.
    rc = m_loaded->acquireParser(parserId, mode | kModeNoWait, nullptr);
    if (rc == 0) return 0;
    if (rc == result::kBusy) {
      if ((mode & kModeNoWait) != 0) return rc;
      // Leaving this pass releases m_loadLock, and the next pass waits for the parser in the first
      // acquireParser call.
      continue;
    }
    ParserInfo* info = nullptr;
    rc = m_table->getParserInfo(parserId, &info);
    if (rc != 0) {
      MRW_ERROR("g_parserInfoTable->getParserInfo() returned %#x.\n", hex(rc));
      return result::kNotFound;
    }
    // Makes room for the new parser before loading it. If m_maxLoaded were 3 with 3 loaded, 3 + 1
    // > 3 unloads one, then 2 + 1 > 3 is false and the load goes ahead. With no idle parser the
    // request ends with kBusy.
    while (m_loaded->getNum() + 1 > m_maxLoaded) {
      rc = _unloadLruParser();
      if (rc != 0) return rc;
    }
    return _loadParser(info, mode | kModeNoWait);
  }
}

int32_t ParserManager::releaseParser(uint32_t parserId) {
  int32_t rc = _checkStatus();
  if (rc != 0) return rc;
  // Done before taking m_loadLock, so a waiter can go on even while another thread is busy loading
  // or unloading.
  m_loaded->releaseParser(parserId);
  Locked lock(m_loadLock);
  // Trims idle parsers down to m_keepLoaded. If that were 2 with 4 loaded, up to two idle ones
  // would be unloaded, starting from the back of the list.
  while (m_loaded->getNum() > m_keepLoaded) {
    uint32_t candidate = 0;
    // Every loaded parser still in use: this release is done, nothing is to unload. The
    // candidate is taken in the step that finds it idle, so a user coming meanwhile
    // waits for the unload and loads the parser anew.
    if (m_loaded->getUnloadParserCandidate(&candidate) != 0) return 0;
    rc = _unloadCandidate(candidate);
    if (rc != 0) {
      MRW_ERROR("_unloadLruParser() returned %#x.\n", hex(rc));
      return rc;
    }
  }
  return 0;
}

// Call with m_loadLock held, as each caller here does. Otherwise a request could load the same
// parser again while its finalize is still running.
int32_t ParserManager::_unloadLruParser() {
  uint32_t parserId = 0;
  int32_t rc = m_loaded->getUnloadParserCandidate(&parserId);
  if (rc != 0) {
    MRW_ERROR("loadedParserInfoList->getUnloadCandidate() returned %#x.\n", hex(rc));
    return rc;
  }
  return _unloadCandidate(parserId);
}

// Finalises and removes a parser taken by getUnloadParserCandidate; when that fails the
// parser stays loaded and is handed out again.
int32_t ParserManager::_unloadCandidate(uint32_t parserId) {
  ParserInfo* info = nullptr;
  int32_t rc = m_table->getParserInfo(parserId, &info);
  if (rc != 0) {
    MRW_ERROR("g_parserInfoTable->getParserInfo() returned %#x.\n", hex(rc));
    m_loaded->keepParser(parserId);
    return rc;
  }
  // An interface without a finalize function is valid: the parser is then just taken off the list.
  if (info->parserInterface != nullptr && info->parserInterface->finalize != nullptr) {
    rc = info->parserInterface->finalize();
    if (rc != 0) {
      MRW_ERROR("parserInterface->finalize() returned %#x. parserId=%#x.\n", hex(rc), parserId);
      m_loaded->keepParser(parserId);
      return rc;
    }
  }
  // Removed only after finalize succeeded. Until then the marked entry stays listed, which lets
  // keepParser restore it on failure and keeps getNum counting it.
  rc = m_loaded->unregisterParser(parserId);
  if (rc != 0) MRW_ERROR("loadedparserInfoList->unregisterParser() returned %#x.\n", hex(rc));
  return rc;
}

}  // namespace tejMetadataReaderWriter
