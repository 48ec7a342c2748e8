/*
 * Exercises directory reading, creation and removal against a real file system below a
 * ScratchRoot. The tests build a tree first, then pass paths such as /user/d to Dir unchanged,
 * while root.host gives the matching host path for direct calls such as symlink and stat. Outcomes
 * are checked by return code and, for changes, by what is left on disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <map>
#include <string>

#include "kiv/dir.h"
#include "kiv/result.h"
#include "scratch_root.h"

using kiv::Dir;
using kiv::DirEnt;

TEST(KivDir, ReadsEveryEntryWithItsType) {
  ScratchRoot root;
  root.mkdir("/user/d/sub");
  root.write("/user/d/file", "x");
  ASSERT_EQ(symlink("file", root.host("/user/d/link").c_str()), 0);
  // A FIFO is neither directory, regular file nor link, so it has to come back as kOther.
  ASSERT_EQ(mkfifo(root.host("/user/d/fifo").c_str(), 0600), 0);

  Dir dir;
  DirEnt entry;
  EXPECT_EQ(dir.Read(&entry), kiv::result::kDirCannotOpen);  // closed
  EXPECT_EQ(dir.Open("/user/missing"), kiv::result::kDirCannotOpen);
  EXPECT_EQ(dir.Open(nullptr), kiv::result::kDirCannotOpen);
  ASSERT_EQ(dir.Open("/user/d"), 0);
  EXPECT_EQ(dir.Read(nullptr), kiv::result::kDirCannotOpen);
  // Directory order is unspecified; collecting into a map makes the comparison independent of it.
  // The "." and ".." entries are expected too.
  std::map<std::string, int32_t> seen;
  while (dir.Read(&entry) == 0) seen[entry.name] = entry.type;
  EXPECT_EQ(seen, (std::map<std::string, int32_t>{{".", DirEnt::kDirectory},
                                                  {"..", DirEnt::kDirectory},
                                                  {"sub", DirEnt::kDirectory},
                                                  {"file", DirEnt::kFile},
                                                  {"link", DirEnt::kSymbolicLink},
                                                  {"fifo", DirEnt::kOther}}));
  // The end is sticky: further reads repeat this code until Close, after which the object reports
  // kDirCannotOpen again.
  EXPECT_EQ(dir.Read(&entry), kiv::result::kDirNoMoreEntry);
  EXPECT_EQ(dir.Read(&entry), kiv::result::kDirNoMoreEntry);
  dir.Close();
  EXPECT_EQ(dir.Read(&entry), kiv::result::kDirCannotOpen);
  dir.Close();  // closing twice is harmless
}

TEST(KivDir, CreatesOneLevelOrWholePaths) {
  ScratchRoot root;
  root.mkdir("/user");
  // Permission bits of new directories depend on the process-wide umask, so it is fixed here and
  // restored at the end. The modes expected below contain no bit of 022 and pass through
  // unchanged.
  const mode_t oldMask = umask(022);
  EXPECT_EQ(Dir::Create("/user/one"), 0);
  EXPECT_EQ(Dir::Create("/user/one"), -1);           // exists
  EXPECT_EQ(Dir::Create("/user/no/such/parent"), -1);
  // 0200755 is bit 16 plus 0755; dropping that bit leaves the 0755 checked below.
  EXPECT_EQ(Dir::Create("/user/mode", 0200755), 0);  // only the low 16 bits count
  struct stat st;
  ASSERT_EQ(stat(root.host("/user/one").c_str(), &st), 0);
  // Created without a mode argument, so this is the default. The mask strips the file type from
  // st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(root.host("/user/mode").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // The rows share one tree and depend on their order: the second needs what the first created.
  // mustExist is checked even for a result of -1, because there the final create fails on a
  // directory that already exists.
  struct Case {
    const char* path;
    int32_t result;
    const char* mustExist;
  } cases[] = {
      {"/user/a/b/c", 0, "/user/a/b/c"},       // a is created here, b and c below
      {"/user/a/b/c/d", 0, "/user/a/b/c/d"},   // a, b and c already there
      {"/user/x/y/z/", -1, "/user/x/y/z"},     // the last directory exists by the final call
      {"/user/a", -1, "/user/a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Dir::CreateRecursive(c.path), c.result) << c.path;
    EXPECT_TRUE(Dir::IsDirectory(c.mustExist)) << c.path;
  }
  EXPECT_EQ(Dir::CreateRecursive(""), -1);
  EXPECT_EQ(Dir::CreateRecursive(nullptr), -1);
  EXPECT_EQ(Dir::CreateRecursive("/user/m/n", 0750), 0);
  ASSERT_EQ(stat(root.host("/user/m/n").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  umask(oldMask);
}

TEST(KivDir, RemovesFilesAndEmptyDirectories) {
  ScratchRoot root;
  root.mkdir("/user/full/inner");
  root.mkdir("/user/empty");
  root.write("/user/file", "data");
  EXPECT_EQ(Dir::Remove(nullptr), kiv::result::kDirCannotOpen);
  // A missing path counts as success, unlike a null one.
  EXPECT_EQ(Dir::Remove("/user/missing"), 0);
  EXPECT_EQ(Dir::Remove("/user/file"), 0);
  EXPECT_FALSE(root.exists("/user/file"));
  EXPECT_EQ(Dir::Remove("/user/empty"), 0);
  EXPECT_FALSE(root.exists("/user/empty"));
  // A directory with content is refused, and the content has to survive.
  EXPECT_EQ(Dir::Remove("/user/full"), -1);
  EXPECT_TRUE(root.exists("/user/full/inner"));

  EXPECT_TRUE(Dir::IsExist("/user/full"));
  EXPECT_TRUE(Dir::IsDirectory("/user/full"));
  root.write("/user/f", "");
  EXPECT_TRUE(Dir::IsExist("/user/f"));
  EXPECT_FALSE(Dir::IsDirectory("/user/f"));
  EXPECT_FALSE(Dir::IsExist("/user/none"));
  EXPECT_FALSE(Dir::IsDirectory(nullptr));
}

TEST(KivDir, RemoveRecursiveTakesTheWholeTree) {
  ScratchRoot root;
  // Files at three depths plus an empty directory: a directory can only be removed once its
  // children are gone, so the removal has to work from the bottom up.
  root.mkdir("/user/zovi/task/00000001/deeper/deepest");
  root.mkdir("/user/zovi/task/00000001/empty");
  root.write("/user/zovi/task/00000001/f0.pdb", "a");
  root.write("/user/zovi/task/00000001/deeper/d0.pdb", "b");
  root.write("/user/zovi/task/00000001/deeper/deepest/d1.pdb", "c");
  // A sibling of the removed directory, to show that nothing beside the named root is touched.
  root.write("/user/zovi/task/keep", "k");

  EXPECT_EQ(Dir::RemoveRecursive("/user/zovi/missing"), 0);
  EXPECT_EQ(Dir::RemoveRecursive(nullptr), kiv::result::kDirCannotOpen);
  EXPECT_EQ(Dir::RemoveRecursive("/user/zovi/task/00000001"), 0);
  EXPECT_FALSE(root.exists("/user/zovi/task/00000001"));
  EXPECT_EQ(root.read("/user/zovi/task/keep"), "k");

  // A plain file is removed like Remove.
  EXPECT_EQ(Dir::RemoveRecursive("/user/zovi/task/keep"), 0);
  EXPECT_FALSE(root.exists("/user/zovi/task/keep"));
  // A very deep tree does not grow the call stack.
  std::string deep = "/user/deep";
  // The path grows to 10 + 200 * 2 = 410 characters below the scratch root, so depth is what is
  // tested rather than path length.
  for (int i = 0; i < 200; ++i) deep += "/d";
  root.mkdir(deep);
  root.write(deep + "/leaf", "x");
  EXPECT_EQ(Dir::RemoveRecursive("/user/deep"), 0);
  EXPECT_FALSE(root.exists("/user/deep"));
}

TEST(KivDir, RemoveRecursiveNeverLeavesTheTreeThroughALink) {
  ScratchRoot root;
  // Outside the tree: a directory with content and a file.
  root.mkdir("/outside/dir/sub");
  root.write("/outside/dir/precious", "keep me");
  root.write("/outside/dir/sub/also", "keep me too");
  root.write("/outside/file", "keep");
  root.mkdir("/user/tree/inner");
  root.write("/user/tree/inner/own", "gone");
  // Links inside the tree, absolute and relative, to a directory and to a file, and one
  // that dangles.
  ASSERT_EQ(symlink(root.host("/outside/dir").c_str(), root.host("/user/tree/abs_dir").c_str()), 0);
  // A relative target resolves from the directory holding the link: three steps up from
  // /user/tree/inner is the scratch root.
  ASSERT_EQ(symlink("../../../outside/dir", root.host("/user/tree/inner/rel_dir").c_str()), 0);
  ASSERT_EQ(symlink(root.host("/outside/file").c_str(), root.host("/user/tree/file_link").c_str()), 0);
  ASSERT_EQ(symlink("/nowhere/at/all", root.host("/user/tree/dangling").c_str()), 0);

  EXPECT_EQ(Dir::RemoveRecursive("/user/tree"), 0);
  EXPECT_FALSE(root.exists("/user/tree"));
  // Reading the contents back shows that the links themselves were removed and not followed.
  EXPECT_EQ(root.read("/outside/dir/precious"), "keep me");
  EXPECT_EQ(root.read("/outside/dir/sub/also"), "keep me too");
  EXPECT_EQ(root.read("/outside/file"), "keep");

  // A root that is itself a link: the link goes, its target stays.
  ASSERT_EQ(symlink(root.host("/outside/dir").c_str(), root.host("/user/rootlink").c_str()), 0);
  EXPECT_EQ(Dir::RemoveRecursive("/user/rootlink"), 0);
  EXPECT_FALSE(root.exists("/user/rootlink"));
  EXPECT_EQ(root.read("/outside/dir/precious"), "keep me");
}
