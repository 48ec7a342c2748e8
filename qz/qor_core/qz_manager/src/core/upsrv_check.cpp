// The update service's check functions as the process's start installs them.
#include "qz_manager/upsrv_check.h"

#include <atomic>

#include "qz_manager/manager_errors.h"

namespace {

// Installed before the manager starts; read by the workers' checks and by abort.
std::atomic<const TejUpsrvUpdateCheckFunctions*> g_functions{nullptr};

}  // namespace

int32_t tejQzManagerCoreSetUpdateCheckService(const TejUpsrvUpdateCheckFunctions* functions) {
  if (functions != nullptr && (functions->createHandler == nullptr || functions->destroyHandler == nullptr ||
                               functions->doCheckSystem == nullptr || functions->cancel == nullptr))
    return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  g_functions.store(functions, std::memory_order_release);
  return 0;
}

const TejUpsrvUpdateCheckFunctions* _tejQzManagerUpdateCheckFunctions() {
  return g_functions.load(std::memory_order_acquire);
}

int32_t _tejQzManagerUpdateCheckCancel(TejUpsrvUpdateCheckHandle handle) {
  const TejUpsrvUpdateCheckFunctions* f = _tejQzManagerUpdateCheckFunctions();
  return f == nullptr ? TEJ_UPSRV_CHECK_ERROR_NOT_INITIALIZED : f->cancel(handle);
}
