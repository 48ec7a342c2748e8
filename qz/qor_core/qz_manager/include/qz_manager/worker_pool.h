// The manager's worker thread pool: thread 0 runs the commands that belong to no single user,
// threads 1 and up run users' commands; a user's commands go to the least used user thread.
#pragma once
#include <cstdint>

#include "qz_manager/worker.h"
#include "qzext/object.h"

namespace tej::qz {
class Mutex;
}

namespace TejQzManager {

class WorkerThreadPool : public tej::qz::Object {
 public:
  enum UsePurpose : int32_t { kSystem = 0, kUser = 1 };
  // The processor's worker stacks are 32 KiB; this host's threads (glibc's minimum, the
  // sanitizers' frames) need more, so the threads get a larger stack here.
  static constexpr uint32_t kStackSize = 0x80000;

  static WorkerThreadPool* GetInstance();
  static void DeleteInstance();
  ~WorkerThreadPool() override;

  int32_t InitObjectPool(int32_t threadCount, int32_t netPoolId, int32_t tlsCtxId, int32_t httpCtxId,
                         int32_t templateId);
  int32_t TermObjectPool();
  int32_t AcquireObject(QzMgrWorkerThread** out, int32_t purpose, int32_t userId);
  int32_t ReleaseObject(QzMgrWorkerThread* thread, int32_t userId);
  void printWorkerThread() {}
  int32_t ThreadCount() const { return m_count; }
  QzMgrWorkerThread* Thread(int32_t index) { return index >= 0 && index < m_count ? &m_threads[index] : nullptr; }

 private:
  static WorkerThreadPool* m_pInstance;
  int32_t m_count = 0;
  QzMgrWorkerThread* m_threads = nullptr;
  tej::qz::Mutex* m_lock = nullptr;
};

}  // namespace TejQzManager
