// Runs a piece of work on one request record under the shared record lock, holding a
// lookup reference for the duration.
#pragma once
#include "qz_manager/core.h"
#include "qzext/thread.h"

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
