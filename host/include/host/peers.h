// What a test or a benchmark starts beside itself (its peers: servers, clients, scripts,
// copies of itself) and what it leaves on this machine (temporary folders, network
// namespaces) ends with it, however it ends: a clean exit, a failed assertion, SIGTERM
// from a time-out, Ctrl-C, SIGKILL.
//
//   pid_t p = host::peers::start({"/usr/sbin/nginx", "-c", conf});
//   ...
//   host::peers::stop(p);                      // SIGTERM to its process group, reaped
//   host::peers::removeAtEnd(dir);             // removed even if the program is killed
//   host::peers::removedByOwner(dir);          // once the program removed it itself
//
// A peer runs in a process group of its own and gets the death signal when the thread
// that started it ends (start peers from the thread that lives as long as they do: a
// test's or benchmark's own thread). Beside that, the first registration starts a janitor:
// a shell in a session of its own, outside the test's namespaces, whose standard input is
// a stream whose other end only this program (and copies of it forked without an exec)
// hold. When the stream ends, the janitor kills the peers' process groups still
// registered (with whatever they started), the processes left in the registered network
// namespaces, deletes those namespaces and removes the registered paths.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace host::peers {

struct Spawn {
  // argv[0] is a path, or a name looked up on PATH.
  std::vector<std::string> argv;
  // The peer's working folder (empty: the program's).
  std::string dir;
  // Descriptors given to the peer as its standard input, output and error (-1: the
  // program's own).
  int in = -1;
  int out = -1;
  int err = -1;
  // The peer's whole environment, "NAME=value" each (null: the program's).
  const std::vector<std::string>* env = nullptr;
  // Sent to the peer when the starting thread ends (SIGTERM lets a script clean up).
  int deathSignal = SIGKILL;
};

// Starts a peer; its pid, or -1 when it could not be started.
pid_t start(const Spawn& how);
// Starts argv as a peer with the program's standard streams.
pid_t start(const std::vector<std::string>& argv);
// Starts a peer that tells something on the first line of its standard output (the port
// it listens on, that it is ready): that line, without its line end, is put in *line.
// What the peer writes after it goes nowhere.
pid_t startForFirstLine(Spawn how, std::string* line);
// Sends the signal to the peer's process group, waits for the peer to end, kills what is
// left of its group and reaps it; the wait status, or -1 for a pid that is no live peer
// (never started here, or stopped or reaped already).
int stop(pid_t pid, int signal = SIGTERM);
// Waits for a peer that ends by itself, then ends what is left of its group; the wait
// status, or -1 as for stop.
int reap(pid_t pid);
// fork(2) for a copy of the program that runs on without an exec (a crash at a point, a
// second user of a file): the copy gets SIGKILL when the forking thread ends. The caller
// waits for it as for any child.
pid_t forkCopy();

// A path (a folder with everything below it, or a file) removed when the program ends,
// unless the program removed it itself and said so.
void removeAtEnd(const std::string& path);
void removedByOwner(const std::string& path);
// A fresh folder "/tmp/<prefix>XXXXXX", removed when the program ends (empty when it
// could not be made); removeTempFolder removes it with everything below it at once.
std::string makeTempFolder(const std::string& prefix);
void removeTempFolder(const std::string& path);
// A network namespace (made with "ip netns add"): when the program ends, the processes
// in it are killed and it is deleted, unless the program deleted it itself and said so.
void deleteNetnsAtEnd(const std::string& name);
void netnsDeletedByOwner(const std::string& name);

}  // namespace host::peers
