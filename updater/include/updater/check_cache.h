// The system update check cache (a copy of the last checker that fetched the list, kept
// for one day) and the update task dispatcher (turns a positive check into one download
// task of the task manager).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/rtc.h"
#include "updater/update_checker.h"
#include "updater/update_task_port.h"
#include "updater/upsrv.h"

namespace tej::Updater::Checker {

class Cache {
 public:
  static constexpr uint64_t kLifetimeSeconds = 86400;

  virtual ~Cache() = default;
  // 0 valid; kCacheEmpty; kCacheExpired; or the clock's error.
  int32_t IsValid();
  // Copies the cached checker into out when valid; else IsValid's code, out unchanged.
  int32_t GetUpdateChecker(UpdateChecker* out);
  // Stores a copy of the checker with the current time; a failed clock leaves the cache.
  void Update(const UpdateChecker& checker);
  // Empties a valid cache; kCacheEmpty / kCacheExpired otherwise (a stale entry stays).
  int32_t Clear();
  void Dump() {}

 private:
  int32_t checkValid();

  std::mutex mutex_;  // "tej::Update::Checker::Cache"
  TejRtcTick stored_ = 0;
  UpdateChecker checker_;
};

// What the dispatcher reads of a finished title-patch check.
struct PatchTaskFacts {
  uint32_t status = 0;            // 0 none, 1 newer patch, 2 newer patch needing newer system software
  std::string titleName;
  std::string latestVersion;      // XX.YY
  uint32_t packageCount = 0;
  std::string titleId;
  std::string contentId;
  std::string appVersion;         // installed patch version, XX.YY
  uint32_t systemVersion = 0;     // the running system software version
};

// The title-patch checker as the dispatcher and the core see it.
class PatchCheckerPort {
 public:
  virtual ~PatchCheckerPort() = default;
  virtual int32_t GetTaskFacts(PatchTaskFacts* out) = 0;
  virtual int32_t GetIconUrl(std::string* out) = 0;
  virtual int32_t GetPackageInfo(int32_t index, TejUpsrvUpdateCheckGameUpdatePackageInfo* out) = 0;
  virtual int32_t Cancel() = 0;
};

class UpdateTaskDispatcher {
 public:
  virtual ~UpdateTaskDispatcher() = default;
  int32_t Initialize(Update::TaskManagerPort* manager);
  void Finalize();
  // A system check that fetched the list: one system-update download when an update is
  // offered and automatic download is on (or the parameter forces it).
  int32_t PushTask(UpdateChecker* checker, const TejUpsrvUpdateCheckParam* param);
  // A positive title-patch check: a patch download (and a system-update download first
  // when the patch needs a newer system software).
  int32_t PushTask(PatchCheckerPort* checker, const TejUpsrvUpdateCheckGameUpdateParam* param);
  int32_t updateCheck();

  static bool doSkipAutoDownload(const TejUpsrvUpdateCheckParam* param);
  static bool doSkipAutoDownload(const TejUpsrvUpdateCheckGameUpdateParam* param);
  static int32_t getAutoDownload(int32_t* out);
  static void getXubLocalPath(uint32_t version, std::string* out);

 private:
  bool initialized_ = false;
  Update::TaskManagerPort* manager_ = nullptr;
};

}  // namespace tej::Updater::Checker
