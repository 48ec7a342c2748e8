/*
 * Checks the shutdown calls through three visible effects: the return code, the exact text on
 * stdout and the line appended to the request log. Each test works on a fixture with its own
 * temporary root and reads the log back from disk, stripping the leading time before comparing.
 * Failures are produced by arming faults on the boot device or on the reboot call before the
 * request is made. Requests that end the process are run as death tests, and one test sends from
 * two threads to check that output and log lines do not mix.
 */
#include "platform/boot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/devices.h"
#include "host/fault.h"
#include "host/temp_root.h"

namespace {

// A final newline adds no empty entry, and empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// A log file that does not exist reads as no requests, which is what the tests of refused requests
// rely on.
std::vector<std::string> requestLog() {
  std::ifstream in(host::devices::requestsLogPath());
  std::stringstream buf;
  buf << in.rdbuf();
  return lines(buf.str());
}

// The request line without its leading time (which must be there).
std::string withoutTime(const std::string& line) {
  size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void; the line
  // below therefore has to cope with a malformed line itself.
  EXPECT_TRUE(digits > 0 && digits < line.size() && line[digits] == ' ') << line;
  return digits < line.size() ? line.substr(digits + 1) : std::string();
}

// Two digits per byte, high half first: 0xaa with count 36 gives 72 characters.
std::string hexOf(uint8_t byte, size_t count) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < count; ++i) {
    s += kHex[byte >> 4];
    s += kHex[byte & 0xf];
  }
  return s;
}

class BootTest : public ::testing::Test {
 protected:
  host::TempRoot root_;
};

TEST_F(BootTest, RemoteDownloadPayloadIsLoggedByteExact) {
  // Four bytes of id, three of "add" and 29 zero bytes make 36. In the log the id appears as
  // 01000010 and the tail as 58 zeros.
  uint8_t payload[36] = {};
  const int32_t userId = 0x10000001;
  std::memcpy(payload, &userId, 4);  // little-endian, as the processor stores it
  std::memcpy(payload + 4, "add", 3);
  testing::internal::CaptureStdout();
  EXPECT_EQ(tejKernelShutdownEx(1, 16, sizeof payload, payload), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // The printed data address is not known in advance, so only the text on either side of it is
  // checked.
  EXPECT_NE(out.find("[oxa shutdown] boot MainSoC. (cause 0x10, data 0x"), std::string::npos) << out;
  EXPECT_NE(out.find(" 36 byte)\n"), std::string::npos) << out;

  auto log = requestLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(withoutTime(log[0]),
            "mode=1 cause=0x10 len=36 data=01000010616464" + std::string(58, '0'));
}

TEST_F(BootTest, RequestsWithoutPayload) {
  struct Case {
    int32_t cause;
    std::string stdoutLine;
    std::string logLine;
  } cases[] = {
      {0, "[oxa shutdown] boot MainSoC. (cause 0x0, data 0x00000000 0 byte)\n", "mode=1 cause=0x0 len=0 data="},
      {8, "[oxa shutdown] boot MainSoC. (cause 0x8, data 0x00000000 0 byte)\n", "mode=1 cause=0x8 len=0 data="},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(tejKernelShutdown(1, c.cause), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.stdoutLine);
    // Both cases write to the same log, so the newest line is the one to compare.
    EXPECT_EQ(withoutTime(requestLog().back()), c.logLine);
  }
}

TEST_F(BootTest, InvalidModeIsRefused) {
  testing::internal::CaptureStdout();
  // The low part of the code carries the errno value: 0x16 is 22, EINVAL.
  EXPECT_EQ(tejKernelShutdown(3, 5), TEJ_KERNEL_ERROR_EINVAL);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[oxa shutdown] Error (howto=3, wakeup_cause=0x5, ret=0x80020016)\n");
  EXPECT_TRUE(requestLog().empty());
}

TEST_F(BootTest, FailedBootCallIsReported) {
  // Only the first boot call is made to fail; the second request below must succeed.
  host::fault::arm(host::devices::kSysBootMainSoc, host::fault::kAnyCmd, 1, EIO);
  testing::internal::CaptureStdout();
  EXPECT_EQ(tejKernelShutdown(1, 4), TEJ_KERNEL_ERROR_EIO);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[oxa shutdown] boot MainSoC. (cause 0x4, data 0x00000000 0 byte)\n"
            "[oxa shutdown] Error (howto=1, wakeup_cause=0x4, ret=0x80020005)\n");
  EXPECT_TRUE(requestLog().empty());
  EXPECT_EQ(tejKernelShutdown(1, 4), 0);  // no retry, and the next request goes through
  EXPECT_EQ(requestLog().size(), 1u);
}

// Requests from two threads are serialised: each request's lines stay together and
// every logged request is whole.
TEST_F(BootTest, ConcurrentRequestsKeepTheirLinesApart) {
  constexpr int kPerThread = 40;
  // Every second boot call fails, so a request prints two lines.
  host::fault::arm(host::devices::kSysBootMainSoc, host::fault::kAnyCmd, 2, EIO);
  // With the line above, the second and the fourth boot call fail, two in total.
  host::fault::arm(host::devices::kSysBootMainSoc, host::fault::kAnyCmd, 4, EIO);
  testing::internal::CaptureStdout();
  auto sender = [](int32_t cause, uint8_t fill) {
    uint8_t payload[36];
    std::memset(payload, fill, sizeof payload);
    for (int i = 0; i < kPerThread; ++i) tejKernelShutdownEx(1, cause, sizeof payload, payload);
  };
  std::thread a(sender, 1, 0xaa);
  std::thread b(sender, 2, 0xbb);
  a.join();
  b.join();
  const auto out = lines(testing::internal::GetCapturedStdout());
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].find("Error") == std::string::npos) continue;
    // Stops the test before out[i - 1] would index in front of the first line.
    ASSERT_GT(i, 0u);
    // The error line follows its own request's boot line.
    const std::string cause = out[i].find("wakeup_cause=0x1") != std::string::npos ? "cause 0x1," : "cause 0x2,";
    EXPECT_NE(out[i - 1].find(cause), std::string::npos) << out[i - 1] << " / " << out[i];
  }
  // 80 boot lines plus two error lines give 82; the two failed requests are not logged, which
  // leaves 78 log lines.
  EXPECT_EQ(out.size(), 2u * kPerThread + 2);

  const auto log = requestLog();
  EXPECT_EQ(log.size(), 2u * kPerThread - 2);
  const std::string fromA = "mode=1 cause=0x1 len=36 data=" + hexOf(0xaa, 36);
  const std::string fromB = "mode=1 cause=0x2 len=36 data=" + hexOf(0xbb, 36);
  for (const std::string& line : log) {
    // Comparing the whole line catches payload bytes of one thread ending up in the other's
    // request.
    const std::string request = withoutTime(line);
    EXPECT_TRUE(request == fromA || request == fromB) << line;
  }
}

TEST_F(BootTest, PowerOffAndRebootEndTheProcess) {
  struct Case {
    int32_t howto;
    int exitCode;
    std::string logLine;
  } cases[] = {
      {0, host::devices::kExitPowerOff, "mode=0 cause=0x0 len=0 data="},
      {2, host::devices::kExitReboot, "mode=2 cause=0x7 len=0 data="},
  };
  for (const Case& c : cases) {
    const int32_t cause = c.howto == 2 ? 7 : 0;
    // The call runs in a child process, whose exit code is checked; its log line is on disk, so
    // the parent can read it afterwards. The empty pattern accepts whatever is on stderr.
    EXPECT_EXIT(tejKernelShutdown(c.howto, cause), ::testing::ExitedWithCode(c.exitCode), "");
    EXPECT_EQ(withoutTime(requestLog().back()), c.logLine);
  }
  // A refused reboot returns its error.
  host::fault::arm("reboot", host::fault::kAnyCmd, 1, EPERM);
  testing::internal::CaptureStdout();
  // With the fault armed the call returns, so it can run in the test process itself.
  EXPECT_EQ(tejKernelShutdown(2, 0), TEJ_KERNEL_ERROR_EPERM);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[oxa shutdown] reboot OXA.\n[oxa shutdown] Error (howto=2, wakeup_cause=0x0, ret=0x80020001)\n");
}

}  // namespace
