#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace oxa::test {
namespace {

std::atomic<int> gCounter{0};

int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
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
  const std::string base = "oxa" + std::to_string(::getpid()) + "_" + tag + std::to_string(gCounter++);
  client_ = base + "c";
  peer_ = base + "p";
  if (!namespacesAvailable()) return;
  if (shell("ip netns add " + client_) != 0) return;
  if (shell("ip netns add " + peer_) != 0) {
    shell("ip netns del " + client_);
    return;
  }
  const bool linked = shell("ip -n " + client_ + " link add eth0 type veth peer name peer0 netns " + peer_) == 0 &&
                      shell("ip -n " + client_ + " link set lo up") == 0 &&
                      shell("ip -n " + peer_ + " link set lo up") == 0 &&
                      shell("ip -n " + peer_ + " addr add 10.77.0.1/24 dev peer0") == 0 &&
                      shell("ip -n " + peer_ + " link set peer0 up") == 0;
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
  for (pid_t pid : children_) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  for (const std::string& path : files_) ::unlink(path.c_str());
  if (originalNs_ >= 0) {
    ::setns(originalNs_, CLONE_NEWNET);
    ::close(originalNs_);
  }
  shell("ip netns del " + client_ + " 2>/dev/null");
  shell("ip netns del " + peer_ + " 2>/dev/null");
}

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
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    std::string ip = "ip";
    std::string netns = "netns";
    std::string exec = "exec";
    std::string name = peer_;
    args.push_back(ip.data());
    args.push_back(netns.data());
    args.push_back(exec.data());
    args.push_back(name.data());
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp("ip", args.data());
    ::_exit(127);
  }
  if (pid > 0) children_.push_back(pid);
  return pid;
}

bool NetNs::addLink(const std::string& clientName, const std::string& peerName) {
  return shell("ip -n " + client_ + " link add " + clientName + " type veth peer name " + peerName + " netns " +
               peer_) == 0 &&
         shell("ip -n " + peer_ + " link set " + peerName + " up") == 0;
}

}  // namespace oxa::test
