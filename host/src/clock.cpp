#include "host/clock.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

namespace host::clock {
namespace {

constexpr uint64_t kManualSliceUs = 1000;  // real polling slice while time is driven by hand
constexpr uint64_t kMaxSliceUs = 50000;    // re-read the virtual clock at least this often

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

struct State {
  std::mutex lock;
  uint64_t baseRawNs;       // raw monotonic reading at the last re-base
  uint64_t baseVirtualUs;   // virtual monotonic value at that reading
  double scale;
  bool manual = false;
  std::atomic<uint64_t> manualUs{0};
  std::atomic<int64_t> realtimeOffsetUs;  // real time = offset + virtual monotonic

  State() {
    baseRawNs = rawMonotonicNs();
    baseVirtualUs = 0;
    scale = 1.0;
    if (const char* env = std::getenv("OXA_HOST_TIME_SCALE")) {
      double s = std::strtod(env, nullptr);
      if (s > 0.0) scale = s;
    }
    realtimeOffsetUs = rawRealtimeUs();
    // A run may start its real-time clock at a chosen moment (seconds since 1970 UTC), so
    // that a black-box test meets a given local time without touching this machine's clock.
    if (const char* env = std::getenv("OXA_HOST_REALTIME_START")) {
      char* end = nullptr;
      const long long seconds = std::strtoll(env, &end, 10);
      if (end != env && *end == '\0' && seconds >= 0 && seconds < 253402300800LL) {
        realtimeOffsetUs = static_cast<int64_t>(seconds) * 1000000;
      }
    }
  }
};

State& state() {
  static State* s = new State();
  return *s;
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
};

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
  if (counted_) {
    leave(s, epoch_);
    s.changed.notify_all();
  }
}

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
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.manual) return kManualSliceUs;
  uint64_t real = static_cast<uint64_t>(static_cast<double>(virtualUs) / s.scale);
  if (real > kMaxSliceUs) real = kMaxSliceUs;
  return real == 0 ? 1 : real;
}

void sleepUs(uint64_t us) {
  Parked parked = Parked::forUs(us);
  const uint64_t deadline = parked.deadline();
  for (;;) {
    const uint64_t now = parked.look();
    if (now >= deadline) return;
    uint64_t slice = realSliceUs(deadline - now);
    timespec ts{static_cast<time_t>(slice / 1000000), static_cast<long>((slice % 1000000) * 1000)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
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
  const Parked parked(deadlineUs);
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
  const Parked parked(deadlineUs);
  const uint64_t now = parked.now();
  if (now >= deadlineUs) return false;
  uint64_t slice = realSliceUs(deadlineUs - now);
  cv.wait_for(lock, std::chrono::microseconds(slice));
  return monotonicUs() < deadlineUs;
}

void setManual(bool manual) {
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
}

bool isManual() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.manual;
}

void advanceUs(uint64_t us) {
  Sleepers& s = sleeperTable();
  std::lock_guard<std::mutex> g(s.lock);
  state().manualUs.fetch_add(us);
  ++s.epoch;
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
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  uint64_t now = virtualNowLocked(s);
  s.baseRawNs = rawMonotonicNs();
  s.baseVirtualUs = now;
  s.scale = scale;
}

void applyScaleAfterInit() {
  const char* env = std::getenv("OXA_HOST_TIME_SCALE_AFTER_INIT");
  if (env == nullptr) return;
  char* end = nullptr;
  const double s = std::strtod(env, &end);
  if (end != env && *end == '\0' && s > 0.0) setScale(s);
}

double scale() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.scale;
}

}  // namespace host::clock
