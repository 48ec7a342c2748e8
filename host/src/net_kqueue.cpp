// kqueue event queues on Linux epoll, and the resolver descriptors that sit in them.
//
// A queue keeps, per descriptor, whether a read and a write filter are registered and
// the user value of each; the epoll registration carries the union of both. An abort of
// the queue wakes its current (or next) wait once. A resolver descriptor is itself an
// epoll set holding its attached query socket and a one-shot timer: the queue reports
// data on the query socket as a progress event and the timer as a time-out event.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <optional>

#include "host/clock.h"
#include "net_internal.h"

namespace host::net {
namespace detail {

struct KqState {
  struct Reg {
    bool read = false;
    bool write = false;
    void* readUdata = nullptr;
    void* writeUdata = nullptr;
  };
  std::mutex mutex;
  std::map<uintptr_t, Reg> regs;
};

namespace {

// Waits with a time-out in microseconds (negative: none). epoll_pwait2 came with Linux 5.11:
// on older kernels, and under emulators that lack it, epoll_wait takes over with the time-out
// rounded up to whole milliseconds.
int waitEvents(int fd, epoll_event* buf, int count, int64_t timeoutUs) {
  static std::atomic<bool> noPwait2{false};
  if (!noPwait2.load(std::memory_order_relaxed)) {
    timespec ts{};
    if (timeoutUs >= 0) {
      ts.tv_sec = static_cast<time_t>(timeoutUs / 1'000'000);
      ts.tv_nsec = static_cast<long>(timeoutUs % 1'000'000) * 1000;
    }
    const int n = ::epoll_pwait2(fd, buf, count, timeoutUs >= 0 ? &ts : nullptr, nullptr);
    if (n >= 0 || errno != ENOSYS) return n;
    noPwait2.store(true, std::memory_order_relaxed);
  }
  const int64_t ms = timeoutUs < 0 ? -1 : std::min<int64_t>((timeoutUs + 999) / 1000, INT_MAX);
  return ::epoll_wait(fd, buf, count, static_cast<int>(ms));
}

constexpr uint64_t kAbortMarker = ~0ULL;
// The clock's pace descriptor, held edge-triggered: each change of pace wakes a waiter once,
// and the wait takes its next slice under the new pace.
constexpr uint64_t kPaceMarker = ~0ULL - 1;

int applyRegistration(int epfd, uintptr_t ident, const KqState::Reg& before, const KqState::Reg& after) {
  const bool had = before.read || before.write;
  const bool has = after.read || after.write;
  epoll_event ev{};
  ev.data.u64 = ident;
  if (after.read) ev.events |= EPOLLIN;
  if (after.write) ev.events |= EPOLLOUT;
  int r = 0;
  if (!had && has) {
    r = ::epoll_ctl(epfd, EPOLL_CTL_ADD, static_cast<int>(ident), &ev);
  } else if (had && has) {
    r = ::epoll_ctl(epfd, EPOLL_CTL_MOD, static_cast<int>(ident), &ev);
  } else if (had && !has) {
    r = ::epoll_ctl(epfd, EPOLL_CTL_DEL, static_cast<int>(ident), nullptr);
    if (r != 0 && (errno == EBADF || errno == ENOENT)) r = 0;
  }
  return r == 0 ? 0 : negErrno();
}

// Reads which condition of a resolver descriptor fired; 0 when none.
int resolverCondition(Entry& e) {
  uint64_t expirations = 0;
  if (e.timerFd >= 0 && ::read(e.timerFd, &expirations, sizeof expirations) == sizeof expirations &&
      expirations > 0) {
    return kResolverTimeout;
  }
  if (e.attachedSocket >= 0) {
    pollfd p{e.attachedSocket, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && p.revents) return kResolverProgress;
  }
  return 0;
}

}  // namespace

void forgetDescriptorInQueues(int fd) {
  for (auto& e : allEntries()) {
    if (e->kind != Kind::Kqueue || !e->kq) continue;
    std::lock_guard<std::mutex> lock(e->kq->mutex);
    e->kq->regs.erase(static_cast<uintptr_t>(fd));
  }
}

int resolverAttach(int resolverId, int querySocket, int timeoutUs) {
  auto e = lookup(resolverId);
  if (!e || e->kind != Kind::Resolver) return -9;
  if (e->attachedSocket >= 0 && e->attachedSocket != querySocket) {
    ::epoll_ctl(e->fd, EPOLL_CTL_DEL, e->attachedSocket, nullptr);
    e->attachedSocket = -1;
  }
  // Registered again even under the same number: a query socket closed since was taken
  // out of the set by the kernel, and a new socket may have got its number.
  if (querySocket >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = querySocket;
    if (::epoll_ctl(e->fd, EPOLL_CTL_ADD, querySocket, &ev) != 0 && errno != EEXIST) return negErrno();
    e->attachedSocket = querySocket;
  }
  itimerspec its{};
  if (timeoutUs >= 0) {
    const double scale = host::clock::scale() > 0 ? host::clock::scale() : 1.0;
    int64_t realUs = static_cast<int64_t>(static_cast<double>(timeoutUs) / scale);
    if (realUs <= 0) {
      its.it_value.tv_nsec = 1;  // fire at once (a zero value would disarm)
    } else {
      its.it_value.tv_sec = realUs / 1'000'000;
      its.it_value.tv_nsec = (realUs % 1'000'000) * 1000;
    }
  }
  uint64_t drain = 0;
  (void)!::read(e->timerFd, &drain, sizeof drain);
  if (::timerfd_settime(e->timerFd, 0, &its, nullptr) != 0) return negErrno();
  return 0;
}

}  // namespace detail

using detail::Entry;
using detail::Kind;
using detail::KqState;
using detail::lookup;
using detail::negErrno;

int kqueueCreate(const char* name) {
  const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return negErrno();
  auto e = detail::addEntry(epfd, Kind::Kqueue, name, [](Entry& n) { n.kq = std::make_shared<KqState>(); });
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = detail::kAbortMarker;
  epoll_event pace{};
  pace.events = EPOLLIN | EPOLLET;
  pace.data.u64 = detail::kPaceMarker;
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, e->abortFd, &ev) != 0 ||
      ::epoll_ctl(epfd, EPOLL_CTL_ADD, host::clock::paceEdgeFd(), &pace) != 0) {
    const int r = negErrno();
    detail::removeEntry(epfd);
    ::close(epfd);
    return r;
  }
  return epfd;
}

int resolverCreate(const char* name) {
  const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return negErrno();
  const int tfd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (tfd < 0) {
    const int r = negErrno();
    ::close(epfd);
    return r;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = tfd;
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, tfd, &ev) != 0) {
    const int r = negErrno();
    ::close(tfd);
    ::close(epfd);
    return r;
  }
  detail::addEntry(epfd, Kind::Resolver, name, [tfd](Entry& n) { n.timerFd = tfd; });
  return epfd;
}

int kqueueRegistered(int kq, uintptr_t ident) {
  auto q = lookup(kq);
  if (!q || q->kind != Kind::Kqueue || !q->kq) return -9;
  std::lock_guard<std::mutex> lock(q->kq->mutex);
  auto it = q->kq->regs.find(ident);
  if (it == q->kq->regs.end()) return 0;
  return (it->second.read ? 1 : 0) | (it->second.write ? 2 : 0);
}

int kevent(int kq, const KEvent* changes, int changeCount, KEvent* events, int eventCount, int64_t timeoutUs) {
  auto q = lookup(kq);
  if (!q) return -9;
  if (q->kind != Kind::Kqueue || !q->kq) return -22;
  KqState& st = *q->kq;
  for (int i = 0; i < changeCount; ++i) {
    const KEvent& c = changes[i];
    if (c.filter != kFilterRead && c.filter != kFilterWrite) return -22;
    std::lock_guard<std::mutex> lock(st.mutex);
    KqState::Reg before = st.regs[c.ident];
    KqState::Reg after = before;
    const bool isRead = c.filter == kFilterRead;
    if (c.flags & kEvDelete) {
      if (isRead ? !before.read : !before.write) {
        if (!before.read && !before.write) st.regs.erase(c.ident);
        return -2;
      }
      (isRead ? after.read : after.write) = false;
    } else if (c.flags & kEvAdd) {
      (isRead ? after.read : after.write) = true;
      (isRead ? after.readUdata : after.writeUdata) = c.udata;
    } else {
      return -22;
    }
    if (const int r = detail::applyRegistration(q->fd, c.ident, before, after); r < 0) {
      if (!before.read && !before.write) st.regs.erase(c.ident);
      return r;
    }
    if (after.read || after.write) {
      st.regs[c.ident] = after;
    } else {
      st.regs.erase(c.ident);
    }
  }
  if (eventCount <= 0 || !events) return 0;

  std::vector<epoll_event> buf(static_cast<size_t>(eventCount));
  // A timed wait counts among the clock's parked waiters, so a test driving the manual
  // clock sees it waiting.
  std::optional<host::clock::Parked> parked;
  if (timeoutUs >= 0) parked.emplace(host::clock::monotonicUs() + static_cast<uint64_t>(timeoutUs));
  for (;;) {
    int64_t sliceUs = -1;
    if (parked) {
      const uint64_t now = parked->look();
      sliceUs = now >= parked->deadline()
                    ? 0
                    : static_cast<int64_t>(host::clock::realSliceUs(parked->deadline() - now));
    }
    const int n = detail::waitEvents(q->fd, buf.data(), eventCount, sliceUs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return negErrno();
    }
    int out = 0;
    bool aborted = false;
    for (int i = 0; i < n && out < eventCount; ++i) {
      const uint64_t raw = buf[i].data.u64;
      const uint32_t ev = buf[i].events;
      if (raw == detail::kPaceMarker) continue;
      if (raw == detail::kAbortMarker) {
        uint64_t v = 0;
        (void)!::read(q->abortFd, &v, sizeof v);
        aborted = true;
        continue;
      }
      // Every other entry was registered with its descriptor, which fits the event's ident.
      const uintptr_t ident = static_cast<uintptr_t>(raw);
      KqState::Reg reg;
      {
        std::lock_guard<std::mutex> lock(st.mutex);
        auto it = st.regs.find(ident);
        if (it == st.regs.end()) continue;
        reg = it->second;
      }
      auto target = lookup(static_cast<int>(ident));
      if (target && target->kind == Kind::Resolver) {
        const int cond = detail::resolverCondition(*target);
        if (cond == 0) continue;
        KEvent& k = events[out++];
        k = KEvent{ident, kFilterRead, kEvError, static_cast<uint32_t>(cond), 0, reg.readUdata};
        continue;
      }
      if (target && target->aborted.load() && target->kind == Kind::Socket) {
        KEvent& k = events[out++];
        k = KEvent{ident, reg.read ? kFilterRead : kFilterWrite, kEvError, static_cast<uint32_t>(kAborted), 0,
                   reg.read ? reg.readUdata : reg.writeUdata};
        continue;
      }
      const bool hup = ev & (EPOLLHUP | EPOLLERR | EPOLLRDHUP);
      if (reg.read && (ev & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
        events[out++] = KEvent{ident, kFilterRead, static_cast<uint16_t>(hup ? kEvEof : 0), 0, 0, reg.readUdata};
      }
      if (reg.write && out < eventCount && (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR))) {
        events[out++] = KEvent{ident, kFilterWrite, static_cast<uint16_t>(hup ? kEvEof : 0), 0, 0, reg.writeUdata};
      }
    }
    if (out > 0) return out;
    if (aborted) return -kAborted;
    if (parked && parked->look() >= parked->deadline()) return 0;
  }
}

}  // namespace host::net
