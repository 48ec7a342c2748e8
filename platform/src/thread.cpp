// The thread layer over POSIX threads. Handles are pointers to objects allocated here;
// every library error number is reported as 0x80020000 plus the FreeBSD number.
#include "platform/thread.h"

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "host/clock.h"
#include "host/errno_map.h"
#include "host/fault.h"
#include "host/threads.h"
#include "platform/kernel.h"

namespace {

// Offers a flat thread interface whose calls end in the host's pthread functions or in
// host::threads. Attributes, mutexes, conditions, locks and barriers are heap objects: an Init
// call allocates one through makeObject, the calls in between check the handle with valid and pass
// on the pointer, and a Destroy call frees it through destroyObject. Threads, keys and once
// controls are passed to the host directly, without such an allocation. Host results go through
// conv, while errors found here start from the constants below. Timed locks and condition waits
// first turn their relative time-out into a deadline with deadlineAfter.
constexpr int kEINVAL = 22;
constexpr int kESRCH = 3;
constexpr int kENOMEM = 12;
// These constants already are FreeBSD numbers, so they go to error2tej directly and must not pass
// through conv, which expects host numbers. Linux, for example, numbers EOPNOTSUPP 95.
constexpr int kEOPNOTSUPP = 45;

// Converts a library error number of this machine.
int32_t conv(int rc) { return rc == 0 ? 0 : error2tej(host::toBsdErrno(rc)); }

// The result is 0x80020016, since 22 is 0x16.
int32_t invalid() { return error2tej(kEINVAL); }
int32_t notSupported() { return error2tej(kEOPNOTSUPP); }

// Catches a null pointer and a null handle, the latter being what destroyObject leaves behind. A
// null handle is not set up on first use, so each object must go through its Init call. Copies of
// a handle are not cleared by a destroy and must not be used after it.
template <typename H>
bool valid(const H* handle) {
  return handle != nullptr && *handle != nullptr;
}

// Allocates an object, runs its initialiser and stores the handle only on success.
template <typename T, typename Init>
int32_t makeObject(T** handle, Init init) {
  if (handle == nullptr) return invalid();
  // The nothrow form turns a failed allocation into an error code, so no exception leaves this
  // interface.
  T* object = new (std::nothrow) T;
  if (object == nullptr) return error2tej(kENOMEM);
  int rc = init(object);
  if (rc != 0) {
    // Only the memory is released, because an object whose initialiser failed must not be given to
    // its destroyer. The caller's handle keeps its former value.
    delete object;
    return conv(rc);
  }
  *handle = object;
  return 0;
}

// Runs the destroyer and frees the object; the handle is cleared on success.
template <typename T, typename Destroy>
int32_t destroyObject(T** handle, Destroy destroy) {
  if (!valid(handle)) return invalid();
  int rc = destroy(*handle);
  // The object and the handle survive a refused destroy, so the caller can try again, for instance
  // after the host reports a mutex as busy.
  if (rc != 0) return conv(rc);
  delete *handle;
  *handle = nullptr;
  return 0;
}

// Carries the start arguments to the new thread. The creator owns the record until pthread_create
// succeeds; from then on threadStart owns it and frees it.
struct StartRecord {
  TejPthreadEntry entry;
  void* arg;
  // The extra byte holds the terminator: the creator zero-fills the array and copies at most
  // TEJ_PTHREAD_NAME_MAX characters, so a longer name is cut and still ends in zero.
  char name[TEJ_PTHREAD_NAME_MAX + 1];
};

// Runs first on the new thread. It copies the record to its own stack and frees the heap one
// before calling entry, because entry may never return here if the thread exits or is cancelled.
void* threadStart(void* p) {
  StartRecord rec = *static_cast<StartRecord*>(p);
  delete static_cast<StartRecord*>(p);
  // The new thread names its own kernel thread; a failure is ignored.
  if (rec.name[0] != '\0') host::threads::setName(pthread_self(), rec.name);
  // The value returned here is what a join on this thread delivers.
  return rec.entry(rec.arg);
}

// The sum is 64 bits wide, so the largest time-out, about 4295 seconds, does not wrap. No value
// stands for an endless wait, and 0 gives a deadline of now.
uint64_t deadlineAfter(uint32_t timeoutUs) { return host::clock::monotonicUs() + timeoutUs; }

}  // namespace

// Threads.

int32_t tejPthreadCreate(TejPthread* thread, const TejPthreadAttr* attr, TejPthreadEntry entry, void* arg,
                         const char* name) {
  if (thread == nullptr || entry == nullptr) return invalid();
  // A null attr selects the defaults, whereas an attr that points to a null handle is an error.
  if (attr != nullptr && *attr == nullptr) return invalid();
  // Tests fail a creation through the host's fault injection (operation "pthread_create").
  if (int err = host::fault::check("pthread_create")) return conv(err);
  // The empty braces zero the whole name, so a null name ends up as an empty string, which
  // threadStart skips.
  StartRecord* rec = new (std::nothrow) StartRecord{entry, arg, {}};
  if (rec == nullptr) return error2tej(kENOMEM);
  if (name != nullptr) std::strncpy(rec->name, name, TEJ_PTHREAD_NAME_MAX);
  // The name is copied before the thread starts, because threadStart may free rec before
  // pthread_create even returns here.
  const std::string kept(rec->name);
  pthread_t t;
  int rc = pthread_create(&t, attr != nullptr ? *attr : nullptr, threadStart, rec);
  if (rc != 0) {
    // No thread was started, so the record still belongs to this function.
    delete rec;
    return conv(rc);
  }
  // Both branches use the local copy and not rec. The new thread may already be running before its
  // handle is stored in *thread, so it should get its own handle from tejPthreadSelf.
  if (kept.empty()) {
    host::threads::forgetName(t);
  } else {
    host::threads::keepName(t, kept.c_str());
  }
  *thread = t;
  return 0;
}

// Once a thread is detached or successfully joined, its handle must not be used for another join
// or detach.
int32_t tejPthreadDetach(TejPthread thread) { return conv(pthread_detach(thread)); }
int32_t tejPthreadJoin(TejPthread thread, void** result) { return conv(pthread_join(thread, result)); }

// The deadline is an absolute time, unlike the relative time-outs of the timed locks, and no clock
// is read here.
int32_t tejPthreadTimedjoin(TejPthread thread, void** result, const struct timespec* deadline) {
  if (deadline == nullptr || deadline->tv_nsec < 0 || deadline->tv_nsec >= 1000000000L) return invalid();
  // Whole microseconds are kept and the rest is cut off: 2 s and 1500999 ns become 2001500. The
  // cast to 64 bits comes before the multiplication.
  int64_t us = static_cast<int64_t>(deadline->tv_sec) * 1000000 + deadline->tv_nsec / 1000;
  return conv(host::threads::joinUntil(thread, result, us));
}

int32_t tejPthreadCancel(TejPthread thread) { return conv(pthread_cancel(thread)); }
int32_t tejPthreadSetcancelstate(int state, int* oldState) { return conv(pthread_setcancelstate(state, oldState)); }
int32_t tejPthreadSetcanceltype(int type, int* oldType) { return conv(pthread_setcanceltype(type, oldType)); }
// Does not return if a cancellation is pending and enabled for the calling thread.
void tejPthreadTestcancel() { pthread_testcancel(); }
void tejPthreadExit(void* value) { pthread_exit(value); }

int32_t tejPthreadGetcpuclockid(TejPthread thread, clockid_t* clock) {
  return conv(pthread_getcpuclockid(thread, clock));
}

int32_t tejPthreadAtfork(void (*prepare)(), void (*parent)(), void (*child)()) {
  return conv(pthread_atfork(prepare, parent, child));
}

// Suspension of threads is not offered by this machine's thread library.
int32_t tejPthreadSuspend(TejPthread) { return notSupported(); }
int32_t tejPthreadResume(TejPthread) { return notSupported(); }
int32_t tejPthreadSuspendAll() { return kEOPNOTSUPP; }
int32_t tejPthreadResumeAll() { return kEOPNOTSUPP; }
int32_t tejPthreadSingle() { return notSupported(); }
int32_t tejPthreadMulti() { return notSupported(); }
int32_t tejPthreadYield() { return sched_yield(); }

// A null name leaves the current one in place. There is no status to return, so the caller does
// not learn of a failure.
void tejPthreadSetName(TejPthread thread, const char* name) {
  if (name != nullptr) host::threads::setName(thread, name);
}

const char* tejPthreadGetKernelName(TejPthread thread, char* buf, size_t size) {
  // With size 0 there is no room even for the terminator, so the buffer is returned unwritten;
  // this also keeps size - 1 from wrapping.
  if (buf == nullptr || size == 0) return buf;
  std::string name = host::threads::name(thread);
  // One byte is reserved for the terminator: a buffer of 4 and the name "worker" give n = 3 and
  // the text "wor".
  size_t n = name.size() < size - 1 ? name.size() : size - 1;
  std::memcpy(buf, name.data(), n);
  buf[n] = '\0';
  return buf;
}

TejPthread tejPthreadSelf() { return pthread_self(); }
long tejPthreadGetthreadid() { return host::threads::currentId(); }
int tejPthreadEqual(TejPthread a, TejPthread b) { return pthread_equal(a, b); }
int tejPthreadMain() { return host::threads::isMain() ? 1 : 0; }
int tejPthreadGetconcurrency() { return pthread_getconcurrency(); }

// Thread attributes.

int32_t tejPthreadAttrInit(TejPthreadAttr* attr) {
  // The handle type is itself a pointer to pthread_attr_t, so makeObject deduces the type to
  // allocate from the argument. The other Init functions rely on the same deduction.
  return makeObject(attr, [](pthread_attr_t* a) { return pthread_attr_init(a); });
}

int32_t tejPthreadAttrDestroy(TejPthreadAttr* attr) {
  return destroyObject(attr, [](pthread_attr_t* a) { return pthread_attr_destroy(a); });
}

int32_t tejPthreadAttrGetstacksize(const TejPthreadAttr* attr, size_t* size) {
  // The handle is checked because the host would follow it without question. The size pointer is
  // passed on as it is and must not be null; the other plain getters work the same way.
  if (!valid(attr)) return invalid();
  return conv(pthread_attr_getstacksize(*attr, size));
}

// After a request below the minimum, tejPthreadAttrGetstacksize reports the raised size and not
// the one asked for.
int32_t tejPthreadAttrSetstacksize(TejPthreadAttr* attr, size_t size) {
  if (!valid(attr)) return invalid();
  // Sizes below the host's minimum (the target's 16 and 32 KiB stacks) are raised to it.
  return conv(pthread_attr_setstacksize(*attr, size < host::threads::kMinStackSize ? host::threads::kMinStackSize : size));
}

int32_t tejPthreadAttrGetguardsize(const TejPthreadAttr* attr, size_t* size) {
  if (!valid(attr)) return invalid();
  return conv(pthread_attr_getguardsize(*attr, size));
}

int32_t tejPthreadAttrSetguardsize(TejPthreadAttr* attr, size_t size) {
  if (!valid(attr)) return invalid();
  return conv(pthread_attr_setguardsize(*attr, size));
}

int32_t tejPthreadAttrGetstackaddr(const TejPthreadAttr* attr, void** address) {
  if (!valid(attr)) return invalid();
  // The host delivers address and size together; the size is needed only for the call and is
  // dropped. The address is the lowest byte of the stack.
  size_t size = 0;
  return conv(pthread_attr_getstack(*attr, address, &size));
}

int32_t tejPthreadAttrSetstackaddr(TejPthreadAttr* attr, void* address) {
  if (!valid(attr)) return invalid();
  // The host sets address and size as a pair, so the size currently in the attribute is read and
  // written back. A caller with a stack of its own should therefore set the size before the
  // address.
  size_t size = 0;
  int rc = pthread_attr_getstacksize(*attr, &size);
  if (rc != 0) return conv(rc);
  return conv(pthread_attr_setstack(*attr, address, size));
}

int32_t tejPthreadAttrGetstack(const TejPthreadAttr* attr, void** address, size_t* size) {
  if (!valid(attr)) return invalid();
  return conv(pthread_attr_getstack(*attr, address, size));
}

// The size is not raised to a minimum here, since the memory belongs to the caller and may really
// end there; the host refuses a stack that is too small.
int32_t tejPthreadAttrSetstack(TejPthreadAttr* attr, void* address, size_t size) {
  if (!valid(attr)) return invalid();
  return conv(pthread_attr_setstack(*attr, address, size));
}

int32_t tejPthreadAttrGetdetachstate(const TejPthreadAttr* attr, int* state) {
  if (!valid(attr)) return invalid();
  return conv(pthread_attr_getdetachstate(*attr, state));
}

int32_t tejPthreadAttrSetdetachstate(TejPthreadAttr* attr, int state) {
  if (!valid(attr)) return invalid();
  return conv(pthread_attr_setdetachstate(*attr, state));
}

int32_t tejPthreadAttrGetinheritsched(const TejPthreadAttr* attr, int* value) {
  if (!valid(attr)) return invalid();
  return conv(pthread_attr_getinheritsched(*attr, value));
}

// A policy or priority stored in the attribute takes effect at creation only with
// PTHREAD_EXPLICIT_SCHED; otherwise the new thread takes those of its creator.
int32_t tejPthreadAttrSetinheritsched(TejPthreadAttr* attr, int value) {
  if (!valid(attr)) return invalid();
  return conv(pthread_attr_setinheritsched(*attr, value));
}

int32_t tejPthreadAttrGetschedparam(const TejPthreadAttr* attr, struct sched_param* param) {
  if (!valid(attr)) return invalid();
  return conv(pthread_attr_getschedparam(*attr, param));
}

// The host may check the priority against the policy already stored in the attribute, so set the
// policy first.
int32_t tejPthreadAttrSetschedparam(TejPthreadAttr* attr, const struct sched_param* param) {
  if (!valid(attr)) return invalid();
  return conv(pthread_attr_setschedparam(*attr, param));
}

int32_t tejPthreadAttrGetschedpolicy(const TejPthreadAttr* attr, int* policy) {
  if (!valid(attr)) return invalid();
  return conv(pthread_attr_getschedpolicy(*attr, policy));
}

int32_t tejPthreadAttrSetschedpolicy(TejPthreadAttr* attr, int policy) {
  if (!valid(attr)) return invalid();
  return conv(pthread_attr_setschedpolicy(*attr, policy));
}

int32_t tejPthreadAttrGetscope(const TejPthreadAttr* attr, int* scope) {
  if (!valid(attr)) return invalid();
  return conv(pthread_attr_getscope(*attr, scope));
}

int32_t tejPthreadAttrSetscope(TejPthreadAttr* attr, int scope) {
  if (!valid(attr)) return invalid();
  return conv(pthread_attr_setscope(*attr, scope));
}

// A bad handle is still reported as invalid, so the caller can tell it from the missing feature.
int32_t tejPthreadAttrSetcreatesuspend(TejPthreadAttr* attr) {
  if (!valid(attr)) return invalid();
  return notSupported();
}

// The attribute must already have been created by tejPthreadAttrInit, because nothing is allocated
// here.
int32_t tejPthreadAttrGet(TejPthread thread, TejPthreadAttr* attr) {
  if (!valid(attr)) return invalid();
  return conv(host::threads::getAttr(thread, *attr));
}

int32_t tejPthreadAttrGetaffinity(const TejPthreadAttr* attr, uint64_t* mask) {
  if (!valid(attr) || mask == nullptr) return invalid();
  uint32_t low = 0;
  int rc = host::threads::attrGetAffinity(*attr, &low);
  // The host mask has 32 bits, so the upper half of the result is zero. On failure the caller's
  // value is left as it was.
  if (rc == 0) *mask = low;
  return conv(rc);
}

int32_t tejPthreadAttrSetaffinity(TejPthreadAttr* attr, uint64_t mask) {
  if (!valid(attr)) return invalid();
  // The cast keeps the low 32 bits: 0x100000003 arrives as 3.
  return conv(host::threads::attrSetAffinity(*attr, static_cast<uint32_t>(mask)));
}

int32_t tejPthreadGetaffinity(TejPthread thread, uint64_t* mask) {
  if (mask == nullptr) return invalid();
  uint32_t low = 0;
  int rc = host::threads::getAffinity(thread, &low);
  // As with the attribute version, the result is widened from 32 bits and written only on success.
  if (rc == 0) *mask = low;
  return conv(rc);
}

int32_t tejPthreadSetaffinity(TejPthread thread, uint64_t mask) {
  return conv(host::threads::setAffinity(thread, static_cast<uint32_t>(mask)));
}

// Scheduling.

int32_t tejPthreadGetschedparam(TejPthread thread, int* policy, struct sched_param* param) {
  return conv(pthread_getschedparam(thread, policy, param));
}

int32_t tejPthreadSetschedparam(TejPthread thread, int policy, const struct sched_param* param) {
  return conv(pthread_setschedparam(thread, policy, param));
}

int32_t tejPthreadGetprio(TejPthread thread, int* priority) {
  int policy = 0;
  struct sched_param param{};
  // A null pointer and a failed query both end in kESRCH; the error of the inner call is not
  // passed on.
  if (priority == nullptr || tejPthreadGetschedparam(thread, &policy, &param) != 0) return error2tej(kESRCH);
  *priority = param.sched_priority;
  return 0;
}

// Only the priority changes; the thread keeps its scheduling policy.
int32_t tejPthreadSetprio(TejPthread thread, int priority) { return conv(pthread_setschedprio(thread, priority)); }
int32_t tejPthreadSetconcurrency(int level) { return conv(pthread_setconcurrency(level)); }

// Mutex attributes.

int32_t tejPthreadMutexattrInit(TejPthreadMutexattr* attr) {
  return makeObject(attr, [](pthread_mutexattr_t* a) { return pthread_mutexattr_init(a); });
}

int32_t tejPthreadMutexattrDestroy(TejPthreadMutexattr* attr) {
  return destroyObject(attr, [](pthread_mutexattr_t* a) { return pthread_mutexattr_destroy(a); });
}

int32_t tejPthreadMutexattrGettype(const TejPthreadMutexattr* attr, int* type) {
  if (!valid(attr)) return invalid();
  return conv(pthread_mutexattr_gettype(*attr, type));
}

int32_t tejPthreadMutexattrSettype(TejPthreadMutexattr* attr, int type) {
  if (!valid(attr)) return invalid();
  // The type reaches the host library unchanged, so it must be one of the host's own mutex type
  // values; others are refused.
  return conv(pthread_mutexattr_settype(*attr, type));
}

int32_t tejPthreadMutexattrGetpshared(const TejPthreadMutexattr* attr, int* value) {
  if (!valid(attr)) return invalid();
  return conv(pthread_mutexattr_getpshared(*attr, value));
}

int32_t tejPthreadMutexattrSetpshared(TejPthreadMutexattr* attr, int value) {
  if (!valid(attr)) return invalid();
  return conv(pthread_mutexattr_setpshared(*attr, value));
}

int32_t tejPthreadMutexattrGetprotocol(const TejPthreadMutexattr* attr, int* protocol) {
  if (!valid(attr)) return invalid();
  return conv(pthread_mutexattr_getprotocol(*attr, protocol));
}

int32_t tejPthreadMutexattrSetprotocol(TejPthreadMutexattr* attr, int protocol) {
  if (!valid(attr)) return invalid();
  return conv(pthread_mutexattr_setprotocol(*attr, protocol));
}

int32_t tejPthreadMutexattrGetprioceiling(const TejPthreadMutexattr* attr, int* ceiling) {
  if (!valid(attr)) return invalid();
  return conv(pthread_mutexattr_getprioceiling(*attr, ceiling));
}

// The ceiling matters only for mutexes whose protocol is PTHREAD_PRIO_PROTECT.
int32_t tejPthreadMutexattrSetprioceiling(TejPthreadMutexattr* attr, int ceiling) {
  if (!valid(attr)) return invalid();
  return conv(pthread_mutexattr_setprioceiling(*attr, ceiling));
}

int32_t tejPthreadMutexattrSetkind(TejPthreadMutexattr* attr, int kind) {
  return tejPthreadMutexattrSettype(attr, kind);
}

// Returns the type itself and not a status, so failure is shown as -1 instead of a platform error
// code.
int tejPthreadMutexattrGetkind(const TejPthreadMutexattr* attr) {
  int type = 0;
  if (!valid(attr) || pthread_mutexattr_gettype(*attr, &type) != 0) return -1;
  return type;
}

// Mutexes.

int32_t tejPthreadMutexInit(TejPthreadMutex* mutex, const TejPthreadMutexattr* attr, const char* /*name*/) {
  if (attr != nullptr && *attr == nullptr) return invalid();
  const pthread_mutexattr_t* a = attr != nullptr ? *attr : nullptr;
  // The check comes before the allocation, so an injected failure leaves the handle untouched with
  // nothing to free.
  if (int err = host::fault::check("pthread_mutex_init")) return conv(err);
  // The attribute is read only while the mutex is being initialised; the caller may change or
  // destroy it afterwards.
  return makeObject(mutex, [a](pthread_mutex_t* m) { return pthread_mutex_init(m, a); });
}

int32_t tejPthreadMutexDestroy(TejPthreadMutex* mutex) {
  return destroyObject(mutex, [](pthread_mutex_t* m) { return pthread_mutex_destroy(m); });
}

int32_t tejPthreadMutexLock(TejPthreadMutex* mutex) {
  if (!valid(mutex)) return invalid();
  return conv(pthread_mutex_lock(*mutex));
}

// A mutex that is already held gives EBUSY at once, which reaches the caller as 0x80020010.
int32_t tejPthreadMutexTrylock(TejPthreadMutex* mutex) {
  if (!valid(mutex)) return invalid();
  return conv(pthread_mutex_trylock(*mutex));
}

// The deadline is fixed before the wait begins, so time spent blocked counts against it. A
// time-out has FreeBSD number 60, that is 0x8002003c, where Linux uses 110.
int32_t tejPthreadMutexTimedlock(TejPthreadMutex* mutex, uint32_t timeoutUs) {
  if (!valid(mutex)) return invalid();
  return conv(host::threads::mutexLockUntil(*mutex, deadlineAfter(timeoutUs)));
}

int32_t tejPthreadMutexUnlock(TejPthreadMutex* mutex) {
  if (!valid(mutex)) return invalid();
  return conv(pthread_mutex_unlock(*mutex));
}

// This is a yes or no answer: an invalid handle counts as not owned, and the && keeps it from
// being dereferenced.
int tejPthreadMutexIsowned(TejPthreadMutex* mutex) {
  return valid(mutex) && host::threads::mutexIsOwned(*mutex) ? 1 : 0;
}

int32_t tejPthreadMutexGetprioceiling(TejPthreadMutex* mutex, int* ceiling) {
  if (!valid(mutex)) return invalid();
  return conv(pthread_mutex_getprioceiling(*mutex, ceiling));
}

int32_t tejPthreadMutexSetprioceiling(TejPthreadMutex* mutex, int ceiling, int* oldCeiling) {
  if (!valid(mutex)) return invalid();
  return conv(pthread_mutex_setprioceiling(*mutex, ceiling, oldCeiling));
}

// The handle is checked first, so a null one gives the invalid error and a good one the
// unsupported error. The int pointer is never written.
int32_t tejPthreadMutexGetspinloops(TejPthreadMutex* mutex, int*) { return valid(mutex) ? notSupported() : invalid(); }
int32_t tejPthreadMutexSetspinloops(TejPthreadMutex* mutex, int) { return valid(mutex) ? notSupported() : invalid(); }
int32_t tejPthreadMutexGetyieldloops(TejPthreadMutex* mutex, int*) { return valid(mutex) ? notSupported() : invalid(); }
int32_t tejPthreadMutexSetyieldloops(TejPthreadMutex* mutex, int) { return valid(mutex) ? notSupported() : invalid(); }

// Condition attributes.

int32_t tejPthreadCondattrInit(TejPthreadCondattr* attr) {
  return makeObject(attr, [](pthread_condattr_t* a) { return pthread_condattr_init(a); });
}

int32_t tejPthreadCondattrDestroy(TejPthreadCondattr* attr) {
  return destroyObject(attr, [](pthread_condattr_t* a) { return pthread_condattr_destroy(a); });
}

int32_t tejPthreadCondattrGetclock(const TejPthreadCondattr* attr, clockid_t* clock) {
  if (!valid(attr)) return invalid();
  return conv(pthread_condattr_getclock(*attr, clock));
}

// The clock is stored and can be read back, but tejPthreadCondInit does not take it over.
int32_t tejPthreadCondattrSetclock(TejPthreadCondattr* attr, clockid_t clock) {
  if (!valid(attr)) return invalid();
  return conv(pthread_condattr_setclock(*attr, clock));
}

int32_t tejPthreadCondattrGetpshared(const TejPthreadCondattr* attr, int* value) {
  if (!valid(attr)) return invalid();
  return conv(pthread_condattr_getpshared(*attr, value));
}

int32_t tejPthreadCondattrSetpshared(TejPthreadCondattr* attr, int value) {
  if (!valid(attr)) return invalid();
  return conv(pthread_condattr_setpshared(*attr, value));
}

// Conditions. Every condition waits on the host's monotonic clock, whatever clock the
// attributes name: the timed wait takes a relative time-out, and the host clock is the
// one tests drive.

int32_t tejPthreadCondInit(TejPthreadCond* cond, const TejPthreadCondattr* attr, const char* /*name*/) {
  if (attr != nullptr && *attr == nullptr) return invalid();
  // Of the caller's attribute only the process-shared setting is carried over; without an
  // attribute the condition is private to the process.
  int pshared = PTHREAD_PROCESS_PRIVATE;
  if (attr != nullptr) {
    int rc = pthread_condattr_getpshared(*attr, &pshared);
    if (rc != 0) return conv(rc);
  }
  // The lambda returns host error numbers, which makeObject converts after freeing the object.
  return makeObject(cond, [pshared](pthread_cond_t* c) {
    pthread_condattr_t a;
    int rc = pthread_condattr_init(&a);
    if (rc != 0) return rc;
    // This clock has to match the one behind deadlineAfter, or the deadlines of
    // tejPthreadCondTimedwait would be measured on a different time scale.
    rc = pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_condattr_setpshared(&a, pshared);
    if (rc == 0) rc = pthread_cond_init(c, &a);
    // Runs after success and failure alike. Its own result is ignored so that rc keeps the first
    // error, and the condition no longer needs the attribute once initialised.
    pthread_condattr_destroy(&a);
    return rc;
  });
}

// No thread may still be waiting on the condition when it is destroyed.
int32_t tejPthreadCondDestroy(TejPthreadCond* cond) {
  return destroyObject(cond, [](pthread_cond_t* c) { return pthread_cond_destroy(c); });
}

int32_t tejPthreadCondSignal(TejPthreadCond* cond) {
  if (!valid(cond)) return invalid();
  return conv(pthread_cond_signal(*cond));
}

int32_t tejPthreadCondBroadcast(TejPthreadCond* cond) {
  if (!valid(cond)) return invalid();
  return conv(pthread_cond_broadcast(*cond));
}

// The caller must hold the mutex, which is released during the wait and held again on return.
// Wake-ups can happen without a signal, so test the awaited state in a loop.
int32_t tejPthreadCondWait(TejPthreadCond* cond, TejPthreadMutex* mutex) {
  if (!valid(cond) || !valid(mutex)) return invalid();
  return conv(pthread_cond_wait(*cond, *mutex));
}

int32_t tejPthreadCondTimedwait(TejPthreadCond* cond, TejPthreadMutex* mutex, uint32_t timeoutUs) {
  if (!valid(cond) || !valid(mutex)) return invalid();
  // Each call computes a new deadline from now. A caller that loops after an early wake-up must
  // pass only the time that is left, or the total wait grows with each round.
  return conv(host::clock::condWaitUntil(*cond, *mutex, deadlineAfter(timeoutUs)));
}

// Read-write locks.

int32_t tejPthreadRwlockattrInit(TejPthreadRwlockattr* attr) {
  return makeObject(attr, [](pthread_rwlockattr_t* a) { return pthread_rwlockattr_init(a); });
}

int32_t tejPthreadRwlockattrDestroy(TejPthreadRwlockattr* attr) {
  return destroyObject(attr, [](pthread_rwlockattr_t* a) { return pthread_rwlockattr_destroy(a); });
}

int32_t tejPthreadRwlockattrGetpshared(const TejPthreadRwlockattr* attr, int* value) {
  if (!valid(attr)) return invalid();
  return conv(pthread_rwlockattr_getpshared(*attr, value));
}

int32_t tejPthreadRwlockattrSetpshared(TejPthreadRwlockattr* attr, int value) {
  if (!valid(attr)) return invalid();
  return conv(pthread_rwlockattr_setpshared(*attr, value));
}

int32_t tejPthreadRwlockInit(TejPthreadRwlock* lock, const TejPthreadRwlockattr* attr, const char* /*name*/) {
  if (attr != nullptr && *attr == nullptr) return invalid();
  // A null pointer here makes the host use its default attributes.
  const pthread_rwlockattr_t* a = attr != nullptr ? *attr : nullptr;
  return makeObject(lock, [a](pthread_rwlock_t* l) { return pthread_rwlock_init(l, a); });
}

int32_t tejPthreadRwlockDestroy(TejPthreadRwlock* lock) {
  return destroyObject(lock, [](pthread_rwlock_t* l) { return pthread_rwlock_destroy(l); });
}

int32_t tejPthreadRwlockRdlock(TejPthreadRwlock* lock) {
  if (!valid(lock)) return invalid();
  return conv(pthread_rwlock_rdlock(*lock));
}

int32_t tejPthreadRwlockWrlock(TejPthreadRwlock* lock) {
  if (!valid(lock)) return invalid();
  return conv(pthread_rwlock_wrlock(*lock));
}

// Does not block: a lock that cannot be had now is reported as EBUSY, and the caller must not
// unlock it.
int32_t tejPthreadRwlockTryrdlock(TejPthreadRwlock* lock) {
  if (!valid(lock)) return invalid();
  return conv(pthread_rwlock_tryrdlock(*lock));
}

int32_t tejPthreadRwlockTrywrlock(TejPthreadRwlock* lock) {
  if (!valid(lock)) return invalid();
  return conv(pthread_rwlock_trywrlock(*lock));
}

// Uses the same relative microseconds as the timed mutex lock, turned into a deadline once before
// waiting.
int32_t tejPthreadRwlockTimedrdlock(TejPthreadRwlock* lock, uint32_t timeoutUs) {
  if (!valid(lock)) return invalid();
  return conv(host::threads::rwlockRdlockUntil(*lock, deadlineAfter(timeoutUs)));
}

int32_t tejPthreadRwlockTimedwrlock(TejPthreadRwlock* lock, uint32_t timeoutUs) {
  if (!valid(lock)) return invalid();
  return conv(host::threads::rwlockWrlockUntil(*lock, deadlineAfter(timeoutUs)));
}

// Releases either kind of hold, since the host knows whether the lock was taken for reading or
// writing.
int32_t tejPthreadRwlockUnlock(TejPthreadRwlock* lock) {
  if (!valid(lock)) return invalid();
  return conv(pthread_rwlock_unlock(*lock));
}

// Barriers.

int32_t tejPthreadBarrierattrInit(TejPthreadBarrierattr* attr) {
  return makeObject(attr, [](pthread_barrierattr_t* a) { return pthread_barrierattr_init(a); });
}

int32_t tejPthreadBarrierattrDestroy(TejPthreadBarrierattr* attr) {
  return destroyObject(attr, [](pthread_barrierattr_t* a) { return pthread_barrierattr_destroy(a); });
}

int32_t tejPthreadBarrierattrGetpshared(const TejPthreadBarrierattr* attr, int* value) {
  if (!valid(attr)) return invalid();
  return conv(pthread_barrierattr_getpshared(*attr, value));
}

int32_t tejPthreadBarrierattrSetpshared(TejPthreadBarrierattr* attr, int value) {
  if (!valid(attr)) return invalid();
  return conv(pthread_barrierattr_setpshared(*attr, value));
}

int32_t tejPthreadBarrierInit(TejPthreadBarrier* barrier, const TejPthreadBarrierattr* attr, unsigned count,
                              const char* /*name*/) {
  if (attr != nullptr && *attr == nullptr) return invalid();
  const pthread_barrierattr_t* a = attr != nullptr ? *attr : nullptr;
  // A count of 0 is refused by the host, after which makeObject frees the new object and leaves
  // the handle alone.
  return makeObject(barrier, [a, count](pthread_barrier_t* b) { return pthread_barrier_init(b, a, count); });
}

int32_t tejPthreadBarrierDestroy(TejPthreadBarrier* barrier) {
  return destroyObject(barrier, [](pthread_barrier_t* b) { return pthread_barrier_destroy(b); });
}

int32_t tejPthreadBarrierWait(TejPthreadBarrier* barrier) {
  if (!valid(barrier)) return invalid();
  int rc = pthread_barrier_wait(*barrier);
  // This host value marks success and is no error number, so it must be picked out before conv.
  // With a count of 3, one of the three waiters gets the marker and the other two get 0; callers
  // must accept both.
  if (rc == PTHREAD_BARRIER_SERIAL_THREAD) return TEJ_PTHREAD_BARRIER_SERIAL_THREAD;
  return conv(rc);
}

// Once control and keys.

int32_t tejPthreadOnce(TejPthreadOnce* once, void (*init)()) {
  // Both pointers are checked here, before the host uses them. Threads that arrive while init is
  // running wait until it has finished.
  if (once == nullptr || init == nullptr) return invalid();
  return conv(pthread_once(once, init));
}

int32_t tejPthreadKeyCreate(TejPthreadKey* key, void (*destructor)(void*)) {
  if (key == nullptr) return invalid();
  // The destructor may be null; otherwise it runs at thread exit for each thread whose value under
  // this key is not null.
  return conv(pthread_key_create(key, destructor));
}

// Deleting a key runs no destructors, so values that threads still hold must be released by their
// owners.
int32_t tejPthreadKeyDelete(TejPthreadKey key) { return conv(pthread_key_delete(key)); }
int32_t tejPthreadSetspecific(TejPthreadKey key, const void* value) { return conv(pthread_setspecific(key, value)); }
// Null is returned both for a value never set and for one set to null.
void* tejPthreadGetspecific(TejPthreadKey key) { return pthread_getspecific(key); }
