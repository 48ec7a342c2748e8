// Platform layer: conditions, mutexes and threads over the platform's thread layer.
#include <sched.h>

#include "platform/platform_errors.h"
#include "qzext/qz_platform.h"

extern "C" {

// Puts conditions, mutexes and threads on top of the platform's pthread-like calls. Attribute
// objects live only while something is created and are destroyed on the failing paths after their
// init as well. Platform codes mostly pass through unchanged, but a timed wait turns the
// platform's time-out into the library's own code. The lightweight mutex calls are the ordinary
// mutex calls under other names.
int32_t tejQzCondInit(TejQzCond* cond, const char* name) {
  TejPthreadCondattr attr;
  int32_t ret = tejPthreadCondattrInit(&attr);
  if (ret != 0) return ret;
  ret = tejPthreadCondInit(cond, &attr, name);
  tejPthreadCondattrDestroy(&attr);
  return ret;
}

int32_t tejQzCondDestroy(TejQzCond* cond) { return tejPthreadCondDestroy(cond); }
int32_t tejQzCondWait(TejQzCond* cond, TejQzMutex* mutex) { return tejPthreadCondWait(cond, mutex); }
int32_t tejQzCondSignal(TejQzCond* cond) { return tejPthreadCondSignal(cond); }
int32_t tejQzCondSignalAll(TejQzCond* cond) { return tejPthreadCondBroadcast(cond); }

// A usec of 0 waits without a limit, so callers with a deadline must not pass a remainder of 0.
int32_t tejQzCondTimedwait(TejQzCond* cond, TejQzMutex* mutex, uint32_t usec) {
  if (usec == 0) return tejPthreadCondWait(cond, mutex);
  int32_t ret = tejPthreadCondTimedwait(cond, mutex, usec);
  // Callers such as the event queue compare with the library's time-out code and would take the
  // kernel's for some other error.
  if (ret == TEJ_KERNEL_ERROR_ETIMEDOUT) return TEJ_QZ_ARCH_ERROR_TIMEOUT;
  return ret < 0 ? ret : 0;
}

int32_t tejQzMutexInit(TejQzMutex* mutex, const char* name, uint32_t flags) {
  TejPthreadMutexattr attr;
  int32_t ret = tejPthreadMutexattrInit(&attr);
  if (ret != 0) return ret;
  // Only bit 0 is read: it lets the owning thread lock again. Without it the type stays at the
  // attribute's default.
  if ((flags & 1u) != 0) {
    ret = tejPthreadMutexattrSettype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (ret != 0) {
      tejPthreadMutexattrDestroy(&attr);
      return ret;
    }
  }
  ret = tejPthreadMutexInit(mutex, &attr, name);
  tejPthreadMutexattrDestroy(&attr);
  return ret;
}

int32_t tejQzMutexDestroy(TejQzMutex* mutex) { return tejPthreadMutexDestroy(mutex); }
int32_t tejQzMutexLock(TejQzMutex* mutex) { return tejPthreadMutexLock(mutex); }
int32_t tejQzMutexTryLock(TejQzMutex* mutex) { return tejPthreadMutexTrylock(mutex); }
int32_t tejQzMutexUnlock(TejQzMutex* mutex) { return tejPthreadMutexUnlock(mutex); }
// The pointer goes straight to the TejQzMutex calls, so both types must stay compatible.
int32_t tejQzLwMutexInit(TejQzLwMutex* mutex, const char* name, uint32_t flags) {
  return tejQzMutexInit(mutex, name, flags);
}
int32_t tejQzLwMutexDestroy(TejQzLwMutex* mutex) { return tejQzMutexDestroy(mutex); }
int32_t tejQzLwMutexLock(TejQzLwMutex* mutex) { return tejQzMutexLock(mutex); }
int32_t tejQzLwMutexTryLock(TejQzLwMutex* mutex) { return tejQzMutexTryLock(mutex); }
int32_t tejQzLwMutexUnlock(TejQzLwMutex* mutex) { return tejQzMutexUnlock(mutex); }

// A stack size, priority or affinity mask of 0 leaves that attribute at its default instead of
// setting it to 0. The attributes must be complete before the create call, which reads them.
int32_t tejQzCreateThread(TejQzThread* out, TejQzThreadEntry entry, void* arg, int32_t priority, size_t stackSize,
                          uint64_t affinityMask, const char* name) {
  TejPthreadAttr attr;
  int32_t ret = tejPthreadAttrInit(&attr);
  if (ret != 0) return ret;
  if (stackSize != 0) {
    // The console's stack sizes (16 KiB and up) are raised to the host's minimum by the
    // platform layer.
    ret = tejPthreadAttrSetstacksize(&attr, stackSize);
    if (ret != 0) {
      tejPthreadAttrDestroy(&attr);
      return ret;
    }
  }
  if (priority != 0) {
    struct sched_param param = {};
    param.sched_priority = priority;
    ret = tejPthreadAttrSetschedparam(&attr, &param);
    if (ret != 0) {
      tejPthreadAttrDestroy(&attr);
      return ret;
    }
  }
  if (affinityMask != 0) {
    ret = tejPthreadAttrSetaffinity(&attr, affinityMask);
    if (ret < 0) {
      tejPthreadAttrDestroy(&attr);
      return ret;
    }
  }
  ret = tejPthreadCreate(out, &attr, entry, arg, name);
  tejPthreadAttrDestroy(&attr);
  return ret;
}

// Blocks until the thread has ended. Results that are not negative are folded to 0.
int32_t tejQzJoinThread(TejQzThread thread, void** result) {
  int32_t ret = tejPthreadJoin(thread, result);
  return ret < 0 ? ret : 0;
}

int32_t tejQzThreadGetId(TejQzThread* out) {
  if (out == nullptr) return TEJ_QZ_ARCH_ERROR_INVALID;
  *out = tejPthreadSelf();
  return 0;
}

}  // extern "C"
