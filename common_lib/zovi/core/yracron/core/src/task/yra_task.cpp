/*
 * Carries a transfer task through its life: restoring it from its parameter store, starting,
 * running, stopping and reporting progress. The state is kept in the store and mirrored in an
 * atomic word, an atomic result and a progress record under its own mutex; a normal state change
 * writes the store first, then memory, then tells the broadcaster. A run creates one action per
 * attempt and decides from its return code whether to finish, stop, retry, rebuild or go back to
 * waiting. Cancellation is a flag plus a call to the task's listeners, so a running task stops
 * when its action returns.
 */
#include "yra/yra_task.h"

#include <cstdio>
#include <cstring>

#include "host/clock.h"
#include "yra/yra_act.h"
#include "yra/yra_errors.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_primitives.h"
#include "yra/yra_ut.h"

namespace yra {

namespace key = param_key;
using namespace task_param;

namespace {
constexpr int32_t kWrongRunState = result::kTaskWrongState;
constexpr int32_t kActionDone = result::kActionEnded;
constexpr int32_t kRebuild = result::kActionRebuild;
constexpr int32_t kNoAction = result::kNoAction;
// Compared with differences of readClock, which counts microseconds, so progress figures are
// refreshed about every 0.5 seconds at most.
constexpr uint64_t kMinSampleInterval = 512000;
constexpr uint32_t kPollMs = 100;

unsigned long long processTime() { return YraUT::getProcessTime(); }
}  // namespace

// ---- remaining-time estimator ----

uint64_t YraRestTime::readClock() { return host::clock::monotonicUs(); }

// The start position is kept so that bytes from an earlier run do not count towards the speed of
// this one. The third argument is not used.
void YraRestTime::start(uint64_t contentLength, uint64_t startPosition, uint64_t, uint64_t minInterval) {
  clean();
  contentLength_ = contentLength;
  startPosition_ = startPosition;
  minInterval_ = minInterval;
  current_ = 0;
  startTime_ = acceptedTime_ = readClock();
}

// Takes in every position but returns true only when more than minInterval_ has passed since the
// last accepted sample. Callers use the answer to decide whether to publish new figures.
bool YraRestTime::run(uint64_t position) {
  latestTime_ = readClock();
  current_ = position;
  transferred_ = position - startPosition_;
  if (latestTime_ - acceptedTime_ > minInterval_) {
    acceptedTime_ = latestTime_;
    return true;
  }
  return false;
}

// The average since start, not the current speed: 6,000,000 bytes in 3 seconds give 2,000,000. It
// returns 0 while there is nothing usable to divide, which getRestSec takes as unknown.
uint64_t YraRestTime::getByteSec() const {
  if (!isAvailableContentLength(contentLength_) || !isAvailableContentLength(transferred_)) return 0;
  if (latestTime_ <= startTime_) return 0;
  const double seconds = static_cast<double>(latestTime_ - startTime_) / static_cast<double>(kClockFrequency);
  return static_cast<uint64_t>(static_cast<double>(transferred_) / seconds);
}

// -1 means unknown. The division drops the fraction: 9,000,000 bytes left at 2,000,000 a second
// give 4. A position at or past the content length leaves 0 instead of wrapping round.
int32_t YraRestTime::getRestSec() const {
  const uint64_t rate = getByteSec();
  if (rate == 0) return -1;
  const uint64_t left = contentLength_ > current_ ? contentLength_ - current_ : 0;
  return static_cast<int32_t>(left / rate);
}

// ---- broadcaster ----

YraTaskEventBroadcaster::YraTaskEventBroadcaster() : mutex_("TejZoviMutexYraListeners") {}

// Takes the first empty slot and does not look for duplicates, so a pair added twice is called
// twice and must be removed twice. When the slots are full the listener is not added and an error
// is returned.
int32_t YraTaskEventBroadcaster::AddListener(TejZoviTaskEventCallback callback, void* user) {
  mutex_.Lock();
  for (Slot& s : slots_) {
    if (s.callback == nullptr) {
      s.callback = callback;
      s.user = user;
      ++count_;
      mutex_.Unlock();
      return 0;
    }
  }
  mutex_.Unlock();
  yraErrorLine(0x1016, 44, "\n");
  return result::kInternal;
}

// Callback and user pointer must both match, and one slot is emptied per call. Returns 0 even when
// nothing matched.
int32_t YraTaskEventBroadcaster::RemoveListener(TejZoviTaskEventCallback callback, void* user) {
  mutex_.Lock();
  for (Slot& s : slots_) {
    if (s.callback != nullptr && s.callback == callback && s.user == user) {
      s = Slot();
      --count_;
      break;
    }
  }
  mutex_.Unlock();
  return 0;
}

void YraTaskEventBroadcaster::Broadcast(TejZoviTaskEventMsg message, int32_t taskId,
                                        const std::atomic<TejZoviTaskParam>& word) {
  mutex_.Lock();
  if (count_ != 0) {
    for (const Slot& s : slots_) {
      // Copied first: the callback may empty its own slot.
      const Slot slot = s;
      if (slot.callback == nullptr) continue;
      // The word is loaded anew for each listener, so a change made during the round is seen by
      // those called later. The callbacks run with the mutex held.
      const TejZoviTaskEventParam param{taskId, word.load()};
      slot.callback(message, &param, slot.user);
    }
  }
  mutex_.Unlock();
}

// For a word that must not change during the round: the local copy gives each listener the same
// value.
void YraTaskEventBroadcaster::Broadcast(TejZoviTaskEventMsg message, int32_t taskId, TejZoviTaskParam word) {
  const std::atomic<TejZoviTaskParam> copy{word};
  Broadcast(message, taskId, copy);
}

// ---- dispatcher ----

int32_t YraTaskDispatcher::Visit(YraTaskDownload& task) { return download_.AddTask(task, false); }
// These tasks go to download_ as plain downloads do, told apart by the flag, so waiting for one
// must ask download_ as well.
int32_t YraTaskDispatcher::Visit(YraTaskTrovex& task) { return download_.AddTask(task, true); }
int32_t YraTaskDispatcher::Visit(YraTaskUpload& task) { return upload_.AddTask(task, false); }
int32_t YraTaskDispatcher::WaitForNotRunning(YraTaskDownload& task) {
  return download_.WaitForNotRunning(task.getTaskId());
}
int32_t YraTaskDispatcher::WaitForNotRunning(YraTaskTrovex& task) {
  return download_.WaitForNotRunning(task.getTaskId());
}
int32_t YraTaskDispatcher::WaitForNotRunning(YraTaskUpload& task) {
  return upload_.WaitForNotRunning(task.getTaskId());
}

// ---- task ----

// Never destroyed: the engine's workers may still run when the process ends after its
// shutdown request, past the static destructors.
kiv::thread::RMutex& YraTask::g_cancel_mutex = *new kiv::thread::RMutex("TejYraTask");
kiv::thread::Mutex& YraTask::g_listeners_mutex = *new kiv::thread::Mutex("TejYraTask");

YraTask::YraTask(int32_t taskId, YraTaskEventBroadcaster& broadcaster)
    : taskId_(taskId), broadcaster_(broadcaster), progressMutex_("TejYraTaskProgress") {
  // -1 stands for an unknown remaining time until an estimator has a figure.
  progress_.itemRestSec = progress_.totalRestSec = -1;
}

YraTask::~YraTask() = default;

void YraTask::Release(YraTask* task) { delete task; }

// Several fields share one atomic word. If another thread changes it in between, the exchange
// fails and reloads old, and the new word is built again from that, so neither change is lost.
void YraTask::changeWord(Field field, uint32_t value) {
  TejZoviTaskParam old = word_.load();
  while (!word_.compare_exchange_weak(old, withField(old, field, value))) {
  }
}

// Cancellation.

bool YraTask::CanCancel() const {
  g_cancel_mutex.Lock();
  // A shutdown request overrides ProhibitCancel, so a task that forbids cancelling can still be
  // ended when the engine closes.
  const bool can = cancelAllowed_ || YraUT::isShutdownRequested();
  g_cancel_mutex.Unlock();
  return can;
}

int32_t YraTask::Cancel() {
  g_cancel_mutex.Lock();
  // CanCancel locks g_cancel_mutex again on this thread, which is why that mutex has to be a
  // recursive one.
  if (!CanCancel()) {
    g_cancel_mutex.Unlock();
    return kWrongRunState;
  }
  // A repeated cancel succeeds without telling the listeners a second time.
  if (cancelRequested_) {
    g_cancel_mutex.Unlock();
    return 0;
  }
  cancelRequested_ = true;
  // Unlocked before the listeners are called, so their code does not run under the cancel mutex
  // shared by all tasks.
  g_cancel_mutex.Unlock();
  notifyListeners(true);
  return 0;
}

// The callbacks run under g_listeners_mutex. RemoveListener from another thread therefore waits
// for a round in progress, and once it returns the listener is not called again; destroyAct relies
// on this before it deletes an action.
void YraTask::notifyListeners(bool cancelled) {
  g_listeners_mutex.Lock();
  for (IYraTaskListener* l : listeners_) {
    if (cancelled) {
      l->TaskCancelled(*this);
    } else {
      l->TaskRunStateChanged(*this);
    }
  }
  g_listeners_mutex.Unlock();
}

void YraTask::ProhibitCancel() {
  g_cancel_mutex.Lock();
  cancelAllowed_ = false;
  g_cancel_mutex.Unlock();
}

void YraTask::AllowCancel() {
  g_cancel_mutex.Lock();
  cancelAllowed_ = true;
  g_cancel_mutex.Unlock();
}

void YraTask::ClearCancel() {
  g_cancel_mutex.Lock();
  cancelRequested_ = false;
  g_cancel_mutex.Unlock();
}

bool YraTask::isCanceled() const {
  g_cancel_mutex.Lock();
  const bool c = cancelRequested_;
  g_cancel_mutex.Unlock();
  return c;
}

// Only the address is kept, so a listener must be removed before it is destroyed.
void YraTask::AddListener(IYraTaskListener& listener) {
  g_listeners_mutex.Lock();
  listeners_.insert(&listener);
  g_listeners_mutex.Unlock();
}

void YraTask::RemoveListener(IYraTaskListener& listener) {
  g_listeners_mutex.Lock();
  listeners_.erase(&listener);
  g_listeners_mutex.Unlock();
}

// State.

int32_t YraTask::writeState(uint32_t state, bool withResult, int32_t resultValue) {
  // State, result and tick go in one transaction. The first error skips the remaining steps
  // including the commit, and is returned.
  YraParamTransaction t(taskId_);
  int32_t r = t.open();
  if (r == 0) r = t.set(key::kState, static_cast<int32_t>(state));
  if (r == 0 && withResult) r = t.set(key::kResult, resultValue);
  // Ends reached while the engine shuts down get no new tick. A clock that cannot be read is not
  // an error either: the state is still written, without the tick.
  if (r == 0 && (state == kStopped || state == kFinished) && !YraUT::isShutdownRequested()) {
    TejRtcTick tick = 0;
    if (YraRtc::getCurrentTick(&tick) == 0) r = t.set(key::kNotificationTick, static_cast<unsigned long long>(tick));
  }
  if (r == 0) r = t.commit();
  return r;
}

int32_t YraTask::setState(uint32_t state) {
  // Setting the current state again writes nothing and sends no event.
  if (state == getState()) return 0;
  const int32_t r = writeState(state, false, 0);
  if (r != 0) return r;
  // Reached only after the commit, so on an error memory still agrees with the store and listeners
  // hear nothing.
  changeWord(kStateField, state);
  progressMutex_.Lock();
  progress_.status = withField(progress_.status, kStatusStateField, state);
  progressMutex_.Unlock();
  broadcaster_.Broadcast(kTejZoviTaskEventChanged, taskId_, word_);
  return 0;
}

int32_t YraTask::setState2(uint32_t state, int32_t resultValue) {
  // Unlike setState, this does not return early for an unchanged state, because the result may
  // differ.
  const int32_t r = writeState(state, true, resultValue);
  if (r != 0) return r;
  result_.store(resultValue);
  changeWord(kStateField, state);
  // The word has room only for the sign of the result; the full code is in result_.
  changeWord(kResultNegativeField, resultValue < 0 ? 1 : 0);
  progressMutex_.Lock();
  progress_.status = withField(progress_.status, kStatusStateField, state);
  progressMutex_.Unlock();
  broadcaster_.Broadcast(kTejZoviTaskEventChanged, taskId_, word_);
  return 0;
}

int32_t YraTask::setResult(int32_t resultValue) {
  const int32_t r = YraParamTransaction::set(taskId_, key::kResult, resultValue);
  if (r != 0) return r;
  result_.store(resultValue);
  changeWord(kResultNegativeField, resultValue < 0 ? 1 : 0);
  return 0;
}

int32_t YraTask::setRunStatus(uint32_t runState, uint32_t* previous, bool, bool broadcast) {
  int32_t stored = 0;
  // The previous run state is read from the store, not from the word. If the read fails, nothing
  // has been changed yet.
  int32_t r = YraParamExtraction::get(taskId_, key::kRunState, stored);
  if (r != 0) return r;
  if (previous != nullptr) *previous = static_cast<uint32_t>(stored);
  // The run state and, for a system-update package reaching run state 7, the tick go in
  // one transaction; memory and listeners follow only a successful write.
  YraParamTransaction t(taskId_);
  r = t.open();
  if (r == 0 && getSubType() == kSubXub && runState == kRunReady) {
    TejRtcTick tick = 0;
    if (YraRtc::getCurrentTick(&tick) == 0) r = t.set(key::kNotificationTick, static_cast<unsigned long long>(tick));
  }
  if (r == 0) r = t.set(key::kRunState, static_cast<int32_t>(runState));
  if (r == 0) r = t.commit();
  if (r != 0) return r;
  changeWord(kRunStateField, runState);
  progressMutex_.Lock();
  progress_.status = withField(progress_.status, kStatusRunStateField, runState);
  progressMutex_.Unlock();
  // Callers that change the state right afterwards pass false, leaving the event to that second
  // change. The task's own listeners are told in both cases.
  if (broadcast) broadcaster_.Broadcast(kTejZoviTaskEventChanged, taskId_, word_);
  notifyListeners(false);
  return 0;
}

// Two transactions, the run state first: if the second one fails, the new run state stays. A
// resultValue of 0 leaves the stored result alone.
int32_t YraTask::setStateAndRunStatus(uint32_t state, uint32_t runState, int32_t resultValue) {
  const int32_t r = setRunStatus(runState, nullptr, false, false);
  if (r != 0) return r;
  return resultValue != 0 ? setState2(state, resultValue) : setState(state);
}

// Moves an installation on one step: prepared takes kRunInstalling to kRunReady, and installed
// takes kRunReady to kRunDone and the task to kFinished. A notice that arrives in another run
// state is refused. An error stops the task and leaves the run state where it was; other events
// are ignored and return 0.
int32_t YraTask::notifyEvent(int32_t event, int32_t error) {
  if (event == kNoticePrepared) {
    if (getRunStatus() != kRunInstalling) return kWrongRunState;
    return error == 0 ? setRunStatus(kRunReady, nullptr, false, true) : setState2(kStopped, error);
  }
  if (event == kNoticeInstalled) {
    if (getRunStatus() != kRunReady) return kWrongRunState;
    if (error != 0) return setState2(kStopped, error);
    const int32_t r = setRunStatus(kRunDone, nullptr, false, false);
    return r != 0 ? r : setState(kFinished);
  }
  return 0;
}

int32_t YraTask::setSubType(uint32_t subType) {
  changeWord(kSubTypeField, subType);
  return YraParamTransaction::set(taskId_, key::kSubType, static_cast<int32_t>(subType));
}

void YraTask::setExtParam(uint32_t value) { changeWord(kExtField, value); }

int32_t YraTask::SetIgnored(bool ignored) { return YraParamTransaction::set(taskId_, key::kIgnored, ignored); }

int32_t YraTask::SetAutoDelete(bool autoDelete) {
  return YraParamTransaction::set(taskId_, key::kAutoDelete, autoDelete);
}

// Life cycle.

void YraTask::holdBack() {
  const uint64_t last = retryDelayMs_.load();
  // Starts at kFirstRetryDelayMs and doubles with each call up to kMaxRetryDelayMs; testing
  // against half the limit keeps the doubled value from passing it.
  const uint64_t delay = last == 0 ? kFirstRetryDelayMs : (last >= kMaxRetryDelayMs / 2 ? kMaxRetryDelayMs : last * 2);
  // The clock counts microseconds, so a delay of 4000 msec becomes 4,000,000.
  retryAtUs_.store(YraRestTime::readClock() + delay * 1000);
  retryDelayMs_.store(delay);
  // Once the delay has reached its limit it stays the same, and the message is not printed again.
  if (delay != last) {
    std::printf("Task %08x : next attempt in %llu msec\n", static_cast<unsigned>(taskId_),
                static_cast<unsigned long long>(delay));
    std::fflush(stdout);
  }
}

// A last delay of 0 also makes the next holdBack begin at the first delay again.
void YraTask::clearHoldBack() {
  retryAtUs_.store(0);
  retryDelayMs_.store(0);
}

// Returns true if the store took the end of the run. If not, memory is moved on all the same and
// false is returned, so that the caller can hold the task back.
bool YraTask::endRun(uint32_t state, bool withResult, int32_t resultValue) {
  // A result kept from an end the store could not take goes when the task finishes.
  const bool clearKept = !withResult && state == kFinished && getResult() < 0;
  // With clearKept the resultValue is what replaces the old error, so a caller finishing a task
  // passes 0.
  const int32_t r = withResult || clearKept ? setState2(state, resultValue) : setState(state);
  if (r == 0) {
    unstored_.store(0);
    return true;
  }
  // The run's own error is the more useful one and is preferred; a run that had none shows the
  // store's error instead.
  const int32_t kept = withResult && resultValue < 0 ? resultValue : r;
  // A stop that was asked for stays a stop; any other end waits to be tried again.
  const uint32_t now = state == kStopped && resultValue == 0 && isCanceled() ? kStopped : kWaiting;
  // Memory must leave kRunning even though the store did not change: WaitForNotRunning and the
  // Synchronizer loop until it does.
  result_.store(kept);
  changeWord(kResultNegativeField, 1);
  changeWord(kStateField, now);
  progressMutex_.Lock();
  progress_.status = withField(progress_.status, kStatusStateField, now);
  progressMutex_.Unlock();
  // The stored result has its place already: overwriting it takes no new file and no
  // new block.
  const int32_t inPlace = YraParamFixedTransaction::set(taskId_, key::kResult, kept);
  // Printed only when the error differs from the last one, so a store that keeps failing in the
  // same way gives one message. A successful end resets the memory of it.
  if (unstored_.exchange(r) != r) {
    std::printf("Task %08x : the end of the run cannot be stored (error=0x%x): %s, with the error 0x%x%s\n",
                static_cast<unsigned>(taskId_), static_cast<unsigned>(r), now == kStopped ? "stopped" : "it waits",
                static_cast<unsigned>(kept), inPlace == 0 ? " in its store" : "");
    std::fflush(stdout);
  }
  broadcaster_.Broadcast(kTejZoviTaskEventChanged, taskId_, word_);
  return false;
}

int32_t YraTask::Start() {
  const uint32_t s = getState();
  if (s == kRunning || s == kFinished) return 0;
  // Asked to start: a task held back after failures is tried at once.
  clearHoldBack();
  // The reader's shared lock ends before the state is written.
  int32_t r = recovery();
  if (r != 0) return r;
  // Asked again because recovery has replaced the state with what the store holds, which may
  // already be finished.
  if (getState() == kFinished) return 0;
  r = setState2(kWaiting, 0);
  if (r != 0) return r;
  // Without this, a cancel left over from an earlier run would still count in the next one.
  ClearCancel();
  return 0;
}

// A waiting task has no action to cancel and is stopped here, unless keepWaiting asks to leave it.
// For a running task this only requests the stop; execute records it later, so the state may still
// be kRunning on return.
int32_t YraTask::Stop(bool keepWaiting) {
  const uint32_t s = getState();
  if (s == kWaiting) return keepWaiting ? 0 : setState2(kStopped, 0);
  if (s == kRunning) return Cancel();
  return 0;
}

// Stands in for synchronizer_ outside Run, so that calling it does nothing.
void null_sync(YraTask&, int32_t) {}

// timeoutMs limits each single wait, not the whole call: after a wake-up or a timeout the state is
// tested again, and the call returns only when the task is not running.
void Synchronizer::operator()(YraTask& task, int32_t timeoutMs) const {
  mutex_->Lock();
  while (task.getState() == kRunning) cond_->Wait(timeoutMs);
  mutex_->Unlock();
}

// The mutex is held for the whole run. The synchronizer points at the caller's mutex and
// condition, so it is replaced before the unlock, after which they may go away.
void YraTask::Run(kiv::thread::Mutex& mutex, kiv::thread::Cond& cond) {
  synchronizer_ = Synchronizer(mutex, cond);
  mutex.Lock();
  execute();
  cond.NotifyAll();
  synchronizer_ = null_sync;
  mutex.Unlock();
}

// The timeout is ignored; the state is polled every kPollMs for as long as the task runs.
int32_t YraTask::WaitForNotRunning(int32_t) {
  while (getState() == kRunning) YraUT::sleep(kPollMs);
  return 0;
}

int32_t YraTask::recovery() {
  YraParamExtraction e(taskId_);
  const int32_t r = e.open();
  return r != 0 ? r : Restore(e);
}

// The action stops hearing the task before any part of it is destroyed: a cancel from
// another thread must not reach an action whose subclass is already gone.
void YraTask::destroyAct(YraAct* act) {
  RemoveListener(*act);
  delete act;
}

int32_t YraTask::execute() {
  // Leaves before any state is touched, so the task stays as it was stored.
  if (YraUT::isShutdownRequested()) return 0;
  int32_t loop = kNoAction;
  // -1 means not asked yet. The first action sets the number of retries and later ones do not
  // renew it: a count of 2 allows three attempts, made with 2, 1 and 0 left.
  int32_t budget = -1;
  bool heldBack = false;
  unsigned long long t0 = 0;
  // An end the store cannot take holds the waiting task back like a failed attempt that
  // keeps it waiting: a store that keeps failing is tried ever less often.
  const auto end = [&](uint32_t state, bool withResult, int32_t resultValue) {
    if (!endRun(state, withResult, resultValue) && getState() == kWaiting && !heldBack) {
      holdBack();
      heldBack = true;
    }
  };
  for (;;) {
    t0 = processTime();
    std::printf("Task %08x : %016llu [type=%d,subtype=%d] : started (retry=%d)\n", taskId_, t0, getType(),
                getSubType(), budget);
    // A cancel that came in while an action was being rebuilt is honoured here, before a new
    // action is created. The first pass skips the test because loop is still kNoAction.
    if (loop == kRebuild && isCanceled()) {
      end(kStopped, true, 0);
      loop = kRebuild;
      break;
    }
    YraAct* act = createNewActor();
    if (act == nullptr) {
      yraErrorLine(0x1013, 180, "\n");
      loop = kNoAction;
      end(kStopped, true, kNoAction);
      break;
    }
    if (budget < 0) budget = act->getRetryCount();
    loop = act->execute();
    // Asked now because the action is destroyed before the branches are done.
    const bool requeue = act->requeue();
    // A cancelled run counts as a stop without an error, so the result stored is 0 and not the
    // cancel code.
    if (loop == kActionDone || loop == result::kCanceled) {
      end(kStopped, true, 0);
      destroyAct(act);
      break;
    }
    // A rebuild makes a fresh action and goes round again without using up a retry.
    if (loop == kRebuild) {
      destroyAct(act);
      YraUT::sleep(kPollMs);
      std::printf("Task %08x : %016llu [type=%d,subtype=%d] : rebooted (retry=%d)\n", taskId_, processTime(),
                  getType(), getSubType(), budget);
      // Returns without end(), so the store keeps its state; a stored kRunning is turned into
      // kWaiting by the next Restore.
      if (YraUT::isShutdownRequested()) return 0;
      continue;
    }
    // The special codes have been dealt with above, so here the sign alone tells success from
    // failure.
    if (loop >= 0) {
      end(kFinished, false, 0);
      destroyAct(act);
      break;
    }
    if (requeue) {
      // Back to waiting, but not taken again before its delay: the worker is free for
      // other tasks meanwhile, and a failure that repeats does not run in a tight loop.
      holdBack();
      // Set before end() so that a failing store does not call holdBack again and double the delay
      // twice for one attempt.
      heldBack = true;
      end(kWaiting, false, 0);
      destroyAct(act);
      break;
    }
    // No retries left: the error of this last attempt becomes the task's result.
    if (budget <= 0) {
      end(kStopped, true, loop);
      destroyAct(act);
      break;
    }
    --budget;
    destroyAct(act);
    progressMutex_.Lock();
    progress_.itemRestSec = progress_.totalRestSec = -1;
    progressMutex_.Unlock();
    YraUT::sleep(kPollMs);
    std::printf("Task %08x : %016llu [type=%d,subtype=%d] : try again (error=0x%x,retry=%d)\n", taskId_,
                processTime(), getType(), getSubType(), static_cast<unsigned>(loop), budget);
    if (YraUT::isShutdownRequested()) return 0;
  }
  // A run that was not held back clears the delay, so a later failure starts from the shortest
  // one.
  if (!heldBack) clearHoldBack();
  const unsigned long long t1 = processTime();
  // t0 is taken anew on each pass, so the duration covers the last attempt and not the whole run.
  std::printf("Task %08x : %016llu(%llu msec) [type=%d,subtype=%d] : ended (state=%d,runstate=%d,error=0x%x)\n",
              taskId_, t1, (t1 - t0) / 1000, getType(), getSubType(), getState(), getRunStatus(),
              static_cast<unsigned>(getResult()));
  std::fflush(stdout);
  return loop;
}

// Restore.

void YraTask::restoreError() { yraErrorLine(0x1005, 134, "INTERNAL %x\n", 100); }

int32_t YraTask::Restore(YraParamExtraction& e) {
  // Cleared first, so a restore that fails early does not leave old values behind. The type, sub
  // type, state, hidden flag, reserved value and result must be readable; priority, run state and
  // the progress figures fall back to defaults.
  result_.store(0);
  word_.store(0);
  priority_.store(0);
  int32_t type = 0;
  int32_t r = e.get(key::kTaskType, type);
  if (r != 0) return r;
  if (type < static_cast<int32_t>(kDownload) || type > static_cast<int32_t>(kTrovex)) {
    restoreError();
    return result::kInternal;
  }
  int32_t subType = 0, state = 0, hiddenFlag = 0, reserved = 0, res = 0;
  if ((r = e.get(key::kSubType, subType)) != 0) return r;
  if ((r = e.get(key::kState, state)) != 0) return r;
  if ((r = e.get(key::kHidden, hiddenFlag)) != 0) return r;
  // The value is not used further, but a store it cannot be read from is refused.
  if ((r = e.get(key::kReserved102, reserved)) != 0) return r;
  if ((r = e.get(key::kResult, res)) != 0) return r;
  unsigned long long priority = 0;
  if (e.get(key::kPriority, priority) != 0) priority = 0;
  int32_t runState = kRunNone;
  if (e.get(key::kRunState, runState) != 0) runState = kRunNone;
  int32_t bits = 0;
  r = e.get(key::kParamBits23, bits);
  // Only an absent key counts as 0 here; any other read error ends the restore.
  if (r == result::kParamKeyAbsent) {
    bits = 0;
  } else if (r != 0) {
    return r;
  }
  unsigned long long total = 0, transferred = 0;
  if (e.get(key::kTotalSize, total) != 0) total = 0;
  if (e.get(key::kTransferred, transferred) != 0) transferred = 0;
  uint32_t count = 0;
  if (e.get(key::kPackageCount, count) != 0) count = 0;
  int32_t index = -1;
  if (e.get(key::kPackageIndex, index) != 0) index = -1;
  unsigned long long itemLength = 0, itemTransferred = 0;
  uint64_t earlier = 0;
  // With a current package, the item figures come from that package and earlier sums the sizes
  // before it: at index 2, sizes of 100 and 250 give 350. Otherwise the whole task is treated as a
  // single item.
  if (count >= 1 && index >= 0) {
    if (e.get(key::package(index, key::kPackageSize), itemLength) != 0) itemLength = 0;
    if (e.get(key::package(index, key::kPackageTransferred), itemTransferred) != 0) itemTransferred = 0;
    for (int32_t i = 0; i < index; ++i) {
      unsigned long long len = 0;
      if ((r = e.get(key::package(i, key::kPackageSize), len)) != 0) return r;
      earlier += len;
    }
  } else {
    itemLength = total;
    itemTransferred = transferred;
    count = 1;
    index = 0;
  }
  // Checked before the values are cast to unsigned and packed into the word's fields, where a bad
  // one could no longer be recognised.
  if (const char* bad = outOfRange(subType, state, runState)) {
    std::printf("[ZOVI] task %08x: stored %s out of range (subtype=%d,state=%d,run=%d)\n",
                static_cast<unsigned>(taskId_), bad, subType, state, runState);
    std::fflush(stdout);
    return result::kInternal;
  }
  // A task cannot be running right after a restore: a run cut short by a stop of the
  // engine (or of the process) left state 2 in the store, and the task waits again.
  if (state == kRunning) state = kWaiting;
  result_.store(res);
  priority_.store(priority);
  TejZoviTaskParam w = 0;
  w = withField(w, kTypeField, static_cast<uint32_t>(type));
  w = withField(w, kSubTypeField, static_cast<uint32_t>(subType));
  w = withField(w, kStateField, static_cast<uint32_t>(state));
  w = withField(w, kRunStateField, static_cast<uint32_t>(runState));
  w = withField(w, kBits114Field, static_cast<uint32_t>(bits));
  w = withField(w, kResultNegativeField, res < 0 ? 1 : 0);
  w = withField(w, kHiddenField, hiddenFlag == 1 ? 1 : 0);
  progressMutex_.Lock();
  progress_.totalLength = total;
  progress_.totalTransferred = transferred;
  progress_.itemLength = itemLength;
  progress_.itemTransferred = itemTransferred;
  progress_.itemCount = count;
  progressIndex_ = index;
  earlierItemsSize_ = earlier;
  progress_.status = withField(withField(0, kStatusStateField, static_cast<uint32_t>(state)), kStatusRunStateField,
                               static_cast<uint32_t>(runState));
  progress_.itemRestSec = progress_.totalRestSec = -1;
  progressMutex_.Unlock();
  // Works with the new word before it is published; until the store below, other threads see 0.
  // The word is published even when this step fails, and the error is returned.
  r = postrestore(e, w);
  word_.store(w);
  return r;
}

// Progress.

void YraTask::transferStarted(const YraTaskProgressEx& p) {
  progressMutex_.Lock();
  progress_.itemLength = p.itemLength;
  progress_.itemTransferred = p.itemTransferred;
  progress_.totalLength = p.totalLength;
  progress_.totalTransferred = p.totalTransferred;
  progressIndex_ = p.index;
  progress_.itemCount = static_cast<uint32_t>(p.count);
  // Everything is already transferred, so the remaining time is 0 and the estimators are not
  // started. A total of 0 means the length is unknown, not that the task is complete.
  if (p.totalLength != 0 && p.totalLength == p.totalTransferred) {
    progress_.itemRestSec = progress_.totalRestSec = 0;
  } else {
    progress_.itemRestSec = progress_.totalRestSec = -1;
    itemEstimator_.start(p.itemLength, p.itemTransferred, 0, kMinSampleInterval);
    totalEstimator_.start(p.totalLength, p.totalTransferred, 0, kMinSampleInterval);
  }
  progressMutex_.Unlock();
}

void YraTask::transferProgressed(const YraTaskProgressEx& p) {
  progressMutex_.Lock();
  // The published position changes only with an accepted sample, so it can lag behind the real one
  // between samples. Item and total have separate estimators and may be refreshed at different
  // calls.
  if (itemEstimator_.run(p.itemTransferred)) {
    progress_.itemTransferred = p.itemTransferred;
    progress_.itemRestSec = itemEstimator_.getRestSec();
  }
  if (totalEstimator_.run(p.totalTransferred)) {
    progress_.totalTransferred = p.totalTransferred;
    progress_.totalRestSec = totalEstimator_.getRestSec();
  }
  progressIndex_ = p.index;
  if (progress_.totalLength != 0 && progress_.totalLength == progress_.totalTransferred) {
    progress_.itemRestSec = progress_.totalRestSec = 0;
  }
  progressMutex_.Unlock();
}

void YraTask::transferStopped() {
  progressMutex_.Lock();
  progress_.itemRestSec = progress_.totalRestSec = -1;
  progressMutex_.Unlock();
}

bool YraTask::isProgressFinish() const {
  progressMutex_.Lock();
  const bool done = progress_.totalLength != 0 && progress_.totalLength == progress_.totalTransferred;
  progressMutex_.Unlock();
  return done;
}

int32_t YraTask::getProgress(TejZoviTaskProgress& out) const {
  progressMutex_.Lock();
  out = progress_;
  // The index counts from 0 and the number shown from 1, so index 0 gives item 1.
  out.itemNumber = static_cast<uint32_t>(progressIndex_ + 1);
  progressMutex_.Unlock();
  out.error = getErrorResult();
  // The kept status holds only state and run state, so the sub type is added to the copy here.
  out.status = withField(out.status, kStatusSubTypeField, getSubType());
  return 0;
}

namespace {
void copyCut(char* field, size_t size, const yrastring& text) {
  // Cuts the text to leave room for the terminator: ten characters in a field of 8 become seven
  // and a zero byte. size must be at least 1.
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}
}  // namespace

int32_t YraTask::getTaskInfo(TejZoviDownloadTaskInfo& out) const {
  YraParamExtraction e(taskId_);
  const int32_t r = e.open();
  if (r != 0) return r;
  yrastring title, icon;
  unsigned long long tick = 0;
  // These reads may fail without failing the call; the field then stays empty or 0. The reader is
  // closed before the output is filled, since the values are already copied.
  e.get(key::kContentTitle, title);
  e.get(key::kIconPath, icon);
  e.get(key::kNotificationTick, tick);
  e.close();
  std::memset(&out, 0, sizeof(out));
  copyCut(out.title, sizeof(out.title), title);
  copyCut(out.iconPath, sizeof(out.iconPath), icon);
  out.notificationTick = tick;
  return 0;
}

int32_t YraTask::getTaskUploadInfo(TejZoviUploadTaskInfo& out) const {
  YraParamExtraction e(taskId_);
  const int32_t r = e.open();
  if (r != 0) return r;
  yrastring title, icon, url;
  unsigned long long tick = 0;
  int32_t service = kServiceFacebook;
  e.get(key::kContentTitle, title);
  e.get(key::kIconPath, icon);
  e.get(key::kNotificationTick, tick);
  e.get(key::kUploadedUrl, url);
  // A failed read falls back to the default service instead of failing the call.
  if (e.get(key::kServiceType, service) != 0) service = kServiceFacebook;
  e.close();
  std::memset(&out, 0, sizeof(out));
  copyCut(out.title, sizeof(out.title), title);
  copyCut(out.iconPath, sizeof(out.iconPath), icon);
  out.notificationTick = tick;
  copyCut(out.uploadedUrl, sizeof(out.uploadedUrl), url);
  out.serviceType = service;
  return 0;
}

int32_t YraTask::getTaskInfoValueInt(int32_t id, long long& out, uint32_t index) const {
  task_info::Kind kind = task_info::Kind::kText;
  YraParamKey k = 0;
  int32_t r = taskInfoKey(id, index, &kind, &k);
  // Passed on unchanged so that the caller can tell a value this method does not supply from a
  // wrong id or index.
  if (r == result::kNotSupported) return r;
  if (r != 0 || kind == task_info::Kind::kText) return result::kInvalidArgument;
  YraParamExtraction e(taskId_);
  if ((r = e.open()) != 0) return r;
  YraParamType stored = YraParamType::kUInt;
  // The catalogue's width chooses the read: 8-byte keys are read whole, and the rest, including
  // keys without a type, as 32 bits.
  if (paramKeyType(k, &stored) && paramTypeWidth(stored) == 8) {
    unsigned long long v = 0;
    r = e.get(k, v);
    if (r == 0) out = static_cast<long long>(v);
    return r;
  }
  uint32_t v = 0;
  r = e.get(k, v);
  // A flag is true only for a stored 1; any other number gives 0.
  if (r == 0) out = kind == task_info::Kind::kFlag ? (v == 1 ? 1 : 0) : static_cast<long long>(v);
  return r;
}

int32_t YraTask::getTaskInfoValueString(int32_t id, yrastring& out, uint32_t index) const {
  task_info::Kind kind = task_info::Kind::kInteger;
  YraParamKey k = 0;
  if (taskInfoKey(id, index, &kind, &k) != 0 || kind != task_info::Kind::kText) return result::kInvalidArgument;
  YraParamExtraction e(taskId_);
  int32_t r = e.open();
  if (r != 0) return r;
  yrastring v;
  r = e.get(k, v);
  // An empty text returns success but leaves out as it was, so callers should clear it beforehand
  // if that matters.
  if (r == 0 && !v.empty()) out = v;
  return r;
}

}  // namespace yra
