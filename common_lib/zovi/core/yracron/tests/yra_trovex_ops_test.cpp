// The task manager's progressive-install operations against progressive-install tasks
// made by disc-copy registrations: the lookups by task id, title id and content id,
// the operations forwarded to the open install state, suspension, listing, the offline
// snapshot document and the full-queue test on the download executor's real workers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "host/durable_io.h"
#include "pkg_writer.h"
#include "yra/yra_errors.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_task_manager.h"
#include "yra/yra_task_value.h"
#include "yra/yra_trovex_chunk.h"
#include "yra/yra_ut.h"
#include "yra/yra_xml.h"
#include "zovi/tej_zovi.h"
#include "zovi_test_env.h"

namespace fs = std::filesystem;
namespace pw = pkgwriter;
namespace result = yra::result;
namespace key = yra::param_key;
namespace tp = yra::task_param;
using yra::YraTaskManager;
using yra::YraTaskTrovex;
using yra::YraTrovex;

namespace {

constexpr const char* kContent = "AA0000-HOGE90000_00-TROVEXDUMMY00000";
constexpr const char* kTitle = "HOGE90000";
constexpr const char* kSecond = "AA0000-ABCD00001_00-TROVEXDUMMY00000";
constexpr const char* kSnapshot = "/user/data/tej_coredumps/state.xml";

// Answers fixed sums and a time that follows the chunks asked for.
class FixedEta : public yra::IYraTrovexEtaCalculator {
 public:
  int32_t GetTransferStatus(const yra::YraTrovexChunkIdList& ids, uint64_t& transferred, uint64_t& total) override {
    transferred = 100 * ids.size();
    total = 400 * ids.size();
    return 0;
  }
  int32_t GetTransferStatusInToDoList(const yra::YraTrovexChunkIdList& ids, uint64_t& t, uint64_t& n) override {
    return GetTransferStatus(ids, t, n);
  }
  int32_t CalculateEta(const yra::YraTrovexChunkIdList& ids, int64_t& seconds) override {
    seconds = 7 * static_cast<int64_t>(ids.size());
    return 0;
  }
};

class TrovexOps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(YraTaskManager::initialize(false), 0);
    id_ = registerDisc(kContent);
    ASSERT_GT(id_, 0);
  }
  void TearDown() override {
    if (YraTaskTrovex* t = task(id_)) t->setTrovex(nullptr);
    YraTaskManager::shutdown();
  }
  // A disc package of four chunks (default scenario: every chunk from chunk 0).
  int32_t registerDisc(const char* contentId) {
    pw::Package p;
    p.contentId = contentId;
    p.table = pw::buildTable(pw::evenTable(p.imageSize, 4, 1));
    std::string bytes = pw::buildPackage(p);
    pw::putBe(bytes, 0x410, 0, 8);
    pw::putBe(bytes, 0x420, 0, 8);
    const std::string title = std::string(contentId).substr(7, 9);
    root.write("/mnt/disc/app/" + title + "/app.pkg", bytes);
    const TejZoviDownloadParam d{1, 0, contentId, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
    int32_t id = -1;
    EXPECT_EQ(YraTaskManager::register_copy_pkg_from_disc(d, id), 0);
    // The copy is done: the installed package holds what the disc holds.
    root.write("/user/app/" + title + "/app.pkg", bytes);
    return id;
  }
  static YraTaskTrovex* task(int32_t id) {
    YraTaskTrovex* t = nullptr;
    YraTaskManager* m = YraTaskManager::getInstance();
    return m != nullptr && m->findTrovexTask(id, t) ? t : nullptr;
  }
  // Opens a state over the task as the running action does.
  void attachState() {
    const std::string bytes = pw::buildTable(pw::evenTable(1 << 20, 4, 1));
    ASSERT_EQ(table_.initialize(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    ASSERT_EQ(state_.setChunkList(table_.chunks()), 0);
    ASSERT_EQ(state_.assignChunkStatus(yra::YraTrovexLocusList{3, 2, 0, 2}), 0);
    ASSERT_EQ(state_.setLanguageMask(1), 0);
    state_.setEtaCalculator(&eta_);
    task(id_)->setTrovex(&state_);
  }
  zovi_test::Root root;
  int32_t id_ = -1;
  yra::YraTrovexChunkResolver table_;
  YraTrovex state_;
  FixedEta eta_;
};

}  // namespace

// Every operation by task id: the lookup answers first, then the argument checks, then
// the open state; its results come back mapped into the progressive-install family.
TEST_F(TrovexOps, ByTaskIdLookupChecksAndForwarding) {
  YraTaskManager& m = *YraTaskManager::getInstance();
  const yra::YraTrovexChunkIdList ids{0, 1};
  yra::YraTrovexLocusList loci;
  yra::YraTrovexToDoList todo;
  int64_t seconds = 0;
  int speed = -1;
  uint64_t mask = 0, bytes = 0;
  TejTrovexProgress progress{};
  const int dummy = 0;
  const int32_t unknown = id_ + 100;
  const std::vector<std::function<int32_t(int32_t)>> ops = {
      [&](int32_t id) { return YraTaskManager::trovex_close(id); },
      [&](int32_t id) { return YraTaskManager::trovex_get_locus(id, ids, loci); },
      [&](int32_t id) { return YraTaskManager::trovex_set_todo_list(id, todo); },
      [&](int32_t id) { return YraTaskManager::trovex_get_todo_list(id, todo, 10); },
      [&](int32_t id) { return YraTaskManager::trovex_prefetch(id, ids, 1); },
      [&](int32_t id) { return YraTaskManager::trovex_get_eta(id, ids, seconds); },
      [&](int32_t id) { return YraTaskManager::trovex_set_install_speed(id, 3); },
      [&](int32_t id) { return YraTaskManager::trovex_get_install_speed(id, speed); },
      [&](int32_t id) { return YraTaskManager::trovex_set_language_mask(id, 2); },
      [&](int32_t id) { return YraTaskManager::trovex_get_language_mask(id, mask); },
      [&](int32_t id) { return YraTaskManager::trovex_request_next_chunk(id, &dummy); },
      [&](int32_t id) { return YraTaskManager::trovex_snapshot(id, kSnapshot); },
      [&](int32_t id) { return YraTaskManager::trovex_get_progress(id, ids, progress); },
      [&](int32_t id) { return m.troVexGetTotalSize(id, ids, bytes); },
      [&](int32_t id) { return m.troVexGetTransferredSize(id, ids, bytes); },
  };
  for (size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(ops[i](unknown), result::kTrovexNoTask) << i;

  // Known task, bad arguments: refused before the task is asked.
  for (const int8_t locus : {int8_t{1}, int8_t{-1}, int8_t{4}}) {
    EXPECT_EQ(YraTaskManager::trovex_prefetch(id_, ids, locus), result::kTrovexLast) << int(locus);
  }
  for (const int s : {3, -1}) EXPECT_EQ(YraTaskManager::trovex_set_install_speed(id_, s), result::kTrovexBadSpeed);
  EXPECT_EQ(YraTaskManager::trovex_request_next_chunk(id_, &dummy), result::kTrovexInvalidArgument);

  // No open state: nothing to close, nothing to ask.
  EXPECT_EQ(YraTaskManager::trovex_close(id_), result::kTrovexNoEstimator);
  EXPECT_EQ(YraTaskManager::trovex_get_locus(id_, ids, loci), result::kTrovexNoEstimator);

  attachState();
  EXPECT_EQ(YraTaskManager::trovex_close(id_), 0);
  ASSERT_EQ(YraTaskManager::trovex_get_locus(id_, {0, 1, 2, 3}, loci), 0);
  EXPECT_EQ(loci, (yra::YraTrovexLocusList{3, 2, 0, 2}));
  EXPECT_EQ(YraTaskManager::trovex_get_locus(id_, {9}, loci), result::kTrovexBadChunkId);
  ASSERT_EQ(YraTaskManager::trovex_set_todo_list(id_, {{2, 3, 0}, {1, 3, 0}}), 0);
  ASSERT_EQ(YraTaskManager::trovex_get_todo_list(id_, todo, 10), 0);
  ASSERT_EQ(todo.size(), 2u);
  EXPECT_EQ(todo[0].chunkId, 2);
  EXPECT_EQ(YraTaskManager::trovex_prefetch(id_, {1}, 3), 0);
  ASSERT_EQ(YraTaskManager::trovex_get_eta(id_, {0, 1, 2}, seconds), 0);
  EXPECT_EQ(seconds, 21);
  ASSERT_EQ(YraTaskManager::trovex_set_install_speed(id_, 2), 0);
  ASSERT_EQ(YraTaskManager::trovex_get_install_speed(id_, speed), 0);
  EXPECT_EQ(speed, 2);
  ASSERT_EQ(YraTaskManager::trovex_set_language_mask(id_, 6), 0);
  ASSERT_EQ(YraTaskManager::trovex_get_language_mask(id_, mask), 0);
  EXPECT_EQ(mask, 6u);
  ASSERT_EQ(YraTaskManager::trovex_get_progress(id_, ids, progress), 0);
  EXPECT_EQ(progress.progressSize, 200u);
  EXPECT_EQ(progress.totalSize, 800u);
  ASSERT_EQ(m.troVexGetTotalSize(id_, ids, bytes), 0);
  EXPECT_EQ(bytes, 800u);
  ASSERT_EQ(m.troVexGetTransferredSize(id_, ids, bytes), 0);
  EXPECT_EQ(bytes, 200u);
  // A snapshot by file name is not written by the state: reported as not written.
  EXPECT_EQ(YraTaskManager::trovex_snapshot(id_, kSnapshot),
            yra::YraTaskErrorCnv::convertZoviErrorToTrovexError(result::kTaskWrongState));
  EXPECT_FALSE(fs::exists(root.local(kSnapshot)));
  // The system language's bit joins the mask.
  int32_t same = id_;
  m.updateTrovexLanguageMask(same);
  ASSERT_EQ(YraTaskManager::trovex_get_language_mask(id_, mask), 0);
  EXPECT_NE(mask & 6u, 0u);
}

// The JSON replies of an open state widen as the reply format says: a locus (signed
// 8 bits) and the install speed sign-extended into unsigned members, so a locus of -1
// reads 2^64 - 1; the time estimate unsigned.
TEST_F(TrovexOps, JsonRepliesWidenLociSpeedAndTime) {
  ASSERT_TRUE(zovi_test::startJson());
  attachState();
  ASSERT_EQ(state_.assignChunkStatus(yra::YraTrovexLocusList{3, -1, 0, 2}), 0);
  const std::string task = "\"task_id\":" + std::to_string(id_);
  struct Row {
    uint32_t command;
    std::string data;
    std::string reply;
  } rows[] = {
      {0x302, "{" + task + R"(,"chunk_ids":[{"chunk_id":1},{"chunk_id":0}]})",
       R"({"code":0,"data":{"locuses":[{"locus":18446744073709551615},{"locus":3}]},"reason":"reason","stat":"stat"})"},
      {0x308, "{" + task + "}", R"({"code":0,"data":{"install_speed":1},"reason":"reason","stat":"stat"})"},
      {0x306, "{" + task + R"(,"chunk_ids":[{"chunk_id":1},{"chunk_id":2}]})",
       R"({"code":0,"data":{"eta":14},"reason":"reason","stat":"stat"})"},
  };
  for (const Row& row : rows) {
    const std::string request = "{\"data\":" + row.data + "}";
    tej::Json::String reply;
    EXPECT_EQ(tejZoviSyncCall(row.command, tej::Json::String(request.data(), request.size()), reply), 0) << request;
    EXPECT_EQ(std::string(reply.data(), reply.size()), row.reply) << request;
  }
}

// Lookups and operations by title and content id, suspension across a restart, the
// revert operations and the listing of progressive-install tasks.
TEST_F(TrovexOps, ByTitleSuspensionAndListing) {
  YraTaskManager& m = *YraTaskManager::getInstance();
  int32_t found = -1;
  ASSERT_EQ(YraTaskManager::trovex_find_task(kTitle, found), 0);
  EXPECT_EQ(found, id_);
  EXPECT_EQ(YraTaskManager::trovex_find_task("ZZZZ99999", found), result::kTaskNotFound);
  EXPECT_EQ(YraTaskManager::trovex_find_task(nullptr, found), result::kInvalidArgument);
  EXPECT_EQ(m.findDebuggerTrovexTaskId(kTitle, found), result::kTaskNotFound);  // a disc copy, not emulation
  EXPECT_EQ(m.allowCancelTrovexTask(kTitle), 0);
  EXPECT_EQ(m.allowCancelTrovexTask(nullptr), result::kInvalidArgument);
  EXPECT_EQ(m.troVexOpen(found = -1, kContent), 0);
  EXPECT_EQ(found, id_);
  EXPECT_EQ(m.troVexOpen(found, "AA0000-ZZZZ99999_00-TROVEXDUMMY00000"), result::kTrovexNoEstimator);
  EXPECT_EQ(m.troVexOpen(found, "not a content id"), result::kTrovexNoEstimator);
  EXPECT_EQ(YraTaskManager::trovex_open(found, nullptr), result::kNotSupported);
  TejZoviTaskProgress progress{};
  EXPECT_EQ(m.getTrovexProgress(kContent, progress), 0);
  EXPECT_EQ(m.getTrovexProgress("AA0000-ZZZZ99999_00-TROVEXDUMMY00000", progress), result::kTaskNotFound);

  // Count 0 answers at once, even for an unknown title, and leaves the count alone.
  uint32_t taken = 77;
  EXPECT_EQ(YraTaskManager::trovex_request_next_chunk_by_host("ZZZZ99999", 0, taken), 0);
  EXPECT_EQ(taken, 77u);
  EXPECT_EQ(YraTaskManager::trovex_request_next_chunk_by_host("ZZZZ99999", 1, taken), result::kTaskNotFound);
  EXPECT_EQ(YraTaskManager::trovex_request_next_chunk_by_host(kTitle, 1, taken), result::kTrovexNoEstimator);

  for (const char* title : {kTitle, "ZZZZ99999"}) {
    const int32_t expect = title == kTitle ? result::kNotSupported : result::kTaskNotFound;
    EXPECT_EQ(m.troVexRevertToInitialState(title, ""), expect);
    EXPECT_EQ(m.troVexRevertToFullState(title, "", 1), expect);
    EXPECT_EQ(m.troVexRevertToSnapshot(title, "x"), expect);
  }
  EXPECT_EQ(m.troVexRevertToInitialState(kTitle, nullptr), result::kTrovexInvalidArgument);
  EXPECT_EQ(YraTaskManager::trovex_setup_chunk_info("a", "b"), result::kNotSupported);

  // Suspension: stored in the task, told to its listeners, kept across a restart.
  struct Heard : yra::IYraTaskTrovexListener {
    int suspended = 0, resumed = 0;
    void TaskTrovexSuspended() override { ++suspended; }
    void TaskTrovexResumed() override { ++resumed; }
    void TaskTrovexReset() override {}
  } heard;
  task(id_)->AddTaskTrovexListener(&heard);
  bool flag = true;
  EXPECT_EQ(m.troVexIsSuspended(kTitle, flag), 0);
  EXPECT_FALSE(flag);
  EXPECT_EQ(m.troVexIsSuspended(nullptr, flag), result::kTrovexInvalidArgument);
  // An unknown title is the lookup's answer, not a task that is running.
  flag = true;
  EXPECT_EQ(m.troVexIsSuspended("ZZZZ99999", flag), result::kTaskNotFound);
  EXPECT_FALSE(flag);
  EXPECT_EQ(m.troVexSuspend(nullptr), result::kTrovexInvalidArgument);
  EXPECT_EQ(m.troVexSuspend("ZZZZ99999"), result::kTaskNotFound);
  ASSERT_EQ(m.troVexSuspend(kTitle), 0);
  EXPECT_EQ(heard.suspended, 1);
  task(id_)->RemoveTaskTrovexListener(&heard);
  YraTaskManager::shutdown();
  ASSERT_EQ(YraTaskManager::initialize(false), 0);
  YraTaskManager& again = *YraTaskManager::getInstance();
  EXPECT_EQ(again.troVexIsSuspended(kTitle, flag), 0);
  EXPECT_TRUE(flag);
  ASSERT_EQ(again.troVexResume(kTitle), 0);
  EXPECT_EQ(again.troVexIsSuspended(kTitle, flag), 0);
  EXPECT_FALSE(flag);

  // Listing in executor order, capacity honoured, every title terminated.
  const int32_t second = registerDisc(kSecond);
  ASSERT_GT(second, 0);
  TejZoviTrovexQueryTaskResult rows[3];
  std::memset(rows, 0x7F, sizeof rows);
  uint32_t count = 99;
  ASSERT_EQ(YraTaskManager::trovex_query_task(0, rows, count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(rows[0].taskId, 0x7F7F7F7F);
  ASSERT_EQ(YraTaskManager::trovex_query_task(1, rows, count), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(rows[0].taskId, id_);
  EXPECT_STREQ(rows[0].titleId, kTitle);
  EXPECT_EQ(rows[1].taskId, 0x7F7F7F7F);
  ASSERT_EQ(YraTaskManager::trovex_query_task(3, rows, count), 0);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(rows[1].taskId, second);
  EXPECT_STREQ(rows[1].titleId, "ABCD00001");
}

// Start by the notifications: the task gets the next priority and may be barred from
// cancelling; without running workers nothing is waited for. The disc copy's stop needs
// the disc-copy scheduler; a task made from a missing download task is refused.
TEST_F(TrovexOps, StartCreateAndStopDiscCopy) {
  // The shutdown request lives for the process: after an engine stop in the same run
  // cancelling is always allowed and workers stop.
  if (yra::YraUT::isShutdownRequested()) GTEST_SKIP() << "the engine was stopped earlier in this process";
  YraTaskManager& m = *YraTaskManager::getInstance();
  const uint64_t before = m.highestPriority();
  {
    yra::YraTaskManager::engineLock().Lock();
    EXPECT_EQ(m.startTrovexTask(id_, true), 0);
    yra::YraTaskManager::engineLock().Unlock();
  }
  EXPECT_EQ(m.highestPriority(), before + 1);
  EXPECT_EQ(task(id_)->getPriority(), before + 1);
  EXPECT_FALSE(task(id_)->CanCancel());
  EXPECT_EQ(m.allowCancelTrovexTask(kTitle), 0);
  EXPECT_TRUE(task(id_)->CanCancel());
  EXPECT_LT(m.startTrovexTask(id_ + 100, false), 0);  // nothing stored under that id
  EXPECT_EQ(m.createTrovexTask(-1), result::kTrovexInvalidArgument);
  EXPECT_LT(m.createTrovexTask(id_ + 100), 0);
  EXPECT_EQ(m.stopBdCopy(kTitle), result::kNotInitialized);
}

// The offline snapshot rebuilds the state from the store: the stored loci and to-do
// list, or the stored scenario's list and zero loci when they are missing. The file is
// written 0600 and never through a symbolic link.
TEST_F(TrovexOps, OfflineSnapshotDocument) {
  YraTaskManager& m = *YraTaskManager::getInstance();
  yra::YraXml::init();
  root.write("/user/data/tej_coredumps/.keep", "");
  EXPECT_EQ(m.troVexSnapshot(kTitle, nullptr), result::kTrovexInvalidArgument);
  EXPECT_EQ(m.troVexSnapshot("ZZZZ99999", kSnapshot), result::kTaskNotFound);
  ASSERT_EQ(YraTaskManager::trovex_snapshot(kTitle, kSnapshot), 0);
  std::string doc = root.read(kSnapshot);
  EXPECT_NE(doc.find("chunk_count=\"4\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("<chunk id=\"3\" locus=\"2\""), std::string::npos) << doc;
  EXPECT_NE(doc.find(">0 1 2 3<"), std::string::npos) << doc;
  struct stat st {};
  ASSERT_EQ(stat(root.local(kSnapshot).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without stored loci and to-do list: zero loci and the stored scenario's list.
  {
    const std::string dir = zovi_test::taskFolder(id_);
    std::string listing, kept;
    ASSERT_EQ(yra::dumpParamStore(id_, dir.c_str(), &listing), 0);
    for (size_t at = 0; at < listing.size();) {
      const size_t end = listing.find('\n', at);
      const std::string line = listing.substr(at, end - at + 1);
      if (line.rfind("401 ", 0) != 0 && line.rfind("404 ", 0) != 0) kept += line;
      at = end + 1;
    }
    for (const char* f : {"/d0.pdb", "/d1.pdb", "/f0.pdb"}) fs::remove(root.local(dir + f));
    ASSERT_EQ(yra::writeParamStore(id_, dir.c_str(), kept), 0);
  }
  ASSERT_EQ(m.troVexSnapshot(kTitle, kSnapshot), 0);
  doc = root.read(kSnapshot);
  EXPECT_NE(doc.find("<chunk id=\"3\" locus=\"0\""), std::string::npos) << doc;
  EXPECT_NE(doc.find(">0 1 2 3<"), std::string::npos) << doc;

  // A symbolic link in the file's place is not followed.
  fs::remove(root.local(kSnapshot));
  root.write("/user/data/target.xml", "kept");
  fs::create_symlink(root.local("/user/data/target.xml"), root.local(kSnapshot));
  EXPECT_LT(m.troVexSnapshot(kTitle, kSnapshot), 0);
  EXPECT_EQ(root.read("/user/data/target.xml"), "kept");
  // Outside the snapshot folder nothing is written.
  EXPECT_LT(m.troVexSnapshot(kTitle, "/user/data/tej_coredumps/../x.xml"), 0);
  EXPECT_FALSE(fs::exists(root.local("/user/data/x.xml")));
}

// Full means every worker of the download executor runs a task: four busy workers are
// not full, five are.
TEST_F(TrovexOps, QueueFullOnTheRealWorkerCount) {
  // The shutdown request lives for the process: after an engine stop in the same run
  // cancelling is always allowed and workers stop.
  if (yra::YraUT::isShutdownRequested()) GTEST_SKIP() << "the engine was stopped earlier in this process";
  ASSERT_EQ(YraTaskManager::unregister_task(id_), 0);
  YraTaskManager::shutdown();
  zovi_test::installFakeActions();
  std::atomic<int> entered{0};
  std::atomic<bool> release{false};
  zovi_test::fakeActions().main = [&](yra::YraAct&) {
    ++entered;
    while (!release.load()) yra::YraUT::sleep(1);
    return 0;
  };
  for (int i = 0; i < 4; ++i) zovi_test::registerTask(0xe0 + i, tp::kDownload, tp::kSubGame);
  ASSERT_EQ(YraTaskManager::initialize(false), 0);
  ASSERT_EQ(YraTaskManager::startup(), 0);
  while (entered.load() < 4) yra::YraUT::sleep(1);
  EXPECT_EQ(YraTaskManager::is_full_bgdl_queue(), 0);
  EXPECT_FALSE(YraTaskManager::getInstance()->isFullBgdlQueue());
  const TejZoviDownloadParam more{1, 0, "UP0001-WXYZ00001_00-0123456789ABCDEF", "https://x/a.json", "", "", nullptr,
                                  0, nullptr};
  int32_t id = -1;
  ASSERT_EQ(YraTaskManager::register_download_pkg(more, id), 0);
  while (entered.load() < 5) yra::YraUT::sleep(1);
  EXPECT_EQ(YraTaskManager::is_full_bgdl_queue(), result::kQueueFull);
  release = true;
  YraTaskManager::shutdown();
  yra::setActMaker(nullptr);
  ASSERT_EQ(YraTaskManager::initialize(false), 0);
  id_ = -1;
}
