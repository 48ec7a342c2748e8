/*
 * Runs job items on the worker threads of a queue, driven by a pump that the program must call.
 * Enqueue only appends an item; Check hands queued items to idle workers, and a later Check
 * removes the finished ones and calls their Finish on the pumping thread. An item moves from kNew
 * through kQueued and kRunning to kFinished, skipping kRunning when cancelled in time. Items,
 * workers and the queue list share one process-wide lock, which is taken again by nested calls and
 * so must be recursive.
 */
#include "kiv/job/job.h"

#include <algorithm>
#include <cstdio>

#include "kiv/result.h"
#include "scoped_lock.h"

namespace kiv::job {
namespace {

using Lock = detail::ScopedLock<thread::RMutex>;

// Polling period of the waits for an empty queue.
constexpr uint32_t kEmptyPollMs = 10;

struct Globals {
  thread::RMutex lock{"TejKivJob"};
  // Not owned: the JobQueue constructor adds itself and the destructor takes itself out.
  std::vector<JobQueue*> queues;  // creation order
  JobQueue* defaultQueue = nullptr;
};

// Never destroyed: workers and queues may outlive the other static objects.
Globals& globals() {
  static Globals* g = new Globals();
  return *g;
}

// The lock and the list exist from the construction of the program's static objects.
[[maybe_unused]] const bool g_globalsReady = (globals(), true);

char stateLetter(int32_t state) {
  switch (state) {
    case JobItem::kQueued:
      return 'w';
    case JobItem::kRunning:
      return 'r';
    case JobItem::kFinished:
      return 'f';
    default:
      return '-';
  }
}

}  // namespace

thread::RMutex& JobLock() { return globals().lock; }

// ---- JobItem

JobItem::JobItem(const char* name, const Option* /*option*/) : name_(name != nullptr ? name : "") {}

JobItem::~JobItem() = default;

void JobItem::Cancel() {
  Lock g(JobLock());
  cancel_ = true;
}

bool JobItem::IsCanceled() const {
  Lock g(JobLock());
  return cancel_;
}

int32_t JobItem::GetState() const {
  Lock g(JobLock());
  return state_;
}

int32_t JobItem::GetResult() const {
  Lock g(JobLock());
  return result_;
}

void JobItem::DumpInfo() const {
  Lock g(JobLock());
  std::printf("  item [%s] : status=%c\n", name_.c_str(), stateLetter(state_));
}

// ---- JobThread

JobThread::JobThread(int32_t priority, uint32_t stackSize, const char* name, const thread::Thread::Option* option)
    : Thread(priority, stackSize, name, option), wake_("TejKivJobThread", 0, 1) {}

JobThread::~JobThread() {
  Lock g(JobLock());
  item_.Reset();
}

void JobThread::SetItem(const JobItemPtr& item) {
  {
    Lock g(JobLock());
    if (!(item_ == item)) item_ = item;
  }
  // Released only after the item is stored, so the woken worker finds it.
  wake_.Release();
}

void JobThread::Wake() { wake_.Release(); }

bool JobThread::IsIdle() const {
  Lock g(JobLock());
  return item_.IsEmpty();
}

void JobThread::Run() {
  for (;;) {
    // Tested before the wait and again after each wake-up, so a cancelled worker does not go back
    // to sleep; a wake-up without an item just leads to the test.
    if (IsCanceled()) return;
    wake_.Acquire();
    JobItemPtr item;
    {
      Lock g(JobLock());
      item = item_;
    }
    if (item) {
      // Runs without the lock, so the pump and other workers go on during a long job.
      int32_t result = item->Run();
      Lock g(JobLock());
      // Result, state and the emptied item_ change under one lock, so whoever sees the item
      // finished also sees its result and an idle worker.
      item->result_ = result;
      item->state_ = JobItem::kFinished;
      item_.Reset();
      item.Reset();
    }
    if (IsCanceled()) return;
  }
}

// ---- JobQueue

JobQueue::JobQueue(const char* name, const Option* option) : name_(name != nullptr ? name : "") {
  const Option defaults;
  const Option& opt = option != nullptr ? *option : defaults;
  // Stops at the first thread that fails to start and keeps those already running; with none,
  // Enqueue answers kJobNoWorker.
  for (uint32_t i = 0; i < opt.numThreads; ++i) {
    auto* worker = new JobThread(opt.priority, opt.stackSize, name_.c_str(), opt.threadOption);
    if (worker->Start() != 0) {
      delete worker;
      break;
    }
    workers_.push_back(worker);
  }
  Lock g(JobLock());
  cursor_ = items_.end();
  globals().queues.push_back(this);
}

JobQueue::~JobQueue() {
  // Another thread must keep pumping until the queue is empty, and the caller must not hold
  // JobLock, since the workers need it to finish.
  WaitEmpty();
  for (JobThread* worker : workers_) {
    // Cancel must come before Wake: a worker woken first could find no cancellation, wait again
    // and never be joined.
    worker->Cancel();
    worker->Wake();
    worker->Join();
    delete worker;
  }
  Lock g(JobLock());
  workers_.clear();
  auto& queues = globals().queues;
  queues.erase(std::remove(queues.begin(), queues.end(), this), queues.end());
  items_.clear();
  cursor_ = items_.end();
}

int32_t JobQueue::Enqueue(const JobItemPtr& item) {
  Lock g(JobLock());
  // A null item gets the same code as one used before. Nothing here sets a state back to kNew, so
  // an item can be queued only once.
  if (!item || item->state_ != JobItem::kNew) return result::kJobAlreadyQueued;
  if (workers_.empty()) return result::kJobNoWorker;
  item->state_ = JobItem::kQueued;
  items_.push_back(item);
  return 0;
}

// Only polls and does not call Check itself. Running items and finished ones not yet collected
// count too.
void JobQueue::WaitEmpty() {
  while (NumItems() > 0) thread::Sleep(kEmptyPollMs);
}

uint32_t JobQueue::NumItems() const {
  Lock g(JobLock());
  return static_cast<uint32_t>(items_.size());
}

uint32_t JobQueue::NumThreads() const {
  Lock g(JobLock());
  return static_cast<uint32_t>(workers_.size());
}

void JobQueue::CancelAllItems() {
  // Only sets the flags: items still queued are dropped by the next Check, while running ones have
  // to poll IsCanceled.
  Lock g(JobLock());
  for (JobItemPtr& item : items_) item->Cancel();
}

void JobQueue::ChangePriority(int32_t priority) {
  for (JobThread* worker : workers_) worker->ChangePriority(priority);
}

// With two idle workers and three queued items, the first two are handed out, then no idle worker
// is found and the third waits for a later call. Finish runs with the lock held.
void JobQueue::Check() {
  Lock g(JobLock());
  if (items_.empty()) return;
  if (cursor_ == items_.end()) cursor_ = items_.begin();
  JobThread* idle = nullptr;
  while (cursor_ != items_.end()) {
    if (idle == nullptr) {
      for (JobThread* worker : workers_) {
        if (worker->IsIdle()) {
          idle = worker;
          break;
        }
      }
      if (idle == nullptr) {
        // Every worker is busy: the next pump starts again from the first item.
        cursor_ = items_.end();
        return;
      }
    }
    JobItemPtr item = *cursor_;
    switch (item->state_) {
      case JobItem::kQueued:
        if (item->cancel_) {
          // A cancelled item never runs but still gets its Finish. It leaves the queue first, and
          // the local pointer keeps it alive during the call.
          cursor_ = items_.erase(cursor_);
          item->state_ = JobItem::kFinished;
          item->Finish(item->result_);
        } else {
          item->state_ = JobItem::kRunning;
          idle->SetItem(item);
          // The cursor stays put: the next round sees this item as kRunning and steps over it,
          // provided another idle worker is found.
          idle = nullptr;
        }
        break;
      case JobItem::kFinished:
        cursor_ = items_.erase(cursor_);
        item->Finish(item->result_);
        break;
      default:
        ++cursor_;
        break;
    }
  }
}

void JobQueue::DumpInfo() const {
  Lock g(JobLock());
  std::printf("queue [%s]:\n", name_.c_str());
  for (const JobItemPtr& item : items_) item->DumpInfo();
}

void JobQueue::Init(const Option* option) {
  auto* queue = new JobQueue("TejKivJobDefault", option);
  Lock g(JobLock());
  globals().defaultQueue = queue;
}

void JobQueue::Exit() {
  // The pointer is taken out under the lock, but the delete happens outside it, because the
  // destructor waits for items and joins workers that need the lock.
  JobQueue* queue;
  {
    Lock g(JobLock());
    queue = globals().defaultQueue;
    globals().defaultQueue = nullptr;
  }
  delete queue;
}

JobQueue* JobQueue::GetDefault() {
  Lock g(JobLock());
  return globals().defaultQueue;
}

uint32_t JobQueue::NumQueues() {
  Lock g(JobLock());
  Globals& gl = globals();
  // The default queue is in the list like the others, so with two further queues the result is 3 -
  // 1 = 2.
  return static_cast<uint32_t>(gl.queues.size()) - (gl.defaultQueue != nullptr ? 1 : 0);
}

void JobQueue::CheckAllQueues() {
  Lock g(JobLock());
  // By index: a completion may create further queues.
  for (size_t i = 0; i < globals().queues.size(); ++i) globals().queues[i]->Check();
}

void JobQueue::DumpInfoAllQueues() {
  Lock g(JobLock());
  std::printf("----\n");
  for (JobQueue* queue : globals().queues) queue->DumpInfo();
  std::printf("----\n");
}

}  // namespace kiv::job
