#include "testing/wait.h"


#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "host/clock.h"

namespace oxa::test {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(1);

// The state letter of /proc/self/task/TID/stat (the field after the command in brackets).
char threadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

}  // namespace

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds guard) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(kPoll);
  }
  return pred();
}

bool threadSleeps(const std::atomic<long>& tid, std::chrono::milliseconds guard) {
  return eventually([&] { return tid.load() != 0 && threadState(static_cast<pid_t>(tid.load())) == 'S'; }, guard);
}

bool driveUntil(const std::function<bool()>& pred, uint64_t stepUs, size_t waiters, uint64_t limitUs,
                std::chrono::milliseconds guard) {
  const auto end = std::chrono::steady_clock::now() + guard;
  for (;;) {
    // The waiters park, or pred comes true without them (the last of them has returned).
    while (!host::clock::waitForSleepers(waiters, kPoll)) {
      if (pred()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
    }
    if (pred()) return true;
    const uint64_t now = host::clock::monotonicUs();
    if (now > limitUs || limitUs - now < stepUs || std::chrono::steady_clock::now() >= end) return false;
    host::clock::advanceUs(stepUs);
  }
}

}  // namespace oxa::test
