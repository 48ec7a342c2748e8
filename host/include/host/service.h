// The service process's start on this machine, before its entry runs the modules.
//
// The process takes no arguments: "--help" (or "-h") prints what it is and the environment
// it reads, "--version" its version, anything else prints the help and fails. It refuses a
// time variable that is no number of its kind (host::clock::environmentProblem), and a
// host root that is not there or lacks what oxa-mkroot makes, or that another program holds
// (host/host_root.h), before any module starts. SIGTERM, SIGINT and SIGHUP become the
// system's shutdown signal, so a supervisor, a terminal's Ctrl-C or a terminal that closes
// ends the process through its shutdown sequence; a SIGHUP the process was started with
// ignored (nohup) stays ignored.
#pragma once

namespace host::service {

// Exit status of a refused start (a command line, or a host root it cannot use).
inline constexpr int kExitRefused = 2;

// What the process prints for "--help".
const char* helpText();

// Checks the command line (version is what "--version" prints after "oxa_core "), the
// time variables and the host root (made absolute), takes the root's lock, enters the
// process's own mount space and mounts the partitions (host::init, host::startUp), and
// starts the thread that turns SIGTERM, SIGINT and SIGHUP into the shutdown signal. Call
// first thing, while the process has one thread. Returns -1 when the process goes on,
// else the exit status to end it with (after its lines).
int start(int argc, char** argv, const char* version);

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (and so in every thread it
// creates later) and starts a thread, with every signal blocked, that sends the process
// the shutdown signal for each of them it takes. Part of start(); idempotent.
void forwardStopSignals();

}  // namespace host::service
