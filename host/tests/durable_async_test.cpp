/*
 * Exercises asynchronous file requests: a read, write or fsync is submitted with a record, and
 * waiting on or querying that record gives the byte count, 0, or a negative BSD error number. Many
 * tests hold the requests first, so that they stay queued while counts, cancellation or a fork are
 * checked, then release them and wait. Files are prepared and inspected with plain streams,
 * outside the tested layer. Holding, faults, crash points and the call counter are shared by the
 * whole process, so tests undo what they set and compare counts against a starting value.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/durable_io.h"
#include "host/errno_map.h"
#include "host/fault.h"
#include "host/path.h"
#include "host/peers.h"

namespace dio = host::dio;

namespace {

// Results carry the negated BSD number, which can differ from Linux's: EAGAIN is 11 on Linux and
// 35 on FreeBSD.
int bsd(int linuxErrno) { return -host::toBsdErrno(linuxErrno); }

// A host root of the test's own, without the console layout.
class DurableAsync : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dio-async-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    host::setRoot(root_);
  }
  // Also runs after a failed ASSERT has left a test early, so a hold, fault or crash point set
  // there does not reach the next test.
  void TearDown() override {
    dio::holdRequests(false);
    dio::disarm();
    host::fault::clear();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Goes around the tested layer: it is not counted as a mutating call and no fault or crash point
  // can hit it. The name starts with a slash, because root_ ends without one.
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(root_ + name, std::ios::binary) << content;
  }
  // A missing file reads as an empty string, just like an empty one.
  std::string read(const std::string& name) const {
    std::ifstream in(root_ + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string root_;
};

}  // namespace

TEST_F(DurableAsync, RequestsCompleteWithTheirResults) {
  write("/f", "0123456789");
  const int fd = dio::open("/f", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  char buf[16] = {};
  // The rows build on one another. The write turns "0123456789" into "01abc56789"; six bytes from
  // offset 1 are "1abc56"; four bytes asked for at offset 8 give only the two that remain, "89",
  // placed behind them. That makes the "1abc5689" checked at the end.
  struct Case {
    const char* what;
    std::function<int(dio::AsyncRequest*)> submit;
    int64_t result;
  } cases[] = {
      {"write", [fd](dio::AsyncRequest* r) { return dio::submitWrite(r, fd, "abc", 3, 2); }, 3},
      {"read", [fd, &buf](dio::AsyncRequest* r) { return dio::submitRead(r, fd, buf, 6, 1); }, 6},
      {"read at the end", [fd, &buf](dio::AsyncRequest* r) { return dio::submitRead(r, fd, buf + 6, 4, 8); }, 2},
      {"read past the end", [fd, &buf](dio::AsyncRequest* r) { return dio::submitRead(r, fd, buf, 4, 100); }, 0},
      {"fsync", [fd](dio::AsyncRequest* r) { return dio::submitFsync(r, fd); }, 0},
  };
  // One record serves all rows, which works because each request has finished before the next is
  // submitted.
  dio::AsyncRequest request;
  EXPECT_EQ(dio::requestState(request), 0);  // never held a request
  for (const Case& c : cases) {
    ASSERT_EQ(c.submit(&request), 0) << c.what;
    EXPECT_EQ(dio::waitRequest(&request), c.result) << c.what;
    EXPECT_EQ(dio::requestState(request), c.result) << c.what;
    EXPECT_EQ(dio::waitRequest(&request), c.result) << c.what;  // the result stays
    // Cancelling a finished request changes nothing and reports that it was already done.
    EXPECT_EQ(dio::cancelRequest(&request), dio::kAllDone) << c.what;
  }
  EXPECT_EQ(std::string(buf, 8), "1abc5689");
  EXPECT_EQ(read("/f"), "01abc56789");
  EXPECT_EQ(dio::close(fd), 0);
}

TEST_F(DurableAsync, FailuresCarryTheErrorNumber) {
  write("/ro", "data");
  const int ro = dio::open("/ro", O_RDONLY, 0);
  ASSERT_GE(ro, 0);
  char buf[4];
  // An error can show at two places. Reads and writes are accepted and fail later through the
  // record, while fsync of a bad descriptor is refused at submission; its record never held a
  // request, so waiting on it gives 0.
  struct Case {
    const char* what;
    std::function<int(dio::AsyncRequest*)> submit;
    int submitted;   // what the submission gives
    int64_t result;  // then what the request gives
  } cases[] = {
      {"read of a bad descriptor", [&buf](dio::AsyncRequest* r) { return dio::submitRead(r, -1, buf, 4, 0); }, 0,
       bsd(EBADF)},
      {"write of a bad descriptor", [](dio::AsyncRequest* r) { return dio::submitWrite(r, 9999, "x", 1, 0); }, 0,
       bsd(EBADF)},
      {"write of a read-only descriptor", [ro](dio::AsyncRequest* r) { return dio::submitWrite(r, ro, "x", 1, 0); }, 0,
       bsd(EBADF)},
      {"fsync of a bad descriptor", [](dio::AsyncRequest* r) { return dio::submitFsync(r, -1); }, bsd(EBADF), 0},
      {"read at a negative offset", [ro, &buf](dio::AsyncRequest* r) { return dio::submitRead(r, ro, buf, 4, -1); },
       0, bsd(EINVAL)},
  };
  for (const Case& c : cases) {
    // A new record for each row, so that the 0 expected after a refused submission cannot be left
    // over from an earlier request.
    dio::AsyncRequest request;
    ASSERT_EQ(c.submit(&request), c.submitted) << c.what;
    EXPECT_EQ(dio::waitRequest(&request), c.result) << c.what;
  }
  EXPECT_EQ(dio::cancelRequests(-1), bsd(EBADF));
  EXPECT_EQ(read("/ro"), "data");
  EXPECT_EQ(dio::close(ro), 0);
}

// Faults and crash points act when a request is submitted, under the operation names the
// framework's files used with the system's asynchronous I/O.
TEST_F(DurableAsync, FaultsAndCrashPointsActAtSubmission) {
  write("/f", "abc");
  const int fd = dio::open("/f", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  char buf[4];
  // The file is opened before anything is armed, so a crash point with count 1 hits the submission
  // and not the open. With CrashMode::kFail the process goes on and the call returns EIO.
  struct Case {
    const char* what;
    std::function<void()> arm;
    std::function<int(dio::AsyncRequest*)> submit;
    int expected;
  } cases[] = {
      {"fault of a read", [] { host::fault::arm("aio_read", host::fault::kAnyCmd, 1, EAGAIN); },
       [fd, &buf](dio::AsyncRequest* r) { return dio::submitRead(r, fd, buf, 1, 0); }, bsd(EAGAIN)},
      {"fault of a write", [] { host::fault::arm("aio_write", host::fault::kAnyCmd, 1, ENOSPC); },
       [fd](dio::AsyncRequest* r) { return dio::submitWrite(r, fd, "x", 1, 0); }, bsd(ENOSPC)},
      {"fault of an fsync", [] { host::fault::arm("aio_fsync", host::fault::kAnyCmd, 1, EIO); },
       [fd](dio::AsyncRequest* r) { return dio::submitFsync(r, fd); }, bsd(EIO)},
      {"crash point at a write", [] { dio::armCrash(1, dio::CrashMode::kFail); },
       [fd](dio::AsyncRequest* r) { return dio::submitWrite(r, fd, "x", 1, 0); }, bsd(EIO)},
      {"crash point at an fsync", [] { dio::armCrash(1, dio::CrashMode::kFail); },
       [fd](dio::AsyncRequest* r) { return dio::submitFsync(r, fd); }, bsd(EIO)},
  };
  for (const Case& c : cases) {
    c.arm();
    dio::AsyncRequest request;
    EXPECT_EQ(c.submit(&request), c.expected) << c.what;
    EXPECT_EQ(dio::requestState(request), 0) << c.what;  // nothing was queued
    // Clears both kinds, as a row arms only one of them and the next row must start with neither.
    host::fault::clear();
    dio::disarm();
  }
  // No refused write reached the file.
  EXPECT_EQ(read("/f"), "abc");
  EXPECT_EQ(dio::close(fd), 0);
}

// Writes and fsyncs count as mutating calls when they are queued, before they run; reads
// do not count.
TEST_F(DurableAsync, QueuedWritesAndFsyncsAreCounted) {
  const int fd = dio::open("/f", O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Keeps the requests queued, which separates the moment of counting from the moment of running.
  dio::holdRequests(true);
  char buf[4];
  dio::AsyncRequest write, sync, read;
  // Taken after the open, which counts as a mutating call itself.
  const uint64_t before = dio::mutatingCalls();
  ASSERT_EQ(dio::submitWrite(&write, fd, "queued", 6, 0), 0);
  EXPECT_EQ(dio::mutatingCalls(), before + 1);
  ASSERT_EQ(dio::submitFsync(&sync, fd), 0);
  EXPECT_EQ(dio::mutatingCalls(), before + 2);
  ASSERT_EQ(dio::submitRead(&read, fd, buf, 4, 0), 0);
  EXPECT_EQ(dio::mutatingCalls(), before + 2);
  EXPECT_EQ(dio::requestState(write), dio::kInProgress);
  // The local record named read hides the fixture's method, hence this->.
  EXPECT_EQ(this->read("/f"), "");  // counted, not yet written
  // A record holds one request at a time.
  EXPECT_EQ(dio::submitWrite(&write, fd, "x", 1, 0), bsd(EBUSY));
  dio::holdRequests(false);
  EXPECT_EQ(dio::waitRequest(&write), 6);
  EXPECT_EQ(dio::waitRequest(&sync), 0);
  EXPECT_EQ(dio::waitRequest(&read), 4);
  // The read was queued behind the write on the same descriptor, so it sees the new bytes.
  EXPECT_EQ(std::string(buf, 4), "queu");
  EXPECT_EQ(dio::close(fd), 0);
}

// The requests of one descriptor run in the order they were submitted.
TEST_F(DurableAsync, RequestsOfADescriptorRunInOrder) {
  const int fd = dio::open("/f", O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  static constexpr int kRequests = 24;
  // Sized once and never grown: the records must stay at their addresses while requests refer to
  // them.
  std::vector<dio::AsyncRequest> requests(kRequests);
  std::vector<char> seen(kRequests, '?');
  dio::holdRequests(true);
  for (int i = 0; i < kRequests; ++i) {
    // Writes over the same byte, each followed by a read of it.
    if (i % 2 == 0) {
      // Static, so that the bytes are still there when the held writes finally run.
      static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
      ASSERT_EQ(dio::submitWrite(&requests[i], fd, &kLetters[i / 2], 1, 0), 0);
    } else {
      ASSERT_EQ(dio::submitRead(&requests[i], fd, &seen[i], 1, 0), 0);
    }
  }
  dio::holdRequests(false);
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(dio::waitRequest(&requests[i]), 1) << i;
  // Request 2 writes 'b' and request 3 reads it back, so the read at i has to see letter i / 2. A
  // read running too early would give the letter before, or leave the '?'.
  for (int i = 1; i < kRequests; i += 2) EXPECT_EQ(seen[i], 'a' + i / 2) << i;
  EXPECT_EQ(dio::close(fd), 0);
}

TEST_F(DurableAsync, CancelTakesBackWhatIsStillQueued) {
  const int fd = dio::open("/f", O_RDWR | O_CREAT | O_TRUNC, 0644);
  const int other = dio::open("/g", O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_GE(other, 0);
  EXPECT_EQ(dio::cancelRequests(fd), dio::kAllDone);  // nothing to cancel

  dio::holdRequests(true);
  dio::AsyncRequest one, two, sync, kept;
  ASSERT_EQ(dio::submitWrite(&one, fd, "one", 3, 0), 0);
  // The first cancel finds the request queued and takes it back; the second finds it ended and
  // reports kAllDone. The state stays at ECANCELED in between.
  EXPECT_EQ(dio::cancelRequest(&one), dio::kCanceled);
  EXPECT_EQ(dio::requestState(one), bsd(ECANCELED));
  EXPECT_EQ(dio::cancelRequest(&one), dio::kAllDone);

  // Every queued request of the descriptor, and only those.
  ASSERT_EQ(dio::submitWrite(&one, fd, "one", 3, 0), 0);
  ASSERT_EQ(dio::submitWrite(&two, fd, "two", 3, 3), 0);
  ASSERT_EQ(dio::submitFsync(&sync, fd), 0);
  ASSERT_EQ(dio::submitWrite(&kept, other, "kept", 4, 0), 0);
  EXPECT_EQ(dio::cancelRequests(fd), dio::kCanceled);
  // Same moment, other descriptor: its request must still be queued.
  EXPECT_EQ(dio::requestState(kept), dio::kInProgress);
  dio::holdRequests(false);
  for (dio::AsyncRequest* r : {&one, &two, &sync}) EXPECT_EQ(dio::waitRequest(r), bsd(ECANCELED));
  EXPECT_EQ(dio::waitRequest(&kept), 4);
  EXPECT_EQ(dio::cancelRequests(fd), dio::kAllDone);
  // None of the cancelled writes ran, not even after the release.
  EXPECT_EQ(read("/f"), "");
  EXPECT_EQ(read("/g"), "kept");

  // A record going away takes its queued request with it.
  dio::holdRequests(true);
  {
    // Leaves scope while requests are held, so its end cannot depend on the write being run first.
    dio::AsyncRequest dropped;
    ASSERT_EQ(dio::submitWrite(&dropped, fd, "gone", 4, 0), 0);
  }
  dio::holdRequests(false);
  // kAllDone shows that nothing is left queued for the descriptor; the empty file shows that the
  // write was not carried out.
  EXPECT_EQ(dio::cancelRequests(fd), dio::kAllDone);
  EXPECT_EQ(read("/f"), "");
  EXPECT_EQ(dio::close(fd), 0);
  EXPECT_EQ(dio::close(other), 0);
}

// A power cut keeps what a completed asynchronous fsync synced and puts back what
// asynchronous writes changed after it.
TEST_F(DurableAsync, PowerLossSeesAsynchronousWritesAndFsyncs) {
  write("/f", "old");
  // Switched on before the first write, so that the later power loss has something to go back to.
  dio::trackUnsynced(true);
  const int fd = dio::open("/f", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  dio::AsyncRequest request;
  ASSERT_EQ(dio::submitWrite(&request, fd, "new", 3, 0), 0);
  ASSERT_EQ(dio::waitRequest(&request), 3);
  ASSERT_EQ(dio::submitFsync(&request, fd), 0);
  ASSERT_EQ(dio::waitRequest(&request), 0);
  // Not followed by an fsync: "new lost" must fall back to "new", the content at the last
  // completed fsync, and not to "old".
  ASSERT_EQ(dio::submitWrite(&request, fd, " lost", 5, 3), 0);
  ASSERT_EQ(dio::waitRequest(&request), 5);
  EXPECT_EQ(read("/f"), "new lost");
  dio::powerLoss();
  EXPECT_EQ(read("/f"), "new");

  // A write queued behind an fsync is not covered by it.
  dio::holdRequests(true);
  dio::AsyncRequest later;
  // Held so that both are queued before either runs. The fsync is first in line and covers only
  // "new"; "NEW" comes after it and is lost again.
  ASSERT_EQ(dio::submitFsync(&request, fd), 0);
  ASSERT_EQ(dio::submitWrite(&later, fd, "NEW", 3, 0), 0);
  dio::holdRequests(false);
  // Requests of a descriptor run in order, so once the later one is done the fsync is done too.
  ASSERT_EQ(dio::waitRequest(&later), 3);
  EXPECT_EQ(dio::waitRequest(&request), 0);
  dio::powerLoss();
  EXPECT_EQ(read("/f"), "new");
  EXPECT_EQ(dio::close(fd), 0);
  // TearDown() does not reset this setting, so the test does.
  dio::trackUnsynced(false);
}

// A crash point at a queued write or fsync ends the process before the request is
// queued; a child process starts workers of its own.
TEST_F(DurableAsync, CrashPointsEndAChildAtSubmission) {
  // Mutating calls in the child are numbered: 1 the open, 2 the write of "XY", 3 the fsync, 4 the
  // write of "!". A process end at 3 leaves "XYc", since written data outlives the process,
  // whereas a power loss there goes back to "abc". At 4 the fsync has completed, so "XYc" survives
  // even a power loss.
  struct Case {
    const char* what;
    dio::CrashMode mode;
    uint64_t nth;
    int status;
    const char* content;
  } cases[] = {
      {"no crash point", dio::CrashMode::kNone, 0, 0, "XYc!"},
      {"process end at the write", dio::CrashMode::kExit, 2, dio::kCrashExitCode, "abc"},
      {"power loss at the write", dio::CrashMode::kPowerLoss, 2, dio::kCrashExitCode, "abc"},
      {"process end at the fsync", dio::CrashMode::kExit, 3, dio::kCrashExitCode, "XYc"},
      {"power loss at the fsync", dio::CrashMode::kPowerLoss, 3, dio::kCrashExitCode, "abc"},
      {"power loss after the fsync", dio::CrashMode::kPowerLoss, 4, dio::kCrashExitCode, "XYc"},
  };
  for (const Case& c : cases) {
    write("/f", "abc");
    // A fork copies only the calling thread, so the workers are ended first and none is in the
    // middle of something when the copy is made.
    dio::endRequestWorkers();
    const pid_t pid = host::peers::forkCopy();
    if (pid == 0) {
      // The child inherits the parent's count; starting from zero makes nth match the numbering of
      // the calls below.
      dio::resetCount();
      dio::armCrash(c.nth, c.mode);
      const int fd = dio::open("/f", O_RDWR, 0);  // call 1
      dio::AsyncRequest r;
      bool ok = fd >= 0 && dio::submitWrite(&r, fd, "XY", 2, 0) == 0 && dio::waitRequest(&r) == 2;  // call 2
      ok = ok && dio::submitFsync(&r, fd) == 0 && dio::waitRequest(&r) == 0;                        // call 3
      ok = ok && dio::submitWrite(&r, fd, "!", 1, 3) == 0 && dio::waitRequest(&r) == 1;              // call 4
      // Skips exit handlers and destructors, which in the child would act on its copy of the test
      // program's state. A failed step gives 1, a full run 0.
      _exit(ok ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << c.what << ": status " << status;
    EXPECT_EQ(read("/f"), c.content) << c.what;
  }
}

// What was in progress when the process forked stays with the parent: the child finds it
// cancelled (and starts no thread for it), the parent completes it.
TEST_F(DurableAsync, ChildDoesNotInheritRequestsInProgress) {
  const int fd = dio::open("/f", O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  dio::AsyncRequest request;
  dio::holdRequests(true);
  ASSERT_EQ(dio::submitWrite(&request, fd, "parent", 6, 0), 0);
  const pid_t pid = host::peers::forkCopy();
  if (pid == 0) {
    // The hold was inherited too, so waiting would block here if the child still took the request
    // for its own.
    const bool cancelled = dio::requestState(request) == bsd(ECANCELED) && dio::waitRequest(&request) == bsd(ECANCELED);
    _exit(cancelled ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Checked after the child has ended: what it did with its copy must not have touched the
  // parent's request.
  EXPECT_EQ(dio::requestState(request), dio::kInProgress);
  dio::holdRequests(false);
  EXPECT_EQ(dio::waitRequest(&request), 6);
  EXPECT_EQ(read("/f"), "parent");
  EXPECT_EQ(dio::close(fd), 0);
}

// The workers end when asked and come back for the next request, also for requests that
// were held meanwhile.
TEST_F(DurableAsync, WorkersEndAndComeBack) {
  const int fd = dio::open("/f", O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  dio::AsyncRequest request;
  dio::endRequestWorkers();  // none running: nothing to wait for
  ASSERT_EQ(dio::submitWrite(&request, fd, "one", 3, 0), 0);
  dio::endRequestWorkers();  // the queued write runs first
  // Read without waiting, since ending the workers has already let the write finish.
  EXPECT_EQ(dio::requestState(request), 3);
  dio::holdRequests(true);
  ASSERT_EQ(dio::submitWrite(&request, fd, "two", 3, 3), 0);
  dio::endRequestWorkers();
  // Held requests are not run by ending the workers; they stay queued until the release, which
  // needs a worker again.
  EXPECT_EQ(dio::requestState(request), dio::kInProgress);
  dio::holdRequests(false);
  EXPECT_EQ(dio::waitRequest(&request), 3);
  EXPECT_EQ(read("/f"), "onetwo");
  EXPECT_EQ(dio::close(fd), 0);
}

// Threads submit to their own descriptors and to a shared one at once.
TEST_F(DurableAsync, ThreadsSubmitSideBySide) {
  static constexpr int kThreads = 6;
  static constexpr int kRounds = 40;
  const int shared = dio::open("/shared", O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(shared, 0);
  // Taken after the shared file is opened, so that open is not part of the difference.
  const uint64_t before = dio::mutatingCalls();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, shared] {
      const std::string name = "/own" + std::to_string(t);
      const int own = dio::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(own, 0);
      const char mark = static_cast<char>('a' + t);
      // Two records, so that a request on the own file and one on the shared file can be under way
      // together.
      dio::AsyncRequest mine, common;
      for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(dio::submitWrite(&mine, own, &mark, 1, i), 0);
        // Each thread has a 40-byte stretch of its own: thread 2 writes offsets 80 to 119. The
        // stretches do not overlap, so the final content does not depend on how the threads
        // interleave.
        ASSERT_EQ(dio::submitWrite(&common, shared, &mark, 1, t * kRounds + i), 0);
        EXPECT_EQ(dio::waitRequest(&mine), 1);
        EXPECT_EQ(dio::waitRequest(&common), 1);
      }
      char back[kRounds];
      // This read is not a mutating call and is missing from the sum below on purpose.
      ASSERT_EQ(dio::submitRead(&mine, own, back, kRounds, 0), 0);
      EXPECT_EQ(dio::waitRequest(&mine), kRounds);
      EXPECT_EQ(std::string(back, kRounds), std::string(kRounds, mark));
      EXPECT_EQ(dio::close(own), 0);
    });
  }
  // The count is complete only after the joins: 6 threads with 80 writes, one open and one close
  // each make 492.
  for (std::thread& t : threads) t.join();
  // Every thread: its open, its writes and its close.
  EXPECT_EQ(dio::mutatingCalls() - before, static_cast<uint64_t>(kThreads * (2 * kRounds + 2)));
  std::string expected;
  for (int t = 0; t < kThreads; ++t) expected += std::string(kRounds, static_cast<char>('a' + t));
  EXPECT_EQ(read("/shared"), expected);
  EXPECT_EQ(dio::close(shared), 0);
}
