// Checks that what a test program starts and leaves (host/peers.h) ends with it: the
// program runs again as a holder, a case of its own that starts peers, makes folders and
// namespaces and reports them; the holder is killed, and what it reported must go.
//
//   TEST(NginxHolder, Holds) {                 // the holder case
//     std::FILE* report = oxa::test::holderReport();
//     if (report == nullptr) GTEST_SKIP() << "run by the kill tests";
//     ...start the peer...
//     oxa::test::reportPid(report, pid);
//     oxa::test::holdUntilKilled(report);
//   }
//   TEST(Nginx, EndsWithItsProgram) {
//     EXPECT_TRUE(oxa::test::killedHolderLeavesNothing("NginxHolder.Holds", 2));
//   }
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace oxa::test {

// In the holder case: the report to write (null when the program does not run as one).
std::FILE* holderReport();
// Report lines: a process that must end, a path that must go, a network namespace that
// must be deleted.
void reportPid(std::FILE* report, pid_t pid);
void reportPath(std::FILE* report, const std::string& path);
void reportNetns(std::FILE* report, const std::string& name);
// Says the report is complete and waits to be killed.
[[noreturn]] void holdUntilKilled(std::FILE* report);

// Runs this program again with only the holder case of filter, waits until its report is
// complete, kills it with the signal and reaps it; the report's lines (empty when the
// holder did not report in time).
std::vector<std::string> killHolder(const std::string& filter, int signal);
// True once nothing of the report is left (processes ended, paths and namespaces gone);
// false, with what is left in *left, once the guard has passed.
bool allGone(const std::vector<std::string>& report, std::string* left = nullptr);
// The holder case of filter, killed with SIGKILL and then (run again) with SIGTERM,
// reported at least that many lines each time and left nothing of them.
::testing::AssertionResult killedHolderLeavesNothing(const std::string& filter, size_t reported);

}  // namespace oxa::test
