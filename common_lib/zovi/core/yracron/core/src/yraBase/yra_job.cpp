#include "yra/yra_job.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "host/clock.h"
#include "yra/yra_buffer.h"
#include "yra/yra_errors.h"
#include "yra/yra_ut.h"

namespace yra {
namespace {

constexpr int kJobModule = 0x1009;
constexpr int kJobQueueFullStep = 170;
constexpr uint32_t kWaitStepMs = 200;

std::atomic<YraJobManager*> g_instance{nullptr};

// Hands the job its cancel and its completion for a job that is not going to run.
void cancelAndFinish(YraJob* job) {
  job->Cancel();
  job->Finished(result::kCanceled);
}

}  // namespace

// Never destroyed: the engine's workers may still run when the process ends after its
// shutdown request, past the static destructors.
kiv::thread::RMutex& g_mutex = *new kiv::thread::RMutex("TejZoviFsUtilTruncate");

// ---- jobs ----

YraJob::YraJob(const char* name) : name_(name != nullptr ? name : "") {}

void YraJob::Cancel() { setCanceled(); }

void YraJob::Finished(int) {}

YraJobThread::YraJobThread(YraJobManager* manager)
    : kiv::thread::Thread(kPriority, kStackSize, "TejZoviJobThread", nullptr), manager_(manager) {}

void YraJobThread::Run() { manager_->Run(); }

// ---- manager ----

kiv::thread::RMutex& YraJobManager::jobLock() {
  // Never destroyed: the job thread may still take it while the process exits.
  static kiv::thread::RMutex* lock = new kiv::thread::RMutex("TejZoviJobRef", 0);
  return *lock;
}

YraJobManager::YraJobManager() : mutex_("TejZoviJobThread"), cond_(&mutex_, "TejZoviJobThread") {}

YraJobManager::~YraJobManager() {
  jobLock().Lock();
  queue_.clear();
  current_.Reset();
  jobLock().Unlock();
}

int YraJobManager::init() {
  if (g_instance.load() != nullptr) return result::kAlreadyInitialized;
  auto* manager = new YraJobManager();
  manager->Initialize();
  g_instance.store(manager);
  return 0;
}

int YraJobManager::term() {
  YraJobManager* manager = g_instance.load();
  if (manager == nullptr) return 0;
  manager->Terminate();
  g_instance.store(nullptr);
  delete manager;
  return 0;
}

int YraJobManager::abort() {
  if (YraJobManager* manager = g_instance.load()) manager->Abort();
  return 0;
}

YraJobManager* YraJobManager::getInstance() { return g_instance.load(); }

int YraJobManager::Enqueue(const YraJobPtr& job) {
  YraJobManager* manager = g_instance.load();
  if (manager == nullptr) return result::kNotInitialized;
  return manager->PushJob(job);
}

int YraJobManager::Cancel(const YraJobPtr& job) {
  if (YraJobManager* manager = g_instance.load()) manager->CancelJob(job);
  return 0;
}

void YraJobManager::Release(YraJobPtr& job) {
  jobLock().Lock();
  job.Reset();
  jobLock().Unlock();
}

int YraJobManager::Initialize() {
  thread_ = new YraJobThread(this);
  thread_->Start();
  return 0;
}

int YraJobManager::PushJob(const YraJobPtr& job) {
  mutex_.Lock();
  if (terminating_) {
    mutex_.Unlock();
    return result::kNotInitialized;
  }
  if (queue_.size() > kQueueLimit - 1) {
    yraErrorLine(kJobModule, kJobQueueFullStep, "\n");
    mutex_.Unlock();
    return result::kInternal;
  }
  if (job) {
    jobLock().Lock();
    queue_.push_back(job);
    jobLock().Unlock();
  }
  cond_.NotifyAll();
  mutex_.Unlock();
  return 0;
}

int YraJobManager::CancelJob(const YraJobPtr& job) {
  mutex_.Lock();
  bool queued = false;
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->Get() != job.Get()) continue;
    jobLock().Lock();
    YraJobPtr taken = *it;
    queue_.erase(it);
    jobLock().Unlock();
    cancelAndFinish(taken.Get());
    Release(taken);
    queued = true;
    break;
  }
  if (!queued && job && current_.Get() == job.Get()) job->Cancel();
  mutex_.Unlock();
  return 0;
}

int YraJobManager::Abort() {
  mutex_.Lock();
  for (YraJobPtr& job : queue_) cancelAndFinish(job.Get());
  jobLock().Lock();
  queue_.clear();
  jobLock().Unlock();
  if (current_ && !current_->IsCanceled()) current_->Cancel();
  cond_.NotifyAll();
  mutex_.Unlock();
  return 0;
}

int YraJobManager::Terminate() {
  if (thread_ != nullptr) {
    thread_->Cancel();
    mutex_.Lock();
    terminating_ = true;
    cond_.NotifyAll();
    mutex_.Unlock();
    thread_->Join();
    delete thread_;
    thread_ = nullptr;
  }
  // Jobs that will never run are completed with the cancel result, so that nobody
  // waits for them forever.
  mutex_.Lock();
  terminating_ = true;
  for (YraJobPtr& job : queue_) cancelAndFinish(job.Get());
  jobLock().Lock();
  queue_.clear();
  jobLock().Unlock();
  mutex_.Unlock();
  return 0;
}

size_t YraJobManager::queued() {
  mutex_.Lock();
  const size_t n = queue_.size();
  mutex_.Unlock();
  return n;
}

bool YraJobManager::isTerminating() {
  mutex_.Lock();
  const bool terminating = terminating_;
  mutex_.Unlock();
  return terminating;
}

void YraJobManager::Run() {
  for (;;) {
    if (YraUT::isShutdownRequested()) return;
    mutex_.Lock();
    if (terminating_) {
      mutex_.Unlock();
      return;
    }
    if (queue_.empty()) {
      cond_.Wait(0);
      mutex_.Unlock();
      continue;
    }
    jobLock().Lock();
    current_ = queue_.front();
    queue_.pop_front();
    jobLock().Unlock();
    YraJob* job = current_.Get();
    mutex_.Unlock();

    if (!job->IsCanceled()) {
      job->Finished(job->Run());
    } else {
      // Cancelled between leaving the queue and here: completed without running.
      job->Finished(result::kCanceled);
    }

    mutex_.Lock();
    jobLock().Lock();
    current_.Reset();
    jobLock().Unlock();
    mutex_.Unlock();
  }
}

// ---- truncate job ----

YraJobTruncate::YraJobTruncate(const TruncateParam& param)
    : YraJob(nullptr), callback_(param.callback), argument_(param.argument), path_(param.path), length_(param.length) {
  // The file is made now, on the requester's thread: created when absent, emptied when
  // present. The job thread only checks the room and sets the length.
  openResult_ = file_.Create(path_.c_str());
}

int YraJobTruncate::Run() {
  if (!file_.IsValid()) return openResult_;
  // Read after the open, so the room the emptied file gave back counts.
  uint64_t free = 0;
  int32_t rc = YraFileUT::getAvailableFreeSpace(free);
  if (rc < 0) return rc;
  if (length_ > free) return result::kNoFreeSpace;
  rc = file_.UfsTruncate(length_);
  const int32_t closed = file_.Close();
  return rc < 0 ? rc : closed;
}

void YraJobTruncate::Cancel() {
  g_mutex.Lock();
  setCanceled();
  file_.UfsCancelTruncate();
  g_mutex.Unlock();
}

void YraJobTruncate::Finished(int result) {
  g_mutex.Lock();
  if (callback_ != nullptr) callback_(IsCanceled() ? result::kCanceled : result, argument_);
  g_mutex.Unlock();
}

namespace {

struct Completion {
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  int result = result::kCanceled;
};

// Wakes the waiter at once: it then need not sleep out the rest of its step.
void complete(int rc, void* argument) {
  auto* record = static_cast<Completion*>(argument);
  std::lock_guard<std::mutex> guard(record->lock);
  record->result = rc;
  record->done = true;
  record->finished.notify_all();
}

}  // namespace

int RequestUfsTruncate(const yrastring& path, uint64_t length, const YraCancel* cancel) {
  Completion record;
  YraJobTruncate::TruncateParam param;
  param.callback = &complete;
  param.argument = &record;
  param.path = path;
  param.length = length;
  YraJobTruncate* made = new YraJobTruncate(param);
  if (made == nullptr) return result::kNoMemory;
  YraJobPtr job(made);
  const int rc = YraJobManager::Enqueue(job);
  if (rc != 0) {
    YraJobManager::Release(job);
    return rc;
  }
  int outcome = result::kCanceled;
  for (;;) {
    if (cancel != nullptr && cancel->IsCanceled() && !job->IsCanceled()) YraJobManager::Cancel(job);
    // Steps of 200 ms for the cancel check; the job's end ends a step early.
    std::unique_lock<std::mutex> lock(record.lock);
    if (!record.done) host::clock::waitUntil(record.finished, lock, host::clock::monotonicUs() + kWaitStepMs * 1000ull);
    if (record.done) {
      outcome = record.result;
      break;
    }
  }
  if (job->IsCanceled() || (cancel != nullptr && cancel->IsCanceled())) outcome = result::kCanceled;
  YraJobManager::Release(job);
  return outcome;
}

}  // namespace yra
