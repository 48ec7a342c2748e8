// The work queue and its worker thread.
#include "qzext/work_queue.h"

#include <initializer_list>


// Runs queued work items one after another on a single worker thread. An item moves from the
// pending list to the running and then the finished list; a cancelled one skips the running list.
// The queue's mutex guards the lists and item states, while Run, FinishCallback and the deletion
// happen outside it. Items that ran are finished and deleted on the worker, cancelled ones by a
// thread that cancels.
#define WQ_ASSERT(expr) TEJ_QZ_ASSERT_IN("qzext/thread/work_queue", expr)

namespace tej::qz {

// Cancelled and finished items share one list and differ only in status. An item that was not
// queued yet has no list.
WorkItem::List* WorkItem::ListOf(int status) {
  switch (status) {
    case WORK_ITEM_STATUS_PENDING:
      return &m_queue->m_pending;
    case WORK_ITEM_STATUS_RUNNING:
      return &m_queue->m_running;
    case WORK_ITEM_STATUS_CANCELED:
    case WORK_ITEM_STATUS_FINISHED:
      return &m_queue->m_finished;
    default:
      return nullptr;
  }
}

void WorkItem::Append(List* list) {
  m_next = nullptr;
  m_prev = list->tail;
  if (list->tail != nullptr) {
    list->tail->m_next = this;
  } else {
    list->head = this;
  }
  list->tail = this;
}

// The item must be on exactly this list: at either end the list's own head or tail is rewritten
// from the item's links.
void WorkItem::Unlink(List* list) {
  if (m_prev != nullptr) {
    m_prev->m_next = m_next;
  } else {
    list->head = m_next;
  }
  if (m_next != nullptr) {
    m_next->m_prev = m_prev;
  } else {
    list->tail = m_prev;
  }
  m_next = m_prev = nullptr;
}

// Touches pending items only; one that is already running keeps going and ends with its own
// result.
void WorkItem::Cancel(int code) {
  if (m_status == WORK_ITEM_STATUS_PENDING) SetFinished(code);
}

void WorkItem::SetPending() {
  WQ_ASSERT(m_queue != 0);
  WQ_ASSERT(m_status == WORK_ITEM_STATUS_INIT);
  m_status = WORK_ITEM_STATUS_PENDING;
  Append(&m_queue->m_pending);
}

void WorkItem::SetRunning() {
  WQ_ASSERT(m_queue != 0);
  WQ_ASSERT(m_status == WORK_ITEM_STATUS_PENDING);
  Unlink(&m_queue->m_pending);
  m_status = WORK_ITEM_STATUS_RUNNING;
  Append(&m_queue->m_running);
}

void WorkItem::SetFinished(int result) {
  WQ_ASSERT(m_queue != 0);
  WQ_ASSERT(m_status == WORK_ITEM_STATUS_PENDING || m_status == WORK_ITEM_STATUS_RUNNING);
  // Must come before the status changes, because ListOf picks the list from the old status. The
  // next line uses the old status too: pending becomes cancelled, running becomes finished.
  Unlink(ListOf(m_status));
  m_status = m_status == WORK_ITEM_STATUS_PENDING ? WORK_ITEM_STATUS_CANCELED : WORK_ITEM_STATUS_FINISHED;
  Append(&m_queue->m_finished);
  m_result = result;
}

// The status stays as it was, so the item must not be removed a second time: its empty links would
// then reset the list's head and tail.
void WorkItem::RemoveFromQueue() {
  WQ_ASSERT(m_queue != 0);
  List* list = ListOf(m_status);
  if (list != nullptr) Unlink(list);
}

// An item can be bound just once and cannot be queued again.
void WorkItem::BindQueue(WorkQueue* queue, int id) {
  WQ_ASSERT(m_queue == 0);
  m_id = id;
  m_queue = queue;
}

int WorkerThread::ThreadMain() {
  for (;;) {
    WorkItem* item = nullptr;
    bool stop = false;
    if (m_queue->WaitForPendingItem(&item, &stop) < 0 || stop) return 0;
    int result = item->Run();
    m_queue->WorkItemFinished(item, result);
  }
}

WorkQueue::~WorkQueue() { dtor(); }

// Pending items are cancelled before the worker is stopped, so the join waits for the item in
// progress and not for the backlog.
void WorkQueue::dtor() {
  if (m_mutex.IsInit()) CancelAll(TEJ_QZ_LIB_ERROR_UNINITIALIZED);
  if (m_worker.IsRunning()) Stop();
}

int WorkQueue::Init(const Thread::Param* param) {
  return Init(param->name, param->priority, param->stackSize, param->affinity);
}

int WorkQueue::Init(const char* name, int priority, unsigned stackSize, unsigned long long affinity) {
  int ret = m_mutex.Init(name, 0);
  if (ret < 0) return ret;
  ret = m_cond.Init(name, &m_mutex);
  if (ret < 0) {
    m_mutex.Destroy();
    return ret;
  }
  ret = m_worker.Init(name, priority, stackSize, affinity);
  if (ret < 0) {
    m_cond.Destroy();
    m_mutex.Destroy();
    return ret;
  }
  return 0;
}

int WorkQueue::Start() {
  if (!m_worker.IsInit()) return TEJ_QZ_LIB_ERROR_NOT_INIT;
  if (m_worker.IsRunning()) return TEJ_QZ_LIB_ERROR_RUNNING;
  m_mutex.Lock();
  // A flag left set by an earlier Stop would make the new worker return at once.
  m_stop = false;
  m_mutex.Unlock();
  return m_worker.Start();
}

// The flag is set under the mutex, so the worker cannot miss it between its test and its wait. The
// join lasts until a running item is done, so this must not be called on the worker thread itself.
int WorkQueue::Stop() {
  if (!m_worker.IsInit()) return TEJ_QZ_LIB_ERROR_NOT_INIT;
  if (!m_worker.IsRunning()) return TEJ_QZ_LIB_ERROR_NOT_RUNNING;
  m_mutex.Lock();
  m_stop = true;
  m_mutex.Unlock();
  m_cond.Signal();
  return m_worker.Join(nullptr);
}

// The item with that id on the pending, running or finished list, in that order.
WorkItem* WorkQueue::FindLocked(int id) {
  for (WorkItem::List* list : {&m_pending, &m_running, &m_finished}) {
    for (WorkItem* it = list->head; it != nullptr; it = it->m_next) {
      if (it->m_id == id) return it;
    }
  }
  return nullptr;
}

// On the early returns the item is unbound and stays with the caller. Once it is pending the queue
// deletes it, perhaps before this call returns, so the caller must not rely on the pointer
// afterwards. An id is taken until its item leaves the finished list.
int WorkQueue::Enqueue(int id, WorkItem* item) {
  m_mutex.Lock();
  if (!m_worker.IsRunning() || m_stop) {
    m_mutex.Unlock();
    return TEJ_QZ_LIB_ERROR_NOT_RUNNING;
  }
  if (FindLocked(id) != nullptr) {
    m_mutex.Unlock();
    return TEJ_QZ_LIB_ERROR_DUPLICATE_ID;
  }
  item->BindQueue(this, id);
  item->SetPending();
  m_mutex.Unlock();
  return m_cond.Signal();
}

int WorkQueue::WaitForPendingItem(WorkItem** item, bool* stop) {
  m_mutex.Lock();
  for (;;) {
    // Stop is tested before the pending list, so items still waiting are not started after it.
    if (m_stop) {
      *stop = true;
      m_mutex.Unlock();
      return 0;
    }
    if (m_pending.head != nullptr) {
      *item = m_pending.head;
      (*item)->SetRunning();
      m_mutex.Unlock();
      return 0;
    }
    int ret = m_cond.Wait(0);
    if (ret < 0) {
      m_mutex.Unlock();
      return ret;
    }
  }
}

// Finished items are unlinked under the mutex; Finish and the deletion run outside it,
// so two threads never change the finished list at once.
WorkItem* WorkQueue::GetFinishedItem(WorkItemStatus status) {
  ScopedLock lock(m_mutex);
  for (WorkItem* it = m_finished.head; it != nullptr; it = it->m_next) {
    if (it->m_status == status) {
      it->RemoveFromQueue();
      return it;
    }
  }
  return nullptr;
}

void WorkQueue::RemoveFinishedItem(WorkItem* item) {
  ScopedLock lock(m_mutex);
  item->RemoveFromQueue();
}

// Takes one item at a time and calls it without the mutex, which is not recursive, so a callback
// can call back into the queue.
void WorkQueue::ProcFinishedItems(WorkItemStatus status) {
  while (WorkItem* item = GetFinishedItem(status)) {
    item->FinishCallback();
    delete item;
  }
}

void WorkQueue::WorkItemFinished(WorkItem* item, int result) {
  m_mutex.Lock();
  item->SetFinished(result);
  m_mutex.Unlock();
  ProcFinishedItems(WORK_ITEM_STATUS_FINISHED);
}

// Returns 0 for any id it finds, including an item that is running or finished and so is not
// cancelled.
int WorkQueue::Cancel(int id, int code) {
  m_mutex.Lock();
  WorkItem* item = FindLocked(id);
  if (item == nullptr) {
    m_mutex.Unlock();
    return TEJ_QZ_LIB_ERROR_NOT_FOUND;
  }
  if (item->m_status != WORK_ITEM_STATUS_FINISHED) item->Cancel(code);
  m_mutex.Unlock();
  ProcFinishedItems(WORK_ITEM_STATUS_CANCELED);
  return 0;
}

int WorkQueue::CancelAll(int code) {
  m_mutex.Lock();
  for (WorkItem::List* list : {&m_pending, &m_running}) {
    for (WorkItem* it = list->head; it != nullptr;) {
      // Cancelling moves the item to the finished list and overwrites its links, so the successor
      // is read first.
      WorkItem* next = it->m_next;
      it->Cancel(code);
      it = next;
    }
  }
  m_mutex.Unlock();
  ProcFinishedItems(WORK_ITEM_STATUS_CANCELED);
  return 0;
}

WorkItem* WorkQueue::GetItemById(int id) {
  ScopedLock lock(m_mutex);
  return FindLocked(id);
}

// The worker has to be joined before the condition and mutex it uses are destroyed.
int WorkQueue::Destroy() {
  if (m_mutex.IsInit()) CancelAll(TEJ_QZ_LIB_ERROR_UNINITIALIZED);
  if (m_worker.IsRunning()) Stop();
  m_worker.Destroy();
  m_cond.Destroy();
  m_mutex.Destroy();
  m_pending = m_running = m_finished = WorkItem::List{};
  return 0;
}

}  // namespace tej::qz
