/*
 * Builds two joined network namespaces by running ip commands through the shell, then moves the
 * calling thread into the client one with setns. A failed step leaves ok_ false, and the
 * destructor still runs and clears up a half-built state. Each namespace is registered with
 * host::peers once it exists and withdrawn when it is deleted here.
 */
#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "host/peers.h"

namespace oxa::test {
namespace {

std::atomic<int> gCounter{0};

// Gives the command's exit code, so a status of 0x300 becomes 3, or -1 when the shell was killed
// by a signal or system() failed.
int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes them, adds an escaped quote
      // and reopens: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

// OXA_TEST_NO_NAMESPACES (set by the run of the cross-built tree under a user-mode emulator,
// which translates only part of the kernel's network interface) leaves these tests out.
bool namespacesAvailable() {
  if (const char* off = std::getenv("OXA_TEST_NO_NAMESPACES"); off != nullptr && *off != '\0') return false;
  return ::geteuid() == 0 && shell("ip netns list >/dev/null 2>&1") == 0;
}

NetNs::NetNs(const std::string& tag) {
  // The pid separates test processes and the counter separates objects: pid 1234, tag ppp and
  // count 0 give oxa1234_ppp0c and oxa1234_ppp0p.
  const std::string base = "oxa" + std::to_string(::getpid()) + "_" + tag + std::to_string(gCounter++);
  client_ = base + "c";
  peer_ = base + "p";
  if (!namespacesAvailable()) return;
  if (shell("ip netns add " + client_) != 0) return;
  host::peers::deleteNetnsAtEnd(client_);
  if (shell("ip netns add " + peer_) != 0) {
    host::peers::netnsDeletedByOwner(client_);
    shell("ip netns del " + client_);
    return;
  }
  host::peers::deleteNetnsAtEnd(peer_);
  const bool linked = shell("ip -n " + client_ + " link add eth0 type veth peer name peer0 netns " + peer_) == 0 &&
                      shell("ip -n " + client_ + " link set lo up") == 0 &&
                      shell("ip -n " + peer_ + " link set lo up") == 0 &&
                      shell("ip -n " + peer_ + " addr add 10.77.0.1/24 dev peer0") == 0 &&
                      shell("ip -n " + peer_ + " link set peer0 up") == 0;
  // The network namespace is a property of the thread, so the current one is saved before setns;
  // the destructor must run on this same thread to restore it.
  originalNs_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const std::string path = "/var/run/netns/" + client_;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!linked || originalNs_ < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  ::close(fd);
  ok_ = true;
}

NetNs::~NetNs() {
  for (pid_t pid : children_) host::peers::stop(pid);  // nothing for those the test stopped
  if (originalNs_ >= 0) {
    ::setns(originalNs_, CLONE_NEWNET);
    ::close(originalNs_);
  }
  // What is left in the namespaces: programs that went to the background (a daemon, a
  // client started with "&"), never this process.
  const std::string self = std::to_string(::getpid());
  for (const std::string& name : {client_, peer_}) {
    // grep -x compares whole lines, so own pid 123 does not spare a leftover 1234; xargs -r skips
    // kill when the list is empty.
    shell("ip netns pids " + name + " 2>/dev/null | grep -vx " + self + " | xargs -r kill -9");
    host::peers::netnsDeletedByOwner(name);
    shell("ip netns del " + name + " 2>/dev/null");
  }
  for (const std::string& path : files_) {
    ::unlink(path.c_str());
    host::peers::removedByOwner(path);
  }
}

// Quoting keeps the command a single argument of the inner sh, so its pipes and redirections run
// inside the namespace.
int NetNs::run(const std::string& command, bool inPeer) const {
  return shell("ip netns exec " + (inPeer ? peer_ : client_) + " sh -c " + quote(command));
}

std::string NetNs::output(const std::string& command, bool inPeer) const {
  const std::string full = "ip netns exec " + (inPeer ? peer_ : client_) + " sh -c " + quote(command);
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

pid_t NetNs::spawnPeer(const std::vector<std::string>& argv) {
  host::peers::Spawn how;
  how.argv = {"ip", "netns", "exec", peer_};
  how.argv.insert(how.argv.end(), argv.begin(), argv.end());
  const pid_t pid = host::peers::start(how);
  if (pid > 0) children_.push_back(pid);
  return pid;
}

void NetNs::removeWhenGone(const std::string& path) {
  files_.push_back(path);
  host::peers::removeAtEnd(path);
}

bool NetNs::addLink(const std::string& clientName, const std::string& peerName) {
  // Only the peer end is brought up here; clientName stays down until the caller raises it.
  return shell("ip -n " + client_ + " link add " + clientName + " type veth peer name " + peerName + " netns " +
               peer_) == 0 &&
         shell("ip -n " + peer_ + " link set " + peerName + " up") == 0;
}

}  // namespace oxa::test
