// Token request objects: a C record whose address is the caller's handle, with a
// reference count, a destroyed flag and abort and cancel flags under its own mutex.
// Every use takes a reference; the thread that gives back the last one after the
// object was destroyed frees it.
#include <stdio.h>
#include <string.h>

#include <new>

#include "auth_token_internal.h"
#include "http/http.h"

using tej::qz::Mutex;
using tej::qz::ScopedLock;

namespace {

// Frees the object: the mutex first, then the block through the object's own free.
void freeRequest(TejQzAuthTokenRequest* request) {
  delete request->mutex;
  // The allocator is copied out because it lives inside the block that is about to be freed.
  const TejQzAllocator allocator = request->allocator;
  allocator.free(request, allocator.user);
}

// Sets aborted (and cancelled) and aborts the HTTP request in flight; the HTTP call is
// made under the object's mutex so the grant cannot delete that request meanwhile.
int32_t abortRequest(TejQzAuthTokenRequest* request, bool cancel) {
  ScopedLock lock(*request->mutex);
  // The flags are set before the HTTP call and stay set if that call fails. With no HTTP request
  // recorded they are the only trace of the abort, and the grant finds it through
  // _tejQzAuthTokenRequestCheckAbortAndCanceled.
  request->aborted = 1;
  if (cancel) request->canceled = 1;
  if (request->httpReqId > 0) return tejHttpAbortRequest(request->httpReqId);
  return 0;
}

}  // namespace

extern "C" {

int32_t tejQzAuthTokenCreateRequest(const TejQzAuthTokenConfig* config, TejQzAuthTokenRequest** out) {
  return _tejQzAuthTokenCreateRequest(config, out);
}

int32_t _tejQzAuthTokenCreateRequest(const TejQzAuthTokenConfig* config, TejQzAuthTokenRequest** out) {
  // Cleared before the arguments are checked, so the caller's handle is null after every failure.
  if (out != nullptr) *out = nullptr;
  if (config == nullptr || out == nullptr || config->allocator.malloc == nullptr || config->allocator.free == nullptr) {
    return TEJ_QZ_ERROR_INVALID_ARGUMENT;
  }
  auto* request = static_cast<TejQzAuthTokenRequest*>(
      config->allocator.malloc(sizeof(TejQzAuthTokenRequest), config->allocator.user));
  if (request == nullptr) return TEJ_QZ_ERROR_OUT_OF_MEMORY;
  // A new object starts with a count of 0, not 1. It stays alive because freeing also requires the
  // destroyed flag.
  memset(static_cast<void*>(request), 0, sizeof *request);
  request->httpCtxId = config->httpCtxId;
  request->httpTmplId = config->httpTmplId;
  request->allocator = config->allocator;
  request->mutex = new (request->allocator) Mutex();
  if (request->mutex == nullptr) {
    // There is no mutex yet, so the block goes straight back to the allocator; once the mutex
    // exists, freeRequest releases both.
    request->allocator.free(request, request->allocator.user);
    return TEJ_QZ_ERROR_OUT_OF_MEMORY;
  }
  const int32_t ret = request->mutex->Init("TejQzAuthTokenRequest", 0);
  if (ret < 0) {
    freeRequest(request);
    return ret;
  }
  *out = request;
  return 0;
}

int32_t tejQzAuthTokenDestroyRequest(TejQzAuthTokenRequest* request) { return _tejQzAuthTokenDestroyRequest(request); }

// On an idle object the count goes from 0 to 1 and back to 0, and it is freed here. If a grant
// holds a reference, the count goes 1, 2, 1 and the grant's release frees it. A failure to abort
// the HTTP request is not reported.
int32_t _tejQzAuthTokenDestroyRequest(TejQzAuthTokenRequest* request) {
  if (request == nullptr) return TEJ_QZ_ERROR_INVALID_ARGUMENT;
  TejQzAuthTokenRequest* held = nullptr;
  // This call's own reference keeps the object alive until the end: without it, another thread's
  // release could free the mutex while it is still in use here, once destroyed is set.
  _tejQzAuthTokenGetRequest(request, &held);
  abortRequest(request, false);
  {
    ScopedLock lock(*request->mutex);
    request->destroyed = 1;
  }
  _tejQzAuthTokenDecrementRequestRef(request);
  return 0;
}

int32_t tejQzAuthTokenAbortRequest(TejQzAuthTokenRequest* request) { return _tejQzAuthTokenRequestAbort(request); }

int32_t _tejQzAuthTokenGetRequest(TejQzAuthTokenRequest* request, TejQzAuthTokenRequest** out) {
  if (request == nullptr || out == nullptr) return TEJ_QZ_ERROR_INVALID_ARGUMENT;
  // The lock lives in the object, so the caller must be sure the object still exists. The
  // destroyed flag is not tested, and every successful call needs a matching
  // _tejQzAuthTokenDecrementRequestRef.
  ScopedLock lock(*request->mutex);
  ++request->refCount;
  *out = request;
  return 0;
}

void _tejQzAuthTokenDecrementRequestRef(TejQzAuthTokenRequest* request) {
  if (request == nullptr) return;
  bool last = false;
  {
    ScopedLock lock(*request->mutex);
    if (request->refCount > 0) --request->refCount;
    // Decided under the lock so that only one thread can see the final state. The freeing waits
    // until the lock is released, since that release still touches the mutex.
    last = request->refCount == 0 && request->destroyed != 0;
  }
  if (last) freeRequest(request);
}

int32_t _tejQzAuthTokenRequestSetHttpRequestId(TejQzAuthTokenRequest* request, int32_t connId, int32_t reqId) {
  if (request == nullptr) return TEJ_QZ_ERROR_INVALID_ARGUMENT;
  ScopedLock lock(*request->mutex);
  // One HTTP request at a time: a second id is refused until
  // _tejQzAuthTokenRequestClearHttpRequestId has run. The abort flag is not looked at, so an abort
  // made before this point has to be noticed by a separate check.
  if (request->httpReqId != 0) return TEJ_QZ_ERROR_INVALID_ARGUMENT;
  request->httpConnId = connId;
  request->httpReqId = reqId;
  return 0;
}

// Once this returns, an abort finds id 0 and makes no HTTP call, so it belongs before the HTTP
// request is deleted.
void _tejQzAuthTokenRequestClearHttpRequestId(TejQzAuthTokenRequest* request) {
  if (request == nullptr) return;
  ScopedLock lock(*request->mutex);
  request->httpConnId = 0;
  request->httpReqId = 0;
}

int32_t _tejQzAuthTokenRequestAbort(TejQzAuthTokenRequest* request) {
  if (request == nullptr) return TEJ_QZ_ERROR_INVALID_ARGUMENT;
  return abortRequest(request, false);
}

// Sets both flags, so a cancelled request also reports as aborted, while a plain abort leaves
// canceled at 0.
int32_t _tejQzAuthTokenRequestCancel(TejQzAuthTokenRequest* request) {
  if (request == nullptr) return TEJ_QZ_ERROR_INVALID_ARGUMENT;
  return abortRequest(request, true);
}

int32_t _tejQzAuthTokenRequestIsAborted(TejQzAuthTokenRequest* request, int* out) {
  if (request == nullptr || out == nullptr) return TEJ_QZ_ERROR_INVALID_ARGUMENT;
  ScopedLock lock(*request->mutex);
  *out = request->aborted;
  return 0;
}

int32_t _tejQzAuthTokenRequestIsCanceled(TejQzAuthTokenRequest* request, int* out) {
  if (request == nullptr || out == nullptr) return TEJ_QZ_ERROR_INVALID_ARGUMENT;
  ScopedLock lock(*request->mutex);
  *out = request->canceled;
  return 0;
}

int32_t _tejQzAuthTokenRequestCheckAbortAndCanceled(TejQzAuthTokenRequest* request) {
  // No request object means nothing can be aborted, which lets the reply reader run without one.
  if (request == nullptr) return 0;
  ScopedLock lock(*request->mutex);
  return request->aborted != 0 || request->canceled != 0 ? TEJ_QZ_AUTH_TOKEN_ERROR_ABORTED : 0;
}

// An abort or cancel replaces any result, success included: a grant that ended with 0 after an
// abort returns the aborted code. With a null request the result passes through unchanged.
int32_t _tejQzAuthTokenRequestReturnAbortOrCancel(int32_t result, TejQzAuthTokenRequest* request) {
  const int32_t check = _tejQzAuthTokenRequestCheckAbortAndCanceled(request);
  return check < 0 ? check : result;
}

}  // extern "C"
