/*
 * Answers update checks from a scripted table instead of a real service, and records what was
 * asked. A gtest environment installs the function table before the first test and removes it
 * after the last. Tests set answers or a hold, run the code that checks, then read the log back.
 * One mutex guards the answers, log, hold and cancel flags, and one condition variable wakes held
 * checks.
 */
#include "fake_update_check.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace upsrv_check {
namespace {

// The stand-in's own handle behind the service's opaque one.
struct FakeHandle {
  // Stays set once cancelled, so later checks on the same handle fail too, even with no hold.
  bool cancelled = false;
};

FakeHandle* fake(TejUpsrvUpdateCheckHandle handle) { return reinterpret_cast<FakeHandle*>(handle); }

std::mutex g_mutex;
std::condition_variable g_cv;
constexpr int kKinds = 8;
Answer g_answer[kKinds] = {};
std::vector<int32_t> g_asked;
std::vector<std::vector<char>> g_titles;
int32_t g_failCode = TEJ_UPSRV_CHECK_ERROR_NOT_INITIALIZED;
bool g_hold = false;
int g_running = 0;

int32_t createHandler(TejUpsrvUpdateCheckHandle* out) {
  if (out == nullptr) return TEJ_UPSRV_CHECK_ERROR_BAD_PARAM;
  *out = reinterpret_cast<TejUpsrvUpdateCheckHandle>(new FakeHandle());
  return 0;
}

int32_t destroyHandler(TejUpsrvUpdateCheckHandle handle) {
  if (handle == nullptr) return TEJ_UPSRV_CHECK_ERROR_BAD_PARAM;
  // Takes no lock, so no check may still be running on this handle: a held one reads its flag
  // again on waking.
  delete fake(handle);
  return 0;
}

int32_t cancel(TejUpsrvUpdateCheckHandle handle) {
  if (handle == nullptr) return TEJ_UPSRV_CHECK_ERROR_BAD_PARAM;
  std::lock_guard<std::mutex> lock(g_mutex);
  fake(handle)->cancelled = true;
  g_cv.notify_all();
  return 0;
}

int32_t doCheckSystem(TejUpsrvUpdateCheckHandle handle, const TejUpsrvUpdateCheckParam* param,
                      TejUpsrvUpdateCheckResult* out) {
  if (handle == nullptr || param == nullptr || out == nullptr) return TEJ_UPSRV_CHECK_ERROR_BAD_PARAM;
  FakeHandle* h = fake(handle);
  std::unique_lock<std::mutex> lock(g_mutex);
  g_asked.push_back(param->kind);
  g_titles.emplace_back(param->titleId, param->titleId + sizeof param->titleId);
  // The answer is fixed before the hold, so changing it does not affect a check already blocked.
  // Kinds outside 0 to 7, such as 8, are logged but get NotRequired.
  const Answer answer = param->kind >= 0 && param->kind < kKinds ? g_answer[param->kind] : Answer::NotRequired;
  ++g_running;
  g_cv.notify_all();
  // Waiting releases the mutex, which lets other threads cancel, release or read the count
  // meanwhile.
  g_cv.wait(lock, [&] { return !g_hold || h->cancelled; });
  --g_running;
  // Cancellation wins over a scripted Fail, and both leave the result unwritten.
  if (h->cancelled) return TEJ_UPSRV_CHECK_ERROR_HANDLE_CANCELLED;
  if (answer == Answer::Fail) return g_failCode;
  *out = TejUpsrvUpdateCheckResult{};
  out->verdict = answer == Answer::Required ? 1 : 0;
  return 0;
}

constexpr TejUpsrvUpdateCheckFunctions kFunctions{createHandler, destroyHandler, doCheckSystem, cancel};

// Installed for the whole program, as the process's start installs the service's.
class Installed : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(0, tejQzManagerCoreSetUpdateCheckService(&kFunctions)); }
  void TearDown() override { tejQzManagerCoreSetUpdateCheckService(nullptr); }
};
// gtest takes ownership of the environment and deletes it.
[[maybe_unused]] ::testing::Environment* const g_installed = ::testing::AddGlobalTestEnvironment(new Installed);

}  // namespace

const TejUpsrvUpdateCheckFunctions* functions() { return &kFunctions; }

// Leaves the hold as it is; only holdChecks changes that.
void setAnswer(Answer answer, int32_t failCode) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto& a : g_answer) a = answer;
  g_failCode = failCode;
  g_asked.clear();
  g_titles.clear();
}

// Call after setAnswer, which overwrites every kind.
void setAnswerForKind(int32_t kind, Answer answer) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (kind >= 0 && kind < kKinds) g_answer[kind] = answer;
}

std::vector<int32_t> askedKinds() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_asked;
}

std::vector<std::vector<char>> askedTitleIds() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_titles;
}

void holdChecks(bool hold) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_hold = hold;
  g_cv.notify_all();
}

// A released check still counts until it has woken and retaken the mutex.
int runningChecks() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_running;
}

}  // namespace upsrv_check
