/*
 * Process-wide services of the host layer: start-up mounts, random bytes, signal number
 * translation and the shared time zone. The service start calls init before startUp, so the mounts
 * are made after the namespace is entered. startUp and randomBytes return 0 or an errno value.
 */
#include "host/system.h"

#include <malloc.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "host/devices.h"
#include "host/mounts.h"

namespace host {
namespace {

std::mutex g_tzLock;
Timezone g_tz;

}  // namespace

void limitAllocatorArenas() {
#ifdef M_ARENA_MAX
  mallopt(M_ARENA_MAX, 2);
#endif
}

int init() { return host::mounts::enterNamespace(); }

int startUp() {
  host::devices::powerDiskAtBoot();
  int result = 0;
  for (const Partition& p : kPartitions) {
    // Skipping mounted partitions lets a repeated call try just the missing ones.
    if (host::mounts::isMounted(p.mountPoint)) continue;
    if (host::mounts::mount("ufs", p.mountPoint, p.device, 0) != 0) {
      // Saved first, since fprintf may change errno.
      int err = errno;
      std::fprintf(stderr, "[host] cannot mount %s on %s (errno %d)\n", p.device, p.mountPoint, err);
      // The first failure is the one returned, but the remaining partitions are still tried.
      if (result == 0) result = err;
    }
  }
  return result;
}

int randomBytes(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    // May deliver fewer bytes than asked or be interrupted by a signal, hence the loop.
    const ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

int toHostSignal(int bsdSignal) {
  struct Pair {
    int bsd;
    int host;
  };
  // Numbers 1 to 9 and 11, 13, 14, 15 agree; the rest differ or do not exist here.
  static constexpr Pair kPairs[] = {
      {1, SIGHUP},   {2, SIGINT},   {3, SIGQUIT},   {4, SIGILL},    {5, SIGTRAP},   {6, SIGABRT},
      {8, SIGFPE},   {9, SIGKILL},  {10, SIGBUS},   {11, SIGSEGV},  {12, SIGSYS},   {13, SIGPIPE},
      {14, SIGALRM}, {15, SIGTERM}, {16, SIGURG},   {17, SIGSTOP},  {18, SIGTSTP},  {19, SIGCONT},
      {20, SIGCHLD}, {21, SIGTTIN}, {22, SIGTTOU},  {23, SIGIO},    {24, SIGXCPU},  {25, SIGXFSZ},
      {26, SIGVTALRM}, {27, SIGPROF}, {28, SIGWINCH}, {30, SIGUSR1}, {31, SIGUSR2},
  };
  // Numbers without a pair, such as 7 and 29, give 0, which is no signal, so callers must check
  // for it.
  for (const Pair& p : kPairs) {
    if (p.bsd == bsdSignal) return p.host;
  }
  return 0;
}

Timezone timezone() {
  std::lock_guard<std::mutex> g(g_tzLock);
  // Returns a copy made under the lock, so a concurrent setTimezone cannot leave it half changed.
  return g_tz;
}

void setTimezone(const Timezone& tz) {
  std::lock_guard<std::mutex> g(g_tzLock);
  g_tz = tz;
}

}  // namespace host
