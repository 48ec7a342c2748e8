// The host clock: every uptime, monotonic and real-time reading, every sleep and every
// timed wait of the system goes through here, so tests can drive time.
//
// Modes:
//  - normal: the machine's clocks, optionally sped up by OXA_HOST_TIME_SCALE=N (a
//    black-box run sees N seconds pass for every real second);
//  - manual: time stands still until a test calls advanceUs(); sleeps and timed waits
//    end when the virtual deadline is reached.
// Setting the real-time clock only moves an offset kept here; the machine's own clock
// is never touched. OXA_HOST_REALTIME_START=S starts the real-time clock at S seconds
// since 1970 UTC (a decimal number). A value of these variables that is no such number is
// not used: environmentProblem() names it, and the process refuses to start on it.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace host::clock {

class PaceWaiters;

// Microseconds since the host layer started (the processor's uptime).
uint64_t monotonicUs();
uint64_t uptimeUs();
// Microseconds since 1970-01-01 UTC, including any offset set by setRealtimeUs().
int64_t realtimeUs();
// Sets the real-time clock (kept as an offset against the virtual monotonic clock).
void setRealtimeUs(int64_t usSinceEpoch);

// Sleeps for the given virtual duration.
void sleepUs(uint64_t us);

// Initialises a condition variable for condWaitUntil (monotonic clock attribute).
int condInit(pthread_cond_t* cond);
// Waits on cond until signalled or the virtual monotonic deadline passes. Returns 0 when
// woken (possibly spuriously: callers re-check their predicate) or ETIMEDOUT.
int condWaitUntil(pthread_cond_t* cond, pthread_mutex_t* mutex, uint64_t deadlineUs);
// The same for the standard library's condition variable; returns false on time-out.
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t deadlineUs);

// Converts a virtual duration to the real duration to wait. At the ordinary pace (scale 1,
// not manual, no scale still to come after start-up) that is the whole duration, so an idle
// waiter wakes only when its wait ends; otherwise the scale is respected and the virtual
// clock is read again at least every 50 ms (in manual mode a short polling slice), since
// it may change under the waiter.
uint64_t realSliceUs(uint64_t virtualUs);
// The same, telling whether the slice was taken at the ordinary pace (a whole duration
// that only a change of pace cuts short).
uint64_t realSliceUs(uint64_t virtualUs, bool* ordinaryPace);
// Waits on descriptors of their own (a socket's poll, an event set) learn of a change of
// the clock's pace through these: paceLevelFd() is readable while the pace is not the
// ordinary one (a poll at the ordinary pace watches it beside its own descriptors), and
// paceEdgeFd() is written on every change of pace (an event set holds it edge-triggered,
// so each change wakes its waiter once). Both stay open for the life of the process.
int paceLevelFd();
int paceEdgeFd();

// A timed wait of the caller's own (a socket's or an event set's poll, one real slice at a
// time) counted among the parked waiters as sleepers() counts them, from construction to
// destruction: the caller reads the clock through look() before each slice, so it counts
// under every move of the clock it has seen, and not once its deadline has passed.
class Parked {
 public:
  // A wait until the virtual instant deadlineUs.
  explicit Parked(uint64_t deadlineUs) : Parked(deadlineUs, false) {}
  // A wait for us microseconds from the clock's reading now.
  static Parked forUs(uint64_t us) { return Parked(us, true); }
  ~Parked();
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;
  // The virtual time last read, and the deadline.
  uint64_t now() const { return now_; }
  uint64_t deadline() const { return deadline_; }
  // Reads the clock again, counting the waiter under the latest move while its deadline
  // lies ahead; returns the reading.
  uint64_t look();
  // The condition variable the caller waits on with the mutex it holds: a change of the
  // clock's pace (manual mode, scale) wakes it, so a wait that took its whole duration in
  // one real slice looks at the clock again. The change takes the mutex before it wakes
  // the waiter, so a waiter still on its way into the wait is not missed.
  void wakeOnPaceChange(pthread_cond_t* cond, pthread_mutex_t* mutex);
  void wakeOnPaceChange(std::condition_variable* cv, std::mutex* mutex);

 private:
  Parked(uint64_t at, bool fromNow);
  // Counts the waiter under the latest move while its deadline lies ahead (with the
  // waiter table locked).
  void update();
  void link();
  friend class PaceWaiters;
  bool counted_ = false;
  bool linked_ = false;
  bool wakePending_ = false;
  pthread_cond_t* cond_ = nullptr;
  pthread_mutex_t* condMutex_ = nullptr;
  std::condition_variable* cv_ = nullptr;
  std::mutex* cvMutex_ = nullptr;
  Parked* prev_ = nullptr;
  Parked* next_ = nullptr;
  uint64_t epoch_ = 0;
  uint64_t now_ = 0;
  uint64_t deadline_ = 0;
};

// Called by the process once its modules have started: OXA_HOST_TIME_SCALE_AFTER_INIT=N
// (a number above 0) then sets the scale to N. A black-box run placed just before a time
// window starts at the ordinary scale, so a slow start on a busy machine spends little of
// the window, and sees the rest of it pass quickly.
void applyScaleAfterInit();

// The first of OXA_HOST_TIME_SCALE, OXA_HOST_TIME_SCALE_AFTER_INIT (each a finite number
// above 0) and OXA_HOST_REALTIME_START (whole seconds) that is set to something else, as
// "OXA_HOST_TIME_SCALE=abc: not a number above 0"; empty when all are usable or unset.
std::string environmentProblem();

// Test control.
void setManual(bool manual);
bool isManual();
void advanceUs(uint64_t us);
// The threads now waiting in sleepUs, condWaitUntil, waitUntil or a Parked wait that have
// read the clock since advanceUs() last moved it: each counts from the moment its virtual
// deadline is fixed until the call returns, and after a move only once it has looked at
// the moved clock (and waits on). A waiter whose deadline has already passed when it
// looks (on entry or after a move) is not counted: it is about to return, not to wait.
// condWaitUntil and waitUntil wait one slice per call, so a caller that loops on them
// counts again with its next call.
size_t sleepers();
// Blocks until at least n threads are waiting as sleepers() counts them: the waiters have
// taken their deadlines, seen every move of the clock so far and found their deadlines
// still ahead, so a test moves the manual clock only then, and knows a waiter that still
// waits after a move did not end early. A waiter whose deadline a move has reached never
// counts again in that wait, so a test that waits for it after such a move waits for its
// next wait. The guard (real time) only keeps a broken test from hanging: false once passed.
bool waitForSleepers(size_t n, std::chrono::milliseconds guard = std::chrono::seconds(60));
void setScale(double scale);
double scale();

}  // namespace host::clock
