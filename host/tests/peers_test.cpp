// What a test program starts and leaves ends with it, however it ends: a holder (this
// program again) starts a peer that starts a process of its own, makes a temporary
// folder and a host root, and a network namespace with a program gone to the background
// in it; killed with SIGKILL or SIGTERM, it leaves none of them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "host/peers.h"
#include "host/temp_root.h"
#include "testing/holder.h"
#include "testing/wait.h"

namespace {

bool namespacesAvailable() {
  if (const char* off = std::getenv("OXA_TEST_NO_NAMESPACES"); off != nullptr && *off != '\0') return false;
  return ::geteuid() == 0 && std::system("ip netns list >/dev/null 2>&1") == 0;
}

std::string readLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(PeersHolder, Holds) {
  std::FILE* report = oxa::test::holderReport();
  if (report == nullptr) GTEST_SKIP() << "run by the kill tests of PeersEndWithTheProgram";
  const std::string folder = host::peers::makeTempFolder("oxa-peers-holder-");
  ASSERT_FALSE(folder.empty());
  oxa::test::reportPath(report, folder);
  // A peer that starts a process of its own, which stays in the peer's group.
  const std::string child = folder + "/child.pid";
  const pid_t peer =
      host::peers::start({"/bin/sh", "-c", "sleep 1000 & echo $! > " + child + "; exec sleep 1000"});
  ASSERT_GT(peer, 0);
  ASSERT_TRUE(oxa::test::eventually([&] { return !readLine(child).empty(); }));
  oxa::test::reportPid(report, peer);
  oxa::test::reportPid(report, std::atoi(readLine(child).c_str()));
  // A host root, left to the janitor (the destructor never runs).
  auto* root = new host::TempRoot();
  oxa::test::reportPath(report, root->path());
  // A namespace with a program that went to the background in it, in a session of its
  // own: no peer of ours, only the namespace holds it.
  if (namespacesAvailable()) {
    const std::string name = "oxa" + std::to_string(::getpid()) + "_holder";
    ASSERT_EQ(std::system(("ip netns add " + name).c_str()), 0);
    host::peers::deleteNetnsAtEnd(name);
    oxa::test::reportNetns(report, name);
    const std::string daemon = folder + "/daemon.pid";
    const std::string background = "sleep 1000 >/dev/null 2>&1 & echo $! > " + daemon;
    ASSERT_EQ(std::system(("ip netns exec " + name + " setsid sh -c '" + background + "'").c_str()), 0);
    oxa::test::reportPid(report, std::atoi(readLine(daemon).c_str()));
  }
  oxa::test::holdUntilKilled(report);
}

TEST(PeersEndWithTheProgram, KilledBySigkillOrSigterm) {
  EXPECT_TRUE(oxa::test::killedHolderLeavesNothing("PeersHolder.Holds", 4));
}

// A peer the test stops ends with whatever it started, even what ignores the signal; a
// stopped peer is no peer any more.
TEST(PeersEndWithTheProgram, StopEndsThePeersGroup) {
  const std::string folder = host::peers::makeTempFolder("oxa-peers-stop-");
  ASSERT_FALSE(folder.empty());
  const std::string child = folder + "/child.pid";
  const pid_t peer =
      host::peers::start({"/bin/sh", "-c", "(trap '' HUP; exec sleep 1000) & echo $! > " + child + "; wait"});
  ASSERT_GT(peer, 0);
  ASSERT_TRUE(oxa::test::eventually([&] { return !readLine(child).empty(); }));
  const pid_t grandchild = std::atoi(readLine(child).c_str());
  const int status = host::peers::stop(peer, SIGHUP);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
  EXPECT_TRUE(oxa::test::allGone({"pid " + std::to_string(grandchild)}));
  EXPECT_EQ(host::peers::stop(peer), -1);
  EXPECT_EQ(host::peers::reap(peer), -1);
  host::peers::removeTempFolder(folder);
  EXPECT_TRUE(oxa::test::allGone({"path " + folder}));
}

}  // namespace
