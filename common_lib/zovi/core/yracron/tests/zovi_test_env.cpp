#include "zovi_test_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/durable_io.h"
#include "host/fault.h"
#include "host/path.h"
#include "host/peers.h"
#include "json/json.h"
#include "net/net.h"
#include "tls/ssl.h"
#include "yra/yra_bd_copy.h"
#include "yra/yra_errors.h"
#include "yra/yra_heap.h"
#include "yra/yra_history.h"
#include "yra/yra_http.h"
#include "yra/yra_job.h"
#include "yra/yra_param.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_task_manager.h"
#include "yra/yra_task_queue.h"
#include "yra/yra_ut.h"

namespace zovi_test {

void startEngine() {
  static bool started = [] {
    yra::YraHeap::init(yra::YraHeap::kDefaultSize, yra::YraHeap::kName);
    yra::YraParamBase::init();
    return true;
  }();
  (void)started;
}

namespace {
class MallocAllocator : public tej::Json::MemAllocator {
 public:
  void* allocate(uint32_t size, void*) override { return std::malloc(size); }
  void deallocate(void* p, void*) override { std::free(p); }
};
}  // namespace

bool startJson() {
  // The result is kept, so a failed start is not retried and later calls return false too. The
  // library refers to the allocator for as long as it runs, hence the static objects; the
  // initializer is declared last and so is destroyed before the allocator.
  static bool started = [] {
    static MallocAllocator allocator;
    static tej::Json::InitParameter param;
    static tej::Json::Initializer json;
    param.allocator = &allocator;
    param.fileBufferSize = 512;
    return json.initialize(&param) == 0;
  }();
  return started;
}

void startNet() {
  static bool started = [] {
    tejNetInit();
    tejSslGlobalInit();
    return true;
  }();
  (void)started;
}

void endEngineStart() {
  yra::YraHistoryManager::term();
  yra::YraTaskManager::shutdown();
  yra::YraBdCopy::Terminate();
  yra::YraAppUT::Terminate();
  yra::YraJobManager::term();
  yra::YraHttp::term();
}

Root::Root() {
  startEngine();
  // Memory-backed when the machine has it: the crash tests sync thousands of times, and
  // what a power cut loses is simulated by the host layer, not left to the disk.
  char shm[] = "/dev/shm/oxa-zovi-test-XXXXXX";
  char tmp[] = "/tmp/oxa-zovi-test-XXXXXX";
  // mkdtemp fills in the X characters of the array itself, so each attempt needs its own writable
  // template.
  const char* made = mkdtemp(shm);
  if (made == nullptr) made = mkdtemp(tmp);
  if (made == nullptr) std::abort();
  path_ = made;
  host::peers::removeAtEnd(path_);  // even when the program is killed
  host::setRoot(path_);
  host::fault::clear();
  host::dio::disarm();
  host::dio::clearFreeSpace();
  std::filesystem::create_directories(path_ + "/user/zovi/task");
  // The tools mount the user partition's device folder on "/user": here it is that same
  // folder, so the engine in this process (which mounts nothing) and a tool started on
  // the root see the same tasks.
  std::filesystem::create_directories(path_ + "/dev/da0x14.crypt");
  // The link target is relative to the link's own folder: "../user" seen from dev is the root's
  // user folder, so /dev/da0x13.crypt/zovi/task and /user/zovi/task are one folder. An absolute
  // "/user" would lead out of the temporary root.
  std::filesystem::create_directory_symlink("../user", path_ + "/dev/da0x13.crypt");
}

Root::~Root() {
  host::dio::disarm();
  host::dio::trackUnsynced(false);
  std::error_code ec;
  // The error_code form reports a failed removal instead of throwing, which would end the program
  // from inside a destructor.
  std::filesystem::remove_all(path_, ec);
  host::peers::removedByOwner(path_);
}

// A file that cannot be opened reads as an empty string, the same as an empty file. The path must
// start with a slash, because local() only joins the two strings.
std::string Root::read(const std::string& systemPath) const {
  std::ifstream in(local(systemPath), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Root::write(const std::string& systemPath, const std::string& bytes) const {
  std::filesystem::create_directories(std::filesystem::path(local(systemPath)).parent_path());
  std::ofstream out(local(systemPath), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint64_t> reportFromChild(size_t count, const std::function<std::vector<uint64_t>()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = host::peers::forkCopy();
  if (pid == 0) {
    close(fds[0]);
    host::dio::resetCount();
    const std::vector<uint64_t> report = work();
    (void)!write(fds[1], report.data(), report.size() * sizeof(uint64_t));
    // Leaves without running exit handlers or static destructors, which the child merely inherited
    // from the test program.
    _exit(0);
  }
  // The parent must drop its own write end, or read would never see the end of the data when the
  // child reports too little or dies.
  close(fds[1]);
  std::vector<uint64_t> points(count);
  size_t got = 0;
  // A pipe may deliver the report in pieces. With count 3 the loop wants 24 bytes; a child that
  // sent two numbers ends it at 16, and the result shrinks to two entries.
  while (got < points.size() * sizeof(uint64_t)) {
    ssize_t n = read(fds[0], reinterpret_cast<char*>(points.data()) + got, points.size() * sizeof(uint64_t) - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  points.resize(got / sizeof(uint64_t));
  return points;
}

std::string taskFolder(int32_t id) {
  char folder[64];
  yra::formatTaskFolder(folder, sizeof folder, yra::kYraTaskFolderRoot, id);
  return folder;
}

void registerTask(int taskId, int type, int subType, int state, int runState) {
  namespace key = yra::param_key;
  namespace tp = yra::task_param;
  // All keys go into one transaction and are committed together at the end; a failure to open or
  // commit aborts the program, since the test would have no task to work on.
  yra::YraParamTransaction t(taskId);
  if (t.open() != 0) std::abort();
  t.set(key::kTaskType, type);
  t.set(key::kState, state);
  t.set(key::kReserved102, 0);
  t.set(key::kSubType, subType);
  t.set(key::kResult, 0);
  t.set(key::kPriority, 0ull);
  t.set(key::kRunState, runState);
  t.set(key::kHidden, 0);
  const bool package =
      subType == tp::kSubGame || subType == tp::kSubGameAc || subType == tp::kSubGamePatch || subType == tp::kSubAuto;
  // A kTrovex task gets the ids whatever its subtype, a download only for the package subtypes. A
  // kSubXub download therefore gets a source type and no ids.
  if (type == tp::kTrovex || (type == tp::kDownload && package)) {
    t.set(key::kContentId, "UP0001-ABCD12345_00-0123456789ABCDEF");
    t.set(key::kTitleId, "ABCD12345");
  }
  if (type == tp::kDownload && subType == tp::kSubXub) t.set(key::kSourceType, tp::kSourceNetwork);
  if (type == tp::kTrovex) t.set(key::kTrovexKind, yra::trovex_kind::kDownload);
  if (t.commit() != 0) std::abort();
}

namespace {

// Keeps no settings of its own: each call reads fakeActions(), so a change made by a test also
// reaches actions that already exist.
class FakeAct : public yra::YraAct {
 public:
  explicit FakeAct(yra::YraTask& task) : YraAct(task) {}
  int32_t getRetryCount() override { return fakeActions().retry; }
  int32_t preProcess() override { return fakeActions().pre; }
  int32_t mainProcess() override {
    const int r = fakeActions().main(*this);
    if (r < 0 && !fakeActions().keepRequeue) clearRequeue();
    return r;
  }
  void postProcess() override { ++fakeActions().posts; }
  void onCancelled() override { fakeActions().cancelled(*this); }
};

yra::YraAct* makeFake(yra::YraTask& task, yra::YraActKind) {
  ++fakeActions().made;
  return new FakeAct(task);
}

}  // namespace

FakeActions& fakeActions() {
  static FakeActions actions;
  return actions;
}

// Resets every setting and counter, so a test must call this before it sets its own main step or
// results.
void installFakeActions() {
  FakeActions& a = fakeActions();
  a.main = [](yra::YraAct&) { return 0; };
  a.cancelled = [](yra::YraAct&) {};
  a.retry = 0;
  a.pre = 0;
  a.keepRequeue = true;
  a.made = 0;
  a.posts = 0;
  yra::setActMaker(&makeFake);
}

int32_t CountingHold::acquire(const char* name) {
  if (std::string(name) != "ZOVI") otherName = true;
  ++acquires;
  // The exchange makes a refusal count once. With held at 1 and refuseNext at -5, this call
  // returns -5 and leaves held at 1, and the next returns 2; acquires counts both.
  const int32_t refusal = refuseNext.exchange(0);
  return refusal < 0 ? refusal : ++held;
}

int32_t CountingHold::release(const char* name) {
  if (std::string(name) != "ZOVI") otherName = true;
  ++releases;
  // There is no floor at zero: a release without a matching acquire returns -1, which a test can
  // detect.
  return --held;
}

void CountingHold::install() {
  held = 0;
  acquires = 0;
  releases = 0;
  refuseNext = 0;
  otherName = false;
  // Static because the executor is given its address, which has to outlast this call.
  static constexpr yra::YraDiskHold kHold{acquire, release};
  yra::YraTaskPooledExecutor::setDiskHold(&kHold);
}

namespace {

// After every test of the program, whatever its fixture: the engine's process-wide hooks
// that tests install go back to their start values, so no test runs on another's fake
// action (which may hold that test's locals), disk hold or shutdown request.
class HookReset : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override {
    // Called for its replacement of the stored functions, dropping whatever they captured. It also
    // installs the fake maker, so clearing the maker has to come after it.
    installFakeActions();
    yra::setActMaker(nullptr);
    yra::YraTaskPooledExecutor::setDiskHold(nullptr);
    yra::YraUT::clearShutdownRequest();
  }
};

// Initialising this constant registers the listener before main runs; the listener list takes
// ownership of the object.
const bool g_hookReset = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new HookReset);
  return true;
}();

}  // namespace

void runUncancellable() {
  installFakeActions();
  static std::atomic<bool> entered;
  // The flag is static and still true from an earlier call, so it is cleared before any worker can
  // start.
  entered = false;
  fakeActions().main = [](yra::YraAct& act) {
    // Cancelling is forbidden before the flag is raised, so the caller never returns while the
    // task could still be cancelled normally.
    act.task().ProhibitCancel();
    entered = true;
    while (!act.cancelToken().isCancelled()) yra::YraUT::sleep(1);
    return static_cast<int>(yra::result::kCanceled);
  };
  if (yra::YraTaskManager::initialize(false) != 0 || yra::YraTaskManager::startup() != 0) std::abort();
  while (!entered.load()) yra::YraUT::sleep(1);
}

std::string runCommand(const std::string& cmd, int& status) {
  status = -1;
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return std::string();
  std::string out;
  char buf[512];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  status = WEXITSTATUS(pclose(p));
  return out;
}

int spawnSelf(const std::string& filter, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  // These pointers lead into the strings of env, which must not be changed or grow from here until
  // execve.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string option = "--gtest_filter=" + filter;
  char self[] = "/proc/self/exe";
  char* argv[] = {self, option.data(), nullptr};
  const bool quiet = std::getenv("OXA_ZOVI_CHILD_OUTPUT") == nullptr;
  // A copy that ends with this program, however it ends, then the program again.
  const pid_t pid = host::peers::forkCopy();
  if (pid == 0) {
    if (quiet) {
      // The descriptor itself closes at execve, but the copy dup2 puts on 1 does not inherit that
      // flag and stays open in the new program.
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null >= 0) ::dup2(null, 1);
    }
    ::execve(self, argv, envp.data());
    ::_exit(127);
  }
  // Returns without waiting, so collecting the child's exit status is left to the caller.
  return pid;
}

}  // namespace zovi_test
