// The network library's system-call layer: sockets with a debug name, epoll sets on the
// kernel event queue, socket abort and information, network control and sysctl.
#include <cstring>
#include <initializer_list>

#include "libnet.h"

namespace {

// Passes socket, epoll, control and sysctl calls to the host network layer, mostly inside
// libnet_syscall. An epoll set is a kernel event queue here: a wanted direction becomes a read or
// a write filter, and a wait folds the queue's events back into one record per descriptor. On top
// of that, tejNetEpollWait offers resolver events to the resolver first and waits again with the
// time left when nothing remains for the caller. Checks made here answer with negative BSD error
// numbers, such as -22 (EINVAL).
constexpr int kSendFlags = 0x20000 | 0x40000000;
constexpr int kRecvFlags = 0x40000000;

using host::net::KEvent;

void* udataOf(const TejNetEpollEvent* ev) {
  // Only the low 32 bits of data travel with the filter, widened as unsigned so that the upper
  // half stays 0. libnet_epoll_wait_raw takes the same 32 bits back out.
  return reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint32_t>(ev->data)));
}

// Both filters carry the same data, so the caller gets it back whichever one fires. An event word
// with neither direction set registers nothing and gives 0.
int addFilters(int epollId, int fd, const TejNetEpollEvent* ev) {
  KEvent changes[2];
  int n = 0;
  if (ev->events & TEJ_NET_EPOLLIN) {
    changes[n++] = KEvent{static_cast<uintptr_t>(fd), host::net::kFilterRead, host::net::kEvAdd, 0, 0, udataOf(ev)};
  }
  if (ev->events & TEJ_NET_EPOLLOUT) {
    changes[n++] = KEvent{static_cast<uintptr_t>(fd), host::net::kFilterWrite, host::net::kEvAdd, 0, 0, udataOf(ev)};
  }
  if (n == 0) return 0;
  return host::net::kevent(epollId, changes, n, nullptr, 0, 0);
}

// Removes both filters; returns how many existed, or an error.
int removeFilters(int epollId, int fd) {
  int removed = 0;
  for (int16_t filter : {host::net::kFilterRead, host::net::kFilterWrite}) {
    KEvent change{static_cast<uintptr_t>(fd), filter, host::net::kEvDelete, 0, 0, nullptr};
    const int r = host::net::kevent(epollId, &change, 1, nullptr, 0, 0);
    // -2 (ENOENT) only says that this direction was not registered, and it is not counted. Another
    // error ends the loop, even if the read filter is already gone.
    if (r == 0) {
      ++removed;
    } else if (r != -2) {
      return r;
    }
  }
  return removed;
}

long epollControlStep(int epollId, int op, int fd, TejNetEpollEvent* ev) {
  switch (op) {
    case TEJ_NET_EPOLL_CTL_ADD: {
      if (!ev || ev->events == 0) return -22;
      const int reg = host::net::kqueueRegistered(epollId, static_cast<uintptr_t>(fd));
      if (reg < 0) return reg;
      if (reg != 0) return -17;
      return addFilters(epollId, fd, ev);
    }
    case TEJ_NET_EPOLL_CTL_MOD: {
      if (!ev || ev->events == 0) return -22;
      // Both filters go before the wanted ones are added, so a change from read and write to write
      // alone leaves no read filter behind.
      const int r = removeFilters(epollId, fd);
      if (r < 0) return r;
      return addFilters(epollId, fd, ev);
    }
    case TEJ_NET_EPOLL_CTL_DEL: {
      if (ev) return -22;
      const int r = removeFilters(epollId, fd);
      if (r < 0) return r;
      // The count is 0, 1 or 2; 0 means that the descriptor had no filter in the set, which
      // becomes -9 (EBADF).
      return r == 0 ? -9 : 0;
    }
    default:
      return -22;
  }
}

}  // namespace

int32_t libnet_netcontrol(int kernelIndex, int code, void* buf, int len) {
  return libnet_syscall([&] { return static_cast<long>(host::net::netControl(kernelIndex, code, buf, len)); });
}

// One wait on the set: the kernel events merged into one record per descriptor.
int32_t libnet_epoll_wait_raw(int epollId, TejNetEpollEvent* events, int maxEvents, int* timeoutUs) {
  return libnet_syscall([&]() -> long {
    if (!events || maxEvents < 1) return -22;
    std::memset(events, 0, sizeof(TejNetEpollEvent) * static_cast<size_t>(maxEvents));
    // A descriptor can report a read and a write event, so filling maxEvents merged records can
    // take twice as many kernel events. The buffer comes from the main area and has to be freed on
    // both ways out below.
    auto* kev = static_cast<KEvent*>(libnet_malloc_main(static_cast<int>(sizeof(KEvent)) * 2 * maxEvents, 0));
    if (!kev) return static_cast<long>(TEJ_NET_ERROR_NO_MEMORY);
    int64_t waitUs = -1;
    uint64_t deadline = 0;
    // A null or negative time-out waits without limit and is left as it is. Otherwise the time
    // left is written back: 5000 with an event after 2000 leaves 3000.
    const bool timed = timeoutUs && *timeoutUs >= 0;
    if (timed) {
      waitUs = *timeoutUs;
      deadline = libnet_get_system_time() + static_cast<uint64_t>(*timeoutUs);
    }
    const int n = host::net::kevent(epollId, nullptr, 0, kev, 2 * maxEvents, waitUs);
    if (timed) {
      const uint64_t now = libnet_get_system_time();
      *timeoutUs = now >= deadline ? 0 : static_cast<int>(deadline - now);
    }
    if (n < 0) {
      libnet_free_main(kev);
      return n;
    }
    int count = 0;
    for (int i = 0; i < n; ++i) {
      const KEvent& k = kev[i];
      TejNetEpollEvent* rec = nullptr;
      for (int j = 0; j < count; ++j) {
        if (events[j].ident == k.ident) {
          rec = &events[j];
          break;
        }
      }
      if (!rec) {
        // More descriptors than maxEvents may have fired. Those without a record are skipped, but
        // the loop goes on, because later events may belong to a record already begun.
        if (count >= maxEvents) continue;
        rec = &events[count++];
        rec->ident = k.ident;
      }
      if (k.filter == host::net::kFilterRead) rec->events |= TEJ_NET_EPOLLIN;
      if (k.filter == host::net::kFilterWrite) rec->events |= TEJ_NET_EPOLLOUT;
      // The resolver codes add bits to those collected so far, while an abort or another code
      // replaces them, so an earlier read or write bit is lost.
      if (k.flags & host::net::kEvError) {
        switch (k.fflags) {
          case host::net::kResolverProgress:
            rec->events |= TEJ_NET_EPOLLDESCID;
            break;
          case host::net::kResolverTimeout:
            rec->events |= TEJ_NET_EPOLLDESCID | TEJ_NET_EPOLLDESCID2;
            break;
          case host::net::kAborted:
            rec->events = TEJ_NET_EPOLLHUP;
            break;
          default:
            rec->events = TEJ_NET_EPOLLERR;
            break;
        }
      }
      rec->data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(k.udata));
    }
    libnet_free_main(kev);
    return count;
  });
}

// ---- Sockets ---------------------------------------------------------------------------

int32_t tejNetSocket(const char* name, int family, int type, int protocol) {
  // A null name is replaced, so socketex is given a string in either case; tejNetEpollCreate
  // refuses null instead.
  return libnet_syscall([&] { return static_cast<long>(host::net::socketex(name ? name : "", family, type, protocol)); });
}

int32_t tejNetBind(int s, const TejNetSockaddr* addr, uint32_t len) {
  return libnet_syscall([&] { return static_cast<long>(host::net::bind(s, addr, len)); });
}

int32_t tejNetListen(int s, int backlog) {
  return libnet_syscall([&] { return static_cast<long>(host::net::listen(s, backlog)); });
}

int32_t tejNetAccept(int s, TejNetSockaddr* addr, uint32_t* len) {
  return libnet_syscall([&] { return static_cast<long>(host::net::accept(s, addr, len)); });
}

int32_t tejNetConnect(int s, const TejNetSockaddr* addr, uint32_t len) {
  return libnet_syscall([&] { return static_cast<long>(host::net::connect(s, addr, len)); });
}

int32_t tejNetSend(int s, const void* data, size_t size, int flags) {
  return libnet_syscall([&] { return host::net::sendTo(s, data, size, flags | kSendFlags, nullptr, 0); });
}

int32_t tejNetSendto(int s, const void* data, size_t size, int flags, const TejNetSockaddr* addr, uint32_t len) {
  return libnet_syscall([&] { return host::net::sendTo(s, data, size, flags | kSendFlags, addr, len); });
}

int32_t tejNetSendmsg(int s, const TejNetMsghdr* msg, int flags) {
  // The message header is handed over by a cast and not converted, so the build must stop if the
  // two sizes drift apart. tejNetRecvmsg relies on the same match.
  static_assert(sizeof(TejNetMsghdr) == sizeof(host::net::BsdMsghdr));
  static_assert(sizeof(TejNetIovec) == 2 * sizeof(void*));  // a pointer and a length
  return libnet_syscall([&] {
    return host::net::sendMsg(s, reinterpret_cast<const host::net::BsdMsghdr*>(msg), flags | kSendFlags);
  });
}

int32_t tejNetRecv(int s, void* buf, size_t size, int flags) {
  return libnet_syscall([&] { return host::net::recvFrom(s, buf, size, flags | kRecvFlags, nullptr, nullptr); });
}

int32_t tejNetRecvfrom(int s, void* buf, size_t size, int flags, TejNetSockaddr* addr, uint32_t* len) {
  return libnet_syscall([&] { return host::net::recvFrom(s, buf, size, flags | kRecvFlags, addr, len); });
}

int32_t tejNetRecvmsg(int s, TejNetMsghdr* msg, int flags) {
  return libnet_syscall(
      [&] { return host::net::recvMsg(s, reinterpret_cast<host::net::BsdMsghdr*>(msg), flags | kRecvFlags); });
}

int32_t tejNetShutdown(int s, int how) {
  return libnet_syscall([&] { return static_cast<long>(host::net::shutdown(s, how)); });
}

int32_t tejNetSetsockopt(int s, int level, int option, const void* value, uint32_t len) {
  return libnet_syscall([&] { return static_cast<long>(host::net::setsockopt(s, level, option, value, len)); });
}

int32_t tejNetGetsockopt(int s, int level, int option, void* value, uint32_t* len) {
  return libnet_syscall([&] { return static_cast<long>(host::net::getsockopt(s, level, option, value, len)); });
}

int32_t tejNetGetsockname(int s, TejNetSockaddr* addr, uint32_t* len) {
  return libnet_syscall([&] { return static_cast<long>(host::net::getsockname(s, addr, len)); });
}

int32_t tejNetGetpeername(int s, TejNetSockaddr* addr, uint32_t* len) {
  return libnet_syscall([&] { return static_cast<long>(host::net::getpeername(s, addr, len)); });
}

int32_t tejNetIoctl(int s, unsigned long request, void* arg) {
  return libnet_syscall([&] { return static_cast<long>(host::net::ioctl(s, request, arg)); });
}

int32_t tejNetSocketClose(int s) {
  return libnet_syscall([&] { return static_cast<long>(host::net::closeDescriptor(s)); });
}

int32_t tejNetSocketAbort(int s, int flags) {
  return libnet_syscall([&] { return static_cast<long>(host::net::abort(s, flags)); });
}

int32_t tejNetGetSockInfo(int s, TejNetSocketStatus* records, int count, int flags) {
  return libnet_syscall([&]() -> long {
    if (flags & 0x10000) return -22;
    // The caller's array goes straight to the host layer, so the size of a record must not change.
    static_assert(sizeof(TejNetSocketStatus) == 160);
    return host::net::getSockInfo(s, records, count, flags);
  });
}

// ---- Epoll sets -------------------------------------------------------------------------

int32_t tejNetEpollCreate(const char* name, int flags) {
  return libnet_syscall([&]() -> long {
    if (!name || flags != 0) return -22;
    return host::net::kqueueCreate(name);
  });
}

int32_t tejNetEpollControl(int epollId, int op, int fd, TejNetEpollEvent* event) {
  return libnet_syscall([&] { return epollControlStep(epollId, op, fd, event); });
}

int32_t tejNetEpollWait(int epollId, TejNetEpollEvent* events, int maxEvents, int timeoutUs) {
  // Lowered by libnet_epoll_wait_raw on each pass, so that repeated waits share the caller's one
  // time-out. A negative value stays as it is and never counts as run out.
  int remaining = timeoutUs;
  for (;;) {
    const int32_t n = libnet_epoll_wait_raw(epollId, events, maxEvents, &remaining);
    if (n < 0) return n;
    int consumed = 0;
    for (int i = 0; i < n; ++i) {
      if (!(events[i].events & TEJ_NET_EPOLLDESCID)) continue;
      // The resolver answers 1 when it has used up the event and 0 when the record stays for the
      // caller; another answer fails the whole wait.
      const int32_t r = libnet_resolver_descriptor_cb(&events[i]);
      if (r == 1) {
        events[i].events &= ~(TEJ_NET_EPOLLDESCID | TEJ_NET_EPOLLDESCID2);
        ++consumed;
      } else if (r != 0) {
        // Set by hand, because the wait itself succeeded and this step runs outside
        // libnet_syscall.
        libnet_set_errno(TEJ_NET_ERROR_EPOLL_RESOLVER & 0xFF);
        return TEJ_NET_ERROR_EPOLL_RESOLVER;
      }
    }
    // Nothing is left for the caller: with a time-out of 10000 and a resolver event after 4000,
    // the next pass waits 6000. An empty pass with time left goes round again too, while a
    // time-out of 0 ends after one pass.
    if (consumed == n && remaining != 0) continue;
    return n;
  }
}

int32_t tejNetEpollAbort(int epollId, int flags) {
  return libnet_syscall([&] { return static_cast<long>(host::net::abort(epollId, flags | 0x1000000)); });
}

int32_t tejNetEpollDestroy(int epollId) {
  return libnet_syscall([&] { return static_cast<long>(host::net::closeDescriptor(epollId)); });
}

// ---- Control and sysctl ------------------------------------------------------------------

int32_t tejNetControl(int ifNumber, int kernelIndex, int code, void* buf, int len) {
  return libnet_guarded([&]() -> int32_t {
    // With -1 the caller names the kernel index directly. A negative index is refused here,
    // although the library passes -1 in requests of its own, as in libnet_init.
    if (ifNumber == -1) {
      if (kernelIndex < 0) return TEJ_NET_ERROR_INVAL;
      return libnet_netcontrol(kernelIndex, code, buf, len);
    }
    // With an interface number the index comes from the looked-up record, so kernelIndex has no
    // use and must be 0. The record is read only when the lookup gave more than 0.
    if (kernelIndex != 0) return TEJ_NET_ERROR_INVAL;
    TejNetInterfaceRecord rec;
    const int32_t found = libnet_get_if_record(ifNumber, &rec);
    if (found < 0) return found;
    if (found == 0) return TEJ_NET_ERROR_NO_INTERFACE;
    return libnet_netcontrol(static_cast<int>(rec.index), code, buf, len);
  });
}

int32_t tejNetSysctl(const int* name, unsigned nameLength, void* oldBuf, size_t* oldLength, const void* newBuf,
                     size_t newLength) {
  return libnet_syscall(
      [&] { return static_cast<long>(host::net::sysctl(name, nameLength, oldBuf, oldLength, newBuf, newLength)); });
}
