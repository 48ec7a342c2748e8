/*
 * Wraps an unnamed POSIX semaphore private to the process; a negative initial count starts at 0,
 * and Acquire retries when a signal interrupts the wait.
 */
#include "kiv/thread/semaphore.h"

#include <cerrno>

namespace kiv::thread {

Semaphore::Semaphore(const char* /*name*/, int32_t initialCount, int32_t /*maxCount*/, const void* /*attribute*/) {
  sem_init(&sem_, 0, initialCount < 0 ? 0u : static_cast<unsigned>(initialCount));
}

Semaphore::~Semaphore() { sem_destroy(&sem_); }

int32_t Semaphore::Acquire() {
  int rc;
  do {
    rc = sem_wait(&sem_);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int32_t Semaphore::Release() { return sem_post(&sem_); }

}  // namespace kiv::thread
