// The controllers' porting layers over the thread layer and the host clock.
#include "netctl_porting.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "host/clock.h"

namespace {

// Gives two controllers the same set of primitives. Thread calls pass straight to the platform
// layer, while semaphores and event flags are built here from a mutex, a count or bit set, and a
// condition. A semaphore keeps all its state in the caller's struct. Event flags live in a
// PortingLayer, one static object per controller, whose init must succeed before any flag call
// does anything but fail. Setting a flag changes its bits under the table mutex and wakes the
// sleepers in take, which tests and consumes bits under that same mutex.
constexpr uint64_t kNoDeadline = UINT64_MAX;

// Turns a relative time-out into an absolute time once, so a wait loop that wakes early and sleeps
// again does not start its time-out afresh. With the clock at 5,000,000 and a time-out of 250 the
// deadline is 5,000,250.
uint64_t deadlineFor(const uint32_t* timeoutUs) {
  // Null and 0 both mean no limit, so a time-out of 0 is not a way to test without sleeping; the
  // poll calls do that.
  if (timeoutUs == nullptr || *timeoutUs == 0) return kNoDeadline;
  return host::clock::monotonicUs() + *timeoutUs;
}

struct EventFlagSlot {
  int32_t id;  // 0 free, TEJ_NC_EVENT_FLAG_DELETED deleted, else slot index plus 1
  char name[TEJ_NC_EVENT_FLAG_NAME_MAX + 1];
  uint64_t bits;
};

// One layer's data. The table mutex guards the slots; the condition wakes every
// waiter of the layer on each set (each waiter then looks at its own flag's bits).
class PortingLayer {
 public:
  // Keeps the pointer without copying the text, so the name must live as long as the layer; both
  // layers pass string literals.
  explicit PortingLayer(const char* mutexName) : mutexName_(mutexName) {}

  // Builds the mutex first, then the condition, and undoes the mutex if the condition fails, so
  // that start can be tried again. started_ goes up last, once the slots are ready for use.
  int32_t init() {
    if (started_) return -1;
    const int32_t rc = tejNcPthreadMutexInit(&table_, mutexName_);
    if (rc != 0) return rc;
    if (host::clock::condInit(&wake_) != 0) {
      tejPthreadMutexDestroy(&table_);
      return -1;
    }
    // Zeroing the ids also frees the slots marked deleted, which create would otherwise keep
    // skipping.
    std::memset(slots_, 0, sizeof slots_);
    count_ = 0;
    started_ = true;
    return 0;
  }

  // Stopping a layer that is not running counts as success. started_ drops before the condition
  // and mutex are destroyed, so calls that begin afterwards return -1 instead of using them.
  int32_t term() {
    if (!started_) return 0;
    started_ = false;
    pthread_cond_destroy(&wake_);
    return tejPthreadMutexDestroy(&table_);
  }

  // Takes the first slot whose id is 0. On a fresh layer the first call gives id 1 and the second
  // id 2. If id 1 is then deleted, count_ falls to 1 but slot 0 holds -1, so the scan finds
  // nothing and the result is still -1.
  int32_t create(int32_t* id, const char* name) {
    if (!started_ || id == nullptr) return -1;
    if (tejPthreadMutexLock(&table_) != 0) return -1;
    int32_t rc = -1;
    if (count_ < TEJ_NC_EVENT_FLAG_SLOTS) {
      for (int i = 0; i < TEJ_NC_EVENT_FLAG_SLOTS; ++i) {
        EventFlagSlot& s = slots_[i];
        if (s.id != 0) continue;
        s.id = i + 1;
        std::memset(s.name, 0, sizeof s.name);
        // At most 16 characters are copied into a zeroed field of 17, so a name cut short still
        // ends in a NUL. A null name leaves the field empty.
        if (name != nullptr) std::strncpy(s.name, name, TEJ_NC_EVENT_FLAG_NAME_MAX);
        s.bits = 0;
        ++count_;
        *id = s.id;
        rc = 1;
        break;
      }
    }
    tejPthreadMutexUnlock(&table_);
    return rc;
  }

  int32_t remove(int32_t id) {
    if (!started_) return -1;
    if (tejPthreadMutexLock(&table_) != 0) return -1;
    if (EventFlagSlot* s = find(id)) {
      std::memset(s, 0, sizeof *s);
      // Must follow the wipe, which leaves id 0 and would mark the slot as free.
      s->id = TEJ_NC_EVENT_FLAG_DELETED;
      --count_;
      // A waiter of the deleted flag wakes and gives up.
      pthread_cond_broadcast(&wake_);
    }
    tejPthreadMutexUnlock(&table_);
    return 0;
  }

  // Bits pile up until a poll or wait takes them: setting 0x1 and then 0x4 with nobody waiting
  // leaves 0x5. All sleepers are woken because one condition serves every flag of the layer, and a
  // single signal could go to a waiter of the other flag.
  int32_t set(int32_t id, uint64_t bits) {
    return update(id, [&](EventFlagSlot& s) {
      s.bits |= bits;
      pthread_cond_broadcast(&wake_);
    });
  }

  // The mask names the bits to keep: with bits 0x7, a mask of ~0x2 leaves 0x5 and a mask of 0
  // leaves none. Nobody is woken, since removing bits cannot satisfy a waiter.
  int32_t clear(int32_t id, uint64_t mask) {
    return update(id, [&](EventFlagSlot& s) { s.bits &= mask; });
  }

  int32_t poll(int32_t id, uint64_t pattern, uint64_t* result) { return take(id, pattern, result, nullptr, false); }

  int32_t wait(int32_t id, uint64_t pattern, uint64_t* result, const uint32_t* timeoutUs) {
    return take(id, pattern, result, timeoutUs, true);
  }

 private:
  // The slot holding id, under the table mutex.
  EventFlagSlot* find(int32_t id) {
    // Checked before the id is used as an index. It also turns away -1, so a deleted slot cannot
    // be reached through its own mark.
    if (id < 1 || id > TEJ_NC_EVENT_FLAG_SLOTS) return nullptr;
    EventFlagSlot& s = slots_[id - 1];
    return s.id == id ? &s : nullptr;
  }

  // Runs fn on the slot with the table mutex held, so fn may change the bits without locking. fn
  // is not called when no slot holds the id.
  template <typename Fn>
  int32_t update(int32_t id, Fn fn) {
    if (!started_) return -1;
    if (tejPthreadMutexLock(&table_) != 0) return -1;
    EventFlagSlot* s = find(id);
    if (s != nullptr) fn(*s);
    tejPthreadMutexUnlock(&table_);
    return s != nullptr ? 0 : -1;
  }

  // Takes the bits of pattern that are set. A poll (block false) gives -1 when none
  // are; a wait sleeps until some are or the deadline passes, then gives 0.
  int32_t take(int32_t id, uint64_t pattern, uint64_t* result, const uint32_t* timeoutUs, bool block) {
    // A wait for no bit at all could never end.
    if (!started_ || (block && pattern == 0)) return -1;
    // Worked out before the lock, so time spent waiting for the mutex counts against the time-out.
    const uint64_t deadline = block ? deadlineFor(timeoutUs) : 0;
    if (tejPthreadMutexLock(&table_) != 0) return -1;
    EventFlagSlot* s = find(id);
    int32_t rc = s != nullptr ? 0 : -1;
    uint64_t matched = 0;
    // One matching bit is enough; the pattern need not be complete. Bits 0x3 against pattern 0x6
    // match as 0x2. A poll leaves on the first pass.
    while (s != nullptr) {
      matched = s->bits & pattern;
      if (matched != 0 || !block) break;
      // Each return, a polling slice's end included, looks at the bits again, so a set
      // that lands while a slice ends is never missed.
      const int w = host::clock::condWaitUntil(&wake_, table_, deadline);
      // The mutex was free during the sleep, so the slot may have been deleted. Its address does
      // not change then, but its id becomes -1, so find returns null and differs from s.
      if (find(id) != s || (w != 0 && w != ETIMEDOUT)) {
        rc = -1;  // deleted while waiting, or the wait itself failed
        break;
      }
      if (w == ETIMEDOUT) {
        // A set can land just as the time runs out, so the bits are read once more under the
        // mutex. If none match, rc stays 0 and matched is 0, which is how the caller tells a
        // time-out from a hit.
        matched = s->bits & pattern;
        break;
      }
    }
    if (rc == 0 && !block && matched == 0) rc = -1;
    if (rc == 0) {
      // Only the matched bits are consumed: bits 0x3 with pattern 0x6 report 0x2 and leave 0x1 for
      // a later call.
      s->bits &= ~matched;
      if (result != nullptr) *result = matched;
    }
    tejPthreadMutexUnlock(&table_);
    return rc;
  }

  const char* mutexName_;
  // Atomic because the methods test it before they hold the table mutex.
  std::atomic<bool> started_{false};
  TejPthreadMutex table_ = nullptr;
  pthread_cond_t wake_{};
  int32_t count_ = 0;
  EventFlagSlot slots_[TEJ_NC_EVENT_FLAG_SLOTS] = {};
};

// The layer is built on first use, and C++ makes that initialisation thread-safe. It still needs
// init before its flags work.
PortingLayer& ncLayer() {
  static PortingLayer layer("TejNetCtlEventFlag");
  return layer;
}

PortingLayer& nacLayer() {
  static PortingLayer layer("TejNetApctlEventFlag");
  return layer;
}

}  // namespace

// ---- Shared bodies (the tejNc family; the tejNac family forwards to them) ------------

int32_t tejNcPthreadCreate(TejPthread* thread, const TejPthreadAttr* attr, TejPthreadEntry entry, void* arg,
                           const char* name) {
  return tejPthreadCreate(thread, attr, entry, arg, name);
}
int32_t tejNcPthreadJoin(TejPthread thread, void** result) { return tejPthreadJoin(thread, result); }
void tejNcPthreadExit(void* value) { tejPthreadExit(value); }
int32_t tejNcPthreadAttrInit(TejPthreadAttr* attr) { return tejPthreadAttrInit(attr); }
int32_t tejNcPthreadAttrDestroy(TejPthreadAttr* attr) { return tejPthreadAttrDestroy(attr); }
int32_t tejNcPthreadAttrSetstacksize(TejPthreadAttr* attr, size_t size) {
  return tejPthreadAttrSetstacksize(attr, size);
}
int32_t tejNcPthreadAttrSetschedparam(TejPthreadAttr* attr, const struct sched_param* param) {
  return tejPthreadAttrSetschedparam(attr, param);
}

// The owning thread may lock again, with one unlock for each lock. The attribute object is
// destroyed whether or not the mutex was created, and that result is reported only if nothing
// failed earlier.
int32_t tejNcPthreadMutexInit(TejPthreadMutex* mutex, const char* name) {
  TejPthreadMutexattr attr = nullptr;
  int32_t rc = tejPthreadMutexattrInit(&attr);
  if (rc != 0) return rc;
  rc = tejPthreadMutexattrSettype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = tejPthreadMutexInit(mutex, &attr, name);
  const int32_t destroyed = tejPthreadMutexattrDestroy(&attr);
  return rc != 0 ? rc : destroyed;
}
int32_t tejNcPthreadMutexDestroy(TejPthreadMutex* mutex) { return tejPthreadMutexDestroy(mutex); }
int32_t tejNcPthreadMutexLock(TejPthreadMutex* mutex) { return tejPthreadMutexLock(mutex); }
int32_t tejNcPthreadMutexUnlock(TejPthreadMutex* mutex) { return tejPthreadMutexUnlock(mutex); }

// The condition is set up through the host clock because tejNcWaitSema sleeps on it through that
// clock. The count starts at 0, so a wait blocks until the first signal.
int32_t tejNcCreateSema(TejNcSema* sema) {
  if (sema == nullptr) return -1;
  if (pthread_mutex_init(&sema->lock, nullptr) != 0) return -1;
  if (host::clock::condInit(&sema->cond) != 0) {
    pthread_mutex_destroy(&sema->lock);
    return -1;
  }
  sema->count = 0;
  return 0;
}

int32_t tejNcDeleteSema(TejNcSema* sema) {
  if (sema == nullptr) return -1;
  // Both destroys are tried even when the first one fails.
  const int a = pthread_cond_destroy(&sema->cond);
  const int b = pthread_mutex_destroy(&sema->lock);
  return a == 0 && b == 0 ? 0 : -1;
}

int32_t tejNcPollSema(TejNcSema* sema) {
  if (sema == nullptr || pthread_mutex_lock(&sema->lock) != 0) return -1;
  const bool taken = sema->count > 0;
  if (taken) --sema->count;
  pthread_mutex_unlock(&sema->lock);
  return taken ? 0 : -1;
}

int32_t tejNcSignalSema(TejNcSema* sema) {
  if (sema == nullptr || pthread_mutex_lock(&sema->lock) != 0) return -1;
  int32_t rc = 0;
  // At the limit the count stays put, since wrapping to 0 would lose every unit held.
  if (sema->count == UINT32_MAX)
    rc = -1;  // the count would overflow
  else
    ++sema->count;
  // One signal adds at most one unit, so waking one waiter is enough.
  pthread_cond_signal(&sema->cond);
  pthread_mutex_unlock(&sema->lock);
  return rc;
}

int32_t tejNcWaitSema(TejNcSema* sema, const uint32_t* timeoutUs) {
  if (sema == nullptr) return -1;
  const uint64_t deadline = deadlineFor(timeoutUs);
  if (pthread_mutex_lock(&sema->lock) != 0) return -1;
  int32_t rc = 0;
  // A wake does not promise a unit: another thread may have taken it first, or the condition may
  // wake for no reason. Hence the count is tested again before leaving.
  while (sema->count == 0) {
    const int w = host::clock::condWaitUntil(&sema->cond, &sema->lock, deadline);
    if (w == ETIMEDOUT) break;
    if (w != 0) {
      rc = -1;
      break;
    }
  }
  // After a time-out the count can still be 0, and taking from it would wrap it to UINT32_MAX. The
  // result is 0 with or without a unit taken.
  if (sema->count > 0) --sema->count;
  pthread_mutex_unlock(&sema->lock);
  return rc;
}

uint64_t tejNcGetSystemTimeWide() { return host::clock::monotonicUs(); }
// Same source as tejNcGetSystemTimeWide, so values from the two can be compared.
uint64_t tejNcRtcGetAccumulativeTime() { return host::clock::monotonicUs(); }

int32_t tejNcCreateEventFlag(int32_t* id, const char* name) { return ncLayer().create(id, name); }
int32_t tejNcDeleteEventFlag(int32_t id) { return ncLayer().remove(id); }
int32_t tejNcSetEventFlag(int32_t id, uint64_t bits) { return ncLayer().set(id, bits); }
int32_t tejNcClearEventFlag(int32_t id, uint64_t mask) { return ncLayer().clear(id, mask); }
int32_t tejNcWaitEventFlag(int32_t id, uint64_t pattern, uint64_t* result, const uint32_t* timeoutUs) {
  return ncLayer().wait(id, pattern, result, timeoutUs);
}
int32_t tejNcPollEventFlag(int32_t id, uint64_t pattern, uint64_t* result) {
  return ncLayer().poll(id, pattern, result);
}
int32_t _tej_net_ctl_porting_init() { return ncLayer().init(); }
int32_t _tej_net_ctl_porting_term() { return ncLayer().term(); }

// ---- The access-point controller's layer --------------------------------------------

int32_t tejNacPthreadCreate(TejPthread* thread, const TejPthreadAttr* attr, TejPthreadEntry entry, void* arg,
                            const char* name) {
  return tejNcPthreadCreate(thread, attr, entry, arg, name);
}
int32_t tejNacPthreadJoin(TejPthread thread, void** result) { return tejNcPthreadJoin(thread, result); }
void tejNacPthreadExit(void* value) { tejNcPthreadExit(value); }
int32_t tejNacPthreadAttrInit(TejPthreadAttr* attr) { return tejNcPthreadAttrInit(attr); }
int32_t tejNacPthreadAttrDestroy(TejPthreadAttr* attr) { return tejNcPthreadAttrDestroy(attr); }
int32_t tejNacPthreadAttrSetstacksize(TejPthreadAttr* attr, size_t size) {
  return tejNcPthreadAttrSetstacksize(attr, size);
}
int32_t tejNacPthreadAttrSetschedparam(TejPthreadAttr* attr, const struct sched_param* param) {
  return tejNcPthreadAttrSetschedparam(attr, param);
}
int32_t tejNacPthreadMutexInit(TejPthreadMutex* mutex, const char* name) { return tejNcPthreadMutexInit(mutex, name); }
int32_t tejNacPthreadMutexDestroy(TejPthreadMutex* mutex) { return tejNcPthreadMutexDestroy(mutex); }
int32_t tejNacPthreadMutexLock(TejPthreadMutex* mutex) { return tejNcPthreadMutexLock(mutex); }
int32_t tejNacPthreadMutexUnlock(TejPthreadMutex* mutex) { return tejNcPthreadMutexUnlock(mutex); }
int32_t tejNacCreateSema(TejNcSema* sema) { return tejNcCreateSema(sema); }
int32_t tejNacDeleteSema(TejNcSema* sema) { return tejNcDeleteSema(sema); }
int32_t tejNacPollSema(TejNcSema* sema) { return tejNcPollSema(sema); }
int32_t tejNacSignalSema(TejNcSema* sema) { return tejNcSignalSema(sema); }
int32_t tejNacWaitSema(TejNcSema* sema, const uint32_t* timeoutUs) { return tejNcWaitSema(sema, timeoutUs); }
uint64_t tejNacGetSystemTimeWide() { return tejNcGetSystemTimeWide(); }
uint64_t tejNacRtcGetAccumulativeTime() { return tejNcRtcGetAccumulativeTime(); }

// Event flags use this family's own layer instead of the tejNc bodies. Both layers hand out ids 1
// and 2, so an id from one family names an unrelated flag, or none, in the other.
int32_t tejNacCreateEventFlag(int32_t* id, const char* name) { return nacLayer().create(id, name); }
int32_t tejNacDeleteEventFlag(int32_t id) { return nacLayer().remove(id); }
int32_t tejNacSetEventFlag(int32_t id, uint64_t bits) { return nacLayer().set(id, bits); }
int32_t tejNacClearEventFlag(int32_t id, uint64_t mask) { return nacLayer().clear(id, mask); }
int32_t tejNacWaitEventFlag(int32_t id, uint64_t pattern, uint64_t* result, const uint32_t* timeoutUs) {
  return nacLayer().wait(id, pattern, result, timeoutUs);
}
int32_t tejNacPollEventFlag(int32_t id, uint64_t pattern, uint64_t* result) {
  return nacLayer().poll(id, pattern, result);
}
int32_t _tej_net_apctl_porting_init() { return nacLayer().init(); }
int32_t _tej_net_apctl_porting_term() { return nacLayer().term(); }
