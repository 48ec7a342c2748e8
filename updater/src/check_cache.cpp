/*
 * Keeps the last update-check result for a limited time and turns check results into download
 * tasks. The cache stores a copy of the checker with the tick of its storing, under one mutex, and
 * each access measures the age afresh. The dispatcher has to be given a task manager before it
 * accepts work. Its two push paths, for system software and for game patches, first decide whether
 * to skip, then gather the facts from the checker and last hand a filled task description to the
 * manager. The patch path can call the system path when a patch needs newer system software.
 */
#include "updater/check_cache.h"

#include <cstdio>
#include <cstring>

#include "platform/registry.h"
#include "updater/registry_keys.h"
#include "updater/result.h"

namespace tej::Updater::Checker {

// ---- Cache ----------------------------------------------------------------------

int32_t Cache::checkValid() {
  // A stored tick of 0 marks the empty cache, so it is tested before any age is computed. The
  // caller must already hold mutex_: it is not recursive, which is why the locking methods share
  // this unlocked helper.
  if (stored_ == 0) return result::kCacheEmpty;
  TejRtcTick now = 0;
  if (int32_t r = tejRtcGetCurrentTick(&now); r < 0) return r;
  // Unsigned: a clock set back before the store makes the entry expired.
  const uint64_t seconds = (now - stored_) / tejRtcGetTickResolution();
  // The division drops part seconds, and an age of exactly kLifetimeSeconds already counts as
  // expired.
  return seconds < kLifetimeSeconds ? result::kOk : result::kCacheExpired;
}

int32_t Cache::IsValid() {
  std::lock_guard<std::mutex> lock(mutex_);
  return checkValid();
}

int32_t Cache::GetUpdateChecker(UpdateChecker* out) {
  if (out == nullptr) return result::kInvalidArgument;
  std::lock_guard<std::mutex> lock(mutex_);
  // Validity test and copy happen under one lock, so the entry cannot expire out of the test or be
  // replaced halfway through the copy. On failure out keeps its old value.
  if (int32_t r = checkValid(); r != 0) return r;
  *out = checker_;
  return result::kOk;
}

void Cache::Update(const UpdateChecker& checker) {
  std::lock_guard<std::mutex> lock(mutex_);
  TejRtcTick now = 0;
  // When the clock fails the previous entry stays. A tick of 0 is refused too, because storing it
  // would read back as an empty cache.
  if (tejRtcGetCurrentTick(&now) < 0 || now == 0) return;
  stored_ = now;
  checker_ = checker;
}

int32_t Cache::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only a valid entry is cleared. For an empty or expired one the code from checkValid is
  // returned and nothing changes.
  if (int32_t r = checkValid(); r != 0) return r;
  stored_ = 0;
  checker_.Reset();
  return result::kOk;
}

// ---- UpdateTaskDispatcher -------------------------------------------------------

namespace {

constexpr uint32_t kOptionForceTask = TEJ_UPSRV_OPTION_FORCE_TASK;
constexpr uint32_t kZukVersionFloor = 0x930000;

// The key reads successfully as 0: automatic download is off.
bool autoDownloadOff() {
  int32_t value = 0;
  // A failed read gives false, so an unreadable setting does not hold downloads back.
  return UpdateTaskDispatcher::getAutoDownload(&value) == 0 && value == 0;
}

// A fixed-size text field that may lack its terminator.
std::string boundedText(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

}  // namespace

int32_t UpdateTaskDispatcher::Initialize(Update::TaskManagerPort* manager) {
  // A second call is refused, so the manager cannot be swapped while in use; Finalize has to come
  // first. The pointer is only borrowed and must stay valid until then.
  if (initialized_) return result::kDispatcherInitialized;
  if (manager == nullptr) return result::kBadParam;
  manager_ = manager;
  initialized_ = true;
  return result::kOk;
}

void UpdateTaskDispatcher::Finalize() {
  if (!initialized_) return;
  manager_ = nullptr;
  initialized_ = false;
}

int32_t UpdateTaskDispatcher::getAutoDownload(int32_t* out) {
  if (out == nullptr) return result::kInvalidArgument;
  return tejRegMgrGetInt(kRegKeyAutoDownload, out);
}

// The force flag bypasses the setting. A null param or a param without the flag leaves the
// decision to the registry value.
bool UpdateTaskDispatcher::doSkipAutoDownload(const TejUpsrvUpdateCheckParam* param) {
  if (param != nullptr && (param->optionFlags & kOptionForceTask) != 0) return false;
  return autoDownloadOff();
}

bool UpdateTaskDispatcher::doSkipAutoDownload(const TejUpsrvUpdateCheckGameUpdateParam* param) {
  if (param == nullptr || (param->optionFlags & kOptionForceTask) == 0) return false;
  return autoDownloadOff();
}

void UpdateTaskDispatcher::getXubLocalPath(uint32_t version, std::string* out) {
  *out = version > kZukVersionFloor ? "/update/ZUKUPDATE.XUB" : "/update/TAVELUPDATE.XUB";
}

// Success does not prove that a task was started: a skipped download and a check that offers
// nothing both return kOk.
int32_t UpdateTaskDispatcher::PushTask(UpdateChecker* checker, const TejUpsrvUpdateCheckParam* param) {
  if (checker == nullptr) return result::kInvalidArgument;
  if (!initialized_) return result::kNotInitialized;
  if (doSkipAutoDownload(param)) return result::kOk;
  bool offered = false;
  if (int32_t r = checker->CheckSystemUpdate(&offered); r != 0) return r;
  if (!offered) return result::kOk;
  int32_t verdict = 0;
  // Only negative codes are errors here, unlike the calls around it. The answer itself comes back
  // in verdict, where 1 makes the task forced.
  if (int32_t r = checker->CheckForceSystemUpdate(2, nullptr, &verdict); r < 0) return r;
  xubInfo_t info;
  if (int32_t r = checker->GetSystemXubInfo(&info); r != 0) return r;

  Update::DownloadTaskSpec task;
  task.subtype = yra::task_param::kSubXub;
  task.title = boundedText(info.label, sizeof info.label);
  task.forced = verdict == 1;
  Update::DownloadItemSpec item;
  item.url = boundedText(info.url, sizeof info.url);
  // The path depends on the version alone: 0x930000 itself still gets the TAVELUPDATE name,
  // 0x930001 the ZUKUPDATE one.
  getXubLocalPath(info.version, &item.localPath);
  item.size = info.size;
  item.version = info.version;
  task.items.push_back(std::move(item));
  int32_t id = -1;
  return manager_->CreateAndStartTask(&id, task);
}

int32_t UpdateTaskDispatcher::PushTask(PatchCheckerPort* checker, const TejUpsrvUpdateCheckGameUpdateParam* param) {
  if (checker == nullptr || param == nullptr) return result::kInvalidArgument;
  if (!initialized_) return result::kNotInitialized;
  if (doSkipAutoDownload(param)) return result::kOk;
  PatchTaskFacts facts;
  if (int32_t r = checker->GetTaskFacts(&facts); r != 0) return r;
  // Status 0 means nothing to fetch, 1 goes straight to the packages, and 2 first queues the
  // system software below.
  if (facts.status == 0) return result::kOk;
  if (facts.status > 2) return result::kPackageWithoutImage;
  std::string icon;
  // The icon is optional: a failure is remembered but the task is still built, with whatever text
  // icon then holds.
  const int32_t iconResult = checker->GetIconUrl(&icon);

  Update::DownloadTaskSpec task;
  task.subtype = yra::task_param::kSubGamePatch;
  task.title = facts.titleName;
  task.titleId = facts.titleId;
  task.contentId = facts.contentId;
  task.iconUrl = icon;
  task.currentPatchVersion = facts.appVersion;
  task.downloadPatchVersion = facts.latestVersion;

  int32_t systemResult = result::kOk;
  if (facts.status == 2) {
    // The patch needs a newer system software: hand that download over first, whatever
    // the automatic-download setting.
    UpdateChecker system;
    systemResult = system.ParseUpdateList(false, nullptr);
    if (systemResult == 0) {
      TejUpsrvUpdateCheckParam forced{};
      forced.optionFlags = kOptionForceTask;
      systemResult = PushTask(&system, &forced);
    }
  }
  for (uint32_t i = 0; i < facts.packageCount; ++i) {
    TejUpsrvUpdateCheckGameUpdatePackageInfo package{};
    // One unreadable package gives up the whole patch task. As the manager is called only after
    // the loop, no partial patch task is created.
    if (int32_t r = checker->GetPackageInfo(int32_t(i), &package); r != 0) return r;
    Update::DownloadItemSpec item;
    item.url = boundedText(package.manifestUrl, sizeof package.manifestUrl);
    item.size = package.size;
    item.version = facts.systemVersion;
    task.items.push_back(std::move(item));
  }
  if (facts.packageCount == 0) return facts.status == 2 ? systemResult : iconResult;
  int32_t id = -1;
  return manager_->CreateAndStartTask(&id, task);
}

int32_t UpdateTaskDispatcher::updateCheck() {
  UpdateChecker checker;
  if (int32_t r = checker.ParseUpdateList(false, nullptr); r != 0) return r;
  TejUpsrvUpdateCheckParam param{};
  // The force flag makes this check queue an offered update even when automatic download is off.
  param.optionFlags = kOptionForceTask;
  return PushTask(&checker, &param);
}

}  // namespace tej::Updater::Checker
