// The "Updater" row of the module table: hands the update service what it needs of the
// process (the disk hold "Updater" of the power control, the update task manager, the
// scheduler with its daily timer and network trigger, the title-patch check cache), then
// starts the updater event glue, which starts the service and takes its callback slot.
#include <memory>
#include <new>

#include "oxa_core/module_glue.h"
#include "oxa_core/power_control.h"
#include "oxa_core/updater_oxa.h"
#include "updater/patch_checker.h"
#include "updater/task_manager.h"
#include "updater/update_scheduler.h"
#include "updater/upsrv_core.h"

int32_t updaterInit() {
  const tej::Updater::Scheduler::DiskHold hold{PowerControl::AcquireHDD, PowerControl::ReleaseHDD};
  tej::Updater::UpsrvEnvironment env;
  env.diskHold = hold;
  env.makeTaskManager = [hold] {
    return std::unique_ptr<tej::Updater::Update::TaskManagerPort>(new (std::nothrow)
                                                                      tej::Updater::Update::TaskManager(hold));
  };
  env.makeScheduler = [hold] {
    return std::unique_ptr<tej::Updater::Scheduler::SchedulerPort>(
        new (std::nothrow) tej::Updater::Scheduler::UpdateScheduler(hold));
  };
  env.makePatchCheckCache = &tej::Updater::Checker::NewPatchCheckCache;
  tej::Updater::UpsrvCore::SetEnvironment(std::move(env));
  return tejUpdaterOxaInit();
}

int32_t updaterTerm() { return tejUpdaterOxaTerm(); }
