// Start of a process on the host, and the few kernel records the system keeps that
// this machine must not be asked for.
//
// Every process of the system (and every test program that uses mounts) calls
// host::init() first thing, while it still has one thread: it enters the private
// mount namespace. host::startUp() then establishes the state after the auxiliary
// processor's boot: the disk powered and both partitions mounted ("/dev/da0x13.crypt"
// on "/user", "/dev/da0x14.crypt" on "/oxa_user", both writable: the transfer engine
// keeps its tasks and downloads on "/user"), so the registry can be
// read before any disk reference exists.
#pragma once

#include <csignal>
#include <cstddef>

namespace host {

// Returns 0, or this machine's error number when the private mount namespace cannot
// be made (the path-redirecting fallback is then active; a line on standard error says
// so). Safe to call more than once.
int init();
// Sets the C library's allocator up for a long-running service with many mostly idle
// threads: at most two allocation arenas instead of one per thread (up to 8 per core),
// each of which keeps its own partly used pages. Each thread's cache of small blocks still
// serves most allocations without the arena's lock. Called by the service process first
// thing, before it creates threads.
void limitAllocatorArenas();
// Powers the disk and mounts both partitions (those already mounted stay). Returns 0
// or the error number of the first failing step.
int startUp();

// The disk's partitions (their device nodes) and where the processor's boot mounts them,
// both writable.
struct Partition {
  const char* device;
  const char* mountPoint;
};
inline constexpr Partition kPartitions[] = {
    {"/dev/da0x13.crypt", "/user"},
    {"/dev/da0x14.crypt", "/oxa_user"},
};

// The shutdown signal of the system (FreeBSD's SIGUSR2, 31) on this machine.
inline constexpr int kShutdownSignal = SIGUSR2;
// Translates a FreeBSD signal number to this machine's; 0 when there is none.
int toHostSignal(int bsdSignal);

// Fills size bytes from the kernel's random source (getrandom, waiting for it to be
// seeded). Returns 0, or this machine's error number (the bytes are then undefined).
int randomBytes(void* out, size_t size);

// The kernel's time-zone record, set by the clock utility through settimeofday; kept
// in the process, this machine's own is never touched.
struct Timezone {
  int minutesWest = 0;
  int dstTime = 0;
};
Timezone timezone();
void setTimezone(const Timezone& tz);

}  // namespace host
