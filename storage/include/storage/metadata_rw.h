// The metadata reader/writer: reads metadata from media files, writes it into them,
// extracts thumbnails and tells a file's media types, all through pluggable parsers.
// The registry keeps the parser descriptions and their operation tables; the parser
// manager loads parsers on demand (at most one at a time) and unloads the least recently
// used idle one; the metadata storages choose the parser for a path.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "kiv/thread/cond.h"
#include "kiv/thread/mutex.h"
#include "storage/metadata.h"

namespace tejMetadataReaderWriter {

// What a parser fills for extractThumbnail; the library passes it through.
struct Thumbnail {
  uint32_t mimeType = 0xffffffffu;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> data;
};

struct ParserInterface {
  int32_t (*initialize)();
  int32_t (*finalize)();
  int32_t (*readMetadata)(const char* path, const Metadata& requested, Metadata& output);
  int32_t (*writeMetadata)(const char* path, const Metadata& record);
  int32_t (*extractThumbnail)(const char* path, Thumbnail& thumbnail);
};

struct SupportedExtension {
  std::string extension;  // without the dot, compared case-sensitively
  uint32_t mimeType;
};

// Storage types a parser serves.
inline constexpr uint32_t kStorageHdd = 1;
inline constexpr uint32_t kStorageHost = 2;
// ParserInfo flags: the parser may serve several users at once.
inline constexpr uint32_t kParserShared = 1;
// Request mode: do not wait for a parser another user holds.
inline constexpr int32_t kModeNoWait = 1;

struct ParserInfo {
  uint32_t parserId = 0xffffffffu;
  std::string name;
  std::vector<uint32_t> mimeTypes;
  std::vector<SupportedExtension> extensions;
  std::vector<uint32_t> storageTypes;
  uint32_t flags = 0;
  std::string note;       // neither copied nor read by the library
  uint32_t reserved = 0;  // neither copied nor read by the library
  ParserInterface* parserInterface = nullptr;  // the registry's own copy

  ParserInfo() = default;
  // Copies the id, the name, the three lists and the flags; no note, no interface.
  ParserInfo(const ParserInfo& other);
  ParserInfo& operator=(const ParserInfo& other);
};

using ParserInfoArray = std::vector<ParserInfo>;
using MimeTypeArray = std::vector<uint32_t>;

// ---- library interface ----
int32_t initialize();
int32_t finalize();
int32_t readMetadata(const char* path, const Metadata& requested, int32_t mode, Metadata& output);
int32_t writeMetadata(const char* path, const Metadata& input, int32_t mode, Metadata* rejected);
int32_t writeMetadata(const char* path, const Metadata& input, int32_t mode);
int32_t extractThumbnail(const char* path, int32_t mode, Thumbnail& thumbnail);
int32_t getMimeType(const char* path, MimeTypeArray& list);
int32_t registerParserInfo(const ParserInfoArray& array);
int32_t unregisterParserInfo();
int32_t registerParserInterface(uint32_t parserId, const ParserInterface& parserInterface);
int32_t getParserInfoList(ParserInfoArray& array);

// The extension of a path: everything after its last '.', case kept; kNotFound when
// there is none.
int32_t extractExtension(const char* path, std::string& extension);

// ---- registry ----
class ParserInfoTable {
 public:
  ParserInfoTable();
  ~ParserInfoTable();  // discards the table; descriptions still registered are freed too
  int32_t registerParserInfo(const ParserInfoArray& array);
  int32_t unregisterParserInfo();
  int32_t getParserInfo(uint32_t parserId, ParserInfo** out);
  int32_t getParserInfos(uint32_t storageType, std::vector<ParserInfo*>* out);
  int32_t getParserInfoList(ParserInfoArray& out);
  int32_t registerParserInterface(uint32_t parserId, const ParserInterface& parserInterface);

 private:
  kiv::thread::Mutex m_mutex;
  std::vector<ParserInfo*> m_infos;
};

struct LPEntry {
  ParserInfo* info;
  int32_t count;   // users holding it plus users waiting for it
  bool held;       // an exclusive parser is held by one user
  bool unloading;  // taken as the unload candidate: no longer handed out
};

class LoadedParserInfoList {
 public:
  LoadedParserInfoList();
  ~LoadedParserInfoList();
  int32_t acquireParser(uint32_t parserId, int32_t mode, ParserInfo** out);
  int32_t releaseParser(uint32_t parserId);
  // Takes the least recently acquired idle parser for unloading: from then on it is
  // not handed out, so no user can get it between this choice and its removal.
  int32_t getUnloadParserCandidate(uint32_t* parserId);
  // Gives a candidate whose unloading failed back to its users.
  int32_t keepParser(uint32_t parserId);
  int32_t registerParser(ParserInfo* info);
  int32_t unregisterParser(uint32_t parserId);
  int32_t getNum();
  // The use count of a loaded parser, or -1 when it is not loaded (tests).
  int32_t useCount(uint32_t parserId);

 private:
  LPEntry* find(uint32_t parserId);
  kiv::thread::Mutex m_mutex;
  kiv::thread::Cond m_cond;
  std::list<LPEntry*> m_entries;  // most recently acquired first
};

class ParserManager {
 public:
  ParserManager();
  ~ParserManager();
  int32_t initialize();
  int32_t finalize();
  int32_t registerParserInfo(const ParserInfoArray& array);
  int32_t unregisterParserInfo();
  int32_t registerParserInterface(uint32_t parserId, const ParserInterface& parserInterface);
  int32_t getParserInfos(uint32_t storageType, std::vector<ParserInfo*>* out);
  int32_t getParserInfoList(ParserInfoArray& out);
  int32_t requestParser(uint32_t parserId, int32_t mode);
  int32_t releaseParser(uint32_t parserId);
  LoadedParserInfoList* loadedList() { return m_loaded; }

 private:
  int32_t _loadParser(ParserInfo* info, int32_t mode);
  int32_t _unloadLruParser();
  int32_t _unloadCandidate(uint32_t parserId);
  int32_t _checkStatus() const;

  // Serialises loading and unloading between the storages; never held while a request
  // waits for a parser.
  kiv::thread::Mutex m_loadLock{"ParserManager"};
  int32_t m_maxLoaded = 1;
  int32_t m_keepLoaded = 0;
  ParserInfoTable* m_table = nullptr;
  LoadedParserInfoList* m_loaded = nullptr;
};

// ---- metadata storages ----
class StorageParserInfoTable {
 public:
  StorageParserInfoTable(uint32_t storageType, int32_t* result);
  int32_t update(uint32_t storageType);
  kiv::thread::Mutex& mutex() { return m_mutex; }
  const std::vector<ParserInfo*>& infos() const { return m_infos; }

 private:
  kiv::thread::Mutex m_mutex;
  std::vector<ParserInfo*> m_infos;
};

class Storage {
 public:
  Storage(uint32_t type, int32_t* result);
  virtual ~Storage();
  int32_t updateParserInfoTable();
  int32_t readMetadata(const char* path, const Metadata& requested, int32_t mode, Metadata& output);
  int32_t writeMetadata(const char* path, const Metadata& record, int32_t mode);
  int32_t extractThumbnail(const char* path, int32_t mode, Thumbnail& thumbnail);
  int32_t getMimeType(const char* path, MimeTypeArray& list);
  int32_t _findParserByFilePath(const char* path, ParserInfo** out);
  uint32_t type() const { return m_type; }

 private:
  int32_t chooseParser(const char* path, const Metadata& record, ParserInfo** out);
  uint32_t m_type;
  StorageParserInfoTable* m_table = nullptr;
};

class StorageManager {
 public:
  int32_t initialize();
  int32_t finalize();
  int32_t updateParserInfoTable();
  int32_t getStorage(const char* path, Storage** out);

  // One fixed storage: its type, its path prefix and its object while initialised.
  struct Descriptor;

 private:
  Descriptor* const* m_table = nullptr;
};

extern ParserManager* g_parserManager;
extern StorageManager* g_storageManager;

}  // namespace tejMetadataReaderWriter
