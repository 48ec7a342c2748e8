// The update triggers: checks through the service's own interface on the trigger's
// thread, one handle at a time, so that a stop request can cancel the check in progress.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "updater/result.h"
#include "updater/update_scheduler.h"

namespace tej::Updater::Scheduler {
namespace {

// Option bits of a system check by trigger type: the daily check hands a found update to
// the task dispatcher.
uint32_t systemOptions(int32_t type) { return type == kTriggerDaily ? TEJ_UPSRV_OPTION_DISPATCH : 0u; }

// Option bits of a title-patch check by trigger type: 5 (tasks when automatic download is
// on, dispatch) for the daily check, 1 for the first check, none otherwise.
uint32_t patchOptions(int32_t type) {
  if (type == kTriggerDaily) return 5u;
  if (type == kTriggerFirst) return 1u;
  return 0u;
}

// Copies at most N bytes of a NUL-terminated text into a fixed field.
template <size_t N>
void copyField(char (&to)[N], const char* from) {
  std::memcpy(to, from, strnlen(from, N));
}

}  // namespace

UpdateTrigger::UpdateTrigger(DiskHold hold) : appDb_(new (std::nothrow) AppDbJson(hold)), hold_(hold) {}

UpdateTrigger::~UpdateTrigger() {
  mutex_.Lock();
  if (handle_ != nullptr) {
    tejUpsrvUpdateCheckDestroyHandlerInt(handle_);
    handle_ = nullptr;
  }
  mutex_.Unlock();
}

int32_t UpdateTrigger::Initiliaze() { return result::kOk; }
int32_t UpdateTrigger::Finalize() { return result::kOk; }

int32_t UpdateTrigger::createUpdateCheckHandler() {
  if (handle_ != nullptr) return result::kTriggerHandle;
  if (cancel_.load()) return result::kCheckStopped;
  return tejUpsrvUpdateCheckCreateHandlerInt(&handle_);
}

int32_t UpdateTrigger::destroyUpdateCheckHandler() {
  if (handle_ == nullptr) return result::kTriggerHandle;
  const int32_t r = tejUpsrvUpdateCheckDestroyHandlerInt(handle_);
  handle_ = nullptr;
  return r;
}

// Runs one check on a handle of the trigger's own, made for it and destroyed after it. The
// check runs without the trigger's lock, so that cancelCheck reaches its handle.
template <typename Run>
int32_t UpdateTrigger::onOwnHandle(Run run) {
  mutex_.Lock();
  int32_t r = createUpdateCheckHandler();
  TejUpsrvUpdateCheckHandle handle = handle_;
  mutex_.Unlock();
  if (r == 0) r = run(handle);
  mutex_.Lock();
  if (handle_ != nullptr) destroyUpdateCheckHandler();
  mutex_.Unlock();
  return r;
}

int32_t UpdateTrigger::checkSystemSoftwareUpdate(int32_t type) {
  TejUpsrvUpdateCheckParam param{};
  param.kind = TEJ_UPSRV_CHECK_NEWER_OFFERED;
  param.cacheMode = TEJ_UPSRV_CACHE_FETCH;
  param.optionFlags = systemOptions(type);
  TejUpsrvUpdateCheckResult verdict{-1};

  return onOwnHandle(
      [&](TejUpsrvUpdateCheckHandle handle) { return tejUpsrvUpdateCheckDoCheckSystemInt(handle, &param, &verdict); });
}

int32_t UpdateTrigger::checkGamePatch(int32_t type, const AppInfo& record) {
  TejUpsrvUpdateCheckGameUpdateParam param{};
  param.byServiceTrigger = 1;
  copyField(param.titleId, record.titleId);
  copyField(param.appVersion, record.appVer);
  copyField(param.contentId, record.contentId);
  param.optionFlags = patchOptions(type);
  param.cacheMode = 0;
  TejUpsrvUpdateCheckGameUpdateResult patch{};

  return onOwnHandle(
      [&](TejUpsrvUpdateCheckHandle handle) { return tejUpsrvUpdateCheckDoCheckGameInt(handle, &param, &patch); });
}

int32_t UpdateTrigger::checkGamePatch(int32_t type, const char* titleId) {
  if (cancel_.load()) return result::kCheckStopped;
  if (!appDb_) return result::kTriggerHandle;
  if (int32_t r = appDb_->Open(); r != 0) return r;
  AppInfo record;
  int32_t r = appDb_->GetAppInfo(titleId, &record);
  if (r == 0) r = checkGamePatch(type, record);
  appDb_->Close();
  return r;
}

int32_t UpdateTrigger::checkGamePatchForRecentlyPlayedGame(int32_t type) {
  if (cancel_.load()) return result::kCheckStopped;
  if (!appDb_) return result::kTriggerHandle;
  if (int32_t r = appDb_->Open(); r != 0) return r;
  std::vector<std::string> titles;
  int32_t r = appDb_->GetRecentTitle(&titles);
  if (r != 0) {
    appDb_->Close();
    return r;
  }
  for (const std::string& titleId : titles) {
    AppInfo record;
    if (appDb_->GetAppInfo(titleId.c_str(), &record) == 0) r = checkGamePatch(type, record);
    if (cancel_.load()) {
      r = result::kCheckStopped;
      break;
    }
  }
  appDb_->Close();
  return r;
}

int32_t UpdateTrigger::checkUpdate(int32_t type) {
  checkSystemSoftwareUpdate(type);
  if (cancel_.load()) return result::kCheckStopped;
  checkGamePatchForRecentlyPlayedGame(type);
  return result::kOk;
}

int32_t UpdateTrigger::cancelCheck() {
  mutex_.Lock();
  if (handle_ != nullptr) tejUpsrvUpdateCheckCancelInt(handle_);
  cancel_.store(true);
  mutex_.Unlock();
  return result::kOk;
}

int32_t UpdateTrigger::aquireHdd() {
  if (hold_.acquire == nullptr) return result::kOk;
  const int32_t count = hold_.acquire(kDiskHoldName);
  return count < 0 ? count : result::kOk;
}

int32_t UpdateTrigger::releaseHdd() {
  if (hold_.release == nullptr) return result::kOk;
  const int32_t count = hold_.release(kDiskHoldName);
  return count < 0 ? count : result::kOk;
}

// ---- UpdateNetTrigger ----

UpdateNetTrigger::UpdateNetTrigger(DiskHold hold) : UpdateTrigger(hold) {}

UpdateNetTrigger::~UpdateNetTrigger() {
  if (initialized()) Finalize();
}

int32_t UpdateNetTrigger::Initialize() {
  if (initialized()) return result::kAlreadyInitialized;
  Initiliaze();
  watcher_.setOwner(this);
  const int32_t r = watcher_.Start();
  if (r == 0) initialized_.store(true);
  return r;
}

int32_t UpdateNetTrigger::Finalize() {
  if (!initialized()) return result::kNotInitialized;
  cancelCheck();
  watcher_.Stop();
  watcher_.Join();
  initialized_.store(false);
  return result::kOk;
}

int32_t UpdateNetTrigger::Check(int32_t type) {
  aquireHdd();
  int32_t r = checkSystemSoftwareUpdate(type);
  if (cancelled()) {
    r = result::kCheckStopped;
  } else if (type == kTriggerDaily || type == kTriggerFirst) {
    r = checkGamePatchForRecentlyPlayedGame(type);
  } else {
    r = result::kOk;
  }
  releaseHdd();
  return r;
}

int32_t UpdateNetTrigger::getRunningApp(void* /*list*/) const { return result::kOk; }

void UpdateNetTrigger::netctlCallback(int32_t /*oldState*/, int32_t newState, int32_t /*event*/, int32_t /*error*/,
                                      void* /*reserved*/, void* argument) {
  // State 3: an address was obtained. Requests during a check only raise the count.
  if (newState != 3 || argument == nullptr) return;
  static_cast<NetWatcher*>(argument)->RequestCheck(kTriggerNetwork);
}

// ---- NetWatcher ----

UpdateNetTrigger::NetWatcher::NetWatcher()
    : kiv::thread::Thread(kThreadPriority, kThreadStackSize, "Tej::Update::NetTrigger") {}

UpdateNetTrigger::NetWatcher::~NetWatcher() {
  Stop();
  Join();
}

int32_t UpdateNetTrigger::NetWatcher::RequestCheck(int32_t type) {
  mutex_.Lock();
  if (pending_ == 0) {
    requestedType_ = type;
    cond_.Notify();
  }
  ++pending_;
  mutex_.Unlock();
  return result::kOk;
}

void UpdateNetTrigger::NetWatcher::Stop() {
  mutex_.Lock();
  stop_ = true;
  Cancel();
  cond_.Notify();
  mutex_.Unlock();
}

void UpdateNetTrigger::NetWatcher::Run() {
  mutex_.Lock();
  while (!stop_) {
    if (pending_ == 0) {
      cond_.Wait(0);
      continue;  // test the stop mark and the requests again
    }
    const int32_t type = requestedType_;
    mutex_.Unlock();
    check(type);
    mutex_.Lock();
    pending_ = 0;
  }
  mutex_.Unlock();
}

int32_t UpdateNetTrigger::NetWatcher::check(int32_t type) {
  if (owner_ == nullptr) return result::kSlotTaken;
  if (IsCanceled()) return result::kCheckStopped;
  // The first request after start checks system and titles whatever its type.
  const int32_t r = owner_->Check(firstCheck_ ? kTriggerFirst : type);
  firstCheck_ = false;
  checksRun_.fetch_add(1);
  return r;
}

}  // namespace tej::Updater::Scheduler
