// The update task manager against the transfer engine running in this process on a
// temporary host root: the restore of the engine's system-update tasks, the queue and
// its worker, and the download requests that wake the main processor.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "boot_recorder.h"
#include "host/path.h"
#include "host/temp_root.h"
#include "host/devices.h"
#include "host/keystore.h"
#include "net/net.h"
#include "platform/boot.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "settings_writer/settings_writer.h"
#include "tls/ssl.h"
#include "updater/result.h"
#include "updater/task_manager.h"
#include "updater/upsrv_task.h"
#include "updater/zovi_wrapper.h"
#include "yra/yra_heap.h"
#include "yra/yra_param.h"
#include "yra/yra_param_keys.h"
#include "zovi/tej_zovi.h"

namespace {

using namespace tej::Updater::Update;
namespace result = tej::Updater::result;
namespace key = yra::param_key;
namespace tp = yra::task_param;
using updater_test::BootRecorder;
using yra::yrastring;

// The running system software (01.500.000) with the bits the restore compares.
constexpr uint32_t kRunning = TEJ_KERNEL_BUILD_SW_VERSION & 0xFFFFF008u;
// The version is written with a digit in each half-byte, so 0x01600000 reads 01.600.000 and
// compares above the running 01.500.000 as a plain integer.
constexpr uint32_t kNewer = 0x01600000u;
// The engine's patch row and the requested patch both carry this content id. If they differed, the
// "patch equal to the engine's" case would act like a patch the engine does not know and wake the
// processor.
constexpr const char* kPatchContent = "UP0001-ABCD12345_00-0123456789ABCDEF";

// One system-update task as the engine keeps it.
struct XubRow {
  // The defaults describe a waiting network download of a newer version, so a test sets just the
  // fields its case is about.
  int32_t state = 1;  // waiting
  int32_t runState = 0;
  int32_t result = 0;
  // Zero is a network source and 1 stands for a disc in these tests. writeXub also marks a row
  // hidden when this is not zero.
  int32_t source = 0;
  uint32_t version = kNewer;
  int32_t force = 0;
  std::string title = "01.600";
  std::string url = "http://zuk.example/ZUKUPDATE.XUB";
};

// Fixture for tests that run the real engine and manager on files below a temporary root. Table
// tests call SetUp and TearDown by hand around each case, on top of the calls made by gtest, so
// both have to bear being repeated.
class TaskManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A function-local static runs its initialiser once per process, so the repeated SetUp calls
    // do not start the network and TLS again.
    static bool net = [] {
      tejNetInit();
      tejSslGlobalInit();
      return true;
    }();
    (void)net;
    // The registry gives the running system software version.
    std::vector<uint8_t> bytes;
    std::string error;
    // The keystore and the settings file below are written with the same default keys, and both
    // are in place before the registry module is started.
    ASSERT_TRUE(oxa::settings::writeKeystore(host::keystore::path(), oxa::settings::defaultKeys()));
    ASSERT_TRUE(oxa::settings::build({oxa::settings::Entry::integer(TEJ_KERNEL_REG_KEY_SW_VERSION, 1)}, oxa::settings::Options(), oxa::settings::defaultKeys(), bytes, &error))
        << error;
    ASSERT_TRUE(root_.writeFile("/user/settings/system.oxa",
                                std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    ASSERT_EQ(tejRegMgrModuleStart(), 0);
    std::filesystem::create_directories(host::map("/user/zovi/task"));
    std::filesystem::create_directories(host::map("/update"));
    // The heap belongs to the process and TearDown does not release it, so it is created just when
    // none exists yet.
    if (yra::YraHeap::getSize() == 0) {
      ASSERT_GE(yra::YraHeap::init(yra::YraHeap::kDefaultSize, yra::YraHeap::kName), 0);
    }
    ASSERT_GE(yra::YraParamBase::init(), 0);
    // These are static members and outlive a manager, so they are put back for each test. The path
    // keeps its closing slash, and the package path written by writeXub lies below it. Whoever
    // needs the kiosk flag has to set it after SetUp, not before.
    TaskManager::s_workdir = "/update/";
    TaskManager::s_idu_flag = 0;
  }

  // The manager goes first because its worker and its tasks use the engine. The flag is not
  // cleared here: a test that calls this by hand must set engineStarted_ to false itself, or the
  // TearDown that gtest runs at the end would terminate the engine a second time.
  void TearDown() override {
    manager_.reset();
    if (engineStarted_) tejZoviTerm();
  }

  void startEngine() {
    const TejZoviInitParam param{0, 0};
    ASSERT_EQ(tejZoviInit(&param), 0);
    // A failed ASSERT above returns before this line, so TearDown does not terminate an engine
    // that never started.
    engineStarted_ = true;
  }

  // Starts the engine and the manager; the manager's result.
  int32_t startManager() {
    // Initialize fails with 0x80990002 when the engine is not running, so the engine comes first.
    // Tests that want tasks restored write their rows before this call.
    startEngine();
    manager_ = std::make_unique<TaskManager>();
    return manager_->Initialize(nullptr);
  }

  // Puts a system-update row straight into the engine's task table, with no manager involved.
  // Tests use ids from 0x10 up, which keeps the engine's ids apart from the manager's own, counted
  // from 1: row 0x10 comes back as task 1.
  static void writeXub(int32_t taskId, const XubRow& r) {
    yra::YraParamTransaction t(taskId);
    ASSERT_EQ(t.open(), 0);
    t.set(key::kTaskType, tp::kDownload);
    t.set(key::kSubType, tp::kSubXub);
    t.set(key::kState, r.state);
    t.set(key::kReserved102, 0);
    t.set(key::kResult, r.result);
    t.set(key::kPriority, 0ull);
    t.set(key::kRunState, r.runState);
    t.set(key::kHidden, r.source != 0 ? 1 : 0);
    t.set(key::kSourceType, r.source);
    t.set(key::kQueueAdmission, r.force);
    t.set(key::kContentTitle, yrastring(r.title.c_str()));
    t.set(key::kIconPath, yrastring(""));
    t.set(key::kPackageCount, 1u);
    t.set(key::kPackageIndex, 0);
    t.set(key::package(0, key::kPackageSource), yrastring(r.url.c_str()));
    t.set(key::package(0, key::kPackageDestination), yrastring("/update/ZUKUPDATE.XUB"));
    t.set(key::package(0, key::kPackageSize), 4096ull);
    t.set(key::package(0, key::kPackageTransferred), 0ull);
    t.set(key::package(0, key::kPackageVersion), 0u);
    // The system version goes under the SDK version key while the package version stays 0. The
    // restore reports it as TaskInfo::sdkVersion, which is why the expected strings show 01600000.
    t.set(key::package(0, key::kPackageSdkVersion), r.version);
    // The total repeats the size of the single package, 4096, and nothing has been transferred, so
    // the row is consistent with a download that has not begun.
    t.set(key::kTotalSize, 4096ull);
    t.set(key::kTransferred, 0ull);
    ASSERT_EQ(t.commit(), 0);
  }

  // Writes a waiting game patch row. The version is kept as text, such as "01.05", and a request
  // for the same content is compared with it.
  static void writePatch(int32_t taskId, const char* version) {
    yra::YraParamTransaction t(taskId);
    ASSERT_EQ(t.open(), 0);
    t.set(key::kTaskType, tp::kDownload);
    t.set(key::kSubType, tp::kSubGamePatch);
    t.set(key::kState, tp::kWaiting);
    t.set(key::kReserved102, 0);
    t.set(key::kResult, 0);
    t.set(key::kPriority, 0ull);
    t.set(key::kRunState, tp::kRunNone);
    t.set(key::kHidden, 0);
    t.set(key::kContentId, yrastring(kPatchContent));
    t.set(key::kTitleId, yrastring("ABCD12345"));
    t.set(key::kPatchVersion, yrastring(version));
    t.set(key::package(0, key::kPackageSource), yrastring("http://cdn.example/p.pkg"));
    ASSERT_EQ(t.commit(), 0);
  }

  // The listed tasks as "id:phase:error:requester:version:cancelled".
  std::vector<std::string> listed(int32_t upTo = 16) {
    std::vector<std::string> out;
    for (int32_t id = 1; id <= upTo; ++id) {
      TaskInfo info;
      // Unknown ids are skipped, so a gap in the numbering does not show up as an entry.
      if (manager_->GetTaskInfo(id, info) != 0) continue;
      int32_t error = 0;
      EXPECT_EQ(manager_->GetErrorCode(id, &error), 0);
      // Four signed numbers of at most 11 characters, 8 hex digits, the flag, five colons and the
      // terminator make 59 bytes, so nothing is cut. The string "1:2:0:5:01600000:0" is task 1 in
      // phase 2, no error, requester 5, version 01.600.000, not cancelled.
      char line[96];
      std::snprintf(line, sizeof line, "%d:%d:%d:%d:%08x:%d", id, info.phase, error, info.requester,
                    info.sdkVersion, info.cancelled ? 1 : 0);
      out.push_back(line);
    }
    return out;
  }

  // Waits (bounded) until the worker has removed the task.
  bool removed(int32_t id) {
    // 20000 tries with a sleep of 500 microseconds wait at least ten seconds before giving up,
    // while a removal is noticed at the next try.
    for (int i = 0; i < 20000; ++i) {
      TaskInfo info;
      // A cancelled task that is still listed answers 0 here, so cancelling alone does not count
      // as removal; the worker must have taken it off the queue.
      if (manager_->GetTaskInfo(id, info) == result::kTaskNotFound) return true;
      usleep(500);
    }
    return false;
  }

  // Nothing mounted: "/user" is a writable folder of the root, as after the disk hold.
  host::TempRoot root_{false};
  std::unique_ptr<TaskManager> manager_;
  // Set by startEngine and read by TearDown, which leaves it set. Code that ends the engine by
  // hand clears it.
  bool engineStarted_ = false;
};

// Builds a valid system update request with one item. It returns a value, so a failure is reported
// with EXPECT; gtest's ASSERT needs a void function. A size of 0 makes a request that the manager
// refuses.
DownloadTask xubDownload(uint32_t version, uint64_t size = 4096) {
  DownloadTask t(tp::kSubXub, 0, "label", "");
  EXPECT_EQ(t.AddItem(DownloadItem("http://zuk.example/ZUKUPDATE.XUB", "/update/ZUKUPDATE.XUB", size, version)), 0);
  return t;
}

DownloadTask patchDownload(const char* version) {
  DownloadTask t(tp::kSubGamePatch, 0, "Game", "");
  t.SetContentId(kPatchContent);
  // The text goes into a field with room for five characters and a terminator. "01.05" fits, while
  // "123456" fills it without a terminator, which one case below relies on.
  t.SetDownloadPatchVersion(version);
  EXPECT_EQ(t.AddItem(DownloadItem("http://cdn.example/p.pkg", "", 500, 1)), 0);
  return t;
}

// ---- restore from the engine's task table ----

TEST_F(TaskManagerTest, RestoreByRunState) {
  struct Case {
    const char* name;
    XubRow row;
    bool package;  // "/update/ZUKUPDATE.XUB" exists
    std::vector<std::string> want;
  };
  // The run state is 2, which alone would restore to phase 2. The negative result takes precedence
  // and gives phase 9 with error 1.
  XubRow failed;
  failed.state = 0;
  failed.runState = 2;
  failed.result = int32_t(0x80990030u);
  XubRow failedReady = failed;
  failedReady.runState = 7;
  // Run state 7 is paired with state 0, the others keep the waiting state 1.
  auto run = [](int32_t r, uint32_t version = kNewer) {
    XubRow row;
    row.runState = r;
    row.version = version;
    if (r == 7) row.state = 0;
    return row;
  };
  // Run states 0 to 2 restore to phase 2, run state 3 to phase 3 and run state 7 to phase 5; 4 to
  // 6 give no task. For run state 7 the version must differ from the running one and the package
  // must exist, otherwise nothing is listed. A negative result gives phase 9 whatever the run
  // state.
  const Case cases[] = {
      {"run state 0", run(0), false, {"1:2:0:5:01600000:0"}},
      {"run state 1", run(1), false, {"1:2:0:5:01600000:0"}},
      {"run state 2", run(2), false, {"1:2:0:5:01600000:0"}},
      {"run state 3", run(3), false, {"1:3:0:5:01600000:0"}},
      {"run state 4 skipped", run(4), false, {}},
      {"run state 5 skipped", run(5), false, {}},
      {"run state 6 skipped", run(6), false, {}},
      {"ready, running version", run(7, kRunning), true, {}},
      {"ready, other version, package there", run(7), true, {"1:5:0:5:01600000:0"}},
      {"ready, other version, no package", run(7), false, {}},
      {"negative result", failed, false, {"1:9:1:5:01600000:0"}},
      {"negative result when ready", failedReady, true, {"1:9:1:5:01600000:0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    writeXub(0x10, c.row);
    if (c.package) {
      ASSERT_TRUE(root_.writeFile("/update/ZUKUPDATE.XUB", "package"));
    }
    ASSERT_EQ(startManager(), 0);
    EXPECT_EQ(listed(), c.want);
    TearDown();
    // TearDown has just terminated the engine; without this the final TearDown by gtest would do
    // it again.
    engineStarted_ = false;
    // The row and the package must not reach the next case. The case without a package follows one
    // that has it, and would restore a task if the file were still there.
    std::filesystem::remove_all(host::map("/user/zovi/task"));
    std::filesystem::remove(host::map("/update/ZUKUPDATE.XUB"));
  }
}

TEST_F(TaskManagerTest, RestoreHandlesOnlyTheFirstEightRows) {
  // Downloaded and given their final names: the engine brings back every finished one
  // (of unfinished ones only one from each source).
  XubRow downloaded;
  downloaded.state = 3;
  downloaded.runState = 3;
  // Eleven rows, 0x20 to 0x2a, are three more than the restore handles, so a count of 8 shows the
  // limit and not the size of the table.
  for (int32_t id = 0x20; id < 0x20 + 11; ++id) writeXub(id, downloaded);
  ASSERT_EQ(startManager(), 0);
  EXPECT_EQ(manager_->GetNumOfTasks(), 8);
  int32_t current = 0;
  EXPECT_EQ(manager_->GetCurrentTask(&current), 0);
  EXPECT_EQ(current, 1);
  DownloadTask restored;
  ASSERT_EQ(manager_->GetDownloadTask(1, restored), 0);
  // The first manager task comes from the lowest engine id, so the rows are restored in the order
  // of their ids. The engine's id is kept in the download, apart from the manager's id 1.
  EXPECT_EQ(restored.GetZoviTaskId(), 0x20);
  EXPECT_EQ(restored.GetTitle(), "01.600");
  EXPECT_EQ(restored.GetSrcType(), kSrcNetwork);
  ASSERT_EQ(restored.GetItemCount(), 1u);
  EXPECT_EQ(restored.items()[0].url(), "http://zuk.example/ZUKUPDATE.XUB");
  EXPECT_EQ(restored.items()[0].localPath(), "/update/ZUKUPDATE.XUB");
  EXPECT_EQ(restored.items()[0].size(), 4096u);
  // The item passed is a copy out of the restored task, so the lookup works on the item's contents
  // and not on its address.
  EXPECT_TRUE(manager_->HasDownloadItem(restored.items()[0]));
}

TEST_F(TaskManagerTest, AFailedRowDoesNotStopTheManagerNorTouchTheWorkingDirectory) {
  // A disc task waiting for its installation cannot be restored outside kiosk mode; it
  // is the last row, and the manager still starts.
  XubRow ok;
  XubRow disc;
  disc.state = 0;
  disc.runState = 7;
  disc.source = 1;
  disc.url = "/mnt/disc/ZUKUPDATE.XUB";
  writeXub(0x30, ok);
  writeXub(0x31, disc);
  // With the package in place the disc row cannot be dropped for a missing file, which
  // RestoreByRunState shows to be a silent skip. What is left to decide is the mode.
  ASSERT_TRUE(root_.writeFile("/update/ZUKUPDATE.XUB", "package"));
  ASSERT_TRUE(root_.writeFile("/update/eula.xml", "<eula/>"));
  // A relative "eula.xml" in the process's working directory stays.
  const std::string cwd = std::filesystem::current_path();
  const std::string scratch = root_.path() + "/cwd";
  std::filesystem::create_directories(scratch);
  // The working directory belongs to the whole process, so the old one was saved first.
  std::filesystem::current_path(scratch);
  std::ofstream(scratch + "/eula.xml") << "mine";
  const int32_t ret = startManager();
  // Put back before the result is asserted. A failing ASSERT leaves the test at once, and the
  // process would otherwise stay in a folder of the temporary root.
  std::filesystem::current_path(cwd);
  ASSERT_EQ(ret, 0);
  EXPECT_TRUE(std::filesystem::exists(scratch + "/eula.xml"));
  // The start removes the licence text from the manager's own folder, "/update/". Together with
  // the check above this shows that the full path is used and not the bare file name.
  EXPECT_FALSE(std::filesystem::exists(host::map("/update/eula.xml")));
  EXPECT_EQ(listed(), std::vector<std::string>{"1:2:0:5:01600000:0"});

  // In kiosk mode the same row is restored.
  manager_.reset();
  // A restart by hand in the order of TearDown: manager, engine, flag. The task folder is left
  // alone, so both rows are there for the second start.
  tejZoviTerm();
  engineStarted_ = false;
  TaskManager::s_idu_flag = 1;
  SetUp();
  // SetUp has just put the flag back to 0, so it has to be set again before the manager starts.
  TaskManager::s_idu_flag = 1;
  ASSERT_EQ(startManager(), 0);
  EXPECT_EQ(manager_->GetNumOfTasks(), 2);
  TaskManager::s_idu_flag = 0;
}

TEST_F(TaskManagerTest, EngineNotStartedFailsTheStartAndEveryCallAfterIt) {
  // Made directly and not through startManager, which would start the engine first.
  manager_ = std::make_unique<TaskManager>();
  EXPECT_EQ(manager_->Initialize(nullptr), int32_t(0x80990002u));
  EXPECT_FALSE(manager_->IsInitialized());
  int32_t id = 0;
  EXPECT_EQ(manager_->CreateTask(&id), result::kTaskNotInitialized);
}

// The disk hold around the restore: counted, and refused on request.
struct Hold {
  // The hold is a pair of plain function pointers without a context argument, so the counters and
  // the answer have to be static.
  static inline int acquired = 0;
  static inline int released = 0;
  static inline int32_t answer = 0;
  static inline std::string name;
  static int32_t acquire(const char* module) {
    name = module;
    ++acquired;
    return answer;
  }
  static int32_t release(const char*) {
    ++released;
    return 0;
  }
};

TEST_F(TaskManagerTest, RestoreRunsUnderTheDiskHold) {
  const TaskDiskHold hold{&Hold::acquire, &Hold::release};
  // A negative answer refuses the hold: Initialize returns it unchanged and there is nothing to
  // release. Any other answer, such as 5, counts as taken and is paired with one release, also
  // when the restore then fails because the engine is not running.
  const struct {
    const char* name;
    bool engine;
    int32_t answer;
    int32_t ret;
    int acquired, released;
  } cases[] = {
      {"restored", true, 0, 0, 1, 1},
      {"positive hold answer counts as taken", true, 5, 0, 1, 1},
      {"hold refused", true, int32_t(0x80020005u), int32_t(0x80020005u), 1, 0},
      {"engine not started", false, 0, int32_t(0x80990002u), 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    writeXub(0x10, XubRow());
    if (c.engine) startEngine();
    // The counters are static and would otherwise add up over the cases.
    Hold::acquired = Hold::released = 0;
    Hold::answer = c.answer;
    TaskManager m(hold);
    EXPECT_EQ(m.Initialize(nullptr), c.ret);
    EXPECT_EQ(Hold::acquired, c.acquired);
    EXPECT_EQ(Hold::released, c.released);
    EXPECT_EQ(Hold::name, "Updater");
    EXPECT_EQ(m.GetNumOfTasks(), c.ret == 0 ? 1 : result::kTaskNotInitialized);
    // TearDown knows nothing of this local manager, so it is finalised here, before the engine is
    // terminated. Its destructor runs later, at the end of the loop body.
    m.Finalize();
    TearDown();
    engineStarted_ = false;
    std::filesystem::remove_all(host::map("/user/zovi/task"));
  }
}

// ---- the manager's operations, the queue and the worker ----

TEST_F(TaskManagerTest, UninitialisedAnswers) {
  TaskManager m;
  int32_t id = 0;
  TaskInfo info;
  DownloadTask d;
  std::vector<DownloadItem> items;
  std::string text;
  bool flag = false;
  TejUpsrvUpdateProgressParams progress{};
  const int32_t notInit = result::kTaskNotInitialized;
  // Null arguments are passed on purpose: the test for a started manager comes before the argument
  // test. Once started, the same call answers kTaskBadArgument.
  EXPECT_EQ(m.GetCurrentTask(nullptr), notInit);
  EXPECT_EQ(m.CreateTask(nullptr), notInit);
  EXPECT_EQ(m.CreateAndStartTask(nullptr, d), notInit);
  EXPECT_EQ(m.GetTaskInfo(1, info), notInit);
  EXPECT_EQ(m.SetRequester(1, 3), notInit);
  EXPECT_EQ(m.GetDownloadTask(1, d), notInit);
  EXPECT_EQ(m.SetDownloadTask(1, d), notInit);
  EXPECT_EQ(m.GetDownloadItems(1, items), notInit);
  EXPECT_EQ(m.StartTask(1), notInit);
  EXPECT_EQ(m.GetProgress(1, &progress), notInit);
  EXPECT_EQ(m.GetProgress(1, kPhaseStarted, nullptr), notInit);
  EXPECT_EQ(m.IsEulaRequired(1, &flag), notInit);
  EXPECT_EQ(m.GetEula(1, text), notInit);
  EXPECT_EQ(m.GetFeatureList(1, text), notInit);
  EXPECT_EQ(m.AcceptEula(1), notInit);
  EXPECT_EQ(m.DoUpdate(1), notInit);
  EXPECT_EQ(m.DestroyTask(1), notInit);
  EXPECT_EQ(m.GetNumOfTasks(), notInit);
  EXPECT_EQ(m.GetTaskRequester(1, &id), notInit);
  // The null tests of GetPhase and GetErrorCode come first.
  EXPECT_EQ(m.GetPhase(1, nullptr), result::kTaskNullArgument);
  EXPECT_EQ(m.GetErrorCode(1, nullptr), result::kTaskNullArgument);
  TaskPhase phase = kPhaseCreated;
  EXPECT_EQ(m.GetPhase(1, &phase), notInit);
  EXPECT_FALSE(m.IsBusy());
  EXPECT_FALSE(m.HasDownloadItem(DownloadItem()));
  // Finalize succeeds on a manager that was never started, so a caller can use it without asking
  // first.
  EXPECT_EQ(m.Finalize(), 0);
}

TEST_F(TaskManagerTest, TasksAreServedInOrderAndRemovedAfterCancel) {
  ASSERT_EQ(startManager(), 0);
  EXPECT_EQ(manager_->Initialize(nullptr), result::kTaskAlreadyInitialized);
  int32_t current = 0;
  EXPECT_EQ(manager_->GetCurrentTask(&current), 0);
  // With an empty queue the call still succeeds and gives -1 as the id, so a caller must look at
  // the id and not just at the result.
  EXPECT_EQ(current, -1);
  EXPECT_FALSE(manager_->IsBusy());
  EXPECT_EQ(manager_->GetCurrentTask(nullptr), result::kTaskBadArgument);
  EXPECT_EQ(manager_->CreateTask(nullptr), result::kTaskBadArgument);

  int32_t ids[3] = {};
  for (int32_t& id : ids) ASSERT_EQ(manager_->CreateTask(&id), 0);
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], 2);
  EXPECT_EQ(ids[2], 3);
  EXPECT_EQ(manager_->GetNumOfTasks(), 3);

  // Per-task operations on a task without a download.
  DownloadTask d;
  // The list starts with one item so that the check below shows it is emptied even when the task
  // has no download.
  std::vector<DownloadItem> items{DownloadItem()};
  EXPECT_EQ(manager_->GetDownloadTask(2, d), result::kTaskBadPhase);
  EXPECT_EQ(manager_->GetDownloadItems(2, items), 0);
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(manager_->StartTask(2), result::kTaskBadPhase);
  // A task needs its download before it can start: the same StartTask call was refused with
  // kTaskBadPhase one step earlier.
  EXPECT_EQ(manager_->SetDownloadTask(2, xubDownload(kNewer)), 0);
  EXPECT_EQ(manager_->StartTask(2), 0);
  TaskPhase phase = kPhaseCreated;
  EXPECT_EQ(manager_->GetPhase(2, &phase), 0);
  EXPECT_EQ(phase, kPhaseStarted);
  EXPECT_EQ(manager_->SetRequester(2, 3), 0);
  int32_t requester = 0;
  EXPECT_EQ(manager_->GetTaskRequester(2, &requester), 0);
  EXPECT_EQ(requester, 3);
  EXPECT_EQ(manager_->GetTaskRequester(2, nullptr), result::kTaskBadArgument);
  EXPECT_EQ(manager_->GetPhase(9, &phase), result::kTaskNotFound);
  EXPECT_EQ(manager_->StartTask(9), result::kTaskNotFound);
  TejUpsrvUpdateProgressParams progress{};
  EXPECT_EQ(manager_->GetProgress(2, kPhaseCreated, nullptr), result::kTaskNullArgument);
  // The task stands at Started, so the Created phase before it reports full progress, 1.0.
  EXPECT_EQ(manager_->GetProgress(2, kPhaseCreated, &progress), 0);
  EXPECT_EQ(progress.progress, 1.0f);

  // A cancelled task behind the head stays listed and answers, but no longer counts.
  EXPECT_EQ(manager_->DestroyTask(2), 0);
  EXPECT_EQ(manager_->DestroyTask(2), result::kTaskNotFound);
  TaskInfo info;
  EXPECT_EQ(manager_->GetTaskInfo(2, info), 0);
  EXPECT_TRUE(info.cancelled);
  EXPECT_EQ(info.fileType, kFileTypeXub);
  EXPECT_EQ(info.sdkVersion, kNewer);
  EXPECT_EQ(manager_->GetNumOfTasks(), 2);
  EXPECT_EQ(manager_->GetCurrentTask(&current), 0);
  EXPECT_EQ(current, 1);

  // The head goes; the cancelled second task is removed right after it.
  EXPECT_EQ(manager_->DestroyTask(1), 0);
  EXPECT_TRUE(removed(1));
  EXPECT_TRUE(removed(2));
  EXPECT_EQ(manager_->GetCurrentTask(&current), 0);
  EXPECT_EQ(current, 3);
  EXPECT_EQ(manager_->GetNumOfTasks(), 1);

  // Ids are not reused.
  int32_t next = 0;
  ASSERT_EQ(manager_->CreateTask(&next), 0);
  // Tasks 1 and 2 are gone and one task is left, yet the next id is 4. A caller holding an old id
  // gets kTaskNotFound and not somebody else's task.
  EXPECT_EQ(next, 4);

  // Finalize cancels the head the worker waits on and joins the worker.
  EXPECT_EQ(manager_->Finalize(), 0);
  EXPECT_FALSE(manager_->IsInitialized());
  EXPECT_EQ(manager_->GetNumOfTasks(), result::kTaskNotInitialized);
}

TEST_F(TaskManagerTest, EngineDeletionEventCancelsTheTask) {
  writeXub(0x40, XubRow());
  ASSERT_EQ(startManager(), 0);
  // A queue of its own, not the manager's. The test calls the callback itself and passes this
  // queue as the user pointer, so no real engine event is needed.
  TaskQueue queue;
  int32_t id = 0;
  Task* task = new Task();
  ASSERT_EQ(task->SetDownloadTask(xubDownload(kNewer)), 0);
  // The engine's id is stored in the download the task holds, so it can be set only after
  // SetDownloadTask. The deletion event is matched by this number, 0x77.
  task->GetDownloadTask()->SetZoviTaskId(0x77);
  ASSERT_EQ(queue.CreateTask(&id, task), 0);
  const TejZoviTaskEventParam param{0x77, 0};
  EXPECT_EQ(TaskQueue::zoviCallbackFunction(kTejZoviTaskEventDeleted, nullptr, &queue), result::kTaskNullArgument);
  EXPECT_EQ(TaskQueue::zoviCallbackFunction(kTejZoviTaskEventDeleted, &param, nullptr), result::kTaskNullArgument);
  // A change event with the same id is accepted and cancels nothing; of the two events sent here,
  // the deletion is the one that acts.
  EXPECT_EQ(TaskQueue::zoviCallbackFunction(kTejZoviTaskEventChanged, &param, &queue), 0);
  EXPECT_FALSE(task->IsCancelled());
  EXPECT_EQ(TaskQueue::zoviCallbackFunction(kTejZoviTaskEventDeleted, &param, &queue), 0);
  EXPECT_TRUE(task->IsCancelled());
  EXPECT_EQ(queue.CancelTaskbyTejZoviTaskId(0x78), result::kTaskNotFound);

  // FindTask compares with the first listed task of the same kind that is not cancelled.
  Task* other = new Task();
  // It has the same version as the cancelled task. A search that did not skip cancelled tasks
  // would give the first id and not this one.
  ASSERT_EQ(other->SetDownloadTask(xubDownload(kNewer)), 0);
  ASSERT_EQ(queue.CreateTask(&id, other), 0);
  int32_t found = 0;
  DownloadTask::ComparisonResult cmp = 0;
  const struct {
    uint32_t version;
    // The request is compared with the listed 01.600.000: 1 means equal, 3 that the request is
    // newer (0x01601000), 2 that it is older (01.500.000).
    DownloadTask::ComparisonResult want;
  } cases[] = {{kNewer, 1}, {kNewer + 0x1000, 3}, {kRunning, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(queue.FindTask(xubDownload(c.version), &found, &cmp), 0);
    EXPECT_EQ(found, id);
    EXPECT_EQ(cmp, c.want);
  }
  EXPECT_EQ(queue.FindTask(patchDownload("01.00"), &found, &cmp), 0);
  // The queue holds no patch task. The call still succeeds and overwrites both outputs, the id
  // with -1 and the comparison, 2 from the last case, with 0.
  EXPECT_EQ(found, -1);
  EXPECT_EQ(cmp, 0);
  EXPECT_EQ(queue.FindTask(xubDownload(1), nullptr, &cmp), result::kTaskBadArgument);
}

// ---- download requests ----

TEST_F(TaskManagerTest, DownloadRequestsWakeTheMainProcessor) {
  struct Case {
    const char* name;
    std::vector<XubRow> xubRows;
    const char* enginePatch;  // patch version of an engine patch task, or null
    DownloadTask download;
    int32_t ret;
    int32_t out;
    size_t wakes;
  };
  XubRow older;
  older.version = kRunning;
  XubRow same;
  // Subtype 0 gives no file type. The item itself is complete, so the refusal must come from the
  // type.
  DownloadTask fileTypeNone(0);
  ASSERT_EQ(fileTypeNone.AddItem(DownloadItem("http://a/x", "/update/a", 1, 1)), 0);
  // For an accepted system update the output is the engine's matching task, 0x50, or -1 when there
  // is none. Patches and refused requests leave the 77 it started with. A wake follows when the
  // engine has nothing or has an older version; an equal version and an unterminated patch version
  // answer 0 without a wake.
  const Case cases[] = {
      {"system update, engine empty", {}, nullptr, xubDownload(kNewer), 0, -1, 1},
      {"system update newer than the engine's", {older}, nullptr, xubDownload(kNewer), 0, 0x50, 1},
      {"system update not newer", {same}, nullptr, xubDownload(kNewer), 0, 0x50, 0},
      {"system update without size", {}, nullptr, xubDownload(kNewer, 0), result::kTaskBadArgument, 77, 0},
      {"system update without items", {}, nullptr, DownloadTask(tp::kSubXub), result::kTaskBadArgument, 77, 0},
      {"file type none", {}, nullptr, fileTypeNone, result::kTaskBadArgument, 77, 0},
      {"patch unknown to the engine", {}, nullptr, patchDownload("01.05"), 0, 77, 1},
      {"patch newer than the engine's", {}, "01.02", patchDownload("01.05"), 0, 77, 1},
      {"patch equal to the engine's", {}, "01.05", patchDownload("01.05"), 0, 77, 0},
      {"patch version without terminator", {}, "01.02", patchDownload("123456"), 0, 77, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    int32_t taskId = 0x50;
    for (const XubRow& r : c.xubRows) writeXub(taskId++, r);
    // Patch rows get id 0x60, away from the system-update rows that count up from 0x50.
    if (c.enginePatch != nullptr) writePatch(0x60, c.enginePatch);
    ASSERT_EQ(startManager(), 0);
    // Made anew in each case and after the manager has started, so it holds just the requests that
    // follow.
    BootRecorder boots;
    int32_t out = 77;
    EXPECT_EQ(manager_->CreateAndStartTask(&out, c.download), c.ret);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(boots.requests().size(), c.wakes);
    for (const auto& r : boots.requests()) {
      EXPECT_EQ(r.first, TEJ_KERNEL_SHUTDOWN_BOOT_MAINSOC);
      EXPECT_EQ(r.second, TEJ_KERNEL_WAKE_CAUSE_UPDATE);
    }
    EXPECT_EQ(manager_->GetNumOfTasks(), static_cast<int32_t>(c.xubRows.size()));  // nothing queued
    TearDown();
    engineStarted_ = false;
    std::filesystem::remove_all(host::map("/user/zovi/task"));
  }
}

TEST_F(TaskManagerTest, DispatcherDescriptionWakesOnceAndTheRealRequestIsLogged) {
  ASSERT_EQ(startManager(), 0);
  // The count of wakes is static and outlives managers and tests. A wake remembered from an
  // earlier test could suppress the one expected here, and for the same reason it is reset again
  // at the end.
  ZoviWrapper::ResetWakes();
  DownloadTaskSpec spec;
  spec.subtype = tp::kSubXub;
  spec.title = "01.600";
  spec.items.push_back({"http://zuk.example/ZUKUPDATE.XUB", "/update/ZUKUPDATE.XUB", 4096, kNewer, 0});
  int32_t out = 77;
  // Two checks on one day offer the same update: one wake.
  EXPECT_EQ(manager_->CreateAndStartTask(&out, spec), 0);
  EXPECT_EQ(manager_->CreateAndStartTask(&out, spec), 0);
  EXPECT_EQ(out, -1);
  EXPECT_EQ(ZoviWrapper::WakesToday(), 1u);
  std::ifstream log(host::devices::requestsLogPath());
  std::vector<std::string> lines;
  for (std::string l; std::getline(log, l);) {
    // Text before "mode=" is cut off, so the comparison does not depend on what the log puts in
    // front.
    if (l.find("mode=") != std::string::npos) lines.push_back(l.substr(l.find("mode=")));
  }
  EXPECT_EQ(lines, std::vector<std::string>{"mode=1 cause=0x8 len=0 data="});

  DownloadTaskSpec bad = spec;
  // A copy of the accepted description with another URL scheme, so the scheme is the one possible
  // cause of the refusal.
  bad.items[0].url = "ftp://zuk.example/ZUKUPDATE.XUB";
  EXPECT_EQ(manager_->CreateAndStartTask(&out, bad), result::kTaskBadArgument);
  DownloadTaskSpec patch;
  patch.subtype = tp::kSubGamePatch;
  patch.contentId = kPatchContent;
  patch.downloadPatchVersion = "01.05";
  patch.items.push_back({"http://cdn.example/p.pkg", "", 500, 1, 0});
  DownloadTask built;
  ASSERT_EQ(TaskManager::BuildDownloadTask(patch, built), 0);
  EXPECT_STREQ(built.GetDownloadPatchVersion(), "01.05");
  EXPECT_EQ(built.GetFileType(), kFileTypePatch);
  patch.downloadPatchVersion = "0123456789";  // cut to keep its terminator
  ASSERT_EQ(TaskManager::BuildDownloadTask(patch, built), 0);
  // Five characters and the terminator fill the field, so "0123456789" becomes "01234". The setter
  // used by patchDownload does not cut like this: there "123456" ends up without a terminator.
  EXPECT_STREQ(built.GetDownloadPatchVersion(), "01234");
  ZoviWrapper::ResetWakes();
}

TEST_F(TaskManagerTest, StartedTaskRegistersByWakingAndClearsTheEngineQueue) {
  writeXub(0x70, XubRow());
  ASSERT_EQ(startManager(), 0);
  BootRecorder boots;
  // No queue or worker is involved. The test calls the step for the Started phase itself, which
  // makes each phase change predictable.
  Task task(1);
  ASSERT_EQ(task.SetDownloadTask(xubDownload(kNewer)), 0);
  ASSERT_EQ(task.Start(), 0);
  EXPECT_EQ(task.processTaskPhaseStarted(), 0);
  EXPECT_EQ(task.GetPhase(), kPhaseDownloading);
  // The request just wakes the main processor, so the task moves on to Downloading without an
  // engine id of its own.
  EXPECT_EQ(task.GetZoviTaskId(), -1);
  EXPECT_EQ(boots.requests().size(), 1u);
  // The engine's tasks are reported, but the clean-up ends (the unregistration removes
  // nothing here).
  EXPECT_EQ(task.cleanZoviTaskQueue(), 0);

  // A refused boot leaves the task in Started.
  Task refused(2);
  ASSERT_EQ(refused.SetDownloadTask(xubDownload(kNewer + 0x1000)), 0);
  ASSERT_EQ(refused.Start(), 0);
  boots.answer(int32_t(0x80020005u));
  // The error of the boot request is returned unchanged and the phase does not advance.
  EXPECT_EQ(refused.processTaskPhaseStarted(), int32_t(0x80020005u));
  EXPECT_EQ(refused.GetPhase(), kPhaseStarted);
}

// ---- the service's task functions over a manager that holds tasks ----

TejUpsrvInternalXubInfo localPackage(const char* url, const char* label, uint32_t version) {
  // Zeroed first, then filled with snprintf, which cuts a long text and keeps the terminator.
  TejUpsrvInternalXubInfo xub{};
  xub.size = 4096;
  std::snprintf(xub.url, sizeof xub.url, "%s", url);
  std::snprintf(xub.label, sizeof xub.label, "%s", label);
  xub.version = version;
  return xub;
}

TEST_F(TaskManagerTest, TaskFunctionsOverHeldTasks) {
  BootRecorder boots;
  ASSERT_EQ(startManager(), 0);
  // Works on the fixture's manager through a plain pointer; manager_ keeps the ownership.
  tej::Updater::UpsrvCoreTasks tasks(manager_.get());
  TejUpsrvUpdateTaskMgrInfo mgr{};
  ASSERT_EQ(tasks.GetUpdateTaskMgrInfo(&mgr), 0);
  EXPECT_EQ(mgr.numOfTasks, 0);
  EXPECT_EQ(mgr.currentTaskId, -1);
  char text[8];
  // Filled with a visible character so that a later check can tell which bytes were written and
  // that no terminator was added.
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(tasks.DoExternalDeviceUpdate(1, text), result::kUsbNotMounted);  // no current task

  // A local network package: created, started, current, and described.
  int32_t id = -5;
  TejUpsrvInternalXubInfo net = localPackage("http://zuk.example/ZUKUPDATE.XUB", "05.05", kNewer);
  ASSERT_EQ(tasks.doUpdate(&net, &id), 0);
  ASSERT_GE(id, 0);
  ASSERT_EQ(tasks.GetUpdateTaskMgrInfo(&mgr), 0);
  EXPECT_EQ(mgr.numOfTasks, 1);
  EXPECT_EQ(mgr.currentTaskId, id);
  TaskInfo held;
  ASSERT_EQ(manager_->GetTaskInfo(id, held), 0);
  EXPECT_EQ(held.requester, kRequesterLocalPackage);
  TejUpsrvUpdateTaskInfo info{};
  ASSERT_EQ(tasks.GetUpdateTaskInfo(id, &info), 0);
  EXPECT_EQ(info.taskId, id);
  EXPECT_EQ(info.state, held.phase);
  // The worker runs alongside and may already have moved the task on, so just a lower bound is
  // certain.
  EXPECT_GE(info.state, kPhaseStarted);
  EXPECT_EQ(info.downloadType, TEJ_UPSRV_DOWNLOAD_NETWORK);
  EXPECT_STREQ(info.versionLabel, "05.05");
  EXPECT_STREQ(info.url, "http://zuk.example/ZUKUPDATE.XUB");
  EXPECT_EQ(info.forced, 0);
  EXPECT_EQ(info.cancelled, 0);

  // DoUpdate claims the network task when its version is not below the minimum...
  int32_t out = 0;
  ASSERT_EQ(tasks.DoUpdate(TEJ_UPSRV_DOWNLOAD_NETWORK, kNewer, &out), 0);
  EXPECT_EQ(out, int32_t(kNewer));
  ASSERT_EQ(manager_->GetTaskInfo(id, held), 0);
  EXPECT_EQ(held.requester, kRequesterDoUpdate);
  // ...refuses other download types, a disc or USB request destroying the task.
  EXPECT_EQ(tasks.DoUpdate(3, kNewer, &out), result::kBadParam);
  EXPECT_EQ(manager_->GetTaskInfo(id, held), 0);
  EXPECT_FALSE(held.cancelled);
  out = 0;
  // On this refusal the output stays as it was, 0, and no version is reported.
  EXPECT_EQ(tasks.DoUpdate(TEJ_UPSRV_DOWNLOAD_DISC, kNewer + 1, &out), result::kNotSupported);
  EXPECT_EQ(out, 0);
  ASSERT_TRUE(removed(id));
  ASSERT_EQ(tasks.GetUpdateTaskMgrInfo(&mgr), 0);
  EXPECT_EQ(mgr.currentTaskId, -1);

  // An external-device request: a USB task gives four characters of its label and
  // stays; a network task is destroyed.
  TejUpsrvInternalXubInfo usb = localPackage("/mnt/usb0/ZUKUPDATE.XUB", "05.05", kNewer);
  // The path below "/mnt/usb0" is what makes this a USB task; nothing else differs from the
  // network package but the URL.
  ASSERT_EQ(tasks.doUpdate(&usb, &id), 0);
  ASSERT_EQ(tasks.GetUpdateTaskInfo(id, &info), 0);
  EXPECT_EQ(info.downloadType, TEJ_UPSRV_DOWNLOAD_USB);
  EXPECT_EQ(tasks.DoExternalDeviceUpdate(1, text), 0);
  // The label "05.05" gives "05.0" and the other four bytes keep their 'x'. There is no
  // terminator, so the string is built with an explicit length.
  EXPECT_EQ(std::string(text, sizeof text), "05.0xxxx");
  ASSERT_EQ(manager_->GetTaskInfo(id, held), 0);
  EXPECT_FALSE(held.cancelled);
  ASSERT_EQ(tasks.doUpdate(&net, &id), 0);  // replaces the USB task
  // The current task is now the network one, so the answer is the same as with no task at all, but
  // the task is destroyed as well.
  EXPECT_EQ(tasks.DoExternalDeviceUpdate(1, text), result::kUsbNotMounted);
  ASSERT_TRUE(removed(id));
  ASSERT_EQ(tasks.GetUpdateTaskMgrInfo(&mgr), 0);
  EXPECT_EQ(mgr.numOfTasks, 0);
  EXPECT_EQ(tasks.GetUpdateTaskInfo(id, &info), result::kTaskNotFound);
}

}  // namespace
