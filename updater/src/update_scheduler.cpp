// The daily timer and the scheduler. The worker holds its mutex except while it waits,
// so a stop request (which takes the mutex) reaches it only between two checks or while
// it waits; the check in progress is cancelled through the trigger first.
#include "updater/update_scheduler.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <new>

#include "platform/registry.h"
#include "updater/result.h"
#include "updater/task_manager.h"

namespace tej::Updater::Scheduler {
namespace {

int32_t toTick(const TejRtcDateTime* dateTime, TejRtcTick* tick) { return tejRtcGetTick(dateTime, tick); }

// The current local time as a tick.
int32_t localNow(TejRtcTick* out) {
  // The timer keeps its moments in local time, because the daily window is set in local hours. The
  // clock gives UTC, so it is converted here.
  TejRtcTick utc = 0;
  if (int32_t r = tejRtcGetCurrentTick(&utc); r != 0) return r;
  return tejRtcConvertUtcToLocalTime(&utc, out);
}

}  // namespace

// ---- UpdateTimer ----

UpdateTimer::UpdateTimer(DiskHold hold)
    : UpdateTrigger(hold), engine_(static_cast<std::mt19937::result_type>(std::time(nullptr))) {
}

UpdateTimer::~UpdateTimer() {
  if (initialized()) Finalize();
}

int32_t UpdateTimer::Initialize() {
  if (initialized()) return result::kAlreadyInitialized;
  if (int32_t r = Initiliaze(); r != 0) return r;
  int32_t seconds = 0;
  // An unreadable or zero interval selects the daily window; a value other than kDailyInterval
  // makes the worker check at that fixed spacing instead.
  if (tejRegMgrGetInt(kRegKeyCheckInterval, &seconds) != 0 || seconds == 0) seconds = kDailyInterval;
  worker_.setInterval(seconds);
  // The worker's first pick needs the timer initialised: mark it before the start.
  initialized_.store(true);
  if (int32_t r = worker_.Start(); r != 0) {
    initialized_.store(false);
    return r;
  }
  return result::kOk;
}

// The order matters: cancelCheck asks a running check to end, Stop then waits for the worker's
// mutex, and Join sees the thread out. The flag is cleared last because Check and
// RenewNextUpdateCheckDateTime still test it on the worker.
int32_t UpdateTimer::Finalize() {
  if (!initialized()) return result::kNotInitialized;
  cancelCheck();
  worker_.Stop();
  worker_.Join();
  initialized_.store(false);
  return result::kOk;
}

int32_t UpdateTimer::GetNextUpdateCheckDateTime(TejRtcDateTime* out) {
  if (!initialized()) return result::kNotInitialized;
  if (out == nullptr) return result::kBadParam;
  const TejRtcTick next = nextCheck_.load();
  return tejRtcSetTick(out, &next);
}

int32_t UpdateTimer::GetNextUpdateCheckDateTime(TejRtcTick* out) {
  if (!initialized()) return result::kNotInitialized;
  if (out == nullptr) return result::kMissingArgument;
  *out = nextCheck_.load();
  return result::kOk;
}

// Works through a tick, so the end of a month or year carries over. The argument is written only
// in the last step, so an earlier error leaves it as it was.
int32_t UpdateTimer::delayDateTime(TejRtcDateTime* dateTime) {
  if (dateTime == nullptr) return result::kBadParam;
  TejRtcTick tick = 0;
  if (int32_t r = toTick(dateTime, &tick); r != 0) return r;
  if (int32_t r = tejRtcTickAddDays(&tick, &tick, 1); r != 0) return r;
  return tejRtcSetTick(dateTime, &tick);
}

// Picks the window from 04:00 to 06:00 local time. At 03:10 it is today's. At 05:00 it is 05:00 to
// 06:00, or tomorrow's whole window if the last check already fell in today's. From 06:00 on it is
// tomorrow's.
int32_t UpdateTimer::getDateTimeRange(const TejRtcDateTime* now, TejRtcDateTime* start, TejRtcDateTime* end) {
  if (now == nullptr || start == nullptr || end == nullptr) return result::kBadParam;
  TejRtcDateTime s = *now;
  s.hour = 4;
  s.minute = 0;
  s.second = 0;
  s.microsecond = 0;
  TejRtcTick nowTick = 0, startTick = 0, endTick = 0;
  if (int32_t r = toTick(now, &nowTick); r != 0) return r;
  if (int32_t r = toTick(&s, &startTick); r != 0) return r;
  if (int32_t r = tejRtcTickAddHours(&endTick, &startTick, 2); r != 0) return r;
  bool nextDay = false;
  if (nowTick < startTick) {
    nextDay = false;
  } else if (nowTick >= endTick) {
    nextDay = true;
  } else {
    const TejRtcTick last = lastCheck_.load();
    if (last >= startTick && last <= endTick) {
      nextDay = true;
    } else {
      startTick = nowTick;  // the rest of today's window
    }
  }
  if (nextDay) {
    if (int32_t r = tejRtcTickAddDays(&startTick, &startTick, 1); r != 0) return r;
    if (int32_t r = tejRtcTickAddDays(&endTick, &endTick, 1); r != 0) return r;
  }
  if (int32_t r = tejRtcSetTick(start, &startTick); r != 0) return r;
  return tejRtcSetTick(end, &endTick);
}

int32_t UpdateTimer::getRandomDateTime(const TejRtcDateTime* start, const TejRtcDateTime* end, TejRtcTick* out) {
  if (start == nullptr || end == nullptr || out == nullptr) return result::kBadParam;
  TejRtcTick s = 0, e = 0;
  if (int32_t r = toTick(start, &s); r != 0) return r;
  if (int32_t r = toTick(end, &e); r != 0) return r;
  if (e < s) return result::kBadParam;  // a reversed window has no moment
  uint32_t draw;
  {
    // Each draw changes the state of the engine, so two threads must not draw at once.
    std::lock_guard<std::mutex> lock(engineLock_);
    draw = static_cast<uint32_t>(engine_());
  }
  // The draw scaled by 2^-32 lies in [0, 1), so the daily pick stays before the end of its window.
  // A draw of 0x80000000 gives one half, which in 04:00 to 06:00 means 05:00.
  const double span = static_cast<double>(e - s) * (static_cast<double>(draw) * std::ldexp(1.0, -32));
  *out = s + static_cast<TejRtcTick>(span);
  return result::kOk;
}

int32_t UpdateTimer::RenewNextUpdateCheckDateTime(TejRtcDateTime* out) {
  if (!initialized()) return result::kNotInitialized;
  TejRtcDateTime now{}, start{}, end{};
  if (int32_t r = tejRtcGetCurrentClockLocalTime(&now); r != 0) return r;
  if (int32_t r = getDateTimeRange(&now, &start, &end); r != 0) return r;
  TejRtcTick next = 0;
  if (int32_t r = getRandomDateTime(&start, &end, &next); r != 0) return r;
  nextCheck_.store(next);

  TejUpsrvUpdateCheckCallbackEvent event{};
  event.type = TEJ_UPSRV_EVENT_NEXT_CHECK_DATETIME;
  // The stored moment is local time, while the event carries UTC.
  tejRtcConvertLocalTimeToUtc(&next, &event.nextCheckTick);
  _tejUpsrvUpdateCheckUnregisterCallbackInt(&event);

  if (out == nullptr) return result::kOk;
  if (!initialized()) return result::kNotInitialized;
  return tejRtcSetTick(out, &next);
}

// The disk hold is taken and released around every outcome, so no path may return in between.
// lastCheck_ moves only when the pass ends uncancelled; a stopped check therefore does not use up
// today's window in getDateTimeRange.
int32_t UpdateTimer::Check() {
  aquireHdd();
  int32_t r = result::kOk;
  if (!initialized()) {
    r = result::kNotInitialized;
  } else {
    // IDU mode skips only the system software check; game patches are still looked for.
    if (!Update::TaskManager::IsIduMode()) checkSystemSoftwareUpdate(kTriggerDaily);
    if (cancelled()) {
      r = result::kCheckStopped;
    } else {
      checkGamePatchForRecentlyPlayedGame(kTriggerDaily);
      if (cancelled()) {
        r = result::kCheckStopped;
      } else {
        TejRtcTick now = 0;
        r = localNow(&now);
        if (r == 0) lastCheck_.store(now);
      }
    }
  }
  releaseHdd();
  return r;
}

// ---- UpdateTimedWorker ----

UpdateTimer::UpdateTimedWorker::UpdateTimedWorker(UpdateTimer* owner)
    : kiv::thread::Thread(kThreadPriority, kThreadStackSize, "Tej::Update::AutoUpdater"), owner_(owner) {}

UpdateTimer::UpdateTimedWorker::~UpdateTimedWorker() {
  Stop();
  Join();
}

void UpdateTimer::UpdateTimedWorker::Stop() {
  // Setting the flag under the mutex keeps it from landing between the worker's test of stop_ and
  // its wait, where the notify would be lost.
  mutex_.Lock();
  stop_ = true;
  cond_.Notify();
  mutex_.Unlock();
}

bool UpdateTimer::UpdateTimedWorker::pause(int32_t seconds) {
  // One deadline on the real-time clock for the whole pause; a wake-up without the stop
  // flag waits again for what is left.
  TejRtcTick start = 0;
  if (tejRtcGetCurrentTick(&start) != 0) return stop_;
  const TejRtcTick deadline = start + static_cast<TejRtcTick>(seconds) * 1000000u;
  while (!stop_) {
    TejRtcTick now = 0;
    if (tejRtcGetCurrentTick(&now) != 0 || now >= deadline) break;
    // Microseconds are rounded up to milliseconds: 1 left gives (1 + 999) / 1000 = 1 and not a
    // wait of 0. The cap keeps the value within int32_t.
    const uint64_t leftMs = (deadline - now + 999) / 1000;
    if (cond_.Wait(static_cast<int32_t>(leftMs > 0x7fffffff ? 0x7fffffff : leftMs)) == 1) break;
  }
  return stop_;
}

// Without a target it sleeps for the set interval. With one it reads the local clock again at each
// poll instead of sleeping straight through, so a changed clock or time zone is noticed at the
// next poll. A failed clock read just leads to another poll.
int32_t UpdateTimer::UpdateTimedWorker::wait(const TejRtcTick* target) {
  if (target == nullptr) return pause(interval_) ? result::kCheckStopped : result::kOk;
  while (!stop_) {
    TejRtcTick now = 0;
    if (localNow(&now) == 0 && *target < now) return result::kOk;
    pause(kClockPollSeconds);
  }
  return result::kCheckStopped;
}

// The mutex stays held while owner_->Check() runs. In daily mode each round picks a new moment: a
// check that ends at 04:35 is recorded in lastCheck_, so the next pick falls in tomorrow's window
// and not in the rest of today's.
void UpdateTimer::UpdateTimedWorker::Run() {
  mutex_.Lock();
  while (!stop_) {
    if (interval_ == kDailyInterval) {
      const int32_t picked = owner_->RenewNextUpdateCheckDateTime(nullptr);
      if (picked != 0) {
        // Without a fresh moment the stored one may lie in the past: waiting for it would
        // start a check at once, again and again. Pick again after a pause.
        std::printf("[ERROR] Tej::Update::AutoUpdater: picking the next check time failed (0x%x); retrying in %d s\n",
                    static_cast<unsigned>(picked), kPickRetrySeconds);
        pause(kPickRetrySeconds);
        continue;
      }
      const TejRtcTick target = owner_->nextCheck_.load();
      const int32_t r = wait(&target);
      if (r == result::kOk) {
        owner_->Check();
      } else if (r == result::kCheckStopped) {
        stop_ = true;
      }
    } else {
      if (wait(nullptr) == result::kOk) {
        owner_->Check();
      } else {
        stop_ = true;
      }
    }
  }
  mutex_.Unlock();
}

// ---- UpdateScheduler ----

UpdateScheduler::~UpdateScheduler() {
  if (initialized_) Finalize();
}

// Serves both Finalize and a failed Initialize, so either part may be absent or uninitialised. The
// parts go in the reverse order of their creation.
void UpdateScheduler::destroyParts() {
  if (netTrigger_) {
    if (netTrigger_->initialized()) netTrigger_->Finalize();
    netTrigger_.reset();
  }
  if (timer_) {
    if (timer_->initialized()) timer_->Finalize();
    timer_.reset();
  }
}

// The net trigger is created only once the timer is up. If either fails, both are torn down and
// the error is returned, so initialized_ is true only when both parts exist;
// GetNextUpdateCheckDateTime relies on that to use timer_ without a null test.
int32_t UpdateScheduler::Initialize() {
  if (initialized_) return result::kAlreadyInitialized;
  timer_.reset(new (std::nothrow) UpdateTimer(hold_));
  int32_t r = timer_ ? timer_->Initialize() : result::kCreateFailed;
  if (r == 0) {
    netTrigger_.reset(new (std::nothrow) UpdateNetTrigger(hold_));
    r = netTrigger_ ? netTrigger_->Initialize() : result::kCreateFailed;
  }
  if (r != 0) {
    destroyParts();
    return r;
  }
  initialized_ = true;
  return result::kOk;
}

int32_t UpdateScheduler::Finalize() {
  if (!initialized_) return result::kNotInitialized;
  destroyParts();
  initialized_ = false;
  return result::kOk;
}

int32_t UpdateScheduler::GetNextUpdateCheckDateTime(TejRtcDateTime* out) {
  if (!initialized_) return result::kNotInitialized;
  return timer_->GetNextUpdateCheckDateTime(out);
}

int32_t UpdateScheduler::UpdateAppdbForOxa() {
  return initialized_ ? result::kNotSupported : result::kNotInitialized;
}

}  // namespace tej::Updater::Scheduler
