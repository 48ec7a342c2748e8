// The progressive-install state of one content: the chunk list of its chunk table, the
// locus of every chunk, the to-do list, the language mask, the install speed, the
// listeners of changes and the estimator of the remaining time. One recursive lock
// ("TejYraTrovex") guards every instance.
#pragma once

#include <cstdint>

#include "yra/yra_heap.h"
#include "yra/yra_trovex_chunk.h"
#include "yra/yra_xml.h"

namespace yra {

// The locus of a chunk not downloaded yet.
inline constexpr int8_t YRA_TROVEX_LOCUS_NOT_DOWNLOADED = 0;

namespace trovex {
inline constexpr int8_t kLocusLow = 2;
inline constexpr int8_t kLocusInstalled = 3;
inline constexpr int kSpeedSuspended = 0;
inline constexpr int kSpeedDefault = 1;
inline constexpr int kSpeedFull = 2;
inline constexpr uint32_t kMaxToDoRequest = 1000;
inline constexpr const char* kSnapshotPlace = "/user/data/tej_coredumps/";
inline constexpr const char* kUsbPlace = "/mnt/usb";
}  // namespace trovex

using YraTrovexLocusList = yravector<int8_t>;
using YraTrovexChunkIdList = yravector<uint16_t>;

class IYraTrovexListener {
 public:
  virtual ~IYraTrovexListener() = default;
  virtual void onChunkStatusChanged(const YraTrovexLocusList& loci) = 0;
  virtual void onToDoListChanged() = 0;
  virtual void onLanguageMaskChanged() = 0;
  virtual void onInstallSpeedChanged(int speed) = 0;
};

class IYraTrovexEtaCalculator {
 public:
  virtual ~IYraTrovexEtaCalculator() = default;
  virtual int32_t GetTransferStatus(const YraTrovexChunkIdList& ids, uint64_t& transferred, uint64_t& total) = 0;
  virtual int32_t GetTransferStatusInToDoList(const YraTrovexChunkIdList& ids, uint64_t& transferred,
                                              uint64_t& total) = 0;
  virtual int32_t CalculateEta(const YraTrovexChunkIdList& ids, int64_t& seconds) = 0;
};

// Prints a to-do list for diagnosis, one line per entry between a head and an end line
// ("===== YraTrovexToDoList (size=N) ===="); the state prints a list it refuses so, and
// YraTrovexUT::dump is this routine.
void dumpTrovexToDoList(const YraTrovexToDoList& list);

// Writes the state as a small XML document ("vtproject") for diagnosis.
class YraTrovexStatusXmlDocBuilder : public YraXmlDocBuilder {
 public:
  YraTrovexStatusXmlDocBuilder() : YraXmlDocBuilder(nullptr) {}
  virtual ~YraTrovexStatusXmlDocBuilder() = default;
  int32_t build(const char* path, const YraTrovexLocusList& loci, const YraTrovexToDoList& todo, uint64_t mask);
};

class YraTrovex : public YraHeapObj {
 public:
  YraTrovex() = default;
  virtual ~YraTrovex() = default;
  YraTrovex(const YraTrovex&) = delete;
  YraTrovex& operator=(const YraTrovex&) = delete;

  virtual int32_t open() { return 0; }
  virtual int32_t close();
  virtual int32_t getLocus(const YraTrovexChunkIdList& ids, YraTrovexLocusList& out);
  virtual int32_t setTodoList(const YraTrovexToDoList& list);
  virtual int32_t getTodoList(YraTrovexToDoList& out, uint32_t max);
  virtual int32_t prefetch(const YraTrovexChunkIdList& ids, int8_t locus);
  virtual int32_t getEta(const YraTrovexChunkIdList& ids, int64_t& seconds);
  virtual int32_t GetTransferStatus(const YraTrovexChunkIdList& ids, uint64_t& transferred, uint64_t& total);
  virtual int32_t setLanguageMask(uint64_t mask);
  virtual int32_t getLanguageMask(uint64_t& out);
  virtual int32_t setInstallSpeed(int speed);
  virtual int32_t getInstallSpeed(int& out);
  virtual int32_t setupChunkInfo(const yrastring&, const yrastring&) { return 0; }
  virtual int32_t snapshot(const char* path);
  virtual int32_t snapshotByFilename(const char* path);
  virtual bool isEmulated() const { return false; }
  virtual int32_t RequestNextChunks(uint32_t count, uint32_t& taken);
  virtual int32_t updateToDoList(const YraTrovexToDoList& list);
  virtual YraTrovexChunk getChunkInfo(uint16_t chunkId);

  int32_t verifyChunkIdList(const YraTrovexChunkIdList& ids);
  int32_t verifyToDoList(const YraTrovexToDoList& list);
  bool isSkipped(const TejTrovexToDo& todo);
  bool shouldProcess(const TejTrovexToDo& todo);
  bool PeekToDo(TejTrovexToDo& out);
  int32_t GetToDoList(YraTrovexToDoList& out);
  int8_t getLocusValue(uint16_t chunkId);
  int32_t setLocusValue(uint16_t chunkId, int8_t locus);
  int32_t swapToDoList(YraTrovexToDoList& list);
  int32_t setChunkList(const yravector<YraTrovexChunk>& chunks);
  int32_t assignChunkStatus(uint32_t count);
  int32_t assignChunkStatus(const YraTrovexLocusList& loci);
  uint32_t getChunkCount();
  uint64_t getLanguageMask();
  yravector<YraTrovexChunk>& getRealChunkList() { return chunks_; }
  YraTrovexLocusList& getRealChunkStatus() { return loci_; }
  YraTrovexToDoList& getRealToDoList() { return todo_; }
  // A copy of the whole to-do list, wanted or not, taken under the lock (for listeners
  // that persist it while another thread may change it).
  YraTrovexToDoList copyRealToDoList();
  int32_t requestNextChunk();
  // Under the lock: listeners come and go on the action's thread while other threads
  // change the state and notify them.
  void addListener(IYraTrovexListener* listener);
  void removeListener(IYraTrovexListener* listener);
  void setEtaCalculator(IYraTrovexEtaCalculator* calculator) { eta_ = calculator; }
  void setStrictTransferStatus(bool on) { strictTransferStatus_ = on; }

 private:
  // Both take the lock's holder for granted.
  bool wantedLocked(uint16_t chunkId) const;
  bool pendingLocked(const TejTrovexToDo& todo) const;

  int speed_ = trovex::kSpeedDefault;
  yravector<YraTrovexChunk> chunks_;
  YraTrovexLocusList loci_;
  YraTrovexToDoList todo_;
  uint64_t mask_ = 0;
  yraset<IYraTrovexListener*> listeners_;
  IYraTrovexEtaCalculator* eta_ = nullptr;
  bool strictTransferStatus_ = false;
};

}  // namespace yra
