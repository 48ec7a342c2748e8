/*
 * Runs update checks on background threads that share one way of starting, waiting and cancelling.
 * Requests enter a bounded queue, and one thread takes them in order and hands each to the cache
 * with a checker made for it. The other thread sleeps in fixed periods and asks the cache to
 * refresh entries close to expiry. Each thread object has its own mutex and condition, which guard
 * the cancel flag and wake its wait. Initialize() has to supply the cache before Start(), and
 * Cancel() has to precede Join(), because the loops otherwise go on.
 */
#include "updater/patch_check_thread.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/clock.h"
#include "updater/patch_checker.h"
#include "updater/result.h"

namespace tej::Updater::Checker {

// ---- PatchCheckThreadBase ---------------------------------------------------------

PatchCheckThreadBase::PatchCheckThreadBase() : name_("PatchCheckerThreadBase") {}

PatchCheckThreadBase::PatchCheckThreadBase(const char* name) : name_(name) { initialize(); }

PatchCheckThreadBase::~PatchCheckThreadBase() { finalize(); }

int32_t PatchCheckThreadBase::initialize() {
  if (int32_t r = tejPthreadMutexInit(&mutex_, nullptr, name_.c_str()); r != 0) {
    mutex_ = nullptr;
    return r;
  }
  // If the condition cannot be made, the mutex is given back too. Both handles are then null,
  // which is what Start() tests before it agrees to run.
  if (int32_t r = tejPthreadCondInit(&cond_, nullptr, name_.c_str()); r != 0) {
    cond_ = nullptr;
    tejPthreadMutexDestroy(&mutex_);
    mutex_ = nullptr;
    return r;
  }
  return result::kOk;
}

int32_t PatchCheckThreadBase::finalize() {
  int32_t r = result::kOk;
  // The condition goes before the mutex its waiters use. Each handle is nulled once destroyed, so
  // a second call finds nothing to do and returns kOk.
  if (cond_ != nullptr) {
    r = tejPthreadCondDestroy(&cond_);
    cond_ = nullptr;
  }
  if (mutex_ != nullptr) {
    r = tejPthreadMutexDestroy(&mutex_);
    mutex_ = nullptr;
  }
  return r;
}

int32_t PatchCheckThreadBase::Start() {
  // Without its lock and condition the thread could neither wait nor be stopped.
  if (mutex_ == nullptr || cond_ == nullptr) return result::kNoProcessor;
  if (started_) return result::kNotParsed;
  int32_t r = tejPthreadCreate(&thread_, nullptr, &PatchCheckThreadBase::threadRoutine, this, name_.c_str());
  // Set only when the thread really exists, so Join() never waits on a handle that was not filled
  // in.
  started_ = r == 0;
  return r;
}

void* PatchCheckThreadBase::threadRoutine(void* argument) {
  static_cast<PatchCheckThreadBase*>(argument)->Run();
  return nullptr;
}

void PatchCheckThreadBase::Join() {
  if (!started_) return;
  tejPthreadJoin(thread_, nullptr);
  started_ = false;
}

void PatchCheckThreadBase::Cancel() {
  if (mutex_ == nullptr || cond_ == nullptr) {
    canceled_.store(true);
    return;
  }
  // A waiter tests the flag and goes to sleep under this same lock. Setting the flag without it
  // could let the signal fall between the test and the sleep, and the thread would sleep on.
  tejPthreadMutexLock(&mutex_);
  canceled_.store(true);
  tejPthreadCondSignal(&cond_);
  tejPthreadMutexUnlock(&mutex_);
}

// ---- PatchCheckThread -------------------------------------------------------------

PatchCheckThread::PatchCheckThread() : PatchCheckThreadBase("PatchChecker::Thread") {}

PatchCheckThread::~PatchCheckThread() = default;

// The cache is borrowed: it is kept as a plain pointer and not deleted here, so it must outlive
// the running thread.
int32_t PatchCheckThread::Initialize(PatchCheckCache* cache) {
  if (initialized_) return result::kNotParsed;
  if (cache == nullptr) return result::kInvalidArgument;
  cache_ = cache;
  queue_.clear();
  initialized_ = true;
  return result::kOk;
}

// Changes queue_ and cache_ without taking the lock, so the thread must have been joined first.
int32_t PatchCheckThread::Finalize() {
  if (!initialized_) return result::kNotParsed;
  queue_.clear();
  cache_ = nullptr;
  initialized_ = false;
  return result::kOk;
}

int32_t PatchCheckThread::RequestCheck(const TejUpsrvUpdateCheckGameUpdateParam* param) {
  if (param == nullptr || mutex_ == nullptr) return result::kInvalidArgument;
  tejPthreadMutexLock(&mutex_);
  int32_t r = result::kOk;
  // Only the title id decides whether a request is a duplicate. A second request for the same
  // title with another appVersion is therefore dropped, and the caller still gets kOk.
  const bool queued = std::any_of(queue_.begin(), queue_.end(), [param](const TejUpsrvUpdateCheckGameUpdateParam& q) {
    return std::strncmp(q.titleId, param->titleId, sizeof q.titleId) == 0;
  });
  // Duplicates are tested before the size, so a full queue still answers kOk for a title it
  // already holds and kPatchQueueFull only for a new one.
  if (queued) {
    // The queued request keeps its place and its contents.
  } else if (queue_.size() >= kMaxRequests) {
    r = result::kPatchQueueFull;
  } else {
    queue_.push_back(*param);
    tejPthreadCondSignal(&cond_);
  }
  tejPthreadMutexUnlock(&mutex_);
  return r;
}

int32_t PatchCheckThread::GetRequest(TejUpsrvUpdateCheckGameUpdateParam* out) {
  if (out == nullptr) return result::kInvalidArgument;
  tejPthreadMutexLock(&mutex_);
  // The queue is tested before the flag, so a cancelled thread can still be handed a waiting
  // request. Run() looks at the flag again after this call and drops it.
  while (queue_.empty()) {
    if (canceled_.load()) {
      tejPthreadMutexUnlock(&mutex_);
      return result::kCancelled;
    }
    tejPthreadCondWait(&cond_, &mutex_);
  }
  *out = queue_.front();
  queue_.pop_front();
  tejPthreadMutexUnlock(&mutex_);
  // A queued request always runs as a fresh check.
  out->byServiceTrigger = 0;
  out->cacheMode = 0;
  return result::kOk;
}

int32_t PatchCheckThread::Check(const TejUpsrvUpdateCheckGameUpdateParam& param,
                                TejUpsrvUpdateCheckGameUpdateResult* result) {
  // Each request gets a new checker, because a checker that was cancelled once refuses all later
  // checks.
  PatchChecker checker(cache_ != nullptr ? cache_->gameUpdateApi() : GameUpdateApi::real());
  int32_t r = result::kOk;
  bool recorded = false;
  // Testing the flag and publishing the checker is one step under the lock. Cancel() either set
  // the flag earlier, and the check does not start, or comes later and finds running_ to abort.
  tejPthreadMutexLock(&mutex_);
  if (canceled_.load()) {
    r = result::kCancelled;
  } else if (running_ != nullptr) {
    r = result::kNoProcessor;
  } else {
    running_ = &checker;
    recorded = true;
  }
  tejPthreadMutexUnlock(&mutex_);
  if (!recorded) return r;

  r = cache_ != nullptr ? cache_->Check(checker, &param, result) : result::kNoProcessor;
  // The checker must not be reachable by Cancel once it is gone.
  tejPthreadMutexLock(&mutex_);
  running_ = nullptr;
  tejPthreadMutexUnlock(&mutex_);
  return r;
}

void PatchCheckThread::Run() {
  if (IsCanceled()) return;
  for (;;) {
    TejUpsrvUpdateCheckGameUpdateParam param{};
    const int32_t r = GetRequest(&param);
    if (IsCanceled()) return;
    if (r == 0) {
      // The cache has stored and reported the outcome.
      TejUpsrvUpdateCheckGameUpdateResult result{};
      Check(param, &result);
    }
    if (IsCanceled()) return;
  }
}

void PatchCheckThread::Cancel() {
  // The base call sets the flag and wakes a waiting thread first. Only then is a running checker
  // looked up, so no new one can be registered after that lookup.
  PatchCheckThreadBase::Cancel();
  if (mutex_ == nullptr) return;
  tejPthreadMutexLock(&mutex_);
  if (running_ != nullptr) running_->Cancel();
  tejPthreadMutexUnlock(&mutex_);
}

size_t PatchCheckThread::queued() const {
  if (mutex_ == nullptr) return 0;
  TejPthreadMutex m = mutex_;
  tejPthreadMutexLock(&m);
  const size_t n = queue_.size();
  tejPthreadMutexUnlock(&m);
  return n;
}

// ---- PatchCheckCacheUpdateThread --------------------------------------------------

PatchCheckCacheUpdateThread::PatchCheckCacheUpdateThread() : PatchCheckThreadBase("CacheUpdate::Thread") {}

PatchCheckCacheUpdateThread::~PatchCheckCacheUpdateThread() {
  if (initialized_) Finalize();
}

int32_t PatchCheckCacheUpdateThread::Initialize(PatchCheckCache* cache) {
  if (initialized_) return result::kNotParsed;
  if (cache == nullptr) return result::kInvalidArgument;
  cache_ = cache;
  // Run() counts its periods from this moment, not from the start of the thread.
  anchorUs_ = host::clock::monotonicUs();
  initialized_ = true;
  return result::kOk;
}

int32_t PatchCheckCacheUpdateThread::Finalize() {
  if (!initialized_) return result::kNotParsed;
  cache_ = nullptr;
  initialized_ = false;
  return result::kOk;
}

int32_t PatchCheckCacheUpdateThread::Wait(uint32_t seconds) {
  // The cast widens before multiplying: 5000 seconds are 5000000000 microseconds, more than 32
  // bits hold.
  return waitUntil(host::clock::monotonicUs() + uint64_t(seconds) * 1000000u);
}

int32_t PatchCheckCacheUpdateThread::waitUntil(uint64_t deadlineUs) {
  if (mutex_ == nullptr || cond_ == nullptr) return result::kNoProcessor;
  int32_t r = result::kOk;
  tejPthreadMutexLock(&mutex_);
  // An early or spurious wake-up waits only for what is left of the one deadline.
  while (!canceled_.load()) {
    const uint64_t now = host::clock::monotonicUs();
    if (now >= deadlineUs) break;
    // The timed wait takes 32 bits of microseconds, about 4295 seconds. A wait of 7200 seconds
    // therefore takes two rounds, the second for the remaining 2905 or so.
    const uint64_t left = std::min<uint64_t>(deadlineUs - now, UINT32_MAX);
    const int32_t w = tejPthreadCondTimedwait(&cond_, &mutex_, uint32_t(left));
    // A timeout is no error here; the loop reads the clock again and decides by the deadline.
    if (w != 0 && w != TEJ_KERNEL_ERROR_ETIMEDOUT) {
      r = w;
      break;
    }
  }
  // Cancellation wins even when the deadline has passed as well.
  if (r == 0 && canceled_.load()) r = result::kCancelled;
  tejPthreadMutexUnlock(&mutex_);
  return r;
}

void PatchCheckCacheUpdateThread::Run() {
  if (IsCanceled()) return;
  constexpr uint64_t kPeriodUs = uint64_t(kPeriodSeconds) * 1000000u;
  // The periods follow the moment the thread was set up, not how late it got to run; a
  // clock that jumped ahead gives one wake, not one per missed period.
  uint64_t deadline = anchorUs_ + kPeriodUs;
  for (;;) {
    const int32_t r = waitUntil(deadline);
    if (IsCanceled()) return;
    if (r != 0) {
      // A wait that fails would fail again at once: stop rather than spin.
      std::printf("[ERROR]PatchCheckCacheUpdateThread wait : %x\n", unsigned(r));
      return;
    }
    const uint64_t now = host::clock::monotonicUs();
    // With period P and the anchor at 0, a wake at 1.2P sets the next deadline to 2P, so the
    // lateness does not add up. A wake at 3.5P finds 2P already past and moves on to 4.5P.
    deadline += kPeriodUs;
    if (deadline <= now) deadline = now + kPeriodUs;
    CheckExpiredCache();
    wakes_.fetch_add(1);
  }
}

int32_t PatchCheckCacheUpdateThread::CheckExpiredCache() {
  if (cache_ == nullptr) return result::kNoProcessor;
  cache_->RefreshNearlyExpired();
  return result::kOk;
}

int32_t PatchCheckCacheUpdateThread::getCurrentTitleId(std::string&) { return result::kOk; }

int32_t PatchCheckCacheUpdateThread::getGameUpdateParam(const std::string& titleId,
                                                        TejUpsrvUpdateCheckGameUpdateParam* out) {
  if (titleId.empty() || out == nullptr) return result::kInvalidArgument;
  *out = TejUpsrvUpdateCheckGameUpdateParam{};
  out->byServiceTrigger = 1;
  return result::kOk;
}

}  // namespace tej::Updater::Checker
