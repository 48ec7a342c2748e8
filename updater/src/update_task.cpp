// One update task and its phase machine.
#include "updater/update_task.h"

#include <cstdio>
#include <new>

#include "platform/kernel.h"
#include "scoped_lock.h"
#include "updater/result.h"
#include "updater/task_manager.h"
#include "updater/zovi_wrapper.h"

namespace tej::Updater::Update {

namespace {

// Room for 1024 characters and the terminator.
constexpr size_t kFeatureListUrlSize = 1025;


void markComplete(TejUpsrvUpdateProgressParams& entry) {
  entry.progress = 1.0f;
  entry.remainingSeconds = 0;
}

std::string eulaPath() { return TaskManager::s_workdir + "eula.xml"; }

}  // namespace

// process() searches this table by phase value, so the order of the rows does not matter to it; a
// value without a row ends in kTaskNoHandler.
const Task::PhaseRow Task::phase_process_table[kPhaseCount] = {
    {kPhaseCreated, &Task::processTaskPhaseCreated},
    {kPhaseStarted, &Task::processTaskPhaseStarted},
    {kPhaseDownloading, &Task::processTaskPhaseDownloading},
    {kPhaseGettingMetadata, &Task::processTaskPhaseGettingMetadata},
    {kPhaseImageWriting, &Task::processTaskPhaseImageWriting},
    {kPhaseWaitingForEula, &Task::processTaskPhaseWaitingForEula},
    {kPhaseWaitingForUpdate, &Task::processTaskPhaseWaitingForUpdate},
    {kPhaseChangingUpdateMode, &Task::processTaskPhaseChangingUpdateMode},
    {kPhaseWaitingForReboot, &Task::processTaskPhaseWaitingForReboot},
    {kPhaseFatalError, &Task::processTaskPhaseFatalError},
};

Task::Task() = default;

Task::Task(int32_t id) : id_(id) {}

// A task that reached kPhaseWaitingForReboot leaves its engine entry and the EULA file in place
// beyond this object. In the other phases their removal is requested, provided an engine id other
// than -1 was stored.
Task::~Task() {
  if (phase_ != kPhaseWaitingForReboot && downloadTask_ != nullptr && downloadTask_->GetZoviTaskId() != -1) {
    (void)ZoviWrapper::UnregisterTask(downloadTask_->GetZoviTaskId());
    (void)deleteEula(eulaPath());
  }
}

TaskPhase Task::GetPhase() const {
  ScopedLock l(lock_);
  return phase_;
}

TaskPhase Task::GetPreviousPhase() const {
  ScopedLock l(lock_);
  return previous_;
}

int32_t Task::GetZoviTaskId() const { return downloadTask_ != nullptr ? downloadTask_->GetZoviTaskId() : -1; }

// The task owns a copy. The old one is replaced only after the allocation has worked, so a failure
// leaves it in place.
int32_t Task::SetDownloadTask(const DownloadTask& task) {
  DownloadTask* copy = new (std::nothrow) DownloadTask(task);
  if (copy == nullptr) return result::kTaskCreateFailed;
  downloadTask_.reset(copy);
  return result::kOk;
}

bool Task::HasDownloadItem(const DownloadItem& item) const {
  return downloadTask_ != nullptr && downloadTask_->HasItem(item);
}

int32_t Task::GetDownloadItems(std::vector<DownloadItem>& out) const {
  out.clear();
  if (downloadTask_ != nullptr) downloadTask_->GetItems(out);
  return result::kOk;
}

TaskSrcType Task::GetSrcType() const { return downloadTask_ != nullptr ? downloadTask_->GetSrcType() : kSrcNone; }

TaskFileType Task::GetFileType() const {
  return downloadTask_ != nullptr ? downloadTask_->GetFileType() : kFileTypeNone;
}

uint32_t Task::GetSdkVersion() const { return downloadTask_ != nullptr ? downloadTask_->GetSdkVersion() : 0; }

void Task::SetSrcType(TaskSrcType type) {
  if (downloadTask_ != nullptr) downloadTask_->SetSrcType(type);
}

void Task::SetFileType(TaskFileType type) {
  if (downloadTask_ != nullptr) downloadTask_->SetFileType(type);
}

TaskRequester Task::GetRequester() const {
  ScopedLock l(lock_);
  return requester_;
}

void Task::SetRequester(TaskRequester requester) {
  ScopedLock l(lock_);
  requester_ = requester;
}

int32_t Task::GetErrorCode() const {
  ScopedLock l(lock_);
  return error_;
}

void Task::SetErrorCode(int32_t code) {
  ScopedLock l(lock_);
  error_ = code;
}

bool Task::IsCancelled() const {
  ScopedLock l(lock_);
  return cancelled_;
}

// Sets the phase directly, past the order that changePhase enforces, and leaves previous_ and the
// progress entries as they are.
void Task::SetRestoredPhase(TaskPhase phase, int32_t errorCode) {
  ScopedLock l(lock_);
  phase_ = phase;
  error_ = errorCode;
}

void Task::Dump() const {
  if (downloadTask_ != nullptr) downloadTask_->Dump();
}

// The caller must hold lock_. The phase being left is marked complete even when the next one is
// kPhaseFatalError, and previous_ is what the fatal error handler later uses to choose its notice.
void Task::movePhaseLocked(TaskPhase next) {
  markComplete(progress_[phase_]);
  previous_ = phase_;
  phase_ = next;
}

// Cancellation is tested first, so a cancelled task answers kTaskCancelled in whatever phase it
// is. Otherwise it must be in kPhaseCreated and have a download task, so a second call fails with
// kTaskBadPhase.
int32_t Task::Start() {
  ScopedLock l(lock_);
  if (cancelled_) return result::kTaskCancelled;
  if (downloadTask_ == nullptr || phase_ != kPhaseCreated) return result::kTaskBadPhase;
  movePhaseLocked(kPhaseStarted);
  cond_.Notify();
  return result::kOk;
}

int32_t Task::DoUpdate() {
  ScopedLock l(lock_);
  if (cancelled_) return result::kTaskCancelled;
  if (phase_ != kPhaseWaitingForUpdate) return result::kTaskBadPhase;
  movePhaseLocked(kPhaseChangingUpdateMode);
  cond_.Notify();
  return result::kOk;
}

int32_t Task::Cancel() {
  ScopedLock l(lock_);
  if (!cancelled_) {
    cancelled_ = true;
    // Every waiter re-checks the flag: the worker in DoTask and a handler's wait.
    cond_.NotifyAll();
  }
  return result::kOk;
}

// Runs no phase itself; it parks the calling thread until Cancel. Start and DoUpdate notify the
// same condition, so a wake-up alone does not mean that the task was cancelled.
int32_t Task::DoTask() {
  ScopedLock l(lock_);
  while (!cancelled_) cond_.Wait(0);
  return result::kTaskCancelled;
}

// A normal phase can be entered only from the one numbered just below it, so this call cannot skip
// or repeat one. kPhaseFatalError can be entered from any phase.
int32_t Task::changePhase(TaskPhase next) {
  ScopedLock l(lock_);
  if (next >= kPhaseStarted && next <= kPhaseWaitingForReboot) {
    if (phase_ != next - 1) return result::kTaskBadArgument;
  } else if (next != kPhaseFatalError) {
    return result::kTaskBadArgument;
  }
  movePhaseLocked(next);
  return result::kOk;
}

int32_t Task::process(int32_t phase) {
  for (const PhaseRow& row : phase_process_table) {
    if (row.phase == phase) return (this->*row.handler)();
  }
  return result::kTaskNoHandler;
}

// Expects lock_ to be held. Cancellation wins: if the phase has changed and the task is cancelled
// as well, the answer is kTaskCancelled.
int32_t Task::waitWhilePhaseLocked(TaskPhase phase) {
  while (phase_ == phase && !cancelled_) cond_.Wait(0);
  return cancelled_ ? result::kTaskCancelled : result::kOk;
}

int32_t Task::processTaskPhaseCreated() {
  ScopedLock l(lock_);
  return waitWhilePhaseLocked(kPhaseCreated);
}

int32_t Task::processTaskPhaseStarted() {
  if (IsCancelled()) return result::kTaskCancelled;
  if (downloadTask_ == nullptr) return result::kTaskBadPhase;
  TejZoviDownloadXubParam param{};
  int32_t ret = downloadTask_->Get(&param);
  if (ret != 0) return ret;
  // The queue is emptied before the new task is registered; the other way round, the query could
  // find the new task and unregister it.
  ret = cleanZoviTaskQueue();
  if (ret != 0) return ret;
  int32_t zoviTaskId = -1;
  ret = ZoviWrapper::RegisterTask(&param, &zoviTaskId);
  if (ret != 0) return ret;
  // The engine calls above ran without the lock, so the task may have been cancelled or moved
  // meanwhile. The phase advances only if it is still kPhaseStarted.
  ScopedLock l(lock_);
  if (cancelled_) return result::kTaskCancelled;
  downloadTask_->SetZoviTaskId(zoviTaskId);
  if (phase_ == kPhaseStarted) movePhaseLocked(kPhaseDownloading);
  return result::kOk;
}

int32_t Task::processTaskPhaseDownloading() {
  StopWatch watch("processTaskPhaseDownloading");
  for (;;) {
    TejUpsrvUpdateProgressParams now = {};
    {
      ScopedLock l(lock_);
      // The poll starts from the stored entry because FoldEngineProgress does not compute a ratio
      // while the total length is 0. The engine is then asked without the lock, so Cancel and the
      // getters need not wait for it.
      now = progress_[kPhaseDownloading];
    }
    const int32_t ret = getDownloadProgress(&now);
    if (ret != 0) return ret;
    {
      ScopedLock l(lock_);
      progress_[kPhaseDownloading] = now;
      // An exact comparison works because FoldEngineProgress keeps a running download at 0.99 or
      // less and assigns a literal 1.0f once the engine has moved on to installing.
      if (now.progress == 1.0f) {
        if (phase_ == kPhaseDownloading) movePhaseLocked(kPhaseGettingMetadata);
        return cancelled_ ? result::kTaskCancelled : result::kOk;
      }
    }
    tejKernelUsleep(kDownloadPollUsec);
    ScopedLock l(lock_);
    if (phase_ != kPhaseDownloading || cancelled_) return cancelled_ ? result::kTaskCancelled : result::kOk;
  }
}

int32_t Task::processTaskPhaseWaitingForReboot() {
  ScopedLock l(lock_);
  return waitWhilePhaseLocked(kPhaseWaitingForReboot);
}

int32_t Task::processTaskPhaseFatalError() {
  ScopedLock l(lock_);
  const int32_t zoviTaskId = GetZoviTaskId();
  // The phase the task came from picks the notice: kNoticeInstalled from the EULA wait up to the
  // reboot wait, kNoticePrepared from metadata or image writing, and none from earlier phases.
  // error_ is read here once, so SetErrorCode has to come before this handler.
  if (previous_ >= kPhaseWaitingForEula && previous_ <= kPhaseWaitingForReboot) {
    (void)ZoviWrapper::NotifyEvent(yra::task_param::kNoticeInstalled, zoviTaskId, error_);
  } else if (previous_ == kPhaseGettingMetadata || previous_ == kPhaseImageWriting) {
    (void)ZoviWrapper::NotifyEvent(yra::task_param::kNoticePrepared, zoviTaskId, error_);
  }
  while (!cancelled_) cond_.Wait(0);
  return result::kTaskCancelled;
}

int32_t Task::cleanZoviTaskQueue() {
  // One query of up to kQueryRows rows (the engine reports how many it wrote); each found
  // task is unregistered, the result of the last one returned.
  uint32_t found = 0;
  TejZoviQueryTaskResult rows[kQueryRows] = {};
  const int32_t ret = ZoviWrapper::QueryTask(0, kQueryRows, yra::task_param::kSubXub, yra::kSortAscending,
                                             yra::kFilterAll, &found, rows);
  if (ret != 0) return ret;
  int32_t last = result::kOk;
  // The cap keeps the loop inside rows even if the reported count is higher. With no rows found,
  // the result stays kOk.
  const uint32_t handled = found > kQueryRows ? kQueryRows : found;
  for (uint32_t i = 0; i < handled; ++i) {
    last = ZoviWrapper::UnregisterTask(rows[i].taskId);
    (void)deleteEula(eulaPath());
  }
  return last;
}

// Reports on the present phase: a download is asked from the engine afresh, while the phases
// before it and kPhaseFatalError show 0. The other overload returns the stored entry of a given
// phase instead.
int32_t Task::GetProgress(TejUpsrvUpdateProgressParams* out) {
  if (out == nullptr) return result::kTaskNullArgument;
  out->progress = 0.0f;
  out->remainingSeconds = 0;
  const TaskPhase phase = GetPhase();
  switch (phase) {
    case kPhaseCreated:
    case kPhaseStarted:
    case kPhaseFatalError:
      return result::kOk;
    case kPhaseDownloading:
      return getDownloadProgress(out);
    case kPhaseImageWriting:
      return getImageWriteProgress(out);
    default:
      out->progress = 1.0f;
      return result::kOk;
  }
}

int32_t Task::GetProgress(int32_t phase, TejUpsrvUpdateProgressParams* out) {
  if (out == nullptr || phase < 0 || phase >= kPhaseCount) return result::kTaskNullArgument;
  ScopedLock l(lock_);
  // For kPhaseImageWriting *out keeps what the caller put in it, and the call still returns kOk.
  if (phase != kPhaseImageWriting) *out = progress_[phase];
  return result::kOk;
}

int32_t Task::getDownloadProgress(TejUpsrvUpdateProgressParams* out) {
  if (out == nullptr) return result::kTaskNullArgument;
  if (downloadTask_ == nullptr) return result::kTaskBadPhase;
  TejZoviTaskProgress engine{};
  const int32_t ret = ZoviWrapper::GetProgress(downloadTask_->GetZoviTaskId(), &engine);
  if (ret != 0) return ret;
  return FoldEngineProgress(engine, out);
}

int32_t Task::FoldEngineProgress(const TejZoviTaskProgress& engine, TejUpsrvUpdateProgressParams* out) {
  // The test avoids a division by zero; with a total of 0, progress keeps the value passed in.
  // Equal counts give exactly 1.0f, and 50 of 200 gives 0.25. The state handled below may still
  // override either.
  if (engine.totalLength != 0) {
    out->progress = engine.totalTransferred == engine.totalLength
                        ? 1.0f
                        : static_cast<float>(engine.totalTransferred) / static_cast<float>(engine.totalLength);
  }
  namespace tp = yra::task_param;
  const uint32_t state = tp::field(engine.status, tp::kStatusStateField);
  const uint32_t run = tp::field(engine.status, tp::kStatusRunStateField);
  const bool installing = run == tp::kRunInstalling || run == tp::kRunReady;
  switch (state) {
    case tp::kStopped:
      // The engine's error is returned before the time and byte counts are filled in.
      if (engine.error < 0) return engine.error;
      if (installing) out->progress = 1.0f;
      break;
    case tp::kWaiting:
      if (run == tp::kRunNone || run == tp::kRunDownloading) out->progress = 0.0f;
      if (installing) out->progress = 1.0f;
      break;
    case tp::kRunning:
      if (installing) out->progress = 1.0f;
      // 995 of 1000 bytes would be 0.995 and is lowered to 0.99. A value of 1.0 would make
      // processTaskPhaseDownloading leave the phase, and with large totals the float ratio could
      // round up to it too early.
      if (run == tp::kRunDownloading && static_cast<double>(out->progress) >= 0.99) out->progress = 0.99f;
      break;
    default:
      out->progress = 1.0f;
      break;
  }
  out->remainingSeconds = engine.totalRestSec;
  out->downloadedBytes = engine.totalTransferred;
  out->totalBytes = engine.totalLength;
  return result::kOk;
}

int32_t Task::getImageWriteProgress(TejUpsrvUpdateProgressParams*) {
  ScopedLock l(lock_);
  return result::kOk;
}

int32_t Task::IsEulaReuired(bool*) { return result::kEulaUnsupported; }

int32_t Task::GetEula(std::string&) { return result::kEulaUnsupported; }

int32_t Task::AcceptEula() { return result::kEulaUnsupported; }

int32_t Task::GetFeatureList(std::string& out) {
  std::string region;
  std::string language;
  (void)getRegion(region);
  (void)getSystemLanguage(language);
  char buffer[kFeatureListUrlSize];
  // The region goes in twice, in the host and in the path. snprintf cuts a text that is too long
  // and still terminates it, and a copy stays in featureListUrl_.
  std::snprintf(buffer, sizeof buffer,
                "http://zuk-%s.update.oxanet.net/update/zuk/html/%s/%s/zuk-updatefeature.html", region.c_str(),
                region.c_str(), language.c_str());
  featureListUrl_ = buffer;
  out = featureListUrl_;
  return result::kOk;
}

}  // namespace tej::Updater::Update
