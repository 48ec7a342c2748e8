// Stand-in for the update service's check interface: "no update required" unless a test
// sets another answer.
#include "qz_manager/upsrv_check.h"

#include <condition_variable>
#include <mutex>
#include <new>

class UpsrvUpdateChecker {
 public:
  bool cancelled = false;
};

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
upsrv_check::Answer g_answer = upsrv_check::Answer::NotRequired;
int32_t g_failCode = TEJ_UPSRV_ERROR_NOT_INITIALIZED;
bool g_hold = false;
int g_running = 0;
int32_t g_lastKind = 0;

}  // namespace

int32_t tejUpsrvUpdateCheckCreateHandlerInt(UpsrvUpdateChecker** out) {
  if (out == nullptr) return TEJ_UPSRV_ERROR_INVALID_ARGUMENT;
  *out = new (std::nothrow) UpsrvUpdateChecker();
  return *out == nullptr ? TEJ_UPSRV_ERROR_NOT_INITIALIZED : 0;
}

int32_t tejUpsrvUpdateCheckDestroyHandlerInt(UpsrvUpdateChecker* handler) {
  if (handler == nullptr) return TEJ_UPSRV_ERROR_INVALID_ARGUMENT;
  delete handler;
  return 0;
}

int32_t tejUpsrvUpdateCheckAbortInt(UpsrvUpdateChecker* handler) {
  if (handler == nullptr) return TEJ_UPSRV_ERROR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(g_mutex);
  handler->cancelled = true;
  g_cv.notify_all();
  return 0;
}

int32_t tejUpsrvUpdateCheckDoCheckSystemInt(UpsrvUpdateChecker* handler, const TejUpsrvUpdateCheckParam* param,
                                            TejUpsrvUpdateCheckResult* out) {
  if (handler == nullptr || param == nullptr || out == nullptr) return TEJ_UPSRV_ERROR_INVALID_ARGUMENT;
  std::unique_lock<std::mutex> lock(g_mutex);
  g_lastKind = param->checkKind;
  ++g_running;
  g_cv.notify_all();
  g_cv.wait(lock, [&] { return !g_hold || handler->cancelled; });
  --g_running;
  if (handler->cancelled) return TEJ_UPSRV_ERROR_CANCELED;
  if (g_answer == upsrv_check::Answer::Fail) return g_failCode;
  *out = TejUpsrvUpdateCheckResult{};
  out->updateRequired = g_answer == upsrv_check::Answer::Required ? 1 : 0;
  return 0;
}

namespace upsrv_check {
void setAnswer(Answer answer, int32_t failCode) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_answer = answer;
  g_failCode = failCode;
}
void holdChecks(bool hold) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_hold = hold;
  g_cv.notify_all();
}
int runningChecks() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_running;
}
int32_t lastCheckKind() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lastKind;
}
}  // namespace upsrv_check
