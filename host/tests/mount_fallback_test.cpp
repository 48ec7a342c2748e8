// The mount model when no private mount namespace can be made (here: threads already
// run when the process asks for it): partitions appear by path redirection.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "host/mounts.h"
#include "host/path.h"
#include "host/system.h"
#include "host/temp_root.h"

namespace {

TEST(MountFallback, RedirectsPathsWhenTheNamespaceIsRefused) {
  std::atomic<bool> release{false};
  std::thread running([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  const int err = host::init();
  release = true;
  running.join();
  if (host::mounts::mode() == host::mounts::Mode::kNamespace) GTEST_SKIP() << "namespace made after all";
  EXPECT_NE(err, 0);
  EXPECT_EQ(host::mounts::mode(), host::mounts::Mode::kRedirect);

  host::TempRoot root;  // mounts both partitions, by redirection
  ASSERT_TRUE(root.writeFile("/dev/da0x14.crypt/zovi/task", "tasks"));
  EXPECT_EQ(host::map("/oxa_user/zovi/task"), root.path() + "/dev/da0x14.crypt/zovi/task");
  EXPECT_EQ(root.readFile("/oxa_user/zovi/task"), "tasks");
  EXPECT_EQ(host::map("/oxa_user"), root.path() + "/dev/da0x14.crypt");
  EXPECT_EQ(host::map("/oxa_user2/x"), root.path() + "/oxa_user2/x");  // not below the mount point
  EXPECT_EQ(host::mounts::unmount("/oxa_user", 0), 0);
  EXPECT_EQ(host::map("/oxa_user/zovi/task"), root.path() + "/oxa_user/zovi/task");
  EXPECT_EQ(root.readFile("/oxa_user/zovi/task"), "");
  EXPECT_EQ(host::mounts::unmount("/oxa_user", 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
