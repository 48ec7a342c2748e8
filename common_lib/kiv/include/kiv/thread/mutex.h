// Locks of the framework: a plain mutex and a recursive one, over POSIX mutexes. The
// name and flags given at construction are labels only and are not kept.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace kiv::thread {

class Mutex {
 public:
  explicit Mutex(const char* name = nullptr, uint32_t flags = 0);
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // 0 on success, else the thread library's error number (FreeBSD numbering).
  int32_t Lock();
  int32_t Unlock();
  // Tries to take the mutex without waiting. True only when another owner holds it (the
  // mutex was not taken); false when it was taken.
  bool TryLock();

  pthread_mutex_t* NativeHandle() { return &mutex_; }

 private:
  pthread_mutex_t mutex_;
};

class RMutex {
 public:
  explicit RMutex(const char* name = nullptr, uint32_t flags = 0);
  ~RMutex();
  RMutex(const RMutex&) = delete;
  RMutex& operator=(const RMutex&) = delete;

  int32_t Lock();
  int32_t Unlock();
  // As Mutex::TryLock; the owner itself always takes it again.
  bool TryLock();

 private:
  pthread_mutex_t mutex_;
};

}  // namespace kiv::thread
