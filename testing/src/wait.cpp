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


bool driveUntil(const std::function<bool()>& pred, uint64_t stepUs, uint64_t limitUs,
                std::chrono::microseconds slice, std::chrono::milliseconds guard) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    if (host::clock::monotonicUs() + stepUs <= limitUs) host::clock::advanceUs(stepUs);
    std::this_thread::sleep_for(slice);
  }
  return pred();
}

}  // namespace oxa::test
