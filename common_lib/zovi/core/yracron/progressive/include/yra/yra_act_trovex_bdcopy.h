// The disc-copy action and the emulated install. The disc-copy action follows a copy of a
// game package from the disc to the disk that the disc copier performs: it merges the
// copier's disc-copy bitmap into the package's chunk bitmap about every second, marks
// the chunks whose blocks are all present as installed and keeps the install state open
// for queries. The emulated install applies the stored language mask to the state
// attached to its task and keeps the task running until it is cancelled.
#pragma once

#include <cstdint>

#include "kiv/thread/cond.h"
#include "kiv/thread/mutex.h"
#include "yra/yra_act.h"
#include "yra/yra_trovex.h"
#include "yra/yra_trovex_bitmap.h"
#include "yra/yra_trovex_chunk.h"
#include "yra/yra_trovex_ut.h"

namespace yra {

class YraActTrovexBdCopy : public YraAct, public IYraTrovexListener, public IYraGameListener {
 public:
  // One poll of the disc-copy bitmap, and the longest wait between two looks at the flags.
  static constexpr int32_t kPollMs = 1000;
  // The fixed rate of the install time estimate (bytes per second).
  static constexpr uint64_t kEtaBytesPerSecond = 19692330;

  // The flags other threads steer the run with. Every flag is read and written under the
  // mutex and every change wakes all waiters.
  class Condition {
   public:
    // What the run does after a pass.
    enum class Next { kPass, kLeave, kWaited };

    void Cancel() { set(cancelled_, true); }
    void GameStarted() { set(gameRunning_, true); }
    void GameStopped() { set(gameRunning_, false); }
    void DiscEjected() { set(discInserted_, false); }
    void SetComplete() { set(completed_, true); }
    bool IsCancelled() { return get(cancelled_); }
    bool IsGameRunning() { return get(gameRunning_); }
    bool IsDiscInserted() { return get(discInserted_); }
    bool IsCompleted() { return get(completed_); }
    // Until no game runs or the task is cancelled.
    void WaitForGameStop();
    // One wait of at most ms while the copy goes on (not cancelled, disc in, incomplete).
    void WaitWhileCopying(int32_t ms);
    // After a pass: leave when no game runs; another pass at once while the copy goes on;
    // a failed pass is retried after one bounded wait; with nothing left for a pass to do
    // (copy complete, disc out or cancelled) one bounded wait for the game to stop.
    Next AfterPass(bool failed);

   private:
    void set(bool& flag, bool value);
    bool get(const bool& flag);
    bool copyGoesOn() const { return !cancelled_ && discInserted_ && !completed_; }

    kiv::thread::Mutex mutex_{"TejZoviTrovexBdCopyMutex"};
    kiv::thread::Cond cond_{&mutex_, "TejZoviTrovexBdCopyCond"};
    bool cancelled_ = false;
    bool gameRunning_ = false;
    bool discInserted_ = true;
    bool completed_ = false;
  };

  // Estimates from the package's chunk bitmap at the fixed rate. The bitmap covers the
  // whole package file; micro chunks lie at imageOffset in it.
  class EtaCalculator : public IYraTrovexEtaCalculator {
   public:
    EtaCalculator(YraTrovex& state, const YraTrovexChunkResolver& table, YraTrovexBitmap& bitmap,
                  uint64_t imageOffset);
    ~EtaCalculator() override;
    EtaCalculator(const EtaCalculator&) = delete;
    EtaCalculator& operator=(const EtaCalculator&) = delete;

    int32_t GetTransferStatus(const YraTrovexChunkIdList& ids, uint64_t& installed, uint64_t& total) override;
    int32_t GetTransferStatusInToDoList(const YraTrovexChunkIdList& ids, uint64_t& installed,
                                        uint64_t& total) override;
    int32_t CalculateEta(const YraTrovexChunkIdList& ids, int64_t& seconds) override;

   private:
    YraTrovex& state_;
    const YraTrovexChunkResolver& table_;
    YraTrovexBitmap& bitmap_;
    uint64_t imageOffset_;
  };

  explicit YraActTrovexBdCopy(YraTaskTrovex& task);
  ~YraActTrovexBdCopy() override;

  int32_t preProcess() override;
  int32_t mainProcess() override;
  void postProcess() override;
  void onCancelled() override;
  bool IsCanceled();

  void onChunkStatusChanged(const YraTrovexLocusList& loci) override;
  void onToDoListChanged() override;
  void onLanguageMaskChanged() override;
  void onInstallSpeedChanged(int speed) override;

  void GameWillStart(const yrastring&) override { cond_.GameStarted(); }
  void GameStopped(const yrastring&) override { cond_.GameStopped(); }
  void GameDiscEjected(const yrastring&) override { cond_.DiscEjected(); }

  // One watch of the copy: polls the disc-copy bitmap until the copy is complete, the
  // disc is out, the task is cancelled or a step fails; syncs on the way out.
  int32_t watchBdCopy(const yrastring& packagePath, YraTrovexBitmap& bitmap);
  // Flushes the package file and commits the chunk bitmap when it changed; with save,
  // stores the disc-copy chunk status. 0 or the first failure (logged).
  int32_t Sync(const yrastring& packagePath, YraTrovexBitmap& bitmap, bool save);

  YraTrovex& state() { return state_; }
  Condition& condition() { return cond_; }

 private:
  // Marks every valid chunk whose blocks are all in the bitmap as installed.
  int32_t markReadyChunks(YraTrovexBitmap& bitmap, bool& ready);
  bool chunkInBitmap(const YraTrovexMchunkList& mchunks, YraTrovexBitmap& bitmap) const;
  void dropPendingReads();
  void detach();

  YraTaskTrovex& task_;
  YraTrovex state_;
  YraTrovexInstallSpeedHandler handler_;
  YraTrovexLocusList discStatus_;
  YraTrovexLocusList patchLoci_;
  YraTrovexChunkResolver table_;
  uint64_t imageOffset_ = 0;  // where the image lies in the package file
  Condition cond_;
};

class YraActTrovexEmu : public YraAct, public IYraTrovexListener {
 public:
  explicit YraActTrovexEmu(YraTaskTrovex& task);
  ~YraActTrovexEmu() override;

  int32_t preProcess() override;
  int32_t mainProcess() override;
  void postProcess() override;
  void onCancelled() override;

  void onChunkStatusChanged(const YraTrovexLocusList&) override {}
  void onToDoListChanged() override {}
  void onLanguageMaskChanged() override {}
  void onInstallSpeedChanged(int speed) override;

 private:
  YraTaskTrovex& task_;
  YraTrovexInstallSpeedHandler handler_;
  bool listened_ = false;  // registered with the task's state
  kiv::thread::Mutex mutex_{"TejZoviTrovexEmuMutex"};
  kiv::thread::Cond cond_{&mutex_, "TejZoviTrovexEmuCond"};
  bool cancelled_ = false;
};

// The disc-copy action (kTrovexBdCopy) or the emulated install (kTrovexEmu) of a
// progressive-install task; null for another task or kind.
YraAct* makeTrovexDiscAct(YraTask& task, YraActKind kind);

}  // namespace yra
