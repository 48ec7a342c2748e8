/*
 * Drives the yra file layer through system paths such as /user/zovi/src.bin and checks the outcome
 * on the host side. Each test gets its own zovi_test::Root, which seeds files, reads them back and
 * maps a system path to its place on disk. Failures come either from real conditions, such as a
 * missing file, or from host::fault, which is armed for a named call just before the operation
 * that should hit it. Results are compared with yra::result codes, with -1, or with 0x8002xxxx
 * values that carry an error number in their low bits.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <filesystem>
#include <string>

#include "host/durable_io.h"
#include "host/fault.h"
#include "yra/yra_errors.h"
#include "yra/yra_file.h"
#include "yra/yra_primitives.h"
#include "zovi_test_env.h"

using yra::YraFileUT;
namespace fs = std::filesystem;

namespace {

class Files : public ::testing::Test {
 protected:
  zovi_test::Root root;
  // Looks at the host file system directly, so the answer does not depend on the file code under
  // test.
  bool exists(const std::string& p) const { return fs::exists(root.local(p)); }
  unsigned modeOf(const std::string& p) const {
    struct stat st;
    ::stat(root.local(p).c_str(), &st);
    // The mask drops the file type bits, so a result compares directly with a mode such as 0600.
    return st.st_mode & 0777;
  }
};

}  // namespace

TEST_F(Files, CopyOneFile) {
  std::string big(100000, 'q');
  // As 7 is odd, the low byte runs through all 256 values before it repeats, so lost or shifted
  // bytes show up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  root.write("/user/zovi/src.bin", big);
  EXPECT_EQ(YraFileUT::copy("/user/zovi/src.bin", "/user/zovi/dst.bin", false), 0);
  EXPECT_EQ(root.read("/user/zovi/dst.bin"), big);
  EXPECT_EQ(modeOf("/user/zovi/dst.bin"), 0600u);

  root.write("/user/zovi/empty", "");
  // An empty source counts as success, yet no destination appears; a caller cannot take 0 as proof
  // that the file exists.
  EXPECT_EQ(YraFileUT::copy("/user/zovi/empty", "/user/zovi/empty2", false), 0);
  EXPECT_FALSE(exists("/user/zovi/empty2"));
  // A source that cannot be sized is no failure either: nothing is copied, nothing logged.
  testing::internal::CaptureStdout();
  EXPECT_EQ(YraFileUT::copy("/user/zovi/missing", "/user/zovi/missing2", false), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(exists("/user/zovi/missing2"));
  // A refused open answers as the framework's open does: -1, the destination's or the
  // source's alike.
  EXPECT_EQ(YraFileUT::copy("/user/zovi/src.bin", "/user/zovi/nodir/dst", false), -1);
  EXPECT_FALSE(exists("/user/zovi/nodir"));
  host::fault::arm("open", host::fault::kAnyCmd, 1, EACCES);
  EXPECT_EQ(YraFileUT::copy("/user/zovi/src.bin", "/user/zovi/refused.bin", false), -1);
  host::fault::clear();
  EXPECT_FALSE(exists("/user/zovi/refused.bin"));
  EXPECT_EQ(YraFileUT::copy(nullptr, "/x", false), yra::result::kInvalidArgument);

  // A write failing mid-copy removes the partial destination.
  host::fault::arm("write", host::fault::kAnyCmd, 2, EIO);
  // The copy of 100000 bytes must take at least two writes for this to work: the first passes, the
  // second fails with EIO.
  EXPECT_EQ(YraFileUT::copy("/user/zovi/src.bin", "/user/zovi/half.bin", false), -1);
  EXPECT_FALSE(exists("/user/zovi/half.bin"));
}

TEST_F(Files, TreesCreateRemoveCopyMove) {
  EXPECT_EQ(YraFileUT::CreateDirectory("relative/x"), yra::result::kInvalidArgument);
  ASSERT_EQ(YraFileUT::CreateDirectory("/user/zovi/a/b/c"), 0);
  EXPECT_TRUE(YraFileUT::IsDirectoryExists("/user/zovi/a/b/c"));
  EXPECT_EQ(modeOf("/user/zovi/a/b"), 0700u);
  // Creating a directory that exists succeeds, whereas CreateFile below fails on an existing file.
  EXPECT_EQ(YraFileUT::CreateDirectory("/user/zovi/a/b/c"), 0);

  ASSERT_EQ(YraFileUT::CreateFile("/user/zovi/a/f1"), 0);
  EXPECT_EQ(YraFileUT::CreateFile("/user/zovi/a/f1"), yra::result::kInternal);  // exists
  root.write("/user/zovi/a/f2", "two");
  root.write("/user/zovi/a/b/c/deep", "deep");
  uint64_t len = 0;
  EXPECT_EQ(YraFileUT::GetFileLength("/user/zovi/a/f2", len), 0);
  EXPECT_EQ(len, 3u);
  // A directory is a wrong argument, while a path that does not exist is an internal error.
  EXPECT_EQ(YraFileUT::GetFileLength("/user/zovi/a/b", len), yra::result::kInvalidArgument);
  EXPECT_EQ(YraFileUT::GetFileLength("/user/zovi/none", len), yra::result::kInternal);

  // Copies take the regular files of the top directory only.
  ASSERT_EQ(YraFileUT::copyFiles("/user/zovi/a", "/user/zovi/copy", false), 0);
  EXPECT_EQ(root.read("/user/zovi/copy/f2"), "two");
  EXPECT_FALSE(exists("/user/zovi/copy/f1"));  // an empty source is not copied
  EXPECT_FALSE(exists("/user/zovi/copy/b"));
  EXPECT_NE(YraFileUT::copyFiles("/user/zovi/a", "/user/zovi/copy", false), 0);  // destination exists
  EXPECT_EQ(YraFileUT::copyFiles("/user/zovi/a/f2", "/user/zovi/x", false), yra::result::kNotADirectory);

  ASSERT_EQ(YraFileUT::moveFiles("/user/zovi/copy", "/user/zovi/moved", false), 0);
  EXPECT_FALSE(exists("/user/zovi/copy"));
  EXPECT_EQ(root.read("/user/zovi/moved/f2"), "two");

  // The tree still holds b/c/deep here, so the removal has to descend before it can delete the top
  // directory.
  EXPECT_EQ(YraFileUT::removeDirUfs("/user/zovi/a"), 0);
  EXPECT_FALSE(exists("/user/zovi/a"));
  EXPECT_EQ(YraFileUT::removeDirExfat("/user/zovi/moved"), 0);
  EXPECT_FALSE(exists("/user/zovi/moved"));
  root.write("/user/zovi/single", "s");
  // removeDir also takes a plain file.
  EXPECT_EQ(YraFileUT::removeDir("/user/zovi/single"), 0);
  EXPECT_EQ(YraFileUT::removeDirUfs("/user/zovi/missing"), yra::result::kInternal);
  EXPECT_EQ(YraFileUT::Move("/user/zovi/missing", "/user/zovi/x"), yra::result::kInternal);
}

TEST_F(Files, TruncateAndPreallocate) {
  // Neither file exists yet in this test, so both calls must create their file as well as size it.
  ASSERT_EQ(YraFileUT::truncate("/user/zovi/t.bin", 4096), 0);
  EXPECT_EQ(fs::file_size(root.local("/user/zovi/t.bin")), 4096u);
  // 1500000 is no multiple of 4096 (366 blocks make 1499136), so a size rounded to blocks would
  // fail the check.
  ASSERT_EQ(YraFileUT::truncate2("/user/zovi/p.bin", 1500000), 0);
  EXPECT_EQ(fs::file_size(root.local("/user/zovi/p.bin")), 1500000u);
}

TEST_F(Files, FreeSpaceAboveTheReserve) {
  // The reserve is 1000000000 bytes: 5000000000 free leaves 4000000000 available, and free space
  // at or below the reserve gives 0 instead of wrapping around.
  struct Case {
    uint64_t free;
    uint64_t available;
    int32_t check;
  } cases[] = {{1000000000ull, 0, yra::result::kNoFreeSpace},
               {1000000001ull, 1, 0},
               {0, 0, yra::result::kNoFreeSpace},
               {5000000000ull, 4000000000ull, 0}};
  for (const Case& c : cases) {
    host::dio::setFreeSpace(c.free);
    // The 77 makes sure that an expected 0 was really stored by the call.
    uint64_t out = 77;
    EXPECT_EQ(YraFileUT::getAvailableFreeSpace(out), 0);
    EXPECT_EQ(out, c.available);
    EXPECT_EQ(YraFileUT::CheckUserFreeSpace(), c.check);
  }
  // By default the real file system of the host root answers.
  host::dio::clearFreeSpace();
  uint64_t out = 0;
  EXPECT_EQ(YraFileUT::getAvailableFreeSpace(out), 0);
}

TEST_F(Files, FileWrapperAndOutputStream) {
  yra::YraFileEx f;
  EXPECT_EQ(f.Read(nullptr, 1, nullptr), yra::result::kFileNotOpen);
  EXPECT_EQ(f.Sync(), yra::result::kFileNotOpen);
  EXPECT_EQ(f.Close(), 0);
  ASSERT_EQ(f.Create("/user/zovi/out.bin"), 0);
  EXPECT_EQ(modeOf("/user/zovi/out.bin"), 0600u);
  f.Close();

  yra::YraOutputStream s;
  EXPECT_FALSE(s.CanSeek());
  // Until a file is opened the stream accepts no bytes, so even one byte is a short write.
  EXPECT_EQ(s.Write("x", 1), yra::result::kStreamShortWrite);
  EXPECT_EQ(s.SeekSet(0), yra::result::kStreamNoSeek);
  EXPECT_EQ(s.OpenLocalFile(""), yra::result::kInvalidArgument);
  // A file that cannot be opened is a failure, and the null sink stays.
  EXPECT_NE(s.OpenLocalFile("/user/zovi/missing.bin"), 0);
  EXPECT_FALSE(s.CanSeek());
  // Opening needs the file that f.Create left behind above.
  ASSERT_EQ(s.OpenLocalFile("/user/zovi/out.bin"), 0);
  EXPECT_TRUE(s.CanSeek());
  EXPECT_EQ(s.Write("hello", 5), 0);
  // Writing after the seek overwrites in place: offset 1 turns from e to E and the rest of hello
  // stays.
  EXPECT_EQ(s.SeekSet(1), 0);
  EXPECT_EQ(s.Write("E", 1), 0);
  EXPECT_EQ(s.Sync(), 0);
  EXPECT_EQ(s.Close(), 0);
  EXPECT_EQ(root.read("/user/zovi/out.bin"), "hEllo");
}

// The package download's block write: one write of an existing file through the host
// layer, whose fault harness reaches it; a short or failed write is the block's failure.
TEST_F(Files, BlockWritesOfAnExistingFile) {
  yra::YraFileEx f;
  EXPECT_EQ(f.OpenExisting(nullptr), yra::result::kInvalidArgument);
  EXPECT_EQ(f.OpenExisting(""), yra::result::kInvalidArgument);
  // The low bits are the error number: 2 is ENOENT here, and 0x1c further down is 28, ENOSPC.
  EXPECT_EQ(f.OpenExisting("/user/zovi/missing.bin"), static_cast<int32_t>(0x80020002));
  EXPECT_FALSE(exists("/user/zovi/missing.bin"));
  root.write("/user/zovi/pkg.bin", "0123456789");
  ASSERT_EQ(f.OpenExisting("/user/zovi/pkg.bin"), 0);
  EXPECT_EQ(root.read("/user/zovi/pkg.bin"), "0123456789");  // neither truncated nor created
  ASSERT_EQ(f.SeekSet(4), 0);
  EXPECT_EQ(f.WriteBlock("ab", 2), 0);
  host::fault::arm("write", host::fault::kAnyCmd, 1, ENOSPC);
  EXPECT_EQ(f.WriteBlock("cd", 2), static_cast<int32_t>(0x8002001c));
  EXPECT_EQ(f.Sync(), 0);
  // Offsets 4 and 5 took ab; the failed block left 6 and 7 as they were.
  EXPECT_EQ(root.read("/user/zovi/pkg.bin"), "0123ab6789");
  EXPECT_EQ(f.Close(), 0);
  EXPECT_EQ(f.WriteBlock("x", 1), yra::result::kFileNotOpen);
}

TEST_F(Files, PathsStayBelowTheHostRoot) {
  // A system path that climbs with ".." lands below the host root, never beside it.
  ASSERT_EQ(YraFileUT::CreateFile("/user/zovi/../../../../escape"), 0);
  EXPECT_TRUE(exists("/escape"));
  EXPECT_FALSE(fs::exists(fs::path(root.path()).parent_path() / "escape"));
}

TEST_F(Files, ErrorsInTheSystemsNumbering) {
  // Linux and the device number "directory not empty" differently (39 and 66).
  root.write("/user/zovi/full/x", "x");
  ASSERT_EQ(YraFileUT::CreateDirectory("/user/zovi/other"), 0);
  // 0x42 is 66, the device's number; an untranslated Linux 39 would end in 0x27.
  EXPECT_EQ(YraFileUT::rename("/user/zovi/other", "/user/zovi/full"), static_cast<int32_t>(0x80020042));
  yra::YraFileEx f;
  EXPECT_EQ(f.Open("/user/zovi/missing", O_RDONLY), static_cast<int32_t>(0x80020002));
  // An injected failure arrives translated the same way.
  host::fault::arm("fsync", host::fault::kAnyCmd, 1, ENOTEMPTY);
  ASSERT_EQ(f.Create("/user/zovi/synced"), 0);
  EXPECT_EQ(f.Sync(), static_cast<int32_t>(0x80020042));
}
