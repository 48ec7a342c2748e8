/*
 * Runs the test program a second time as a child process and checks what survives the child's
 * death. killHolder passes the report's file name to the child through an environment variable,
 * and holderReport in the child opens that file. The child writes one line for each thing it made,
 * then a closing mark that tells the polling parent it may kill. The lines then go to allGone,
 * which looks each one up in /proc or the file system until none is left.
 */
#include "testing/holder.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "host/peers.h"
#include "testing/wait.h"

namespace oxa::test {
namespace {

constexpr const char* kReportVariable = "OXA_TEST_HOLDER_REPORT";
constexpr const char* kReady = "ready";

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A process has ended once it is gone or a zombie nobody reaped.
bool ended(pid_t pid) {
  // The stat line reads "pid (name) state ...", and the name may itself hold spaces or
  // parentheses. With "12 (a) b) Z 1" the search from the end finds the parenthesis after b, and
  // the state is two characters on.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link whose target is gone still counts as left.
  return ::lstat(path.c_str(), &st) == 0;
}

// What of the report is still there.
std::string leftOf(const std::vector<std::string>& report) {
  std::string left;
  for (const std::string& line : report) {
    // Only the first space splits the line, so a path with spaces stays whole: "path /tmp/a b"
    // gives "/tmp/a b".
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string kind = line.substr(0, space);
    const std::string what = line.substr(space + 1);
    const bool there = kind == "pid"     ? !ended(static_cast<pid_t>(std::atol(what.c_str())))
                       : kind == "path"  ? exists(what)
                       : kind == "netns" ? exists("/run/netns/" + what)
                                         : false;
    if (there) left += line + "; ";
  }
  return left;
}

}  // namespace

std::FILE* holderReport() {
  const char* path = std::getenv(kReportVariable);
  return path == nullptr ? nullptr : std::fopen(path, "w");
}

void reportPid(std::FILE* report, pid_t pid) { std::fprintf(report, "pid %d\n", static_cast<int>(pid)); }
void reportPath(std::FILE* report, const std::string& path) { std::fprintf(report, "path %s\n", path.c_str()); }
void reportNetns(std::FILE* report, const std::string& name) { std::fprintf(report, "netns %s\n", name.c_str()); }

void holdUntilKilled(std::FILE* report) {
  std::fprintf(report, "%s\n", kReady);
  // Closing flushes the buffered lines; without it the parent might not see the mark while this
  // process waits.
  std::fclose(report);
  // pause returns after a handled signal, hence the loop.
  for (;;) ::pause();
}

std::vector<std::string> killHolder(const std::string& filter, int signal) {
  const std::string report = host::peers::makeTempFolder("oxa-holder-");
  if (report.empty()) return {};
  const std::string file = report + "/report";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kReportVariable) + "=" + file);
  host::peers::Spawn how;
  how.argv = {"/proc/self/exe", "--gtest_filter=" + filter};
  how.env = &env;
  const pid_t holder = host::peers::start(how);
  std::vector<std::string> got;
  if (holder > 0 && eventually([&] {
        got = lines(file);
        return !got.empty() && got.back() == kReady;
      })) {
    got.pop_back();
  } else {
    // An unfinished report is dropped, so that a caller does not take it for a complete one.
    got.clear();
  }
  // A holder that never got ready is killed and reaped too.
  if (holder > 0) {
    ::kill(holder, signal);  // the holder alone: its peers are in groups of their own
    host::peers::reap(holder);
  }
  host::peers::removeTempFolder(report);
  return got;
}

bool allGone(const std::vector<std::string>& report, std::string* left) {
  // The janitor acts once the holder's end has closed its pipe.
  const bool gone = eventually([&] { return leftOf(report).empty(); });
  if (left) *left = leftOf(report);
  return gone;
}

::testing::AssertionResult killedHolderLeavesNothing(const std::string& filter, size_t reported) {
  for (int sig : {SIGKILL, SIGTERM}) {
    const char* name = sig == SIGKILL ? "SIGKILL" : "SIGTERM";
    const std::vector<std::string> held = killHolder(filter, sig);
    // Too short a report must fail here, since allGone is true at once for an empty one.
    if (held.size() < reported) {
      return ::testing::AssertionFailure() << "the holder reported " << held.size() << " lines before " << name;
    }
    std::string left;
    if (!allGone(held, &left)) return ::testing::AssertionFailure() << "left behind after " << name << ": " << left;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace oxa::test
