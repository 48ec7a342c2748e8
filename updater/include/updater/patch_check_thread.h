// The two threads of the title-patch check cache.
//
// PatchCheckThread ("PatchChecker::Thread") runs title-patch checks asked for without
// waiting: a first-in first-out queue of at most 64 check parameters, one per title id,
// each run through PatchCheckCache::Check with a fresh checker, so that a queued check is
// cached and reported like a synchronous one. Requests still queued when it stops are
// dropped unrun.
//
// PatchCheckCacheUpdateThread ("CacheUpdate::Thread") wakes every 60 seconds and asks the
// cache to re-check the titles whose entries are about to expire.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "platform/thread.h"
#include "updater/upsrv.h"

namespace tej::Updater::Checker {

class PatchChecker;
class PatchCheckCache;

class PatchCheckThreadBase {
 public:
  PatchCheckThreadBase();  // "PatchCheckerThreadBase", without mutex or condition
  explicit PatchCheckThreadBase(const char* name);
  virtual ~PatchCheckThreadBase();
  PatchCheckThreadBase(const PatchCheckThreadBase&) = delete;
  PatchCheckThreadBase& operator=(const PatchCheckThreadBase&) = delete;

  // Sets the cancel flag and wakes the thread.
  virtual void Cancel();
  virtual void Run() = 0;

  // Starts the kernel thread, named after the object (the kernel keeps 19 characters).
  int32_t Start();
  // Waits for the thread's end; does nothing when it was never started.
  void Join();
  bool IsCanceled() const { return canceled_.load(); }
  const std::string& name() const { return name_; }
  TejPthread thread() const { return thread_; }

 protected:
  int32_t initialize();
  int32_t finalize();
  static void* threadRoutine(void* argument);

  std::string name_;
  TejPthread thread_{};
  bool started_ = false;
  // One lock guards the cancel flag and what a derived thread keeps beside it.
  TejPthreadMutex mutex_ = nullptr;
  TejPthreadCond cond_ = nullptr;
  std::atomic<bool> canceled_{false};  // written under the mutex, read without it
};

class PatchCheckThread : public PatchCheckThreadBase {
 public:
  static constexpr size_t kMaxRequests = 64;

  PatchCheckThread();
  ~PatchCheckThread() override;

  int32_t Initialize(PatchCheckCache* cache);
  int32_t Finalize();
  // Queues a check; a title already queued keeps its place and contents (0 all the same).
  int32_t RequestCheck(const TejUpsrvUpdateCheckGameUpdateParam* param);
  // Takes the oldest request as a fresh check, waiting while the queue is empty;
  // kCancelled when cancelled with nothing queued.
  int32_t GetRequest(TejUpsrvUpdateCheckGameUpdateParam* out);
  // Runs one request through the cache with a fresh checker that Cancel can reach.
  int32_t Check(const TejUpsrvUpdateCheckGameUpdateParam& param, TejUpsrvUpdateCheckGameUpdateResult* result);
  void Run() override;
  // Also cancels the check in flight.
  void Cancel() override;

  size_t queued() const;
  // Diagnostic dumps of the queue and of one request: they print nothing.
  void DumpQueue() const {}
  void print(const TejUpsrvUpdateCheckGameUpdateParam&) const {}

 private:
  PatchCheckCache* cache_ = nullptr;
  PatchChecker* running_ = nullptr;  // the checker of the check in flight
  bool initialized_ = false;
  std::deque<TejUpsrvUpdateCheckGameUpdateParam> queue_;  // oldest first
};

class PatchCheckCacheUpdateThread : public PatchCheckThreadBase {
 public:
  static constexpr uint32_t kPeriodSeconds = 60;

  PatchCheckCacheUpdateThread();
  ~PatchCheckCacheUpdateThread() override;

  int32_t Initialize(PatchCheckCache* cache);
  int32_t Finalize();
  void Run() override;
  // One wait of the given length: 0 when it passed, kCancelled when cancelled, or the
  // platform's error.
  int32_t Wait(uint32_t seconds);
  // The periodic duty: the cache re-checks entries about to expire. kNoProcessor
  // without a cache.
  int32_t CheckExpiredCache();
  // The thread keeps no current title: 0, with title left as it was.
  static int32_t getCurrentTitleId(std::string& title);
  // The parameter of a service-triggered check (only its trigger byte set; the title id
  // is not copied): 0, or kInvalidArgument for an empty title or no output.
  static int32_t getGameUpdateParam(const std::string& titleId, TejUpsrvUpdateCheckGameUpdateParam* out);

  // Completed periods, for tests and diagnostics.
  uint64_t wakes() const { return wakes_.load(); }

 private:
  int32_t waitUntil(uint64_t deadlineUs);

  bool initialized_ = false;
  PatchCheckCache* cache_ = nullptr;
  uint64_t anchorUs_ = 0;  // host monotonic time of Initialize: the periods count from it
  std::atomic<uint64_t> wakes_{0};
};

}  // namespace tej::Updater::Checker
