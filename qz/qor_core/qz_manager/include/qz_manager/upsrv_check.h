// The update service's check interface as the account manager uses it: a stand-in that
// answers "no update required" until the update service exists. Tests set its answer
// (update required, or a failure) and can hold a check running until it is aborted.
#pragma once
#include <cstdint>

extern "C" {

inline constexpr int32_t TEJ_UPSRV_ERROR_NOT_INITIALIZED = (int32_t)0x80182502;  // update service not running
inline constexpr int32_t TEJ_UPSRV_ERROR_INVALID_ARGUMENT = (int32_t)0x80182602;  // null handle or output
inline constexpr int32_t TEJ_UPSRV_ERROR_CANCELED = (int32_t)0x80182614;          // the check was cancelled

inline constexpr int32_t TEJ_UPSRV_CHECK_KIND_SYSTEM = 2;

struct TejUpsrvUpdateCheckParam {
  int32_t checkKind;
  int32_t cacheMode;
  char titleId[12];
  uint32_t options;
};
struct TejUpsrvUpdateCheckResult {
  int32_t updateRequired;  // 1 when an update of the asked kind is required
  int32_t reserved[3];
};

}  // extern "C"

class UpsrvUpdateChecker;

extern "C" {
int32_t tejUpsrvUpdateCheckCreateHandlerInt(UpsrvUpdateChecker** out);
int32_t tejUpsrvUpdateCheckDestroyHandlerInt(UpsrvUpdateChecker* handler);
int32_t tejUpsrvUpdateCheckDoCheckSystemInt(UpsrvUpdateChecker* handler, const TejUpsrvUpdateCheckParam* param,
                                            TejUpsrvUpdateCheckResult* out);
// Cancels the handle: a check running on it, and any later one, ends with 0x80182614.
int32_t tejUpsrvUpdateCheckAbortInt(UpsrvUpdateChecker* handler);
}

// Test control of the stand-in.
namespace upsrv_check {
enum class Answer { NotRequired, Required, Fail };
void setAnswer(Answer answer, int32_t failCode = TEJ_UPSRV_ERROR_NOT_INITIALIZED);
// While held, a check blocks until it is released or its handle is aborted.
void holdChecks(bool hold);
// Number of checks currently blocked in a hold.
int runningChecks();
int32_t lastCheckKind();
}  // namespace upsrv_check
