// Thread base class of the framework and its sleep function. A subclass implements Run;
// the owner starts the thread once, may ask it to stop (Cancel: Run polls IsCanceled) and
// joins it before destroying the object.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "host/threads.h"

namespace kiv::thread {

// Suspends the calling thread for the given milliseconds (host clock).
void Sleep(uint32_t milliseconds);

class Thread {
 public:
  // Construction settings; nothing reads them.
  struct Option {
    Option();
    uint32_t reserved[3];
  };
  // Copies option into the process-wide default option.
  static void SetDefaultOption(const Option& option);

  // Prepares the thread attributes with the stack size and the scheduling priority (a
  // value the thread library refuses leaves its default). Name and option are labels.
  Thread(int32_t priority, uint32_t stackSize, const char* name = nullptr, const Option* option = nullptr);
  // Does not join: the owner joins before destroying.
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // 0; kiv::result::kThreadAlreadyStarted when started before; the thread library's error
  // number (positive, FreeBSD numbering) when the thread could not be created.
  int32_t Start();
  // Waits for the thread to end (nothing when it was never started or already joined).
  void Join();
  // Asks the body to stop; does not interrupt it.
  void Cancel();
  bool IsCanceled() const;
  bool IsAlive() const;
  pthread_t GetID() const;
  // Sets the scheduling priority of the running thread; the thread library's result.
  int32_t ChangePriority(int32_t priority);

  // The smallest stack a thread gets (the host's minimum; smaller sizes are raised).
  static constexpr uint32_t kMinStackSize = host::threads::kMinStackSize;

 protected:
  virtual void Run() = 0;

 private:
  static void* Entry(void* self);
  void PrepareAttributes();

  pthread_t id_{};
  pthread_attr_t attr_;
  bool attrReady_ = false;
  int32_t priority_;
  uint32_t stackSize_;
  std::atomic<bool> started_{false};
  std::atomic<bool> alive_{false};
  std::atomic<bool> cancel_{false};
  bool joined_ = false;
};

}  // namespace kiv::thread
