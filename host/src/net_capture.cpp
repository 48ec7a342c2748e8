// The packet-capture device on a Linux packet socket. Reads deliver the console's capture
// records: a 26-byte header (seconds and microseconds as 64-bit words, captured and wire
// lengths, header length) followed by the frame, each record padded to 4 bytes.
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/clock.h"
#include "net_internal.h"

namespace host::net {
namespace detail {
namespace {

constexpr size_t kCaptureHeader = 26;

uint64_t readDropped(Entry& e) {
  tpacket_stats st{};
  socklen_t sl = sizeof st;
  if (::getsockopt(e.fd, SOL_PACKET, PACKET_STATISTICS, &st, &sl) == 0) e.droppedBase += st.tp_drops;
  return e.droppedBase;
}

void drainWakeups(Entry& e) {
  uint64_t v = 0;
  (void)!::read(e.abortFd, &v, sizeof v);
}

}  // namespace

int captureIoctl(Entry& e, unsigned long request, void* arg) {
  if (!arg) return -22;
  switch (request) {
    case ioc::kCaptureSetBufferSize: {
      uint32_t size = 0;
      std::memcpy(&size, arg, 4);
      e.captureBufferSize = size;
      const int rcv = static_cast<int>(size) * 4;
      ::setsockopt(e.fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
      return 0;
    }
    case ioc::kCaptureImmediate:  // reads never wait for a full buffer here
      return 0;
    case ioc::kCaptureAttach: {
      char sname[16] = {};
      std::memcpy(sname, arg, 15);
      char lname[16];
      toLinuxIfName(sname, lname);
      const unsigned index = ::if_nametoindex(lname);
      if (index == 0) return -6;
      sockaddr_ll ll{};
      ll.sll_family = AF_PACKET;
      ll.sll_protocol = htons(ETH_P_ALL);
      ll.sll_ifindex = static_cast<int>(index);
      if (::bind(e.fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) return negErrno();
      e.captureIndex = static_cast<int>(index);
      return 0;
    }
    case ioc::kCaptureGetState: {
      const uint32_t state = e.captureState.load();
      std::memcpy(arg, &state, 4);
      return 0;
    }
    case ioc::kCaptureSetState: {
      uint32_t state = 0;
      std::memcpy(&state, arg, 4);
      e.captureState.store(state);
      return 0;
    }
    case ioc::kCaptureAbort: {
      e.captureState.fetch_or(0x4);
      const uint64_t one = 1;
      (void)!::write(e.abortFd, &one, sizeof one);
      return 0;
    }
    case ioc::kCaptureGetStats: {  // received, dropped
      uint32_t st[2] = {0, static_cast<uint32_t>(readDropped(e))};
      std::memcpy(arg, st, sizeof st);
      return 0;
    }
    case ioc::kCaptureResetStats:
      readDropped(e);
      e.droppedBase = 0;
      return 0;
    case ioc::kSetNonBlocking:
      e.nonBlocking = *static_cast<int*>(arg) != 0;
      return 0;
    default:
      return -25;
  }
}

long captureRead(Entry& e, void* buf, size_t size) {
  auto* out = static_cast<uint8_t*>(buf);
  size_t used = 0;
  for (;;) {
    // The abort bit is set before the wake-up is written: test-and-clear takes one
    // abort exactly once.
    if (e.captureState.fetch_and(~0x4u) & 0x4) {
      drainWakeups(e);
      return -kAborted;
    }
    while (used + kCaptureHeader < size) {
      uint8_t* rec = out + used;
      const size_t room = size - used - kCaptureHeader;
      // A frame that does not fit in what is left of the buffer stays queued for the next
      // read; only one larger than the whole buffer is cut to it.
      if (used > 0) {
        const ssize_t whole = ::recv(e.fd, nullptr, 0, MSG_DONTWAIT | MSG_PEEK | MSG_TRUNC);
        if (whole < 0 || static_cast<size_t>(whole) > room) break;
      }
      const ssize_t n = ::recv(e.fd, rec + kCaptureHeader, room, MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0) break;
      const uint32_t wire = static_cast<uint32_t>(n);
      const uint32_t cap = static_cast<uint32_t>(std::min<size_t>(static_cast<size_t>(n), room));
      const int64_t now = host::clock::realtimeUs();
      const uint64_t sec = static_cast<uint64_t>(now / 1'000'000);
      const uint64_t usec = static_cast<uint64_t>(now % 1'000'000);
      const uint16_t hdr = kCaptureHeader;
      std::memcpy(rec, &sec, 8);
      std::memcpy(rec + 8, &usec, 8);
      std::memcpy(rec + 16, &cap, 4);
      std::memcpy(rec + 20, &wire, 4);
      std::memcpy(rec + 24, &hdr, 2);
      used += (kCaptureHeader + cap + 3) & ~size_t{3};
      if (used > size) used = size;
    }
    if (used > 0) return static_cast<long>(used);
    if (e.nonBlocking) return -35;
    const int w = waitReady(e, POLLIN, -1);
    if (w == -kAborted) {
      if (e.aborted.load()) return w;  // the descriptor is being closed
      // Without the bit the wake-up is left over from an abort already taken (the read
      // cleared the bit before the aborting thread wrote it): drop it, or every wait
      // would end at once.
      if (!(e.captureState.load() & 0x4)) drainWakeups(e);
      continue;
    }
    if (w < 0) return w;
  }
}

}  // namespace detail

int captureOpen() {
  const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return detail::negErrno();
  detail::addEntry(fd, detail::Kind::Capture, "bpf");
  return fd;
}

}  // namespace host::net
