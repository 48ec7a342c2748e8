/*
 * Follows a disc copy in progress and turns the blocks it has written into chunks that are ready
 * for use. Preparation reads the chunk table from the disc package and restores the stored state.
 * The main run then merges the copy's bitmap into the installed package's own at intervals, marks
 * the chunks whose blocks are all present, and syncs the package before committing the bitmap. A
 * condition shared with the callbacks holds the game, disc, cancel and completion flags that steer
 * it. A second action emulates an install by pacing a handler until it is cancelled, and a factory
 * picks between the two.
 */
#include "yra/yra_act_trovex_bdcopy.h"

#include <fcntl.h>

#include <cstdint>
#include <cstdio>

#include "yra/yra_bd_copy.h"
#include "yra/yra_errors.h"
#include "yra/yra_file.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_pkg_info.h"
#include "yra/yra_reader.h"
#include "yra/yra_task_path.h"
#include "yra/yra_ut.h"
#include "yra/trovex_hold.h"

namespace yra {

namespace key = param_key;
using namespace task_param;

namespace {

constexpr uint64_t kBlock = trovex_ut::kBlockSize;
constexpr YraParamKey kDiscPackagePath = key::package(0, key::kPackageSource);        // 5000
constexpr YraParamKey kInstallPackagePath = key::package(0, key::kPackageDestination);  // 5001
constexpr YraParamKey kDiscCopyBitmapPath = key::package(0, key::kPackageBitmapPath);   // 5009

using Hold = TrovexHold<kiv::thread::Mutex>;

}  // namespace

// ---- condition ----

void YraActTrovexBdCopy::Condition::set(bool& flag, bool value) {
  Hold hold(mutex_);
  // A repeated value wakes nobody; there is no change counter here, and the waits below look only
  // at the flags.
  if (flag == value) return;
  flag = value;
  cond_.NotifyAll();
}

bool YraActTrovexBdCopy::Condition::get(const bool& flag) {
  Hold hold(mutex_);
  return flag;
}

void YraActTrovexBdCopy::Condition::WaitForGameStop() {
  Hold hold(mutex_);
  while (gameRunning_ && !cancelled_) cond_.Wait(0);
}

void YraActTrovexBdCopy::Condition::WaitWhileCopying(int32_t ms) {
  Hold hold(mutex_);
  // Tested under the same lock that set() takes, so a cancel or eject that came just before is not
  // slept through.
  if (copyGoesOn()) cond_.Wait(ms);
}

// Decides what follows a pass of watchBdCopy. Without a game the run leaves. A good pass with the
// copy still going is followed by another at once; otherwise there is one bounded wait first. A
// failed pass is therefore tried again after the wait, while a finished copy gives kWaited and
// mainProcess only keeps asking.
YraActTrovexBdCopy::Condition::Next YraActTrovexBdCopy::Condition::AfterPass(bool failed) {
  Hold hold(mutex_);
  if (!gameRunning_) return Next::kLeave;
  // Taken before the wait, so the answer after it reflects the copy as it stood when the pass
  // ended.
  const bool goesOn = copyGoesOn();
  if (goesOn && !failed) return Next::kPass;
  cond_.Wait(kPollMs);
  if (!gameRunning_) return Next::kLeave;
  return goesOn ? Next::kPass : Next::kWaited;
}

// ---- estimates ----

YraActTrovexBdCopy::EtaCalculator::EtaCalculator(YraTrovex& state, const YraTrovexChunkResolver& table,
                                                 YraTrovexBitmap& bitmap, uint64_t imageOffset)
    : state_(state), table_(table), bitmap_(bitmap), imageOffset_(imageOffset) {
  state_.setEtaCalculator(this);
}

YraActTrovexBdCopy::EtaCalculator::~EtaCalculator() { state_.setEtaCalculator(nullptr); }

int32_t YraActTrovexBdCopy::EtaCalculator::GetTransferStatus(const YraTrovexChunkIdList& ids, uint64_t& installed,
                                                             uint64_t& total) {
  const int32_t rc = YraTrovexUT::ReflectProgress(ids, table_, bitmap_, installed, total, imageOffset_);
  return rc < 0 ? rc : 0;
}

int32_t YraActTrovexBdCopy::EtaCalculator::GetTransferStatusInToDoList(const YraTrovexChunkIdList& ids,
                                                                       uint64_t& installed, uint64_t& total) {
  YraTrovexToDoList todo;
  int32_t rc = state_.GetToDoList(todo);
  if (rc < 0) return rc;
  rc = YraTrovexUT::ReflectProgress(ids, todo, table_, bitmap_, installed, total, imageOffset_);
  return rc < 0 ? rc : 0;
}

// Uses a fixed rate rather than a measured one, so the estimate depends only on the bytes still
// missing.
int32_t YraActTrovexBdCopy::EtaCalculator::CalculateEta(const YraTrovexChunkIdList& ids, int64_t& seconds) {
  return trovex_ut::etaAtRate(*this, ids, kEtaBytesPerSecond, seconds);
}

// ---- the disc-copy action ----

YraActTrovexBdCopy::YraActTrovexBdCopy(YraTaskTrovex& task) : YraAct(task), task_(task), handler_(state_) {
  task_.SetGameListener(this);
}

YraActTrovexBdCopy::~YraActTrovexBdCopy() {
  // postProcess detaches as well, so after a normal run these steps are carried out a second time
  // here.
  detach();
  task_.ResetGameListener();
}

void YraActTrovexBdCopy::detach() {
  // Detaching waits for the task manager's calls in progress on the state.
  task_.setTrovex(nullptr);
  state_.removeListener(this);
  (void)handler_.Finalize();
}

bool YraActTrovexBdCopy::IsCanceled() { return cond_.IsCancelled(); }

void YraActTrovexBdCopy::onCancelled() {
  cond_.Cancel();
  (void)handler_.Cancel();
}

void YraActTrovexBdCopy::postProcess() { detach(); }

// The copier's pending reads follow the old order or mask: they are dropped (the copier
// may have none; the answers do not matter).
void YraActTrovexBdCopy::dropPendingReads() {
  if (YraBdCopy* copy = YraBdCopy::GetInstance()) {
    (void)copy->CancelRequest();
    (void)copy->CancelPrioritizedRequest();
  }
}

void YraActTrovexBdCopy::onChunkStatusChanged(const YraTrovexLocusList& loci) {
  (void)setValue(key::kChunkStatus, loci);
}

// Stores the full list, with the entries the mask hides, and drops the copier's reads whether or
// not the store succeeded.
void YraActTrovexBdCopy::onToDoListChanged() {
  (void)setValue(key::kToDoList, state_.copyRealToDoList());
  dropPendingReads();
}

void YraActTrovexBdCopy::onLanguageMaskChanged() {
  const unsigned long long mask = state_.getLanguageMask();
  (void)setValue(key::kLanguageMask, mask);
  dropPendingReads();
}

void YraActTrovexBdCopy::onInstallSpeedChanged(int speed) {
  if (speed == trovex::kSpeedDefault || speed == trovex::kSpeedFull) {
    (void)handler_.Resume();
  } else if (speed == trovex::kSpeedSuspended) {
    (void)handler_.Suspend();
    // Only suspending drops the reads: requests queued earlier should not keep the copier busy
    // while the handler is suspended.
    dropPendingReads();
  }
}

// Restores the state in dependent order: the chunk list from the disc package first, then mask,
// to-do list and chunk status. The disc status and the to-do list must be readable, while a
// missing chunk status is derived.
int32_t YraActTrovexBdCopy::preProcess() {
  yrastring title;
  int32_t rc = getValue(key::kTitleId, title);
  if (rc < 0) return rc;
  rc = handler_.Initialize();
  if (rc < 0) return rc;
  discStatus_.clear();
  rc = getValue(key::kChunkLoci1, discStatus_);
  if (rc < 0) return rc;
  patchLoci_.clear();
  yrastring discPath;
  rc = getValue(kDiscPackagePath, discPath);
  if (rc < 0) return rc;
  {
    YraFileReader reader(&cancelToken());
    rc = reader.open(discPath.c_str(), 0);
    YraPkgInformation info;
    // Each step runs only if the one before succeeded, so that the reader is closed on every path
    // before the result is tested.
    if (rc >= 0) rc = YraQzResolver::GetPkgInfo(reader, info);
    if (rc >= 0) rc = table_.Load(reader, info.trovex.offset, info.trovex.size);
    (void)reader.close();
    if (rc < 0) return rc;
    // Kept because micro chunk offsets count from the image, while the bitmap counts from the
    // start of the package.
    imageOffset_ = info.imageOffset;
  }
  rc = state_.setChunkList(table_.chunks());
  if (rc < 0) return rc;
  unsigned long long mask = 0;
  // The fallback has all bits set, so without a stored mask no language is left out.
  rc = getValue(key::kLanguageMask, mask, ~0ull);
  if (rc < 0) return rc;
  rc = state_.setLanguageMask(mask);
  if (rc < 0) return rc;
  YraTrovexToDoList todo;
  rc = getValue(key::kToDoList, todo);
  if (rc < 0) return rc;
  rc = state_.setTodoList(todo);
  if (rc < 0) return rc;
  YraTrovexLocusList loci;
  if (getValue(key::kChunkStatus, loci) < 0) {
    // Derived from the disc status alone, since the patch list was emptied above.
    rc = YraTrovexUT::MergeChunkStatus(discStatus_, patchLoci_, loci);
    if (rc < 0) return rc;
  }
  rc = state_.assignChunkStatus(loci);
  if (rc < 0) return rc;
  bool running = false;
  if (YraAppUT::IsApplicationRunning(title, running) >= 0 && running) cond_.GameStarted();
  // Listening starts after the stored values are in place, so callbacks from the restore itself
  // neither write them back nor drop the copier's reads.
  state_.addListener(this);
  task_.setTrovex(&state_);
  return 0;
}

int32_t YraActTrovexBdCopy::mainProcess() {
  yrastring packagePath;
  int32_t rc = getValue(kInstallPackagePath, packagePath);
  if (rc < 0) return rc;
  yrastring bitmapPath;
  rc = YraTaskPathUtil::ChangeExtensionForTrovexBitmap(packagePath, bitmapPath);
  if (rc < 0) return rc;
  YraTrovexBitmap bitmap;
  rc = bitmap.open(bitmapPath.c_str());
  if (rc < 0) return rc;
  rc = setRunState(kRunDownloading);
  if (rc < 0) return rc;
  int32_t last = 0;
  {
    // The estimator refers to bitmap and registers itself with the state. The inner scope ends it
    // before the bitmap is closed.
    EtaCalculator eta(state_, table_, bitmap, imageOffset_);
    for (;;) {
      if (YraUT::isShutdownRequested()) break;
      // Only the result of the latest pass counts: a failure followed by a good pass still ends
      // the run with kActionEnded.
      last = watchBdCopy(packagePath, bitmap);
      Condition::Next next = cond_.AfterPass(last < 0);
      // While a game runs with nothing left to watch, the run waits for the game to stop
      // in bounded steps, looking at the shutdown flag between them.
      while (next == Condition::Next::kWaited && !YraUT::isShutdownRequested()) next = cond_.AfterPass(last < 0);
      if (next != Condition::Next::kPass) break;
    }
  }
  (void)bitmap.close();
  if (last < 0) {
    clearRequeue();
    return last;
  }
  return result::kActionEnded;
}

bool YraActTrovexBdCopy::chunkInBitmap(const YraTrovexMchunkList& mchunks, YraTrovexBitmap& bitmap) const {
  for (const YraTrovexMchunk& m : mchunks) {
    // Every 64 KiB block the micro chunk touches, the last partial one included; a range
    // beyond what the bitmap covers is never present.
    if (m.length == 0) continue;
    // Checks that image offset, offset and length add up without wrapping. The first test keeps
    // the subtraction in the second from going below zero.
    if (m.offset > UINT64_MAX - imageOffset_ || m.length > UINT64_MAX - imageOffset_ - m.offset) return false;
    const uint64_t end = imageOffset_ + m.offset + m.length;
    // The start is rounded down to a block. With the image at 0x80000, a micro chunk at 0x1F000 of
    // length 0x2000 covers 0x9F000 to 0xA1000, so the blocks at 0x90000 and 0xA0000 are tested.
    for (uint64_t at = (imageOffset_ + m.offset) / kBlock * kBlock; at < end; at += kBlock) {
      if (!bitmap.IsBlockEnabled(at, kBlock)) return false;
    }
  }
  // Also reached for an empty list, so a chunk without micro chunks counts as present.
  return true;
}

// Sets ready when it marks a chunk but does not clear it, so the flag gathers over the turns of
// watchBdCopy and tells Sync that there is a status to store.
int32_t YraActTrovexBdCopy::markReadyChunks(YraTrovexBitmap& bitmap, bool& ready) {
  const yravector<YraTrovexChunk>& chunks = table_.chunks();
  YraTrovexMchunkList mchunks;
  for (uint32_t i = 0; i < chunks.size(); ++i) {
    if (!chunks[i].valid) continue;
    const uint16_t id = static_cast<uint16_t>(i);
    mchunks.clear();  // the table appends to the list it is given
    const int32_t rc = table_.getMchunkList(id, mchunks);
    if (rc < 0) return rc;
    if (state_.getLocusValue(id) == trovex::kLocusInstalled) continue;
    if (!chunkInBitmap(mchunks, bitmap)) continue;
    std::printf("chunk[%4u] is ready.\n", i);
    // The stored disc status may be shorter than the chunk list. The change stays in memory until
    // Sync writes it.
    if (i < discStatus_.size()) discStatus_[i] = trovex::kLocusInstalled;
    (void)state_.setLocusValue(id, trovex::kLocusInstalled);
    ready = true;
  }
  return 0;
}

int32_t YraActTrovexBdCopy::watchBdCopy(const yrastring& packagePath, YraTrovexBitmap& bitmap) {
  yrastring copyPath;
  int32_t rc = getValue(kDiscCopyBitmapPath, copyPath);
  if (rc < 0) return rc;
  bool ready = false;
  for (;;) {
    // Completion noted further down takes effect here on the next turn, when the full bitmap has
    // been merged and its chunks marked.
    if (cond_.IsCompleted() || !cond_.IsDiscInserted()) return Sync(packagePath, bitmap, ready);
    (void)handler_.TrySuspend();
    // Looked at after TrySuspend, so a cancel that arrives during that call is seen before the
    // copy's bitmap is opened again.
    if (cond_.IsCancelled()) {
      rc = Sync(packagePath, bitmap, ready);
      // A failed sync is reported in preference to the cancel.
      return rc < 0 ? rc : result::kCanceled;
    }
    // Opened afresh on each turn, to pick up the blocks the copier has added since the last one.
    YraTrovexBdCopyBitmap copy;
    rc = copy.Open(copyPath.c_str());
    if (rc < 0) return rc;
    if (copy.AreAllBitsOnes()) cond_.SetComplete();
    rc = bitmap.MergeBitmapBlock(copy.GetBitmapBlock());
    if (rc < 0) return rc;
    rc = markReadyChunks(bitmap, ready);
    if (rc < 0) return rc;
    (void)copy.Close();
    // Woken early by a cancel or an eject; a completed copy is synced at once.
    cond_.WaitWhileCopying(kPollMs);
  }
}

int32_t YraActTrovexBdCopy::Sync(const yrastring& packagePath, YraTrovexBitmap& bitmap, bool save) {
  const unsigned id = static_cast<unsigned>(task().getTaskId());
  std::printf("Task %08x : BD Copy Sync\n", id);
  int32_t rc = 0;
  // Without newly merged blocks there is no need to sync the package, but the chunk status may
  // still have to be stored.
  const bool modified = bitmap.IsModified();
  if (!modified) {
    std::printf("Task %08x : BD Copy No Sync\n", id);
    if (!save) return 0;
  } else {
    // The blocks the bitmap marks must be on storage before the bitmap says so.
    YraFileEx file;
    rc = file.Open(packagePath.c_str(), O_WRONLY);
    if (rc >= 0) rc = file.Sync();
    (void)file.Close();
    // Left out when the open or the sync failed, so no mark is committed for data that may not be
    // on storage.
    if (rc >= 0) rc = bitmap.commit();
  }
  // The chunks found ready are stored even when the bitmap had nothing new to commit.
  if (rc >= 0 && save) rc = setValue(key::kChunkLoci1, discStatus_);
  if (rc < 0) {
    std::printf("Task %08x : BD Copy Sync failed 0x%08x\n", id, static_cast<unsigned>(rc));
    return rc;
  }
  std::printf("Task %08x : BD Copy Sync OK\n", id);
  return 0;
}

// ---- the emulated install ----

YraActTrovexEmu::YraActTrovexEmu(YraTaskTrovex& task) : YraAct(task), task_(task) {}

YraActTrovexEmu::~YraActTrovexEmu() {
  // Only a listener that preProcess added and postProcess has not yet removed is taken out.
  if (listened_) (void)task_.removeTrovexListener(this);
}

void YraActTrovexEmu::onCancelled() {
  {
    // The lock covers just the flag and the wake-up; the handler is cancelled after it is
    // released.
    Hold hold(mutex_);
    cancelled_ = true;
    cond_.NotifyAll();
  }
  (void)handler_.Cancel();
}

void YraActTrovexEmu::onInstallSpeedChanged(int speed) {
  if (speed == trovex::kSpeedDefault || speed == trovex::kSpeedFull) {
    (void)handler_.Resume();
  } else if (speed == trovex::kSpeedSuspended) {
    (void)handler_.Suspend();
  }
}

int32_t YraActTrovexEmu::preProcess() {
  // This action has no state of its own and works on the one attached to the task, so without that
  // it cannot start.
  if (!task_.hasTrovex()) {
    yraErrorLine(0x1006, 34, "\n");
    return result::kInternal;
  }
  unsigned long long mask = 0;
  int32_t rc = getValue(key::kLanguageMask, mask);
  if (rc < 0) return rc;
  rc = task_.setLanguageMask(mask);
  if (rc < 0) return rc;
  rc = handler_.Initialize();
  if (rc < 0) return rc;
  rc = task_.addTrovexListener(this);
  if (rc < 0) return rc;
  listened_ = true;
  return 0;
}

// Until cancelled: the handler paces, and the wait between two looks is bounded and
// ended by the cancel.
int32_t YraActTrovexEmu::mainProcess() {
  for (;;) {
    {
      Hold hold(mutex_);
      if (cancelled_ || cancelToken().IsCanceled()) return result::kCanceled;
    }
    // Called without the lock, so onCancelled can set its flag and cancel the handler meanwhile.
    const int32_t rc = handler_.DoSuspend();
    if (rc < 0) return rc;
    Hold hold(mutex_);
    // Tested again because a cancel during DoSuspend has already sent its wake-up; waiting
    // regardless would sleep through it.
    if (!cancelled_) cond_.Wait(YraActTrovexBdCopy::kPollMs);
  }
}

void YraActTrovexEmu::postProcess() {
  // Removed before the handler is finalized, so a change of speed no longer reaches it. Clearing
  // the flag keeps the destructor from removing the listener twice.
  if (listened_) (void)task_.removeTrovexListener(this);
  listened_ = false;
  (void)handler_.Finalize();
}

// Returns a new action that the caller owns, or null when the task is not a YraTaskTrovex or the
// kind is neither of these two.
YraAct* makeTrovexDiscAct(YraTask& task, YraActKind kind) {
  auto* install = dynamic_cast<YraTaskTrovex*>(&task);
  if (install == nullptr) return nullptr;
  if (kind == YraActKind::kTrovexBdCopy) return new YraActTrovexBdCopy(*install);
  if (kind == YraActKind::kTrovexEmu) return new YraActTrovexEmu(*install);
  return nullptr;
}

}  // namespace yra
