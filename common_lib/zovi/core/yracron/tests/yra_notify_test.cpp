// Game, disc and system notifications through the task manager, the disc-copy
// preparation they start, and the flat functions that deliver them. The disc is a folder
// of the host root with a package holding a chunk table; the copier is a host-side one
// that records what the engine asks of it; the tasks run fake actions on the driven
// clock.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/durable_io.h"
#include "pkg_writer.h"
#include "yra/yra_bd_copy.h"
#include "yra/yra_errors.h"
#include "yra/yra_task_manager.h"
#include "yra/yra_trovex_bitmap.h"
#include "yra/yra_ut.h"
#include "zovi/tej_zovi.h"
#include "zovi_test_env.h"

namespace fs = std::filesystem;
namespace pw = pkgwriter;
namespace result = yra::result;
namespace tp = yra::task_param;
using yra::YraBdCopy;
using yra::YraTaskManager;
using yra::yrastring;

namespace {

constexpr const char* kContent = "AA0000-HOGE90000_00-TROVEXDUMMY00000";
constexpr const char* kTitle = "HOGE90000";
constexpr const char* kInstall = "/user/app/HOGE90000/app.pkg";
constexpr const char* kChunkBitmap = "/user/app/HOGE90000/app.tbm";
constexpr const char* kCopyBitmap = "/system_data/trovex/HOGE90000/bdcopy.tbm";
constexpr const char* kDiscPackage = "/mnt/disc/app/HOGE90000/app.pkg";
constexpr uint64_t kBlock = 65536;

// Records what the engine asks of the copier and answers as set.
class RecordingCopier : public zovi_test::IdleCopier {
 public:
  int32_t InsertedDisc(const yra::YraBdCopyConfiguration& c) override {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_ += "inserted ";
    configuration_ = c;
    return insertAnswer;
  }
  int32_t EjectedDisc() override { return record("ejected "); }
  int32_t StartRipping() override { return record("rip "); }
  int32_t StartGameCopy() override { return record("game "); }
  int32_t Stop() override { return record("stop "); }

  // The calls since the last take, in order.
  std::string take() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::string out;
    out.swap(calls_);
    return out;
  }
  yra::YraBdCopyConfiguration configuration() {
    std::lock_guard<std::mutex> hold(mutex_);
    return configuration_;
  }
  std::atomic<int32_t> insertAnswer{0};

 private:
  int32_t record(const char* call) {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_ += call;
    return 0;
  }
  std::mutex mutex_;
  std::string calls_;
  yra::YraBdCopyConfiguration configuration_;
};

// The disc's package: four chunks over an image that starts at the package's start.
std::string discPackage() {
  pw::Package p;
  p.contentId = kContent;
  p.table = pw::buildTable(pw::evenTable(p.imageSize, 4, 1));
  std::string bytes = pw::buildPackage(p);
  pw::putBe(bytes, 0x410, 0, 8);
  pw::putBe(bytes, 0x420, 0, 8);
  return bytes;
}

// Sets or tests blocks of the two bitmap files.
void markInstalled(uint64_t block) {
  yra::YraTrovexBitmap b;
  ASSERT_EQ(b.open(kChunkBitmap), 0);
  ASSERT_EQ(b.enableBlock(block * kBlock, kBlock), 0);
  ASSERT_EQ(b.commit(), 0);
}
bool copied(uint64_t block) {
  yra::YraTrovexBdCopyBitmap b;
  return b.Open(kCopyBitmap) == 0 && b.IsBlockEnabled(block * kBlock, kBlock);
}
void markCopied(uint64_t block) {
  std::vector<uint8_t> bits(16, 0);
  bits[block / 8] = static_cast<uint8_t>(0x80u >> (block % 8));
  yra::YraTrovexBitmapBlock view;
  ASSERT_EQ(view.Attach(bits.data(), kBlock, (block + 1) * kBlock), 0);
  yra::YraTrovexBdCopyBitmap b;
  ASSERT_EQ(b.Open(kCopyBitmap), 0);
  ASSERT_EQ(b.MergeBitmapBlock(view), 0);
  ASSERT_EQ(b.Commit(), 0);
}

class Notify : public ::testing::Test {
 protected:
  void SetUp() override {
    yra::YraBdScheduler::setCopier(&copier_);
    ASSERT_EQ(yra::YraAppUT::Initialize(), 0);
    ASSERT_EQ(YraBdCopy::Initialize(), 0);
    ASSERT_EQ(YraTaskManager::initialize(false), 0);
    host::dio::setFreeSpace(2000000000ull);
    root.write(kDiscPackage, discPackage());
    const TejZoviDownloadParam d{1, 0, kContent, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
    ASSERT_EQ(YraTaskManager::register_copy_pkg_from_disc(d, id_), 0);
    // A registered disc copy comes back stopped with run state 0: it waits for a
    // notification, not for a worker.
    TejZoviTaskParam w = 0;
    ASSERT_EQ(YraTaskManager::get_task_param(id_, w), 0);
    ASSERT_EQ(tp::state(w), tp::kStopped);
    ASSERT_EQ(tp::runState(w), 0u);
  }
  void TearDown() override {
    release();
    YraTaskManager::shutdown();
    YraBdCopy::Terminate();
    yra::YraAppUT::Terminate();
    yra::YraBdScheduler::setCopier(nullptr);
    yra::setActMaker(nullptr);
    host::dio::clearFreeSpace();
    host::clock::setManual(false);
  }

  // Fake actions that run until their task is cancelled, and running workers; every
  // task state change is seen by waitState.
  void startWorkers() {
    host::clock::setManual(true);
    zovi_test::installFakeActions();
    zovi_test::fakeActions().main = [this](yra::YraAct&) {
      std::unique_lock<std::mutex> hold(mutex_);
      inMain_ = true;
      ++events_;
      changed_.notify_all();
      changed_.wait(hold, [this] { return cancelled_ || released_; });
      const bool cancelled = cancelled_;
      cancelled_ = false;
      inMain_ = false;
      return cancelled ? result::kCanceled : 0;
    };
    zovi_test::fakeActions().cancelled = [this](yra::YraAct&) {
      std::lock_guard<std::mutex> hold(mutex_);
      cancelled_ = true;
      changed_.notify_all();
    };
    ASSERT_EQ(YraTaskManager::register_listener(&Notify::onEvent, this), 0);
    ASSERT_EQ(YraTaskManager::startup(), 0);
  }
  void release() {
    std::lock_guard<std::mutex> hold(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  static int32_t onEvent(TejZoviTaskEventMsg, const TejZoviTaskEventParam*, void* user) {
    Notify& self = *static_cast<Notify*>(user);
    std::lock_guard<std::mutex> hold(self.mutex_);
    ++self.events_;
    self.changed_.notify_all();
    return 0;
  }
  uint32_t state() {
    TejZoviTaskParam w = 0;
    return YraTaskManager::get_task_param(id_, w) == 0 ? tp::state(w) : 99;
  }
  // Waits for the task's state; a running task also for its action to have started, so
  // that a later stop reaches the action. The engine is asked without the test's lock,
  // which is always taken last (the events arrive under the engine's locks).
  void waitState(uint32_t wanted) {
    for (;;) {
      uint64_t seen = 0;
      bool inMain = false;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        seen = events_;
        inMain = inMain_;
      }
      if (state() == wanted && (wanted != tp::kRunning || inMain)) return;
      std::unique_lock<std::mutex> hold(mutex_);
      changed_.wait(hold, [&] { return events_ != seen; });
    }
  }
  yra::YraTaskTrovex* task() {
    yra::YraTaskTrovex* t = nullptr;
    return YraTaskManager::getInstance()->findTrovexTask(id_, t) ? t : nullptr;
  }
  bool running(const char* title) {
    bool on = false;
    return yra::YraAppUT::IsApplicationRunning(title, on) == 0 && on;
  }

  zovi_test::Root root;
  RecordingCopier copier_;
  int32_t id_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool inMain_ = false;
  uint64_t events_ = 0;  // task events and action starts seen
  bool cancelled_ = false;
  bool released_ = false;
};

}  // namespace

// The preparation of a disc copy keeps what an existing disc-copy bitmap of the package
// records, rebuilds a foreign one and adds what the install holds; a bitmap it wrote stays
// when the copier refuses the copy; without the install's chunk bitmap nothing is written.
TEST_F(Notify, DiscCopyPreparationKeepsOrRebuildsTheBitmap) {
  YraBdCopy& copy = *YraBdCopy::GetInstance();
  const std::string fresh = root.read(kCopyBitmap);
  std::string untouched;
  constexpr int32_t kAnyFailure = 1;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int32_t copierAnswer;
    int32_t expected;  // kAnyFailure: some negative code
    bool exists;       // the disc-copy bitmap afterwards
    bool keptCopied;   // block 3, copied before, still recorded
    bool installed;    // block 0, installed, recorded as copied
  };
  const Case cases[] = {
      {"existing bitmap of the package kept", [] { markCopied(3); markInstalled(0); }, 0, 0, true, true, true},
      {"foreign bitmap rebuilt", [&] { root.write(kCopyBitmap, "not a bitmap"); }, 0, 0, true, false, true},
      {"bitmap of another package size rebuilt",
       [&] {
         markCopied(3);
         root.write(kCopyBitmap, root.read(kCopyBitmap) + std::string(8, '\0'));
       },
       0, 0, true, false, true},
      {"refused: the bitmap it created stays with what the install holds",
       [&] { fs::remove(root.local(kCopyBitmap)); }, result::kNotSupported, result::kNotSupported, true, false, true},
      {"refused: an existing bitmap keeps what it records",
       [&] {
         root.write(kCopyBitmap, fresh);
         markCopied(3);
       },
       result::kNotSupported, result::kNotSupported, true, true, true},
      {"no chunk bitmap: the disc-copy bitmap is not touched",
       [&] {
         fs::remove(root.local(kChunkBitmap));
         fs::remove(root.local(std::string(kChunkBitmap) + ".backup"));
         untouched = root.read(kCopyBitmap);
       },
       0, kAnyFailure, true, true, true},
      {"no disc package: nothing written",
       [&] {
         fs::remove(root.local(kDiscPackage));
         fs::remove(root.local(kCopyBitmap));
       },
       0, kAnyFailure, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    copier_.insertAnswer = c.copierAnswer;
    copier_.take();
    const int32_t r = copy.Open(kTitle);
    if (c.expected == kAnyFailure) {
      EXPECT_LT(r, 0);
    } else {
      EXPECT_EQ(r, c.expected);
    }
    EXPECT_EQ(fs::exists(root.local(kCopyBitmap)), c.exists);
    if (!untouched.empty() && c.exists) {
      EXPECT_EQ(root.read(kCopyBitmap), untouched);
    }
    if (c.exists) {
      EXPECT_EQ(copied(3), c.keptCopied);
      EXPECT_EQ(copied(0), c.installed);
      EXPECT_FALSE(copied(1));
    }
    EXPECT_EQ(copy.ownsCopier(), r == 0);
    if (r == 0) {
      // What the copier is told of the copy.
      const yra::YraBdCopyConfiguration conf = copier_.configuration();
      EXPECT_EQ(std::string(conf.installPackagePath.c_str()), kInstall);
      EXPECT_EQ(std::string(conf.bitmapPath.c_str()), kCopyBitmap);
      EXPECT_EQ(std::string(conf.discPackagePath.c_str()), kDiscPackage);
      EXPECT_EQ(conf.bitmapOffset, 256u);
      EXPECT_EQ(conf.bitmapFileLength, fs::file_size(root.local(kCopyBitmap)));
      EXPECT_EQ(conf.packageSize, fs::file_size(root.local(kInstall)));
      EXPECT_EQ(copier_.take(), "inserted ");
      copy.Close();
      EXPECT_EQ(copier_.take(), "stop ejected ");
      EXPECT_FALSE(copy.ownsCopier());
    } else if (c.copierAnswer == 0) {
      EXPECT_EQ(copier_.take(), "");  // failed before the copier was told
    }
  }
  ASSERT_FALSE(untouched.empty());
}

// A disc-copy bitmap records only the low 32 bits of its range's length: the bitmap of a
// disc whose image is 4 GiB or more is kept by the next preparation like any other. The
// disc's package is its head with the image left as a hole.
TEST_F(Notify, DiscCopyBitmapOfALargeImageIsKept) {
  YraBdCopy& copy = *YraBdCopy::GetInstance();
  for (const uint64_t image : {(4ull << 30) + (1ull << 20), 5ull << 30, 8ull << 30}) {
    SCOPED_TRACE(image);
    pw::Package p;
    p.contentId = kContent;
    p.imageSize = image;
    p.table = pw::buildTable(pw::evenTable(image, 4, 1));
    pw::Layout layout;
    std::string head = pw::buildHead(p, layout);
    pw::putBe(head, 0x410, 0, 8);
    pw::putBe(head, 0x420, 0, 8);
    root.write(kDiscPackage, head);
    fs::resize_file(root.local(kDiscPackage), layout.packageSize);
    fs::remove(root.local(kCopyBitmap));
    ASSERT_EQ(copy.Open(kTitle), 0);
    copy.Close();
    markCopied(3);
    ASSERT_EQ(copy.Open(kTitle), 0);
    copy.Close();
    EXPECT_TRUE(copied(3));
    EXPECT_FALSE(copied(2));
  }
}

// The notifications on the driven clock, with running workers: an inserted disc prepares
// and starts the copy and the title's task; a game that will start gets its task started
// with cancel forbidden and the next priority, and the call returns; the ejected disc
// stops the copy and the task; a game about to be deleted ends its disc copy.
TEST_F(Notify, NotificationTableOnTheDrivenClock) {
  if (yra::YraUT::isShutdownRequested()) GTEST_SKIP() << "the engine was stopped earlier in this process";
  startWorkers();
  YraTaskManager& m = *YraTaskManager::getInstance();
  YraBdCopy& copy = *YraBdCopy::GetInstance();
  struct Row {
    const char* name;
    std::function<int32_t()> notify;
    int32_t expected;
    const char* copierCalls;
    uint32_t stateAfter;
    bool canCancel;
    bool owns;
    bool titleRunning;
  };
  const Row rows[] = {
      {"disc inserted", [] { return YraTaskManager::notify_game_disc_inserted(kTitle); }, 0, "inserted rip ",
       tp::kRunning, true, true, false},
      {"will start from the disc", [] { return YraTaskManager::notify_game_will_start(kTitle, 1); }, 0, "game ",
       tp::kRunning, false, true, true},
      {"stopped", [] { return YraTaskManager::notify_game_stopped(kTitle, 1); }, 0, "rip ", tp::kRunning, true, true,
       false},
      {"suspended", [] { return YraTaskManager::notify_game_suspended(kTitle, 1); }, 0, "rip ", tp::kRunning, true,
       true, false},
      {"will resume", [] { return YraTaskManager::notify_game_will_resume(kTitle, 1); }, 0, "game ", tp::kRunning,
       true, true, false},
      {"start boot", [] { return YraTaskManager::notify_game_start_boot(kTitle, 1); }, 0, "stop ", tp::kRunning, true,
       true, false},
      {"stop boot", [] { return YraTaskManager::notify_game_stop_boot(kTitle, 1); }, 0, "rip ", tp::kRunning, true,
       true, false},
      {"disc ejected", [] { return YraTaskManager::notify_game_disc_ejected(kTitle); }, 0, "stop stop ejected ",
       tp::kStopped, true, false, false},
      // Nothing owns the copier now: the game copy is refused, the task starts anyway.
      {"will start without a disc", [] { return YraTaskManager::notify_game_will_start(kTitle, 1); }, 0, "",
       tp::kRunning, false, false, true},
      {"stopped again", [] { return YraTaskManager::notify_game_stopped(kTitle, 1); }, 0, "", tp::kRunning, true,
       false, false},
      {"disc inserted while the task runs", [] { return YraTaskManager::notify_game_disc_inserted(kTitle); }, 0,
       "inserted rip ", tp::kRunning, true, true, false},
      {"another title will be deleted", [] { return YraTaskManager::notify_game_will_delete("ZZZZ00000"); }, 0, "",
       tp::kRunning, true, true, false},
      {"the title will be deleted", [] { return YraTaskManager::notify_game_will_delete(kTitle); }, 0,
       "stop ejected ", tp::kRunning, true, false, false},
  };
  uint64_t priority = m.highestPriority();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    copier_.take();
    EXPECT_EQ(row.notify(), row.expected);
    waitState(row.stateAfter);
    EXPECT_EQ(copier_.take(), row.copierCalls);
    ASSERT_NE(task(), nullptr);
    EXPECT_EQ(task()->CanCancel(), row.canCancel);
    EXPECT_EQ(copy.ownsCopier(), row.owns);
    EXPECT_EQ(running(kTitle), row.titleRunning);
    // Every start hands out the next priority.
    if (m.highestPriority() != priority) {
      EXPECT_EQ(m.highestPriority(), priority + 1);
      EXPECT_EQ(task()->getPriority(), m.highestPriority());
      priority = m.highestPriority();
    }
  }
  // Two starts by the disc and two by the game: four priorities handed out.
  EXPECT_GE(priority, 4u);
}

// The start a notification waits for is bounded: a task no worker may take (pinned)
// holds the notification only until the driven clock has passed the bound.
TEST_F(Notify, WillStartNeverWaitsForever) {
  if (yra::YraUT::isShutdownRequested()) GTEST_SKIP() << "the engine was stopped earlier in this process";
  startWorkers();
  ASSERT_EQ(YraTaskManager::task_fetch_lock(id_), 0);
  std::atomic<bool> done{false};
  std::atomic<int32_t> answer{-1};
  std::thread game([&] {
    answer = YraTaskManager::notify_game_will_start(kTitle, 3);
    done = true;
  });
  while (!done.load()) {
    host::clock::advanceUs(100000);
    std::this_thread::yield();
  }
  game.join();
  EXPECT_EQ(answer.load(), 0);
  EXPECT_EQ(state(), tp::kWaiting);
  EXPECT_FALSE(task()->CanCancel());
  EXPECT_EQ(YraTaskManager::notify_game_stopped(kTitle, 3), 0);
  EXPECT_TRUE(task()->CanCancel());
}

// Title and boot-type checks of every notification, their answers without a task, a
// disc copy or a manager, and the running-application list each one leaves.
TEST_F(Notify, ChecksAndAnswersOfEveryNotification) {
  using M = YraTaskManager;
  constexpr int32_t kBad = result::kInvalidArgument;
  struct Row {
    const char* name;
    std::function<int32_t()> notify;
    int32_t expected;
    const char* copierCalls;
  };
  const Row rows[] = {
      {"inserted: null title", [] { return M::notify_game_disc_inserted(nullptr); }, kBad, ""},
      {"inserted: short title", [] { return M::notify_game_disc_inserted("HOGE9000"); }, kBad, ""},
      {"inserted: title without a task", [] { return M::notify_game_disc_inserted("ZZZZ00000"); },
       result::kTaskNotFound, ""},
      {"ejected: null title", [] { return M::notify_game_disc_ejected(nullptr); }, kBad, ""},
      {"ejected: no disc copy held", [] { return M::notify_game_disc_ejected(kTitle); }, result::kTaskWrongState, ""},
      {"start boot: type 0", [] { return M::notify_game_start_boot(kTitle, 0); }, kBad, ""},
      {"start boot: type 5", [] { return M::notify_game_start_boot(kTitle, 5); }, kBad, ""},
      {"start boot: refused stop ignored", [] { return M::notify_game_start_boot(kTitle, 1); }, 0, ""},
      {"start boot: type 4", [] { return M::notify_game_start_boot(kTitle, 4); }, 0, ""},
      {"stop boot: bad title", [] { return M::notify_game_stop_boot("HOGE900000", 1); }, kBad, ""},
      {"stop boot: type 3", [] { return M::notify_game_stop_boot(kTitle, 3); }, 0, ""},
      {"will start: null title", [] { return M::notify_game_will_start(nullptr, 1); }, kBad, ""},
      {"will start: type 5", [] { return M::notify_game_will_start(kTitle, 5); }, kBad, ""},
      {"will start: type 4 sends only the event", [] { return M::notify_game_will_start(kTitle, 4); }, 0, ""},
      {"stopped: type 4", [] { return M::notify_game_stopped(kTitle, 4); }, kBad, ""},
      {"will start: short title still listed", [] { return M::notify_game_will_start("ABC", 1); }, kBad, ""},
      {"will start: title without a task", [] { return M::notify_game_will_start("ZZZZ00000", 2); }, 0, ""},
      {"stopped: title without a task", [] { return M::notify_game_stopped("ZZZZ00000", 2); }, 0, ""},
      {"will resume: type 3", [] { return M::notify_game_will_resume(kTitle, 3); }, kBad, ""},
      {"will resume: type 4", [] { return M::notify_game_will_resume(kTitle, 4); }, kBad, ""},
      {"will resume: type 2", [] { return M::notify_game_will_resume(kTitle, 2); }, 0, ""},
      {"suspended: type 3", [] { return M::notify_game_suspended(kTitle, 3); }, kBad, ""},
      {"suspended: type 2", [] { return M::notify_game_suspended(kTitle, 2); }, 0, ""},
      {"will delete: null title", [] { return M::notify_game_will_delete(nullptr); }, kBad, ""},
      {"will delete: nothing held", [] { return M::notify_game_will_delete(kTitle); }, 0, ""},
      {"system ready", [] { return M::notify_system_ready(); }, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    copier_.take();
    EXPECT_EQ(row.notify(), row.expected);
    EXPECT_EQ(copier_.take(), row.copierCalls);
  }
  // The list changed before the checks: the short title stays listed, the stopped title
  // of boot type 4 left it although the answer was a refusal.
  EXPECT_TRUE(running("ABC"));
  EXPECT_FALSE(running(kTitle));
  EXPECT_FALSE(running("ZZZZ00000"));
  // Without workers the task is started and nothing is waited for.
  EXPECT_EQ(M::notify_game_will_start(kTitle, 3), 0);
  EXPECT_EQ(state(), tp::kWaiting);
  EXPECT_FALSE(task()->CanCancel());
  EXPECT_EQ(M::notify_game_stopped(kTitle, 3), 0);
  EXPECT_TRUE(task()->CanCancel());
  // The disc copy stays closed when the disc has no task.
  EXPECT_FALSE(YraBdCopy::GetInstance()->ownsCopier());

  // Without a manager every notification but the system's readiness answers 0x80990002;
  // without the running-application list so do will start and stopped.
  M::shutdown();
  EXPECT_EQ(M::notify_game_disc_inserted(kTitle), result::kNotInitialized);
  EXPECT_EQ(M::notify_game_will_delete(kTitle), result::kNotInitialized);
  EXPECT_EQ(M::notify_game_will_start(kTitle, 1), result::kNotInitialized);
  EXPECT_EQ(M::notify_system_ready(), 0);
  yra::YraAppUT::Terminate();
  EXPECT_EQ(M::notify_game_stopped(kTitle, 1), result::kNotInitialized);
  ASSERT_EQ(yra::YraAppUT::Initialize(), 0);
}

// The flat functions: pointer and count checks answer 0x80990004 and forward nothing;
// the bitmap descriptions are cleared; the rest reach the manager's wrappers.
TEST_F(Notify, FlatFunctionsCheckAndForward) {
  constexpr int32_t kBad = result::kInvalidArgument;
  const TejZoviDownloadParam d{1, 0, kContent, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
  TejZoviDownloadXubParam xub{};
  TejZoviDownloadPatchParam patch{};
  TejZoviDownloadMediaContentParam media{};
  int32_t id = 7;
  TejZoviTrovexQueryTaskResult rows[3]{};
  uint32_t count = 0;
  const struct {
    const char* name;
    std::function<int32_t()> call;
  } refused[] = {
      {"register", [&] { return tejZoviDownloadRegisterTask(nullptr, &id); }},
      {"register: no id", [&] { return tejZoviDownloadRegisterTask(&d, nullptr); }},
      {"storage", [&] { return tejZoviDownloadRegisterTaskByStorage(nullptr, &id); }},
      {"disc", [&] { return tejZoviDownloadRegisterTaskBDCopy(&d, nullptr); }},
      {"add-on", [&] { return tejZoviDownloadRegisterTaskAddcont(nullptr, &id); }},
      {"system update", [&] { return tejZoviDownloadRegisterTaskXub(&xub, nullptr); }},
      {"patch", [&] { return tejZoviDownloadRegisterTaskPatch(&patch, nullptr); }},
      {"media", [&] { return tejZoviDownloadRegisterTaskMediaContent(&media, nullptr); }},
      {"host", [&] { return tejZoviTrovexRegisterTaskHost(nullptr, &id); }},
      {"snapshot", [&] { return tejZoviTrovexSnapshotByTitleId(kTitle, nullptr); }},
      {"find", [&] { return tejZoviTrovexFindTask(nullptr, &id); }},
      {"query: capacity 0", [&] { return tejZoviTrovexQueryTask(0, rows, &count); }},
      {"query: capacity 2001", [&] { return tejZoviTrovexQueryTask(2001, rows, &count); }},
      {"query: no rows", [&] { return tejZoviTrovexQueryTask(3, nullptr, &count); }},
      {"query: no count", [&] { return tejZoviTrovexQueryTask(3, rows, nullptr); }},
      {"recovery", [] { return tejZoviDownloadRecoveryTrovexTask(nullptr); }},
      {"prohibit", [] { return tejZoviDownloadProhibitRegisterTask(nullptr); }},
      {"permit", [] { return tejZoviDownloadPermitRegisterTask(nullptr); }},
      {"bitmap information", [] { return tejZoviTrovexGetPfsBitmapInfo(nullptr, nullptr, nullptr, nullptr, nullptr); }},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.call(), kBad);
  }
  EXPECT_EQ(id, 7);
  EXPECT_EQ(count, 0u);

  // A capacity of 2000 is forwarded (the rows must hold it).
  std::vector<TejZoviTrovexQueryTaskResult> many(2000);
  ASSERT_EQ(tejZoviTrovexQueryTask(2000, many.data(), &count), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(many[0].taskId, id_);
  EXPECT_STREQ(many[0].titleId, kTitle);
  ASSERT_EQ(tejZoviTrovexFindTask(kTitle, &id), 0);
  EXPECT_EQ(id, id_);
  EXPECT_EQ(tejZoviDownloadRegisterTaskBDCopy(&d, &id), result::kAlreadyRegistered);
  EXPECT_EQ(id, id_);
  EXPECT_EQ(tejZoviDownloadUpdateDLList(), result::kNotSupported);
  EXPECT_EQ(tejZoviTrovexSetupChunkInfo("a", "b"), result::kNotSupported);

  // Only the records given are cleared; a null first pointer clears none.
  yra::TejZoviTrovexPfsBitmapInfo info[4];
  std::memset(static_cast<void*>(info), 0x5a, sizeof info);
  EXPECT_EQ(tejZoviTrovexGetPfsBitmapInfo(nullptr, &info[0], &info[1], &info[2], &info[3]), kBad);
  EXPECT_EQ(info[0].blockSize, 0x5a5a5a5au);
  const int p = 0;
  EXPECT_EQ(tejZoviTrovexGetPfsBitmapInfo(&p, &info[0], nullptr, &info[2], nullptr), 0);
  EXPECT_EQ(info[0].blockSize, 0u);
  EXPECT_EQ(info[0].path[0], 0);
  EXPECT_EQ(info[1].blockSize, 0x5a5a5a5au);
  EXPECT_EQ(info[2].rangeLength, 0u);
  EXPECT_EQ(tejZoviTrovexGetPfsBitmapInfoToMountHdd(nullptr, nullptr, &info[1], nullptr, nullptr), 0);
  EXPECT_EQ(info[1].blockSize, 0u);
  EXPECT_EQ(tejZoviTrovexGetPfsBitmapInfoToMountDisc(nullptr, nullptr, nullptr, nullptr, nullptr, &info[3]), 0);
  EXPECT_EQ(info[3].kind, 0u);

  // Notifications and task control reach the manager.
  EXPECT_EQ(tejZoviNotifyGameWillStart(kTitle, 4), 0);
  EXPECT_TRUE(running(kTitle));
  EXPECT_EQ(tejZoviNotifyGameStopped(kTitle, 2), 0);
  EXPECT_FALSE(running(kTitle));
  EXPECT_EQ(tejZoviNotifyGameDiscInserted("ZZZZ00000"), result::kTaskNotFound);
  EXPECT_EQ(tejZoviNotifyGameDiscEjected(nullptr), kBad);
  EXPECT_EQ(tejZoviNotifyGameStartBoot(kTitle, 9), kBad);
  EXPECT_EQ(tejZoviNotifyGameStopBoot(kTitle, 2), 0);
  EXPECT_EQ(tejZoviNotifyGameWillResume(kTitle, 4), kBad);
  EXPECT_EQ(tejZoviNotifyGameSuspended(kTitle, 1), 0);
  EXPECT_EQ(tejZoviNotifyGameWillDelete(kTitle), 0);
  EXPECT_EQ(tejZoviNotifySystemReady(), 0);
  EXPECT_EQ(tejZoviStartTask(id_), 0);
  EXPECT_EQ(state(), tp::kWaiting);
  EXPECT_EQ(tejZoviStopTask(id_), 0);
  EXPECT_EQ(state(), tp::kStopped);
  EXPECT_EQ(tejZoviDownloadStartTaskAll(), 0);
  EXPECT_EQ(tejZoviDownloadStopTaskAll(), 0);
  EXPECT_EQ(tejZoviDownloadIsFullQueue(), 0);
  EXPECT_EQ(tejZoviDownloadProhibitRegisterTask(kContent), 0);
  EXPECT_EQ(tejZoviDownloadPermitRegisterTask(kContent), 0);
  const TejZoviUnregisterParam all{3, kTitle, -1};
  EXPECT_EQ(tejZoviUnregisterTaskAll(&all), 0);
  EXPECT_EQ(tejZoviTrovexFindTask(kTitle, &id), result::kTaskNotFound);
  YraTaskManager::shutdown();
  EXPECT_EQ(tejZoviStartTaskAll(), result::kNotInitialized);
  EXPECT_EQ(tejZoviDownloadUnregisterTask(id_), result::kNotInitialized);
  EXPECT_EQ(tejZoviNotifyGameStartBoot(kTitle, 1), result::kNotInitialized);
}
