// Thread services of the host that the thread layer needs beyond POSIX: kernel thread
// ids and naming, the owner test of a mutex, CPU affinity, and lock operations with a
// deadline on the host clock (so tests drive their time-outs).
//
// Linux keeps 15 characters of a thread name; the system keeps 19. The name the system
// gave is kept here in full and read back with name().
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host::threads {

// The smallest stack a thread of this host gets: the sizes the system's callers pass were
// chosen for its 32-bit target (16 and 32 KiB) and are too small for this host's C library
// and the sanitizers, so every thread-creating layer raises them to this.
inline constexpr std::size_t kMinStackSize = 256 * 1024;

// The calling thread's kernel id.
long currentId();
// True in the process's initial thread.
bool isMain();

// Names a thread: the name (19 characters) is kept and given to Linux cut to 15
// characters. The thread must be alive. 0 or an error number.
int setName(pthread_t thread, const char* name);
// Only keeps the name (for a thread that names itself once it runs).
void keepName(pthread_t thread, const char* name);
// Forgets a thread's kept name (a new thread created without one).
void forgetName(pthread_t thread);
// Names the process (its initial thread).
int setProcessName(const char* name);
// The kept name, or empty.
std::string name(pthread_t thread);

// The threads of this process that have not begun to exit, with their Linux names. A
// join returns once the kernel clears the thread's id, which it does on the thread's way
// out, before the task leaves /proc/self/task: right after a join the thread may still be
// listed for a moment, running nothing of the program any more. It is not listed here.
// Under a user-mode emulator (qemu-user), which wakes the joiner itself before the
// thread's task begins to exit, a joined thread may still be listed a moment longer.
// Empty when the list cannot be read.
struct Task {
  long id;
  std::string name;
  bool operator==(const Task&) const = default;
};
std::vector<Task> liveTasks();
// How many of them have a name that starts with prefix (an empty prefix counts them all).
int countLive(const std::string& prefix = "");
// The kernel's state letter of this process's thread with kernel id tid ('S' asleep,
// 'R' running, ...); '?' when it is gone or has begun to exit.
char taskState(long tid);

// Nonzero when the calling thread holds the mutex.
bool mutexIsOwned(pthread_mutex_t* mutex);

// CPU affinity of CPUs 0 to 31 as a mask.
int getAffinity(pthread_t thread, uint32_t* mask);
int setAffinity(pthread_t thread, uint32_t mask);
int attrGetAffinity(const pthread_attr_t* attr, uint32_t* mask);
int attrSetAffinity(pthread_attr_t* attr, uint32_t mask);
// The running thread's attributes (stack included) into an initialised attr.
int getAttr(pthread_t thread, pthread_attr_t* attr);

// Lock operations that give up at a deadline of the host's monotonic clock (in
// microseconds, host::clock::monotonicUs()); 0 or ETIMEDOUT or another error number.
int mutexLockUntil(pthread_mutex_t* mutex, uint64_t deadlineUs);
int rwlockRdlockUntil(pthread_rwlock_t* lock, uint64_t deadlineUs);
int rwlockWrlockUntil(pthread_rwlock_t* lock, uint64_t deadlineUs);
// Joins a thread with a deadline on the host's real-time clock (microseconds since
// 1970); 0, ETIMEDOUT or another error number.
int joinUntil(pthread_t thread, void** result, int64_t deadlineRealtimeUs);

}  // namespace host::threads
