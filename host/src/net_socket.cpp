// Sockets of the console kernel on Linux: named sockets, BSD address records, flags and
// options, blocking calls that another thread can abort, and the descriptor table.
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "host/clock.h"
#include "host/errno_map.h"
#include "host/fault.h"
#include "host/net_answer_errors.h"
#include "net_internal.h"

namespace host::net {

namespace detail {
namespace {

// Guards the table only, not the entries in it. Entries are shared pointers, so a caller keeps
// using one after the lock is released and even after removeEntry has dropped it.
std::mutex gTableMutex;
// The map is allocated on first use and never deleted, so a thread still running while the program
// exits finds a valid table.
std::map<int, std::shared_ptr<Entry>>& table() {
  static auto* t = new std::map<int, std::shared_ptr<Entry>>();
  return *t;
}

}  // namespace

// Closes the helper descriptors but not fd itself, which closeDescriptor closes. Because this runs
// only when the last reference goes, a thread inside waitReady still polls a valid abortFd after
// the entry has left the table.
Entry::~Entry() {
  if (abortFd >= 0) ::close(abortFd);
  if (timerFd >= 0) ::close(timerFd);
  if (companionFd >= 0) ::close(companionFd);
}

std::shared_ptr<Entry> lookup(int fd) {
  std::lock_guard<std::mutex> lock(gTableMutex);
  auto it = table().find(fd);
  return it == table().end() ? nullptr : it->second;
}

// prepare runs before the entry enters the table, so no other thread can look up an entry whose
// family or type is not yet filled in. An entry already stored under the same number is replaced.
std::shared_ptr<Entry> addEntry(int fd, Kind kind, const char* name, const std::function<void(Entry&)>& prepare) {
  auto e = std::make_shared<Entry>();
  e->fd = fd;
  e->kind = kind;
  if (name) std::snprintf(e->name, sizeof e->name, "%s", name);
  e->abortFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (prepare) prepare(*e);
  std::lock_guard<std::mutex> lock(gTableMutex);
  table()[fd] = e;
  return e;
}

void removeEntry(int fd) {
  // Declared outside the locked block so that a last reference is dropped, and the destructor's
  // close calls run, after the mutex is released.
  std::shared_ptr<Entry> e;
  {
    std::lock_guard<std::mutex> lock(gTableMutex);
    auto it = table().find(fd);
    if (it == table().end()) return;
    e = it->second;
    table().erase(it);
  }
}

// Returns a snapshot: the entries stay alive through their shared pointers, but sockets may be
// added or removed while the caller walks the list.
std::vector<std::shared_ptr<Entry>> allEntries() {
  std::lock_guard<std::mutex> lock(gTableMutex);
  std::vector<std::shared_ptr<Entry>> out;
  for (auto& [fd, e] : table()) out.push_back(e);
  return out;
}

// Reads errno, so it must come right after the failed call, before anything else that could change
// errno.
int negErrno() { return -host::toBsdErrno(errno); }

// Waits until the entry's descriptor reports the events: 0 when it does, -kAborted after an abort,
// -35 when the time runs out, otherwise a negated error number. A negative timeoutUs means no
// limit, and a ready result only says that the caller should try its call again.
int waitReady(Entry& entry, short events, int64_t timeoutUs) {
  const uint64_t start = host::clock::monotonicUs();
  // A deadline set on the socket bounds every wait, whatever its own time-out.
  if (const uint64_t deadline = entry.deadlineUs.load(); deadline != 0) {
    // The deadline is a point on the monotonic clock, not a duration. With start 4000, deadline
    // 5000 and a time-out of 3000, left is 1000 and becomes the limit; a deadline already passed
    // leaves 0 instead of wrapping below zero.
    const auto left = static_cast<int64_t>(deadline > start ? deadline - start : 0);
    if (timeoutUs < 0 || left < timeoutUs) timeoutUs = left;
  }
  // A timed wait counts among the clock's parked waiters, so a test driving the manual
  // clock sees it waiting.
  std::optional<host::clock::Parked> parked;
  if (timeoutUs >= 0) parked.emplace(start + static_cast<uint64_t>(timeoutUs));
  for (;;) {
    if (entry.aborted.load()) return -kAborted;
    // Stays -1 for a wait without limit, which leaves tsp null below and makes ppoll wait until a
    // descriptor wakes it.
    int64_t sliceUs = -1;
    bool ordinaryPace = false;
    if (parked) {
      const uint64_t now = parked->look();
      if (now >= parked->deadline()) return -35;
      // A slice is real time and need not cover the whole remaining wait. That is why a ppoll that
      // returns 0 is not taken as a time-out: the loop asks the clock again and decides there.
      sliceUs = static_cast<int64_t>(host::clock::realSliceUs(parked->deadline() - now, &ordinaryPace));
    }
    // A slice taken at the ordinary pace is the whole wait: a change of pace ends it, and
    // the loop takes the next slice under the new pace.
    pollfd fds[3] = {{entry.fd, events, 0},
                     {entry.abortFd, POLLIN, 0},
                     {ordinaryPace ? host::clock::paceLevelFd() : -1, POLLIN, 0}};
    timespec ts{};
    timespec* tsp = nullptr;
    // Splits microseconds for ppoll: 2'500'000 gives tv_sec 2 and tv_nsec 500'000'000.
    if (sliceUs >= 0) {
      ts.tv_sec = sliceUs / 1'000'000;
      ts.tv_nsec = (sliceUs % 1'000'000) * 1000;
      tsp = &ts;
    }
    // ppoll skips an entry whose descriptor is negative, so the pace slot costs nothing when it
    // holds -1.
    const int n = ::ppoll(fds, 3, tsp, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return negErrno();
    }
    // Tested before readiness, so an abort wins when data arrives at the same moment. The eventfd
    // is not read here: it stays readable and wakes every thread waiting on this entry.
    if (entry.aborted.load() || (n > 0 && fds[1].revents)) return -kAborted;
    // The kernel also reports POLLERR and POLLHUP without being asked. They count as ready, and
    // the caller's next system call then returns the actual error.
    if (n > 0 && fds[0].revents) return 0;
  }
}

}  // namespace detail

using detail::Entry;
using detail::Kind;
using detail::lookup;
using detail::negErrno;

namespace {

// A socket time-out setting as waitReady takes it: 0 (none) becomes no limit.
int64_t timeoutOrNone(const std::atomic<int64_t>& setting) {
  const int64_t us = setting.load();
  return us > 0 ? us : -1;
}

// BSD socket address (length byte, family byte) to Linux.
int toLinuxAddr(const void* addr, uint32_t len, sockaddr_storage& out, socklen_t& outLen) {
  std::memset(&out, 0, sizeof out);
  if (!addr || len < 2) return -22;
  const auto* b = static_cast<const uint8_t*>(addr);
  const int family = b[1];
  if (family == kAfInet) {
    // The len argument decides, and the record's own length byte is not read. Eight bytes are
    // enough: two of header, two of port and four of address, so the padding after them may be
    // missing.
    if (len < 8) return -22;
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    // Port and address are in network byte order on both sides, so the bytes are copied without
    // conversion.
    std::memcpy(&in->sin_port, b + 2, 2);
    std::memcpy(&in->sin_addr, b + 4, 4);
    outLen = sizeof(sockaddr_in);
    return 0;
  }
  if (family == kAfUnix) {
    auto* un = reinterpret_cast<sockaddr_un*>(&out);
    un->sun_family = AF_UNIX;
    // Leaves at least the last byte of the zeroed sun_path untouched, so the strlen below always
    // finds a terminator.
    const size_t n = std::min<size_t>(len - 2, sizeof un->sun_path - 1);
    std::memcpy(un->sun_path, b + 2, n);
    // Counts the path up to its first zero byte, plus that byte: "/tmp/s" gives 2 + 6 + 1 = 9.
    outLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(un->sun_path) + 1);
    return 0;
  }
  return -47;
}

// Linux socket address to the BSD record; *len in: room, out: the record's length.
void toBsdAddr(const sockaddr_storage& in, socklen_t inLen, void* addr, uint32_t* len) {
  if (!addr || !len) return;
  uint8_t rec[128] = {};
  uint32_t recLen = 0;
  if (in.ss_family == AF_INET && inLen >= sizeof(sockaddr_in)) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&in);
    // An IPv4 record is 16 bytes long; the last eight stay zero from the initialisation of rec.
    rec[0] = 16;
    rec[1] = kAfInet;
    std::memcpy(rec + 2, &s->sin_port, 2);
    std::memcpy(rec + 4, &s->sin_addr, 4);
    recLen = 16;
  } else if (in.ss_family == AF_UNIX) {
    const auto* s = reinterpret_cast<const sockaddr_un*>(&in);
    // The limit keeps the record at 2 + 104 = 106 bytes at most, within both rec and the single
    // length byte.
    const size_t n = std::min<size_t>(std::strlen(s->sun_path), 104);
    rec[1] = kAfUnix;
    std::memcpy(rec + 2, s->sun_path, n);
    recLen = static_cast<uint32_t>(2 + n);
    rec[0] = static_cast<uint8_t>(recLen);
  } else {
    // Also taken when the kernel reported no address and the caller's zeroed storage still has
    // family 0. The result is a bare two-byte header.
    rec[0] = 2;
    rec[1] = 0;
    recLen = 2;
  }
  // Copies no more than the caller has room for, yet reports the full length. With room for 8
  // bytes, an IPv4 address gives 8 bytes and *len 16, which tells the caller that the record was
  // cut.
  std::memcpy(addr, rec, std::min(*len, recLen));
  *len = recLen;
}

// Bits without a counterpart are dropped. 0x80 is one of them here, because recvCommon and
// sendCommon test it themselves. For example, 0x42 becomes MSG_PEEK | MSG_WAITALL.
int toLinuxMsgFlags(int bsd) {
  int f = 0;
  if (bsd & 0x1) f |= MSG_OOB;
  if (bsd & 0x2) f |= MSG_PEEK;
  if (bsd & 0x4) f |= MSG_DONTROUTE;
  if (bsd & 0x8) f |= MSG_EOR;
  if (bsd & 0x40) f |= MSG_WAITALL;
  return f;
}

// Translates the flags that come back from a receive, so it covers the two truncation flags that
// toLinuxMsgFlags has no use for.
int toBsdMsgFlags(int linuxFlags) {
  int f = 0;
  if (linuxFlags & MSG_OOB) f |= 0x1;
  if (linuxFlags & MSG_EOR) f |= 0x8;
  if (linuxFlags & MSG_TRUNC) f |= 0x10;
  if (linuxFlags & MSG_CTRUNC) f |= 0x20;
  return f;
}

bool isStream(const Entry& e) { return e.type == kSockStream; }

// Hands out one queued reply per call and does not wait: an empty queue gives 0 at once. The reply
// is taken off the queue whole, so whatever does not fit in size bytes is gone.
long routeRecv(Entry& e, void* buf, size_t size) {
  std::lock_guard<std::mutex> lock(e.routeMutex);
  if (e.routeReplies.empty()) return 0;
  std::vector<uint8_t> m = std::move(e.routeReplies.front());
  e.routeReplies.pop_front();
  const size_t n = std::min(size, m.size());
  std::memcpy(buf, m.data(), n);
  return static_cast<long>(n);
}

// One receive with the console's blocking rules: the Linux descriptor never blocks;
// waits happen in waitReady so that an abort or the receive time-out ends them.
long recvCommon(Entry& e, msghdr* msg, int bsdFlags) {
  const bool dontWait = e.nonBlocking || (bsdFlags & 0x80);
  const bool waitAll = (bsdFlags & 0x40) && isStream(e);
  // MSG_WAITALL is removed because the kernel call must return at once; the loop below does the
  // gathering.
  const int lflags = (toLinuxMsgFlags(bsdFlags) & ~MSG_WAITALL) | MSG_DONTWAIT;
  size_t want = 0;
  for (size_t i = 0; i < msg->msg_iovlen; ++i) want += msg->msg_iov[i].iov_len;
  size_t got = 0;
  // Gathering MSG_WAITALL over a single buffer only (the library never combines both).
  for (;;) {
    // Bytes already gathered have left the kernel's queue and would be lost behind an error code,
    // so here and at the other exits a partial count takes precedence over the error.
    if (e.aborted.load()) return got ? static_cast<long>(got) : -kAborted;
    // recvmsg overwrites the lengths and flags in the header it gets, so each attempt starts from
    // a fresh copy and the caller's header changes only after a success.
    msghdr m = *msg;
    iovec iov{};
    if (waitAll && msg->msg_iovlen == 1) {
      // Continues behind what has arrived: with 30 of 100 bytes received, the next call gets the
      // address 30 bytes further on and room for 70.
      iov.iov_base = static_cast<char*>(msg->msg_iov[0].iov_base) + got;
      iov.iov_len = msg->msg_iov[0].iov_len - got;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
    }
    const ssize_t n = ::recvmsg(e.fd, &m, lflags);
    if (n >= 0) {
      msg->msg_namelen = m.msg_namelen;
      msg->msg_flags = m.msg_flags;
      msg->msg_controllen = m.msg_controllen;
      got += static_cast<size_t>(n);
      // A result of 0 is the end of the stream, so gathering stops there even when fewer bytes
      // than wanted have come.
      if (!waitAll || n == 0 || got >= want || msg->msg_iovlen != 1) return static_cast<long>(got);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return got ? static_cast<long>(got) : negErrno();
    if (dontWait) return got ? static_cast<long>(got) : -35;
    const int w = detail::waitReady(e, POLLIN, timeoutOrNone(e.recvTimeoutUs));
    if (w < 0) return got ? static_cast<long>(got) : w;
  }
}

// The counterpart of recvCommon. A blocking stream send returns only when all bytes are accepted
// or something stops it; a count already sent then takes precedence over the error, so the caller
// knows where to resume.
long sendCommon(Entry& e, const msghdr* msg, int bsdFlags) {
  const bool dontWait = e.nonBlocking || (bsdFlags & 0x80);
  // MSG_NOSIGNAL turns a write to a closed stream into an error result; without it, SIGPIPE would
  // end the whole process by default.
  const int lflags = (toLinuxMsgFlags(bsdFlags) & ~MSG_WAITALL) | MSG_DONTWAIT | MSG_NOSIGNAL;
  size_t total = 0;
  for (size_t i = 0; i < msg->msg_iovlen; ++i) total += msg->msg_iov[i].iov_len;
  // Work on a private copy of the vector so that a partial stream send can continue.
  std::vector<iovec> iov(msg->msg_iov, msg->msg_iov + msg->msg_iovlen);
  size_t sent = 0;
  size_t first = 0;
  for (;;) {
    if (e.aborted.load()) return sent ? static_cast<long>(sent) : -kAborted;
    msghdr m = *msg;
    m.msg_iov = iov.data() + first;
    m.msg_iovlen = iov.size() - first;
    const ssize_t n = ::sendmsg(e.fd, &m, lflags);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      // A message of a non-stream socket goes out in one call, so only streams continue. A caller
      // that does not want to wait gets the partial count.
      if (!isStream(e) || sent >= total || dontWait) return static_cast<long>(sent);
      size_t left = static_cast<size_t>(n);
      // Steps over the buffers that were sent completely. With buffers of 10 and 20 bytes and 15
      // accepted, the first is passed, left is 5, and the second continues 5 bytes in with 15
      // remaining. Empty buffers are passed too.
      while (first < iov.size() && left >= iov[first].iov_len) {
        left -= iov[first].iov_len;
        ++first;
      }
      if (first < iov.size()) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sent ? static_cast<long>(sent) : negErrno();
    if (dontWait) return sent ? static_cast<long>(sent) : -35;
    const int w = detail::waitReady(e, POLLOUT, timeoutOrNone(e.sendTimeoutUs));
    if (w < 0) return sent ? static_cast<long>(sent) : w;
  }
}

// Sends with the console's blocking rules, or straight through for a descriptor the
// table does not know.
long sendVia(Entry* e, int fd, msghdr* m, int flags) {
  // Without an entry there is no abort flag or time-out to apply, so the call waits or not as the
  // descriptor itself is set.
  if (!e) {
    const ssize_t n = ::sendmsg(fd, m, toLinuxMsgFlags(flags) | MSG_NOSIGNAL);
    return n < 0 ? negErrno() : n;
  }
  return sendCommon(*e, m, flags);
}

long recvVia(Entry* e, int fd, msghdr* m, int flags) {
  if (!e) {
    const ssize_t n = ::recvmsg(fd, m, toLinuxMsgFlags(flags));
    return n < 0 ? negErrno() : n;
  }
  return recvCommon(*e, m, flags);
}

// Local or peer name (getsockname, getpeername) as the BSD record.
int nameOf(int fd, int (*query)(int, sockaddr*, socklen_t*), void* addr, uint32_t* len) {
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (query(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return negErrno();
  toBsdAddr(ss, sl, addr, len);
  return 0;
}

// Result for a descriptor the table does not know: closed, or not a socket.
int unknownDescriptor(int fd) { return fcntl(fd, F_GETFD) < 0 ? -9 : -38; }

// Socket-level option of the console to Linux's; -1 where there is none.
int toLinuxSocketOption(int option) {
  switch (option) {
    case 0x4: return SO_REUSEADDR;
    case 0x8: return SO_KEEPALIVE;
    case 0x20: return SO_BROADCAST;
    case 0x200: return SO_REUSEPORT;
    case 0x1001: return SO_SNDBUF;
    case 0x1002: return SO_RCVBUF;
    case 0x80: return SO_LINGER;
    default: return -1;
  }
}

int setLinuxOption(int fd, int level, int option, const void* value, uint32_t len) {
  if (::setsockopt(fd, level, option, value, len) != 0) return negErrno();
  return 0;
}

// *len in: room, out: the option's length.
int getLinuxOption(int fd, int level, int option, void* value, uint32_t* len) {
  // A local length, so *len stays as the caller set it when the call fails.
  socklen_t sl = *len;
  if (::getsockopt(fd, level, option, value, &sl) != 0) return negErrno();
  *len = sl;
  return 0;
}

}  // namespace

long detail::receive(Entry& e, msghdr* msg, int bsdFlags) { return recvCommon(e, msg, bsdFlags); }

// Renames only the loopback interface, "lo0" to "lo"; other names pass through. The buffer is
// cleared first and at most 15 characters are copied, so the result is always terminated, and a
// null name gives an empty one.
void toLinuxIfName(const char* systemName, char out[16]) {
  std::memset(out, 0, 16);
  if (!systemName) return;
  if (std::strcmp(systemName, "lo0") == 0) {
    std::memcpy(out, "lo", 2);
    return;
  }
  std::strncpy(out, systemName, 15);
}

// The inverse of toLinuxIfName, with the same limits on length and the same result for null.
void toSystemIfName(const char* linuxName, char out[16]) {
  std::memset(out, 0, 16);
  if (!linuxName) return;
  if (std::strcmp(linuxName, "lo") == 0) {
    std::memcpy(out, "lo0", 3);
    return;
  }
  std::strncpy(out, linuxName, 15);
}

// Creates the kernel descriptor for the requested family and type, then records it in the table,
// where kind steers the later calls. Returns the descriptor or a negated error number. The fault
// check comes first, so an injected failure leaves no descriptor behind.
int socketex(const char* name, int family, int type, int protocol) {
  if (const int err = host::fault::check("socket", type); err != 0) return -host::toBsdErrno(err);
  int fd = -1;
  Kind kind = Kind::Socket;
  if (family == kAfInet && type == kSockEvent) {
    // An eventfd supplies a real descriptor number that cannot clash with others in the process,
    // without opening a network socket. Route sockets below do the same.
    fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    kind = Kind::Event;
  } else if (family == kAfRoute) {
    if (type != kSockRaw) return -43;
    fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    kind = Kind::Route;
  } else if (family == kAfInet && type == kSockArp) {
    // A packet socket takes its protocol in network byte order, hence htons. Only ARP packets are
    // delivered, and SOCK_DGRAM leaves out the link-level header.
    fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ARP));
  } else if (family == kAfInet || family == kAfUnix) {
    int ltype = 0;
    switch (type) {
      case kSockStream: ltype = SOCK_STREAM; break;
      case kSockDgram: ltype = SOCK_DGRAM; break;
      case kSockRaw: ltype = SOCK_RAW; break;
      default: return -43;
    }
    // The kernel socket is non-blocking whatever the program wants, since a wait inside the kernel
    // could not be ended through abortFd. The entry's nonBlocking holds the mode the program asked
    // for.
    fd = ::socket(family == kAfInet ? AF_INET : AF_UNIX, ltype | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  } else {
    return -47;
  }
  if (fd < 0) return negErrno();
  detail::addEntry(fd, kind, name, [&](Entry& n) {
    n.family = family;
    n.type = type;
    n.protocol = protocol;
  });
  return fd;
}

// Wakes the waiting threads, then drops the entry, and only then closes the descriptor. The kernel
// may give the number to another thread as soon as it is closed, so removing the entry afterwards
// could delete the one of a new socket.
int closeDescriptor(int fd) {
  if (auto e = lookup(fd)) {
    if (e->kind == Kind::Event) detail::eventUnregister(*e);
    // Set before the write, so a thread woken by abortFd, or one about to start a call, already
    // sees the flag.
    e->aborted.store(true);
    if (e->abortFd >= 0) {
      const uint64_t one = 1;
      (void)!::write(e->abortFd, &one, sizeof one);
    }
    detail::removeEntry(fd);
  }
  // Also runs for descriptors the table does not know, and while the number still belongs to this
  // one.
  detail::forgetDescriptorInQueues(fd);
  if (::close(fd) != 0) return negErrno();
  return 0;
}

int bind(int fd, const void* addr, uint32_t len) {
  sockaddr_storage ss;
  socklen_t sl = 0;
  if (int r = toLinuxAddr(addr, len, ss, sl); r < 0) return r;
  if (auto e = lookup(fd); e && ss.ss_family == AF_INET) {
    // A result above 0 means that the ordinary bind should go ahead; 0 or a negative value is
    // already the final answer.
    const int r = detail::dhcpPortBind(*e, reinterpret_cast<const sockaddr_in&>(ss));
    if (r <= 0) return r;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) return negErrno();
  return 0;
}

int connect(int fd, const void* addr, uint32_t len) {
  sockaddr_storage ss;
  socklen_t sl = 0;
  if (int r = toLinuxAddr(addr, len, ss, sl); r < 0) return r;
  auto e = lookup(fd);
  if (e && e->aborted.load()) return -kAborted;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), sl) == 0) return 0;
  // Only a descriptor with an entry can be waited for, so any other gets the kernel's result as it
  // is.
  if (errno != EINPROGRESS || !e) return negErrno();
  if (e->nonBlocking) return -36;
  const int w = detail::waitReady(*e, POLLOUT, timeoutOrNone(e->sendTimeoutUs));
  // A wait that ran out reports -35, which connect turns into -60. An abort and other errors pass
  // unchanged.
  if (w < 0) return w == -35 ? -60 : w;
  // A socket becomes writable when the connect fails as well as when it succeeds; SO_ERROR tells
  // the two apart.
  int err = 0;
  socklen_t el = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
  if (err) return -host::toBsdErrno(err);
  // Settles the connect, so that a later connect reports the socket as connected.
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&ss), sl);
  return 0;
}

int listen(int fd, int backlog) {
  if (::listen(fd, backlog) != 0) return negErrno();
  return 0;
}

// The new socket takes its name, family, type and protocol from the listener, but not its
// time-outs or blocking mode. A null addr or len is allowed, since toBsdAddr then does nothing.
int accept(int fd, void* addr, uint32_t* len) {
  auto e = lookup(fd);
  for (;;) {
    if (e && e->aborted.load()) return -kAborted;
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    // Linux does not pass the non-blocking flag on from the listener, so it is asked for here;
    // recvCommon and sendCommon rely on their waits happening in waitReady.
    const int nfd = ::accept4(fd, reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (nfd >= 0) {
      detail::addEntry(nfd, Kind::Socket, e ? e->name : "", [&](Entry& n) {
        if (!e) return;
        n.family = e->family;
        n.type = e->type;
        n.protocol = e->protocol;
      });
      toBsdAddr(ss, sl, addr, len);
      return nfd;
    }
    if (errno == EINTR) continue;
    // Without an entry there is nothing to wait with, so even a would-block result goes back to
    // the caller.
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !e) return negErrno();
    if (e->nonBlocking) return -35;
    const int w = detail::waitReady(*e, POLLIN, timeoutOrNone(e->recvTimeoutUs));
    if (w < 0) return w;
  }
}

long sendTo(int fd, const void* data, size_t size, int flags, const void* addr, uint32_t len) {
  sockaddr_storage ss{};
  socklen_t sl = 0;
  if (addr) {
    if (int r = toLinuxAddr(addr, len, ss, sl); r < 0) return r;
  }
  auto e = lookup(fd);
  // Route and packet-mode DHCP sockets carry no ordinary traffic on their own descriptor, so they
  // branch off before the header for sendmsg is built.
  if (e && e->kind == Kind::Route) return detail::routeSocketSend(*e, data, size);
  if (e && e->packetDhcp) {
    return detail::packetDhcpSend(*e, data, size, addr ? reinterpret_cast<const sockaddr_in*>(&ss) : nullptr);
  }
  iovec iov{const_cast<void*>(data), size};
  msghdr m{};
  m.msg_name = addr ? &ss : nullptr;
  m.msg_namelen = addr ? sl : 0;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  return sendVia(e.get(), fd, &m, flags);
}

long recvFrom(int fd, void* buf, size_t size, int flags, void* addr, uint32_t* len) {
  auto e = lookup(fd);
  if (e && e->kind == Kind::Route) return routeRecv(*e, buf, size);
  if (e && e->kind == Kind::Capture) return detail::captureRead(*e, buf, size);
  sockaddr_storage ss{};
  iovec iov{buf, size};
  msghdr m{};
  m.msg_name = &ss;
  m.msg_namelen = sizeof ss;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  const long n = recvVia(e.get(), fd, &m, flags);
  // On a connected stream the kernel reports no address; ss is then still zero and the caller gets
  // the bare two-byte record.
  if (n >= 0 && addr && len) toBsdAddr(ss, m.msg_namelen, addr, len);
  return n;
}

long sendMsg(int fd, const BsdMsghdr* msg, int flags) {
  // Checked before the count is converted to size_t, where a negative value would become a huge
  // one. 1024 is also the most buffers Linux accepts in one call.
  if (!msg || msg->iovlen < 0 || msg->iovlen > 1024) return -22;
  auto e = lookup(fd);
  sockaddr_storage ss{};
  socklen_t sl = 0;
  if (msg->name) {
    if (int r = toLinuxAddr(msg->name, msg->namelen, ss, sl); r < 0) return r;
  }
  msghdr m{};
  m.msg_name = msg->name ? &ss : nullptr;
  m.msg_namelen = sl;
  // The caller's array is used in place, so its elements must be laid out like Linux's iovec:
  // pointer first, then length.
  m.msg_iov = static_cast<iovec*>(msg->iov);
  m.msg_iovlen = static_cast<size_t>(msg->iovlen);
  if (e && e->kind == Kind::Route) {
    // routeSocketSend takes one continuous message, so the scattered buffers are joined first.
    std::vector<uint8_t> all;
    for (int i = 0; i < msg->iovlen; ++i) {
      const auto* b = static_cast<const uint8_t*>(m.msg_iov[i].iov_base);
      all.insert(all.end(), b, b + m.msg_iov[i].iov_len);
    }
    return detail::routeSocketSend(*e, all.data(), all.size());
  }
  return sendVia(e.get(), fd, &m, flags);
}

long recvMsg(int fd, BsdMsghdr* msg, int flags) {
  if (!msg || msg->iovlen < 0 || msg->iovlen > 1024) return -22;
  auto e = lookup(fd);
  if (e && detail::reportsArrival(*e)) return detail::recvWithArrival(*e, msg, flags);
  sockaddr_storage ss{};
  msghdr m{};
  m.msg_name = &ss;
  m.msg_namelen = sizeof ss;
  m.msg_iov = static_cast<iovec*>(msg->iov);
  m.msg_iovlen = static_cast<size_t>(msg->iovlen);
  // Control data is not translated: the console's records differ from Linux's.
  const long n = recvVia(e.get(), fd, &m, flags);
  if (n >= 0) {
    // namelen serves both ways: it gives the room for the name and receives the full length of the
    // record.
    if (msg->name) toBsdAddr(ss, m.msg_namelen, msg->name, &msg->namelen);
    msg->controllen = 0;
    msg->flags = toBsdMsgFlags(m.msg_flags);
  }
  return n;
}

long readDescriptor(int fd, void* buf, size_t size) {
  auto e = lookup(fd);
  if (e && e->kind == Kind::Capture) return detail::captureRead(*e, buf, size);
  // A socket read goes through recvFrom, so it obeys the same abort, time-out and blocking mode as
  // a receive. Descriptors outside the table get a plain read.
  if (e) return recvFrom(fd, buf, size, 0, nullptr, nullptr);
  const ssize_t n = ::read(fd, buf, size);
  return n < 0 ? negErrno() : n;
}

int shutdown(int fd, int how) {
  if (::shutdown(fd, how) != 0) return negErrno();
  return 0;
}

int setsockopt(int fd, int level, int option, const void* value, uint32_t len) {
  auto e = lookup(fd);
  if (!e) return unknownDescriptor(fd);
  if (e->kind != Kind::Socket) return 0;  // options of the platform's own descriptors are accepted
  // A packet-mode DHCP socket keeps its options on the companion UDP socket.
  const int target = e->companionFd >= 0 ? e->companionFd : fd;
  if (level == 0xFFFF) {
    int v = 0;
    // v stays 0 when the value is missing or too short; the cases that depend on it check the
    // length again before using it.
    if (value && len >= sizeof(int)) std::memcpy(&v, value, sizeof v);
    switch (option) {
      case 0x1005:
      case 0x1105:
        if (!value || len < sizeof(int) || v < 0) return -22;
        // Kept on the entry in microseconds rather than given to the kernel, because the waiting
        // happens in waitReady. 0 means no limit, through timeoutOrNone.
        e->sendTimeoutUs = v;
        return 0;
      case 0x1006:
      case 0x1106:
        if (!value || len < sizeof(int) || v < 0) return -22;
        e->recvTimeoutUs = v;
        return 0;
      case 0x1200:
        if (!value || len < sizeof(int)) return -22;
        // Changes only the entry; the kernel descriptor stays non-blocking either way.
        e->nonBlocking = v != 0;
        return 0;
      // Takes an absolute time of exactly eight bytes. Storing 0 removes the deadline, since
      // waitReady treats 0 as none.
      case kSocketDeadlineOption: {
        uint64_t deadline = 0;
        if (!value || len != sizeof deadline) return -22;
        std::memcpy(&deadline, value, sizeof deadline);
        e->deadlineUs = deadline;
        return 0;
      }
      case 0x1201:
      case 0x1203:
      case 0x10000:
      case 0x100000:
      case 0x8000000:
        return 0;  // the console's priority and DHCP options: no Linux counterpart
      default:
        break;
    }
    const int lopt = toLinuxSocketOption(option);
    if (lopt < 0) return -42;
    return setLinuxOption(target, SOL_SOCKET, lopt, value, len);
  }
  if (level == 0) {
    // As with dhcpPortBind, a result above 0 means the option was not handled there and goes on to
    // the kernel.
    if (const int r = detail::dhcpIpOption(*e, option, value, len); r <= 0) return r;
    int lopt = -1;
    switch (option) {
      case 2: lopt = IP_HDRINCL; break;
      case 3: lopt = IP_TOS; break;
      case 4: lopt = IP_TTL; break;
      case 9: lopt = IP_MULTICAST_IF; break;
      case 10: lopt = IP_MULTICAST_TTL; break;
      case 11: lopt = IP_MULTICAST_LOOP; break;
      case 12: lopt = IP_ADD_MEMBERSHIP; break;
      case 13: lopt = IP_DROP_MEMBERSHIP; break;
      case 20: lopt = IP_PKTINFO; break;
      default: return -42;
    }
    return setLinuxOption(fd, IPPROTO_IP, lopt, value, len);
  }
  if (level == 6) {
    if (option != 1) return -42;
    return setLinuxOption(fd, IPPROTO_TCP, TCP_NODELAY, value, len);
  }
  return -42;
}

int getsockopt(int fd, int level, int option, void* value, uint32_t* len) {
  if (!value || !len) return -22;
  auto e = lookup(fd);
  if (!e) return unknownDescriptor(fd);
  // Writes an int result and its length, or fails without touching either when there is less room
  // than an int needs.
  auto putInt = [&](int v) {
    if (*len < sizeof(int)) return -22;
    std::memcpy(value, &v, sizeof v);
    *len = sizeof v;
    return 0;
  };
  if (level == 0xFFFF) {
    switch (option) {
      case 0x1005:
      case 0x1105:
        return putInt(static_cast<int>(e->sendTimeoutUs.load()));
      case 0x1006:
      case 0x1106:
        return putInt(static_cast<int>(e->recvTimeoutUs.load()));
      case 0x1200:
        return putInt(e->nonBlocking ? 1 : 0);
      case 0x1008:
        return putInt(e->type);
      case 0x1007:
      case 0x1107: {
        // 0x1007: the pending error as an error number; 0x1107: as a network-library
        // result code (0 when there is none).
        if (e->kind != Kind::Socket) return putInt(0);
        int err = 0;
        socklen_t el = sizeof err;
        // Reading SO_ERROR also clears it in the kernel, so a second query reports 0 unless a new
        // error has occurred.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) return negErrno();
        if (option == 0x1007 || err == 0) return putInt(host::toBsdErrno(err));
        // A mapped error number of 61, for instance, is reported as kNetKernelErrorBase + 61.
        return putInt(kNetKernelErrorBase + host::toBsdErrno(err));
      }
      default:
        break;
    }
    if (e->kind != Kind::Socket) return -42;
    const int lopt = toLinuxSocketOption(option);
    if (lopt < 0 || lopt == SO_LINGER) return -42;  // linger can be set, not read
    return getLinuxOption(fd, SOL_SOCKET, lopt, value, len);
  }
  if (level == 6 && option == 1) return getLinuxOption(fd, IPPROTO_TCP, TCP_NODELAY, value, len);
  return -42;
}

int getsockname(int fd, void* addr, uint32_t* len) {
  if (!addr || !len) return -22;
  return nameOf(fd, ::getsockname, addr, len);
}

int getpeername(int fd, void* addr, uint32_t* len) {
  if (!addr || !len) return -22;
  return nameOf(fd, ::getpeername, addr, len);
}

int ioctl(int fd, unsigned long request, void* arg) {
  // Requests are 32-bit codes: the fault's command is the code as a signed 32-bit value.
  if (const int err = host::fault::check("ioctl", static_cast<int32_t>(static_cast<uint32_t>(request))); err != 0) {
    return -host::toBsdErrno(err);
  }
  auto e = lookup(fd);
  if (e && e->kind == Kind::Capture) return detail::captureIoctl(*e, request, arg);
  if (e && e->type == kSockArp && request == ioc::kArpSendRequest) return detail::arpSendRequest(*e, arg);
  switch (request) {
    case ioc::kSetNonBlocking: {
      if (!arg) return -22;
      // The mode lives on the entry, so a descriptor without one has nowhere to keep it.
      if (!e) return -38;
      e->nonBlocking = *static_cast<int*>(arg) != 0;
      return 0;
    }
    case ioc::kBytesReadable: {
      if (!arg) return -22;
      int n = 0;
      if (::ioctl(fd, FIONREAD, &n) != 0) return negErrno();
      *static_cast<int*>(arg) = n;
      return 0;
    }
    default:
      // Requests not handled above end here, and the entry may be null for a descriptor the table
      // does not know.
      return detail::interfaceIoctl(e.get(), request, arg);
  }
}

int abort(int fd, int flags) {
  auto e = lookup(fd);
  if (!e) return unknownDescriptor(fd);
  // With this bit only abortFd is written and the aborted flag stays clear, so the entry is woken
  // without being marked as aborted. It is accepted for Kqueue entries alone.
  if (flags & 0x1000000) {
    if (e->kind != Kind::Kqueue) return -22;
  } else {
    // Nothing here clears the flag again, so later receives, sends, connects and accepts on this
    // entry fail at once with -kAborted.
    e->aborted.store(true);
  }
  const uint64_t one = 1;
  if (::write(e->abortFd, &one, sizeof one) < 0) return negErrno();
  return 0;
}

// With null records it only counts the matching entries and ignores count; otherwise it fills up
// to count records. An id of -1 matches every entry.
int getSockInfo(int id, void* records, int count, int flags) {
  (void)flags;
  auto entries = detail::allEntries();
  int n = 0;
  for (auto& e : entries) {
    if (id != -1 && e->fd != id) continue;
    if (records) {
      if (n >= count) break;
      // Records are 160 bytes apart, so the third one starts at byte 320.
      detail::fillSockInfo(*e, static_cast<uint8_t*>(records) + n * 160);
    }
    ++n;
  }
  if (id != -1 && n == 0) return -9;
  return n;
}

}  // namespace host::net
