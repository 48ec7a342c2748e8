// The service process's start on this machine, before its entry runs the modules.
//
// The process takes no arguments: "--help" prints what it is and the environment it
// reads, anything else prints the same and fails. It refuses a host root that is not
// there or lacks what oxa-mkroot makes, or that another program holds (host/host_root.h),
// before any module starts. SIGTERM and SIGINT become the system's shutdown signal, so a
// supervisor or a terminal ends the process through its shutdown sequence.
#pragma once

namespace host::service {

// Exit status of a refused start (a command line, or a host root it cannot use).
inline constexpr int kExitRefused = 2;

// What the process prints for "--help".
const char* helpText();

// Checks the command line and the host root (made absolute), takes the root's lock,
// enters the process's own mount space and mounts the partitions (host::init,
// host::startUp), and starts the thread that turns SIGTERM and SIGINT into the shutdown
// signal. Call first thing, while the process has one thread. Returns -1 when the
// process goes on, else the exit status to end it with (after its lines).
int start(int argc, char** argv);

// Blocks SIGTERM and SIGINT in the calling thread (and so in every thread it creates
// later) and starts a thread, with every signal blocked, that sends the process the
// shutdown signal for each of them it takes. Part of start(); idempotent.
void forwardStopSignals();

}  // namespace host::service
