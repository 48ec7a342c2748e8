// Counting semaphore (unnamed, process-private).
#pragma once

#include <semaphore.h>

#include <cstdint>

namespace kiv::thread {

class Semaphore {
 public:
  // Name, maximum and attribute are labels only: the count is not capped.
  Semaphore(const char* name, int32_t initialCount, int32_t maxCount = 0, const void* attribute = nullptr);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits until the count is positive and decrements it. 0, or -1 with errno set.
  int32_t Acquire();
  // Increments the count and wakes a waiter. 0, or -1 with errno set.
  int32_t Release();

 private:
  sem_t sem_;
};

}  // namespace kiv::thread
