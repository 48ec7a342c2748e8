// The service process. No command line, no configuration file: every setting comes
// from the registry that the first row of the module table loads. SIGUSR2 (the
// system's signal 31) shuts it down; on this machine SIGTERM, SIGINT and SIGHUP do too.
#include <cstdio>

#include "host/service.h"
#include "host/system.h"
#include "oxa_core/oxa_core.h"
#include "tls/ssl.h"

int main(int argc, char** argv) {
  // Blocked before anything else runs, so a shutdown signal that arrives during the
  // start-up stays pending for the main loop's first wait.
  tejOxaCoreBlockShutdownSignal();
  host::limitAllocatorArenas();
  // The host's part of the start: the command line (none; "--help", "--version"), the
  // host root and its lock, the process's own mount space with the disk powered and both
  // partitions mounted (so the registry can be read), and SIGTERM, SIGINT and SIGHUP
  // taken as the shutdown signal.
  if (const int status = host::service::start(argc, argv, tejOxaCoreVersion()); status >= 0) return status;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The TLS library's state is set up once per program before any module runs (the
  // engine's HTTP layer and the push client make their contexts from it).
  tejSslGlobalInit();
  size_t rows = 0;
  const TejOxaCoreModule* table = tejOxaCoreGetModuleTable(&rows);
  return tejOxaCoreMain(table, rows);
}
