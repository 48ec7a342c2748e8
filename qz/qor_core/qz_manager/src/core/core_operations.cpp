// Operations of the manager's C layer that need no token exchange, and the system
// software update check that the sign-in and refresh flows run first.
#include <cstring>

#include "core/token_steps.h"
#include "core/request_access.h"
#include "manager_log.h"
#include "qz_manager/core.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/upsrv_check.h"

namespace {
// The title id a check hands the service: at most this many characters.
constexpr size_t kUpdateCheckTitleIdLength = 12;
}  // namespace

// One update check of the given kind through the update service's check functions,
// reachable by abort through the request while it runs. Without the service (not started
// yet, or no functions installed) the check fails with 0x80182502, which is returned.
int32_t _systemUpdateCheck(TejQzManagerRequest* request, int32_t level, const char* titleId, bool* required) {
  if (request == nullptr || required == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  *required = false;
  const TejUpsrvUpdateCheckFunctions* service = _tejQzManagerUpdateCheckFunctions();
  if (service == nullptr) return TEJ_UPSRV_CHECK_ERROR_NOT_INITIALIZED;
  const int32_t id = request->requestId;
  TejUpsrvUpdateCheckHandle handler = nullptr;
  int32_t ret = service->createHandler(&handler);
  if (ret < 0) return ret;
  ret = _tejQzManagerRequestSetUpdateServiceHandler(id, handler);
  if (ret >= 0) ret = _tejQzManagerRequestCheckAbortAndCanceled(id);
  if (ret >= 0) {
    TejUpsrvUpdateCheckParam param{};
    param.kind = level;
    param.cacheMode = TEJ_UPSRV_CACHE_PREFER;
    // At most 12 characters into the zeroed 16-byte field, so it stays terminated.
    if (titleId != nullptr) std::memcpy(param.titleId, titleId, strnlen(titleId, kUpdateCheckTitleIdLength));
    TejUpsrvUpdateCheckResult out{};
    ret = service->doCheckSystem(handler, &param, &out);
    *required = ret == 0 && out.verdict == 1;
  }
  // Cleared under the record lock before the handler is destroyed, so an abort on another
  // thread never reaches a freed handler.
  _tejQzManagerRequestClearUpdateServiceHandler(id);
  service->destroyHandler(handler);
  return _tejQzManagerRequestReturnAbortOrCancel(ret, id);
}

int32_t tejQzManagerCoreValidateQrCodeSession(int32_t requestId, const TejQzQrCodeSession*, uint64_t*) {
  return runOperation(requestId, true, TEJ_QZ_MGR_RESULT_VALIDATE_QR_CODE_SESSION,
                      [](TejQzManagerRequest&, TejQzManagerCoreResult&) { return TEJ_QZ_MGR_ERROR_BAD_REPLY; });
}

int32_t tejQzManagerCoreGetTitleToken(int32_t, const TejQzOnlineId*, const TejQzTitleId*, int32_t,
                                      const TejQzAccessToken*, TejQzTitleToken*) {
  return 0;
}

int32_t tejQzManagerCoreCheckSystemUpdate(int32_t requestId, TejQzManagerSystemUpdateLevel level,
                                          const char* titleId, bool failIfRequired, bool* requiredOut,
                                          TejQzManagerSystemUpdateLevel* levelOut) {
  if (requiredOut != nullptr) *requiredOut = false;
  if (levelOut != nullptr) *levelOut = TEJ_QZ_MGR_UPDATE_LEVEL_NONE;
  if (requiredOut == nullptr || levelOut == nullptr) {
    if (!tejQzManagerCoreIsInit()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
    return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  }
  return runOperation(requestId, true, TEJ_QZ_MGR_RESULT_CHECK_SYSTEM_UPDATE,
                      [&](TejQzManagerRequest& r, TejQzManagerCoreResult& res) {
                        auto& result = static_cast<TejQzManagerCoreResultCheckSystemUpdate&>(res);
                        if (level != TEJ_UPSRV_CHECK_FORCE_LEVEL2 && level != TEJ_UPSRV_CHECK_FORCE_LEVEL3) {
                          return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
                        }
                        bool found = false;
                        int32_t ret = _systemUpdateCheck(&r, TEJ_UPSRV_CHECK_FORCE_LEVEL2, titleId, &found);
                        if (ret < 0) return ret;
                        int32_t foundLevel = found ? TEJ_UPSRV_CHECK_FORCE_LEVEL2 : TEJ_QZ_MGR_UPDATE_LEVEL_NONE;
                        if (!found && level == TEJ_UPSRV_CHECK_FORCE_LEVEL3) {
                          ret = _systemUpdateCheck(&r, TEJ_UPSRV_CHECK_FORCE_LEVEL3, titleId, &found);
                          if (ret < 0) return ret;
                          if (found) foundLevel = TEJ_UPSRV_CHECK_FORCE_LEVEL3;
                        }
                        result.updateRequired = foundLevel != TEJ_QZ_MGR_UPDATE_LEVEL_NONE;
                        result.level = foundLevel;
                        *requiredOut = result.updateRequired;
                        *levelOut = foundLevel;
                        if (!failIfRequired || !result.updateRequired) return 0;
                        // A level 2 update found while level 3 was asked blocks tokens as well.
                        return foundLevel == level ? TEJ_QZ_MGR_ERROR_UPDATE_FOUND
                                                   : TEJ_QZ_MGR_ERROR_UPDATE_REQUIRED;
                      });
}

int32_t tejQzManagerCoreCheckTitlePatch(int32_t requestId, const char*, const char*, const char*, bool, bool* out1,
                                        bool* out2) {
  if (out1 != nullptr) *out1 = false;
  if (out2 != nullptr) *out2 = false;
  return runOperation(requestId, true, TEJ_QZ_MGR_RESULT_CHECK_TITLE_PATCH,
                      [](TejQzManagerRequest&, TejQzManagerCoreResult&) { return 0; });
}

int32_t tejQzManagerCorePfAuth(int32_t requestId, int32_t) {
  return runOperation(requestId, true, TEJ_QZ_MGR_RESULT_PF_AUTH,
                      [](TejQzManagerRequest&, TejQzManagerCoreResult&) { return 0; });
}
