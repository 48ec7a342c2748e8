// The service utilities (the reboot request through the host layer, package sizes,
// source types, version labels) and the task functions of the service: path rules, their
// answers before the service starts and their argument checks.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "host/devices.h"
#include "host/fault.h"
#include "host/temp_root.h"
#include "updater/result.h"
#include "updater/upsrv_task.h"
#include "updater/upsrv_util.h"

namespace {

using tej::Updater::UpsrvCoreTasks;
using tej::Updater::Util::UpsrvUtil;
namespace result = tej::Updater::result;

// Reads the whole log, keeps its last line and drops the first word with its space. A line without
// a space comes back whole, because npos + 1 wraps to 0; an empty or missing log gives an empty
// string.
std::string lastRequest() {
  std::ifstream f(host::devices::requestsLogPath());
  std::string line, last;
  while (std::getline(f, line)) last = line;
  return last.substr(last.find(' ') + 1);
}

class UpsrvUtilTest : public ::testing::Test {
 protected:
  // Disarms faults after each test, so that one armed for a refused call cannot reach the next
  // test.
  void TearDown() override { host::fault::clear(); }
  host::TempRoot root_;
};

TEST_F(UpsrvUtilTest, RebootAsksProcessOneThroughTheHostLayer) {
  // The death test runs Reboot in a child process, so the exit does not end the test program.
  // Nothing the child changes in memory comes back, which is why the request is then read from the
  // log file.
  EXPECT_EXIT(UpsrvUtil::Reboot(), ::testing::ExitedWithCode(host::devices::kExitInitSignal), "");
  EXPECT_EQ(lastRequest(), "mode=3 cause=0x1e len=0 data=");
  // A refused request is printed and returned.
  host::fault::arm("kill", host::fault::kAnyCmd, 1, EPERM);
  testing::internal::CaptureStdout();
  // With the fault armed the request fails and Reboot returns, so this call can run in the test
  // process itself.
  const int32_t r = UpsrvUtil::Reboot();
  // The cast is needed because the literal is above the largest int32_t, while the function
  // returns a signed value.
  EXPECT_EQ(r, int32_t(0x80020001u));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "kill(1, SIGUSR1) failed:80020001\n");
}

// Web addresses give 0, the disc mount 1 and the USB mount 2; any other path in the table, the
// empty one and null included, gives 3 and no error.
TEST_F(UpsrvUtilTest, SourceTypesLabelsAndSizes) {
  const struct {
    const char* path;
    int32_t type;
  } sources[] = {{"http://zuk.example/x.xub", 0}, {"https://zuk.example/x.xub", 0}, {"/mnt/usb0/ZUK.XUB", 2},
                 {"/mnt/disc/ZUK.XUB", 1},         {"/tmp/ZUK.XUB", 3},                {"", 3},
                 {nullptr, 3}};
  for (const auto& c : sources) EXPECT_EQ(UpsrvUtil::GetDownloadSourceTypebyPath(c.path), c.type) << c.path;

  // The label is the top byte in hexadecimal without a leading zero, a dot, and the next byte as
  // two digits: 0x05050000 gives 5.05 and 0xff990000 gives ff.99. The low 16 bits are zero in
  // every row, so their effect is not covered.
  const struct {
    uint32_t version;
    const char* label;
  } labels[] = {{0x05050000u, "5.05"}, {0x10000000u, "10.00"}, {0x01500000u, "1.50"}, {0x00000000u, "0.00"},
                {0xff990000u, "ff.99"}};
  for (const auto& c : labels) {
    char buffer[8] = {};
    ASSERT_EQ(UpsrvUtil::GetVersionLabel(c.version, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, c.label);
  }
  // Filled with x and no terminator, so the terminator found below must come from the call. The
  // full label 5.05 needs 5 bytes; 3 bytes leave room for two characters and the terminator, and
  // the cut still counts as success.
  char small[3] = {'x', 'x', 'x'};
  EXPECT_EQ(UpsrvUtil::GetVersionLabel(0x05050000u, small, sizeof small), 0);
  EXPECT_STREQ(small, "5.");  // cut to the buffer, terminated
  EXPECT_EQ(UpsrvUtil::GetVersionLabel(0x05050000u, nullptr, 8), result::kBadParam);
  EXPECT_EQ(UpsrvUtil::GetVersionLabel(0x05050000u, small, 0), result::kBadParam);

  // 4097 is one byte more than 4096, so a size rounded to 4096-byte blocks would not match.
  ASSERT_TRUE(root_.writeFile("/system_tmp/ZUK.XUB", std::string(4097, 'z')));
  uint64_t size = 0;
  EXPECT_EQ(UpsrvUtil::GetXubFileSize("/system_tmp/ZUK.XUB", &size), 0);
  EXPECT_EQ(size, 4097u);
  EXPECT_EQ(UpsrvUtil::GetXubFileSize("/system_tmp/missing.xub", &size), result::kPackageFile);
  EXPECT_EQ(UpsrvUtil::GetUsbMountState(), result::kUsbNotMounted);
}

// The prefixes /usb and /disc gain /mnt in front, while /host, /hostapp and /data pass unchanged.
// Any other start, a relative path and null are refused.
TEST(UpsrvCoreTasksTest, PathRules) {
  const struct {
    const char* path;
    int32_t result;
    const char* mapped;
  } paths[] = {{"/usb/UPDATE/ZUK.XUB", 0, "/mnt/usb/UPDATE/ZUK.XUB"},
               {"/disc/ZUK.XUB", 0, "/mnt/disc/ZUK.XUB"},
               {"/host/a", 0, "/host/a"},
               {"/hostapp/b", 0, "/hostapp/b"},  // "/host" matches first, to the same text
               {"/data/c", 0, "/data/c"},
               {"/tmp/ZUK.XUB", result::kBadParam, ""},
               {"usb/x", result::kBadParam, ""},
               {nullptr, result::kBadParam, ""}};
  for (const auto& c : paths) {
    // The old text shows that a refusal empties the output: the refused rows expect an empty
    // string, not stale.
    std::string out = "stale";
    EXPECT_EQ(UpsrvCoreTasks::resolvePath(c.path, &out), c.result) << (c.path ? c.path : "null");
    EXPECT_EQ(out, c.mapped) << (c.path ? c.path : "null");
  }

  // The rows sit on both sides of the limit: 0x00930001 and above select ZUKUPDATE.XUB, 0x00930000
  // and below select TAVELUPDATE.XUB.
  const struct {
    uint32_t version;
    const char* path;
  } packages[] = {{0x00930001u, "/update/ZUKUPDATE.XUB"},
                  {0x01500000u, "/update/ZUKUPDATE.XUB"},
                  {0x00930000u, "/update/TAVELUPDATE.XUB"},
                  {0u, "/update/TAVELUPDATE.XUB"}};
  for (const auto& c : packages) {
    char buffer[32];
    ASSERT_EQ(UpsrvCoreTasks::getLocalXubPath(c.version, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, c.path);
  }
  char buffer[8];
  EXPECT_EQ(UpsrvCoreTasks::getLocalXubPath(1, nullptr, 8), result::kBadParam);
  EXPECT_EQ(UpsrvCoreTasks::getLocalXubPath(1, buffer, 0), result::kBadParam);
  EXPECT_EQ(UpsrvCoreTasks::searchXub(), result::kNotSupported);
  EXPECT_EQ(UpsrvCoreTasks::getXubInfo(), result::kNotSupported);
}

TEST(UpsrvCoreTasksTest, AnswersBeforeTheServiceStarts) {
  // A marker that must survive the create and DoUpdate calls below, which both receive its
  // address.
  int32_t id = 7;
  TejUpsrvUpdateTaskMgrInfo mgr{};
  TejUpsrvUpdateTaskInfo info{};
  TejUpsrvUpdateProgressParams progress{};
  bool flag = false;
  uint64_t length = 0;
  char text[8] = {};
  // These two queries answer 0 before the service starts, unlike the calls in the table, which
  // report kNotInitialized.
  EXPECT_EQ(tejUpsrvGetRebootFlagInt(), 0);
  EXPECT_EQ(tejUpsrvIsBusyInt(), 0);
  // The initializers run in order, and all the calls are made before the first comparison. A
  // failure therefore shows the wrong value but not the function that returned it.
  const int32_t answers[] = {
      tejUpsrvUpdateCreateUpdateTaskInt(&id),
      tejUpsrvUpdateStartUpdateTaskInt(1),
      tejUpsrvUpdateDestroyUpdateTaskInt(1),
      tejUpsrvUpdateGetUpdateTaskMgrInfoInt(&mgr),
      tejUpsrvUpdateGetUpdateTaskInfoInt(1, &info),
      tejUpsrvUpdateGetDownloadProgressInt(1, 2, &progress),
      tejUpsrvUpdateGetEulaDisplayInt(1, &flag),
      tejUpsrvUpdateSetEulaAcceptInt(1, true),
      tejUpsrvUpdateGetEulaStrLenInt(1, &length),
      tejUpsrvUpdateGetEulaStrInt(1, sizeof text, text),
      tejUpsrvUpdateGetFeatureListInt(1, sizeof text, text),
      tejUpsrvUpdateSetUpdateModeInt(1),
      tejUpsrvUpdateDoUpdate(0, 0, &id),
      tejUpsrvUpdateExternalDeviceUpdateCheckInt(1, text),
  };
  for (int32_t a : answers) EXPECT_EQ(a, result::kNotInitialized);
  EXPECT_EQ(id, 7);
}

// Argument checks come before the task manager is asked; without a manager the
// operations that need one are refused.
TEST(UpsrvCoreTasksTest, ArgumentChecksAndNoManager) {
  UpsrvCoreTasks tasks(nullptr);
  TejUpsrvUpdateProgressParams progress{};
  EXPECT_EQ(tasks.GetDownloadProgress(1, 2, nullptr), result::kMissingArgument);
  // State 2 is the one accepted here: it passes the check and then fails for want of a manager.
  // The states 4, 6, 7 and 8 are not tried.
  for (int32_t state : {0, 1, 3, 5, 9, 10, -1}) {
    EXPECT_EQ(tasks.GetDownloadProgress(1, state, &progress), result::kBadParam) << state;
  }
  EXPECT_EQ(tasks.GetDownloadProgress(1, 2, &progress), result::kOutOfMemory);
  // Declining needs no manager and succeeds; accepting does need one and is refused.
  EXPECT_EQ(tasks.SetEulaAccept(1, false), 0);
  EXPECT_EQ(tasks.SetEulaAccept(1, true), result::kOutOfMemory);
  // kBadParam and not kOutOfMemory shows that the pointer is checked before the missing manager is
  // noticed.
  EXPECT_EQ(tasks.GetUpdateTaskMgrInfo(nullptr), result::kBadParam);
  EXPECT_EQ(tasks.GetUpdateTaskInfo(1, nullptr), result::kBadParam);
  EXPECT_EQ(tasks.GetEulaDisplay(1, nullptr), result::kBadParam);
  EXPECT_EQ(tasks.GetEulaStrLen(1, nullptr), result::kBadParam);
  char text[4];
  EXPECT_EQ(tasks.GetEulaStr(1, 0, text), result::kBadParam);
  EXPECT_EQ(tasks.GetEulaStr(1, 4, nullptr), result::kBadParam);
  EXPECT_EQ(tasks.GetFeatureList(1, 0, text), result::kBadParam);
  // This operation reports a zero or null argument as kMissingArgument, where the getters above
  // use kBadParam.
  EXPECT_EQ(tasks.DoExternalDeviceUpdate(0, text), result::kMissingArgument);
  EXPECT_EQ(tasks.DoExternalDeviceUpdate(1, nullptr), result::kMissingArgument);
  TejUpsrvInternalXubInfo xub{};
  int32_t id = 5;
  EXPECT_EQ(tasks.doUpdate(&xub, &id), result::kBadParam);  // size 0
  xub.size = 10;
  EXPECT_EQ(tasks.doUpdate(&xub, &id), result::kBadParam);  // empty URL
  EXPECT_EQ(id, 5);
  // Both queries answer 0 even with no manager to ask.
  EXPECT_EQ(tasks.GetRebootFlag(), 0);
  EXPECT_EQ(tasks.IsBusy(), 0);
}

}  // namespace
