/*
 * Thread services on top of glibc and /proc: names, live task listings, affinity masks and waits
 * with a deadline. The kernel keeps only 15 characters of a thread name, so a longer copy lives in
 * a map guarded by g_lock, and name() answers from that map. Listings and counts see the kernel's
 * short names instead. The timed waits measure their deadline on the host clock, which need not
 * run like the real one, so they sleep in short real slices and look at the host clock again after
 * each.
 */
#include "host/threads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>

#include "host/clock.h"

namespace host::threads {
namespace {

constexpr size_t kLinuxNameMax = 15;
constexpr size_t kSystemNameMax = 19;

// Guards g_names and g_processName. It is not recursive, so code holding it must not call
// keepName(), forgetName() or name().
std::mutex g_lock;
std::map<pthread_t, std::string>* g_names = nullptr;
std::string* g_processName = nullptr;

// The caller holds g_lock. The map is made on first use and not deleted here, so threads that
// still run while static objects are destroyed can use it.
std::map<pthread_t, std::string>& names() {
  if (g_names == nullptr) g_names = new std::map<pthread_t, std::string>();
  return *g_names;
}

std::string cut(const char* name, size_t max) {
  size_t n = strnlen(name, max);
  return std::string(name, n);
}

// A real-clock deadline for one polling slice of a virtual wait.
timespec sliceDeadline(clockid_t clk, uint64_t virtualRemainingUs) {
  uint64_t slice = host::clock::realSliceUs(virtualRemainingUs);
  timespec ts{};
  clock_gettime(clk, &ts);
  // The slice can push the nanoseconds past one second, which the timed calls reject with EINVAL,
  // so the excess is carried. With tv_nsec 999000000 and a slice of 2000 us the sum is 1001000000:
  // one second more and 1000000 ns.
  uint64_t ns = static_cast<uint64_t>(ts.tv_nsec) + slice * 1000;
  ts.tv_sec += static_cast<time_t>(ns / 1000000000ull);
  ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
  return ts;
}

// The kernel's per-task flag of a task that has begun to exit.
constexpr unsigned long kTaskExiting = 0x4;

// The state letter and the flags of the task listed at taskDir; false when it is gone.
bool readStat(const std::string& taskDir, char* state, unsigned long* flags) {
  std::string stat;
  if (FILE* f = std::fopen((taskDir + "/stat").c_str(), "r")) {
    char buf[512] = {};
    if (std::fgets(buf, sizeof buf, f) != nullptr) stat = buf;
    std::fclose(f);
  }
  // "pid (comm) state ppid pgrp session tty tpgid flags ...": the name may hold blanks
  // and parentheses, the fields after its last ')' do not.
  const size_t close = stat.rfind(')');
  return close != std::string::npos &&
         std::sscanf(stat.c_str() + close + 1, " %c %*d %*d %*d %*d %*d %lu", state, flags) == 2;
}

// Tasks that vanish between readdir and the reads, or that have begun to exit, are left out. An
// empty result can also mean that /proc could not be opened.
std::vector<Task> listTasks() {
  std::vector<Task> tasks;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return tasks;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    FILE* f = std::fopen((dir + "/comm").c_str(), "r");
    if (f == nullptr) continue;  // gone while we looked
    char buf[32] = {};
    const bool named = std::fgets(buf, sizeof buf, f) != nullptr;
    std::fclose(f);
    char state = 0;
    unsigned long flags = 0;
    if (!named || !readStat(dir, &state, &flags) || (flags & kTaskExiting) != 0) continue;
    std::string name(buf);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    tasks.push_back(Task{std::strtol(e->d_name, nullptr, 10), std::move(name)});
  }
  ::closedir(d);
  return tasks;
}

}  // namespace

// The kernel's listing of a process's tasks resumes after the task it returned last; when
// that one exits meanwhile, it may pass over a live one. Two listings that agree are taken.
std::vector<Task> liveTasks() {
  std::vector<Task> tasks = listTasks();
  // The limit keeps this from spinning while threads come and go constantly; after 16
  // disagreements the newest listing is returned as it is.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::vector<Task> again = listTasks();
    if (again == tasks) break;
    tasks.swap(again);
  }
  return tasks;
}

// Gives '?' for a task that is gone and also for one still listed but already exiting, the same
// rule listTasks() applies.
char taskState(long tid) {
  char state = 0;
  unsigned long flags = 0;
  if (!readStat("/proc/self/task/" + std::to_string(tid), &state, &flags) || (flags & kTaskExiting) != 0) return '?';
  return state;
}

int countLive(const std::string& prefix) {
  // The listing holds names of at most 15 characters, so a longer prefix would match nothing. Once
  // cut, it also counts threads that differ only after the 15th character. An empty prefix counts
  // every live task.
  const std::string wanted = prefix.substr(0, kLinuxNameMax);
  int count = 0;
  for (const Task& t : liveTasks()) {
    if (t.name.rfind(wanted, 0) == 0) ++count;
  }
  return count;
}

long currentId() { return static_cast<long>(::syscall(SYS_gettid)); }

// On Linux the initial thread's kernel id equals the process id.
bool isMain() { return currentId() == static_cast<long>(::getpid()); }

// The longer name is recorded first and stays recorded even if the kernel call fails. That call
// refuses names over 15 characters with ERANGE, hence the cut.
int setName(pthread_t thread, const char* name) {
  if (name == nullptr) return EINVAL;
  keepName(thread, name);
  return pthread_setname_np(thread, cut(name, kLinuxNameMax).c_str());
}

void keepName(pthread_t thread, const char* name) {
  if (name == nullptr) return;
  std::string full = cut(name, kSystemNameMax);
  std::lock_guard<std::mutex> g(g_lock);
  names()[thread] = full;
}

// A pthread_t may be reused after its thread is gone, and a new thread would then inherit a name
// left in the map.
void forgetName(pthread_t thread) {
  std::lock_guard<std::mutex> g(g_lock);
  names().erase(thread);
}

// The full name is stored before the kernel is told, so an errno returned from here does not mean
// that the stored name is unchanged.
int setProcessName(const char* name) {
  if (name == nullptr) return EFAULT;
  std::string full = cut(name, kSystemNameMax);
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_processName == nullptr) g_processName = new std::string();
    *g_processName = full;
  }
  // /proc/self/comm is the initial thread's name whichever thread writes it.
  int fd = ::open("/proc/self/comm", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::string linuxName = full.substr(0, kLinuxNameMax);
  ssize_t n = ::write(fd, linuxName.data(), linuxName.size());
  int err = n < 0 ? errno : 0;
  ::close(fd);
  return err;
}

std::string name(pthread_t thread) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = names().find(thread);
  return it == names().end() ? std::string() : it->second;
}

bool mutexIsOwned(pthread_mutex_t* mutex) {
  if (mutex == nullptr) return false;
  // glibc records the owner's kernel id in the mutex (all mutex types).
  return mutex->__data.__owner == static_cast<int>(currentId());
}

// Bit n of the mask stands for CPU n: CPUs 0, 1 and 3 give 0xB. CPUs from 32 up do not fit and are
// dropped. On failure *mask is left untouched.
int getAffinity(pthread_t thread, uint32_t* mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  int rc = pthread_getaffinity_np(thread, sizeof set, &set);
  if (rc != 0) return rc;
  uint32_t m = 0;
  for (int cpu = 0; cpu < 32; ++cpu) {
    if (CPU_ISSET(cpu, &set)) m |= 1u << cpu;
  }
  *mask = m;
  return 0;
}

// A mask of 0 makes an empty CPU set, which the kernel refuses with EINVAL.
int setAffinity(pthread_t thread, uint32_t mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = 0; cpu < 32; ++cpu) {
    if (mask & (1u << cpu)) CPU_SET(cpu, &set);
  }
  return pthread_setaffinity_np(thread, sizeof set, &set);
}

int attrGetAffinity(const pthread_attr_t* attr, uint32_t* mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  int rc = pthread_attr_getaffinity_np(attr, sizeof set, &set);
  if (rc != 0) return rc;
  uint32_t m = 0;
  for (int cpu = 0; cpu < 32; ++cpu) {
    if (CPU_ISSET(cpu, &set)) m |= 1u << cpu;
  }
  *mask = m;
  return 0;
}

int attrSetAffinity(pthread_attr_t* attr, uint32_t mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = 0; cpu < 32; ++cpu) {
    if (mask & (1u << cpu)) CPU_SET(cpu, &set);
  }
  return pthread_attr_setaffinity_np(attr, sizeof set, &set);
}

int getAttr(pthread_t thread, pthread_attr_t* attr) {
  // pthread_getattr_np initialises the attribute object itself.
  pthread_attr_destroy(attr);
  return pthread_getattr_np(thread, attr);
}

// Tries the lock before looking at the clock, so a free mutex is taken even when the deadline has
// passed. A timeout of the real slice only means another round; ETIMEDOUT reaches the caller
// solely when the host clock is at or past deadlineUs. Other results, such as EDEADLK, end the
// wait at once. The two rwlock waits below work the same way.
int mutexLockUntil(pthread_mutex_t* mutex, uint64_t deadlineUs) {
  for (;;) {
    int rc = pthread_mutex_trylock(mutex);
    if (rc != EBUSY) return rc;
    uint64_t now = host::clock::monotonicUs();
    if (now >= deadlineUs) return ETIMEDOUT;
    timespec ts = sliceDeadline(CLOCK_MONOTONIC, deadlineUs - now);
    rc = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &ts);
    if (rc != ETIMEDOUT) return rc;
  }
}

int rwlockRdlockUntil(pthread_rwlock_t* lock, uint64_t deadlineUs) {
  for (;;) {
    int rc = pthread_rwlock_tryrdlock(lock);
    if (rc != EBUSY) return rc;
    uint64_t now = host::clock::monotonicUs();
    if (now >= deadlineUs) return ETIMEDOUT;
    timespec ts = sliceDeadline(CLOCK_MONOTONIC, deadlineUs - now);
    rc = pthread_rwlock_clockrdlock(lock, CLOCK_MONOTONIC, &ts);
    if (rc != ETIMEDOUT) return rc;
  }
}

int rwlockWrlockUntil(pthread_rwlock_t* lock, uint64_t deadlineUs) {
  for (;;) {
    int rc = pthread_rwlock_trywrlock(lock);
    if (rc != EBUSY) return rc;
    uint64_t now = host::clock::monotonicUs();
    if (now >= deadlineUs) return ETIMEDOUT;
    timespec ts = sliceDeadline(CLOCK_MONOTONIC, deadlineUs - now);
    rc = pthread_rwlock_clockwrlock(lock, CLOCK_MONOTONIC, &ts);
    if (rc != ETIMEDOUT) return rc;
  }
}

// Same loop, but against the host's wall clock, and with CLOCK_REALTIME slices because
// pthread_timedjoin_np measures against that clock. The subtraction is made only when now is below
// the deadline, so the cast to unsigned cannot wrap. After a return of 0 the thread is joined and
// must not be joined again.
int joinUntil(pthread_t thread, void** result, int64_t deadlineRealtimeUs) {
  for (;;) {
    int rc = pthread_tryjoin_np(thread, result);
    if (rc != EBUSY) return rc;
    int64_t now = host::clock::realtimeUs();
    if (now >= deadlineRealtimeUs) return ETIMEDOUT;
    timespec ts = sliceDeadline(CLOCK_REALTIME, static_cast<uint64_t>(deadlineRealtimeUs - now));
    rc = pthread_timedjoin_np(thread, result, &ts);
    if (rc != ETIMEDOUT) return rc;
  }
}

}  // namespace host::threads
