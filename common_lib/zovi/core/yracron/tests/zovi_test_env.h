// Shared set-up of the engine tests: the engine heap, the store lock map and a fresh
// host root in a temporary folder with "/user/zovi/task".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "yra/yra_act.h"
#include "yra/yra_bd_copy.h"

namespace zovi_test {

// A disc copier that accepts every call and has nothing to do; tests override the calls
// they watch.
class IdleCopier : public yra::YraBdScheduler::IBdCopier {
 public:
  int32_t InsertedDisc(const yra::YraBdCopyConfiguration&) override { return 0; }
  int32_t EjectedDisc() override { return 0; }
  int32_t StartRipping() override { return 0; }
  int32_t StartGameCopy() override { return 0; }
  int32_t Stop() override { return 0; }
  int32_t Request(const yra::YraBdCopyIoRequestList&) override { return 0; }
  int32_t GetRequestLeft(uint8_t, int32_t& count) override { return count = 0; }
  int32_t CancelRequest() override { return 0; }
  int32_t PrioritizedRequest(const yra::YraBdCopyIoRequestList&) override { return 0; }
  int32_t GetPrioritizedRequestLeft(int32_t& count) override { return count = 0; }
  int32_t CancelPrioritizedRequest() override { return 0; }
  int32_t GetState(uint32_t& state) override { return static_cast<int32_t>(state = 0); }
};

// Creates the heap and lock map once per process.
void startEngine();
// Starts the JSON library once per process (allocations from malloc); true when started.
bool startJson();
// Starts the network and TLS libraries once per process, as the service does before the
// engine starts.
void startNet();
// Ends what tejZoviInit brought up, short of the shutdown request and the heap, so that
// later tests of the process can start the engine again.
void endEngineStart();

// A temporary host root (in /dev/shm when there is one) with /user/zovi/task; removed
// by the destructor.
class Root {
 public:
  Root();
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  const std::string& path() const { return path_; }
  // This machine's path of a system path.
  std::string local(const std::string& systemPath) const { return path_ + systemPath; }
  std::string read(const std::string& systemPath) const;
  void write(const std::string& systemPath, const std::string& bytes) const;

 private:
  std::string path_;
};

// Runs work in a forked child (its mutating-call count reset first) and returns the
// count numbers the child reported through a pipe; fewer when the child fell short.
std::vector<uint64_t> reportFromChild(size_t count, const std::function<std::vector<uint64_t>()>& work);

// The folder of task id below the task root, as the engine names it.
std::string taskFolder(int32_t id);

// Writes the keys a restore needs (type, subtype, state, hidden, 102, 104, run state);
// package downloads also get a content id and title id, system updates source type kSourceNetwork.
void registerTask(int taskId, int type, int subType, int state = yra::task_param::kWaiting,
                  int runState = yra::task_param::kRunNone);

// Actions made by the action hook: main step from the installed function, retry budget
// and the pre step's result as set here. Installed by installFakeActions().
struct FakeActions {
  std::function<int(yra::YraAct& act)> main = [](yra::YraAct&) { return 0; };
  std::function<void(yra::YraAct& act)> cancelled = [](yra::YraAct&) {};
  int retry = 0;
  int pre = 0;
  bool keepRequeue = true;  // false: the action clears its re-queue flag before failing
  std::atomic<int> made{0};
  std::atomic<int> posts{0};
};
FakeActions& fakeActions();
void installFakeActions();
// Starts the task manager with fake actions whose main step forbids cancelling its task
// and runs until the task is cancelled; returns once a worker runs that step.
void runUncancellable();

// A platform disk hold that counts: the references held by "ZOVI" and the calls; the
// next acquire answers refuseNext instead of the count when it is negative.
struct CountingHold {
  static inline std::atomic<int32_t> held{0};
  static inline std::atomic<int32_t> acquires{0};
  static inline std::atomic<int32_t> releases{0};
  static inline std::atomic<int32_t> refuseNext{0};
  static inline std::atomic<bool> otherName{false};
  static int32_t acquire(const char* name);
  static int32_t release(const char* name);
  // Zeroes the counts and installs the hold as the executors' (setDiskHold); the test
  // installs none again when it ends.
  static void install();
};

// Runs a shell command with its error output discarded; returns its standard output and
// sets status to its exit code (-1 when it could not be started).
std::string runCommand(const std::string& cmd, int& status);

// Starts this test program again running only the tests of filter, with the extra
// environment entries ("NAME=value") added; its standard output goes to /dev/null unless
// OXA_ZOVI_CHILD_OUTPUT is set. It ends with this program, however that ends. The
// child's pid, or -1.
int spawnSelf(const std::string& filter, const std::vector<std::string>& extraEnv);

}  // namespace zovi_test
