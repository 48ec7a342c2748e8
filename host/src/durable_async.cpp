// Asynchronous requests of the durable calls: a small pool of worker threads runs them
// with the same system calls as the synchronous ones, while the counting, the faults and
// the crash point are taken in the submitting thread, so a test sees the same sequence of
// mutating calls whatever the workers' timing.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "durable_internal.h"
#include "host/durable_io.h"
#include "host/errno_map.h"
#include "host/fault.h"

namespace host::dio {
namespace {

// Enough to keep a few files busy at once; the requests of one descriptor run one at a
// time anyway.
constexpr int kMaxWorkers = 4;

int fail(int linuxErrno) { return -host::toBsdErrno(linuxErrno); }

bool isOpen(int fd) { return ::fcntl(fd, F_GETFL) != -1; }

}  // namespace

struct AsyncQueue {
  using Op = AsyncRequest::Op;
  using Phase = AsyncRequest::Phase;

  std::mutex lock;
  std::condition_variable work;  // a request was queued, one ended, or the hold was lifted
  std::condition_variable done;  // a request is no longer in progress
  std::deque<AsyncRequest*> queued;
  std::set<AsyncRequest*> running;
  std::vector<std::thread> threads;  // of the workers started since the last endWorkers
  int workers = 0;                    // running
  int idle = 0;
  bool held = false;
  bool ending = false;  // workers end once nothing is left for them
  // The queue of the parent process, left behind in a child (its lock may be taken and
  // its conditions have waiters that do not exist there); kept reachable.
  AsyncQueue* abandoned = nullptr;

  static AsyncQueue*& instance();
  static void lockForFork() { instance()->lock.lock(); }
  static void unlockAfterFork() { instance()->lock.unlock(); }
  static void renewInChild();

  static bool inProgress(const AsyncRequest& r) { return r.phase_ == Phase::kQueued || r.phase_ == Phase::kRunning; }
  static int64_t result(const AsyncRequest& r) { return inProgress(r) ? kInProgress : r.result_; }

  int submit(AsyncRequest* r, Op op, int fd, void* buffer, size_t size, int64_t offset);
  int cancel(AsyncRequest* r);
  int cancelAll(int fd);
  int64_t wait(AsyncRequest* r);
  void hold(bool on);
  void endWorkers();

 private:
  void finish(AsyncRequest* r, int64_t result);
  bool busy(int fd) const;
  AsyncRequest* next();
  bool startWorker();
  void addWorkerIfNone();
  void serve();
  static int64_t run(Op op, int fd, void* buffer, size_t size, int64_t offset);
};

AsyncQueue*& AsyncQueue::instance() {
  static AsyncQueue* q = [] {
    ::pthread_atfork(lockForFork, unlockAfterFork, renewInChild);
    return new AsyncQueue();
  }();
  return q;
}

void AsyncQueue::renewInChild() {
  // No worker came along: what was in progress in the parent never completes here.
  AsyncQueue* old = instance();
  for (AsyncRequest* r : old->queued) old->finish(r, fail(ECANCELED));
  for (AsyncRequest* r : old->running) old->finish(r, fail(ECANCELED));
  old->queued.clear();
  old->running.clear();
  AsyncQueue* fresh = new AsyncQueue();
  fresh->abandoned = old;
  instance() = fresh;
}

void AsyncQueue::finish(AsyncRequest* r, int64_t result) {
  r->result_ = result;
  r->phase_ = Phase::kDone;
}

bool AsyncQueue::busy(int fd) const {
  return std::any_of(running.begin(), running.end(), [fd](const AsyncRequest* r) { return r->fd_ == fd; });
}

// The first queued request whose descriptor has none running: taking them in order keeps
// the requests of one descriptor in the order they were submitted.
AsyncRequest* AsyncQueue::next() {
  if (held) return nullptr;
  for (auto it = queued.begin(); it != queued.end(); ++it) {
    AsyncRequest* r = *it;
    if (busy(r->fd_)) continue;
    queued.erase(it);
    return r;
  }
  return nullptr;
}

int64_t AsyncQueue::run(Op op, int fd, void* buffer, size_t size, int64_t offset) {
  switch (op) {
    case Op::kRead:
      return detail::retrying([&] { return ::pread(fd, buffer, size, static_cast<off_t>(offset)); });
    case Op::kWrite:
      // Marked here, not at submission: an fsync queued before the write settles the file
      // without it.
      detail::markDirty(fd);
      return detail::retrying([&] { return ::pwrite(fd, buffer, size, static_cast<off_t>(offset)); });
    case Op::kSync:
      return detail::syncNow(fd, ::fsync);
  }
  return fail(EINVAL);
}

void AsyncQueue::serve() {
  std::unique_lock<std::mutex> g(lock);
  for (;;) {
    AsyncRequest* r = next();
    if (r == nullptr) {
      if (ending) break;
      ++idle;
      work.wait(g);
      --idle;
      continue;
    }
    r->phase_ = Phase::kRunning;
    running.insert(r);
    const Op op = r->op_;
    const int fd = r->fd_;
    void* const buffer = r->buffer_;
    const size_t size = r->size_;
    const int64_t offset = r->offset_;
    g.unlock();
    const int64_t result = run(op, fd, buffer, size, offset);
    g.lock();
    running.erase(r);
    finish(r, result);
    done.notify_all();
    // A request of this descriptor queued behind it may start now on another worker.
    if (!queued.empty()) work.notify_all();
  }
  --workers;
}

// Starts one more worker with every signal blocked (signals are for the threads that
// wait for them, not for the pool); false when the system has no thread to give.
bool AsyncQueue::startWorker() {
  sigset_t all, before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  bool started = true;
  try {
    threads.emplace_back([this] { serve(); });
    ++workers;
  } catch (const std::system_error&) {
    started = false;
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}

// Requests left queued while the workers ended (held ones) need one again.
void AsyncQueue::addWorkerIfNone() {
  if (workers == 0 && !held && !queued.empty()) startWorker();
}

int AsyncQueue::submit(AsyncRequest* r, Op op, int fd, void* buffer, size_t size, int64_t offset) {
  std::lock_guard<std::mutex> g(lock);
  if (inProgress(*r)) return fail(EBUSY);
  if (idle == 0 && workers < kMaxWorkers && !startWorker() && workers == 0) return fail(EAGAIN);
  r->op_ = op;
  r->fd_ = fd;
  r->buffer_ = buffer;
  r->size_ = size;
  r->offset_ = offset;
  r->result_ = 0;
  r->phase_ = Phase::kQueued;
  queued.push_back(r);
  work.notify_all();
  return 0;
}

int AsyncQueue::cancel(AsyncRequest* r) {
  std::lock_guard<std::mutex> g(lock);
  if (r->phase_ == Phase::kRunning) return kNotCanceled;
  if (r->phase_ != Phase::kQueued) return kAllDone;
  queued.erase(std::find(queued.begin(), queued.end(), r));
  finish(r, fail(ECANCELED));
  done.notify_all();
  return kCanceled;
}

int AsyncQueue::cancelAll(int fd) {
  if (!isOpen(fd)) return fail(EBADF);
  std::lock_guard<std::mutex> g(lock);
  const bool stillRunning = busy(fd);
  bool cancelled = false;
  for (auto it = queued.begin(); it != queued.end();) {
    if ((*it)->fd_ != fd) {
      ++it;
      continue;
    }
    finish(*it, fail(ECANCELED));
    it = queued.erase(it);
    cancelled = true;
  }
  if (cancelled) done.notify_all();
  if (stillRunning) return kNotCanceled;
  return cancelled ? kCanceled : kAllDone;
}

int64_t AsyncQueue::wait(AsyncRequest* r) {
  std::unique_lock<std::mutex> g(lock);
  done.wait(g, [r] { return !inProgress(*r); });
  return r->result_;
}

void AsyncQueue::hold(bool on) {
  std::lock_guard<std::mutex> g(lock);
  held = on;
  if (on) return;
  addWorkerIfNone();
  work.notify_all();
}

void AsyncQueue::endWorkers() {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> g(lock);
    ending = true;
    ended.swap(threads);
    work.notify_all();
  }
  for (std::thread& t : ended) t.join();
  std::lock_guard<std::mutex> g(lock);
  ending = false;
  addWorkerIfNone();
}

AsyncRequest::~AsyncRequest() {
  cancelRequest(this);
  waitRequest(this);
}

int submitRead(AsyncRequest* request, int fd, void* buffer, size_t size, int64_t offset) {
  if (int err = host::fault::check("aio_read")) return fail(err);
  return AsyncQueue::instance()->submit(request, AsyncQueue::Op::kRead, fd, buffer, size, offset);
}

int submitWrite(AsyncRequest* request, int fd, const void* data, size_t size, int64_t offset) {
  if (int e = detail::mutating("aio_write")) return e;
  return AsyncQueue::instance()->submit(request, AsyncQueue::Op::kWrite, fd, const_cast<void*>(data), size, offset);
}

int submitFsync(AsyncRequest* request, int fd) {
  if (int e = detail::mutating("aio_fsync")) return e;
  if (!isOpen(fd)) return fail(EBADF);
  return AsyncQueue::instance()->submit(request, AsyncQueue::Op::kSync, fd, nullptr, 0, 0);
}

int64_t requestState(const AsyncRequest& request) {
  AsyncQueue* q = AsyncQueue::instance();
  std::lock_guard<std::mutex> g(q->lock);
  return AsyncQueue::result(request);
}

int64_t waitRequest(AsyncRequest* request) { return AsyncQueue::instance()->wait(request); }

int cancelRequest(AsyncRequest* request) { return AsyncQueue::instance()->cancel(request); }

int cancelRequests(int fd) { return AsyncQueue::instance()->cancelAll(fd); }

void holdRequests(bool on) { AsyncQueue::instance()->hold(on); }

void endRequestWorkers() { AsyncQueue::instance()->endWorkers(); }

}  // namespace host::dio
