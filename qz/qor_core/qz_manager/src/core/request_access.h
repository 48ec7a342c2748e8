// Internal helpers of the C layer. withRequestRecord runs a piece of work on one request
// record under that record's own lock, holding a lookup reference for the duration.
#pragma once
#include "qz_manager/core.h"
#include "qzext/thread.h"

// Whether the C layer is initialised.
bool tejQzManagerCoreIsInit();
// One system update check of the given kind on the request's behalf; abort reaches it.
int32_t _systemUpdateCheck(TejQzManagerRequest* request, int32_t level, const char* titleId, bool* required);

template <typename Fn>
int32_t withRequestRecord(int32_t requestId, Fn fn) {
  TejQzManagerRequest* r = nullptr;
  int32_t ret = _tejQzManagerGetRequest(requestId, &r);
  if (ret < 0) return ret;
  r->mutex->Lock();
  ret = fn(*r);
  r->mutex->Unlock();
  _tejQzManagerDecrementRequestRef(r);
  return ret;
}
