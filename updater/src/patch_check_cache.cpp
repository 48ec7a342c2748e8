/*
 * Keeps the latest title-patch answer for each title in memory and lets it stand in for a server
 * check while it is fresh. A check runs through a checker, reports an event, is stored, and may go
 * on to the dispatcher; reads take a copy of the stored entry and judge its age and version again.
 * The entry list is guarded by one mutex. Two threads work on the cache, and they must start after
 * the mutex exists and end before it is destroyed. Until initialization has succeeded, the public
 * calls do no work.
 */
#include <cstring>
#include <new>
#include <vector>

#include "platform/registry.h"
#include "updater/patch_check_thread.h"
#include "updater/patch_checker.h"
#include "updater/registry_keys.h"
#include "updater/result.h"

namespace tej::Updater::Checker {
namespace {

// Option bits of a title-patch check parameter.
constexpr uint32_t kOptionIgnoreSkipSwitch = 1u << 1;  // check even when the registry skips checks
constexpr uint32_t kOptionDispatch = 1u << 2;          // hand a positive result to the dispatcher

// Ids that agree in their first 13 characters count as one title; the comparison ends sooner at a
// terminator.
bool sameTitle(const char* a, const char* b) { return std::strncmp(a, b, 13) == 0; }

}  // namespace

// Yields an empty pointer when memory runs out. The cache returned still needs Initialize before
// use.
std::unique_ptr<PatchCheckCachePort> NewPatchCheckCache(UpdateTaskDispatcher* dispatcher) {
  return std::unique_ptr<PatchCheckCachePort>(new (std::nothrow) PatchCheckCache(dispatcher));
}

PatchCheckCache::PatchCheckCache(UpdateTaskDispatcher* dispatcher, PatchCheckEventSink events,
                                 const GameUpdateApi& api)
    : dispatcher_(dispatcher), events_(events), api_(api) {}

PatchCheckCache::~PatchCheckCache() {
  if (initialized_.load()) Finalize();
}

void PatchCheckCache::lock() const { tejPthreadMutexLock(&mutex_); }
void PatchCheckCache::unlock() const { tejPthreadMutexUnlock(&mutex_); }

// Brings up the mutex, then the worker, then the periodic thread that queues work for it. The flag
// is set last, so a refresh that runs earlier queues nothing.
int32_t PatchCheckCache::Initialize() {
  if (initialized_.load()) return result::kNotParsed;
  entries_.clear();
  if (int32_t r = tejPthreadMutexInit(&mutex_, nullptr, "PatchChecker::Cache"); r != 0) {
    mutex_ = nullptr;
    return r;
  }
  int32_t r = result::kOk;
  worker_ = new (std::nothrow) PatchCheckThread();
  if (worker_ == nullptr) r = result::kNoProcessor;
  if (r == 0) r = worker_->Initialize(this);
  if (r == 0) r = worker_->Start();
  if (r == 0) {
    periodic_ = new (std::nothrow) PatchCheckCacheUpdateThread();
    if (periodic_ == nullptr) r = result::kNoProcessor;
  }
  if (r == 0) r = periodic_->Initialize(this);
  if (r == 0) r = periodic_->Start();
  // Any failed step lands here, and the threads must end before the mutex they may lock is
  // destroyed.
  if (r != 0) {
    stopThreads();
    tejPthreadMutexDestroy(&mutex_);
    mutex_ = nullptr;
    return r;
  }
  initialized_.store(true);
  return result::kOk;
}

namespace {

// Stops a thread of the cache: cancel, wait for its end, detach it, delete it.
template <class T>
void stopThread(T*& thread) {
  // Initialize can fail before both threads exist, so a null pointer is passed over.
  if (thread == nullptr) return;
  thread->Cancel();
  thread->Join();
  thread->Finalize();
  delete thread;
  thread = nullptr;
}

}  // namespace

void PatchCheckCache::stopThreads() {
  // The periodic thread first: it queues work for the worker.
  stopThread(periodic_);
  stopThread(worker_);
}

// The caller must hold the mutex. Stopping at the first match is enough because store erases a
// title's entry before adding a new one, which leaves at most one per title.
void PatchCheckCache::eraseLocked(const char* titleId) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (sameTitle(it->titleId, titleId)) {
      entries_.erase(it);
      return;
    }
  }
}

// The threads are stopped while the mutex still exists. The cache ends up closed even if
// destroying the mutex fails; that code is only passed back. No other call may be running on the
// cache meanwhile.
int32_t PatchCheckCache::Finalize() {
  if (!initialized_.load()) return result::kNotParsed;
  stopThreads();
  int32_t r = tejPthreadMutexDestroy(&mutex_);
  mutex_ = nullptr;
  entries_.clear();
  initialized_.store(false);
  return r;
}

std::unique_ptr<PatchCheckerPort> PatchCheckCache::NewChecker() {
  return std::unique_ptr<PatchCheckerPort>(new (std::nothrow) PatchChecker(api_));
}

int32_t PatchCheckCache::Check(PatchCheckerPort* checker, const TejUpsrvUpdateCheckGameUpdateParam* param,
                               TejUpsrvUpdateCheckGameUpdateResult* result) {
  // The cast yields null both for a null checker and for another implementation of the port, so
  // both are refused.
  auto* own = dynamic_cast<PatchChecker*>(checker);
  if (own == nullptr) return result::kInvalidArgument;
  return Check(*own, param, result);
}

// The return value tells whether the answer was stored, not whether the check succeeded: a failed
// check that is stored returns kOk, with its own code in resultCode. A skipped check leaves a
// cleared result, no event and no entry.
int32_t PatchCheckCache::Check(PatchChecker& checker, const TejUpsrvUpdateCheckGameUpdateParam* param,
                               TejUpsrvUpdateCheckGameUpdateResult* result) {
  if (!initialized_.load()) return result::kNotParsed;
  if (param == nullptr || result == nullptr) return result::kInvalidArgument;
  if (doSkipPatchCheck(param)) {
    *result = {};
    return result::kOk;
  }

  const int32_t r = checker.Check(param, result);
  // The check's own code travels in the result record, the event and the entry.
  result->resultCode = r;

  TejUpsrvUpdateCheckCallbackEvent event{};
  event.type = TEJ_UPSRV_EVENT_TITLE_CHECK_DONE;
  event.result = r;
  event.gameUpdateParam = *param;
  event.gameUpdateResult = *result;
  // The event goes out before the entry is stored, so a handler that reads the cache here still
  // finds the previous state.
  if (events_ != nullptr) events_(&event);

  // A failed check is stored too and replaces the title's earlier answer. Keeping the parameter
  // lets RefreshNearlyExpired repeat the check.
  const int32_t stored = store(param->titleId, param, result);

  // This does not depend on the store having worked.
  if ((param->optionFlags & kOptionDispatch) != 0 && result->status != 0 && dispatcher_ != nullptr)
    dispatcher_->PushTask(&checker, param);  // its outcome does not change the check's
  return stored;
}

int32_t PatchCheckCache::Get(const TejUpsrvUpdateCheckGameUpdateParam* param,
                             TejUpsrvUpdateCheckGameUpdateResult* result) {
  if (!initialized_.load()) return result::kNotParsed;
  if (param == nullptr || result == nullptr) return result::kInvalidArgument;
  *result = {};
  if (doSkipPatchCheck(param)) return result::kOk;

  PatchCheckCacheEntry entry{};
  if (int32_t r = find(param->titleId, &entry); r != 0) return r;
  // An entry older than a day (or dated after now) no longer answers for the server.
  if (!isValidCache(entry)) return result::kPatchEntryExpired;
  copy(entry, result);

  // Five characters are the most accepted, as in "01.05". On refusal the result has already been
  // filled from the entry.
  if (::strnlen(result->latestVersion, sizeof result->latestVersion) > 5 ||
      ::strnlen(param->appVersion, sizeof param->appVersion) > 5)
    return result::kBadParam;
  uint32_t installed = 0;
  uint32_t latest = 0;
  convertAppVersion(param->appVersion, sizeof param->appVersion, &installed);
  convertAppVersion(result->latestVersion, sizeof result->latestVersion, &latest);
  // The title may have been updated since the check. Installed "01.05" reads as 105 and latest
  // "01.04" as 104, so the stored status is dropped to 0; otherwise it stands.
  if (installed >= latest) result->status = 0;
  return result::kOk;
}

// The entry gets no parameter, so the periodic refresh passes it over.
int32_t PatchCheckCache::Update(const char* titleId, const TejUpsrvUpdateCheckGameUpdateResult* result) {
  return store(titleId, nullptr, result);
}

int32_t PatchCheckCache::store(const char* titleId, const TejUpsrvUpdateCheckGameUpdateParam* param,
                               const TejUpsrvUpdateCheckGameUpdateResult* result) {
  if (!initialized_.load()) return result::kNotParsed;
  if (titleId == nullptr || result == nullptr) return result::kInvalidArgument;
  PatchCheckCacheEntry entry{};
  std::strncpy(entry.titleId, titleId, sizeof entry.titleId - 1);
  // A clock failure returns before the list is touched, so an older entry survives.
  if (int32_t r = tejRtcGetCurrentTick(&entry.checkTime); r != 0) return r;
  copy(*result, &entry);
  if (param != nullptr) {
    entry.hasParam = true;
    entry.param = *param;
  }
  // Erasing and adding under one lock keeps readers from seeing the title missing in between.
  lock();
  eraseLocked(entry.titleId);
  entries_.push_front(entry);
  unlock();
  return result::kOk;
}

int32_t PatchCheckCache::Clear(const char* titleId) {
  if (!initialized_.load()) return result::kNotParsed;
  if (titleId == nullptr) return result::kInvalidArgument;
  lock();
  eraseLocked(titleId);
  unlock();
  return result::kOk;
}

int32_t PatchCheckCache::ClearAll() {
  if (!initialized_.load()) return result::kNotParsed;
  lock();
  entries_.clear();
  unlock();
  return result::kOk;
}

int32_t PatchCheckCache::RequestCheck(const TejUpsrvUpdateCheckGameUpdateParam* param) {
  if (!initialized_.load()) return result::kNotParsed;
  if (param == nullptr) return result::kInvalidArgument;
  if (worker_ == nullptr) return result::kNoProcessor;
  return worker_->RequestCheck(param);
}

// The cache keeps no log of its own: a dump writes nothing.
void PatchCheckCache::DumpCache() {}

// Parameters are copied out under the lock and queued after its release, so the list may change
// while the worker is called. The return value counts the requests the worker accepted.
int32_t PatchCheckCache::RefreshNearlyExpired() {
  if (!initialized_.load() || worker_ == nullptr) return 0;
  std::vector<TejUpsrvUpdateCheckGameUpdateParam> due;
  lock();
  for (const PatchCheckCacheEntry& e : entries_) {
    // Both tests are needed: an entry dated two days ahead has an expiry far off and is not nearly
    // expired, yet it is not valid.
    if (e.hasParam && !doSkipPatchCheck(&e.param) && (isNearlyExpired(e) || !isValidCache(e))) due.push_back(e.param);
  }
  unlock();
  int32_t queued = 0;
  for (TejUpsrvUpdateCheckGameUpdateParam p : due) {
    // A refresh keeps the answer current; it starts no download of its own.
    p.optionFlags &= ~kOptionDispatch;
    p.cacheMode = 0;
    if (worker_->RequestCheck(&p) == 0) ++queued;
  }
  return queued;
}

// Expired entries count too, since expiry alone removes nothing.
int32_t PatchCheckCache::GetNumOfCacheEntry() const {
  if (!initialized_.load()) return result::kNotParsed;
  lock();
  const int32_t n = int32_t(entries_.size());
  unlock();
  return n;
}

// No request list is kept beside the worker's queue.
int32_t PatchCheckCache::GetNumOfRequest() const {
  if (!initialized_.load()) return result::kNotParsed;
  return 0;
}

// Hands out a copy, so the caller can use it after the unlock. Age is not judged here; a miss
// leaves the output cleared.
int32_t PatchCheckCache::find(const char* titleId, PatchCheckCacheEntry* out) const {
  if (titleId == nullptr || out == nullptr) return result::kInvalidArgument;
  *out = {};
  if (!initialized_.load()) return result::kNotParsed;
  int32_t r = result::kCacheEmpty;
  lock();
  for (const PatchCheckCacheEntry& e : entries_) {
    if (sameTitle(e.titleId, titleId)) {
      *out = e;
      r = result::kOk;
      break;
    }
  }
  unlock();
  return r;
}

// An unreadable clock counts as not valid. The division drops part seconds, so with a validity of
// one day an age of 86399.9 seconds still passes and 86400 does not.
bool PatchCheckCache::isValidCache(const PatchCheckCacheEntry& entry) {
  TejRtcTick now = 0;
  if (tejRtcGetCurrentTick(&now) != 0) return false;
  // Keeps the subtraction below from going under zero.
  if (entry.checkTime > now) return false;
  return (now - entry.checkTime) / tejRtcGetTickResolution() < uint64_t(kValiditySeconds);
}

// Clock errors answer true here, so doubt leads to a refresh.
bool PatchCheckCache::isNearlyExpired(const PatchCheckCacheEntry& entry) {
  TejRtcTick now = 0;
  TejRtcTick expiry = 0;
  if (tejRtcGetCurrentTick(&now) != 0) return true;
  if (tejRtcTickAddSeconds(&expiry, &entry.checkTime, kValiditySeconds) != 0) return true;
  if (expiry < now) return true;
  return (expiry - now) / tejRtcGetTickResolution() < uint64_t(kNearlyExpiredSeconds);
}

bool PatchCheckCache::IsNearlyExpired(const TejUpsrvUpdateCheckGameUpdateParam* param) const {
  if (!initialized_.load() || param == nullptr) return false;
  PatchCheckCacheEntry entry{};
  // A title without an entry is reported as due.
  if (find(param->titleId, &entry) != 0) return true;
  return isNearlyExpired(entry);
}

// The option bit overrides the registry. Skipping needs a successful read of exactly 1; a failed
// read lets the check go on.
bool PatchCheckCache::doSkipPatchCheck(const TejUpsrvUpdateCheckGameUpdateParam* param) {
  if (param != nullptr && (param->optionFlags & kOptionIgnoreSkipSwitch) != 0) return false;
  int32_t v = 0;
  return tejRegMgrGetInt(kRegKeySkipPatchCheck, &v) == 0 && v == 1;
}

// Reads the digits from right to left and ignores dots: "01.05" gives 5 + 0 + 100 + 0 = 105, and
// empty text gives 0. Since dots carry no weight, "1.5" gives 15, so compared versions must use
// the same digit layout. On error the output is untouched.
int32_t PatchCheckCache::convertAppVersion(const char* text, size_t maxLength, uint32_t* out) {
  if (text == nullptr || out == nullptr) return result::kInvalidArgument;
  const size_t n = ::strnlen(text, maxLength);
  // The length must leave room for a terminator, so a buffer filled to its end is refused.
  if (maxLength == 0 || n > maxLength - 1) return result::kBadParam;
  uint32_t value = 0;
  uint32_t scale = 1;
  for (size_t i = n; i-- > 0;) {
    if (text[i] == '.') continue;
    value += uint32_t(text[i] - '0') * scale;
    scale *= 10;
  }
  *out = value;
  return result::kOk;
}

void PatchCheckCache::copy(const PatchCheckCacheEntry& from, TejUpsrvUpdateCheckGameUpdateResult* to) {
  to->status = from.status;
  std::memcpy(to->latestVersion, from.latestVersion, sizeof to->latestVersion);
  to->requiredSystemVersion = from.requiredSystemVersion;
  to->flags = from.flags;
  to->resultCode = from.result;
}

// Title, time and parameter are left to store. The version arrays on both sides must be the same
// size, as the copy takes the target's size.
void PatchCheckCache::copy(const TejUpsrvUpdateCheckGameUpdateResult& from, PatchCheckCacheEntry* to) {
  to->status = from.status;
  std::memcpy(to->latestVersion, from.latestVersion, sizeof to->latestVersion);
  to->requiredSystemVersion = from.requiredSystemVersion;
  to->flags = from.flags;
  to->result = from.resultCode;
}

}  // namespace tej::Updater::Checker
