// Request objects of the authorization client: one operation each, reference counted so
// that a destroy from another thread frees the object only when its operation ends, and
// abortable from any thread (the HTTP request in flight is aborted under the lock).
#include <cstring>

#include "auth_core_internal.h"
#include "http/http.h"
#include "qz_manager/manager_errors.h"

using tej::qz::Mutex;

namespace {

// Creates request objects, counts the references to them, and keeps the abort flags, timeouts and
// HTTP ids of the operation a request stands for. Aborting, cancelling and destroying share one
// path, which sets the flags and stops the registered HTTP request. Code working on a request
// holds a reference from _tejQzAuthCoreGetRequest, registers its HTTP ids, polls the flags, and
// clears the ids before registering others. The request's own mutex guards the flags, ids and
// count, so it must live until the last reference is dropped.
int32_t abortRequest(TejQzAuthCoreRequest* r, bool cancel) {
  if (r == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  _tejQzAuthCoreGetRequest(r);
  int32_t ret = 0;
  r->mutex->Lock();
  r->aborted = 1;
  if (cancel) r->cancelled = 1;
  // An id of 0 or below means that nothing is in flight. Holding the lock keeps
  // _tejQzAuthCoreRequestClearHttpRequestId from dropping the id between this test and the abort
  // call.
  if (r->httpRequestId > 0) ret = tejHttpAbortRequest(r->httpRequestId);
  r->mutex->Unlock();
  _tejQzAuthCoreDecrementRequestRef(r);
  return ret;
}

}  // namespace

extern "C" {

int32_t tejQzAuthCoreCreateRequest(const TejQzAuthCoreConfig* config, TejQzAuthCoreRequest** out) {
  if (out != nullptr) *out = nullptr;
  if (config == nullptr || out == nullptr || config->allocator.malloc == nullptr || config->allocator.free == nullptr)
    return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  TejQzAllocator a = config->allocator;
  auto* r = static_cast<TejQzAuthCoreRequest*>(a.malloc(sizeof(TejQzAuthCoreRequest), a.user));
  if (r == nullptr) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  // Zeroing leaves refCount at 0: the creator's hold is not counted, and it is the unset destroyed
  // flag that keeps an idle request alive.
  std::memset(r, 0, sizeof(*r));
  r->value = config->value;
  r->templateId = config->templateId;
  r->allocator = a;
  r->mutex = new (r->allocator) Mutex();
  if (r->mutex == nullptr) {
    a.free(r, a.user);
    return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  }
  int32_t ret = r->mutex->Init("TejQzAuthCoreRequest", 0);
  if (ret < 0) {
    delete r->mutex;
    a.free(r, a.user);
    return ret;
  }
  *out = r;
  return 0;
}

int32_t tejQzAuthCoreDestroyRequest(TejQzAuthCoreRequest* r) {
  if (r == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // This reference keeps r alive after destroyed is set. If an operation holds one too, the count
  // goes from 1 to 2 here and back to 1 at the end, and the operation's own release then reaches 0
  // and frees the request.
  _tejQzAuthCoreGetRequest(r);
  abortRequest(r, false);
  r->mutex->Lock();
  r->destroyed = 1;
  r->mutex->Unlock();
  _tejQzAuthCoreDecrementRequestRef(r);
  return 0;
}

int32_t tejQzAuthCoreAbortRequest(TejQzAuthCoreRequest* r) { return abortRequest(r, false); }

int32_t tejQzAuthCoreSetTimeout(TejQzAuthCoreRequest* r, int32_t resolveRetry, uint32_t resolveTimeout,
                                uint32_t connectTimeout, uint32_t sendTimeout, uint32_t recvTimeout) {
  if (r == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  r->resolveRetry = resolveRetry;
  r->resolveTimeout = resolveTimeout;
  r->connectTimeout = connectTimeout;
  r->sendTimeout = sendTimeout;
  r->recvTimeout = recvTimeout;
  return 0;
}

TejQzAuthCoreRequest* _tejQzAuthCoreGetRequest(TejQzAuthCoreRequest* r) {
  if (r == nullptr) return nullptr;
  r->mutex->Lock();
  ++r->refCount;
  r->mutex->Unlock();
  return r;
}

int32_t _tejQzAuthCoreDecrementRequestRef(TejQzAuthCoreRequest* r) {
  if (r == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  r->mutex->Lock();
  if (r->refCount > 0) --r->refCount;
  // Decided under the lock, so when two threads drop the last two references just one of them sees
  // zero.
  const bool release = r->destroyed && r->refCount == 0;
  r->mutex->Unlock();
  if (release) {
    // The allocator lives inside the block being freed, so it is copied out first.
    TejQzAllocator a = r->allocator;
    delete r->mutex;
    a.free(r, a.user);
  }
  return 0;
}

int32_t _tejQzAuthCoreRequestAbort(TejQzAuthCoreRequest* r) { return abortRequest(r, false); }
int32_t _tejQzAuthCoreRequestCancel(TejQzAuthCoreRequest* r) { return abortRequest(r, true); }

int32_t _tejQzAuthCoreRequestIsAborted(TejQzAuthCoreRequest* r, int32_t* out) {
  if (r == nullptr || out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  r->mutex->Lock();
  *out = r->aborted ? 1 : 0;
  r->mutex->Unlock();
  return 0;
}

int32_t _tejQzAuthCoreRequestIsCanceled(TejQzAuthCoreRequest* r, int32_t* out) {
  if (r == nullptr || out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  r->mutex->Lock();
  *out = r->cancelled ? 1 : 0;
  r->mutex->Unlock();
  return 0;
}

int32_t _tejQzAuthCoreRequestSetHttpRequestId(TejQzAuthCoreRequest* r, int32_t connId, int32_t reqId) {
  if (r == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  int32_t ret = 0;
  r->mutex->Lock();
  // One HTTP request at a time: ids must be cleared before new ones are taken, or an abort would
  // reach only the latest.
  if (r->httpRequestId != 0) {
    ret = TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  } else {
    r->httpConnectionId = connId;
    r->httpRequestId = reqId;
  }
  r->mutex->Unlock();
  return ret;
}

int32_t _tejQzAuthCoreRequestClearHttpRequestId(TejQzAuthCoreRequest* r) {
  if (r == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  r->mutex->Lock();
  r->httpConnectionId = 0;
  r->httpRequestId = 0;
  r->mutex->Unlock();
  return 0;
}

int32_t _tejQzAuthCoreRequestCheckAbortAndCanceled(TejQzAuthCoreRequest* r) {
  if (r == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  r->mutex->Lock();
  const bool stop = r->aborted || r->cancelled;
  r->mutex->Unlock();
  return stop ? TEJ_QZ_MGR_ERROR_ABORTED : 0;
}

// An abort outranks the operation's own outcome, success included.
int32_t _tejQzAuthCoreRequestReturnAbortOrCancel(int32_t result, TejQzAuthCoreRequest* r) {
  return _tejQzAuthCoreRequestCheckAbortAndCanceled(r) == TEJ_QZ_MGR_ERROR_ABORTED ? TEJ_QZ_MGR_ERROR_ABORTED : result;
}

}  // extern "C"
