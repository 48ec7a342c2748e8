// The controllers' porting layers: thread and mutex wrappers, semaphores with a timed
// wait, a monotonic microsecond clock and a small table of event flags (named 64-bit
// bit sets that threads set, clear, poll and wait on). The connection controller uses
// the tejNc family, the access-point controller the tejNac family; both are the same
// code over separate data.
//
// Every wait runs on the host clock (tests drive it), measured on the monotonic clock
// so that setting the real-time clock neither stretches nor cuts a wait short.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "platform/thread.h"

// Event-flag slots of one layer and the longest flag name kept.
inline constexpr int TEJ_NC_EVENT_FLAG_SLOTS = 2;
inline constexpr size_t TEJ_NC_EVENT_FLAG_NAME_MAX = 16;
// Id of a deleted slot; it is not handed out again until the layer is restarted.
inline constexpr int32_t TEJ_NC_EVENT_FLAG_DELETED = -1;

// A counting semaphore, private to the process.
struct TejNcSema {
  pthread_mutex_t lock;
  pthread_cond_t cond;
  uint32_t count;
};

// Connection controller layer.
int32_t tejNcPthreadCreate(TejPthread* thread, const TejPthreadAttr* attr, TejPthreadEntry entry, void* arg,
                           const char* name);
int32_t tejNcPthreadJoin(TejPthread thread, void** result);
[[noreturn]] void tejNcPthreadExit(void* value);
int32_t tejNcPthreadAttrInit(TejPthreadAttr* attr);
int32_t tejNcPthreadAttrDestroy(TejPthreadAttr* attr);
int32_t tejNcPthreadAttrSetstacksize(TejPthreadAttr* attr, size_t size);
int32_t tejNcPthreadAttrSetschedparam(TejPthreadAttr* attr, const struct sched_param* param);
// A recursive mutex: 0 or the first failing call's code.
int32_t tejNcPthreadMutexInit(TejPthreadMutex* mutex, const char* name);
int32_t tejNcPthreadMutexDestroy(TejPthreadMutex* mutex);
int32_t tejNcPthreadMutexLock(TejPthreadMutex* mutex);
int32_t tejNcPthreadMutexUnlock(TejPthreadMutex* mutex);
// Semaphores: 0 or -1. tejNcWaitSema waits without limit when timeoutUs is null or 0,
// else at most *timeoutUs microseconds; a time-out is a success (0).
int32_t tejNcCreateSema(TejNcSema* sema);
int32_t tejNcDeleteSema(TejNcSema* sema);
int32_t tejNcPollSema(TejNcSema* sema);
int32_t tejNcSignalSema(TejNcSema* sema);
int32_t tejNcWaitSema(TejNcSema* sema, const uint32_t* timeoutUs);
// The monotonic clock in microseconds.
uint64_t tejNcGetSystemTimeWide();
uint64_t tejNcRtcGetAccumulativeTime();
// Event flags. Create gives 1 and the id (slot index plus 1), or -1 when the layer is
// not started or no slot is free. Set ORs bits in and wakes the waiters; Clear ANDs the
// bit set with mask (the complement of the bits to clear). Wait takes the bits of
// pattern that are set (waiting for them without limit when timeoutUs is null or 0,
// else at most *timeoutUs), clears them and writes them to *result (0 after a
// time-out); the test and the clearing are one step, so two waiters never both take
// the same bit. Poll does the same without waiting and gives -1, leaving *result
// alone, when nothing matches; a wait for pattern 0 gives -1. Every call gives -1
// when the layer is not started or no slot holds the id (Delete: 0 for an unknown id);
// a waiter whose flag is deleted gives -1.
int32_t tejNcCreateEventFlag(int32_t* id, const char* name);
int32_t tejNcDeleteEventFlag(int32_t id);
int32_t tejNcSetEventFlag(int32_t id, uint64_t bits);
int32_t tejNcClearEventFlag(int32_t id, uint64_t mask);
int32_t tejNcWaitEventFlag(int32_t id, uint64_t pattern, uint64_t* result, const uint32_t* timeoutUs);
int32_t tejNcPollEventFlag(int32_t id, uint64_t pattern, uint64_t* result);
// Starts the layer (table mutex "TejNetCtlEventFlag", both slots cleared); -1 when it
// runs already. Stops it; called once no thread waits on its flags any more.
int32_t _tej_net_ctl_porting_init();
int32_t _tej_net_ctl_porting_term();

// Access-point controller layer (table mutex "TejNetApctlEventFlag").
int32_t tejNacPthreadCreate(TejPthread* thread, const TejPthreadAttr* attr, TejPthreadEntry entry, void* arg,
                            const char* name);
int32_t tejNacPthreadJoin(TejPthread thread, void** result);
[[noreturn]] void tejNacPthreadExit(void* value);
int32_t tejNacPthreadAttrInit(TejPthreadAttr* attr);
int32_t tejNacPthreadAttrDestroy(TejPthreadAttr* attr);
int32_t tejNacPthreadAttrSetstacksize(TejPthreadAttr* attr, size_t size);
int32_t tejNacPthreadAttrSetschedparam(TejPthreadAttr* attr, const struct sched_param* param);
int32_t tejNacPthreadMutexInit(TejPthreadMutex* mutex, const char* name);
int32_t tejNacPthreadMutexDestroy(TejPthreadMutex* mutex);
int32_t tejNacPthreadMutexLock(TejPthreadMutex* mutex);
int32_t tejNacPthreadMutexUnlock(TejPthreadMutex* mutex);
int32_t tejNacCreateSema(TejNcSema* sema);
int32_t tejNacDeleteSema(TejNcSema* sema);
int32_t tejNacPollSema(TejNcSema* sema);
int32_t tejNacSignalSema(TejNcSema* sema);
int32_t tejNacWaitSema(TejNcSema* sema, const uint32_t* timeoutUs);
uint64_t tejNacGetSystemTimeWide();
uint64_t tejNacRtcGetAccumulativeTime();
int32_t tejNacCreateEventFlag(int32_t* id, const char* name);
int32_t tejNacDeleteEventFlag(int32_t id);
int32_t tejNacSetEventFlag(int32_t id, uint64_t bits);
int32_t tejNacClearEventFlag(int32_t id, uint64_t mask);
int32_t tejNacWaitEventFlag(int32_t id, uint64_t pattern, uint64_t* result, const uint32_t* timeoutUs);
int32_t tejNacPollEventFlag(int32_t id, uint64_t pattern, uint64_t* result);
int32_t _tej_net_apctl_porting_init();
int32_t _tej_net_apctl_porting_term();
