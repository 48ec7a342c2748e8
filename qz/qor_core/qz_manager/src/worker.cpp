// Manager worker threads, commands and the work-item base.
#include "qz_manager/worker.h"

#include <atomic>
#include <cstring>

#include "http/http.h"
#include "manager_log.h"
#include "net/net.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_memory.h"
#include "tls/ssl.h"

namespace TejQzManager {

namespace {

// Runs queued work items on a worker's own queue and sets up the network contexts they use. A
// worker is started either with contexts handed in by the caller or with ones it creates itself,
// and networkCreated records which, so that Term releases only what the worker made. Enqueue and
// Cancel need the queue that a start call creates and are refused before it and after Term. Work
// items carry copies of the caller's tokens and the id of the core request they drive, which is
// what lets a cancel reach an exchange in progress.
constexpr const char* kWorkItemName = "TejQzManagerWorkItem";
constexpr const char* kLogTag = "QzMgrWkrThread";
constexpr uint32_t kSslPoolSize = 0x28000;
constexpr size_t kHttpPoolSize = 0xc000;
constexpr const char* kUserAgent = "QzManager-agent/1.0.0";
constexpr int32_t kHttpVersion11 = 2;

std::atomic<int32_t> g_internalRequestId{QZ_MGR_INTERNAL_REQUEST_ID_BASE};

}  // namespace

// ---- work items ----

QzManagerWorkItemBase::QzManagerWorkItemBase() : tej::qz::WorkItem(kWorkItemName) {
  std::memset(&ssoToken, 0, sizeof(ssoToken));
  std::memset(&refreshToken, 0, sizeof(refreshToken));
}

QzManagerWorkItemBase::~QzManagerWorkItemBase() {
  // The tokens are secrets: nothing of them stays behind in the freed heap block.
  _tejQzManagerWipe(&ssoToken, sizeof(ssoToken));
  _tejQzManagerWipe(&refreshToken, sizeof(refreshToken));
}

// Aborts the core request first, so an operation already running for this item is told to end,
// then lets the base class record the cancel with its code.
void QzManagerWorkItemBase::Cancel(int code) {
  tejQzManagerCoreAbortRequest(requestId);
  tej::qz::WorkItem::Cancel(code);
}

void QzManagerWorkItemBase::SetSsoToken(const TejQzSsoToken* token) {
  if (token == nullptr) return;
  std::memcpy(&ssoToken, token, sizeof(ssoToken));
  ssoTokenSet = 1;
}

void QzManagerWorkItemBase::SetRefreshToken(const TejQzAccessToken* token) {
  if (token == nullptr) return;
  std::memcpy(&refreshToken, token, sizeof(refreshToken));
  refreshTokenSet = 1;
}

// fetch_add returns the value before the increment: the first caller gets the base itself, the
// next one base + 1, and two threads calling at once get different ids.
int32_t QzManagerWorkItemBase::CreateInternalRequestId() { return g_internalRequestId.fetch_add(1); }

// ---- worker thread ----

QzMgrWorkerThread::~QzMgrWorkerThread() { Term(); }

void QzMgrWorkerThread::SetName(const char* threadName) {
  // Clearing the whole buffer and copying at most size - 1 characters keeps the name terminated,
  // however long threadName is. A null name gives an empty one.
  std::memset(name, 0, sizeof(name));
  if (threadName != nullptr) std::strncpy(name, threadName, sizeof(name) - 1);
}

int QzMgrWorkerThread::CreateQueue(int priority, uint32_t stackSize) {
  TejQzAllocator* allocator = _tejQzManagerGetQzMemAllocator(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT);
  workQueue = allocator != nullptr ? new (*allocator) QzManagerWorkQueueBase() : nullptr;
  if (workQueue == nullptr) {
    Term();
    return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  }
  int ret = workQueue->Init(name, priority, stackSize, 0);
  if (ret >= 0) ret = workQueue->Start();
  if (ret < 0) {
    // Term also undoes the networkInit that InitUserThread ran before this call, so a failed start
    // leaves no contexts behind.
    Term();
    return ret;
  }
  return 0;
}

int QzMgrWorkerThread::InitSystemThread(const char* threadName, int priority, uint32_t stackSize, int32_t poolId,
                                        int32_t sslId, int32_t webId, int32_t templateId) {
  SetName(threadName);
  // These ids stay the caller's: networkCreated is not set here, so networkTerm does not release
  // them.
  netPoolId = poolId;
  sslCtxId = sslId;
  webCtxId = webId;
  webTemplateId = templateId;
  return CreateQueue(priority, stackSize);
}

int QzMgrWorkerThread::InitUserThread(const char* threadName, int priority, uint32_t stackSize, int32_t poolId) {
  int ret = networkInit(poolId);
  if (ret < 0) return ret;
  SetName(threadName);
  return CreateQueue(priority, stackSize);
}

int QzMgrWorkerThread::Enqueue(QzMgrCommand* command) {
  if (workQueue == nullptr) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (command == nullptr || command->workItem == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return workQueue->Enqueue(command->requestId, command->workItem);
}

int QzMgrWorkerThread::Cancel(int32_t id, int code) {
  if (workQueue == nullptr) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  return workQueue->Cancel(id, code);
}

// Can be called again, as the destructor does after an explicit Term: the queue pointer and
// networkCreated are reset on the first pass. The queue is stopped before the network contexts go,
// since its items may still be using them.
void QzMgrWorkerThread::Term() {
  if (workQueue != nullptr) {
    workQueue->CancelAll(QZ_MGR_WORKER_TERM_CANCEL_CODE);
    workQueue->Stop();
    delete workQueue;
    workQueue = nullptr;
  }
  useCount = 0;
  networkTerm();
}

int QzMgrWorkerThread::networkInit(int32_t poolId) {
  if (networkCreated) {
    QZMGR_LOG(kLogTag, "network resource was created already\n");
    return 0;
  }
  netPoolId = poolId;
  int ret = tejNetInit();
  if (ret < 0) {
    QZMGR_LOG(kLogTag, "tejNetInit() failed. ret = 0x%08x \n", (unsigned)ret);
    return ret;
  }
  int32_t ssl = tejSslInit(kSslPoolSize);
  if (ssl < 0) {
    QZMGR_LOG(kLogTag, "tejSslInit() failed. ret = 0x%08x \n", (unsigned)ssl);
    tejNetTerm();
    return ssl;
  }
  int32_t web = tejHttpInit(poolId, ssl, kHttpPoolSize);
  if (web < 0) {
    tejSslTerm(ssl);
    tejNetTerm();
    return web;
  }
  int32_t tmpl = tejHttpCreateTemplate(web, kUserAgent, kHttpVersion11, 0);
  if (tmpl < 0) {
    QZMGR_LOG(kLogTag, "tejHttpCreateTemplate failed. ret = 0x%08x\n", (unsigned)tmpl);
  } else if ((ret = tejHttpSetCookieEnabled(tmpl, 0)) < 0) {
    QZMGR_LOG(kLogTag, "tejHttpSetCookieEnabled(FALSE) failed. ret = 0x%08x\n", (unsigned)ret);
    tejHttpDeleteTemplate(tmpl);
    // Carries the cookie error in tmpl, so both template failures share the clean-up below.
    tmpl = ret;
  }
  if (tmpl < 0) {
    tejHttpTerm(web);
    tejSslTerm(ssl);
    tejNetTerm();
    return tmpl;
  }
  // The members are set only after the last step has succeeded; until then the locals are unwound
  // by hand, newest first.
  sslCtxId = ssl;
  webCtxId = web;
  webTemplateId = tmpl;
  networkCreated = true;
  return 0;
}

int QzMgrWorkerThread::networkTerm() {
  if (!networkCreated) return 0;
  tejHttpDeleteTemplate(webTemplateId);
  tejHttpTerm(webCtxId);
  tejSslTerm(sslCtxId);
  networkCreated = false;
  return tejNetTerm();
}

}  // namespace TejQzManager
