// The metadata storages: every path belongs to one storage ("/app" the hard disk,
// "/hostapp" the host), and each storage keeps the registered parsers of its type and
// chooses among them by parser id, media type or file extension.
#include <cstring>
#include <new>

#include "mrw_log.h"
#include "scoped_lock.h"
#include "storage/metadata_rw.h"
#include "storage/result.h"

namespace tejMetadataReaderWriter {
namespace {

// Routes metadata reads, writes and thumbnail extraction to a parser. StorageManager picks a
// Storage by path prefix, the Storage picks a ParserInfo from its StorageParserInfoTable, and
// withParser requests that parser, runs one call and releases it. The two descriptors are shared
// state: initialize() fills their storage pointers and finalize() clears them, so lookups are
// useful only in between. A table's mutex is held from the choice of a parser until its release,
// because update() empties the list the choice came from.
unsigned hex(int32_t rc) { return static_cast<unsigned>(rc); }

using Locked = ScopedLock<kiv::thread::Mutex>;

}  // namespace

struct StorageManager::Descriptor {
  uint32_t type;
  const char* prefix;
  Storage* storage;
};

namespace {
StorageManager::Descriptor _storageHdd{kStorageHdd, "/app", nullptr};
StorageManager::Descriptor _storageHost{kStorageHost, "/hostapp", nullptr};
StorageManager::Descriptor* const _storageTable[] = {&_storageHdd, &_storageHost, nullptr};
}  // namespace

// Takes what follows the last dot, so "/app/a.tar.gz" gives "gz" and "/app/a." gives an empty
// extension with result 0. Case is kept, and the comparisons with registered extensions are exact.
int32_t extractExtension(const char* path, std::string& extension) {
  const char* dot = path == nullptr ? nullptr : std::strrchr(path, '.');
  if (dot == nullptr) {
    MRW_ERROR("%s has no extension and ZUZE can't guess mimeType.\n", path == nullptr ? "(null)" : path);
    return result::kNotFound;
  }
  extension.assign(dot + 1);
  return 0;
}

// ---- StorageParserInfoTable ----

StorageParserInfoTable::StorageParserInfoTable(uint32_t storageType, int32_t* result)
    : m_mutex("GlobalParserInfoTable") {
  // Without a parser manager the result is 0 and the table stays empty, so a storage can be built
  // before parsers exist.
  const int32_t rc = g_parserManager == nullptr ? 0 : g_parserManager->getParserInfos(storageType, &m_infos);
  if (rc != 0) MRW_ERROR("g_parserManager->getParserInfos() returned %#x.\n", hex(rc));
  *result = rc;
}

int32_t StorageParserInfoTable::update(uint32_t storageType) {
  // Clearing and refilling under one lock keeps readers from seeing a half-filled list; it also
  // waits for a parser call in progress, which holds the same mutex.
  Locked lock(m_mutex);
  m_infos.clear();
  const int32_t rc = g_parserManager == nullptr ? 0 : g_parserManager->getParserInfos(storageType, &m_infos);
  if (rc != 0) MRW_ERROR("g_parserManager->getParserInfos() returned %#x.\n", hex(rc));
  return rc;
}

// ---- Storage ----

Storage::Storage(uint32_t type, int32_t* result) : m_type(type) {
  // A constructor has no return value, so the error travels through rc; on failure m_table ends up
  // null, which the destructor's delete accepts.
  int32_t rc = 0;
  m_table = new (std::nothrow) StorageParserInfoTable(type, &rc);
  if (m_table == nullptr) {
    MRW_ERROR("memory allocation failed(StorageParserInfoTable).\n");
    *result = result::kNoMemory;
    return;
  }
  if (rc != 0) {
    MRW_ERROR("StorageParserInfoTable() returned %#x.\n", hex(rc));
    delete m_table;
    m_table = nullptr;
  }
  *result = rc;
}

Storage::~Storage() { delete m_table; }

int32_t Storage::updateParserInfoTable() {
  const int32_t rc = m_table->update(m_type);
  if (rc != 0) MRW_ERROR("storageParserInfoTable->update() returned %#x.\n", hex(rc));
  return rc;
}

// Appends to list without clearing it: an extension registered by two parsers adds two entries,
// and an unregistered one adds none and still returns 0.
int32_t Storage::getMimeType(const char* path, MimeTypeArray& list) {
  std::string extension;
  int32_t rc = extractExtension(path, extension);
  if (rc != 0) return rc;
  Locked lock(m_table->mutex());
  for (const ParserInfo* info : m_table->infos()) {
    for (const SupportedExtension& e : info->extensions) {
      if (e.extension == extension) list.push_back(e.mimeType);
    }
  }
  return 0;
}

// The caller holds the storage's lock.
int32_t Storage::_findParserByFilePath(const char* path, ParserInfo** out) {
  *out = nullptr;
  std::string extension;
  const int32_t rc = extractExtension(path, extension);
  if (rc != 0) {
    MRW_ERROR("extractExtension(%s) returned %#x.\n", path, hex(rc));
    return rc;
  }
  for (ParserInfo* info : m_table->infos()) {
    for (const SupportedExtension& e : info->extensions) {
      if (e.extension == extension) {
        *out = info;
        return 0;
      }
    }
  }
  MRW_ERROR("specified extension(%s) is not registered.\n", path);
  return result::kNotFound;
}

// Tries the record's parser id, then its media type, then the path's extension; 0xffffffff marks
// an id or type as not given. A given value that matches nothing ends in kNotFound and does not
// fall through to the next criterion. The caller must hold the table's mutex for as long as it
// uses *out.
int32_t Storage::chooseParser(const char* path, const Metadata& record, ParserInfo** out) {
  *out = nullptr;
  if (record.parserId != 0xffffffffu) {
    for (ParserInfo* info : m_table->infos()) {
      if (info->parserId == record.parserId) {
        *out = info;
        return 0;
      }
    }
    MRW_ERROR("specified parserId(%#x) is invalid.\n", record.parserId);
    return result::kNotFound;
  }
  if (record.mimeType != 0xffffffffu) {
    for (ParserInfo* info : m_table->infos()) {
      if (info->parserId == 0xffffffffu) continue;
      for (uint32_t t : info->mimeTypes) {
        if (t == record.mimeType) {
          *out = info;
          return 0;
        }
      }
    }
    MRW_ERROR("specified mimeType(%#x) is invalid.\n", record.mimeType);
    return result::kNotFound;
  }
  ParserInfo* info = nullptr;
  const int32_t rc = _findParserByFilePath(path, &info);
  if (rc != 0) MRW_ERROR("findParserByFilePath(%s) returned %#x.\n", path, hex(rc));
  // A failed search leaves info null, so its error code also becomes kNotFound here.
  if (info == nullptr || info->parserId == 0xffffffffu) return result::kNotFound;
  *out = info;
  return 0;
}

namespace {

// Runs one parser call between the request and the release of the parser.
template <typename Call>
int32_t withParser(ParserInfo* info, int32_t mode, const char* path, const char* what, Call call) {
  // A failed request returns at once, since there is no parser to release.
  int32_t rc = g_parserManager->requestParser(info->parserId, mode);
  if (rc != 0) {
    MRW_ERROR("g_parserManager->acquireParser() returned %#x.\n", hex(rc));
    return rc;
  }
  const int32_t callRc = call(info->parserInterface);
  if (callRc != 0) MRW_ERROR("parserInterface->%s(%s) returned %#x.\n", what, path, hex(callRc));
  // The release runs even when the call failed; the call's error takes precedence, so a release
  // error is returned only after a successful call.
  rc = g_parserManager->releaseParser(info->parserId);
  if (rc != 0) MRW_ERROR("g_parserManager->releaseparser() returned %#x.\n", hex(rc));
  return callRc != 0 ? callRc : rc;
}

}  // namespace

int32_t Storage::readMetadata(const char* path, const Metadata& requested, int32_t mode, Metadata& output) {
  Locked lock(m_table->mutex());
  ParserInfo* info = nullptr;
  const int32_t rc = chooseParser(path, requested, &info);
  if (rc != 0) return rc;
  return withParser(info, mode, path, "readMetadata", [&](ParserInterface* p) {
    // A parser without this operation gives kNotReady from inside the call, so withParser still
    // releases it.
    return p->readMetadata == nullptr ? result::kNotReady : p->readMetadata(path, requested, output);
  });
}

int32_t Storage::writeMetadata(const char* path, const Metadata& record, int32_t mode) {
  Locked lock(m_table->mutex());
  ParserInfo* info = nullptr;
  const int32_t rc = chooseParser(path, record, &info);
  if (rc != 0) return rc;
  return withParser(info, mode, path, "writeMetadata", [&](ParserInterface* p) {
    return p->writeMetadata == nullptr ? result::kNotReady : p->writeMetadata(path, record);
  });
}

int32_t Storage::extractThumbnail(const char* path, int32_t mode, Thumbnail& thumbnail) {
  Locked lock(m_table->mutex());
  ParserInfo* info = nullptr;
  const int32_t rc = _findParserByFilePath(path, &info);
  if (rc != 0) {
    MRW_ERROR("findParserByFilePath(%s) returned %#x.\n", path, hex(rc));
    return rc;
  }
  return withParser(info, mode, path, "extractThumbnail", [&](ParserInterface* p) {
    return p->extractThumbnail == nullptr ? result::kNotReady : p->extractThumbnail(path, thumbnail);
  });
}

// ---- StorageManager ----

int32_t StorageManager::initialize() {
  // Set before the loop so that, after a failure midway, finalize() can still delete the storages
  // already built.
  m_table = _storageTable;
  for (Descriptor* const* d = m_table; *d != nullptr; ++d) {
    int32_t rc = 0;
    Storage* s = new (std::nothrow) Storage((*d)->type, &rc);
    if (s == nullptr) {
      MRW_ERROR("memory allocation failed(Storage).\n");
      return result::kNoMemory;
    }
    if (rc != 0) {
      MRW_ERROR("Storage(%#x) returned %#x.\n", (*d)->type, hex(rc));
      delete s;
      return rc;
    }
    (*d)->storage = s;
  }
  return 0;
}

int32_t StorageManager::finalize() {
  if (m_table == nullptr) return 0;
  for (Descriptor* const* d = m_table; *d != nullptr; ++d) {
    delete (*d)->storage;
    (*d)->storage = nullptr;
  }
  m_table = nullptr;
  return 0;
}

// Stops at the first failure, so storages later in the table keep their previous parser lists.
int32_t StorageManager::updateParserInfoTable() {
  if (m_table == nullptr) return 0;
  for (Descriptor* const* d = m_table; *d != nullptr; ++d) {
    if ((*d)->storage == nullptr) continue;
    const int32_t rc = (*d)->storage->updateParserInfoTable();
    if (rc != 0) {
      MRW_ERROR("storage->updateParserInfoTable() returned %#x.\n", hex(rc));
      return rc;
    }
  }
  return 0;
}

// A path with no listed prefix goes to the hard disk, a null one included: "/data/a.jpg" matches
// neither "/app" nor "/hostapp". The result is 0 in every case, so before initialize() the caller
// gets 0 with a null storage.
int32_t StorageManager::getStorage(const char* path, Storage** out) {
  const char* p = path == nullptr ? "" : path;
  for (Descriptor* const* d = m_table; d != nullptr && *d != nullptr; ++d) {
    if (std::strncmp(p, (*d)->prefix, std::strlen((*d)->prefix)) == 0) {
      *out = (*d)->storage;
      return 0;
    }
  }
  *out = _storageHdd.storage;
  return 0;
}

}  // namespace tejMetadataReaderWriter
