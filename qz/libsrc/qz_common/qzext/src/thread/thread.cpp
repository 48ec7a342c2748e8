// Mutex, condition and thread classes.
#include <stdio.h>
#include <string.h>

#include "qzext/thread.h"

// Wraps the platform's mutex, condition and thread in classes that remember whether there is
// anything to release. A Cond is tied at Init to one Mutex, which the caller must hold around
// Wait. A Thread goes from init to running to joined and may be started again from there; its
// result travels through a member, not through the platform's thread result.
#define THREAD_ASSERT(expr) TEJ_QZ_ASSERT_IN("qzext/thread/thread", expr)
#define MUTEX_ASSERT(expr) TEJ_QZ_ASSERT_IN("qzext/thread/mutex", expr)
#define COND_ASSERT(expr) TEJ_QZ_ASSERT_IN("qzext/thread/cond", expr)

namespace tej::qz {

Mutex::~Mutex() { dtor(); }

void Mutex::dtor() {
  if (m_init) tejQzMutexDestroy(&m_mutex);
  m_init = false;
}

int Mutex::Init(const char* name, unsigned flags) {
  if (m_init) return TEJ_QZ_LIB_ERROR_ALREADY_INIT;
  int ret = tejQzMutexInit(&m_mutex, name, flags & 1u);
  if (ret < 0) return ret;
  m_init = true;
  return 0;
}

int Mutex::Destroy() {
  dtor();
  return 0;
}

// Callers in the queues ignore the return value, so a failure is printed and asserted here.
int Mutex::Lock() {
  int ret = tejQzMutexLock(&m_mutex);
  if (ret != 0) {
    printf("Mutex lock failed. ret=%x\n", static_cast<unsigned>(ret));
    MUTEX_ASSERT(ret == 0);
  }
  return 0;
}

int Mutex::Unlock() {
  int ret = tejQzMutexUnlock(&m_mutex);
  if (ret != 0) {
    printf("Mutex unlock failed. ret=%x\n", static_cast<unsigned>(ret));
    MUTEX_ASSERT(ret == 0);
  }
  return 0;
}

Cond::~Cond() { dtor(); }

// The mutex pointer doubles as the mark that the condition exists, so clearing it keeps a second
// call from destroying it twice.
void Cond::dtor() {
  if (m_mutex != nullptr) tejQzCondDestroy(&m_cond);
  m_mutex = nullptr;
}

int Cond::Init(const char* name, Mutex* mutex) {
  if (IsInit()) return TEJ_QZ_LIB_ERROR_ALREADY_INIT;
  int ret = tejQzCondInit(&m_cond, name);
  if (ret < 0) return ret;
  m_mutex = mutex->GetPlatformMutex();
  COND_ASSERT(IsInit());
  return 0;
}

int Cond::Wait(unsigned usec) { return tejQzCondTimedwait(&m_cond, m_mutex, usec); }
int Cond::Signal() { return tejQzCondSignal(&m_cond); }
int Cond::SignalAll() { return tejQzCondSignalAll(&m_cond); }

void Cond::Destroy() {
  dtor();
  m_cond = nullptr;
}

Thread::~Thread() { dtor(); }

void Thread::dtor() {
  if (m_state == STATE_RUNNING) Join(nullptr);
}

int Thread::Init(const Param* param) {
  return Init(param->name, param->priority, param->stackSize, param->affinity);
}

int Thread::Init(const char* name, int priority, unsigned stackSize, unsigned long long affinity) {
  // An object in use has to go through Destroy, which sets the state back to 0, before it can take
  // new parameters.
  if (m_state != 0) return TEJ_QZ_LIB_ERROR_ALREADY_INIT;
  memset(m_name, 0, sizeof m_name);
  // Copying one byte less than the array keeps the last zero from memset, so a long name is cut
  // but still terminated.
  if (name != nullptr) strncpy(m_name, name, sizeof m_name - 1);
  m_priority = priority;
  m_stackSize = stackSize;
  m_affinity = affinity;
  m_state = STATE_INIT;
  m_result = TEJ_QZ_LIB_ERROR_UNINITIALIZED;
  return 0;
}

void* Thread::EntryFunc(void* arg) {
  static_cast<Thread*>(arg)->DoThreadMain();
  return nullptr;
}

int Thread::DoThreadMain() {
  m_result = ThreadMain();
  return m_result;
}

int Thread::Start() {
  THREAD_ASSERT(m_state == STATE_INIT || m_state == STATE_JOINED);
  int ret = tejQzCreateThread(&m_thread, EntryFunc, this, m_priority, m_stackSize, m_affinity, m_name);
  if (ret < 0) return ret;
  m_state = STATE_RUNNING;
  return 0;
}

// m_result is read only after the join, when ThreadMain has surely stored it. A failed join leaves
// the state running.
int Thread::Join(int* result) {
  THREAD_ASSERT(m_state == STATE_RUNNING);
  int ret = tejQzJoinThread(m_thread, nullptr);
  if (ret < 0) return ret;
  m_state = STATE_JOINED;
  if (result != nullptr) *result = m_result;
  return 0;
}

int Thread::Destroy() {
  if (m_state == STATE_RUNNING) Join(nullptr);
  m_state = 0;
  return 0;
}

}  // namespace tej::qz
