// The automatic checks of the update service: the update triggers that run a system
// update check and the title-patch checks of recently played titles through the
// service's own interface, the daily timer (one check a day at a random moment between
// 04:00 and 06:00 local time, or a check every N seconds when the registry sets another
// interval), the network trigger with its watcher thread, and the scheduler that owns
// both.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>

#include "kiv/thread/cond.h"
#include "kiv/thread/mutex.h"
#include "kiv/thread/thread.h"
#include "platform/rtc.h"
#include "updater/app_db.h"
#include "updater/upsrv.h"
#include "updater/upsrv_core.h"

namespace tej::Updater::Scheduler {

// Why a check runs.
enum UpdateCheckTriggerType : int32_t {
  kTriggerDaily = 0,    // the daily timer: automatic download tasks, title patches
  kTriggerWatcher = 1,  // not produced here
  kTriggerNetwork = 2,  // the network came up: system check only
  kTriggerFirst = 3,    // the first check after start: system and title patches, no tasks
};

// Registry key of the check interval in seconds (int; unreadable or 0 means 86400).
inline constexpr uint32_t kRegKeyCheckInterval = 0x5163a41d;
// The interval that selects the daily window.
inline constexpr int32_t kDailyInterval = 86400;
// Thread settings of the timer's worker and the network watcher.
inline constexpr int32_t kThreadPriority = 767;
inline constexpr uint32_t kThreadStackSize = 0x8000;
// How long the worker waits before it picks again after a failed pick.
inline constexpr int32_t kPickRetrySeconds = 60;
// How often the worker compares the chosen moment with the local clock.
inline constexpr int32_t kClockPollSeconds = 60;

// The common base of the daily timer and the network trigger: one check at a time on the
// trigger's own thread, with a handle that a stop request can cancel.
class UpdateTrigger {
 public:
  explicit UpdateTrigger(DiskHold hold = {});
  virtual ~UpdateTrigger();
  UpdateTrigger(const UpdateTrigger&) = delete;
  UpdateTrigger& operator=(const UpdateTrigger&) = delete;

  // Both 0 (the spelling of the first is the interface's own).
  virtual int32_t Initiliaze();
  virtual int32_t Finalize();

  // A system check, then (unless cancelled) the title-patch checks of recent titles; 0.
  int32_t checkUpdate(int32_t type);
  // One system check of kind 5 on a handle of its own; its result (the verdict reaches the
  // user through the type-2 event and the automatic download task).
  int32_t checkSystemSoftwareUpdate(int32_t type);
  // The title-patch check of every title accessed in the last three months, in database
  // order; the result of the last title (0 when there is none).
  int32_t checkGamePatchForRecentlyPlayedGame(int32_t type);
  int32_t checkGamePatch(int32_t type, const AppInfo& record);
  int32_t checkGamePatch(int32_t type, const char* titleId);
  template <typename Run>
  int32_t onOwnHandle(Run run);
  // Cancels the check in progress and refuses every later one; 0.
  int32_t cancelCheck();
  // The disk hold "Updater": a negative count is returned, otherwise 0.
  int32_t aquireHdd();
  int32_t releaseHdd();
  void print() {}

  bool cancelled() const { return cancel_.load(); }
  bool initialized() const { return initialized_.load(); }

 protected:
  std::atomic<bool> initialized_{false};

 private:
  // Under mutex_: a handle present gives 0x80182500, the cancel flag 0x80182507.
  int32_t createUpdateCheckHandler();
  // Under mutex_: no handle gives 0x80182500.
  int32_t destroyUpdateCheckHandler();

  std::atomic<bool> cancel_{false};
  kiv::thread::Mutex mutex_{"Tej::Update::Trigger"};
  std::unique_ptr<AppDbJson> appDb_;
  TejUpsrvUpdateCheckHandle handle_ = nullptr;
  DiskHold hold_;
};

// The daily timer.
class UpdateTimer : public UpdateTrigger {
 public:
  explicit UpdateTimer(DiskHold hold = {});
  ~UpdateTimer() override;

  // Reads the interval and starts the worker: 0x80182501 when already initialised, the
  // thread start's failure.
  virtual int32_t Initialize();
  // Cancels a running check, stops and joins the worker: 0x80182502 when not initialised.
  int32_t Finalize() override;

  // The next check time in local time (the date-time of tick 0 before the first pick).
  int32_t GetNextUpdateCheckDateTime(TejRtcDateTime* out);
  int32_t GetNextUpdateCheckDateTime(TejRtcTick* out);
  // Picks the next moment, stores it and reports it as a type-1 event (UTC); writes it as
  // a local date-time when out is given.
  int32_t RenewNextUpdateCheckDateTime(TejRtcDateTime* out);
  // The daily check under the disk hold: system check, then the recent titles.
  int32_t Check();

  // The window of the next check for the local time now: today's 04:00-06:00, the rest of
  // it when now lies inside and no check ran in it yet, else tomorrow's.
  int32_t getDateTimeRange(const TejRtcDateTime* now, TejRtcDateTime* start, TejRtcDateTime* end);
  // A moment drawn between start and end (neither stored nor reported).
  int32_t getRandomDateTime(const TejRtcDateTime* start, const TejRtcDateTime* end, TejRtcTick* out);
  // Moves a date-time one day later.
  static int32_t delayDateTime(TejRtcDateTime* dateTime);

  int32_t interval() const { return worker_.interval(); }
  // Local tick of the last completed daily check (0 before the first).
  TejRtcTick lastCheckTick() const { return lastCheck_.load(); }
  void setLastCheckTick(TejRtcTick tick) { lastCheck_.store(tick); }

 private:
  class UpdateTimedWorker : public kiv::thread::Thread {
   public:
    explicit UpdateTimedWorker(UpdateTimer* owner);
    ~UpdateTimedWorker() override;
    // Sets the stop flag and wakes the worker.
    void Stop();
    void setInterval(int32_t seconds) { interval_ = seconds; }
    int32_t interval() const { return interval_; }

   protected:
    void Run() override;

   private:
    // Waits until the local clock passes target (0), or for one interval without a target
    // (0 at its end); 0x80182507 when stopped.
    int32_t wait(const TejRtcTick* target);
    // Waits up to seconds unless stopped; true when stopped.
    bool pause(int32_t seconds);

    bool stop_ = false;
    kiv::thread::Mutex mutex_{"Tej::Update::AutoUpdater"};
    kiv::thread::Cond cond_{&mutex_, "Tej::Update::AutoUpdater"};
    int32_t interval_ = kDailyInterval;
    UpdateTimer* owner_;
  };

  UpdateTimedWorker worker_{this};
  std::atomic<TejRtcTick> lastCheck_{0};
  std::atomic<TejRtcTick> nextCheck_{0};
  std::mutex engineLock_;
  std::mt19937 engine_;
};

// The network trigger: a watcher thread that runs a check when the network comes up.
class UpdateNetTrigger : public UpdateTrigger {
 public:
  explicit UpdateNetTrigger(DiskHold hold = {});
  ~UpdateNetTrigger() override;

  // Starts the watcher: 0x80182501 when already initialised, else the start's result.
  virtual int32_t Initialize();
  // Cancels the check, stops and joins the watcher: 0x80182502 when not initialised.
  int32_t Finalize() override;
  // One check of the given type under the disk hold.
  int32_t Check(int32_t type);
  // The running application list: always empty here.
  int32_t getRunningApp(void* list) const;

  // The network-control callback (new state 3: an address was obtained).
  static void netctlCallback(int32_t oldState, int32_t newState, int32_t event, int32_t error, void* reserved,
                             void* argument);
  // Asks the watcher for a check; 0.
  int32_t RequestCheck(int32_t type) { return watcher_.RequestCheck(type); }
  // The argument to register netctlCallback with.
  void* callbackArgument() { return &watcher_; }

  class NetWatcher : public kiv::thread::Thread {
   public:
    NetWatcher();
    ~NetWatcher() override;
    int32_t RequestCheck(int32_t type);
    void Stop();
    void setOwner(UpdateNetTrigger* owner) { owner_ = owner; }
    int32_t initialize() { return 0; }
    int32_t finalize() { return 0; }
    // Checks run by the watcher so far (for the tests).
    int32_t checksRun() const { return checksRun_.load(); }

   protected:
    void Run() override;

   private:
    friend class UpdateNetTrigger;
    int32_t check(int32_t type);

    kiv::thread::Mutex mutex_{"Tej::Update::NetTrigger"};
    kiv::thread::Cond cond_{&mutex_, "Tej::Update::NetTrigger"};
    bool stop_ = false;
    UpdateNetTrigger* owner_ = nullptr;
    bool firstCheck_ = true;
    int32_t pending_ = 0;
    int32_t requestedType_ = kTriggerFirst;
    std::atomic<int32_t> checksRun_{0};
  };

  NetWatcher& watcher() { return watcher_; }

 private:
  NetWatcher watcher_;
};

// Owns the daily timer and the network trigger.
class UpdateScheduler : public SchedulerPort {
 public:
  explicit UpdateScheduler(DiskHold hold = {}) : hold_(hold) {}
  ~UpdateScheduler() override;
  UpdateScheduler(const UpdateScheduler&) = delete;
  UpdateScheduler& operator=(const UpdateScheduler&) = delete;

  // Creates and starts the timer, then the network trigger: 0x80182501 when already
  // initialised, 0x80182503 when one cannot be created, or the failure of its start.
  int32_t Initialize() override;
  // Stops and deletes the network trigger, then the timer: 0x80182502 when not initialised.
  int32_t Finalize() override;
  int32_t GetNextUpdateCheckDateTime(TejRtcDateTime* out) override;
  // 0x80182615 when initialised (no refresh of the application database), else 0x80182502.
  int32_t UpdateAppdbForOxa() override;

  UpdateTimer* timer() { return timer_.get(); }
  UpdateNetTrigger* netTrigger() { return netTrigger_.get(); }

 private:
  void destroyParts();

  bool initialized_ = false;
  DiskHold hold_;
  std::unique_ptr<UpdateTimer> timer_;
  std::unique_ptr<UpdateNetTrigger> netTrigger_;
};

}  // namespace tej::Updater::Scheduler
