// The installed account-manager calls. They are copied under a lock so that a cancel from
// another thread never reads a table that is being replaced.
#include "qzext/manager_calls.h"

#include <mutex>

#include "qzext/qz_errors.h"

namespace {

std::mutex g_lock;
TejQzManagerIntCalls g_calls{};
bool g_installed = false;

}  // namespace

extern "C" void tejQzSetManagerIntCalls(const TejQzManagerIntCalls* calls) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_installed = calls != nullptr;
  g_calls = calls != nullptr ? *calls : TejQzManagerIntCalls{};
}

extern "C" int32_t tejQzGetManagerIntCalls(TejQzManagerIntCalls* out) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_installed) return TEJ_QZ_ERROR_NOT_INITIALIZED;
  *out = g_calls;
  return 0;
}

namespace tej::qz {

void QzManagerCancelableScope::CancelImpl(int) {
  TejQzManagerIntCalls calls;
  if (tejQzGetManagerIntCalls(&calls) == 0) calls.abortRequest(m_requestId);
}

}  // namespace tej::qz
