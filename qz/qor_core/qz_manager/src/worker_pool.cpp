// The manager's worker thread pool.
#include "qz_manager/worker_pool.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "manager_log.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_memory.h"
#include "qzext/thread.h"

namespace TejQzManager {

// Keeps a fixed array of worker threads and lends them out by purpose, counting the users of each.
// Worker 0 runs on the network contexts passed to InitObjectPool and serves system work; the
// others create their own from the same net pool and share the user work. InitObjectPool must
// succeed before AcquireObject and ReleaseObject, which change the use counts under one lock.
// TermObjectPool undoes a full or partly finished start. Creating and deleting the instance takes
// no lock.
WorkerThreadPool* WorkerThreadPool::m_pInstance = nullptr;

WorkerThreadPool* WorkerThreadPool::GetInstance() {
  if (m_pInstance == nullptr) {
    TejQzAllocator* allocator = _tejQzManagerGetQzMemAllocator(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT);
    if (allocator != nullptr) m_pInstance = new (*allocator) WorkerThreadPool();
  }
  return m_pInstance;
}

void WorkerThreadPool::DeleteInstance() {
  delete m_pInstance;
  m_pInstance = nullptr;
}

WorkerThreadPool::~WorkerThreadPool() { TermObjectPool(); }

int32_t WorkerThreadPool::InitObjectPool(int32_t threadCount, int32_t netPoolId, int32_t tlsCtxId,
                                         int32_t httpCtxId, int32_t templateId) {
  if (threadCount < 1) {
    QZMGR_LOG("QzMgrWkrThread", "invalid arg\n");
    return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  }
  TejQzAllocator* allocator = _tejQzManagerGetQzMemAllocator(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT);
  // Set before the workers start, because TermObjectPool uses it to walk the array when a later
  // step fails.
  m_count = threadCount;
  if (allocator != nullptr) m_threads = new (*allocator) QzMgrWorkerThread[threadCount];
  if (m_threads == nullptr) {
    QZMGR_LOG("QzMgrWkrThread", "malloc error\n");
    TermObjectPool();
    return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  }
  m_lock = new (*allocator) tej::qz::Mutex();
  if (m_lock == nullptr) {
    QZMGR_LOG("QzMgrWkrThread", "Cannot allocate TejQzManagerMutex\n");
    TermObjectPool();
    return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  }
  // A lock that cannot be initialised is reported here, not at its first use.
  int32_t ret = m_lock->Init("TejQzMgrWorkerThreadPool", 0);
  if (ret < 0) {
    QZMGR_LOG("QzMgrWkrThread", "Cannot allocate TejQzManagerMutex\n");
    TermObjectPool();
    return ret;
  }
  for (int32_t i = 0; i < threadCount; ++i) {
    char name[32];  // at most 31 characters: the pool has far fewer than a million threads
    std::snprintf(name, sizeof(name), "TejQzMgrWorkerThreadQueue%u", static_cast<unsigned>(i) % 1000000u);
    ret = i == 0 ? m_threads[i].InitSystemThread(name, 0, kStackSize, netPoolId, tlsCtxId, httpCtxId, templateId)
                 : m_threads[i].InitUserThread(name, 0, kStackSize, netPoolId);
    if (ret < 0) {
      QZMGR_LOG("QzMgrWkrThread", "m_workQueue->Init failed. 0x%08x\n", static_cast<unsigned>(ret));
      TermObjectPool();
      return ret;
    }
  }
  return 0;
}

int32_t WorkerThreadPool::TermObjectPool() {
  if (m_threads != nullptr) {
    // Workers are ended before the array is deleted; their destructors then call Term a second
    // time, which finds nothing left to do.
    for (int32_t i = 0; i < m_count; ++i) m_threads[i].Term();
    delete[] m_threads;
    m_threads = nullptr;
  }
  delete m_lock;
  m_lock = nullptr;
  m_count = 0;
  return 0;
}

// Picks the worker and counts the new user under the lock. For user work it takes the first idle
// worker from index 1 on, otherwise the least used, with ties going to the lower index. Counts of
// 2, 1, 1 for workers 1 to 3 choose worker 2; counts of 2, 0, 1 stop at worker 2 without looking
// at 3.
int32_t WorkerThreadPool::AcquireObject(QzMgrWorkerThread** out, int32_t purpose, int32_t) {
  if (m_count < 1 || m_lock == nullptr) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  tej::qz::ScopedLock lock(*m_lock);
  int32_t chosen = -1;
  // A pool of one has no user workers, so worker 0 is handed out whatever the purpose.
  if (m_count == 1 || purpose == kSystem) {
    chosen = 0;
  } else if (purpose == kUser) {
    for (int32_t i = 1; i < m_count; ++i) {
      if (m_threads[i].useCount == 0) {
        chosen = i;
        break;
      }
      if (chosen < 0 || m_threads[i].useCount < m_threads[chosen].useCount) chosen = i;
    }
  } else {
    return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  }
  ++m_threads[chosen].useCount;
  *out = &m_threads[chosen];
  return 0;
}

int32_t WorkerThreadPool::ReleaseObject(QzMgrWorkerThread* thread, int32_t) {
  if (m_count < 1 || m_lock == nullptr) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (thread == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // The same lock as in AcquireObject, so a release cannot fall between its comparison of the
  // counts and its increment.
  tej::qz::ScopedLock lock(*m_lock);
  thread->ReleaseRef();
  return 0;
}

}  // namespace TejQzManager
