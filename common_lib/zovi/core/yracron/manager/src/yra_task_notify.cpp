// Game, disc and system notifications: what the system that runs games tells the engine
// about a title's disc and its game, turned into steps on the title's progressive-install
// task, the disc copy, the running-application list and the download executor, which
// passes the game events on to every progressive-install task.
#include "yra/yra_bd_copy.h"
#include "yra/yra_errors.h"
#include "yra/yra_task_manager.h"
#include "yra/yra_task_value.h"
#include "yra/yra_trovex_ut.h"
#include "yra/yra_ut.h"

namespace yra {

namespace {

// The values must stay consecutive, because the workers test a boot type as a range between two of
// these names. Start boot, stop boot and will-start accept 1 to 4, stopped accepts 1 to 3, and
// resume and suspend accept 1 and 2. So 3 passes when a game stops but gives kInvalidArgument when
// it is suspended.
enum BootType : TejZoviGameBootType { kBootDisc = 1, kBootInstalled = 2, kBootHost = 3, kBootOther = 4 };

bool validTitle(const char* titleId) { return YraTaskValueValidator::isValidTitleId(titleId); }

// Runs a command of the disc copy; 0x80990002 when the disc copy does not exist.
template <class Fn>
int32_t withDiscCopy(Fn&& command) {
  YraBdCopy* copy = YraBdCopy::GetInstance();
  return copy != nullptr ? command(*copy) : result::kNotInitialized;
}

// Ripping is the copy mode used while the disc's game is not running: disc insertion, stop boot,
// game stop and suspend all come here. StartGameCopy takes its place when the game starts or
// resumes.
int32_t startRipping() {
  return withDiscCopy([](YraBdCopy& c) { return c.StartRipping(); });
}

int32_t startGameCopy() {
  return withDiscCopy([](YraBdCopy& c) { return c.StartGameCopy(); });
}

}  // namespace

// ---- wrappers ----

int32_t YraTaskManager::notify_game_disc_inserted(const char* titleId) {
  // The worker expects the engine lock to be held, and locked() runs the lambda under it. The
  // lambda carries its own annotation because the requirement is declared per function and is not
  // inherited from the enclosing one.
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.notifyGameDiscInserted(titleId); });
}

int32_t YraTaskManager::notify_game_disc_ejected(const char* titleId) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.notifyGameDiscEjected(titleId); });
}

int32_t YraTaskManager::notify_game_start_boot(const char* titleId, TejZoviGameBootType bootType) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.notifyGameStartBoot(titleId, bootType); });
}

int32_t YraTaskManager::notify_game_stop_boot(const char* titleId, TejZoviGameBootType bootType) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.notifyGameStopBoot(titleId, bootType); });
}

// The running-application list changes before the engine lock is taken and before any
// test of the title, so a reader of the list may see the title before the rest has run.
int32_t YraTaskManager::notify_game_will_start(const char* titleId, TejZoviGameBootType bootType) {
  // The title goes to the application list before the worker validates it, so null has to be
  // stopped here.
  if (titleId == nullptr) return result::kInvalidArgument;
  const int32_t r = YraAppUT::AddLaunchedApplication(titleId);
  if (r != 0) return r;
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.notifyGameWillStart(titleId, bootType); });
}

// Mirrors the start: the title leaves the list first, outside the engine lock. A non-zero result
// from the removal ends the call before the worker runs, and a later error from the worker does
// not put the title back.
int32_t YraTaskManager::notify_game_stopped(const char* titleId, TejZoviGameBootType bootType) {
  if (titleId == nullptr) return result::kInvalidArgument;
  const int32_t r = YraAppUT::RemoveLaunchedApplication(titleId);
  if (r != 0) return r;
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.notifyGameStopped(titleId, bootType); });
}

int32_t YraTaskManager::notify_game_will_resume(const char* titleId, TejZoviGameBootType bootType) {
  return locked([&](YraTaskManager& m)
                    OXA_REQUIRES(g_engineLock) { return m.notifyGameWillResume(titleId, bootType); });
}

int32_t YraTaskManager::notify_game_suspended(const char* titleId, TejZoviGameBootType bootType) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.notifyGameSuspended(titleId, bootType); });
}

int32_t YraTaskManager::notify_game_will_delete(const char* titleId) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.notifyGameWillDelete(titleId); });
}

// Takes the engine lock directly and sets the flag itself, without passing through a worker.
int32_t YraTaskManager::notify_system_ready() {
  YraEngineLockGuard guard(g_engineLock);
  YraUT::setSystemReady();
  return 0;
}

// ---- workers ----

int32_t YraTaskManager::notifyGameDiscInserted(const char* titleId) {
  if (!validTitle(titleId)) return result::kInvalidArgument;
  int32_t taskId = -1;
  int32_t r = findTrovexTaskId(titleId, taskId);
  // A title without a progressive-install task ends here, before the disc copy is touched.
  if (r != 0) return r;
  // Any non-zero result of Open ends the call, while the two steps below stop only on negative
  // ones. A result of 1 would be returned from here but passed over there. Steps already done are
  // not undone on an early return, and the executor hears of the disc only when all of them
  // succeed.
  if ((r = withDiscCopy([titleId](YraBdCopy& c) { return c.Open(titleId); })) != 0) return r;
  if ((r = startRipping()) < 0) return r;
  if ((r = startTrovexTask(taskId, false)) < 0) return r;
  downloadExecutor_.GameDiscInserted(titleId);
  return 0;
}

int32_t YraTaskManager::notifyGameDiscEjected(const char* titleId) {
  if (!validTitle(titleId)) return result::kInvalidArgument;
  // The result is kept rather than tested, so the executor learns of the ejection even when
  // stopping the copy fails; the caller still gets that error.
  const int32_t r = stopBdCopy(titleId);
  downloadExecutor_.GameDiscEjected(titleId);
  return r;
}

int32_t YraTaskManager::notifyGameStartBoot(const char* titleId, TejZoviGameBootType bootType) {
  if (!validTitle(titleId) || bootType < kBootDisc || bootType > kBootOther) return result::kInvalidArgument;
  // The result is dropped, so booting from disc reports 0 even when no disc copy exists. Stop boot
  // restarts ripping in the same way.
  if (bootType == kBootDisc) withDiscCopy([](YraBdCopy& c) { return c.Stop(); });
  return 0;
}

int32_t YraTaskManager::notifyGameStopBoot(const char* titleId, TejZoviGameBootType bootType) {
  if (!validTitle(titleId) || bootType < kBootDisc || bootType > kBootOther) return result::kInvalidArgument;
  if (bootType == kBootDisc) startRipping();
  return 0;
}

int32_t YraTaskManager::notifyGameWillStart(const char* titleId, TejZoviGameBootType bootType) {
  if (!validTitle(titleId) || bootType < kBootDisc || bootType > kBootOther) return result::kInvalidArgument;
  int32_t taskId = -1;
  // A missing task is not an error here, unlike at disc insertion: the task steps are skipped and
  // the rest still runs. For kBootOther the lookup is not even made, and taskId stays -1 unused.
  const bool hasTask = bootType != kBootOther && findTrovexTaskId(titleId, taskId) == 0;
  if (hasTask) startTrovexTask(taskId, true);
  if (hasTask && bootType == kBootInstalled) updateTrovexLanguageMask(taskId);
  // Switches the disc copy from ripping to game copy; stopping or suspending the game switches it
  // back.
  if (bootType == kBootDisc) startGameCopy();
  // The add-on and automatic downloads of the title take the priority just handed out.
  if (bootType == kBootDisc || bootType == kBootInstalled) prioritizeDownloadGameAc(titleId);
  downloadExecutor_.GameWillStart(titleId);
  return 0;
}

int32_t YraTaskManager::notifyGameStopped(const char* titleId, TejZoviGameBootType bootType) {
  if (!validTitle(titleId) || bootType < kBootDisc || bootType > kBootHost) return result::kInvalidArgument;
  // Done for every accepted boot type, and its outcome does not affect the steps below.
  allowCancelTrovexTask(titleId);
  int32_t hostTask = -1;
  // The host-emulation task ends with its game.
  if (bootType == kBootHost && findDebuggerTrovexTaskId(titleId, hostTask) == 0) unregisterTask(hostTask);
  if (bootType == kBootDisc) startRipping();
  downloadExecutor_.GameStopped(titleId);
  return 0;
}

int32_t YraTaskManager::notifyGameWillResume(const char* titleId, TejZoviGameBootType bootType) {
  if (!validTitle(titleId) || bootType < kBootDisc || bootType > kBootInstalled) return result::kInvalidArgument;
  // Only the disc copy mode and the executor are involved on resume; the task start and download
  // priority steps of will-start are not repeated.
  if (bootType == kBootDisc) startGameCopy();
  downloadExecutor_.GameWillResume(titleId);
  return 0;
}

int32_t YraTaskManager::notifyGameSuspended(const char* titleId, TejZoviGameBootType bootType) {
  if (!validTitle(titleId) || bootType < kBootDisc || bootType > kBootInstalled) return result::kInvalidArgument;
  if (bootType == kBootDisc) startRipping();
  downloadExecutor_.GameSuspended(titleId);
  return 0;
}

int32_t YraTaskManager::notifyGameWillDelete(const char* titleId) {
  if (!validTitle(titleId)) return result::kInvalidArgument;
  // Abort is given the title, unlike Stop. Its result is dropped, so a valid title gets 0 even
  // without a disc copy.
  withDiscCopy([titleId](YraBdCopy& c) { return c.Abort(titleId); });
  return 0;
}

int32_t YraTaskManager::notifySystemReady() { return 0; }

}  // namespace yra
