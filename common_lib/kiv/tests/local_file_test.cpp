/*
 * Checks the local file class against real files below a scratch root, which maps paths such as
 * /user/data to the host. A file object has one slot for an asynchronous read or write: once it is
 * taken, Read, Write, Seek, Flush, Open and Close are refused until WaitAsync frees it, while
 * FlushAsync and Abort still work. Later tests drive the host layer's switches for faults, crash
 * points, held requests and power loss. Those switches outlast a single file object, so each test
 * turns off what it turned on.
 */
#include <gtest/gtest.h>

#include <aio.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/durable_io.h"
#include "host/fault.h"
#include "host/peers.h"
#include "kiv/dir.h"
#include "kiv/local_file.h"
#include "kiv/memory/heap_allocator.h"
#include "kiv/result.h"
#include "scratch_root.h"

using kiv::File;
using kiv::LocalFile;
namespace result = kiv::result;

namespace {

// Both flag sets truncate, so a path that already exists starts empty again.
constexpr uint32_t kCreate = O_WRONLY | O_CREAT | O_TRUNC;
constexpr uint32_t kCreateRw = O_RDWR | O_CREAT | O_TRUNC;
// Twenty different bytes, so the content read reveals the offset it came from: "89" lies at offset
// 8 and "IJ" at offset 18.
const char kDigits[] = "0123456789ABCDEFGHIJ";

// The count includes the entries "." and ".." and the descriptor opendir itself uses. This surplus
// is the same on every call, so only the difference between two counts means something.
int openDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// Fills in type 1, the one Open accepts; 0 and 2 are refused as invalid arguments.
File::OpenArg arg(const char* path, uint32_t flags, uint32_t mode = 0770) { return File::OpenArg{1, path, flags, mode}; }

}  // namespace

TEST(KivLocalFile, StaticOpenCreatesOrReportsTheFailure) {
  ScratchRoot root;
  root.mkdir("/user/zovi");
  // An arbitrary start value, so the check below proves that a failed Open writes the result.
  int32_t rc = 12345;
  auto missing = LocalFile::Open("/user/zovi/missing", O_RDONLY, 0, &rc);
  EXPECT_TRUE(missing.IsEmpty());
  EXPECT_EQ(rc, -1);

  {
    auto file = LocalFile::Open("/user/zovi/f0.pdb", kCreate, 0770, &rc);
    ASSERT_FALSE(file.IsEmpty());
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(file.UseCount(), 1);
    EXPECT_TRUE(file->IsOpened());
    EXPECT_EQ(file->Write("param", 5), 5);
    auto copy = file;
    EXPECT_EQ(file.UseCount(), 2);
  }  // the last pointer closes and destroys the file
  EXPECT_EQ(root.read("/user/zovi/f0.pdb"), "param");
  struct stat st;
  // Goes around the class and asks the system about the host path, so the check does not depend on
  // the code under test.
  ASSERT_EQ(stat(root.host("/user/zovi/f0.pdb").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // OpenUrl opens only when the flag is given and false.
  rc = 777;
  EXPECT_TRUE(LocalFile::OpenUrl("/user/zovi/f0.pdb", O_RDONLY, 0, &rc, nullptr).IsEmpty());
  const bool yes = true, no = false;
  EXPECT_TRUE(LocalFile::OpenUrl("/user/zovi/f0.pdb", O_RDONLY, 0, &rc, &yes).IsEmpty());
  // The 777 survives both refused calls: when OpenUrl declines to open, it leaves the result
  // alone. A caller must test the returned pointer, since the result may be stale.
  EXPECT_EQ(rc, 777);
  auto viaUrl = LocalFile::OpenUrl("/user/zovi/f0.pdb", O_RDONLY, 0, &rc, &no);
  ASSERT_FALSE(viaUrl.IsEmpty());
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(LocalFile::Open("/user/zovi/f0.pdb", O_RDONLY, 0, nullptr).IsEmpty(), false);
}

TEST(KivLocalFile, OpenArgumentsAndCloseStates) {
  ScratchRoot root;
  root.write("/user/data", "abc");
  LocalFile file;
  EXPECT_EQ(file.GetFileType(), 1);
  EXPECT_EQ(file.GetCapability(), 0x7fffu);
  EXPECT_FALSE(file.IsOpened());
  EXPECT_EQ(file.Close(), result::kFileNotOpened);

  struct Case {
    bool null;
    int32_t type;
    int32_t expected;
  } cases[] = {{true, 1, result::kFileInvalidOpenArg}, {false, 2, result::kFileInvalidOpenArg}, {false, 0, result::kFileInvalidOpenArg}};
  // The first row has a valid type but passes a null pointer; the others pass an argument with a
  // wrong type. Both open calls reject all three before looking at anything else.
  for (const Case& c : cases) {
    File::OpenArg a{c.type, "/user/data", O_RDONLY, 0};
    EXPECT_EQ(file.Open(c.null ? nullptr : &a), c.expected);
    EXPECT_EQ(file.OpenAsync(c.null ? nullptr : &a), c.expected);
  }
  File::OpenArg good = arg("/user/data", O_RDONLY);
  // With a valid argument the answer depends on the state: a closed file reports that asynchronous
  // opening is not supported, an open one that it is already opened. The synchronous Open accepts
  // both states.
  EXPECT_EQ(file.OpenAsync(&good), result::kFileNotSupported);
  EXPECT_EQ(file.Open(&good), 0);
  EXPECT_TRUE(file.IsOpened());
  EXPECT_EQ(file.OpenAsync(&good), result::kFileAlreadyOpened);
  // Opening again replaces the descriptor without leaking the first one.
  const int before = openDescriptors();
  EXPECT_EQ(file.Open(&good), 0);
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(file.Close(), 0);
  EXPECT_FALSE(file.IsOpened());
  EXPECT_EQ(file.Close(), result::kFileNotOpened);
  File::OpenArg missing = arg("/user/none", O_RDONLY);
  // A failure of the system call comes back as -1 with the reason in errno, unlike the kiv result
  // codes for misuse of the object.
  EXPECT_EQ(file.Open(&missing), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(file.IsOpened());
}

TEST(KivLocalFile, SynchronousReadWriteSeekAndEof) {
  ScratchRoot root;
  root.mkdir("/user");
  LocalFile file;
  File::OpenArg a = arg("/user/rw", kCreateRw);
  ASSERT_EQ(file.Open(&a), 0);
  EXPECT_TRUE(file.IsEof());  // empty
  EXPECT_EQ(file.Write(kDigits, 20), 20);
  EXPECT_EQ(file.Flush(), 0);
  EXPECT_EQ(file.GetFileSize(), 20);
  // The second argument selects the origin: 0 is the start, 1 the current position, 2 the end.
  // Seek returns the new absolute position.
  EXPECT_EQ(file.Seek(0, 0), 0);
  EXPECT_FALSE(file.IsEof());
  char buf[32] = {};
  EXPECT_EQ(file.Read(buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "01234");
  // The read of 5 bytes left the position at 5, and 3 more make 8, where the next two bytes are
  // "89".
  EXPECT_EQ(file.Seek(3, 1), 8);
  EXPECT_EQ(file.Read(buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "89");
  // Four bytes before the end of a 20-byte file: 20 - 4 = 16.
  EXPECT_EQ(file.Seek(-4, 2), 16);
  EXPECT_FALSE(file.IsEof());
  // Moving past the end is allowed: 16 + 16 = 32 in a file of 20 bytes, and the size does not
  // change, as the next seek shows.
  EXPECT_EQ(file.Seek(16, 1), 32);
  EXPECT_EQ(file.Seek(0, 2), 20);
  EXPECT_TRUE(file.IsEof());
  EXPECT_EQ(file.Seek(0, 1), 20);  // IsEof keeps the position
  EXPECT_EQ(file.Read(buf, 5), 0);
  EXPECT_EQ(file.Seek(-1, 0), -1);

  kiv::FileStat st{};
  // A nonzero value beforehand shows that Getstat itself clears the field.
  st.reserved = 99;
  EXPECT_EQ(file.Getstat(&st), 0);
  EXPECT_TRUE(S_ISREG(st.mode));
  EXPECT_EQ(st.reserved, 0u);
  EXPECT_EQ(st.size, 20u);
  EXPECT_GT(st.mtime, 0);
  EXPECT_EQ(file.Getstat(nullptr), -1);

  EXPECT_EQ(file.SetFlag(1), result::kFileFlagNotSupported);
  EXPECT_EQ(file.ClearFlag(1), result::kFileFlagNotSupported);
  EXPECT_EQ(file.CloseAsync(), result::kFileNotSupported);
  EXPECT_EQ(file.SeekAsync(0, 0), result::kFileNotSupported);
  int64_t polled = 0;
  EXPECT_EQ(file.PollAsync(&polled), result::kFileNotSupported);
  EXPECT_EQ(file.SetPriority(1), result::kFileNotSupported);
  EXPECT_EQ(file.Close(), 0);
  // A closed file answers from its empty descriptor.
  EXPECT_EQ(file.GetFileSize(), -1);
  EXPECT_EQ(file.Read(buf, 1), -1);
  // IsEof has no way to report an error, so a closed file answers false. A loop that reads until
  // the end must also check the result of Read.
  EXPECT_FALSE(file.IsEof());
}

TEST(KivLocalFile, PendingRequestBlocksEverySynchronousOperation) {
  ScratchRoot root;
  root.write("/user/data", kDigits);
  LocalFile file;
  File::OpenArg a = arg("/user/data", O_RDWR);
  ASSERT_EQ(file.Open(&a), 0);
  int64_t count = -1;
  EXPECT_EQ(file.WaitAsync(&count), result::kFileAsyncNotPending);
  char buf[8] = {};
  // Takes the request slot. Only WaitAsync gives it back, so the refusals below hold even if the
  // read itself has long been done.
  ASSERT_EQ(file.ReadAsync(buf, 4), 0);
  EXPECT_EQ(file.Read(buf, 1), result::kFileAsyncPending);
  EXPECT_EQ(file.Write("x", 1), result::kFileAsyncPending);
  EXPECT_EQ(file.Seek(0, 0), result::kFileAsyncPending);
  EXPECT_EQ(file.Flush(), result::kFileAsyncPending);
  EXPECT_EQ(file.ReadAsync(buf, 1), result::kFileAsyncPending);
  EXPECT_EQ(file.WriteAsync("x", 1), result::kFileAsyncPending);
  // Open and Close are refused too, which keeps the descriptor in place while a request uses it.
  EXPECT_EQ(file.Open(&a), result::kFileAsyncPending);
  EXPECT_EQ(file.Close(), result::kFileAsyncPending);
  EXPECT_EQ(file.WaitAsync(&count), 0);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  // The first wait emptied the slot, so a second one has nothing to wait for and returns at once.
  EXPECT_EQ(file.WaitAsync(&count), result::kFileAsyncNotPending);
  EXPECT_EQ(file.Read(buf, 2), 2);  // normal again, after the bytes the request read
  EXPECT_EQ(std::string(buf, 2), "45");
  EXPECT_EQ(file.Close(), 0);
}

// Requests start at the current position and a completed request moves it on: a series
// of requests walks through the file like synchronous calls do.
TEST(KivLocalFile, AsynchronousRequestsHonourTheirOffsets) {
  ScratchRoot root;
  root.write("/user/data", kDigits);
  LocalFile file;
  File::OpenArg a = arg("/user/data", O_RDWR);
  ASSERT_EQ(file.Open(&a), 0);

  // The steps build on each other. The two writes put "xyzw" at offsets 2 to 5, which the next
  // step reads back from offset 0 as "01xyzw67". A step with -1 relies on the position its
  // predecessor left.
  struct Step {
    int64_t seekTo;  // -1: stay
    bool write;
    const char* bytes;  // written, or expected when reading
    int64_t positionAfter;
  } steps[] = {
      {4, false, "4567", 8},   {-1, false, "89AB", 12}, {-1, false, "CD", 14},
      {2, true, "xy", 4},      {-1, true, "zw", 6},     {0, false, "01xyzw67", 8},
      {18, false, "IJ", 20},
  };
  for (const Step& s : steps) {
    if (s.seekTo >= 0) {
      ASSERT_EQ(file.Seek(s.seekTo, 0), s.seekTo);
    }
    const uint32_t n = static_cast<uint32_t>(std::strlen(s.bytes));
    // The request fills this buffer in the background, so it must stay alive until WaitAsync has
    // returned.
    char buf[32] = {};
    ASSERT_EQ(s.write ? file.WriteAsync(s.bytes, n) : file.ReadAsync(buf, n), 0) << s.bytes;
    int64_t count = -1;
    ASSERT_EQ(file.WaitAsync(&count), 0) << s.bytes;
    EXPECT_EQ(count, n) << s.bytes;
    if (!s.write) {
      EXPECT_EQ(std::string(buf, n), s.bytes);
    }
    // A seek by 0 from the current position only reports it, here the start offset plus the bytes
    // transferred: 4 + 4 = 8 in the first step.
    EXPECT_EQ(file.Seek(0, 1), s.positionAfter) << s.bytes;
  }
  // Reading past the end transfers what is there.
  char tail[8] = {};
  // The last step ended at offset 20, the end of the file, so this request succeeds with a count
  // of 0.
  ASSERT_EQ(file.ReadAsync(tail, 8), 0);
  int64_t count = -1;
  ASSERT_EQ(file.WaitAsync(&count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(file.IsEof());
  // A null result pointer is fine.
  ASSERT_EQ(file.Seek(0, 0), 0);
  ASSERT_EQ(file.ReadAsync(tail, 1), 0);
  EXPECT_EQ(file.WaitAsync(nullptr), 0);
  EXPECT_EQ(file.Close(), 0);
  EXPECT_EQ(root.read("/user/data"), "01xyzw6789ABCDEFGHIJ");
}

TEST(KivLocalFile, AppendModeRequestsWriteAtTheEnd) {
  ScratchRoot root;
  root.write("/user/log", "start");
  LocalFile file;
  File::OpenArg a = arg("/user/log", O_WRONLY | O_APPEND);
  ASSERT_EQ(file.Open(&a), 0);
  for (const char* part : {"-one", "-two"}) {
    ASSERT_EQ(file.WriteAsync(part, 4), 0);
    ASSERT_EQ(file.WaitAsync(nullptr), 0);
  }
  // The position follows the real end of the file: 5 bytes of "start" plus two parts of 4 make 13,
  // not the 8 bytes written through this object.
  EXPECT_EQ(file.Seek(0, 1), 13);
  EXPECT_EQ(file.Close(), 0);
  EXPECT_EQ(root.read("/user/log"), "start-one-two");
}

TEST(KivLocalFile, FailedRequestsEndThePendingState) {
  ScratchRoot root;
  root.write("/user/ro", kDigits);
  LocalFile file;
  File::OpenArg a = arg("/user/ro", O_RDONLY);
  ASSERT_EQ(file.Open(&a), 0);
  char buf[8] = {};

  // A write to a read-only descriptor completes with an error.
  int32_t submitted = file.WriteAsync("zz", 2);
  // Whether the submission itself was accepted is left open and only printed on failure; the slot
  // is taken either way and the error surfaces in the wait.
  EXPECT_EQ(file.Read(buf, 1), result::kFileAsyncPending);
  errno = 0;
  EXPECT_EQ(file.WaitAsync(nullptr), -1);
  EXPECT_EQ(errno, EBADF) << submitted;
  // The failed write has freed the slot and left the position at 0, so this reads "01".
  EXPECT_EQ(file.Read(buf, 2), 2);

  // A refused submission stays marked until the following wait, which fails.
  host::fault::arm("aio_read", host::fault::kAnyCmd, 1, EAGAIN);
  errno = 0;
  EXPECT_EQ(file.ReadAsync(buf, 2), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(file.Read(buf, 1), result::kFileAsyncPending);
  // After a refused submission the caller still owes a WaitAsync; without it the file would go on
  // answering that a request is pending.
  EXPECT_EQ(file.WaitAsync(nullptr), -1);
  EXPECT_EQ(file.WaitAsync(nullptr), result::kFileAsyncNotPending);
  EXPECT_EQ(file.Read(buf, 2), 2);
  // Neither the failed write nor the refused read moved the position, so this continues right
  // after the "01" read above.
  EXPECT_EQ(std::string(buf, 2), "23");
  host::fault::clear();

  // Injected failures of the synchronous calls.
  host::fault::arm("read", host::fault::kAnyCmd, 1, EIO);
  EXPECT_EQ(file.Read(buf, 1), -1);
  EXPECT_EQ(errno, EIO);
  host::fault::clear();
  EXPECT_EQ(file.Close(), 0);
}

// Every call of a local file that changes the disk, synchronous or asynchronous, is a
// point of the host layer's crash harness: a crash point armed at the next mutating call
// fails exactly that call (-1, errno EIO; an asynchronous request is refused when it is
// submitted) and leaves the files as they were.
TEST(KivLocalFile, CrashPointsReachEveryMutatingCall) {
  ScratchRoot root;
  struct Case {
    const char* what;
    std::function<int32_t(LocalFile&)> call;
  };
  // Each entry makes a single mutating call, so a crash point armed for the next one hits exactly
  // the call under test.
  const Case cases[] = {
      {"write", [](LocalFile& f) { return f.Write("x", 1); }},
      {"flush", [](LocalFile& f) { return f.Flush(); }},
      {"asynchronous write", [](LocalFile& f) { return f.WriteAsync("x", 1); }},
      {"asynchronous flush", [](LocalFile& f) { return f.FlushAsync(); }},
      {"close", [](LocalFile& f) { return f.Close(); }},
      {"open to create",
       [](LocalFile& f) {
         File::OpenArg a = arg("/user/other", kCreate);
         return f.Open(&a);
       }},
      {"remove", [](LocalFile&) { return LocalFile::RemoveFile("/user/crash"); }},
      {"rename", [](LocalFile&) { return LocalFile::RenameFile("/user/crash", "/user/other"); }},
      {"directory", [](LocalFile&) { return kiv::Dir::Create("/user/other"); }},
  };
  for (const Case& c : cases) {
    // Written anew for each case, so every call starts from the same content.
    root.write("/user/crash", "abc");
    LocalFile file;
    File::OpenArg a = arg("/user/crash", O_RDWR);
    ASSERT_EQ(file.Open(&a), 0) << c.what;
    // Armed after the file is open, so that the setup does not use up the crash point.
    host::dio::armCrash(1, host::dio::CrashMode::kFail);
    errno = 0;
    EXPECT_EQ(c.call(file), -1) << c.what;
    EXPECT_EQ(errno, EIO) << c.what;
    // Must happen before the file goes out of scope, because the close in its destructor is a
    // mutating call as well.
    host::dio::disarm();
    EXPECT_EQ(root.read("/user/crash"), "abc") << c.what;
    // The create, rename and directory cases share this target, so it must be absent after each
    // one for the next to mean anything.
    EXPECT_FALSE(root.exists("/user/other")) << c.what;
  }
}

// A power cut puts back what a local file wrote after its last flush.
TEST(KivLocalFile, PowerLossKeepsWhatWasFlushed) {
  ScratchRoot root;
  root.mkdir("/user");
  // Switched on before the file is opened, so the host layer sees every write it may have to take
  // back.
  host::dio::trackUnsynced(true);
  {
    LocalFile file;
    File::OpenArg a = arg("/user/log", kCreate);
    ASSERT_EQ(file.Open(&a), 0);
    EXPECT_EQ(file.Write("flushed", 7), 7);
    EXPECT_EQ(file.Flush(), 0);
    EXPECT_EQ(file.Write(" lost", 5), 5);
    // Takes back the 5 bytes written after Flush and keeps the 7 before it. The file is still open
    // here and closes normally afterwards.
    host::dio::powerLoss();
  }
  EXPECT_EQ(root.read("/user/log"), "flushed");
  host::dio::trackUnsynced(false);
}

// A crash point at an asynchronous write or flush ends the process there, before the
// request runs; a power cut then keeps what the last completed flush synced.
TEST(KivLocalFile, CrashPointsAtAsynchronousRequestsEndTheProcess) {
  ScratchRoot root;
  // A request stopped at its crash point has no effect, so a crash at the write leaves "abcdef".
  // At the flush the write is already done: a mere process end keeps "XYcdef", while a power loss
  // takes the unsynced bytes back. Once the first flush has completed, the power loss no longer
  // harms them.
  struct Case {
    const char* what;
    host::dio::CrashMode mode;
    uint64_t nth;  // 1 opens, 2 writes, 3 flushes, 4 flushes again once the first is done
    const char* content;
  } cases[] = {
      {"process end at the write", host::dio::CrashMode::kExit, 2, "abcdef"},
      {"power loss at the write", host::dio::CrashMode::kPowerLoss, 2, "abcdef"},
      {"process end at the flush", host::dio::CrashMode::kExit, 3, "XYcdef"},
      {"power loss at the flush", host::dio::CrashMode::kPowerLoss, 3, "abcdef"},
      {"power loss after the flush", host::dio::CrashMode::kPowerLoss, 4, "XYcdef"},
  };
  for (const Case& c : cases) {
    root.write("/user/crash", "abcdef");
    // Only the calling thread survives a fork, so workers inherited from the parent would be
    // missing in the child.
    host::dio::endRequestWorkers();  // the child starts its own
    const pid_t pid = host::peers::forkCopy();
    if (pid == 0) {
      // Restarts the count in the child, so that its own Open is call number 1 and the numbers in
      // the table fit.
      host::dio::resetCount();
      host::dio::armCrash(c.nth, c.mode);
      LocalFile file;
      File::OpenArg a = arg("/user/crash", O_RDWR);
      // The chain stops at the first failure. The waits do not count as mutating calls, so the
      // write is number 2 and the two flushes are 3 and 4.
      bool ok = file.Open(&a) == 0 && file.WriteAsync("XY", 2) == 0 && file.WaitAsync(nullptr) == 0;
      ok = ok && file.FlushAsync() == 0 && file.FlushAsync() == 0;
      // Reached only if the crash point did not end the process. _exit skips the destructors and
      // the exit handlers the child inherited from the test program.
      _exit(ok ? 0 : 1);
    }
    ASSERT_GT(pid, 0) << c.what;
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid) << c.what;
    // The crash exit code proves that the child ended at the crash point and did not run to the
    // end of its steps.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == host::dio::kCrashExitCode)
        << c.what << ": status " << status;
    EXPECT_EQ(root.read("/user/crash"), c.content) << c.what;
  }
}

// A power cut keeps what an asynchronous flush synced and puts back what asynchronous
// writes changed after the last flush.
TEST(KivLocalFile, PowerLossKeepsWhatAnAsynchronousFlushSynced) {
  ScratchRoot root;
  struct Case {
    const char* what;
    // Returns whether all steps were accepted, so a case cannot pass with its content unchanged
    // just because a request failed.
    std::function<bool(LocalFile&)> steps;
    const char* content;
  } cases[] = {
      {"unflushed write", [](LocalFile& f) { return f.WriteAsync("new", 3) == 0 && f.WaitAsync(nullptr) == 0; },
       "old"},
      {"flushed write, then another",
       [](LocalFile& f) {
         // The second write makes the file "new!", but it comes after the flush, so the power cut
         // reduces it to "new" again.
         return f.WriteAsync("new", 3) == 0 && f.WaitAsync(nullptr) == 0 && f.FlushAsync() == 0 &&
                f.WriteAsync("!", 1) == 0 && f.WaitAsync(nullptr) == 0;
       },
       "new"},
      // The flush is submitted while the write is pending and covers it; the second
      // flush waits for the first.
      {"flush behind a pending write",
       [](LocalFile& f) {
         // Without the second flush the power cut could arrive while the first is still under way,
         // and the outcome would depend on timing.
         return f.WriteAsync("new", 3) == 0 && f.FlushAsync() == 0 && f.WaitAsync(nullptr) == 0 &&
                f.FlushAsync() == 0;
       },
       "new"},
  };
  for (const Case& c : cases) {
    root.write("/user/log", "old");
    // Switched on after the initial content is written and off again at the end of each case, so
    // no case sees the tracked writes of another.
    host::dio::trackUnsynced(true);
    {
      LocalFile file;
      File::OpenArg a = arg("/user/log", O_RDWR);
      ASSERT_EQ(file.Open(&a), 0) << c.what;
      ASSERT_EQ(file.Flush(), 0) << c.what;  // "old" is what the disk holds
      ASSERT_TRUE(c.steps(file)) << c.what;
      host::dio::powerLoss();
    }
    EXPECT_EQ(root.read("/user/log"), c.content) << c.what;
    host::dio::trackUnsynced(false);
  }
}

// Abort takes back the requests that have not started.
TEST(KivLocalFile, AbortCancelsQueuedRequests) {
  ScratchRoot root;
  root.write("/user/data", kDigits);
  LocalFile file;
  File::OpenArg a = arg("/user/data", O_RDWR);
  ASSERT_EQ(file.Open(&a), 0);
  char buf[4] = {};
  // Keeps both requests from starting, so Abort is certain to find them still queued; otherwise
  // the result would be a race.
  host::dio::holdRequests(true);
  ASSERT_EQ(file.WriteAsync("zz", 2), 0);
  ASSERT_EQ(file.FlushAsync(), 0);
  EXPECT_EQ(file.Abort(), AIO_CANCELED);
  host::dio::holdRequests(false);
  errno = 0;
  // Cancelling does not free the slot. The caller still has to wait, and the wait reports the
  // cancellation as -1 with ECANCELED.
  EXPECT_EQ(file.WaitAsync(nullptr), -1);
  EXPECT_EQ(errno, ECANCELED);
  EXPECT_EQ(file.Abort(), AIO_ALLDONE);
  EXPECT_EQ(file.Seek(0, SEEK_CUR), 0);  // a cancelled request does not move the position
  // Shows that the object is usable again after an abort, with the position still at 0.
  ASSERT_EQ(file.ReadAsync(buf, 4), 0);
  EXPECT_EQ(file.WaitAsync(nullptr), 0);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(file.Close(), 0);
  EXPECT_EQ(root.read("/user/data"), kDigits);
  // A closed file has no descriptor to cancel on.
  errno = 0;
  EXPECT_EQ(file.Abort(), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(KivLocalFile, FlushAsyncAbortAndDestructionWithARequestPending) {
  ScratchRoot root;
  root.write("/user/data", kDigits);
  const int before = openDescriptors();
  // Declared outside the inner scope, because the destructor of the file may still be waiting for
  // a read into it.
  char buf[8] = {};
  {
    LocalFile file;
    File::OpenArg a = arg("/user/data", O_RDWR);
    ASSERT_EQ(file.Open(&a), 0);
    EXPECT_EQ(file.Abort(), AIO_ALLDONE);  // nothing to cancel
    EXPECT_EQ(file.FlushAsync(), 0);
    EXPECT_EQ(file.FlushAsync(), 0);  // again, once the first one is done
    // Works right after FlushAsync because a flush does not take the slot that reads and writes
    // share.
    EXPECT_EQ(file.Read(buf, 1), 1);  // no operation marked pending

    ASSERT_EQ(file.ReadAsync(buf, 4), 0);
    // Nothing holds the request back here, so it may be queued, running or done when Abort looks;
    // each of the three answers is legitimate.
    int32_t aborted = file.Abort();
    EXPECT_TRUE(aborted == AIO_CANCELED || aborted == AIO_NOTCANCELED || aborted == AIO_ALLDONE) << aborted;
    file.WaitAsync(nullptr);  // 0 when done before the cancel, -1 when cancelled
    EXPECT_EQ(file.WaitAsync(nullptr), result::kFileAsyncNotPending);

    // Leaves a read and a flush outstanding on purpose: the destructor has to cope without a
    // preceding WaitAsync.
    ASSERT_EQ(file.ReadAsync(buf, 4), 0);
    ASSERT_EQ(file.FlushAsync(), 0);
  }  // waits for the request and closes
  EXPECT_EQ(openDescriptors(), before);

  auto shared = LocalFile::Open("/user/data", O_RDONLY, 0, nullptr);
  ASSERT_FALSE(shared.IsEmpty());
  ASSERT_EQ(shared->ReadAsync(buf, 2), 0);
  // Drops the only reference, so the file is destroyed here with its read never waited for, and
  // the descriptor must be gone right after.
  shared.Reset();
  EXPECT_EQ(openDescriptors(), before);
}

TEST(KivLocalFile, BackEndFromAHeap) {
  ScratchRoot root;
  root.mkdir("/user");
  kiv::memory::HeapAllocator heap(nullptr, 64 * 1024, "TejZoviHeap");
  {
    LocalFile file(&heap);
    // The constructor already takes the back end from the given heap, before any file is opened.
    EXPECT_GT(heap.GetUsedSize(), 0u);
    File::OpenArg a = arg("/user/h", kCreate);
    ASSERT_EQ(file.Open(&a), 0);
    EXPECT_EQ(file.Write("heap", 4), 4);
  }
  // Exactly zero, so the destructor has returned everything the file took from this heap.
  EXPECT_EQ(heap.GetUsedSize(), 0u);
  EXPECT_EQ(root.read("/user/h"), "heap");

  // An exhausted heap gives a file without a back end.
  kiv::memory::HeapAllocator::Option quiet;
  quiet.quiet = true;
  kiv::memory::HeapAllocator small(nullptr, 4096, "Small", &quiet);
  // Takes blocks of 64 bytes until the allocator returns null, which leaves no room for a back
  // end. The constructor cannot report that, so the calls below have to.
  std::vector<void*> blocks;
  while (void* p = small.tej_kiv_malloc(64)) blocks.push_back(p);
  {
    LocalFile file(&small);
    File::OpenArg a = arg("/user/h", O_RDONLY);
    char buf[4];
    EXPECT_EQ(file.Open(&a), result::kFileNoBackEnd);
    EXPECT_EQ(file.OpenAsync(&a), result::kFileNoBackEnd);
    EXPECT_EQ(file.Close(), result::kFileNoBackEnd);
    EXPECT_EQ(file.Read(buf, 1), result::kFileNoBackEnd);
    EXPECT_EQ(file.WaitAsync(nullptr), result::kFileNoBackEnd);
    EXPECT_EQ(file.GetFileSize(), result::kFileNoBackEnd);
    EXPECT_EQ(file.Seek(0, 0), result::kFileNoBackEnd);
    // These two return bool and cannot carry the error code, so a missing back end looks like a
    // closed file that is not at its end.
    EXPECT_FALSE(file.IsOpened());
    EXPECT_FALSE(file.IsEof());
    EXPECT_EQ(file.GetFileType(), 1);
  }
  // The blocks go back before the allocator itself is destroyed at the end of the test.
  for (void* p : blocks) small.tej_kiv_free(p);
}

TEST(KivLocalFile, ObjectIsSharedBetweenThreads) {
  ScratchRoot root;
  root.mkdir("/user");
  LocalFile file;
  File::OpenArg a = arg("/user/shared", kCreateRw);
  ASSERT_EQ(file.Open(&a), 0);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop goes on changing it; the file is captured by
    // reference and stays valid until the threads are joined.
    writers.emplace_back([&file, t] {
      char record[8];
      // Each thread writes its own letter, for instance "cccccccc" for thread 2.
      std::memset(record, 'a' + t, sizeof(record));
      for (int i = 0; i < 100; ++i) {
        if (i % 2 == 0) {
          // Synchronous calls wait out another thread's pending request.
          int32_t n;
          while ((n = file.Write(record, sizeof(record))) == result::kFileAsyncPending) std::this_thread::yield();
          // A failed ASSERT inside the lambda only returns from the lambda: it ends this writer,
          // while the other threads and the test go on.
          ASSERT_EQ(n, 8);
        } else {
          // Asynchronous writes share the object's single request slot: retry while busy.
          int32_t rc;
          while ((rc = file.WriteAsync(record, sizeof(record))) == result::kFileAsyncPending) std::this_thread::yield();
          ASSERT_EQ(rc, 0);
          // Another thread may have waited for this request already.
          int32_t w = file.WaitAsync(nullptr);
          ASSERT_TRUE(w == 0 || w == result::kFileAsyncNotPending) << w;
        }
      }
    });
  }
  for (std::thread& w : writers) w.join();
  // Every record must land behind the previous one: 4 threads with 100 records of 8 bytes give
  // 3200. Two writes at the same position would leave the file shorter. The order of the records
  // is not checked.
  EXPECT_EQ(file.GetFileSize(), 4 * 100 * 8);
  EXPECT_EQ(file.Close(), 0);
}

TEST(KivLocalFile, PathHelpers) {
  ScratchRoot root;
  root.mkdir("/user/dir");
  root.write("/user/file", "12345");
  ASSERT_EQ(mkfifo(root.host("/user/fifo").c_str(), 0600), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = root.host("/user/sock");
  // The address holds the path in a fixed array. The strict comparison leaves room for the
  // terminating zero that strcpy adds, so a long scratch path fails here instead of overflowing.
  ASSERT_LT(sockPath.size(), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, sockPath.c_str());
  // Binding creates the socket's entry in the file system, which the table below needs.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  // Exists is narrower than its name: it holds for regular files and directories, but not for the
  // fifo or the socket, although both are present. A null path counts as absent.
  struct Case {
    const char* path;
    bool exists, isFile, isDirectory;
  } cases[] = {
      {"/user/file", true, true, false}, {"/user/dir", true, false, true},  {"/user/fifo", false, false, false},
      {"/user/sock", false, false, false}, {"/user/none", false, false, false}, {nullptr, false, false, false},
  };
  for (const Case& c : cases) {
    const char* name = c.path != nullptr ? c.path : "(null)";
    EXPECT_EQ(LocalFile::Exists(c.path), c.exists) << name;
    EXPECT_EQ(LocalFile::IsFile(c.path), c.isFile) << name;
    EXPECT_EQ(LocalFile::IsDirectory(c.path), c.isDirectory) << name;
  }
  close(sock);

  EXPECT_EQ(LocalFile::GetFileSize("/user/file"), 5);
  // A missing file gives -1, which keeps it apart from an empty file of size 0.
  EXPECT_EQ(LocalFile::GetFileSize("/user/none"), -1);
  kiv::LocalFileStat st{};
  EXPECT_EQ(LocalFile::Getstat("/user/file", &st), 0);
  EXPECT_EQ(st.size, 5u);
  EXPECT_TRUE(S_ISREG(st.mode));
  kiv::LocalFileStat untouched{};
  // A marker value that shows a failed Getstat leaves the caller's structure as it was.
  untouched.size = 42;
  EXPECT_EQ(LocalFile::Getstat("/user/none", &untouched), -1);
  EXPECT_EQ(untouched.size, 42u);
  EXPECT_EQ(LocalFile::Chstat("/user/file", &st, 0xffffffff), result::kFileNotSupported);
  EXPECT_EQ(LocalFile::SetThreadDefaultPriority(5), result::kFileNotSupported);

  EXPECT_EQ(LocalFile::RenameFile("/user/file", "/user/moved"), 0);
  EXPECT_FALSE(root.exists("/user/file"));
  EXPECT_EQ(root.read("/user/moved"), "12345");
  // The source is gone after the first rename, so repeating it fails.
  EXPECT_EQ(LocalFile::RenameFile("/user/file", "/user/again"), -1);
  EXPECT_EQ(LocalFile::RemoveFile("/user/moved"), 0);
  EXPECT_EQ(LocalFile::RemoveFile("/user/moved"), -1);
  EXPECT_EQ(LocalFile::RemoveFile("/user/dir"), 0);  // an empty directory too
  EXPECT_FALSE(root.exists("/user/dir"));
}
