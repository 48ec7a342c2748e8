// Job queues of the framework. Items are held through SharedPtr; a queue owns a fixed
// set of worker threads; the queue's owner pumps it (Check) from its own loop, which hands
// queued items to idle workers in queueing order and delivers the completion (Finish) of
// finished items on the pumping thread. One process-wide recursive lock guards every
// queue, every item state and the reference counts of the items' pointers.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "kiv/common/shared_ptr.h"
#include "kiv/thread/mutex.h"
#include "kiv/thread/semaphore.h"
#include "kiv/thread/thread.h"

namespace kiv::job {

// The process-wide job lock ("TejKivJob").
thread::RMutex& JobLock();

class JobItem {
 public:
  enum State : int32_t { kNew = 0, kQueued = 1, kRunning = 2, kFinished = 3 };
  struct Option {};  // accepted and ignored

  explicit JobItem(const char* name, const Option* option = nullptr);
  virtual ~JobItem();
  JobItem(const JobItem&) = delete;
  JobItem& operator=(const JobItem&) = delete;

  virtual void Cancel();
  // The work, on a worker thread without the job lock; returns the result.
  virtual int32_t Run() = 0;
  // The completion, on the pumping thread inside the job lock.
  virtual void Finish(int32_t result) = 0;

  bool IsCanceled() const;
  const char* GetName() const { return name_.c_str(); }
  // State and result, read under the job lock.
  int32_t GetState() const;
  int32_t GetResult() const;
  void DumpInfo() const;

 private:
  friend class JobQueue;
  friend class JobThread;

  std::string name_;
  int32_t state_ = kNew;
  int32_t result_ = 0;
  bool cancel_ = false;
};

using JobItemPtr = common::SharedPtr<JobItem>;

class JobThread : public thread::Thread {
 public:
  JobThread(int32_t priority, uint32_t stackSize, const char* name, const thread::Thread::Option* option);
  ~JobThread() override;

  // Assigns item (under the job lock) and wakes the worker once.
  void SetItem(const JobItemPtr& item);
  // Wakes the worker without an item (used when stopping it).
  void Wake();
  bool IsIdle() const;  // under the job lock

 protected:
  void Run() override;

 private:
  thread::Semaphore wake_;
  JobItemPtr item_;
};

class JobQueue {
 public:
  struct Option {
    int32_t priority = 0;
    uint32_t stackSize = 0x4000;
    uint32_t numThreads = 1;
    const thread::Thread::Option* threadOption = nullptr;
  };

  // Creates and starts the workers (null option: the defaults) and joins the list of all
  // queues.
  explicit JobQueue(const char* name, const Option* option = nullptr);
  // Waits until the queue holds no items (someone must pump it), stops and joins the
  // workers and leaves the list of all queues.
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // 0; kiv::result::kJobAlreadyQueued when the item's state is not new;
  // kiv::result::kJobNoWorker when the queue has no worker.
  int32_t Enqueue(const JobItemPtr& item);
  void WaitEmpty();
  uint32_t NumItems() const;
  uint32_t NumThreads() const;
  void CancelAllItems();
  void ChangePriority(int32_t priority);
  // The pump: starts queued items on idle workers and delivers finished ones.
  void Check();
  void DumpInfo() const;
  const char* GetName() const { return name_.c_str(); }

  // The default queue "TejKivJobDefault".
  static void Init(const Option* option);
  static void Exit();
  static JobQueue* GetDefault();
  // Queues in the list of all queues, not counting the default queue.
  static uint32_t NumQueues();
  static void CheckAllQueues();
  static void DumpInfoAllQueues();

 private:
  std::string name_;
  std::vector<JobThread*> workers_;
  std::list<JobItemPtr> items_;
  std::list<JobItemPtr>::iterator cursor_;
};

}  // namespace kiv::job
