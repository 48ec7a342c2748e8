// A work queue runs work items one at a time, in queue order, on its own worker thread.
// The queue owns an item from Enqueue until its Finish has run, then deletes it.
#pragma once
#include <atomic>
#include <cstdint>

#include "qzext/thread.h"

namespace tej::qz {

enum WorkItemStatus {
  WORK_ITEM_STATUS_INIT = 1,
  WORK_ITEM_STATUS_PENDING = 3,
  WORK_ITEM_STATUS_RUNNING = 4,
  WORK_ITEM_STATUS_CANCELED = 5,
  WORK_ITEM_STATUS_FINISHED = 6,
};

class WorkQueue;

class WorkItem : public Object {
 public:
  explicit WorkItem(const char* name) : m_name(name) {}
  ~WorkItem() override = default;
  // Default: finishes a pending item with code; a subclass aborts a running item's work
  // and calls this as well. Runs under the queue's mutex: must not call into the queue.
  virtual void Cancel(int code);
  virtual int Run() = 0;
  virtual void Finish(int result) = 0;

  int GetId() const { return m_id; }
  const char* GetName() const { return m_name; }
  int GetStatus() const { return m_status; }
  int GetResult() const { return m_result; }

 private:
  friend class WorkQueue;
  struct List {
    WorkItem* head = nullptr;
    WorkItem* tail = nullptr;
  };
  void SetPending();
  void SetRunning();
  void SetFinished(int result);
  void RemoveFromQueue();
  void BindQueue(WorkQueue* queue, int id);
  void FinishCallback() { Finish(m_result); }
  List* ListOf(int status);
  void Append(List* list);
  void Unlink(List* list);

  int32_t m_id = -1;
  const char* m_name;
  int32_t m_status = WORK_ITEM_STATUS_INIT;
  WorkItem* m_next = nullptr;
  WorkItem* m_prev = nullptr;
  WorkQueue* m_queue = nullptr;
  int32_t m_result = 0;
};

class WorkQueue;

class WorkerThread : public Thread {
 public:
  explicit WorkerThread(WorkQueue* queue) : m_queue(queue) {}
  ~WorkerThread() override = default;

 protected:
  int ThreadMain() override;

 private:
  WorkQueue* m_queue;
};

class WorkQueue : public Object {
 public:
  WorkQueue() : m_worker(this) {}
  ~WorkQueue() override;
  int Init(const char* name, int priority, unsigned stackSize, unsigned long long affinity);
  int Init(const Thread::Param* param);
  int Start();
  int Stop();
  int Enqueue(int id, WorkItem* item);
  int Cancel(int id, int code);
  int CancelAll(int code);
  WorkItem* GetItemById(int id);
  bool IsInit() const { return m_worker.IsInit(); }
  bool IsRunning() const { return m_worker.IsRunning() && !m_stop.load(); }
  int Destroy();

  // Worker steps.
  int WaitForPendingItem(WorkItem** item, bool* stop);
  void WorkItemFinished(WorkItem* item, int result);
  WorkItem* GetFinishedItem(WorkItemStatus status);
  void RemoveFinishedItem(WorkItem* item);
  void ProcFinishedItems(WorkItemStatus status);
  void ctor() {}
  void dtor();

 private:
  friend class WorkItem;
  WorkItem* FindLocked(int id);

  std::atomic<bool> m_stop{false};  // changed under the mutex; read by IsRunning without it
  Mutex m_mutex;
  Cond m_cond;
  WorkItem::List m_pending;
  WorkItem::List m_running;
  WorkItem::List m_finished;
  WorkerThread m_worker;
};

}  // namespace tej::qz
