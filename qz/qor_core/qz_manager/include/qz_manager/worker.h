// Manager commands, worker threads and the work-item base: every manager operation that
// needs the network runs as a work item on a manager worker thread. A user context wraps
// the item in a command together with the caller's completion callback and queues it on
// a worker thread; the thread's work queue runs the item's Run and then its Finish.
#pragma once
#include <cstdint>

#include "qz_manager/manager_errors.h"
#include "qz_manager/records.h"
#include "qzext/qz_platform.h"
#include "qzext/work_queue.h"

extern "C" {
// Aborts the manager request of the id (sets its aborted flag and aborts the sub-requests
// in flight) so that a blocking exchange of a cancelled item returns early.
int32_t tejQzManagerCoreAbortRequest(int32_t requestId);
}

namespace TejQzManager {

class UserContext;

// Completion callback of a manager operation: request id, result, argument.
typedef void (*QzMgrCommandCallback)(int32_t requestId, int32_t result, void* arg);

// The first request id handed to internal commands, which have no request record.
inline constexpr int32_t QZ_MGR_INTERNAL_REQUEST_ID_BASE = 0x70000000;

// Code given to items that a worker thread's Term cancels.
inline constexpr int32_t QZ_MGR_WORKER_TERM_CANCEL_CODE = TEJ_QZ_MGR_ERROR_ABORTED;

class QzManagerWorkQueueBase : public tej::qz::WorkQueue {
 public:
  QzManagerWorkQueueBase() = default;
  ~QzManagerWorkQueueBase() override = default;
};

class QzManagerWorkItemBase : public tej::qz::WorkItem {
 public:
  QzManagerWorkItemBase();
  ~QzManagerWorkItemBase() override;

  // Aborts the manager request of requestId, then cancels the item with the code.
  void Cancel(int code) override;
  int Run() override = 0;
  void Finish(int result) override = 0;
  virtual bool IsSetSsoToken() const { return ssoTokenSet != 0; }
  virtual void SetSsoToken(const TejQzSsoToken* token);
  virtual void SetExpiredSso(int value) { expiredSso = (uint32_t)value; }
  virtual bool IsSetRefreshToken() const { return refreshTokenSet != 0; }
  virtual void SetRefreshToken(const TejQzAccessToken* token);

  // Next id of the process-wide internal counter: 0x70000000, 0x70000001, ...
  static int32_t CreateInternalRequestId();

  // The login service's user context of the id (null when none), and its user mutex, which
  // the caller holds around every use of a context.
  static UserContext* GetUser(int32_t userId);
  static UserContext* GetUser(const TejQzOnlineId* onlineId);
  static void LockUserMutex();
  static void UnlockUserMutex();
  // The calling thread's id, as the common library reports it.
  static TejQzThread getCurrentThreadId();

  int32_t requestId = 0;
  void* callbackArg = nullptr;
  QzMgrCommandCallback callback = nullptr;
  uint32_t ssoTokenSet = 0;
  uint32_t expiredSso = 0;
  TejQzSsoToken ssoToken;
  uint32_t refreshTokenSet = 0;
  TejQzAccessToken refreshToken;

 protected:
  // Calls the completion callback when one is set.
  void NotifyCallback(int result) {
    if (callback != nullptr) callback(requestId, result, callbackArg);
  }
};

class QzMgrCommand : public tej::qz::Object {
 public:
  QzMgrCommand() = default;
  ~QzMgrCommand() override = default;

  void SetCallback(QzMgrCommandCallback fn, void* arg) {
    callback = fn;
    callbackArg = arg;
  }
  void SetWorkItem(int32_t id, QzManagerWorkItemBase* item) {
    itemId = id;
    workItem = item;
    requestId = item != nullptr ? item->requestId : 0;
  }

  int32_t itemId = 0;
  int32_t requestId = 0;
  QzManagerWorkItemBase* workItem = nullptr;
  QzMgrCommandCallback callback = nullptr;
  void* callbackArg = nullptr;
  QzMgrCommand* next = nullptr;
  QzMgrCommand* prev = nullptr;
};

class QzMgrWorkerThread : public tej::qz::Object {
 public:
  QzMgrWorkerThread() = default;
  ~QzMgrWorkerThread() override;
  QzMgrWorkerThread(const QzMgrWorkerThread&) = delete;
  QzMgrWorkerThread& operator=(const QzMgrWorkerThread&) = delete;

  // The system thread shares the manager's network ids (it never releases them).
  int InitSystemThread(const char* threadName, int priority, uint32_t stackSize, int32_t poolId, int32_t sslId,
                       int32_t webId, int32_t templateId);
  // A user thread creates its own TLS and HTTP contexts and template first.
  int InitUserThread(const char* threadName, int priority, uint32_t stackSize, int32_t poolId);
  int Enqueue(QzMgrCommand* command);
  int Cancel(int32_t id, int code);
  void ReleaseRef() {
    if (useCount > 0) --useCount;
  }
  void Term();

  int networkInit(int32_t poolId);
  int networkTerm();

  char name[32] = {};
  int32_t useCount = 0;
  QzManagerWorkQueueBase* workQueue = nullptr;
  bool networkCreated = false;
  int32_t netPoolId = 0;
  int32_t sslCtxId = 0;
  int32_t webCtxId = 0;
  int32_t webTemplateId = 0;

 private:
  void SetName(const char* threadName);
  int CreateQueue(int priority, uint32_t stackSize);
};

}  // namespace TejQzManager
