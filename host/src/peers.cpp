#include "host/peers.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

namespace host::peers {
namespace {

// The janitor's stream and the peers this program started and has not reaped yet. Never
// destroyed: static objects that go at exit still say what they removed.
struct State {
  std::mutex lock;
  int janitor = -1;       // this program's end of the stream; -1 before the first registration
  bool tried = false;     // the janitor was started, or could not be
  std::set<pid_t> live;   // started, not yet reaped
  std::map<std::string, std::string> netns;  // registered namespaces: name, "name inode"
};

State& state() {
  static State* s = new State;
  return *s;
}

// In a child before its exec: the signals that stop a program ignored (SIG_IGN) or as
// they are by default (SIG_DFL), and none blocked, whatever the program had.
void handleStopSignals(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The janitor, in a session of its own (out of the program's process group and terminal)
// and, where it may, in the namespaces of this machine's first process, so that it is in
// none of the test's network namespaces and sees the temporary folders without the mounts
// a test made over them (its script is opened before, and read as /dev/fd/3). Double
// forked: it is no child of the program, so whatever ends the program's tree of processes
// does not end it. Its input is a stream socket, not a pipe: a janitor that died takes
// the program's lines with an error, never with SIGPIPE. Only async-signal-safe calls
// after the fork.
int startJanitor() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  const pid_t middle = ::fork();
  if (middle < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  if (middle == 0) {
    ::setsid();
    const pid_t janitor = ::fork();
    if (janitor != 0) ::_exit(janitor < 0 ? 1 : 0);
    const int script = ::open(OXA_PEER_JANITOR, O_RDONLY | O_CLOEXEC);
    if (script < 0) ::_exit(1);
    const int mountNs = ::open("/proc/1/ns/mnt", O_RDONLY | O_CLOEXEC);
    const int netNs = ::open("/proc/1/ns/net", O_RDONLY | O_CLOEXEC);
    if (mountNs >= 0 && ::setns(mountNs, CLONE_NEWNS) == 0) (void)!::chdir("/");
    if (netNs >= 0) ::setns(netNs, CLONE_NEWNET);
    ::dup2(fds[0], 0);
    ::dup2(script, 3);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // Nothing else of the program's: a pipe or socket it holds must end when the program
    // lets go of it.
    if (::close_range(4, ~0u, 0) != 0) {
      for (int fd = 4; fd < 1024; ++fd) ::close(fd);
    }
    handleStopSignals(SIG_IGN);
    ::execl("/bin/sh", "sh", "/dev/fd/3", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ::close(fds[1]);
    return -1;
  }
  return fds[1];
}

// Starts the janitor on first use (lock held).
void ensureJanitor(State& s) {
  if (s.tried) return;
  s.tried = true;
  s.janitor = startJanitor();
  if (s.janitor < 0) std::fprintf(stderr, "[host] no janitor: what the program leaves stays after a crash\n");
}

// One line to the janitor (lock held).
void tell(State& s, const std::string& line) {
  ensureJanitor(s);
  if (s.janitor < 0) return;
  const std::string text = line + "\n";
  // One send a line, under the lock: lines of several threads never mix.
  (void)!::send(s.janitor, text.data(), text.size(), MSG_NOSIGNAL);
}

void tell(const std::string& line) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  tell(s, line);
}

// Waits for the peer without reaping it, kills what is left of its group (the pid, a
// zombie until reaped, cannot name another group meanwhile), then reaps it.
int finish(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  tell("-group " + std::to_string(pid));
  return status;
}

bool forget(pid_t pid) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.live.erase(pid) == 1;
}

}  // namespace

pid_t start(const Spawn& how) {
  if (how.argv.empty()) return -1;
  // Everything the child needs is ready before the fork: it only makes system calls.
  std::vector<char*> argv;
  for (const std::string& a : how.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (how.env) {
    for (const std::string& e : *how.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  const char* dir = how.dir.empty() ? nullptr : how.dir.c_str();
  const pid_t parent = ::getpid();
  State& s = state();
  // Held across the fork, so that the janitor hears of the group before anything can end
  // the program (a registration of another thread waits meanwhile).
  std::lock_guard<std::mutex> g(s.lock);
  ensureJanitor(s);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, how.deathSignal);
    // The program may have ended before the death signal was set.
    if (::getppid() != parent) ::_exit(127);
    if (how.in >= 0) ::dup2(how.in, 0);
    if (how.out >= 0) ::dup2(how.out, 1);
    if (how.err >= 0) ::dup2(how.err, 2);
    if (dir && ::chdir(dir) != 0) ::_exit(126);
    handleStopSignals(SIG_DFL);
    if (how.env) {
      ::execvpe(argv[0], argv.data(), envp.data());
    } else {
      ::execvp(argv[0], argv.data());
    }
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // as the child does: whichever runs first
  s.live.insert(pid);
  tell(s, "+group " + std::to_string(pid));
  return pid;
}

pid_t start(const std::vector<std::string>& argv) {
  Spawn how;
  how.argv = argv;
  return start(how);
}

pid_t startForFirstLine(Spawn how, std::string* line) {
  line->clear();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  how.out = fds[1];
  const pid_t pid = start(how);
  ::close(fds[1]);
  char c = 0;
  while (pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') line->push_back(c);
  ::close(fds[0]);
  return pid;
}

int stop(pid_t pid, int signal) {
  if (!forget(pid)) return -1;
  ::kill(-pid, signal);
  return finish(pid);
}

int reap(pid_t pid) {
  if (!forget(pid)) return -1;
  return finish(pid);
}

pid_t forkCopy() {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
  }
  return pid;
}

void removeAtEnd(const std::string& path) { tell("+path " + path); }
void removedByOwner(const std::string& path) { tell("-path " + path); }

std::string makeTempFolder(const std::string& prefix) {
  std::string path = "/tmp/" + prefix + "XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return {};
  removeAtEnd(path);
  return path;
}

void removeTempFolder(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  removedByOwner(path);
}

void deleteNetnsAtEnd(const std::string& name) {
  // The janitor finds the processes in the namespace by its handle's inode, whatever the
  // mounts it sees.
  struct stat st {};
  if (::stat(("/run/netns/" + name).c_str(), &st) != 0) return;
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  const std::string entry = name + " " + std::to_string(st.st_ino);
  s.netns[name] = entry;
  tell(s, "+netns " + entry);
}

void netnsDeletedByOwner(const std::string& name) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  const auto it = s.netns.find(name);
  if (it == s.netns.end()) return;
  tell(s, "-netns " + it->second);
  s.netns.erase(it);
}

}  // namespace host::peers
