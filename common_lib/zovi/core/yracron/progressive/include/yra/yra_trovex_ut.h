// The toolbox of the progressive install: the chunk transfer from a source into the
// package file block by block against an abstract context, the to-do driver, the byte
// sums of chunks against a chunk bitmap, locus merges, the language-bit rule, scenario
// resolution and diagnosis dumps; and the install-speed handler every progressive-install
// action holds.
#pragma once

#include <cstdint>

#include "kiv/thread/cond.h"
#include "kiv/thread/mutex.h"
#include "yra/yra_errors.h"
#include "yra/yra_heap.h"
#include "yra/yra_trovex.h"
#include "yra/yra_trovex_chunk.h"
#include "yra/yra_ut.h"

namespace yra {

class IYraOutputStream;
class IYraTaskProgressListener;
class YraBuffer;
class YraCancel;
class YraReader;
class YraTrovexBitmap;
struct YraTaskProgressEx;

namespace trovex_ut {
inline constexpr uint64_t kBlockSize = 65536;
// The bytes of the whole blocks a range of n bytes covers: chunk bitmaps count blocks,
// and the last block of a package whose size is not whole blocks is short.
inline constexpr uint64_t wholeBlocks(uint64_t n) { return (n + kBlockSize - 1) / kBlockSize * kBlockSize; }
// The seconds an estimator answers for ids at rate bytes per second: what the chunks of
// ids in the to-do list still miss, divided by the rate, plus one; 0 with nothing
// missing. The seconds are left alone on a failure.
int32_t etaAtRate(IYraTrovexEtaCalculator& calculator, const YraTrovexChunkIdList& ids, uint64_t rate,
                  int64_t& seconds);
}  // namespace trovex_ut

using YraTrovexMchunkList = yravector<YraTrovexMchunk>;

// What a chunk transfer works against: the source, the package file, the chunk table,
// the chunk bitmap and the throttle of its owner.
class IYraTrovexContext {
 public:
  virtual ~IYraTrovexContext() = default;
  virtual YraReader& GetReader() = 0;
  virtual IYraOutputStream& GetWriter() = 0;
  virtual int32_t ReflectProgress(YraTrovex& state, uint64_t& installed, uint64_t& total) = 0;
  virtual int32_t SetDone(uint16_t chunkId, int8_t locus, const YraTrovexMchunkList& mchunks,
                          const YraTrovexMchunkList& inner) = 0;
  virtual int32_t GetMicroChunkList(uint16_t chunkId, YraTrovexMchunkList& out) = 0;
  virtual int32_t GetInnerMicroChunkList(uint16_t chunkId, YraTrovexMchunkList& out) = 0;
  virtual int32_t InitializeHash(uint16_t mchunkId) = 0;
  virtual int32_t CalculateHash(const void* data, uint64_t size) = 0;
  virtual bool IsBlockInstalled(uint64_t offset, uint64_t size) = 0;
  virtual int32_t EnableBlock(uint64_t offset, uint64_t size) = 0;
  virtual int32_t Flush() = 0;
  virtual int32_t TrySuspend() = 0;
  // The size of the package image, when the context knows it: a micro chunk that ends
  // exactly there may end with a short block. Without it every length must be whole
  // blocks.
  virtual int32_t GetPackageSize(uint64_t&) { return result::kNotSupported; }
};

class YraTrovexUT {
 public:
  // The bit of a language number in a language mask: language 0 is the most significant
  // bit, 63 the least; a number outside 0 to 63 has none (0). The engine's utilities hold
  // the rule, which the registrations use too.
  static uint64_t getLanguageBit(int language) { return YraUT::getLanguageBit(language); }
  static uint64_t getSystemLanguageBit() { return YraUT::getSystemLanguageBit(); }

  static int32_t GetScenarioId(const yrastring& text, const YraTrovexChunkResolver& table, uint16_t& id);

  static int32_t TransferChunk(const TejTrovexToDo& entry, const YraCancel& cancel, YraBuffer& buffer,
                               IYraTrovexContext& context, YraTaskProgressEx& record,
                               IYraTaskProgressListener& listener);
  static int32_t DoTrovex(YraTrovex& state, const YraCancel& cancel, IYraTrovexContext& context,
                          IYraTaskProgressListener& listener);
  static int32_t DoTrovex(YraTrovex& state, const YraCancel& cancel, IYraTrovexContext& app,
                          IYraTrovexContext& patch, IYraTaskProgressListener& listener);

  static uint64_t SumLength(const YraTrovexMchunkList& list);
  // imageOffset: where the image lies in what the bitmap covers (0: the bitmap covers the
  // image; a disc copy's bitmap covers the whole package file).
  static int32_t ReflectProgress(const YraTrovexChunkIdList& ids, const YraTrovexChunkResolver& table,
                                 YraTrovexBitmap& bitmap, uint64_t& installed, uint64_t& total,
                                 uint64_t imageOffset = 0);
  static int32_t ReflectProgress(const YraTrovexToDoList& todo, const YraTrovexChunkResolver& table,
                                 const YraTrovexLocusList& loci, YraTrovexBitmap& bitmap, uint64_t& installed,
                                 uint64_t& total, uint64_t imageOffset = 0);
  static int32_t ReflectProgress(const YraTrovexChunkIdList& ids, const YraTrovexToDoList& todo,
                                 const YraTrovexChunkResolver& table, YraTrovexBitmap& bitmap, uint64_t& installed,
                                 uint64_t& total, uint64_t imageOffset = 0);
  static int32_t MergeChunkStatus(const YraTrovexLocusList& app, const YraTrovexLocusList& patch,
                                  YraTrovexLocusList& out);
  static int32_t GenerateChunkStatusFromBitmap(YraTrovexBitmap& bitmap, const YraTrovexChunkResolver& table,
                                               int8_t initial, YraTrovexLocusList& out);

  static void dump(const YraTrovexToDoList& todo);
  static void dump(const yravector<YraTrovexChunk>& chunks);
  static void dump(const YraTrovexLocusList& loci);
  static void dump(const YraTrovexMchunkList& mchunks);
};

// Paces an install: every TrySuspend (the transfer context asks before every micro chunk
// and every block) waits the handler's pause on the host clock, so that an install moves
// at most one block a second at the system's pause. A cancel ends a wait at once.
// Suspension of the install is the action's own flag; this handler only throttles. A
// handler starts with the process-wide default pause.
class YraTrovexInstallSpeedHandler {
 public:
  // The pause of the running system: one second before every micro chunk and block.
  static constexpr uint32_t kSystemPauseMs = 1000;
  // The pause every handler built from now on starts with (0: none, the default until
  // the process sets it at the engine's start).
  static void setDefaultPauseMs(uint32_t milliseconds);
  static uint32_t defaultPauseMs();

  explicit YraTrovexInstallSpeedHandler(YraTrovex& state);
  // The handler keeps nothing of the state: one without a state paces the same way.
  YraTrovexInstallSpeedHandler() = default;
  YraTrovexInstallSpeedHandler(const YraTrovexInstallSpeedHandler&) = delete;
  YraTrovexInstallSpeedHandler& operator=(const YraTrovexInstallSpeedHandler&) = delete;

  int32_t Initialize();
  int32_t Finalize();
  // Ends a pause at once; later pauses also return at once.
  int32_t Cancel();
  int32_t Suspend() { return 0; }
  int32_t Resume() { return 0; }
  int32_t TrySuspend() { return doSuspend(nullptr); }
  int32_t DoSuspend() { return doSuspend(nullptr); }
  // Waits the pause (unless cancelled), then 0.
  int32_t doSuspend(uint32_t* unused);
  uint32_t pauseMs() const { return pauseMs_; }

 private:
  kiv::thread::Mutex mutex_{"TejTrovexSpeedMutex"};
  kiv::thread::Cond cond_{&mutex_, "TejTrovexSpeedCond"};
  const uint32_t pauseMs_ = defaultPauseMs();
  bool cancelled_ = false;
};

}  // namespace yra
