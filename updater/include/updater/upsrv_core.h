// The update service core: the process-wide singleton behind the flat interface
// (updater/upsrv.h). It owns the update task manager, the task dispatcher, the system
// check cache, the title-patch check cache and a job queue; the scheduler and the one
// check-event callback slot live beside it as statics.
//
// Parts that are built elsewhere (the task manager, the scheduler, the title-patch cache)
// are reached through narrow interfaces made by factories in UpsrvEnvironment, which the
// process (or a test) sets before the service starts. A missing factory leaves that
// member absent; the operations that need it answer kOutOfMemory (or, for the
// scheduler, the codes the flat interface gives without a scheduler).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "kiv/job/job.h"
#include "kiv/thread/mutex.h"
#include "platform/rtc.h"
#include "updater/app_db.h"
#include "updater/check_cache.h"
#include "updater/update_task_port.h"
#include "updater/upsrv.h"

namespace tej::Updater::Scheduler {

// The update scheduler as the core sees it (daily timer and network trigger).
class SchedulerPort {
 public:
  virtual ~SchedulerPort() = default;
  virtual int32_t Initialize() = 0;
  virtual int32_t Finalize() = 0;
  virtual int32_t GetNextUpdateCheckDateTime(TejRtcDateTime* out) = 0;
  virtual int32_t UpdateAppdbForOxa() = 0;
};

}  // namespace tej::Updater::Scheduler

namespace tej::Updater::Checker {

// The title-patch check cache as the core sees it.
class PatchCheckCachePort {
 public:
  virtual ~PatchCheckCachePort() = default;
  virtual int32_t Initialize() = 0;
  virtual int32_t Finalize() = 0;
  // A new checker for one check handle.
  virtual std::unique_ptr<PatchCheckerPort> NewChecker() = 0;
  virtual int32_t Check(PatchCheckerPort* checker, const TejUpsrvUpdateCheckGameUpdateParam* param,
                        TejUpsrvUpdateCheckGameUpdateResult* result) = 0;
  virtual int32_t Get(const TejUpsrvUpdateCheckGameUpdateParam* param, TejUpsrvUpdateCheckGameUpdateResult* result) = 0;
  virtual int32_t Clear(const char* titleId) = 0;
  virtual void DumpCache() = 0;
  virtual int32_t RequestCheck(const TejUpsrvUpdateCheckGameUpdateParam* param) = 0;
};

}  // namespace tej::Updater::Checker

namespace tej::Updater {

// What the process hands the service before it starts.
struct UpsrvEnvironment {
  // The disk hold "Updater" (the process passes PowerControl::AcquireHDD/ReleaseHDD).
  Scheduler::DiskHold diskHold;
  std::function<std::unique_ptr<Update::TaskManagerPort>()> makeTaskManager;
  std::function<std::unique_ptr<Scheduler::SchedulerPort>()> makeScheduler;
  std::function<std::unique_ptr<Checker::PatchCheckCachePort>(Checker::UpdateTaskDispatcher*)> makePatchCheckCache;
};

class UpsrvCore {
 public:

  // Sets what the next GetInstance builds the core from.
  static void SetEnvironment(UpsrvEnvironment env);
  static const UpsrvEnvironment& Environment();

  static UpsrvCore* GetInstance();
  static void ReleaseInstance();

  virtual ~UpsrvCore();

  static int32_t UpdateCheckRegisterCallback(TejUpsrvUpdateCheckCallback function, void* argument, int32_t* handle);
  static int32_t UpdateCheckUnregisterCallback(int32_t handle);
  static void UpdateCheckCallCallbackFunction(const TejUpsrvUpdateCheckCallbackEvent* event);

  int32_t UpdateCheckCreateHandler(TejUpsrvUpdateCheckHandle* out);
  int32_t UpdateCheckDestroyHandler(TejUpsrvUpdateCheckHandle handle);
  int32_t UpdateCheckDoCheckSystem(TejUpsrvUpdateCheckHandle handle, const TejUpsrvUpdateCheckParam* param,
                                   TejUpsrvUpdateCheckResult* result);
  int32_t UpdateCheckDoCheckSystemForSettings(TejUpsrvUpdateCheckHandle handle, const TejUpsrvUpdateCheckParam* param,
                                              TejUpsrvUpdateCheckResult* result);
  int32_t UpdateCheckDoCheckGame(TejUpsrvUpdateCheckHandle handle, const TejUpsrvUpdateCheckGameUpdateParam* param,
                                 TejUpsrvUpdateCheckGameUpdateResult* result);
  int32_t UpdateCheckRequestCheckGame(const TejUpsrvUpdateCheckGameUpdateParam* param);
  int32_t UpdateCheckGetPackageInfo(TejUpsrvUpdateCheckHandle handle, int32_t index,
                                    TejUpsrvUpdateCheckGameUpdatePackageInfo* info);
  int32_t UpdateCheckCancel(TejUpsrvUpdateCheckHandle handle);
  int32_t UpdateCheckGetUpdatelistURL(char* buffer, uint32_t size);
  int32_t GetNextUpdateCheckDateTime(TejRtcDateTime* out);
  int32_t UpdateAppdbForOxa();
  int32_t Enqueue(const kiv::job::JobItemPtr& item);

  // Members for the task side of the core and for tests; null when absent.
  Update::TaskManagerPort* taskManager() { return taskManager_.get(); }
  Checker::UpdateTaskDispatcher* dispatcher() { return dispatcher_.get(); }
  Checker::Cache* systemCheckCache() { return sysCache_.get(); }
  Checker::PatchCheckCachePort* patchCheckCache() { return patchCache_.get(); }
  static Scheduler::SchedulerPort* scheduler() { return s_update_scheduler; }

 private:
  UpsrvCore();
  static int32_t initUpdateScheduler();
  int32_t initPatchCheckCache();
  int32_t initSysUpdateCheckCache();
  int32_t systemCheck(const TejUpsrvUpdateCheckParam* param, TejUpsrvUpdateCheckResult* result,
                      Checker::UpdateChecker* checker);
  static int32_t judge(const TejUpsrvUpdateCheckParam* param, TejUpsrvUpdateCheckResult* result,
                       Checker::UpdateChecker* checker);
  int32_t fetchAndJudge(const TejUpsrvUpdateCheckParam* param, TejUpsrvUpdateCheckResult* result,
                        Checker::UpdateChecker* checker, bool* fetched);

  std::unique_ptr<kiv::thread::RMutex> mutex_;  // "TejUpdateService"
  std::unique_ptr<Update::TaskManagerPort> taskManager_;
  std::unique_ptr<Checker::UpdateTaskDispatcher> dispatcher_;
  std::unique_ptr<Checker::PatchCheckCachePort> patchCache_;
  std::unique_ptr<Checker::Cache> sysCache_;
  std::unique_ptr<kiv::job::JobQueue> jobQueue_;  // "TejUpsrvCoreJobQueue"

  // Written at start and shutdown, read by every event; atomics so that an event racing
  // with the registration sees either the old or the new slot, never a torn one.
  struct CallbackSlot {
    std::atomic<int32_t> handle{0};
    std::atomic<TejUpsrvUpdateCheckCallback> function{nullptr};
    std::atomic<void*> argument{nullptr};
  };
  static UpsrvCore* s_instance;
  static Scheduler::SchedulerPort* s_update_scheduler;
  static CallbackSlot s_callbacks;
};

}  // namespace tej::Updater
