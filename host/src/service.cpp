#include "host/service.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "host/clock.h"
#include "host/host_root.h"
#include "host/path.h"
#include "host/system.h"
#include "host/test_world.h"

namespace host::service {
namespace {

// The signals of this machine that end the process through its shutdown sequence: a
// supervisor's stop, a terminal's Ctrl-C and a terminal that closes.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

constexpr char kHelp[] =
    "usage: oxa_core [--help | --version]\n"
    "\n"
    "The core service process of the console's auxiliary processor: it starts its modules\n"
    "(registry, disk power control, clock, users, network, network platform, transfer\n"
    "engine, update service, storages, monitor, companion discovery, remote wake) and runs\n"
    "until the shutdown signal (SIGUSR2; SIGTERM, SIGINT and SIGHUP are taken as it), then\n"
    "boots the main processor with wake cause 0 and exits 0. It takes no other arguments;\n"
    "every setting comes from the registry of its host root. --version prints the system\n"
    "software version it reports.\n"
    "\n"
    "Environment:\n"
    "  OXA_HOST_ROOT                    the host root (a folder made by oxa-mkroot) under\n"
    "                                   which every path of the system lives; default\n"
    "                                   /tmp/oxa_host_root\n"
    "  OXA_HOST_TIME_SCALE=N            clocks, sleeps and timed waits run N times faster\n"
    "  OXA_HOST_REALTIME_START=S        the real-time clock starts at S seconds since 1970 UTC\n"
    "  OXA_HOST_TIME_SCALE_AFTER_INIT=N the time scale becomes N once \"Completed\n"
    "                                   initialization\" is printed\n"
    "  OXA_HOST_FAULTS=LIST             failures the host layer injects into its calls (tests)\n"
    "\n"
    "Test-world settings (the tests' and benchmarks' runs; the system never sets them):\n"
    "  OXA_ENGINE_WORKERS=1             the transfer engine's workers run its queued tasks, so\n"
    "                                   restored and registered downloads are fetched; without\n"
    "                                   it they stay queued and no transfer runs\n"
    "\n"
    "Exit status: 0 after the shutdown sequence (also when a module failed to start: its\n"
    "line is \"*CRITICAL ERROR* Failed to initialize <module>\"); 2 for an argument, a\n"
    "variable above that is no number of its kind, or a host root that is missing,\n"
    "incomplete or in use by another program.\n";

void* forwarder(void* arg) {
  const sigset_t* stops = static_cast<const sigset_t*>(arg);
  for (;;) {
    int taken = 0;
    if (sigwait(stops, &taken) != 0) continue;
    ::kill(::getpid(), host::kShutdownSignal);
  }
  return nullptr;
}

}  // namespace

const char* helpText() { return kHelp; }

void forwardStopSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    static sigset_t stops;
    sigemptyset(&stops);
    for (const int sig : kStopSignals) {
      // nohup leaves SIGHUP ignored so that the process outlives its terminal: it stays so.
      struct sigaction before {};
      if (sig == SIGHUP && ::sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
      sigaddset(&stops, sig);
      // SIGINT and SIGTERM that the caller's parent left ignored (a shell's background job)
      // are taken too.
      ::signal(sig, SIG_DFL);
    }
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    // The forwarder takes no other signal: the shutdown signal it sends reaches the
    // thread that waits for it.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    if (pthread_create(&thread, &attr, forwarder, &stops) != 0) {
      std::fprintf(stderr, "[host] no thread for SIGTERM, SIGINT and SIGHUP; they end the process at once\n");
      pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    } else {
      pthread_setname_np(thread, "HostStopSignals");
    }
    pthread_attr_destroy(&attr);
    sigset_t restore = before;
    for (const int sig : kStopSignals) {
      if (sigismember(&stops, sig) == 1) sigaddset(&restore, sig);
    }
    pthread_sigmask(SIG_SETMASK, &restore, nullptr);
  });
}

int start(int argc, char** argv, const char* version) {
  if (argc > 1) {
    const bool help = argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
      std::printf("oxa_core %s\n", version);
      return 0;
    }
    std::fputs(kHelp, help ? stdout : stderr);
    if (!help) std::fprintf(stderr, "oxa_core: unexpected argument %s\n", argv[1]);
    return help ? 0 : kExitRefused;
  }
  if (const std::string bad = host::clock::environmentProblem(); !bad.empty()) {
    std::fprintf(stderr, "oxa_core: %s\n", bad.c_str());
    return kExitRefused;
  }
  char real[PATH_MAX];
  const std::string& named = host::root();
  const std::string dir = ::realpath(named.c_str(), real) != nullptr ? std::string(real) : named;
  const std::string why = host::hostroot::refusal("oxa_core", dir, true);
  if (!why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return kExitRefused;
  }
  host::setRoot(dir);
  // Read once, with the host layer's other settings.
  host::testworld::engineWorkers();
  // The state after the auxiliary processor's boot: the process's own mount space, the
  // disk powered and both partitions mounted, so the registry can be read.
  host::init();
  host::startUp();
  forwardStopSignals();
  return -1;
}

}  // namespace host::service
