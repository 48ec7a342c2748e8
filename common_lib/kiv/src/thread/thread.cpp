/*
 * Runs an object's Run method on a POSIX thread. The constructor prepares the attributes, Start
 * uses them up to create the thread at Entry, and Join waits for its end. A second Start after a
 * successful one is an error and a second Join does nothing. Cancel just sets a flag, which Run
 * has to poll through IsCanceled.
 */
#include "kiv/thread/thread.h"

#include <sched.h>

#include <cerrno>
#include <mutex>

#include "host/clock.h"
#include "host/errno_map.h"
#include "kiv/result.h"

namespace kiv::thread {
namespace {

std::mutex g_defaultOptionLock;
Thread::Option g_defaultOption;

}  // namespace

void Sleep(uint32_t milliseconds) { host::clock::sleepUs(uint64_t{milliseconds} * 1000); }

Thread::Option::Option() : reserved{0, 0, 0} {}

void Thread::SetDefaultOption(const Option& option) {
  std::lock_guard<std::mutex> g(g_defaultOptionLock);
  g_defaultOption = option;
}

Thread::Thread(int32_t priority, uint32_t stackSize, const char* /*name*/, const Option* /*option*/)
    : priority_(priority), stackSize_(stackSize) {
  PrepareAttributes();
}

Thread::~Thread() {
  if (attrReady_) pthread_attr_destroy(&attr_);
}

void Thread::PrepareAttributes() {
  pthread_attr_init(&attr_);
  attrReady_ = true;
  size_t stack = stackSize_ < kMinStackSize ? kMinStackSize : stackSize_;
  pthread_attr_setstacksize(&attr_, stack);  // refused: the default stays
  sched_param param{};
  param.sched_priority = priority_;
  pthread_attr_setschedparam(&attr_, &param);  // refused: the default stays
}

void* Thread::Entry(void* self) {
  auto* t = static_cast<Thread*>(self);
  t->Run();
  // Cleared on the thread itself, so IsAlive can turn false before Join is called.
  t->alive_ = false;
  return nullptr;
}

int32_t Thread::Start() {
  if (started_) return result::kThreadAlreadyStarted;
  // A failed Start has already destroyed the attributes; they are rebuilt for the next try.
  if (!attrReady_) PrepareAttributes();
  // Alive is set before the thread exists: a body that ends at once must leave it clear.
  alive_ = true;
  int rc = pthread_create(&id_, &attr_, &Thread::Entry, this);
  pthread_attr_destroy(&attr_);
  attrReady_ = false;
  if (rc != 0) {
    alive_ = false;
    return host::toBsdErrno(rc);
  }
  started_ = true;
  return 0;
}

void Thread::Join() {
  if (!started_ || joined_) return;
  pthread_join(id_, nullptr);
  joined_ = true;
}

void Thread::Cancel() { cancel_ = true; }
bool Thread::IsCanceled() const { return cancel_; }
bool Thread::IsAlive() const { return alive_; }
pthread_t Thread::GetID() const { return id_; }

int32_t Thread::ChangePriority(int32_t priority) {
  // Outside this span id_ names no joinable thread and must not reach pthreads.
  if (!started_ || joined_) return host::toBsdErrno(ESRCH);
  int policy = 0;
  sched_param param{};
  // Setting a priority also needs a policy, so the current one is read and passed back.
  int rc = pthread_getschedparam(id_, &policy, &param);
  if (rc != 0) return host::toBsdErrno(rc);
  param.sched_priority = priority;
  return host::toBsdErrno(pthread_setschedparam(id_, policy, &param));
}

}  // namespace kiv::thread
