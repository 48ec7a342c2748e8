/*
 * Carries the process from start to processor shutdown. tejOxaCoreMain blocks the shutdown signal,
 * runs the module table in order, then alternates between waiting for that signal and updating
 * PowerControl. The signal has to be blocked before the modules start, because new threads inherit
 * the mask and an unblocked thread could receive the signal instead of sigtimedwait. Once it is
 * taken, tejOxaCoreShutdown marks the shutdown in PowerControl before it makes the kernel request.
 */
#include "oxa_core/oxa_core.h"

#include <signal.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>

#include "host/clock.h"
#include "host/system.h"
#include "oxa_core/power_control.h"
#include "platform/boot.h"
#include "platform/kernel.h"

namespace {

// The shutdown signal in the system's numbering (SIGUSR2 there).
constexpr int32_t kShutdownSignal = 31;
// The main loop's wait between two disk power control updates.
constexpr uint64_t kLoopWaitUs = 1000000;

uint64_t milliseconds(const struct timeval& tv) {
  return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

sigset_t shutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, host::toHostSignal(kShutdownSignal));
  return set;
}

}  // namespace

void tejOxaCoreBlockShutdownSignal() {
  const sigset_t set = shutdownSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A failing row is logged and the later rows still run, so a start function can't assume that an
// earlier one succeeded. Rows without a start function are skipped.
void tejOxaCoreStartModules(const TejOxaCoreModule* rows, size_t rowCount) {
  if (rows == nullptr) return;
  for (size_t i = 0; i < rowCount; ++i) {
    const TejOxaCoreModule& row = rows[i];
    if (row.start == nullptr) continue;
    struct timeval before{};
    struct timeval after{};
    tejKernelGettimeofday(&before);
    const int32_t rc = row.start();
    tejKernelGettimeofday(&after);
    std::printf("[TejOxaCore] %s %llu msec\n", row.name,
                static_cast<unsigned long long>(milliseconds(after) - milliseconds(before)));
    if (rc != 0) {
      std::printf("[TejOxaCore] *CRITICAL ERROR* Failed to initialize %s (0x%x)\n", row.name,
                  static_cast<uint32_t>(rc));
    }
    std::fflush(stdout);
  }
}

// Returns kShutdownSignal when the signal was taken, 0 at the deadline and -1 on another
// sigtimedwait error, such as EINTR. A timeout of 0 polls once.
int32_t tejOxaCoreWaitShutdownSignal(uint64_t timeoutUs) {
  const sigset_t set = shutdownSet();
  const int hostSignal = host::toHostSignal(kShutdownSignal);
  // The wait runs on the host clock: it is cut into real slices and ends when the
  // host's (possibly sped-up or hand-driven) monotonic clock passes the deadline.
  const uint64_t deadline = host::clock::monotonicUs() + timeoutUs;
  for (;;) {
    const uint64_t now = host::clock::monotonicUs();
    const uint64_t sliceUs = host::clock::realSliceUs(now < deadline ? deadline - now : 0);
    struct timespec slice{static_cast<time_t>(sliceUs / 1000000u), static_cast<long>((sliceUs % 1000000u) * 1000u)};
    if (now >= deadline) slice = {0, 0};  // still take a signal that is already pending
    const int taken = sigtimedwait(&set, nullptr, &slice);
    if (taken == hostSignal) return kShutdownSignal;
    // EAGAIN means that this slice ran out, which needn't be the deadline yet.
    if (taken < 0 && errno != EAGAIN) return -1;
    if (host::clock::monotonicUs() >= deadline) return 0;
  }
}

void tejOxaCoreMainLoop() {
  for (;;) {
    if (tejOxaCoreWaitShutdownSignal(kLoopWaitUs) == kShutdownSignal) return;
    PowerControl::Update();
  }
}

int32_t tejOxaCoreShutdown() {
  std::printf("[TejOxaCore] Start shutdown sequence\n");
  std::fflush(stdout);
  PowerControl::PrepareShutdown();
  tejKernelShutdown(TEJ_KERNEL_SHUTDOWN_BOOT_MAINSOC, TEJ_KERNEL_WAKE_CAUSE_SHUTDOWN);
  std::fflush(stdout);
  return 0;
}

// Formats the packed hex version once, on the first call: 0x05008001 gives "5.008.001". The buffer
// is static, so the pointer stays valid.
const char* tejOxaCoreVersion() {
  static const char* const text = [] {
    static char buf[16];
    std::snprintf(buf, sizeof buf, "%x.%03x.%03x", TEJ_KERNEL_BUILD_SW_VERSION >> 24,
                  (TEJ_KERNEL_BUILD_SW_VERSION >> 12) & 0xfffu, TEJ_KERNEL_BUILD_SW_VERSION & 0xfffu);
    return buf;
  }();
  return text;
}

int tejOxaCoreMain(const TejOxaCoreModule* rows, size_t rowCount) {
  std::printf("[TejOxaCore] oxa_core %s\n", tejOxaCoreVersion());
  std::fflush(stdout);
  tejOxaCoreBlockShutdownSignal();
  tejOxaCoreStartModules(rows, rowCount);
  // Drops one hold taken under this name during start-up. Without such a hold the call returns -1
  // and changes nothing.
  PowerControl::ReleaseHDD(TEJ_OXA_CORE_MODULE_NAME);
  std::printf("[TejOxaCore] Completed initialization\n");
  std::fflush(stdout);
  host::clock::applyScaleAfterInit();
  tejOxaCoreMainLoop();
  return tejOxaCoreShutdown();
}
