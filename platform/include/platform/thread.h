// The thread layer: threads, mutexes, conditions, read-write locks, barriers, once
// control, keys, cancellation, scheduling and CPU affinity with the kernel layer's
// result convention: 0 on success, 0x80020000 plus the thread library's error number
// (FreeBSD numbering) on failure.
//
// Handles of threads' synchronisation objects and of attribute objects are one-word
// references to objects the layer allocates: an initialiser stores the new handle only
// on success and leaves the caller's handle as it was on failure; the matching destroy
// frees it. Timed operations take a relative time-out in microseconds and run on the
// host clock (tests drive it). Extensions the host's thread library lacks answer
// TEJ_KERNEL_ERROR_EOPNOTSUPP.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "platform/platform_errors.h"

typedef pthread_t TejPthread;
typedef pthread_attr_t* TejPthreadAttr;
typedef pthread_mutex_t* TejPthreadMutex;
typedef pthread_mutexattr_t* TejPthreadMutexattr;
typedef pthread_cond_t* TejPthreadCond;
typedef pthread_condattr_t* TejPthreadCondattr;
typedef pthread_rwlock_t* TejPthreadRwlock;
typedef pthread_rwlockattr_t* TejPthreadRwlockattr;
typedef pthread_barrier_t* TejPthreadBarrier;
typedef pthread_barrierattr_t* TejPthreadBarrierattr;
typedef pthread_once_t TejPthreadOnce;
typedef pthread_key_t TejPthreadKey;
typedef void* (*TejPthreadEntry)(void*);

#define TEJ_PTHREAD_ONCE_INIT PTHREAD_ONCE_INIT
// The value tejPthreadBarrierWait returns to exactly one of the waiting threads.
inline constexpr int32_t TEJ_PTHREAD_BARRIER_SERIAL_THREAD = -1;
// The kernel keeps thread names of up to this many characters.
inline constexpr size_t TEJ_PTHREAD_NAME_MAX = 19;

// Threads.
// Creates a thread and, when a name is given, names its kernel thread with the first
// 19 characters of the name. A failed naming does not fail the creation. An armed
// host fault "pthread_create" (host/fault.h) fails it with that error number.
int32_t tejPthreadCreate(TejPthread* thread, const TejPthreadAttr* attr, TejPthreadEntry entry, void* arg,
                         const char* name);
int32_t tejPthreadDetach(TejPthread thread);
int32_t tejPthreadJoin(TejPthread thread, void** result);
// Joins with an absolute deadline on the real-time clock.
int32_t tejPthreadTimedjoin(TejPthread thread, void** result, const struct timespec* deadline);
int32_t tejPthreadCancel(TejPthread thread);
int32_t tejPthreadSetcancelstate(int state, int* oldState);
int32_t tejPthreadSetcanceltype(int type, int* oldType);
void tejPthreadTestcancel();
[[noreturn]] void tejPthreadExit(void* value);
int32_t tejPthreadGetcpuclockid(TejPthread thread, clockid_t* clock);
int32_t tejPthreadAtfork(void (*prepare)(), void (*parent)(), void (*child)());
int32_t tejPthreadSuspend(TejPthread thread);
int32_t tejPthreadResume(TejPthread thread);
int32_t tejPthreadSuspendAll();  // the library's result, unconverted
int32_t tejPthreadResumeAll();   // the library's result, unconverted
int32_t tejPthreadSingle();
int32_t tejPthreadMulti();
int32_t tejPthreadYield();  // the library's result, unconverted
// Names a thread through the library's naming call; no result.
void tejPthreadSetName(TejPthread thread, const char* name);
// The name the kernel keeps for a thread (empty when it has none); for tests and
// diagnostics.
const char* tejPthreadGetKernelName(TejPthread thread, char* buf, size_t size);

// Queries that return a value, not a result code.
TejPthread tejPthreadSelf();
long tejPthreadGetthreadid();
int tejPthreadEqual(TejPthread a, TejPthread b);
int tejPthreadMain();
int tejPthreadGetconcurrency();

// Thread attributes.
int32_t tejPthreadAttrInit(TejPthreadAttr* attr);
int32_t tejPthreadAttrDestroy(TejPthreadAttr* attr);
int32_t tejPthreadAttrGetstacksize(const TejPthreadAttr* attr, size_t* size);
int32_t tejPthreadAttrSetstacksize(TejPthreadAttr* attr, size_t size);
int32_t tejPthreadAttrGetguardsize(const TejPthreadAttr* attr, size_t* size);
int32_t tejPthreadAttrSetguardsize(TejPthreadAttr* attr, size_t size);
int32_t tejPthreadAttrGetstackaddr(const TejPthreadAttr* attr, void** address);
int32_t tejPthreadAttrSetstackaddr(TejPthreadAttr* attr, void* address);
int32_t tejPthreadAttrGetstack(const TejPthreadAttr* attr, void** address, size_t* size);
int32_t tejPthreadAttrSetstack(TejPthreadAttr* attr, void* address, size_t size);
int32_t tejPthreadAttrGetdetachstate(const TejPthreadAttr* attr, int* state);
int32_t tejPthreadAttrSetdetachstate(TejPthreadAttr* attr, int state);
int32_t tejPthreadAttrGetinheritsched(const TejPthreadAttr* attr, int* value);
int32_t tejPthreadAttrSetinheritsched(TejPthreadAttr* attr, int value);
int32_t tejPthreadAttrGetschedparam(const TejPthreadAttr* attr, struct sched_param* param);
int32_t tejPthreadAttrSetschedparam(TejPthreadAttr* attr, const struct sched_param* param);
int32_t tejPthreadAttrGetschedpolicy(const TejPthreadAttr* attr, int* policy);
int32_t tejPthreadAttrSetschedpolicy(TejPthreadAttr* attr, int policy);
int32_t tejPthreadAttrGetscope(const TejPthreadAttr* attr, int* scope);
int32_t tejPthreadAttrSetscope(TejPthreadAttr* attr, int scope);
int32_t tejPthreadAttrSetcreatesuspend(TejPthreadAttr* attr);
// Fills attr (made with tejPthreadAttrInit) with a running thread's attributes, its
// stack's lowest address and size included.
int32_t tejPthreadAttrGet(TejPthread thread, TejPthreadAttr* attr);
// CPU affinity as a 64-bit mask of CPUs 0 to 31 (the high half is not used).
int32_t tejPthreadAttrGetaffinity(const TejPthreadAttr* attr, uint64_t* mask);
int32_t tejPthreadAttrSetaffinity(TejPthreadAttr* attr, uint64_t mask);
int32_t tejPthreadGetaffinity(TejPthread thread, uint64_t* mask);
int32_t tejPthreadSetaffinity(TejPthread thread, uint64_t mask);

// Scheduling.
int32_t tejPthreadGetschedparam(TejPthread thread, int* policy, struct sched_param* param);
int32_t tejPthreadSetschedparam(TejPthread thread, int policy, const struct sched_param* param);
// Any failure gives TEJ_KERNEL_ERROR_ESRCH.
int32_t tejPthreadGetprio(TejPthread thread, int* priority);
int32_t tejPthreadSetprio(TejPthread thread, int priority);
int32_t tejPthreadSetconcurrency(int level);

// Mutex attributes.
int32_t tejPthreadMutexattrInit(TejPthreadMutexattr* attr);
int32_t tejPthreadMutexattrDestroy(TejPthreadMutexattr* attr);
int32_t tejPthreadMutexattrGettype(const TejPthreadMutexattr* attr, int* type);
int32_t tejPthreadMutexattrSettype(TejPthreadMutexattr* attr, int type);
int32_t tejPthreadMutexattrGetpshared(const TejPthreadMutexattr* attr, int* value);
int32_t tejPthreadMutexattrSetpshared(TejPthreadMutexattr* attr, int value);
int32_t tejPthreadMutexattrGetprotocol(const TejPthreadMutexattr* attr, int* protocol);
int32_t tejPthreadMutexattrSetprotocol(TejPthreadMutexattr* attr, int protocol);
int32_t tejPthreadMutexattrGetprioceiling(const TejPthreadMutexattr* attr, int* ceiling);
int32_t tejPthreadMutexattrSetprioceiling(TejPthreadMutexattr* attr, int ceiling);
// The mutex kind is the mutex type.
int32_t tejPthreadMutexattrSetkind(TejPthreadMutexattr* attr, int kind);
int tejPthreadMutexattrGetkind(const TejPthreadMutexattr* attr);

// Mutexes. The name is accepted and not kept. An armed host fault "pthread_mutex_init"
// fails tejPthreadMutexInit with that error number.
int32_t tejPthreadMutexInit(TejPthreadMutex* mutex, const TejPthreadMutexattr* attr, const char* name);
int32_t tejPthreadMutexDestroy(TejPthreadMutex* mutex);
int32_t tejPthreadMutexLock(TejPthreadMutex* mutex);
int32_t tejPthreadMutexTrylock(TejPthreadMutex* mutex);
int32_t tejPthreadMutexTimedlock(TejPthreadMutex* mutex, uint32_t timeoutUs);
int32_t tejPthreadMutexUnlock(TejPthreadMutex* mutex);
int tejPthreadMutexIsowned(TejPthreadMutex* mutex);
int32_t tejPthreadMutexGetprioceiling(TejPthreadMutex* mutex, int* ceiling);
int32_t tejPthreadMutexSetprioceiling(TejPthreadMutex* mutex, int ceiling, int* oldCeiling);
int32_t tejPthreadMutexGetspinloops(TejPthreadMutex* mutex, int* count);
int32_t tejPthreadMutexSetspinloops(TejPthreadMutex* mutex, int count);
int32_t tejPthreadMutexGetyieldloops(TejPthreadMutex* mutex, int* count);
int32_t tejPthreadMutexSetyieldloops(TejPthreadMutex* mutex, int count);

// Condition attributes.
int32_t tejPthreadCondattrInit(TejPthreadCondattr* attr);
int32_t tejPthreadCondattrDestroy(TejPthreadCondattr* attr);
int32_t tejPthreadCondattrGetclock(const TejPthreadCondattr* attr, clockid_t* clock);
int32_t tejPthreadCondattrSetclock(TejPthreadCondattr* attr, clockid_t clock);
int32_t tejPthreadCondattrGetpshared(const TejPthreadCondattr* attr, int* value);
int32_t tejPthreadCondattrSetpshared(TejPthreadCondattr* attr, int value);

// Conditions. The name is accepted and not kept.
int32_t tejPthreadCondInit(TejPthreadCond* cond, const TejPthreadCondattr* attr, const char* name);
int32_t tejPthreadCondDestroy(TejPthreadCond* cond);
int32_t tejPthreadCondSignal(TejPthreadCond* cond);
int32_t tejPthreadCondBroadcast(TejPthreadCond* cond);
int32_t tejPthreadCondWait(TejPthreadCond* cond, TejPthreadMutex* mutex);
// Waits at most timeoutUs; TEJ_KERNEL_ERROR_ETIMEDOUT when the time-out passes. As
// with any condition wait, callers re-check their predicate after a 0 result.
int32_t tejPthreadCondTimedwait(TejPthreadCond* cond, TejPthreadMutex* mutex, uint32_t timeoutUs);

// Read-write locks. The name is accepted and not kept.
int32_t tejPthreadRwlockattrInit(TejPthreadRwlockattr* attr);
int32_t tejPthreadRwlockattrDestroy(TejPthreadRwlockattr* attr);
int32_t tejPthreadRwlockattrGetpshared(const TejPthreadRwlockattr* attr, int* value);
int32_t tejPthreadRwlockattrSetpshared(TejPthreadRwlockattr* attr, int value);
int32_t tejPthreadRwlockInit(TejPthreadRwlock* lock, const TejPthreadRwlockattr* attr, const char* name);
int32_t tejPthreadRwlockDestroy(TejPthreadRwlock* lock);
int32_t tejPthreadRwlockRdlock(TejPthreadRwlock* lock);
int32_t tejPthreadRwlockWrlock(TejPthreadRwlock* lock);
int32_t tejPthreadRwlockTryrdlock(TejPthreadRwlock* lock);
int32_t tejPthreadRwlockTrywrlock(TejPthreadRwlock* lock);
int32_t tejPthreadRwlockTimedrdlock(TejPthreadRwlock* lock, uint32_t timeoutUs);
int32_t tejPthreadRwlockTimedwrlock(TejPthreadRwlock* lock, uint32_t timeoutUs);
int32_t tejPthreadRwlockUnlock(TejPthreadRwlock* lock);

// Barriers. The name is accepted and not kept.
int32_t tejPthreadBarrierattrInit(TejPthreadBarrierattr* attr);
int32_t tejPthreadBarrierattrDestroy(TejPthreadBarrierattr* attr);
int32_t tejPthreadBarrierattrGetpshared(const TejPthreadBarrierattr* attr, int* value);
int32_t tejPthreadBarrierattrSetpshared(TejPthreadBarrierattr* attr, int value);
int32_t tejPthreadBarrierInit(TejPthreadBarrier* barrier, const TejPthreadBarrierattr* attr, unsigned count,
                              const char* name);
int32_t tejPthreadBarrierDestroy(TejPthreadBarrier* barrier);
// 0, or TEJ_PTHREAD_BARRIER_SERIAL_THREAD for exactly one of the waiting threads.
int32_t tejPthreadBarrierWait(TejPthreadBarrier* barrier);

// Once control and thread-specific keys.
int32_t tejPthreadOnce(TejPthreadOnce* once, void (*init)());
int32_t tejPthreadKeyCreate(TejPthreadKey* key, void (*destructor)(void*));
int32_t tejPthreadKeyDelete(TejPthreadKey key);
int32_t tejPthreadSetspecific(TejPthreadKey key, const void* value);
void* tejPthreadGetspecific(TejPthreadKey key);
