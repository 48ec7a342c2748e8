/*
 * Keeps tasks in bounded lists sorted by task id and runs them on a pool of worker threads.
 * addTask puts a task into a queue and wakes a worker; the worker's loop in Run fetches the best
 * waiting task, notes it in the worker's slot, runs it and clears the slot. The executor's mutex_
 * covers the slots and the active count, rmutex_ covers fetches and walks over the queues, and
 * where both are needed mutex_ is taken first. Stopping and preempting go by the slots, because a
 * task already fetched may not have changed its state yet.
 */
#include "yra/yra_task_queue.h"

#include <cstdio>

#include "yra/yra_errors.h"
#include "yra/yra_ut.h"

namespace yra {

using namespace task_param;

namespace {
constexpr int32_t kQueueFull = result::kQueueFull;
constexpr int32_t kTaskNotFound = result::kTaskNotFound;
// Pause between two looks at a worker's progress, in WaitForNotRunning and preempt.
constexpr uint32_t kPollMs = 100;
}  // namespace

// ---- queue ----

YraTaskQueue::YraTaskQueue(uint32_t capacity, uint32_t activeLimit)
    : capacity_(capacity), activeLimit_(activeLimit), mutex_("task_queue_mutex") {}

YraTaskQueue::~YraTaskQueue() = default;

int32_t YraTaskQueue::insertTask(YraTask& task) { return insertWithLimit(task, activeLimit_); }

// The last places below the active limit are kept for certain subtypes. With a limit of 20, an
// ordinary task is refused once 16 are unfinished, a kSubGamePatch task that admission accepts
// once 17 are, and a kSubXub task only at 20.
int32_t YraDownloadTaskQueue::insertTask(YraTask& task) {
  uint32_t limit = activeLimit() - 4;
  if (task.getSubType() == kSubXub) {
    limit = activeLimit();
  } else if (task.getSubType() == kSubGamePatch && admission(task.getParam())) {
    limit = activeLimit() - 3;
  }
  return insertWithLimit(task, limit);
}

// Two bounds apply: limit counts the unfinished tasks, capacity_ counts all entries, finished ones
// included. A refused insert leaves the list as it was.
int32_t YraTaskQueue::insertWithLimit(YraTask& task, uint32_t limit) {
  YraTask* pushedOut = nullptr;
  mutex_.Lock();
  uint32_t unfinished = 0;
  for (YraTask* t : tasks_) {
    if (t == &task) {
      // A second entry of one task would make it run twice and be deleted twice.
      mutex_.Unlock();
      std::printf("[ZOVI] task %08x is already queued\n", static_cast<unsigned>(task.getTaskId()));
      return result::kInvalidArgument;
    }
    if (t->getState() != kFinished) ++unfinished;
  }
  // Finished tasks do not count here: with a limit of 16, 15 unfinished tasks and 30 finished ones
  // still pass this check.
  if (unfinished >= limit) {
    mutex_.Unlock();
    return kQueueFull;
  }
  if (tasks_.size() >= capacity_) {
    // Only a finished task that no worker holds any more can make room.
    auto it = tasks_.begin();
    for (; it != tasks_.end(); ++it) {
      if ((*it)->getState() == kFinished && (*it)->fetchLockCount().load() <= 0) break;
    }
    if (it == tasks_.end()) {
      mutex_.Unlock();
      return kQueueFull;
    }
    // Only remembered here; the listeners hear of it and the reference is dropped after the mutex
    // is free.
    pushedOut = *it;
    pushedOut->SetAutoDelete(true);
    tasks_.erase(it);
  }
  // Keeps the list in ascending id order. A task with an equal id goes in front of the one already
  // there.
  auto pos = tasks_.begin();
  while (pos != tasks_.end() && (*pos)->getTaskId() < task.getTaskId()) ++pos;
  tasks_.insert(pos, &task);
  for (IYraTaskQueueListener* l : listeners_) l->insertedTask(task);
  ++seqno_;
  mutex_.Unlock();
  // Release comes last, because the message and the listeners still use the task.
  if (pushedOut != nullptr) {
    std::printf("[ZOVI] task %08x pushed out of a full queue\n", static_cast<unsigned>(pushedOut->getTaskId()));
    for (IYraTaskQueueListener* l : listeners_) l->pushedOutTask(*pushedOut);
    YraTask::Release(pushedOut);
  }
  return 0;
}

// Only picks a task: it stays in the list and is not marked, so the caller must raise its fetch
// lock count before anyone else can fetch. nextDue is only ever set to an earlier time, with 0
// meaning none yet, so one variable can be passed through several queues.
bool YraTaskQueue::fetchTask(YraTask*& out, uint64_t* nextDue) {
  out = nullptr;
  const uint64_t now = YraRestTime::readClock();
  mutex_.Lock();
  for (YraTask* t : tasks_) {
    // A lock count above zero means a worker still holds the task, even if its state is already
    // kWaiting again.
    if (t->getState() != kWaiting || t->fetchLockCount().load() > 0) continue;
    const uint64_t due = t->retryAt();
    // Tasks held back until 900 and 700 leave 700 in nextDue, the first time at which a new look
    // can succeed.
    if (due > now) {
      if (nextDue != nullptr && (*nextDue == 0 || due < *nextDue)) *nextDue = due;
      continue;
    }
    // Highest priority wins, then the lowest id: of id 9 with priority 5, id 10 with 7 and id 12
    // with 7, id 10 is chosen.
    if (out == nullptr || t->getPriority() > out->getPriority() ||
        (t->getPriority() == out->getPriority() && t->getTaskId() < out->getTaskId())) {
      out = t;
    }
  }
  mutex_.Unlock();
  return out != nullptr;
}

// While the count is above zero the task is neither fetched again nor pushed out of a full queue.
void YraTaskQueue::fetchLock(YraTask& task) {
  mutex_.Lock();
  ++task.fetchLockCount();
  mutex_.Unlock();
}

// The count stops at zero, so an unlock without a matching lock does not make it negative.
void YraTaskQueue::fetchUnlock(YraTask& task) {
  mutex_.Lock();
  if (task.fetchLockCount().load() >= 1) --task.fetchLockCount();
  mutex_.Unlock();
}

bool YraTaskQueue::isExists(const YraTaskPredicate& predicate) const {
  mutex_.Lock();
  bool found = false;
  for (YraTask* t : tasks_) {
    if (predicate(t)) {
      found = true;
      break;
    }
  }
  mutex_.Unlock();
  return found;
}

// Listeners are told before and after the removal, and both calls use the task, so it must outlive
// this method. The task object is not freed here.
void YraTaskQueue::deleteTask(YraTask& task) {
  for (IYraTaskQueueListener* l : listeners_) l->willDeleteTask(task);
  mutex_.Lock();
  tasks_.remove(&task);
  mutex_.Unlock();
  notifyDeleted(task);
}

// The predicate is asked twice for each task, once to collect and once to remove, and must give
// the same answer both times; otherwise the list and the removed tasks disagree. Removed tasks are
// appended to out, which keeps what it already held, and passing them on is left to the caller.
void YraTaskQueue::deleteIfTaskExists(const YraTaskPredicate& predicate, YraTaskList& out) {
  YraTaskList removed;
  mutex_.Lock();
  for (YraTask* t : tasks_) {
    if (predicate(t)) removed.push_back(t);
  }
  // Told while the tasks are still in the list.
  for (YraTask* t : removed) {
    for (IYraTaskQueueListener* l : listeners_) l->willDeleteTask(*t);
  }
  tasks_.remove_if([&](YraTask* t) { return predicate(t); });
  mutex_.Unlock();
  for (YraTask* t : removed) notifyDeleted(*t);
  out.splice(out.end(), removed);
}

void YraTaskQueue::deleteAllTask(YraTaskList& out) {
  deleteIfTaskExists([](YraTask*) { return true; }, out);
}

void YraTaskQueue::notifyInserted(YraTask& task) {
  for (IYraTaskQueueListener* l : listeners_) l->insertedTask(task);
  ++seqno_;
}

void YraTaskQueue::notifyWillDelete(YraTask& task) {
  for (IYraTaskQueueListener* l : listeners_) l->willDeleteTask(task);
}

void YraTaskQueue::notifyDeleted(YraTask& task) {
  for (IYraTaskQueueListener* l : listeners_) l->deletedTask(task);
  ++seqno_;
}

// ---- pooled executor ----

YraTaskPooledExecutor::Worker::Worker(YraTaskPooledExecutor& executor, uint32_t index)
    : kiv::thread::Thread(kWorkerPriority, kWorkerStack, "TejZoviWorkerThread"), executor_(executor), index_(index) {}

// Creates the workers without starting them; Startup does that. A worker's index is also its place
// in slots_ and marked_.
YraTaskPooledExecutor::YraTaskPooledExecutor(uint32_t workerCount)
    : mutex_("TejYraTaskPooledExecutor"),
      work_(&mutex_, "TejYraTaskPooledExecutor"),
      rmutex_("TejYraTaskPooledExecutor"),
      workerCount_(workerCount),
      marked_(new std::atomic<bool>[workerCount]) {
  slots_.resize(workerCount);
  for (uint32_t i = 0; i < workerCount; ++i) marked_[i].store(false);
  for (uint32_t i = 0; i < workerCount; ++i) workers_.push_back(new Worker(*this, i));
}

YraTaskPooledExecutor::~YraTaskPooledExecutor() {
  for (Worker* w : workers_) delete w;
}

int32_t YraTaskPooledExecutor::Startup() {
  mutex_.Lock();
  if (running_) {
    // A running pool stays as it is: shutting it down here would stop every transfer.
    mutex_.Unlock();
    std::printf("[ZOVI] worker pool already started\n");
    return result::kAlreadyInitialized;
  }
  // Cleared before the threads start, since a worker that finds stopped_ set returns at once.
  stopped_ = false;
  running_ = !workers_.empty();
  mutex_.Unlock();
  for (uint32_t i = 0; i < workers_.size(); ++i) {
    int32_t r = workers_[i] == nullptr ? result::kNoMemory : workers_[i]->Start();
    if (r != 0) {
      Shutdown();
      return r;
    }
  }
  return 0;
}

// Only raises the flag and wakes the sleeping workers. It neither waits nor cancels: a worker in
// the middle of a run sees the flag when the run is over.
void YraTaskPooledExecutor::Abort() {
  mutex_.Lock();
  stopped_ = true;
  work_.NotifyAll();
  mutex_.Unlock();
}

// Joins without holding mutex_, because a worker needs it to clear its slot after a run; holding
// it here would deadlock. A task still running is waited for to its end.
void YraTaskPooledExecutor::Shutdown() {
  Abort();
  for (Worker* w : workers_) {
    if (w == nullptr) continue;
    w->Join();
    delete w;
  }
  workers_.clear();
  mutex_.Lock();
  running_ = false;
  mutex_.Unlock();
}

// mutex_ is held over both the insert and the wake-up. Without it a worker could find the queues
// empty, miss the notification and then go to sleep beside a ready task.
int32_t YraTaskPooledExecutor::addTask(YraTaskQueue& queue, YraTask& task) {
  mutex_.Lock();
  rmutex_.Lock();
  const int32_t r = queue.insertTask(task);
  rmutex_.Unlock();
  if (r == 0) work_.Notify();
  mutex_.Unlock();
  return r;
}

bool YraTaskPooledExecutor::isExist(const YraTaskQueue& queue, const YraTaskPredicate& predicate) const {
  rmutex_.Lock();
  const bool found = queue.isExists(predicate);
  rmutex_.Unlock();
  return found;
}

// Goes by the slots, so a task counts as active from the fetch until its worker has cleared up,
// including the time before it is marked kRunning.
bool YraTaskPooledExecutor::IsActive(int32_t taskId) {
  mutex_.Lock();
  bool found = false;
  for (const ActiveTask& s : slots_) {
    if (s.task != nullptr && s.task->getTaskId() == taskId) found = true;
  }
  mutex_.Unlock();
  return found;
}

// Each look takes and frees the mutex, which lets the worker clear its slot in between. There is
// no time limit.
int32_t YraTaskPooledExecutor::WaitForNotRunning(int32_t taskId) {
  while (IsActive(taskId)) YraUT::sleep(kPollMs);
  return 0;
}

bool YraTaskPooledExecutor::IsStarted() const {
  mutex_.Lock();
  const bool started = running_;
  mutex_.Unlock();
  return started;
}

uint32_t YraTaskPooledExecutor::GetActiveTaskCount() const {
  mutex_.Lock();
  const uint32_t n = activeCount_;
  mutex_.Unlock();
  return n;
}

// The shared pointer is read once and kept, so the destructor releases the same object that was
// acquired even if diskHold_ changes meanwhile.
YraTaskPooledExecutor::DiskHoldScope::DiskHoldScope() : hold_(diskHold_.load()) {
  // A refused reference is not dropped later.
  if (hold_ != nullptr && hold_->acquire(kDiskHoldName) < 0) hold_ = nullptr;
}

YraTaskPooledExecutor::DiskHoldScope::~DiskHoldScope() {
  if (hold_ != nullptr) hold_->release(kDiskHoldName);
}

namespace {
// The work condition's wait until an engine-clock time: 0 (no time-out) without one, at
// least 1 ms with one.
int32_t waitMs(uint64_t dueUs) {
  if (dueUs == 0) return 0;
  const uint64_t now = YraRestTime::readClock();
  // Rounded up so the worker does not wake too early: 1500 us ahead gives 2 ms. A time already
  // past gives 1, because 0 would mean waiting without a time-out.
  const uint64_t ms = dueUs > now ? (dueUs - now + 999) / 1000 : 1;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(ms);
}
}  // namespace

// One worker's loop: wait for a task, take it under both locks, run it without them, then clear
// the slot. runMutex and runCond belong to this worker and are lent to each task it runs.
void YraTaskPooledExecutor::Run(Worker& worker) {
  kiv::thread::Mutex runMutex("run_mutex");
  kiv::thread::Cond runCond(&runMutex, "run_cond");
  const uint32_t i = worker.GetWorkerIndex();
  for (;;) {
    if (YraUT::isShutdownRequested()) return;
    mutex_.Lock();
    if (stopped_) {
      mutex_.Unlock();
      return;
    }
    YraTask* t = nullptr;
    // Left by break with both mutexes held, so the fetched task can be claimed before another
    // worker looks. On a miss rmutex_ is freed before the wait, which gives up only mutex_.
    for (;;) {
      if (stopped_ || YraUT::isShutdownRequested()) {
        mutex_.Unlock();
        return;
      }
      rmutex_.Lock();
      uint64_t nextDue = 0;
      if (fetchTask(t, &nextDue)) break;
      rmutex_.Unlock();
      // A task held back after failures wakes the worker when its time has come.
      work_.Wait(waitMs(nextDue));
    }
    // From here on other fetches pass over the task, and stop requests find it in the slot.
    ++t->fetchLockCount();
    ++activeCount_;
    slots_[i] = ActiveTask{t, false};
    // Reset before the locks are freed, so preempt cannot mistake the previous task's mark for
    // this one's.
    marked_[i].store(false);
    // Also done under the locks: a cancel that arrives once they are free must not be wiped out.
    t->ClearCancel();
    rmutex_.Unlock();
    mutex_.Unlock();

    // The disk is held from the running mark, which the task's store keeps, to the end of
    // the run and the clearing of the worker's slot.
    const DiskHoldScope disk;
    // Marked running without the executor's locks: the state is written to the store and
    // heard by every task listener, which must not hold up fetches and stops or run under
    // the executor. A stop that comes before the mark finds the task in its worker slot
    // and cancels it; the attempt then starts cancelled.
    if (takeHook_) takeHook_(*t);
    t->setState(kRunning);
    // Set after the state, so whoever sees the mark knows that a state other than kRunning means
    // the run has ended.
    marked_[i].store(true);
    t->Run(runMutex, runCond);

    mutex_.Lock();
    const bool restart = slots_[i].restart;
    mutex_.Unlock();
    // Set by preempt for a task that gave up its worker. The fetch lock is still held here, so no
    // worker can take the restarted task before this one has cleared its slot.
    if (restart) t->Start();

    // Slot, count and fetch lock are given back in one step under the mutex, so others never see
    // the worker half free.
    mutex_.Lock();
    slots_[i] = ActiveTask();
    --activeCount_;
    if (t->fetchLockCount().load() >= 1) --t->fetchLockCount();
    mutex_.Unlock();
  }
}

// The caller holds mutex_, since the slots are read here without locking. A task that refuses to
// be cancelled leads to another look, at most as many times as there are active tasks. out is set
// only on success.
int32_t YraTaskPooledExecutor::StopLowestPriorityTask(YraTask*& out) {
  const uint32_t attempts = activeCount_;
  if (attempts == 0) return kTaskNotFound;
  for (uint32_t a = 0; a < attempts; ++a) {
    YraTask* candidate = nullptr;
    for (const ActiveTask& s : slots_) {
      YraTask* t = s.task;
      if (t == nullptr || !t->CanPostpone()) continue;
      // The higher type gives way first, then the lower priority, then the higher id. Type 2 with
      // priority 9 goes before type 1 with priority 1; within one type, priority 3 goes before 5,
      // and at equal priority id 12 before id 10.
      if (candidate == nullptr || t->getType() > candidate->getType() ||
          (t->getType() == candidate->getType() &&
           (t->getPriority() < candidate->getPriority() ||
            (t->getPriority() == candidate->getPriority() && t->getTaskId() > candidate->getTaskId())))) {
        candidate = t;
      }
    }
    // Only a task that can be postponed ever gives way.
    if (candidate == nullptr) return kTaskNotFound;
    if (candidate->Cancel() == 0) {
      out = candidate;
      return 0;
    }
  }
  return kTaskNotFound;
}

// Stops a task only when every worker is busy; otherwise a wake-up is enough. With waitAndRestart
// the caller waits for the run to end and restarts the task itself; without it the slot's restart
// flag leaves that to the worker.
int32_t YraTaskPooledExecutor::preempt(bool waitAndRestart) {
  mutex_.Lock();
  if (activeCount_ == workerCount_) {
    YraTask* chosen = nullptr;
    const int32_t r = StopLowestPriorityTask(chosen);
    if (r != 0) {
      mutex_.Unlock();
      return r;
    }
    if (waitAndRestart) {
      // Its worker waits for the executor mutex after the run and finds no restart flag.
      // A task its worker has taken but not yet marked running does not run yet: the wait
      // lasts until its worker marked it and the run ended.
      const std::atomic<bool>& marked = marked_[slotOf(chosen)];
      while (!marked.load() || chosen->getState() == kRunning) YraUT::sleep(kPollMs);
      chosen->Start();
    } else {
      for (ActiveTask& s : slots_) {
        if (s.task == chosen) s.restart = true;
      }
    }
  }
  work_.Notify();
  mutex_.Unlock();
  return 0;
}

int32_t YraTaskPooledExecutor::StopLowestTask() { return preempt(false); }

int32_t YraTaskPooledExecutor::ReserveWorker() { return preempt(true); }

// Returns slots_.size() when no worker has the task, so the result is an index only for a task
// known to be taken. Call it with mutex_ held.
uint32_t YraTaskPooledExecutor::slotOf(const YraTask* task) const {
  uint32_t i = 0;
  while (i < slots_.size() && slots_[i].task != task) ++i;
  return i;
}

bool YraTaskPooledExecutor::taken(const YraTask* task) const { return slotOf(task) < slots_.size(); }

// keepWaiting matters only for a task that no worker has taken; a taken one is cancelled either
// way.
int32_t YraTaskPooledExecutor::stopOne(YraTask& task, bool keepWaiting) {
  // A task its worker has taken is about to run, whatever its state says yet.
  return taken(&task) ? task.Cancel() : task.Stop(keepWaiting);
}

// Tasks already taken by a worker are left alone. All workers are woken, because several tasks may
// have become ready at once.
int32_t YraTaskPooledExecutor::StartAll() {
  mutex_.Lock();
  rmutex_.Lock();
  forEach([this](YraTask* t) {
    if (!taken(t)) t->Start();
  });
  rmutex_.Unlock();
  work_.NotifyAll();
  mutex_.Unlock();
  return 0;
}

// Workers take tasks under mutex_, so the task cannot be picked up between the search and the
// stop.
int32_t YraTaskPooledExecutor::Stop(int32_t taskId) {
  mutex_.Lock();
  YraTask* t = nullptr;
  const bool found = findIf(t, [taskId](YraTask* x) { return x->getTaskId() == taskId; });
  const int32_t r = found ? stopOne(*t, false) : kTaskNotFound;
  mutex_.Unlock();
  return r;
}

int32_t YraTaskPooledExecutor::StopAll(bool keepWaiting) {
  mutex_.Lock();
  rmutex_.Lock();
  forEach([this, keepWaiting](YraTask* t) { stopOne(*t, keepWaiting); });
  rmutex_.Unlock();
  mutex_.Unlock();
  return 0;
}

// The capitalized methods from here on add the lock around their lower-case counterparts, which
// each kind of executor supplies for its own queues. The callback runs with rmutex_ held and so
// holds up fetches while it works.
void YraTaskPooledExecutor::ForEach(const std::function<void(YraTask*)>& fn) {
  rmutex_.Lock();
  forEach(fn);
  rmutex_.Unlock();
}

void YraTaskPooledExecutor::ForEach(const std::function<void(const YraTask*)>& fn) const {
  rmutex_.Lock();
  forEach(fn);
  rmutex_.Unlock();
}

bool YraTaskPooledExecutor::FindIf(YraTask*& out, const YraTaskPredicate& predicate) const {
  rmutex_.Lock();
  const bool found = findIf(out, predicate);
  rmutex_.Unlock();
  return found;
}

void YraTaskPooledExecutor::Copy(YraTaskList& out) const {
  rmutex_.Lock();
  copy(out);
  rmutex_.Unlock();
}

void YraTaskPooledExecutor::CopyIf(YraTaskList& out, const YraTaskPredicate& predicate) const {
  rmutex_.Lock();
  copyIf(out, predicate);
  rmutex_.Unlock();
}

// The removed tasks are appended to out and not freed here.
void YraTaskPooledExecutor::Remove(YraTaskList& out) {
  rmutex_.Lock();
  remove(out);
  rmutex_.Unlock();
}

void YraTaskPooledExecutor::RemoveIf(YraTaskList& out, const YraTaskPredicate& predicate) {
  rmutex_.Lock();
  removeIf(out, predicate);
  rmutex_.Unlock();
}

// ---- download and upload executors ----

namespace {
// Takes no lock of its own and depends on the caller's. out is left unchanged when nothing
// matches.
bool findIn(const YraTaskQueue& q, YraTask*& out, const YraTaskPredicate& predicate) {
  for (YraTask* t : q.tasks()) {
    if (predicate(t)) {
      out = t;
      return true;
    }
  }
  return false;
}
// A null predicate copies every task. Only pointers are copied, so the list in out shares the
// tasks with the queue.
void copyFrom(const YraTaskQueue& q, YraTaskList& out, const YraTaskPredicate* predicate) {
  for (YraTask* t : q.tasks()) {
    if (predicate == nullptr || (*predicate)(t)) out.push_back(t);
  }
}
}  // namespace

YraTaskDownloadExecutor::YraTaskDownloadExecutor(YraTaskQueue& download, YraTaskQueue& trovex)
    : YraTaskPooledExecutor(kWorkers), download_(download), trovex_(trovex) {}

// Takes the best task of each queue and compares the two by priority alone; on a tie the download
// queue wins. Both calls share nextDue, which ends up as the earlier time of the two queues.
bool YraTaskDownloadExecutor::fetchTask(YraTask*& out, uint64_t* nextDue) {
  YraTask* a = nullptr;
  YraTask* b = nullptr;
  download_.fetchTask(a, nextDue);
  trovex_.fetchTask(b, nextDue);
  if (a == nullptr && b == nullptr) return false;
  if (a == nullptr || (b != nullptr && b->getPriority() > a->getPriority())) {
    out = b;
  } else {
    out = a;
  }
  return true;
}

void YraTaskDownloadExecutor::forEach(const std::function<void(YraTask*)>& fn) {
  for (YraTask* t : download_.tasks()) fn(t);
  for (YraTask* t : trovex_.tasks()) fn(t);
}

void YraTaskDownloadExecutor::forEach(const std::function<void(const YraTask*)>& fn) const {
  for (YraTask* t : download_.tasks()) fn(t);
  for (YraTask* t : trovex_.tasks()) fn(t);
}

// The trovex queue is searched only if the download queue has no match.
bool YraTaskDownloadExecutor::findIf(YraTask*& out, const YraTaskPredicate& predicate) const {
  return findIn(download_, out, predicate) || findIn(trovex_, out, predicate);
}

void YraTaskDownloadExecutor::copy(YraTaskList& out) const {
  copyFrom(download_, out, nullptr);
  copyFrom(trovex_, out, nullptr);
}

void YraTaskDownloadExecutor::copyIf(YraTaskList& out, const YraTaskPredicate& predicate) const {
  copyFrom(download_, out, &predicate);
  copyFrom(trovex_, out, &predicate);
}

void YraTaskDownloadExecutor::remove(YraTaskList& out) {
  download_.deleteAllTask(out);
  trovex_.deleteAllTask(out);
}

void YraTaskDownloadExecutor::removeIf(YraTaskList& out, const YraTaskPredicate& predicate) {
  download_.deleteIfTaskExists(predicate, out);
  trovex_.deleteIfTaskExists(predicate, out);
}

// The event is passed as a member pointer, so the six handlers below share one walk; tasks in the
// download queue do not hear these events.
void YraTaskDownloadExecutor::toTrovexTasks(void (IYraGameListener::*event)(const yrastring&),
                                            const yrastring& titleId) {
  for (YraTask* t : trovex_.tasks()) (static_cast<IYraGameListener*>(t)->*event)(titleId);
}

void YraTaskDownloadExecutor::GameDiscInserted(const yrastring& id) { toTrovexTasks(&IYraGameListener::GameDiscInserted, id); }
void YraTaskDownloadExecutor::GameDiscEjected(const yrastring& id) { toTrovexTasks(&IYraGameListener::GameDiscEjected, id); }
void YraTaskDownloadExecutor::GameWillStart(const yrastring& id) { toTrovexTasks(&IYraGameListener::GameWillStart, id); }
void YraTaskDownloadExecutor::GameStopped(const yrastring& id) { toTrovexTasks(&IYraGameListener::GameStopped, id); }
void YraTaskDownloadExecutor::GameSuspended(const yrastring& id) { toTrovexTasks(&IYraGameListener::GameSuspended, id); }
void YraTaskDownloadExecutor::GameWillResume(const yrastring& id) { toTrovexTasks(&IYraGameListener::GameWillResume, id); }

// ForEach holds rmutex_ for the whole walk, so no worker fetches while only some of the title's
// tasks have the new priority. It counts from the next fetch on; no running task is stopped for
// it.
void YraTaskDownloadExecutor::PrioritizeDownloadGameAc(const yrastring& titleId, uint64_t priority) {
  ForEach([&](YraTask* t) {
    const uint32_t sub = t->getSubType();
    if ((sub == kSubGameAc || sub == kSubAuto) && t->IsEqualTitleID(titleId.c_str())) t->setPriority(priority);
  });
}

// A single worker, so uploads run one after another.
YraTaskUploadExecutor::YraTaskUploadExecutor(YraTaskQueue& upload) : YraTaskPooledExecutor(1), upload_(upload) {}

void YraTaskUploadExecutor::forEach(const std::function<void(YraTask*)>& fn) {
  for (YraTask* t : upload_.tasks()) fn(t);
}

void YraTaskUploadExecutor::forEach(const std::function<void(const YraTask*)>& fn) const {
  for (YraTask* t : upload_.tasks()) fn(t);
}

bool YraTaskUploadExecutor::findIf(YraTask*& out, const YraTaskPredicate& predicate) const {
  return findIn(upload_, out, predicate);
}

void YraTaskUploadExecutor::copy(YraTaskList& out) const { copyFrom(upload_, out, nullptr); }

void YraTaskUploadExecutor::copyIf(YraTaskList& out, const YraTaskPredicate& predicate) const {
  copyFrom(upload_, out, &predicate);
}

}  // namespace yra
