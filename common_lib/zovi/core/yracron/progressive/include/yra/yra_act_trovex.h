// The progressive-install action: brings the remaining chunks of a content's package in,
// in to-do order, while the game may run; its transfer context over the package file,
// the chunk bitmap and the task's parameter store; and its install time estimators.
#pragma once

#include <atomic>
#include <cstdint>

#include "kiv/thread/cond.h"
#include "kiv/thread/mutex.h"
#include "yra/yra_act.h"
#include "yra/yra_primitives.h"
#include "yra/yra_reader.h"
#include "yra/yra_trovex.h"
#include "yra/yra_trovex_bitmap.h"
#include "yra/yra_trovex_chunk.h"
#include "yra/yra_trovex_ut.h"

namespace yra {

class YraActTrovex : public YraAct,
                     public IYraTrovexListener,
                     public IYraGameListener,
                     public IYraTaskTrovexListener,
                     public IYraTaskProgressListener,
                     public YraCancel {
 public:
  // Attempts of one chunk, while no game runs, before the run ends with the last
  // attempt's failure.
  static constexpr int kMaxAttempts = 5;
  static constexpr int32_t kBriefWaitMs = 1000;
  static constexpr int32_t kIpWaitSeconds = 60;

  // The flags through which other threads steer the chunk loop. Every setter wakes all
  // waiters; every wait is on the condition, never a poll.
  class Condition {
   public:
    void Suspend() { set(suspended_, true); }
    void Resume() { set(suspended_, false); }
    void GameStarted() { set(gameRunning_, true); }
    void GameStopped() { set(gameRunning_, false); }
    void SetModified() { set(modified_, true); }
    void ClearModified() { set(modified_, false); }
    void Cancel() { set(cancelled_, true); }
    bool IsCancelled() { return get(cancelled_); }
    bool IsSuspended() { return get(suspended_); }
    bool IsModified() { return get(modified_); }
    bool IsGameRunning() { return get(gameRunning_); }
    bool ShouldBreak();
    // Until cancelled, suspended or modified.
    void Wait();
    // One wait of at most ms, only while a game runs and nothing of the above is set.
    void Wait(int32_t ms);
    void WaitForResume();
    void WaitForGameStop();
    // Until any flag is written after the given change count (changes() before the test).
    uint64_t changes();
    void WaitForChange(uint64_t seen);

   private:
    void set(bool& flag, bool value);
    bool get(const bool& flag);

    kiv::thread::Mutex mutex_{"TejZoviTrovexMutex"};
    kiv::thread::Cond cond_{&mutex_, "TejZoviTrovexCond"};
    bool cancelled_ = false;
    bool suspended_ = false;
    bool modified_ = true;
    bool gameRunning_ = false;
    uint64_t changes_ = 0;
  };

  // A persisted list of loci, one per chunk id.
  class ChunkStatus {
   public:
    ChunkStatus(int32_t taskId, YraParamKey key) : taskId_(taskId), key_(key) {}
    int32_t Load();
    // 0x80990004 for a chunk id beyond the list; an unchanged value writes nothing.
    int32_t UpdateLocus(uint16_t chunkId, int8_t locus);
    // The locus, or false for a chunk id beyond the list.
    bool Get(uint16_t chunkId, int8_t& locus) const;
    const YraTrovexLocusList& loci() const { return loci_; }

   private:
    int32_t taskId_;
    YraParamKey key_;
    YraTrovexLocusList loci_;
  };

  // The running SHA-256 of the micro chunk being transferred, with the saved states of
  // the last ten micro chunks so that a transfer resumed in one goes on from its state.
  class MicroChunkStatus {
   public:
    static constexpr uint32_t kSlots = 10;
    static constexpr uint16_t kFree = 8000;
    MicroChunkStatus(int32_t taskId, YraParamKey key);
    int32_t Initialize(uint16_t mchunkId);
    int32_t Calculate(const void* data, uint64_t size);
    int32_t Flush();

   private:
    struct Slot {
      uint16_t id = kFree;
      uint8_t state[YraSha256::kStateSize] = {};
    };
    int32_t taskId_;
    YraParamKey key_;
    YraSha256 sha_;
    uint32_t current_ = kSlots;
    Slot slots_[kSlots];
  };

  // The chunk transfer's view of one package: the source and the package file seen from
  // the package image (micro-chunk offsets are image offsets), the chunk table, the
  // chunk bitmap of the whole package (an image block is marked the image's offset
  // further on) and the task's stored loci. A block is marked in the bitmap only once
  // its bytes are synced in the package file: marks wait in a pending list until the
  // next flush (the end of a chunk, or 32 MiB), which syncs the file, then marks and
  // commits.
  class TrovexContext : public IYraTrovexContext, public IYraTrovexListener {
   public:
    struct Parts {
      int32_t taskId = 0;  // whose parameter store keeps the loci
      Condition* condition = nullptr;
      YraTrovex* state = nullptr;
      YraTrovexInstallSpeedHandler* handler = nullptr;
      YraReader* reader = nullptr;
      IYraOutputStream* writer = nullptr;
      const YraTrovexChunkResolver* table = nullptr;
      YraTrovexBitmap* bitmap = nullptr;
      ChunkStatus* chunkStatus = nullptr;
      MicroChunkStatus* microChunkStatus = nullptr;
      uint64_t imageOffset = 0;  // where the image lies in the source and the package file
      uint64_t imageSize = 0;
    };
    explicit TrovexContext(const Parts& parts);
    ~TrovexContext() override;
    TrovexContext(const TrovexContext&) = delete;
    TrovexContext& operator=(const TrovexContext&) = delete;

    YraReader& GetReader() override { return imageReader_; }
    IYraOutputStream& GetWriter() override { return imageWriter_; }
    int32_t ReflectProgress(YraTrovex& state, uint64_t& installed, uint64_t& total) override;
    int32_t SetDone(uint16_t chunkId, int8_t locus, const YraTrovexMchunkList& mchunks,
                    const YraTrovexMchunkList& inner) override;
    int32_t GetMicroChunkList(uint16_t chunkId, YraTrovexMchunkList& out) override;
    int32_t GetInnerMicroChunkList(uint16_t chunkId, YraTrovexMchunkList& out) override;
    int32_t InitializeHash(uint16_t mchunkId) override;
    int32_t CalculateHash(const void* data, uint64_t size) override;
    bool IsBlockInstalled(uint64_t offset, uint64_t size) override;
    int32_t EnableBlock(uint64_t offset, uint64_t size) override;
    int32_t Flush() override;
    int32_t TrySuspend() override;
    int32_t GetPackageSize(uint64_t& size) override;

    void onChunkStatusChanged(const YraTrovexLocusList& loci) override;
    void onToDoListChanged() override {}
    void onLanguageMaskChanged() override {}
    void onInstallSpeedChanged(int speed) override;

    int32_t GetProgress(const YraTrovexChunkIdList& ids, uint64_t& installed, uint64_t& total) const;
    int32_t ReflectProgress(const YraTrovexChunkIdList& ids, uint64_t& installed, uint64_t& total) const;

    YraTrovex& state() const { return *p_.state; }
    const YraTrovexChunkResolver& table() const { return *p_.table; }
    YraTrovexBitmap& bitmap() const { return *p_.bitmap; }
    uint64_t pendingBytes() const { return pendingBytes_; }

   private:
    // The source read at image offsets.
    class ImageReader : public YraReader {
     public:
      explicit ImageReader(const Parts& p) : p_(p) {}
      int32_t open(const char* path) override { return p_.reader->open(path); }
      int32_t open(const char* path, int64_t offset) override;
      int32_t close() override { return p_.reader->close(); }
      int32_t seek(int64_t offset, int32_t whence, int64_t* position) override;
      int32_t read(void* buffer, uint64_t size, uint64_t* count) override { return p_.reader->read(buffer, size, count); }
      int32_t read(YraBuffer& buffer, uint64_t* count) override { return p_.reader->read(buffer, count); }
      int32_t readOffset(void* buffer, uint64_t size, int64_t offset, uint64_t* count) override;
      int32_t readOffset(YraBuffer& buffer, int64_t offset, uint64_t* count) override;
      bool isEof() const override { return p_.reader->isEof(); }
      void abort() override { p_.reader->abort(); }
      int32_t getLength(uint64_t& length) const override;
      int32_t SetFullSpeed() override { return p_.reader->SetFullSpeed(); }
      int32_t SetDefaultSpeed() override { return p_.reader->SetDefaultSpeed(); }

     private:
      const Parts& p_;
    };
    // The package file written at image offsets.
    class ImageWriter : public IYraOutputStream {
     public:
      explicit ImageWriter(const Parts& p) : p_(p) {}
      bool CanSeek() const override { return p_.writer->CanSeek(); }
      int32_t SeekSet(int64_t offset) override;
      int32_t SeekCur(int64_t offset) override { return p_.writer->SeekCur(offset); }
      int32_t SeekEnd(int64_t offset) override { return p_.writer->SeekEnd(offset); }
      int32_t Write(const void* buffer, uint64_t length) override { return p_.writer->Write(buffer, length); }
      int32_t Sync() override { return p_.writer->Sync(); }

     private:
      const Parts& p_;
    };
    struct Range {
      uint64_t offset;
      uint64_t size;
    };
    bool pendingCovers(uint64_t offset, uint64_t size) const;
    // Syncs the package file, then marks the pending blocks.
    int32_t markPending();

    Parts p_;
    ImageReader imageReader_{p_};
    ImageWriter imageWriter_{p_};
    YraTrovexBitmapEnabler enabler_;
    yravector<Range> pending_;
    uint64_t pendingBytes_ = 0;
  };

  // Measures the transfer rate from the progress records passing through it (the
  // average since the first record) and turns bytes left into seconds.
  class AbstractEtaCalculator : public IYraTrovexEtaCalculator, public IYraTaskProgressListener {
   public:
    explicit AbstractEtaCalculator(IYraTaskProgressListener& forward) : forward_(forward) {}
    int32_t CalculateEta(const YraTrovexChunkIdList& ids, int64_t& seconds) override;
    void TransferStarted(const YraTaskProgressEx& p) override;
    void TransferProgressed(const YraTaskProgressEx& p) override;
    void TransferEnded(const YraTaskProgressEx& p) override;
    void updateBytesPerSec(const YraTaskProgressEx& p);
    uint64_t bytesPerSec() const { return rate_.load(std::memory_order_relaxed); }

   private:
    IYraTaskProgressListener& forward_;
    uint64_t firstTime_ = 0;
    uint64_t firstBytes_ = 0;
    // Read by the threads that ask for estimates while the worker samples.
    std::atomic<uint64_t> rate_{0};
  };

  class EtaCalculator : public AbstractEtaCalculator {
   public:
    EtaCalculator(const TrovexContext& context, IYraTaskProgressListener& forward)
        : AbstractEtaCalculator(forward), context_(context) {}
    int32_t GetTransferStatus(const YraTrovexChunkIdList& ids, uint64_t& installed, uint64_t& total) override;
    int32_t GetTransferStatusInToDoList(const YraTrovexChunkIdList& ids, uint64_t& installed,
                                        uint64_t& total) override;

   private:
    const TrovexContext& context_;
  };

  class EtaWithPatchCalculator : public AbstractEtaCalculator {
   public:
    EtaWithPatchCalculator(const TrovexContext& app, const TrovexContext& patch, IYraTaskProgressListener& forward)
        : AbstractEtaCalculator(forward), app_(app), patch_(patch) {}
    int32_t GetTransferStatus(const YraTrovexChunkIdList& ids, uint64_t& installed, uint64_t& total) override;
    int32_t GetTransferStatusInToDoList(const YraTrovexChunkIdList& ids, uint64_t& installed,
                                        uint64_t& total) override;

   private:
    const TrovexContext& app_;
    const TrovexContext& patch_;
  };

  // The byte sums of one context (the whole chunks, or those in its state's to-do list).
  static int32_t contextStatus(const TrovexContext& context, const YraTrovexChunkIdList& ids, bool inToDo,
                               uint64_t& installed, uint64_t& total);

  // Makes the reader of the package source for a piece address (the split-package
  // reader opens the pieces through it). The default is the engine's HTTP reader; tests
  // and benchmarks install their own. Null restores the default.
  using SourceReaderMaker = YraReader* (*)(const YraCancel* cancel);
  static void setSourceReaderMaker(SourceReaderMaker maker);

  explicit YraActTrovex(YraTaskTrovex& task);
  ~YraActTrovex() override;

  int32_t preProcess() override;
  int32_t mainProcess() override;
  void postProcess() override;
  void onCancelled() override;

  bool IsCanceled() const override;
  int32_t TrySuspend();

  void onChunkStatusChanged(const YraTrovexLocusList&) override {}
  void onToDoListChanged() override;
  void onLanguageMaskChanged() override;
  void onInstallSpeedChanged(int) override {}
  void TaskTrovexSuspended() override { cond_.Suspend(); }
  void TaskTrovexResumed() override { cond_.Resume(); }
  void TaskTrovexReset() override { cond_.SetModified(); }
  void TransferStarted(const YraTaskProgressEx& p) override { transferStarted(p); }
  void TransferProgressed(const YraTaskProgressEx& p) override { transferProgressed(p); }
  void TransferEnded(const YraTaskProgressEx& p) override { transferEnded(p); }
  void GameWillStart(const yrastring&) override { cond_.GameStarted(); }
  void GameStopped(const yrastring&) override { cond_.GameStopped(); }

  YraTrovex& state() { return state_; }
  Condition& condition() { return cond_; }

 private:
  struct Run;
  int32_t restoreToDoList(const YraTrovexChunkResolver& table);
  int32_t chunkLoop(Run& run);

  YraTaskTrovex& task_;
  YraTrovex state_;
  YraTrovexInstallSpeedHandler handler_;
  // Mutable: IsCanceled is a const query of the flags, which take their lock.
  mutable Condition cond_;
  YraTrovexType kind_ = 0;
};

}  // namespace yra
