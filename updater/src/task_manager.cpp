// The update task manager, its queue (with the restore from the transfer engine) and
// the worker thread.
#include "updater/task_manager.h"

#include <sys/stat.h>

#include <cstdio>
#include <new>

#include "kiv/local_file.h"
#include "platform/kernel.h"
#include "scoped_lock.h"
#include "updater/result.h"
#include "updater/zovi_wrapper.h"

namespace tej::Updater::Update {

namespace {

constexpr const char* kDiskHoldName = "Updater";
// The package a downloaded system update waits with for its installation.
constexpr const char* kXubPackagePath = "/update/ZUKUPDATE.XUB";
// Bits of the running version compared with a waiting package's version.
constexpr uint32_t kVersionMask = 0xFFFFF008u;
// Texts read back from the engine per item.
constexpr uint32_t kItemTextSize = 512;

namespace tp = yra::task_param;

// The EULA file of the update work directory. The clean-up of a failed restore removes
// this file, never a relative name resolved against the process's working directory.
std::string workdirEula() { return TaskManager::s_workdir + "eula.xml"; }

}  // namespace

// ---- TaskQueue ----

TaskQueue::TaskQueue(const TaskDiskHold& hold) : hold_(hold) {}

// Deletes the tasks without locking, so neither the worker nor the engine callback may still be
// using the queue.
TaskQueue::~TaskQueue() {
  // The worker has been joined: the tasks still listed have no other user.
  for (Task* task : tasks_) delete task;
  tasks_.clear();
}

int32_t TaskQueue::acquireHDD() {
  // A missing hook means that no hold is needed and counts as success. Positive answers of the
  // hook are turned into kOk, so callers see either kOk or a negative code.
  if (hold_.acquire == nullptr) return result::kOk;
  const int32_t ret = hold_.acquire(kDiskHoldName);
  return ret < 0 ? ret : result::kOk;
}

int32_t TaskQueue::releaseHDD() {
  if (hold_.release == nullptr) return result::kOk;
  const int32_t ret = hold_.release(kDiskHoldName);
  return ret < 0 ? ret : result::kOk;
}

int32_t TaskQueue::unregisterTask(int32_t zoviTaskId) {
  int32_t ret = result::kOk;
  // An id of -1 stands for no engine task, and only the EULA file is removed then. The result of
  // that removal is ignored; the caller gets the engine's answer.
  if (zoviTaskId != -1) ret = ZoviWrapper::UnregisterTask(zoviTaskId);
  (void)kiv::LocalFile::RemoveFile(workdirEula().c_str());
  return ret;
}

int32_t TaskQueue::getSdkVersion(int32_t zoviTaskId, uint32_t* out) {
  if (out == nullptr) return result::kTaskNullArgument;
  *out = 0;
  int64_t v = 0;
  // Only item 0 is asked, so the version of the first item stands for the whole task. On failure
  // the caller is left with 0.
  const int32_t ret = ZoviWrapper::GetTaskInfoValueIntIndex(zoviTaskId, 0, yra::task_info::kItemSdkVersion, &v);
  if (ret == 0) *out = static_cast<uint32_t>(v);
  return ret;
}

// Rebuilds the queue from the tasks the engine still knows, while the disk hold is taken. Each row
// is restored, reported as installed, unregistered or left alone, and a single bad row does not
// make the call fail. It runs before the worker exists, so restored tasks are waiting when the
// worker starts.
int32_t TaskQueue::Initialize(int32_t rebootFlag) {
  TejKernelVersionRecord version{};
  version.size = sizeof version;
  int32_t ret = tejKernelGetSystemSwVersion(&version);
  if (ret != 0) return ret;
  // The mask clears bits 0 to 2 and 4 to 11: 0x09508123 becomes 0x09508000.
  const uint32_t running = version.version & kVersionMask;

  ret = acquireHDD();
  if (ret < 0) return ret;
  (void)ZoviWrapper::RegisterEventCallback(&TaskQueue::zoviCallbackFunction, this);

  uint32_t found = 0;
  TejZoviQueryTaskResult rows[kQueryRows] = {};
  ret = ZoviWrapper::QueryTask(0, kQueryRows, yra::task_param::kSubXub, yra::kSortAscending, yra::kFilterAll, &found,
                               rows);
  if (ret != 0) {
    (void)releaseHDD();
    return ret;
  }
  // The engine's count may exceed the array it filled, so it is capped at the rows there is room
  // for.
  const uint32_t n = found > kQueryRows ? kQueryRows : found;
  for (uint32_t i = 0; i < n; ++i) {
    const TejZoviQueryTaskResult& row = rows[i];
    const uint32_t run = tp::runState(row.param);
    // States up to kRunInstalling are restored without further tests. kRunReady is decided in the
    // block below, and a row in a state beyond these is skipped without being unregistered.
    bool restore = run <= tp::kRunInstalling;
    if (run == tp::kRunReady) {
      // With the reboot flag set, a ready task is taken as installed and the engine is told so;
      // neither the package nor its version is looked at.
      if (rebootFlag != 0) {
        (void)ZoviWrapper::NotifyEvent(tp::kNoticeInstalled, row.taskId, 0);
        continue;
      }
      struct stat st {};
      const bool packageThere = tejKernelStat(kXubPackagePath, &st) == 0;
      uint32_t packageVersion = 0;
      if (getSdkVersion(row.taskId, &packageVersion) != 0) {
        (void)unregisterTask(row.taskId);
        continue;
      }
      // Tested before the missing package: when the system already runs this version, the task is
      // reported as installed even if the package file is gone. Only a package that is both
      // different and absent is unregistered.
      if (packageVersion == running) {
        (void)ZoviWrapper::NotifyEvent(tp::kNoticeInstalled, row.taskId, 0);
        continue;
      }
      if (!packageThere) {
        (void)unregisterTask(row.taskId);
        continue;
      }
      restore = true;
    }
    if (!restore) continue;
    // CreateTask() appends, so the restored tasks keep the ascending order of the query.
    ret = restoreTask(&row);
    if (ret != 0) {
      // One row that cannot be restored is dropped; the manager still starts, so later
      // update downloads still wake the main processor.
      std::printf("[ERROR]update task restore failed: task %d run state %u : %x\n", row.taskId, run,
                  static_cast<unsigned>(ret));
      std::fflush(stdout);
      (void)unregisterTask(row.taskId);
    }
  }
  (void)releaseHDD();
  return result::kOk;
}

// Turns one engine row into a listed task. The run state picks the phase, the engine supplies the
// download details, and CreateTask() takes ownership at the end.
int32_t TaskQueue::restoreTask(const TejZoviQueryTaskResult* row) {
  if (row == nullptr || row->taskId == -1) return result::kTaskBadArgument;
  TaskPhase phase;
  // A downloading row resumes in kPhaseDownloading, an installing row goes back to
  // kPhaseGettingMetadata, and a ready row waits for the EULA.
  switch (tp::runState(row->param)) {
    case tp::kRunNone:
    case 1:
    case tp::kRunDownloading: phase = kPhaseDownloading; break;
    case tp::kRunInstalling: phase = kPhaseGettingMetadata; break;
    case tp::kRunReady: phase = kPhaseWaitingForEula; break;
    default: return result::kTaskNotRestorable;
  }
  // A negative result overrides the phase chosen above, so a failed download comes back as a
  // failed task with error code 1 instead of resuming.
  if (tp::resultNegative(row->param)) phase = kPhaseFatalError;

  DownloadTask download(yra::task_param::kSubXub);
  int32_t ret = restoreDownloadTask(row->taskId, download);
  if (ret != 0) return ret;
  // Tasks from a source other than the network are restored only in IDU mode; otherwise the caller
  // unregisters them.
  if (download.GetSrcType() != kSrcNetwork && !TaskManager::IsIduMode()) return result::kTaskNotRestorable;

  Task* task = new (std::nothrow) Task();
  if (task == nullptr) return result::kTaskNoMemory;
  ret = task->SetDownloadTask(download);
  task->SetRestoredPhase(phase, phase == kPhaseFatalError ? 1 : 0);
  task->SetRequester(kRequesterRestored);
  int32_t id = 0;
  if (ret == 0) ret = CreateTask(&id, task);
  // Ownership passes to the queue only when CreateTask() succeeds. Its failures come before the
  // task is listed, so deleting it here leaves no stale pointer in the list.
  if (ret != 0) delete task;
  return ret;
}

int32_t TaskQueue::restoreDownloadTask(int32_t zoviTaskId, DownloadTask& out) {
  int64_t force = 0;
  int64_t source = 0;
  TejZoviDownloadTaskInfo info{};
  // Each query runs only if the one before it succeeded, so the first error code is the one
  // returned.
  int32_t ret = ZoviWrapper::GetTaskInfoValueInt(zoviTaskId, yra::task_info::kAdmission, &force);
  if (ret == 0) ret = ZoviWrapper::GetTaskInfoValueInt(zoviTaskId, yra::task_info::kSourceType, &source);
  if (ret == 0) ret = ZoviWrapper::GetTaskInfo(zoviTaskId, &info);
  if (ret != 0) return ret;
  out.SetSourceType(static_cast<uint32_t>(source));
  // The title and icon path are cut at the size of their fields, in case they come without a
  // terminator.
  out.Set(std::string(info.title, BoundedLength(info.title, sizeof info.title)),
          std::string(info.iconPath, BoundedLength(info.iconPath, sizeof info.iconPath)));
  out.SetForce(force > 0);
  out.SetZoviTaskId(zoviTaskId);
  int64_t count = 0;
  ret = ZoviWrapper::GetTaskInfoValueInt(zoviTaskId, yra::task_info::kItemCount, &count);
  if (ret != 0) return ret;
  for (int64_t i = 0; i < count; ++i) {
    DownloadItem item;
    // A single bad item fails the whole task. The items added so far stay in out, which
    // restoreTask() then discards.
    ret = restoreDownloadItem(zoviTaskId, static_cast<uint32_t>(i), item);
    if (ret == 0) ret = out.AddItem(item);
    if (ret != 0) return ret;
  }
  return result::kOk;
}

int32_t TaskQueue::restoreDownloadItem(int32_t zoviTaskId, uint32_t index, DownloadItem& out) {
  char url[kItemTextSize];
  char path[kItemTextSize];
  uint32_t urlLength = 0;
  uint32_t pathLength = 0;
  int64_t size = 0;
  int64_t version = 0;
  int64_t value13 = 0;
  // The buffers start uninitialised and are read only after every query has succeeded. The
  // reported lengths are not used.
  int32_t ret = ZoviWrapper::GetTaskInfoValueStringIndex(zoviTaskId, index, yra::task_info::kItemSource, url,
                                                         sizeof url, &urlLength);
  if (ret == 0) {
    ret = ZoviWrapper::GetTaskInfoValueStringIndex(zoviTaskId, index, yra::task_info::kItemDestination, path,
                                                   sizeof path, &pathLength);
  }
  if (ret == 0) ret = ZoviWrapper::GetTaskInfoValueIntIndex(zoviTaskId, index, yra::task_info::kItemSize, &size);
  if (ret == 0)
    ret = ZoviWrapper::GetTaskInfoValueIntIndex(zoviTaskId, index, yra::task_info::kItemSdkVersion, &version);
  if (ret == 0) ret = ZoviWrapper::GetTaskInfoValueIntIndex(zoviTaskId, index, yra::task_info::kItemVersion, &value13);
  if (ret != 0) return ret;
  // The texts end at their zero within the buffer, whatever length the engine reports.
  out.Set(std::string(url, BoundedLength(url, sizeof url)), std::string(path, BoundedLength(path, sizeof path)),
          static_cast<uint64_t>(size), static_cast<uint32_t>(version), static_cast<uint32_t>(value13));
  return result::kOk;
}

// Called by the engine with the queue that Initialize() registered as user. Only deletion events
// matter, and other messages are accepted and ignored.
int32_t TaskQueue::zoviCallbackFunction(TejZoviTaskEventMsg message, const TejZoviTaskEventParam* param, void* user) {
  if (param == nullptr || user == nullptr) return result::kTaskNullArgument;
  if (message != kTejZoviTaskEventDeleted) return result::kOk;
  auto* queue = static_cast<TaskQueue*>(user);
  ScopedLock l(queue->mutex_);
  // The task is cancelled, not deleted, because the worker may be running it. The worker removes
  // it through DelTask(), which needs the same lock, so the pointer stays valid during this call.
  if (Task* task = queue->findTaskByZoviTaskId(param->taskId)) task->Cancel();
  return result::kOk;
}

int32_t TaskQueue::Finalize() {
  // Takes back exactly the pair given at registration. The engine holds a raw pointer to this
  // queue, so this must happen before the queue is deleted.
  return ZoviWrapper::UnregisterEventCallback(&TaskQueue::zoviCallbackFunction, this);
}

// Lists the given task, or a new empty one when task is null, and gives it the next id. From then
// on the queue owns it; on failure a given task stays with the caller.
int32_t TaskQueue::CreateTask(int32_t* out, Task* task) {
  if (out == nullptr) return result::kTaskNullArgument;
  ScopedLock l(mutex_);
  if (task == nullptr) {
    task = new (std::nothrow) Task();
    if (task == nullptr) return result::kTaskCreateFailed;
  }
  task->SetId(++lastTaskId_);
  tasks_.push_back(task);
  *out = task->GetId();
  // The worker sleeps only while the list is empty, so only the step from zero to one task needs a
  // wake-up. With more tasks listed it finds the next one by itself.
  if (tasks_.size() == 1) cond_.Notify();
  return result::kOk;
}

// Returns the front task but leaves it in the list until DelTask(). The front is therefore the
// task being worked on, which IsBusy() and Shutdown() rely on.
Task* TaskQueue::GetNextTask() {
  ScopedLock l(mutex_);
  while (tasks_.empty() && !shutdown_) cond_.Wait(0);
  // Shutdown wins over waiting tasks: null is returned even if some are still listed, and the
  // destructor deletes those.
  return shutdown_ ? nullptr : tasks_.front();
}

// Cancelled tasks remain listed until the worker removes them, so they are passed over. With task
// 4 cancelled and task 5 waiting, the answer is 5; with no live task it is -1.
int32_t TaskQueue::GetCurrentTaskId() {
  ScopedLock l(mutex_);
  for (Task* task : tasks_) {
    if (!task->IsCancelled()) return task->GetId();
  }
  return -1;
}

int32_t TaskQueue::GetNumOfTask() {
  ScopedLock l(mutex_);
  int32_t n = 0;
  for (Task* task : tasks_) {
    if (!task->IsCancelled()) ++n;
  }
  return n;
}

// Compares the given download with the first live task of the same subtype. The outcome is 1 for
// equal, 2 when the listed one is greater, 3 when it is less and 0 when there is none. Finding
// none still returns kOk, so callers must look at the id.
int32_t TaskQueue::FindTask(const DownloadTask& given, int32_t* id, DownloadTask::ComparisonResult* out) {
  if (id == nullptr || out == nullptr) return result::kTaskBadArgument;
  *id = -1;
  *out = 0;
  ScopedLock l(mutex_);
  for (Task* task : tasks_) {
    const DownloadTask* listed = task->GetDownloadTask();
    if (task->IsCancelled() || listed == nullptr || listed->GetSubType() != given.GetSubType()) continue;
    *id = task->GetId();
    if (*listed < given) *out = 3;
    if (*listed > given) *out = 2;
    if (*listed == given) *out = 1;
    // Only the first match counts, even if later tasks have the same subtype.
    break;
  }
  return result::kOk;
}

int32_t TaskQueue::DelTask(Task* task) {
  ScopedLock l(mutex_);
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
    // Matched by address. Removal and deletion happen under one lock, so a lookup by id never
    // meets a freed task.
    if (*it == task) {
      tasks_.erase(it);
      delete task;
      return result::kOk;
    }
  }
  return result::kTaskNotFound;
}

int32_t TaskQueue::CancelTaskbyTejZoviTaskId(int32_t zoviTaskId) {
  ScopedLock l(mutex_);
  Task* task = findTaskByZoviTaskId(zoviTaskId);
  if (task == nullptr) return result::kTaskNotFound;
  return task->Cancel();
}

// Lock() and Unlock() expose the mutex that guards the list. Wait() blocks on the condition that
// CreateTask() and Shutdown() signal.
int32_t TaskQueue::Lock() { return mutex_.Lock(); }
int32_t TaskQueue::Unlock() { return mutex_.Unlock(); }
int32_t TaskQueue::Wait() { return cond_.Wait(0); }

void TaskQueue::Shutdown() {
  {
    ScopedLock l(mutex_);
    // Set before the running task is cancelled, so that when DoTask() returns, the worker's next
    // call to GetNextTask() already ends it.
    shutdown_ = true;
    cond_.NotifyAll();
  }
  ScopedLock l(mutex_);
  // Only the front task is cancelled, since it is the one the worker may be inside. The others
  // never start.
  if (!tasks_.empty()) tasks_.front()->Cancel();
}

bool TaskQueue::IsBusy() {
  ScopedLock l(mutex_);
  if (tasks_.empty()) return false;
  const TaskPhase phase = tasks_.front()->GetPhase();
  // Only these two phases of the front task count as busy. A task that is downloading or waiting
  // for the EULA does not, nor does anything behind the front.
  return phase == kPhaseGettingMetadata || phase == kPhaseImageWriting;
}

void TaskQueue::Dump() {
  ScopedLock l(mutex_);
  for (Task* task : tasks_) task->Dump();
}

// Takes no lock itself: the caller must hold mutex_ for as long as it uses the returned pointer.
// Cancelled tasks are found too.
Task* TaskQueue::findTask(int32_t id) {
  for (Task* task : tasks_) {
    if (task->GetId() == id) return task;
  }
  return nullptr;
}

Task* TaskQueue::findTaskByZoviTaskId(int32_t zoviTaskId) {
  for (Task* task : tasks_) {
    // A task without a download has no engine id to compare, so it is passed over first.
    if (task->GetDownloadTask() != nullptr && task->GetZoviTaskId() == zoviTaskId) return task;
  }
  return nullptr;
}

// Looks up a task by id and runs fn on it with the lock held throughout, so the worker cannot
// delete it meanwhile. An unknown id gives kTaskNotFound and fn is not called. A slow fn holds up
// every other user of the queue.
template <typename Fn>
int32_t TaskQueue::withTask(int32_t id, Fn&& fn) {
  ScopedLock l(mutex_);
  Task* task = findTask(id);
  if (task == nullptr) return result::kTaskNotFound;
  return fn(*task);
}

int32_t TaskQueue::GetTaskInfo(int32_t id, TaskInfo& out) {
  // All fields are copied under one lock, so they describe the same task at one moment. If the id
  // is unknown, out is left as it was.
  return withTask(id, [&](Task& t) {
    out.taskId = t.GetId();
    out.phase = t.GetPhase();
    out.srcType = t.GetSrcType();
    out.fileType = t.GetFileType();
    out.sdkVersion = t.GetSdkVersion();
    out.requester = t.GetRequester();
    out.cancelled = t.IsCancelled();
    return result::kOk;
  });
}

int32_t TaskQueue::SetRequester(int32_t id, TaskRequester requester) {
  return withTask(id, [&](Task& t) {
    t.SetRequester(requester);
    return result::kOk;
  });
}

int32_t TaskQueue::GetDownloadTask(int32_t id, DownloadTask& out) {
  return withTask(id, [&](Task& t) {
    // A task made empty has no download until SetDownloadTask(), which is reported as a wrong
    // phase. Otherwise the caller gets a copy, not a pointer that the worker could invalidate.
    if (t.GetDownloadTask() == nullptr) return result::kTaskBadPhase;
    out = *t.GetDownloadTask();
    return result::kOk;
  });
}

int32_t TaskQueue::SetDownloadTask(int32_t id, const DownloadTask& task) {
  return withTask(id, [&](Task& t) { return t.SetDownloadTask(task); });
}

bool TaskQueue::HasDownloadItem(const DownloadItem& item) {
  ScopedLock l(mutex_);
  for (Task* task : tasks_) {
    // Cancelled tasks count here too, so an item still matches until the worker has removed its
    // task.
    if (task->HasDownloadItem(item)) return true;
  }
  return false;
}

int32_t TaskQueue::GetDownloadItems(int32_t id, std::vector<DownloadItem>& out) {
  return withTask(id, [&](Task& t) { return t.GetDownloadItems(out); });
}

int32_t TaskQueue::StartTask(int32_t id) {
  return withTask(id, [](Task& t) { return t.Start(); });
}

int32_t TaskQueue::GetProgress(int32_t id, TejUpsrvUpdateProgressParams* out) {
  return withTask(id, [&](Task& t) { return t.GetProgress(out); });
}

int32_t TaskQueue::GetProgress(int32_t id, TaskPhase phase, TejUpsrvUpdateProgressParams* out) {
  return withTask(id, [&](Task& t) { return t.GetProgress(phase, out); });
}

// Writes through out without a null test, as GetErrorCode() does; TaskManager rejects null before
// forwarding to either.
int32_t TaskQueue::GetPhase(int32_t id, TaskPhase* out) {
  return withTask(id, [&](Task& t) {
    *out = t.GetPhase();
    return result::kOk;
  });
}

int32_t TaskQueue::GetErrorCode(int32_t id, int32_t* out) {
  return withTask(id, [&](Task& t) {
    *out = t.GetErrorCode();
    return result::kOk;
  });
}

int32_t TaskQueue::IsEulaRequired(int32_t id, bool* out) {
  return withTask(id, [&](Task& t) { return t.IsEulaReuired(out); });
}

int32_t TaskQueue::GetEula(int32_t id, std::string& out) {
  return withTask(id, [&](Task& t) { return t.GetEula(out); });
}

int32_t TaskQueue::GetFeatureList(int32_t id, std::string& out) {
  return withTask(id, [&](Task& t) { return t.GetFeatureList(out); });
}

int32_t TaskQueue::AcceptEula(int32_t id) {
  return withTask(id, [](Task& t) { return t.AcceptEula(); });
}

int32_t TaskQueue::DoUpdate(int32_t id) {
  return withTask(id, [](Task& t) { return t.DoUpdate(); });
}

int32_t TaskQueue::DestroyTask(int32_t id) {
  ScopedLock l(mutex_);
  for (Task* task : tasks_) {
    // Cancelling is all that happens here; the worker deletes the task later. A task already
    // cancelled is skipped, so a second call for the same id returns kTaskNotFound.
    if (task->GetId() == id && !task->IsCancelled()) return task->Cancel();
  }
  return result::kTaskNotFound;
}

// ---- TaskWorker ----

TaskWorker::TaskWorker(TaskQueue* queue) : Thread(kPriority, kStackSize, kName), queue_(queue) {}

TaskWorker::~TaskWorker() { Join(); }

// Handles one task at a time. Each is removed after DoTask() whatever its result, so a failed task
// does not block those behind it. The loop ends on a null task or on cancellation.
void TaskWorker::Run() {
  for (;;) {
    Task* task = queue_->GetNextTask();
    if (task == nullptr) return;
    (void)task->DoTask();
    (void)queue_->DelTask(task);
    if (IsCanceled()) return;
  }
}

int32_t TaskWorker::Stop() {
  if (queue_ != nullptr) {
    // The thread is marked cancelled before the queue is shut down, and the shutdown wakes it or
    // cancels its current task. Joining without these steps could wait on a worker that sleeps in
    // GetNextTask().
    Cancel();
    queue_->Shutdown();
  }
  Join();
  return result::kOk;
}

bool TaskWorker::IsBusy() { return queue_ != nullptr && queue_->IsBusy(); }

// ---- TaskManager ----

std::string TaskManager::s_workdir = "/update/";
// Any non-zero value makes TaskQueue::Initialize() report ready tasks as installed instead of
// restoring them.
int32_t TaskManager::s_reboot_flag = 0;
// Only the value 1 turns IDU mode on.
int32_t TaskManager::s_idu_flag = 0;

TaskManager::~TaskManager() {
  if (initialized_) (void)Finalize();
}

// Builds the queue, then the worker, then starts the thread, and takes down what exists when a
// step fails. A failed call leaves both pointers null and may be repeated.
int32_t TaskManager::Initialize(const char* workdir) {
  if (initialized_) return result::kTaskAlreadyInitialized;
  // The path must end in a slash, because file names are appended directly: "/update/" gives
  // "/update/eula.xml". It is set before the queue, whose restore may already remove that file. A
  // null keeps the current directory.
  if (workdir != nullptr) s_workdir = workdir;
  queue_ = new (std::nothrow) TaskQueue(hold_);
  if (queue_ == nullptr) return result::kTaskNoMemory;
  int32_t ret = queue_->Initialize(s_reboot_flag);
  if (ret != 0) {
    delete queue_;
    queue_ = nullptr;
    return ret;
  }
  worker_ = new (std::nothrow) TaskWorker(queue_);
  if (worker_ == nullptr) {
    delete queue_;
    queue_ = nullptr;
    return result::kTaskNoMemory;
  }
  ret = worker_->Start();
  if (ret != 0) {
    delete worker_;
    worker_ = nullptr;
    delete queue_;
    queue_ = nullptr;
    return ret;
  }
  // Set last, since the other methods use queue_ on the strength of this flag alone.
  initialized_ = true;
  return result::kOk;
}

int32_t TaskManager::Finalize() {
  if (worker_ != nullptr) {
    // The worker uses the queue, so it is stopped and deleted first. The callback is then
    // unregistered while the queue still exists, and only after that is the queue deleted.
    worker_->Stop();
    delete worker_;
    worker_ = nullptr;
  }
  int32_t ret = result::kOk;
  if (queue_ != nullptr) {
    ret = queue_->Finalize();
    delete queue_;
    queue_ = nullptr;
  }
  initialized_ = false;
  return ret;
}

bool TaskManager::IsBusy() { return initialized_ && queue_->IsBusy(); }

bool TaskManager::IsIduMode() { return s_idu_flag == 1; }

int32_t TaskManager::GetCurrentTask(int32_t* out) {
  if (!initialized_) return result::kTaskNotInitialized;
  if (out == nullptr) return result::kTaskBadArgument;
  *out = queue_->GetCurrentTaskId();
  return result::kOk;
}

int32_t TaskManager::CreateTask(int32_t* out) {
  if (!initialized_) return result::kTaskNotInitialized;
  if (out == nullptr) return result::kTaskBadArgument;
  // The null makes the queue create an empty task; its download is supplied later through
  // SetDownloadTask().
  return queue_->CreateTask(out, nullptr);
}

int32_t TaskManager::CreateAndStartTask(int32_t* out, const DownloadTask& task) {
  if (!initialized_) return result::kTaskNotInitialized;
  if (out == nullptr) return result::kTaskBadArgument;
  // The file type selects the download helper. Neither branch adds a task to queue_ directly.
  switch (task.GetFileType()) {
    case kFileTypeXub: return createXubDownloadTask(out, task);
    case kFileTypePatch: return createPatchDownloadTask(out, task);
    default: return result::kTaskBadArgument;
  }
}

int32_t TaskManager::BuildDownloadTask(const DownloadTaskSpec& spec, DownloadTask& out) {
  // Built in a local object and assigned at the end, so out is unchanged when an item is refused.
  DownloadTask task(static_cast<TejZoviTaskSubType>(spec.subtype));
  task.Set(spec.title, spec.iconUrl);
  task.SetTitleId(spec.titleId);
  task.SetContentId(spec.contentId);
  task.SetForce(spec.forced);
  // "XX.YY" and its zero; a longer text is cut, so the version keeps its terminator.
  char version[kPatchVersionSize] = {};
  // copy() writes no terminator; the zeroed array and the byte held back supply it. With room for
  // five characters, "01.234" becomes "01.23".
  spec.currentPatchVersion.copy(version, kPatchVersionSize - 1);
  task.SetCurrentPatchVersion(version);
  char download[kPatchVersionSize] = {};
  spec.downloadPatchVersion.copy(download, kPatchVersionSize - 1);
  task.SetDownloadPatchVersion(download);
  for (const DownloadItemSpec& item : spec.items) {
    const int32_t ret = task.AddItem(DownloadItem(item.url, item.localPath, item.size, item.version, item.value2));
    if (ret != 0) return ret;
  }
  out = task;
  return result::kOk;
}

int32_t TaskManager::CreateAndStartTask(int32_t* out, const DownloadTaskSpec& spec) {
  if (!initialized_) return result::kTaskNotInitialized;
  if (out == nullptr) return result::kTaskBadArgument;
  DownloadTask task;
  const int32_t ret = BuildDownloadTask(spec, task);
  if (ret != 0) return ret;
  return CreateAndStartTask(out, task);
}

int32_t TaskManager::GetTaskRequester(int32_t id, int32_t* requester) {
  if (!initialized_) return result::kTaskNotInitialized;
  if (requester == nullptr) return result::kTaskBadArgument;
  TaskInfo info;
  const int32_t ret = queue_->GetTaskInfo(id, info);
  // Written only on success, so an unknown id leaves the caller's value alone.
  if (ret == 0) *requester = info.requester;
  return ret;
}

int32_t TaskManager::createXubDownloadTask(int32_t* out, const DownloadTask& task) {
  TejZoviDownloadXubParam param{};
  int32_t ret = task.Get(&param);
  if (ret != 0) return ret;
  // A download without items or without any bytes is refused before an existing task is touched.
  if (param.itemCount == 0 || param.totalSize == 0) return result::kTaskBadArgument;
  ret = XubDownloadUtil::FindTask(&param, out);
  if (ret != 0) return ret;
  if (*out != -1) {
    // A task already there is kept unless the new package is newer, and its id is returned with
    // kOk. A newer one replaces it: the old task is cancelled first, and if that fails no download
    // is started.
    if (!XubDownloadUtil::IsNewer(param, *out)) return result::kOk;
    ret = XubDownloadUtil::CancelTask(*out);
    if (ret != 0) return ret;
  }
  return XubDownloadUtil::Download(&param, out);
}

int32_t TaskManager::createPatchDownloadTask(int32_t* out, const DownloadTask& task) {
  (void)out;
  return PatchUtil::CreateTask(task);
}

int32_t TaskManager::checkRebootFlag(int32_t* flag) { return flag == nullptr ? result::kTaskBadArgument : 0; }

int32_t TaskManager::checkIduFlag(int32_t* flag) { return flag == nullptr ? result::kTaskBadArgument : 0; }

// Like the forwarding methods below, this tests initialized_ before touching queue_, which is null
// before Initialize() and after Finalize(). The id is checked by the queue.
int32_t TaskManager::GetTaskInfo(int32_t id, TaskInfo& out) {
  return initialized_ ? queue_->GetTaskInfo(id, out) : result::kTaskNotInitialized;
}

int32_t TaskManager::SetRequester(int32_t id, TaskRequester requester) {
  return initialized_ ? queue_->SetRequester(id, requester) : result::kTaskNotInitialized;
}

int32_t TaskManager::GetDownloadTask(int32_t id, DownloadTask& out) {
  return initialized_ ? queue_->GetDownloadTask(id, out) : result::kTaskNotInitialized;
}

int32_t TaskManager::SetDownloadTask(int32_t id, const DownloadTask& task) {
  return initialized_ ? queue_->SetDownloadTask(id, task) : result::kTaskNotInitialized;
}

bool TaskManager::HasDownloadItem(const DownloadItem& item) { return initialized_ && queue_->HasDownloadItem(item); }

int32_t TaskManager::GetDownloadItems(int32_t id, std::vector<DownloadItem>& out) {
  return initialized_ ? queue_->GetDownloadItems(id, out) : result::kTaskNotInitialized;
}

int32_t TaskManager::StartTask(int32_t id) {
  return initialized_ ? queue_->StartTask(id) : result::kTaskNotInitialized;
}

int32_t TaskManager::GetProgress(int32_t id, TejUpsrvUpdateProgressParams* out) {
  return initialized_ ? queue_->GetProgress(id, out) : result::kTaskNotInitialized;
}

int32_t TaskManager::GetProgress(int32_t id, TaskPhase phase, TejUpsrvUpdateProgressParams* out) {
  if (!initialized_) return result::kTaskNotInitialized;
  // Null is rejected here, before the queue's lock is taken; the overload without a phase passes
  // its pointer on to the task.
  if (out == nullptr) return result::kTaskNullArgument;
  return queue_->GetProgress(id, phase, out);
}

int32_t TaskManager::GetPhase(int32_t id, TaskPhase* out) {
  if (out == nullptr) return result::kTaskNullArgument;
  return initialized_ ? queue_->GetPhase(id, out) : result::kTaskNotInitialized;
}

int32_t TaskManager::GetErrorCode(int32_t id, int32_t* out) {
  if (out == nullptr) return result::kTaskNullArgument;
  return initialized_ ? queue_->GetErrorCode(id, out) : result::kTaskNotInitialized;
}

int32_t TaskManager::IsEulaRequired(int32_t id, bool* out) {
  return initialized_ ? queue_->IsEulaRequired(id, out) : result::kTaskNotInitialized;
}

int32_t TaskManager::GetEula(int32_t id, std::string& out) {
  return initialized_ ? queue_->GetEula(id, out) : result::kTaskNotInitialized;
}

int32_t TaskManager::GetFeatureList(int32_t id, std::string& out) {
  return initialized_ ? queue_->GetFeatureList(id, out) : result::kTaskNotInitialized;
}

int32_t TaskManager::AcceptEula(int32_t id) {
  return initialized_ ? queue_->AcceptEula(id) : result::kTaskNotInitialized;
}

int32_t TaskManager::DoUpdate(int32_t id) { return initialized_ ? queue_->DoUpdate(id) : result::kTaskNotInitialized; }

int32_t TaskManager::DestroyTask(int32_t id) {
  return initialized_ ? queue_->DestroyTask(id) : result::kTaskNotInitialized;
}

int32_t TaskManager::GetNumOfTasks() {
  // The error code takes the place of the count, so the value is a number of tasks only while the
  // manager is initialised. Cancelled tasks are not counted.
  return initialized_ ? queue_->GetNumOfTask() : result::kTaskNotInitialized;
}

void TaskManager::Dump() {
  if (initialized_) queue_->Dump();
}

int32_t setReootFlag(int32_t) { return 0; }

}  // namespace tej::Updater::Update
