#include "kiv/thread/mutex.h"

#include <cerrno>

#include "host/errno_map.h"

namespace kiv::thread {
namespace {

// Success, the common case of every lock and unlock, needs no translation.
inline int32_t result(int rc) { return rc == 0 ? 0 : host::toBsdErrno(rc); }

// True only when the mutex is busy; any other outcome counts as taken.
bool tryLock(pthread_mutex_t* m) { return pthread_mutex_trylock(m) == EBUSY; }

}  // namespace

Mutex::Mutex(const char* /*name*/, uint32_t /*flags*/) { pthread_mutex_init(&mutex_, nullptr); }
Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }
int32_t Mutex::Lock() { return result(pthread_mutex_lock(&mutex_)); }
int32_t Mutex::Unlock() { return result(pthread_mutex_unlock(&mutex_)); }
bool Mutex::TryLock() { return tryLock(&mutex_); }

RMutex::RMutex(const char* /*name*/, uint32_t /*flags*/) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}
RMutex::~RMutex() { pthread_mutex_destroy(&mutex_); }
int32_t RMutex::Lock() { return result(pthread_mutex_lock(&mutex_)); }
int32_t RMutex::Unlock() { return result(pthread_mutex_unlock(&mutex_)); }
bool RMutex::TryLock() { return tryLock(&mutex_); }

}  // namespace kiv::thread
