#include "host/clock.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace host::clock {
namespace {

constexpr uint64_t kManualSliceUs = 1000;  // real polling slice while time is driven by hand
constexpr uint64_t kMaxSliceUs = 50000;    // re-read the virtual clock at least this often
// At the ordinary pace a wait takes its whole duration in one slice, up to an hour (so a
// wait without end never overflows a caller's real deadline).
constexpr uint64_t kOrdinaryMaxSliceUs = 3600ull * 1000000;

uint64_t rawMonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

int64_t rawRealtimeUs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A time scale of the environment: a finite number above 0, the whole text.
bool parseScale(const char* text, double* scale) {
  char* end = nullptr;
  const double s = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(s > 0.0) || !std::isfinite(s)) return false;
  *scale = s;
  return true;
}

// A start of the real-time clock: whole seconds since 1970 UTC, before the year 10000.
bool parseRealtimeStart(const char* text, int64_t* us) {
  char* end = nullptr;
  errno = 0;
  const long long seconds = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || seconds < 0 || seconds >= 253402300800LL) return false;
  *us = static_cast<int64_t>(seconds) * 1000000;
  return true;
}

// A scale the process sets once its modules have started (OXA_HOST_TIME_SCALE_AFTER_INIT).
bool scaleAfterInit(double* scale) {
  const char* env = std::getenv("OXA_HOST_TIME_SCALE_AFTER_INIT");
  return env != nullptr && parseScale(env, scale);
}

struct State {
  std::mutex lock;
  uint64_t baseRawNs;       // raw monotonic reading at the last re-base
  uint64_t baseVirtualUs;   // virtual monotonic value at that reading
  double scale;
  bool manual = false;
  bool scaleToCome = false;  // OXA_HOST_TIME_SCALE_AFTER_INIT not yet applied
  // paceLevelFd() and paceEdgeFd(), and whether the level one is set.
  int paceLevel = -1;
  int paceEdge = -1;
  bool paceLevelSet = false;
  std::atomic<uint64_t> manualUs{0};
  std::atomic<int64_t> realtimeOffsetUs;  // real time = offset + virtual monotonic

  State() {
    baseRawNs = rawMonotonicNs();
    baseVirtualUs = 0;
    scale = 1.0;
    if (const char* env = std::getenv("OXA_HOST_TIME_SCALE")) parseScale(env, &scale);
    double later = 0.0;
    scaleToCome = scaleAfterInit(&later);
    realtimeOffsetUs = rawRealtimeUs();
    // A run may start its real-time clock at a chosen moment (seconds since 1970 UTC), so
    // that a black-box test meets a given local time without touching this machine's clock.
    int64_t startUs = 0;
    if (const char* env = std::getenv("OXA_HOST_REALTIME_START"); env != nullptr && parseRealtimeStart(env, &startUs)) {
      realtimeOffsetUs = startUs;
    }
    openPaceFds();
  }

  // A forked child gets descriptors of its own, so that its changes of pace never wake,
  // nor leave set, its parent's waiters. It cannot take the lock there (another thread of
  // the parent may have held it); the fields are its own from the fork on.
  void openPaceFds() {
    paceLevel = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    paceEdge = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    paceLevelSet = manual || scale != 1.0 || scaleToCome;
    if (paceLevelSet) {
      const uint64_t one = 1;
      (void)!::write(paceLevel, &one, sizeof one);
    }
  }
};

// The state for the fork handler, which must not go through state()'s guard: a fork while
// another thread of the parent was making the state would leave the guard taken for ever
// in the child.
std::atomic<State*> gForkState{nullptr};

State& state() {
  static State* s = [] {
    auto* made = new State();
    gForkState.store(made, std::memory_order_release);
    pthread_atfork(nullptr, nullptr, [] {
      State* st = gForkState.load(std::memory_order_acquire);
      if (st == nullptr) return;
      ::close(st->paceLevel);
      ::close(st->paceEdge);
      st->openPaceFds();
    });
    return made;
  }();
  return *s;
}

bool ordinaryPaceLocked(const State& s) { return !s.manual && s.scale == 1.0 && !s.scaleToCome; }

// After a change of pace, with the state locked: the level descriptor follows the pace,
// and the edge one is written once.
void signalPaceLocked(State& s) {
  const bool ordinary = ordinaryPaceLocked(s);
  const uint64_t one = 1;
  if (!ordinary && !s.paceLevelSet) {
    (void)!::write(s.paceLevel, &one, sizeof one);
    s.paceLevelSet = true;
  } else if (ordinary && s.paceLevelSet) {
    uint64_t drained = 0;
    (void)!::read(s.paceLevel, &drained, sizeof drained);
    s.paceLevelSet = false;
  }
  (void)!::write(s.paceEdge, &one, sizeof one);
}

// The waiters that have taken a virtual deadline and not yet returned (sleepUs,
// condWaitUntil, waitUntil, a Parked wait of a caller's own), for tests that move the
// manual clock once they are parked. Each is counted under the clock's move (epoch) after
// which it last read the clock: a waiter that read it before the latest advanceUs() has
// not yet seen that move.
struct Sleepers {
  std::mutex lock;
  std::condition_variable changed;
  uint64_t epoch = 0;                // advanceUs() calls so far
  std::map<uint64_t, size_t> byEpoch;  // parked waiters by the epoch they last looked in
  Parked* waking = nullptr;          // waiters to wake when the pace changes
};

// Moves of the clock (advanceUs) and changes of its pace (manual mode, scale): sleepUs
// waits on them, so it sleeps its whole duration at the ordinary pace yet sees a change.
struct Changes {
  std::mutex lock;
  std::condition_variable cv;
  uint64_t generation = 0;
};

Changes& changes() {
  static Changes* c = new Changes();
  return *c;
}

void announceChange() {
  Changes& c = changes();
  {
    std::lock_guard<std::mutex> g(c.lock);
    ++c.generation;
  }
  c.cv.notify_all();
}

uint64_t changeGeneration() {
  Changes& c = changes();
  std::lock_guard<std::mutex> g(c.lock);
  return c.generation;
}

Sleepers& sleeperTable() {
  static Sleepers* s = new Sleepers();
  return *s;
}

uint64_t virtualNowLocked(State& s) {
  if (s.manual) return s.manualUs.load();
  uint64_t elapsedNs = rawMonotonicNs() - s.baseRawNs;
  return s.baseVirtualUs + static_cast<uint64_t>(static_cast<double>(elapsedNs) * s.scale / 1000.0);
}

uint64_t readClock() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return virtualNowLocked(s);
}

void leave(Sleepers& s, uint64_t epoch) {
  auto it = s.byEpoch.find(epoch);
  if (--it->second == 0) s.byEpoch.erase(it);
}

}  // namespace

// The clock is read under the table's lock, which advanceUs() takes too: a waiter counts
// under the move it has seen, never under one it has not, and not at all once it has seen
// its deadline pass (it is about to return, not to wait).
Parked::Parked(uint64_t at, bool fromNow) {
  Sleepers& s = sleeperTable();
  std::lock_guard<std::mutex> g(s.lock);
  now_ = readClock();
  deadline_ = !fromNow ? at : (at > UINT64_MAX - now_ ? UINT64_MAX : now_ + at);
  update();
}

Parked::~Parked() {
  Sleepers& s = sleeperTable();
  std::lock_guard<std::mutex> g(s.lock);
  if (linked_) {
    if (prev_ != nullptr) prev_->next_ = next_;
    else s.waking = next_;
    if (next_ != nullptr) next_->prev_ = prev_;
  }
  if (counted_) {
    leave(s, epoch_);
    s.changed.notify_all();
  }
}

void Parked::wakeOnPaceChange(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  cond_ = cond;
  condMutex_ = mutex;
  link();
}

void Parked::wakeOnPaceChange(std::condition_variable* cv, std::mutex* mutex) {
  cv_ = cv;
  cvMutex_ = mutex;
  link();
}

void Parked::link() {
  Sleepers& s = sleeperTable();
  std::lock_guard<std::mutex> g(s.lock);
  if (linked_) return;
  linked_ = true;
  prev_ = nullptr;
  next_ = s.waking;
  if (next_ != nullptr) next_->prev_ = this;
  s.waking = this;
}

class PaceWaiters {
 public:
  // Wakes every sleepUs, then every waiter on a condition variable of its caller's (a
  // spurious wake for it: it looks at the clock and waits on under the new pace). Such a
  // waiter holds its mutex until it is inside its wait, so each is woken with its mutex
  // taken; the mutex is only tried, with the waiter table locked (which keeps the waiter
  // and its objects in place), and tried again a moment later while the waiter or
  // another user holds it. A mutex held for longer than kTryForUs (by the caller of the
  // change itself, say) leaves its waiter to the end of its slice.
  static void wake() {
    announceChange();
    Sleepers& s = sleeperTable();
    {
      std::lock_guard<std::mutex> g(s.lock);
      for (Parked* p = s.waking; p != nullptr; p = p->next_) p->wakePending_ = true;
    }
    const uint64_t giveUpNs = rawMonotonicNs() + kTryForUs * 1000;
    for (;;) {
      bool left = false;
      {
        std::lock_guard<std::mutex> g(s.lock);
        for (Parked* p = s.waking; p != nullptr; p = p->next_) {
          if (p->wakePending_ && !wakeOne(p)) left = true;
        }
      }
      if (!left || rawMonotonicNs() >= giveUpNs) return;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

 private:
  static constexpr uint64_t kTryForUs = 2'000'000;

  static bool wakeOne(Parked* p) {
    if (p->cond_ != nullptr) {
      if (pthread_mutex_trylock(p->condMutex_) != 0) return false;
      pthread_cond_broadcast(p->cond_);
      pthread_mutex_unlock(p->condMutex_);
    } else if (p->cv_ != nullptr) {
      if (!p->cvMutex_->try_lock()) return false;
      p->cv_->notify_all();
      p->cvMutex_->unlock();
    }
    p->wakePending_ = false;
    return true;
  }
};

namespace {
void wakeForPaceChange() { PaceWaiters::wake(); }
}  // namespace

uint64_t Parked::look() {
  Sleepers& s = sleeperTable();
  std::lock_guard<std::mutex> g(s.lock);
  now_ = readClock();
  update();
  return now_;
}

void Parked::update() {
  Sleepers& s = sleeperTable();
  const bool waits = now_ < deadline_;
  if (counted_ && waits && epoch_ == s.epoch) return;
  if (counted_) leave(s, epoch_);
  counted_ = waits;
  if (waits) {
    epoch_ = s.epoch;
    ++s.byEpoch[epoch_];
  }
  s.changed.notify_all();
}

uint64_t monotonicUs() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return virtualNowLocked(s);
}

uint64_t uptimeUs() { return monotonicUs(); }

int64_t realtimeUs() { return state().realtimeOffsetUs.load() + static_cast<int64_t>(monotonicUs()); }

void setRealtimeUs(int64_t usSinceEpoch) {
  state().realtimeOffsetUs.store(usSinceEpoch - static_cast<int64_t>(monotonicUs()));
}

uint64_t realSliceUs(uint64_t virtualUs) {
  bool ordinary = false;
  return realSliceUs(virtualUs, &ordinary);
}

int paceLevelFd() { return state().paceLevel; }
int paceEdgeFd() { return state().paceEdge; }

uint64_t realSliceUs(uint64_t virtualUs, bool* ordinaryPace) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  *ordinaryPace = ordinaryPaceLocked(s);
  if (s.manual) return kManualSliceUs;
  const double scaled = static_cast<double>(virtualUs) / s.scale;
  uint64_t real = scaled >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(scaled);
  const uint64_t most = *ordinaryPace ? kOrdinaryMaxSliceUs : kMaxSliceUs;
  if (real > most) real = most;
  return real == 0 ? 1 : real;
}

void sleepUs(uint64_t us) {
  Parked parked = Parked::forUs(us);
  const uint64_t deadline = parked.deadline();
  Changes& c = changes();
  for (;;) {
    // The generation is taken before the clock is read: a change after the reading ends
    // the slice at once.
    const uint64_t seen = changeGeneration();
    const uint64_t now = parked.look();
    if (now >= deadline) return;
    const uint64_t slice = realSliceUs(deadline - now);
    std::unique_lock<std::mutex> g(c.lock);
    c.cv.wait_for(g, std::chrono::microseconds(slice), [&] { return c.generation != seen; });
  }
}

int condInit(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  int rc = pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
  return rc;
}

int condWaitUntil(pthread_cond_t* cond, pthread_mutex_t* mutex, uint64_t deadlineUs) {
  Parked parked(deadlineUs);
  parked.wakeOnPaceChange(cond, mutex);
  const uint64_t now = parked.now();
  if (now >= deadlineUs) return ETIMEDOUT;
  uint64_t slice = realSliceUs(deadlineUs - now);
  uint64_t wakeNs = rawMonotonicNs() + slice * 1000;
  timespec ts{static_cast<time_t>(wakeNs / 1000000000ull), static_cast<long>(wakeNs % 1000000000ull)};
  int rc = pthread_cond_timedwait(cond, mutex, &ts);
  if (rc == ETIMEDOUT) return monotonicUs() >= deadlineUs ? ETIMEDOUT : 0;
  return rc;
}

bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t deadlineUs) {
  Parked parked(deadlineUs);
  parked.wakeOnPaceChange(&cv, lock.mutex());
  const uint64_t now = parked.now();
  if (now >= deadlineUs) return false;
  uint64_t slice = realSliceUs(deadlineUs - now);
  cv.wait_for(lock, std::chrono::microseconds(slice));
  return monotonicUs() < deadlineUs;
}

void setManual(bool manual) {
  {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (manual == s.manual) return;
    uint64_t now = virtualNowLocked(s);
    s.manual = manual;
    if (manual) {
      s.manualUs.store(now);
    } else {
      s.baseRawNs = rawMonotonicNs();
      s.baseVirtualUs = now;
    }
    signalPaceLocked(s);
  }
  wakeForPaceChange();
}

bool isManual() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.manual;
}

void advanceUs(uint64_t us) {
  {
    Sleepers& s = sleeperTable();
    std::lock_guard<std::mutex> g(s.lock);
    state().manualUs.fetch_add(us);
    ++s.epoch;
  }
  announceChange();
}

namespace {
size_t sleepersLocked(Sleepers& s) {
  auto it = s.byEpoch.find(s.epoch);
  return it == s.byEpoch.end() ? 0 : it->second;
}
}  // namespace

size_t sleepers() {
  Sleepers& s = sleeperTable();
  std::lock_guard<std::mutex> g(s.lock);
  return sleepersLocked(s);
}

bool waitForSleepers(size_t n, std::chrono::milliseconds guard) {
  Sleepers& s = sleeperTable();
  std::unique_lock<std::mutex> g(s.lock);
  return s.changed.wait_for(g, guard, [&] { return sleepersLocked(s) >= n; });
}

void setScale(double scale) {
  if (scale <= 0.0) return;
  {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    uint64_t now = virtualNowLocked(s);
    s.baseRawNs = rawMonotonicNs();
    s.baseVirtualUs = now;
    s.scale = scale;
    signalPaceLocked(s);
  }
  wakeForPaceChange();
}

void applyScaleAfterInit() {
  double later = 0.0;
  if (!scaleAfterInit(&later)) return;
  State& s = state();
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.scaleToCome = false;
  }
  setScale(later);
}

std::string environmentProblem() {
  double scale = 0.0;
  for (const char* name : {"OXA_HOST_TIME_SCALE", "OXA_HOST_TIME_SCALE_AFTER_INIT"}) {
    const char* env = std::getenv(name);
    if (env != nullptr && !parseScale(env, &scale)) {
      return std::string(name) + "=" + env + ": not a number above 0";
    }
  }
  int64_t us = 0;
  const char* env = std::getenv("OXA_HOST_REALTIME_START");
  if (env != nullptr && !parseRealtimeStart(env, &us)) {
    return std::string("OXA_HOST_REALTIME_START=") + env + ": not a count of seconds since 1970 (0 to 253402300799)";
  }
  return {};
}

double scale() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.scale;
}

}  // namespace host::clock
