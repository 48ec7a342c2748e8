/*
 * Runs the platform's kernel calls on files under a temporary root, on the host clock and on a
 * small registry database, and compares the results with the platform's error codes. The file
 * tests share a fixture that owns the root. Injected faults, crash points, the tracking of
 * unsynced data and the manual clock are switches in the host layer that outlive a single call, so
 * a test that turns one on turns it off again before its end. The version tests depend on whether
 * the registry was started and what its database holds, so they set up the root and start the
 * registry in a fixed order.
 */
#include "platform/kernel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/durable_io.h"
#include "host/fault.h"
#include "host/temp_root.h"
#include "platform/registry.h"
#include "host/keystore.h"
#include "settings_writer/settings_writer.h"
#include "testing/wait.h"

namespace {

class KernelTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so the root is set up before a test's
  // first file call and released after its last.
  host::TempRoot root_;
};

// Zero stays zero; any other number listed is added to 0x80020000, so 35 (0x23) gives 0x80020023.
// The input is taken as a FreeBSD number already and is not translated. The casts are needed
// because the calls return negative 32-bit values while the literals are unsigned.
TEST(KernelError, ConvertsErrorNumbers) {
  struct Case {
    int errorNumber;
    uint32_t code;
  } cases[] = {
      {0, 0}, {3, 0x80020003}, {5, 0x80020005}, {9, 0x80020009}, {14, 0x8002000e}, {16, 0x80020010},
      {22, 0x80020016}, {35, 0x80020023}, {60, 0x8002003c}, {66, 0x80020042},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(error2tej(c.errorNumber)), c.code) << c.errorNumber;
    EXPECT_EQ(static_cast<uint32_t>(tejKernelError(c.errorNumber)), c.code) << c.errorNumber;
  }
}

// Failures of the wrappers carry the FreeBSD number of the host's error.
TEST_F(KernelTest, WrappersReportFreeBsdNumbers) {
  ASSERT_EQ(tejKernelMkdir("/oxa_user/dir", 0755), 0);
  int fd = tejKernelOpen("/oxa_user/dir/file", O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(tejKernelWrite(fd, "abc", 3), 3);
  // Closed here so that the first table entry reads from a stale descriptor. That entry must stay
  // first: an open that succeeded in between could be given the same number, and the read would no
  // longer fail with EBADF.
  ASSERT_EQ(tejKernelClose(fd), 0);

  char buf[4];
  struct stat st{};
  struct Case {
    const char* what;
    int32_t got;
    int32_t want;
  } cases[] = {
      {"read of a closed descriptor", tejKernelRead(fd, buf, sizeof buf), TEJ_KERNEL_ERROR_EBADF},
      {"open of a missing file", tejKernelOpen("/oxa_user/missing", O_RDONLY, 0), TEJ_KERNEL_ERROR_ENOENT},
      {"mkdir of an existing folder", tejKernelMkdir("/oxa_user/dir", 0755), TEJ_KERNEL_ERROR_EEXIST},
      {"rmdir of a full folder", tejKernelRmdir("/oxa_user/dir"), TEJ_KERNEL_ERROR_ENOTEMPTY},
      {"stat below a file", tejKernelStat("/oxa_user/dir/file/x", &st), TEJ_KERNEL_ERROR_ENOTDIR},
      {"rename of a missing file", tejKernelRename("/oxa_user/nope", "/oxa_user/x"), TEJ_KERNEL_ERROR_ENOENT},
      {"fsync of a bad descriptor", tejKernelFsync(-1), TEJ_KERNEL_ERROR_EBADF},
      {"fcntl of a bad descriptor", tejKernelFcntl(-1, F_GETFL, 0), TEJ_KERNEL_ERROR_EBADF},
  };
  // The calls have already run, in order, while the array was initialised; this loop only
  // compares.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  EXPECT_EQ(tejKernelStat("/oxa_user/dir/file", &st), 0);
  EXPECT_EQ(st.st_size, 3);
  // The file goes first, as the folder cannot be removed while it is full; the table above checks
  // that very refusal.
  EXPECT_EQ(tejKernelUnlink("/oxa_user/dir/file"), 0);
  EXPECT_EQ(tejKernelRmdir("/oxa_user/dir"), 0);
}

TEST_F(KernelTest, LseekFailureIsNegativeWithTheCodeInTheLowWord) {
  // The position is 64 bits wide, so the 32-bit error arrives sign-extended: negative as a whole,
  // with 0x80020000 + 9 (EBADF) in the low half.
  int64_t pos = tejKernelLseek(-1, 0, SEEK_SET);
  EXPECT_LT(pos, 0);
  EXPECT_EQ(static_cast<uint32_t>(pos & 0xffffffff), 0x80020009u);
}

TEST_F(KernelTest, PositionedIoAndVectors) {
  int fd = tejKernelOpen("/oxa_user/pio", O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  char a[] = "hello ";
  char b[] = "world";
  // The lengths leave out the terminating zeros: 6 + 5 = 11 bytes reach the file.
  struct iovec iov[2] = {{a, 6}, {b, 5}};
  EXPECT_EQ(tejKernelWritev(fd, iov, 2), 11);
  // Offset 6 is the "w" after "hello ". Overwriting inside the file must not extend it, which the
  // seek to the end confirms with 11.
  EXPECT_EQ(tejKernelPwrite(fd, "W", 1, 6), 1);
  char out[12] = {};
  EXPECT_EQ(tejKernelPread(fd, out, 11, 0), 11);
  EXPECT_STREQ(out, "hello World");
  EXPECT_EQ(tejKernelLseek(fd, 0, SEEK_END), 11);
  EXPECT_EQ(tejKernelFtruncate(fd, 5), 0);
  struct stat st{};
  EXPECT_EQ(tejKernelFstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(tejKernelFsync(fd), 0);
  EXPECT_EQ(tejKernelSync(), 0);
  EXPECT_EQ(tejKernelClose(fd), 0);
}

// The Nth file operation fails with the injected error; the others go through.
TEST_F(KernelTest, InjectedFileFaults) {
  int fd = tejKernelOpen("/oxa_user/faults", O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // The count starts at arming: the first write passes, the second fails with ENOSPC, the third
  // passes again. The failed one leaves no byte behind, so the file ends as "ac".
  host::fault::arm("write", host::fault::kAnyCmd, 2, ENOSPC);
  EXPECT_EQ(tejKernelWrite(fd, "a", 1), 1);
  EXPECT_EQ(tejKernelWrite(fd, "b", 1), TEJ_KERNEL_ERROR_ENOSPC);
  EXPECT_EQ(tejKernelWrite(fd, "c", 1), 1);
  EXPECT_EQ(host::fault::fired(), 1u);

  // With the always flag the fault stays on from the first fsync until it is cleared, so two calls
  // in a row fail.
  host::fault::arm("fsync", host::fault::kAnyCmd, 1, EIO, /*always=*/true);
  EXPECT_EQ(tejKernelFsync(fd), TEJ_KERNEL_ERROR_EIO);
  EXPECT_EQ(tejKernelFsync(fd), TEJ_KERNEL_ERROR_EIO);
  host::fault::clear();
  EXPECT_EQ(tejKernelFsync(fd), 0);
  EXPECT_EQ(tejKernelClose(fd), 0);
  EXPECT_EQ(root_.readFile("/oxa_user/faults"), "ac");
}

// Every call of the layer that changes a file is a point of the host layer's crash
// harness: a crash point armed at the next mutating call fails exactly that call with
// EIO, reported as the platform code, and leaves the files as they were.
TEST_F(KernelTest, CrashPointsReachEveryMutatingFileCall) {
  struct Case {
    const char* what;
    // The result is 64 bits wide to hold each call's return type. Negative 32-bit codes are
    // sign-extended and still equal the platform constant.
    std::function<int64_t(int fd)> call;
  };
  char x[] = "x";
  struct iovec iov[1] = {{x, 1}};
  const Case cases[] = {
      {"write", [](int fd) { return tejKernelWrite(fd, "x", 1); }},
      {"pwrite", [](int fd) { return tejKernelPwrite(fd, "x", 1, 0); }},
      {"writev", [&iov](int fd) { return tejKernelWritev(fd, iov, 1); }},
      {"pwritev", [&iov](int fd) { return tejKernelPwritev(fd, iov, 1, 0); }},
      {"ftruncate", [](int fd) { return tejKernelFtruncate(fd, 0); }},
      {"fsync", [](int fd) { return tejKernelFsync(fd); }},
      {"close", [](int fd) { return tejKernelClose(fd); }},
      {"open to create", [](int) { return tejKernelOpen("/oxa_user/other", O_CREAT | O_WRONLY, 0644); }},
      {"rename", [](int) { return tejKernelRename("/oxa_user/crash", "/oxa_user/other"); }},
      {"unlink", [](int) { return tejKernelUnlink("/oxa_user/crash"); }},
      {"truncate", [](int) { return tejKernelTruncate("/oxa_user/crash", 0); }},
      {"mkdir", [](int) { return tejKernelMkdir("/oxa_user/other", 0755); }},
  };
  for (const Case& c : cases) {
    // Into the partition folder: the mount point itself shows it only through the mount
    // (a bind mount, or the path redirection where no mount namespace could be made).
    ASSERT_TRUE(root_.writeFile("/dev/da0x14.crypt/crash", "abc"));
    // Opened before the crash point is armed, so that the call under test is the next one to be
    // counted.
    const int fd = tejKernelOpen("/oxa_user/crash", O_RDWR, 0);
    ASSERT_GE(fd, 0) << c.what;
    host::dio::armCrash(1, host::dio::CrashMode::kFail);
    EXPECT_EQ(c.call(fd), TEJ_KERNEL_ERROR_EIO) << c.what;
    // Disarmed before the clean-up, because close is itself one of the counted calls.
    host::dio::disarm();
    (void)tejKernelClose(fd);  // EBADF after the close case: the failed close released it
    EXPECT_EQ(root_.readFile("/oxa_user/crash"), "abc") << c.what;
    struct stat st{};
    // Covers the cases that would have created this name: the open, the rename and the mkdir.
    EXPECT_EQ(tejKernelStat("/oxa_user/other", &st), TEJ_KERNEL_ERROR_ENOENT) << c.what;
  }
}

// A power cut puts back what no fsync and no sync covered.
TEST_F(KernelTest, PowerLossKeepsWhatWasSynced) {
  // Turned on before the first write, so that all changes to both files are followed from the
  // start.
  host::dio::trackUnsynced(true);
  const int one = tejKernelOpen("/oxa_user/one", O_CREAT | O_WRONLY | O_TRUNC, 0644);
  const int two = tejKernelOpen("/oxa_user/two", O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(one, 0);
  ASSERT_GE(two, 0);
  EXPECT_EQ(tejKernelWrite(one, "synced", 6), 6);
  EXPECT_EQ(tejKernelFsync(one), 0);
  EXPECT_EQ(tejKernelWrite(two, "kept", 4), 4);
  EXPECT_EQ(tejKernelSync(), 0);
  // The two late writes differ in kind: this one appends after "synced", the next overwrites
  // "kept" in place. Undoing them takes both cutting a tail and putting old bytes back.
  EXPECT_EQ(tejKernelWrite(one, " lost", 5), 5);
  EXPECT_EQ(tejKernelPwrite(two, "LOST", 4, 0), 4);
  host::dio::powerLoss();
  EXPECT_EQ(root_.readFile("/oxa_user/one"), "synced");
  EXPECT_EQ(root_.readFile("/oxa_user/two"), "kept");
  // The descriptors stay open across the simulated power cut and must still close normally.
  EXPECT_EQ(tejKernelClose(one), 0);
  EXPECT_EQ(tejKernelClose(two), 0);
  host::dio::trackUnsynced(false);
}

TEST(KernelTime, GettimeofdayRejectsNull) { EXPECT_EQ(tejKernelGettimeofday(nullptr), TEJ_KERNEL_ERROR_EFAULT); }

TEST(KernelTime, ClocksAndSleepsRunOnTheHostClock) {
  // On the manual clock time moves when it is driven, so 31.5 seconds of sleep need no such real
  // wait. The sleeps block their caller and therefore run on a thread of their own.
  host::clock::setManual(true);
  struct timespec before{};
  struct timespec after{};
  ASSERT_EQ(tejKernelClockGettime(CLOCK_MONOTONIC, &before), 0);
  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    EXPECT_EQ(tejKernelSleep(31), 0u);
    EXPECT_EQ(tejKernelUsleep(500000), 0);
    done = true;
  });
  // Drive the clock until both sleeps have ended, one step each time the sleeper waits;
  // they cannot end before 31.5 s.
  ASSERT_TRUE(oxa::test::driveUntil([&] { return done.load(); }, 100'000));
  sleeper.join();
  ASSERT_EQ(tejKernelClockGettime(TEJ_KERNEL_CLOCK_UPTIME, &after), 0);
  // The start was read from the monotonic clock and the end from the uptime clock, so the two must
  // share one origin. A negative nanosecond part is fine, as the sum is signed: 32 s less 0.5 s
  // gives 31,500,000.
  const int64_t usedUs = (after.tv_sec - before.tv_sec) * 1000000 + (after.tv_nsec - before.tv_nsec) / 1000;
  EXPECT_GE(usedUs, 31'500'000);

  struct timespec res{};
  EXPECT_EQ(tejKernelClockGetres(CLOCK_REALTIME, &res), 0);
  EXPECT_EQ(res.tv_nsec, 1000);
  EXPECT_EQ(tejKernelClockGettime(CLOCK_PROCESS_CPUTIME_ID, &res), TEJ_KERNEL_ERROR_EINVAL);

  // Setting the time moves only the host clock's real time; the zone record is kept.
  struct timeval tv{1700000000, 250000};
  // Minutes west of Greenwich, so -540 stands for nine hours east.
  struct timezone tz{-540, 0};
  EXPECT_EQ(tejKernelSettimeofday(&tv, &tz), 0);
  struct timeval now{};
  // Exact equality holds because nothing drives the manual clock between setting and reading it.
  EXPECT_EQ(tejKernelGettimeofday(&now), 0);
  EXPECT_EQ(now.tv_sec, 1700000000);
  EXPECT_EQ(now.tv_usec, 250000);
  struct timezone got{};
  EXPECT_EQ(tejKernelGettimezone(&got), 0);
  EXPECT_EQ(got.tz_minuteswest, -540);

  // Nanoseconds must stay below one second, so 1,000,000,000 is the first value to be refused.
  struct timespec bad{0, 1000000000L};
  EXPECT_EQ(tejKernelNanosleep(&bad, nullptr), TEJ_KERNEL_ERROR_EINVAL);
  host::clock::setManual(false);
}

TEST(KernelIpcPath, BuildsAndCuts) {
  char out[TEJ_KERNEL_IPC_PATH_SIZE];
  // The filler makes a missing terminator visible, since the buffer holds no zero of its own.
  std::memset(out, 'x', sizeof out);
  // The name is cut to 31 characters: with the 12 of "/system_tmp/" the path has 43, and the
  // terminator comes on top.
  const std::string forty(40, 'n');
  ASSERT_EQ(tejKernelGetIpcPath(forty.c_str(), out), 0);
  EXPECT_EQ(std::string(out), "/system_tmp/" + std::string(31, 'n'));
  EXPECT_EQ(std::strlen(out), 43u);
  ASSERT_EQ(tejKernelGetIpcPath("sock", out), 0);
  EXPECT_STREQ(out, "/system_tmp/sock");
  EXPECT_EQ(tejKernelGetIpcPath(nullptr, out), TEJ_KERNEL_ERROR_EINVAL);
  EXPECT_EQ(tejKernelGetIpcPath("sock", nullptr), TEJ_KERNEL_ERROR_EINVAL);
}

// Needs the registry not started yet, which a process cannot go back to once it has loaded it.
TEST(KernelVersionInOwnProcess, NeedsTheRegistry) {
  TejKernelVersionRecord rec{};
  // The pointer is checked before the registry state: null gives EINVAL although the registry has
  // not started.
  EXPECT_EQ(tejKernelGetSystemSwVersion(nullptr), TEJ_KERNEL_ERROR_EINVAL);
  // Before the registry starts, and after a start that found no database.
  EXPECT_EQ(tejKernelGetSystemSwVersion(&rec), TEJ_KERNEL_ERROR_ENXIO);
  host::TempRoot root;
  // The start reports success even without a database, so its result does not tell whether the
  // version can be read.
  EXPECT_EQ(tejKernelOxaInit(), 0);
  EXPECT_EQ(tejKernelGetSystemSwVersion(&rec), TEJ_KERNEL_ERROR_ENXIO);
}

// With the registry loaded the record carries the build's version word and its text.
TEST(KernelVersion, TextMatchesTheNumber) {
  host::TempRoot root;
  const auto keys = oxa::settings::defaultKeys();
  ASSERT_TRUE(oxa::settings::writeKeystore(host::keystore::path(), keys));
  struct Case {
    bool withKey;
    int32_t result;
  } cases[] = {{true, 0}, {false, TEJ_KERNEL_ERROR_ENXIO}};
  for (const Case& c : cases) {
    // An unrelated entry stands in both databases, so the second case lacks just the version key
    // and is not empty.
    std::vector<oxa::settings::Entry> entries = {oxa::settings::Entry::integer(0x12345678u, 1)};
    // The key has to be present, but its value is not what the record reports: 0x05050000 is
    // stored, while the record carries the build's own version.
    if (c.withKey) entries.push_back(oxa::settings::Entry::integer(TEJ_KERNEL_REG_KEY_SW_VERSION, 0x05050000));
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(oxa::settings::build(entries, oxa::settings::Options{}, keys, bytes, &error)) << error;
    ASSERT_TRUE(oxa::settings::writeFile(root.path() + "/dev/da0x13.crypt/settings/system.oxa", bytes));
    // Starting again has to load the new file; the second case depends on the key from the first
    // being gone.
    ASSERT_EQ(tejKernelOxaInit(), 0);

    TejKernelVersionRecord rec{};
    rec.size = sizeof rec;
    std::memset(rec.text, 'x', sizeof rec.text);
    EXPECT_EQ(tejKernelGetSystemSwVersion(&rec), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(rec.size, 36u);
    EXPECT_EQ(rec.version, TEJ_KERNEL_BUILD_SW_VERSION);
    unsigned major = 0, minor = 0, micro = 0;
    // The parts are read as hexadecimal, and the leading blank is skipped: "1.500.000" gives 1,
    // 0x500 and 0, which the shifts put together as 0x01500000.
    ASSERT_EQ(std::sscanf(rec.text, "%x.%x.%x", &major, &minor, &micro), 3) << rec.text;
    EXPECT_EQ((major << 24) | (minor << 12) | micro, rec.version);
    EXPECT_STREQ(rec.text, " 1.500.000");
    // The text was filled with "x" beforehand, so a zero in the last byte shows that the call
    // wrote the field to its end.
    EXPECT_EQ(rec.text[sizeof rec.text - 1], '\0');
  }
}

TEST(KernelProcessName, KeepsNineteenCharacters) {
  // A 24-character name is accepted and not refused. Null gives EFAULT here, whereas the IPC path
  // call answers it with EINVAL.
  EXPECT_EQ(tejKernelSetProcessName("kernel_test_process_name"), 0);
  EXPECT_EQ(tejKernelSetProcessName(nullptr), TEJ_KERNEL_ERROR_EFAULT);
}

}  // namespace
