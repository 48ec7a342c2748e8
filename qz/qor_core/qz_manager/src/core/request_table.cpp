// The request table: records sorted by id in one list, reference counted so a record
// deleted while an operation still holds it lives until that operation lets go. Each
// record has its own lock: a request's accessors and its abort never wait on another
// request's.
#include <cstring>
#include <vector>

#include "core/request_access.h"
#include "manager_log.h"
#include "qz_manager/core.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_memory.h"
#include "qz_manager/upsrv_check.h"
#include "http/http.h"
// The token client's header repeats the token records of records.h; only its abort is needed.
extern "C" int32_t tejQzAuthTokenAbortRequest(TejQzAuthTokenRequest* request);
#include "qzext/thread.h"

namespace {

// State of the single table. Records hang off head in rising id order through next and prev. The
// list lock guards those links together with each record's refCount and deleted flag, while the
// working fields of a record are under its own mutex.
struct RequestTable {
  bool initialised = false;
  tej::qz::Mutex* listLock = nullptr;
  // Sentinel that is not a request: since it precedes the first record, a linked record has a
  // non-null prev, and insertion and removal need no special case at the front.
  TejQzManagerRequest head{};
};
RequestTable g_table;

// Makes the list lock and the per-record locks. Null covers a lacking allocator, a failed
// allocation and a failed Init; in the last case the mutex object is deleted first, so callers
// have nothing to release.
tej::qz::Mutex* newMutex(const char* name) {
  TejQzAllocator* allocator = _tejQzManagerGetQzMemAllocator(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT);
  if (allocator == nullptr) return nullptr;
  auto* mutex = new (*allocator) tej::qz::Mutex();
  if (mutex == nullptr) return nullptr;
  if (mutex->Init(name, 0) < 0) {
    delete mutex;
    return nullptr;
  }
  return mutex;
}

// Caller holds the list lock.
TejQzManagerRequest* findLocked(int32_t id) {
  for (TejQzManagerRequest* r = g_table.head.next; r != nullptr; r = r->next) {
    if (r->requestId == id) return r;
    // Ids rise along the list, so the first larger id proves that the wanted one is absent.
    if (r->requestId > id) break;
  }
  return nullptr;
}

// The record owns its result and its mutex. Records come from the raw malloc function and run no
// destructor, so both have to be deleted by hand before the block is returned.
void freeRecord(TejQzManagerRequest* r) {
  delete r->result;
  delete r->mutex;
  _tejQzManagerDefaultFreeImpl(r);
}

// Caller holds the list lock; frees the record when it is idle and deleted.
void releaseLocked(TejQzManagerRequest* r) {
  if (r->refCount > 0) --r->refCount;
  if (r->refCount == 0 && r->deleted == 1) freeRecord(r);
}

}  // namespace

int32_t _tejQzManagerInitRequestList() {
  if (g_table.initialised) return TEJ_QZ_MGR_ERROR_ALREADY_INITIALIZED;
  tej::qz::Mutex* list = newMutex("TejQzManagerReqList");
  if (list == nullptr) {
    QZMGR_LOG("QzMgrCoreReq", "Cannot allocate TejQzManagerMutex for list\n");
    return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  }
  g_table.listLock = list;
  // A fresh head drops links left by an earlier run. Create on an empty list then returns
  // TEJ_QZ_MGR_REQUEST_ID_HEAD + 1.
  g_table.head = TejQzManagerRequest{};
  g_table.head.requestId = TEJ_QZ_MGR_REQUEST_ID_HEAD;
  g_table.initialised = true;
  return 0;
}

int32_t _tejQzManagerTermRequestList() {
  if (!g_table.initialised) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  // Ids are taken under the list lock and each deleted after it is released, so the walk
  // never races with a deletion on another thread.
  std::vector<int32_t> ids;
  g_table.listLock->Lock();
  for (TejQzManagerRequest* r = g_table.head.next; r != nullptr; r = r->next) ids.push_back(r->requestId);
  g_table.listLock->Unlock();
  // The table must still count as initialised here, because the lookup inside delete refuses to
  // work otherwise; the flag and the lock go only after this loop.
  for (int32_t id : ids) _tejQzManagerDeleteRequest(id);
  delete g_table.listLock;
  g_table.listLock = nullptr;
  g_table.initialised = false;
  return 0;
}

int32_t _tejQzManagerAbortRequestList() {
  if (!g_table.initialised) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  std::vector<int32_t> ids;
  g_table.listLock->Lock();
  for (TejQzManagerRequest* r = g_table.head.next; r != nullptr; r = r->next) ids.push_back(r->requestId);
  g_table.listLock->Unlock();
  // Single outcomes are ignored: one failed abort does not stop the rest or change the returned 0.
  for (int32_t id : ids) tejQzManagerCoreAbortRequest(id);
  return 0;
}

int32_t _tejQzManagerCreateRequest(int32_t localUserId, int32_t loginRequest) {
  if (!g_table.initialised) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  auto* r = static_cast<TejQzManagerRequest*>(_tejQzManagerDefaultMallocImpl(sizeof(TejQzManagerRequest)));
  if (r == nullptr) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  // Zero is the unset state that the set-once setters test for, and it also starts the record with
  // no references and not deleted.
  std::memset(r, 0, sizeof(*r));
  r->localUserId = localUserId;
  r->loginRequest = loginRequest;
  r->mutex = newMutex("TejQzManagerReq");
  if (r->mutex == nullptr) {
    QZMGR_LOG("QzMgrCoreReq", "Cannot allocate TejQzManagerMutex for request\n");
    _tejQzManagerDefaultFreeImpl(r);
    return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  }
  g_table.listLock->Lock();
  // Finds the first gap in the ids, so numbers of deleted requests are used again. With records at
  // head + 1, head + 2 and head + 4, the walk stops at head + 2 and the new record becomes head +
  // 3, linked between them, which keeps the list sorted.
  TejQzManagerRequest* at = &g_table.head;
  while (at->next != nullptr && at->next->requestId == at->requestId + 1) at = at->next;
  // Stopping at the last id means that each id before it is taken. The record was never linked, so
  // it is freed directly instead of going through the reference count.
  if (at->requestId == TEJ_QZ_MGR_REQUEST_ID_LAST) {
    g_table.listLock->Unlock();
    freeRecord(r);
    return TEJ_QZ_MGR_ERROR_NO_SLOT;
  }
  r->requestId = at->requestId + 1;
  r->prev = at;
  r->next = at->next;
  if (at->next != nullptr) at->next->prev = r;
  at->next = r;
  // The id is read before unlocking; once the lock is free, another thread could delete the
  // record.
  int32_t id = r->requestId;
  g_table.listLock->Unlock();
  return id;
}

// On success the caller holds a reference and has to give it back with
// _tejQzManagerDecrementRequestRef. Id 0, an unknown id and a table that is not initialised share
// one error code.
int32_t _tejQzManagerGetRequest(int32_t requestId, TejQzManagerRequest** out) {
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  *out = nullptr;
  if (requestId == 0 || !g_table.initialised) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  g_table.listLock->Lock();
  TejQzManagerRequest* r = findLocked(requestId);
  // Counted before the list lock is released; otherwise a delete on another thread could free the
  // record between lookup and use.
  if (r != nullptr) ++r->refCount;
  g_table.listLock->Unlock();
  if (r == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  *out = r;
  return 0;
}

void _tejQzManagerDecrementRequestRef(TejQzManagerRequest* request) {
  if (request == nullptr || !g_table.initialised) return;
  g_table.listLock->Lock();
  releaseLocked(request);
  g_table.listLock->Unlock();
}

// Aborts, unlinks and marks the record, then drops its own lookup reference. With no other holder
// the count goes from 1 to 0 and the record is freed here; if an operation still holds one
// reference, it goes from 2 to 1 and that operation's release frees the record.
int32_t _tejQzManagerDeleteRequest(int32_t requestId) {
  TejQzManagerRequest* r = nullptr;
  int32_t ret = _tejQzManagerGetRequest(requestId, &r);
  if (ret < 0) return ret;
  tejQzManagerCoreAbortRequest(requestId);
  g_table.listLock->Lock();
  // Two threads can both look the record up before either unlinks it. The flag lets only the first
  // touch the links; the second just releases its reference.
  if (r->deleted == 0) {
    r->prev->next = r->next;
    if (r->next != nullptr) r->next->prev = r->prev;
    r->next = r->prev = nullptr;
    r->deleted = 1;
  }
  releaseLocked(r);
  g_table.listLock->Unlock();
  return 0;
}

// Stores code and result together, once. On success the record owns the result and frees it with
// itself; on an error, such as a result already present, ownership stays with the caller.
int32_t _tejQzManagerRequestSetResult(int32_t requestId, int32_t code, TejQzManagerCoreResult* result) {
  return withRequestRecord(requestId, [&](TejQzManagerRequest& r) {
    if (r.result != nullptr) return TEJ_QZ_MGR_ERROR_RESULT_SET;
    r.resultCode = code;
    r.result = result;
    return 0;
  });
}

int32_t _tejQzManagerRequestSetResultCode(int32_t requestId, int32_t code) {
  // The comma expression in this and similar lambdas assigns first and then yields 0 as the
  // status.
  return withRequestRecord(requestId, [&](TejQzManagerRequest& r) { return r.resultCode = code, 0; });
}

int32_t _tejQzManagerRequestGetResultCode(int32_t requestId, int32_t* out) {
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return withRequestRecord(requestId, [&](TejQzManagerRequest& r) { return *out = r.resultCode, 0; });
}

int32_t _tejQzManagerRequestSetReturnCache(int32_t requestId, int32_t flag) {
  return withRequestRecord(requestId, [&](TejQzManagerRequest& r) { return r.returnCache = flag, 0; });
}

int32_t _tejQzManagerRequestIsReturnCache(int32_t requestId, int32_t* out) {
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return withRequestRecord(requestId, [&](TejQzManagerRequest& r) { return *out = r.returnCache, 0; });
}

int32_t _tejQzManagerRequestSetHttpCtxId(int32_t requestId, int32_t contextId, int32_t templateId) {
  return withRequestRecord(requestId, [&](TejQzManagerRequest& r) {
    r.httpCtxId = contextId;
    r.httpTemplateId = templateId;
    return 0;
  });
}

int32_t _tejQzManagerRequestSetTimeout(int32_t requestId, int32_t resolveRetry, uint32_t resolveTimeout,
                                       uint32_t connectTimeout, uint32_t sendTimeout, uint32_t recvTimeout) {
  return withRequestRecord(requestId, [&](TejQzManagerRequest& r) {
    r.resolveRetry = resolveRetry;
    r.resolveTimeout = resolveTimeout;
    r.connectTimeout = connectTimeout;
    r.sendTimeout = sendTimeout;
    r.recvTimeout = recvTimeout;
    return 0;
  });
}

int32_t _tejQzManagerRequestSetLocalUserId(int32_t requestId, int32_t userId) {
  return withRequestRecord(requestId, [&](TejQzManagerRequest& r) {
    // -1 marks a request without a user. Once another id is in place, be it from creation or from
    // here, it cannot be replaced, and 0 counts as set.
    if (r.localUserId != -1) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
    r.localUserId = userId;
    return 0;
  });
}

int32_t _tejQzManagerRequestGetLocalUserId(int32_t requestId, int32_t* out) {
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return withRequestRecord(requestId, [&](TejQzManagerRequest& r) { return *out = r.localUserId, 0; });
}

int32_t _tejQzManagerRequestSetSession(int32_t requestId, void* session) {
  return withRequestRecord(requestId, [&](TejQzManagerRequest& r) { return r.session = session, 0; });
}

int32_t _tejQzManagerRequestGetSession(int32_t requestId, void** out) {
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return withRequestRecord(requestId, [&](TejQzManagerRequest& r) { return *out = r.session, 0; });
}

namespace {
// Set-once fields: settable only while unset.
template <typename T>
int32_t setOnce(int32_t requestId, T TejQzManagerRequest::*field, T value) {
  return withRequestRecord(requestId, [&](TejQzManagerRequest& r) {
    // Unset means zero or null. A second handle is refused while the first is in place, so the
    // field has to be cleared before the next step can store its own.
    if (r.*field != T{}) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
    r.*field = value;
    return 0;
  });
}
template <typename T>
int32_t clearField(int32_t requestId, T TejQzManagerRequest::*field) {
  return withRequestRecord(requestId, [&](TejQzManagerRequest& r) { return r.*field = T{}, 0; });
}
}  // namespace

int32_t _tejQzManagerRequestSetCommunityBasicId(int32_t requestId, int32_t id) {
  return setOnce(requestId, &TejQzManagerRequest::communityBasicId, id);
}
int32_t _tejQzManagerRequestClearCommunityBasicId(int32_t requestId) {
  return clearField(requestId, &TejQzManagerRequest::communityBasicId);
}
int32_t _tejQzManagerRequestSetQzAuthTokenReqId(int32_t requestId, TejQzAuthTokenRequest* request) {
  return setOnce(requestId, &TejQzManagerRequest::tokenRequest, request);
}
int32_t _tejQzManagerRequestClearQzAuthTokenReqId(int32_t requestId) {
  return clearField(requestId, &TejQzManagerRequest::tokenRequest);
}
int32_t _tejQzManagerRequestSetQzAuthCoreReqId(int32_t requestId, TejQzAuthCoreRequest* request) {
  return setOnce(requestId, &TejQzManagerRequest::authCoreRequest, request);
}
int32_t _tejQzManagerRequestClearQzAuthCoreReqId(int32_t requestId) {
  return clearField(requestId, &TejQzManagerRequest::authCoreRequest);
}
int32_t _tejQzManagerRequestSetUpdateServiceHandler(int32_t requestId, UpsrvUpdateChecker* handler) {
  return setOnce(requestId, &TejQzManagerRequest::updateChecker, handler);
}
int32_t _tejQzManagerRequestClearUpdateServiceHandler(int32_t requestId) {
  return clearField(requestId, &TejQzManagerRequest::updateChecker);
}

// Abort and cancel: the flags, then a running update check and the authorization-client,
// token and HTTP requests in flight, in that order, under the record's own lock, so their
// owner cannot destroy them in between (owners clear the field under the same lock before
// destroying). No other request waits on that lock. The update check is cancelled too,
// through the update service's cancel: otherwise an aborted sign-in would wait for the
// whole check before it ends. The result is that of the last abort made, 0 when
// nothing was in flight.
namespace {
int32_t abortWith(int32_t requestId, bool cancel) {
  return withRequestRecord(requestId, [&](TejQzManagerRequest& r) {
    // A cancel raises both flags and a plain abort only this one, so _tejQzManagerRequestIsAborted
    // reports 1 after either. The flags are set even when nothing is in flight, so a step that
    // starts later still finds them.
    r.aborted = 1;
    if (cancel) r.cancelled = 1;
    int32_t ret = 0;
    if (r.updateChecker != nullptr) ret = _tejQzManagerUpdateCheckCancel(r.updateChecker);
    if (r.authCoreRequest != nullptr) ret = tejQzAuthCoreAbortRequest(r.authCoreRequest);
    if (r.tokenRequest != nullptr) ret = tejQzAuthTokenAbortRequest(r.tokenRequest);
    if (r.httpRequestId != 0) ret = tejHttpAbortRequest(r.httpRequestId);
    return ret;
  });
}
}  // namespace

int32_t _tejQzManagerRequestAbort(int32_t requestId) { return abortWith(requestId, false); }
int32_t _tejQzManagerRequestCancel(int32_t requestId) { return abortWith(requestId, true); }

int32_t _tejQzManagerRequestIsAborted(int32_t requestId, int32_t* out) {
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return withRequestRecord(requestId, [&](TejQzManagerRequest& r) { return *out = r.aborted, 0; });
}
int32_t _tejQzManagerRequestIsCanceled(int32_t requestId, int32_t* out) {
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return withRequestRecord(requestId, [&](TejQzManagerRequest& r) { return *out = r.cancelled, 0; });
}
int32_t _tejQzManagerRequestCheckAbortAndCanceled(int32_t requestId) {
  int32_t aborted = 0;
  int32_t ret = withRequestRecord(requestId, [&](TejQzManagerRequest& r) {
    aborted = r.aborted | r.cancelled;
    return 0;
  });
  if (ret < 0) return ret;
  return aborted != 0 ? TEJ_QZ_MGR_ERROR_ABORTED : 0;
}
// Replaces the outcome of a step with the abort code when the request was aborted or cancelled,
// even if the step succeeded. When the lookup fails, the given result passes through unchanged.
int32_t _tejQzManagerRequestReturnAbortOrCancel(int32_t result, int32_t requestId) {
  return _tejQzManagerRequestCheckAbortAndCanceled(requestId) == TEJ_QZ_MGR_ERROR_ABORTED ? TEJ_QZ_MGR_ERROR_ABORTED
                                                                                         : result;
}
