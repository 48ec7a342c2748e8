// Task queues and the worker pools that run their tasks: a queue holds the tasks of one
// kind in id order with its admission limits; a pooled executor's workers fetch the
// waiting task of highest priority and run it; the download executor serves the
// download and progressive-install queues with five workers, the upload executor the
// upload queue with one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "kiv/thread/cond.h"
#include "kiv/thread/mutex.h"
#include "kiv/thread/thread.h"
#include "yra/yra_act.h"
#include "yra/yra_task.h"

namespace yra {

using YraTaskList = yralist<YraTask*>;
using YraTaskPredicate = std::function<bool(YraTask*)>;

class IYraTaskQueueListener {
 public:
  virtual ~IYraTaskQueueListener() = default;
  virtual void insertedTask(const YraTask& task) = 0;
  virtual void willDeleteTask(const YraTask& task) = 0;
  virtual void deletedTask(const YraTask& task) = 0;
  // A finished task pushed out at capacity: it left the queue and its stored
  // parameters carry the auto-delete mark; the owner destroys the object.
  virtual void pushedOutTask(YraTask& task) = 0;
};

class YraTaskQueue {
 public:
  YraTaskQueue(uint32_t capacity, uint32_t activeLimit);
  virtual ~YraTaskQueue();
  YraTaskQueue(const YraTaskQueue&) = delete;
  YraTaskQueue& operator=(const YraTaskQueue&) = delete;

  void addListener(IYraTaskQueueListener& listener) { listeners_.push_back(&listener); }
  void removeListener(IYraTaskQueueListener& listener) { listeners_.remove(&listener); }
  // 0; 0x80990018 when full; 0x80990004 when the task is already queued.
  virtual int32_t insertTask(YraTask& task);
  // Tasks held back after failures (YraTask::retryAt) are not taken before their time;
  // nextDue, when given, gets the earliest such time that is still to come (0 for none).
  bool fetchTask(YraTask*& out, uint64_t* nextDue = nullptr);
  void fetchLock(YraTask& task);
  void fetchUnlock(YraTask& task);
  bool isExists(const YraTaskPredicate& predicate) const;
  uint32_t getSeqnoUpdated() const { return seqno_.load(); }
  void deleteTask(YraTask& task);
  void deleteIfTaskExists(const YraTaskPredicate& predicate, YraTaskList& out);
  void deleteAllTask(YraTaskList& out);
  void notifyInserted(YraTask& task);
  void notifyWillDelete(YraTask& task);
  void notifyDeleted(YraTask& task);

  // The list itself, for walks under the executor locks.
  const YraTaskList& tasks() const { return tasks_; }
  uint32_t capacity() const { return capacity_; }
  uint32_t activeLimit() const { return activeLimit_; }

 protected:
  int32_t insertWithLimit(YraTask& task, uint32_t limit);

 private:
  const uint32_t capacity_;
  const uint32_t activeLimit_;
  mutable kiv::thread::Mutex mutex_;
  YraTaskList tasks_;
  std::list<IYraTaskQueueListener*> listeners_;
  std::atomic<uint32_t> seqno_{0};
};

// Keeps four places for system-update packages, one of them for flagged patches.
class YraDownloadTaskQueue : public YraTaskQueue {
 public:
  using YraTaskQueue::YraTaskQueue;
  int32_t insertTask(YraTask& task) override;
};

// The platform's disk hold: take and drop one reference under a module name, each
// answering the module's new count or a negative code. The disk stays powered and its
// partitions mounted while a reference is held.
struct YraDiskHold {
  int32_t (*acquire)(const char* moduleName);
  int32_t (*release)(const char* moduleName);
};

class YraTaskPooledExecutor {
 public:
  static constexpr int32_t kWorkerPriority = 700;
  static constexpr uint32_t kWorkerStack = 32768;
  // The module name of the workers' disk hold.
  static constexpr const char* kDiskHoldName = "ZOVI";

  // Installs the disk hold a worker takes from the moment it takes a task until the task
  // has run (its store and its files live on the disk); null takes none. The hold must
  // outlive the workers; the service process installs its disk power control's at start.
  static void setDiskHold(const YraDiskHold* hold) { diskHold_.store(hold); }

  class Worker : public kiv::thread::Thread {
   public:
    Worker(YraTaskPooledExecutor& executor, uint32_t index);
    uint32_t GetWorkerIndex() const { return index_; }

   protected:
    void Run() override { executor_.Run(*this); }

   private:
    YraTaskPooledExecutor& executor_;
    uint32_t index_;
  };

  struct ActiveTask {
    YraTask* task = nullptr;
    bool restart = false;
  };

  explicit YraTaskPooledExecutor(uint32_t workerCount);
  virtual ~YraTaskPooledExecutor();
  YraTaskPooledExecutor(const YraTaskPooledExecutor&) = delete;
  YraTaskPooledExecutor& operator=(const YraTaskPooledExecutor&) = delete;

  virtual bool fetchTask(YraTask*& out, uint64_t* nextDue = nullptr) = 0;
  virtual void forEach(const std::function<void(YraTask*)>& fn) = 0;
  virtual void forEach(const std::function<void(const YraTask*)>& fn) const = 0;
  virtual bool findIf(YraTask*& out, const YraTaskPredicate& predicate) const = 0;
  virtual void copy(YraTaskList& out) const = 0;
  virtual void copyIf(YraTaskList& out, const YraTaskPredicate& predicate) const = 0;
  virtual void remove(YraTaskList& out) = 0;
  virtual void removeIf(YraTaskList& out, const YraTaskPredicate& predicate) = 0;

  // 0; 0x80990011 for a missing worker; the thread start failure; 0x80990001 when the
  // pool is already running (nothing changes).
  int32_t Startup();
  void Shutdown();
  void Abort();
  int32_t addTask(YraTaskQueue& queue, YraTask& task);
  bool isExist(const YraTaskQueue& queue, const YraTaskPredicate& predicate) const;
  bool IsActive(int32_t taskId);
  int32_t WaitForNotRunning(int32_t taskId);
  int32_t StopLowestTask();
  int32_t ReserveWorker();
  int32_t StopLowestPriorityTask(YraTask*& out);
  int32_t StartAll();
  int32_t Stop(int32_t taskId);
  int32_t StopAll(bool keepWaiting);
  uint32_t GetActiveTaskCount() const;
  uint32_t GetWorkerCount() const { return workerCount_; }
  // True while the workers run (between Startup and Shutdown).
  bool IsStarted() const;

  void ForEach(const std::function<void(YraTask*)>& fn);
  void ForEach(const std::function<void(const YraTask*)>& fn) const;
  bool FindIf(YraTask*& out, const YraTaskPredicate& predicate) const;
  void Copy(YraTaskList& out) const;
  void CopyIf(YraTaskList& out, const YraTaskPredicate& predicate) const;
  void Remove(YraTaskList& out);
  void RemoveIf(YraTaskList& out, const YraTaskPredicate& predicate);

  // The worker loop of one worker.
  void Run(Worker& worker);

  // Test seam: called by a worker with the task it has just taken, after it has let go
  // of the executor's lock, before it marks the task running. Set before Startup.
  void setTakeHookForTest(std::function<void(YraTask&)> hook) { takeHook_ = std::move(hook); }

 private:
  // Frees a worker when all are busy: the chosen task is cancelled and either marked
  // for a restart by its worker or waited for and started here.
  int32_t preempt(bool waitAndRestart);
  // The worker slot that holds the task, or the slot count; the caller holds the
  // executor mutex.
  uint32_t slotOf(const YraTask* task) const;
  bool taken(const YraTask* task) const;
  // A stop of one task: one a worker has taken is cancelled, any other stopped.
  int32_t stopOne(YraTask& task, bool keepWaiting);

  // Taken by a worker for the time it runs one task; dropped on leaving scope.
  class DiskHoldScope {
   public:
    DiskHoldScope();
    ~DiskHoldScope();
    DiskHoldScope(const DiskHoldScope&) = delete;
    DiskHoldScope& operator=(const DiskHoldScope&) = delete;

   private:
    const YraDiskHold* hold_;
  };

  static inline std::atomic<const YraDiskHold*> diskHold_{nullptr};

  mutable kiv::thread::Mutex mutex_;
  kiv::thread::Cond work_;
  mutable kiv::thread::RMutex rmutex_;
  bool stopped_ = true;
  bool running_ = false;
  yravector<Worker*> workers_;
  uint32_t workerCount_;
  yravector<ActiveTask> slots_;
  // Per worker: its task is marked running (set by the worker without the locks).
  std::unique_ptr<std::atomic<bool>[]> marked_;
  uint32_t activeCount_ = 0;
  std::function<void(YraTask&)> takeHook_;
};

class YraTaskDownloadExecutor : public YraTaskPooledExecutor, public IYraGameListener, public IYraTaskSink {
 public:
  static constexpr uint32_t kWorkers = 5;
  YraTaskDownloadExecutor(YraTaskQueue& download, YraTaskQueue& trovex);

  int32_t AddTask(YraTaskDownload& task) { return addTask(download_, task); }
  int32_t AddTask(YraTaskTrovex& task) { return addTask(trovex_, task); }
  int32_t AddTask(YraTask& task, bool trovex) override { return addTask(trovex ? trovex_ : download_, task); }
  int32_t WaitForNotRunning(int32_t taskId) override { return YraTaskPooledExecutor::WaitForNotRunning(taskId); }

  bool fetchTask(YraTask*& out, uint64_t* nextDue = nullptr) override;
  void forEach(const std::function<void(YraTask*)>& fn) override;
  void forEach(const std::function<void(const YraTask*)>& fn) const override;
  bool findIf(YraTask*& out, const YraTaskPredicate& predicate) const override;
  void copy(YraTaskList& out) const override;
  void copyIf(YraTaskList& out, const YraTaskPredicate& predicate) const override;
  void remove(YraTaskList& out) override;
  void removeIf(YraTaskList& out, const YraTaskPredicate& predicate) override;

  void GameDiscInserted(const yrastring& titleId) override;
  void GameDiscEjected(const yrastring& titleId) override;
  void GameWillStart(const yrastring& titleId) override;
  void GameStopped(const yrastring& titleId) override;
  void GameSuspended(const yrastring& titleId) override;
  void GameWillResume(const yrastring& titleId) override;
  void PrioritizeDownloadGameAc(const yrastring& titleId, uint64_t priority);
  void preRun(YraTask&) {}
  void postRun(YraTask&) {}

 private:
  void toTrovexTasks(void (IYraGameListener::*event)(const yrastring&), const yrastring& titleId);
  YraTaskQueue& download_;
  YraTaskQueue& trovex_;
};

class YraTaskUploadExecutor : public YraTaskPooledExecutor, public IYraTaskSink {
 public:
  explicit YraTaskUploadExecutor(YraTaskQueue& upload);

  int32_t AddTask(YraTaskUpload& task) { return addTask(upload_, task); }
  int32_t AddTask(YraTask& task, bool) override { return addTask(upload_, task); }
  int32_t WaitForNotRunning(int32_t taskId) override { return YraTaskPooledExecutor::WaitForNotRunning(taskId); }

  bool fetchTask(YraTask*& out, uint64_t* nextDue = nullptr) override { return upload_.fetchTask(out, nextDue); }
  void forEach(const std::function<void(YraTask*)>& fn) override;
  void forEach(const std::function<void(const YraTask*)>& fn) const override;
  bool findIf(YraTask*& out, const YraTaskPredicate& predicate) const override;
  void copy(YraTaskList& out) const override;
  void copyIf(YraTaskList& out, const YraTaskPredicate& predicate) const override;
  void remove(YraTaskList& out) override { upload_.deleteAllTask(out); }
  void removeIf(YraTaskList& out, const YraTaskPredicate& predicate) override {
    upload_.deleteIfTaskExists(predicate, out);
  }

 private:
  YraTaskQueue& upload_;
};

}  // namespace yra
