// Sockets and epoll sets over loopback, abort from another thread, address text and the
// interface list (inside a namespace of the test's own).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "host/clock.h"
#include "libnet.h"
#include "net/net.h"
#include "netns.h"
#include "testing/wait.h"

namespace {

// Runs sockets, epoll sets, address conversion and interface queries against the real network
// stack, using loopback addresses with ports the system picks, so no fixed port has to be free.
// Tests of blocking calls put the call in a second thread, wait until it sleeps, then abort it or
// move the clock, and join before reading the result and closing the descriptor. Error numbers are
// compared with their BSD values, such as 35 for a call that would block, where Linux uses 11. The
// interface list test runs in a network namespace, where the set of interfaces is known.
TejNetSockaddrIn loopback(uint16_t port) {
  TejNetSockaddrIn a{};
  a.sin_len = sizeof a;
  a.sin_family = TEJ_NET_AF_INET;
  a.sin_port = tejNetHtons(port);
  a.sin_addr.s_addr = tejNetHtonl(0x7F000001);
  return a;
}

// The socket calls take the general address record, so the IPv4 record is passed through this cast
// with its size beside it.
TejNetSockaddr* sa(TejNetSockaddrIn* a) { return reinterpret_cast<TejNetSockaddr*>(a); }

class NetSocket : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(tejNetInit(), 0); }

  // A bound UDP socket on loopback and its port.
  int udp(uint16_t* port) {
    const int s = tejNetSocket("TestUdp", TEJ_NET_AF_INET, TEJ_NET_SOCK_DGRAM, 0);
    // EXPECT is used because a function that returns a value cannot contain the ASSERT macros,
    // which return without one.
    EXPECT_GE(s, 0);
    // Port 0 lets the system choose a free port; tejNetGetsockname then writes the chosen one into
    // the same record.
    TejNetSockaddrIn a = loopback(0);
    EXPECT_EQ(tejNetBind(s, sa(&a), sizeof a), 0);
    // Goes in as the room available and comes back as the length of the address, so it has to be
    // set before each call.
    uint32_t len = sizeof a;
    EXPECT_EQ(tejNetGetsockname(s, sa(&a), &len), 0);
    EXPECT_EQ(a.sin_len, 16);
    EXPECT_EQ(a.sin_family, TEJ_NET_AF_INET);
    *port = tejNetNtohs(a.sin_port);
    return s;
  }
};

TEST_F(NetSocket, DatagramRoundTripKeepsTheAddressRecord) {
  uint16_t p1 = 0;
  uint16_t p2 = 0;
  const int a = udp(&p1);
  const int b = udp(&p2);
  TejNetSockaddrIn to = loopback(p2);
  EXPECT_EQ(tejNetSendto(a, "hello", 5, 0, sa(&to), sizeof to), 5);
  // Only the five letters are sent, without a terminator; the zeroed buffer supplies it for the
  // string comparison.
  char buf[16] = {};
  TejNetSockaddrIn from{};
  uint32_t len = sizeof from;
  EXPECT_EQ(tejNetRecvfrom(b, buf, sizeof buf, 0, sa(&from), &len), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(from.sin_len, 16);
  // The sender never named its own port, so finding p1 here shows that the record was filled from
  // the datagram's real source.
  EXPECT_EQ(tejNetNtohs(from.sin_port), p1);
  EXPECT_EQ(tejNetSocketClose(a), 0);
  EXPECT_EQ(tejNetSocketClose(b), 0);
}

TEST_F(NetSocket, StreamConnectAcceptGatherSendAndWaitAll) {
  const int l = tejNetSocket("TestListen", TEJ_NET_AF_INET, TEJ_NET_SOCK_STREAM, 0);
  TejNetSockaddrIn a = loopback(0);
  const int one = 1;
  EXPECT_EQ(tejNetSetsockopt(l, 0xFFFF, 0x4, &one, sizeof one), 0);
  ASSERT_EQ(tejNetBind(l, sa(&a), sizeof a), 0);
  ASSERT_EQ(tejNetListen(l, 4), 0);
  uint32_t len = sizeof a;
  // The listener was bound to port 0, so its address has to be read back before anything can
  // connect to it.
  tejNetGetsockname(l, sa(&a), &len);
  const int c = tejNetSocket("TestConnect", TEJ_NET_AF_INET, TEJ_NET_SOCK_STREAM, 0);
  // Completes before tejNetAccept is called, because the connection waits in the listener's queue;
  // one thread can therefore do both.
  ASSERT_EQ(tejNetConnect(c, sa(&a), sizeof a), 0);
  TejNetSockaddrIn peer{};
  len = sizeof peer;
  const int s = tejNetAccept(l, sa(&peer), &len);
  ASSERT_GE(s, 0);
  EXPECT_EQ(tejNetConnect(c, sa(&a), sizeof a), TEJ_NET_ERROR_ISCONN);
  char part1[] = "abc";
  char part2[] = "defgh";
  // The two parts go out in one call as 3 + 5 = 8 bytes, in array order and without their
  // terminators.
  TejNetIovec iov[2] = {{part1, 3}, {part2, 5}};
  TejNetMsghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  std::thread writer([&] {
    EXPECT_EQ(tejNetSendmsg(c, &msg, 0), 8);
  });
  // One byte more than is received, so that index 8 stays zero and ends the string.
  char buf[9] = {};
  EXPECT_EQ(tejNetRecv(s, buf, 8, 0x40), 8);  // waits for all bytes
  writer.join();
  EXPECT_STREQ(buf, "abcdefgh");
  const int nodelay = 1;
  EXPECT_EQ(tejNetSetsockopt(c, 6, 1, &nodelay, sizeof nodelay), 0);
  tejNetSocketClose(c);
  tejNetSocketClose(s);
  tejNetSocketClose(l);
}

TEST_F(NetSocket, NonBlockingReceiveWouldBlock) {
  uint16_t port = 0;
  const int s = udp(&port);
  const int on = 1;
  // With this option set to 1, a receive on an empty socket returns at once instead of waiting.
  ASSERT_EQ(tejNetSetsockopt(s, 0xFFFF, 0x1200, &on, sizeof on), 0);
  char buf[4];
  EXPECT_EQ(tejNetRecv(s, buf, sizeof buf, 0), TEJ_NET_ERROR_WOULDBLOCK);
  EXPECT_EQ(*tejNetErrnoLoc(), 35);
  tejNetSocketClose(s);
}

TEST_F(NetSocket, ReceiveTimeOutEndsTheWait) {
  uint16_t port = 0;
  const int s = udp(&port);
  const int us = 50'000;
  ASSERT_EQ(tejNetSetsockopt(s, 0xFFFF, 0x1006, &us, sizeof us), 0);
  char buf[4];
  // An expired receive time-out gives the same code as a non-blocking receive that finds nothing;
  // the caller cannot tell them apart by the result.
  EXPECT_EQ(tejNetRecv(s, buf, sizeof buf, 0), TEJ_NET_ERROR_WOULDBLOCK);
  tejNetSocketClose(s);
}

// A deadline on the socket ends a wait that has no time-out of its own, and one whose
// time-out would run longer; a passed deadline ends it at once; 0 removes it.
TEST_F(NetSocket, DeadlineEndsEveryWait) {
  uint16_t port = 0;
  const int s = udp(&port);
  char buf[4];
  // The deadline is a point on the monotonic host clock in microseconds, not a duration, and is
  // passed as 64 bits.
  const uint64_t soon = host::clock::monotonicUs() + 50'000;
  ASSERT_EQ(tejNetSetsockopt(s, 0xFFFF, TEJ_NET_SO_DEADLINE, &soon, sizeof soon), 0);
  EXPECT_EQ(tejNetRecv(s, buf, sizeof buf, 0), TEJ_NET_ERROR_WOULDBLOCK);
  const int longer = 60'000'000;
  ASSERT_EQ(tejNetSetsockopt(s, 0xFFFF, 0x1006, &longer, sizeof longer), 0);
  // The first receive ended because the deadline passed, so this one returns at once although its
  // own time-out is 60 seconds.
  EXPECT_EQ(tejNetRecv(s, buf, sizeof buf, 0), TEJ_NET_ERROR_WOULDBLOCK);
  // A four-byte value is refused, since the option takes the full 64-bit time.
  const uint32_t shortValue = 1;
  EXPECT_LT(tejNetSetsockopt(s, 0xFFFF, TEJ_NET_SO_DEADLINE, &shortValue, sizeof shortValue), 0);
  // Without a deadline the receive time-out alone applies again; data still arrives.
  const uint64_t none = 0;
  ASSERT_EQ(tejNetSetsockopt(s, 0xFFFF, TEJ_NET_SO_DEADLINE, &none, sizeof none), 0);
  TejNetSockaddrIn to = loopback(port);
  // The socket sends to its own port, so one descriptor is enough to show that data arrives again.
  ASSERT_EQ(tejNetSendto(s, "ok", 2, 0, sa(&to), sizeof to), 2);
  EXPECT_EQ(tejNetRecv(s, buf, sizeof buf, 0), 2);
  tejNetSocketClose(s);
}

TEST_F(NetSocket, DescriptorThatIsNotASocket) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  char buf[4];
  // A pipe end is an open descriptor, yet the socket call answers with the bad descriptor error,
  // number 9, rather than one that says it is not a socket.
  EXPECT_EQ(tejNetRecv(fds[0], buf, sizeof buf, 0x80), TEJ_NET_ERROR_BADF);
  EXPECT_EQ(*tejNetErrnoLoc(), 9);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(tejNetSocket("bad", 99, TEJ_NET_SOCK_DGRAM, 0), TEJ_NET_ERROR_AFNOSUPPORT);
}

TEST_F(NetSocket, AbortEndsABlockedReceive) {
  uint16_t port = 0;
  const int s = udp(&port);
  std::atomic<int32_t> result{0};
  std::atomic<long> tid{0};
  std::thread blocked([&] {
    // Stored before the receive starts, so the main thread can find this thread in the kernel and
    // see when it sleeps.
    tid = static_cast<long>(::gettid());
    char buf[4];
    result = tejNetRecv(s, buf, sizeof buf, 0);
  });
  // The receive has no time limit: blocked, it sleeps in the kernel.
  EXPECT_TRUE(oxa::test::threadSleeps(tid));
  EXPECT_EQ(tejNetSocketAbort(s, 0), 0);
  blocked.join();
  EXPECT_EQ(result.load(), TEJ_NET_ERROR_ABORTED);
  tejNetSocketClose(s);
}

TEST_F(NetSocket, EpollRegistrationRules) {
  uint16_t port = 0;
  const int s = udp(&port);
  const int ep = tejNetEpollCreate("TestEpoll", 0);
  ASSERT_GE(ep, 0);
  EXPECT_EQ(tejNetEpollCreate(nullptr, 0), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetEpollCreate("x", 1), TEJ_NET_ERROR_INVAL);
  TejNetEpollEvent ev{0, 0, static_cast<uint64_t>(s), 0x1234567887654321ULL};
  // The event mask is still 0, and a registration that asks for no event is refused.
  EXPECT_EQ(tejNetEpollControl(ep, TEJ_NET_EPOLL_CTL_ADD, s, &ev), TEJ_NET_ERROR_INVAL);
  ev.events = TEJ_NET_EPOLLIN;
  EXPECT_EQ(tejNetEpollControl(ep, TEJ_NET_EPOLL_CTL_ADD, s, &ev), 0);
  TejNetEpollEvent other{TEJ_NET_EPOLLIN, 0, 0, 99};
  // A second add for the same socket fails and must not replace the first; the value 99 would show
  // up in the wait below if it did.
  EXPECT_EQ(tejNetEpollControl(ep, TEJ_NET_EPOLL_CTL_ADD, s, &other), TEJ_NET_ERROR_EXIST);
  EXPECT_EQ(tejNetEpollControl(ep, 7, s, &other), TEJ_NET_ERROR_INVAL);
  // The first registration still delivers, with the low half of its value.
  TejNetSockaddrIn to = loopback(port);
  tejNetSendto(s, "x", 1, 0, sa(&to), sizeof to);
  TejNetEpollEvent out[4];
  EXPECT_EQ(tejNetEpollWait(ep, out, 4, 1'000'000), 1);
  EXPECT_EQ(out[0].events, TEJ_NET_EPOLLIN);
  EXPECT_EQ(out[0].ident, static_cast<uint64_t>(s));
  // The registered value was 0x1234567887654321; the upper 32 bits are lost on delivery.
  EXPECT_EQ(out[0].data, 0x87654321ULL);
  // Modify to both directions: one merged record.
  ev.events = TEJ_NET_EPOLLIN | TEJ_NET_EPOLLOUT;
  EXPECT_EQ(tejNetEpollControl(ep, TEJ_NET_EPOLL_CTL_MOD, s, &ev), 0);
  // The datagram was never read, so the socket is still readable, and it is writable too; both
  // conditions arrive in one record, not two.
  EXPECT_EQ(tejNetEpollWait(ep, out, 4, 1'000'000), 1);
  EXPECT_EQ(out[0].events, TEJ_NET_EPOLLIN | TEJ_NET_EPOLLOUT);
  // A delete takes no event record: passing one is an error and leaves the registration in place
  // for the next line to remove.
  EXPECT_EQ(tejNetEpollControl(ep, TEJ_NET_EPOLL_CTL_DEL, s, &ev), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetEpollControl(ep, TEJ_NET_EPOLL_CTL_DEL, s, nullptr), 0);
  EXPECT_EQ(tejNetEpollControl(ep, TEJ_NET_EPOLL_CTL_DEL, s, nullptr), TEJ_NET_ERROR_BADF);
  EXPECT_EQ(tejNetEpollWait(ep, out, 0, 0), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetEpollWait(ep, nullptr, 1, 0), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetEpollDestroy(ep), 0);
  tejNetSocketClose(s);
}

TEST_F(NetSocket, EpollWaitTimeOutIsRewritten) {
  const int ep = tejNetEpollCreate("TestEpollTimeout", 0);
  TejNetEpollEvent out[2];
  int timeout = 100'000;
  EXPECT_EQ(libnet_epoll_wait_raw(ep, out, 2, &timeout), 0);
  // The raw wait writes 0 into the caller's time-out on expiry, unlike the sync object wait, which
  // writes -1.
  EXPECT_EQ(timeout, 0);
  EXPECT_EQ(tejNetEpollWait(ep, out, 2, 0), 0);
  tejNetEpollDestroy(ep);
}

TEST_F(NetSocket, AbortEndsABlockedEpollWait) {
  const int ep = tejNetEpollCreate("TestEpollAbort", 0);
  // Starts at 1 because 0 is what an expired wait returns; neither value can be mistaken for the
  // abort code.
  std::atomic<int32_t> result{1};
  std::atomic<long> tid{0};
  std::thread blocked([&] {
    tid = static_cast<long>(::gettid());
    TejNetEpollEvent out[2];
    // A time-out of -1 waits without limit, so only the abort can end this call.
    result = tejNetEpollWait(ep, out, 2, -1);
  });
  // The wait has no time limit: blocked, it sleeps in the kernel.
  EXPECT_TRUE(oxa::test::threadSleeps(tid));
  EXPECT_EQ(tejNetEpollAbort(ep, 0), 0);
  blocked.join();
  EXPECT_EQ(result.load(), TEJ_NET_ERROR_ABORTED);
  tejNetEpollDestroy(ep);
}

// A timed receive and a timed event-set wait taken at the ordinary pace wait their whole
// time in one slice; switched to manual time, the clock's move ends them at once, not after
// the half hour.
TEST_F(NetSocket, AChangeOfPaceEndsWaitsTakenAtTheOrdinaryPace) {
  // 1,800 seconds in microseconds, which still fits a signed 32-bit value (at most 2,147,483,647).
  constexpr int32_t kWaitUs = 1'800'000'000;
  uint16_t port = 0;
  const int s = udp(&port);
  ASSERT_EQ(tejNetSetsockopt(s, TEJ_NET_SOL_SOCKET, TEJ_NET_SO_RCVTIMEO, &kWaitUs, sizeof kWaitUs), 0);
  const int ep = tejNetEpollCreate("TestEpollPace", 0);
  ASSERT_GE(ep, 0);
  std::atomic<int32_t> received{1};
  std::atomic<int32_t> waited{1};
  std::thread receiver([&] {
    char buf[4];
    received = tejNetRecv(s, buf, sizeof buf, 0);
  });
  std::thread waiter([&] {
    TejNetEpollEvent out[2];
    waited = tejNetEpollWait(ep, out, 2, kWaitUs);
  });
  // Both waits must be under way at the ordinary pace before the switch, or they would begin on
  // manual time and the change would not be tested.
  ASSERT_TRUE(host::clock::waitForSleepers(2));
  host::clock::setManual(true);
  host::clock::advanceUs(kWaitUs);
  receiver.join();
  waiter.join();
  // Comes after the joins, so both waits see the manual move; later tests need the ordinary pace
  // again.
  host::clock::setManual(false);
  // The two calls report expiry differently: the receive with a negative error, the epoll wait
  // with 0 events.
  EXPECT_LT(received.load(), 0);
  EXPECT_EQ(waited.load(), 0);
  tejNetEpollDestroy(ep);
  tejNetSocketClose(s);
}

TEST_F(NetSocket, SocketInformationNamesOurSockets) {
  uint16_t port = 0;
  const int s = udp(&port);
  // With -1 and no buffer the call only counts sockets; other sockets may be open, so the check is
  // for at least one.
  const int32_t n = tejNetGetSockInfo(-1, nullptr, 0, 0);
  ASSERT_GE(n, 1);
  TejNetSocketStatus st{};
  // Given a socket id, the call fills just that socket's record, with the name passed at creation
  // and the port in host order.
  EXPECT_EQ(tejNetGetSockInfo(s, &st, 1, 0), 1);
  EXPECT_STREQ(st.name, "TestUdp");
  EXPECT_EQ(st.id, s);
  EXPECT_EQ(st.kind, 2);
  EXPECT_EQ(st.localPort, port);
  EXPECT_EQ(tejNetGetSockInfo(-1, nullptr, 0, 0x10000), TEJ_NET_ERROR_INVAL);
  tejNetSocketClose(s);
}

TEST_F(NetSocket, InetPtonStrictAndLenient) {
  // The strict column is the result of tejNetInetPton, the lenient one that of tejNetInetPtonEx.
  // Both stop at a space or tab and ignore what follows, but refuse other text right after the
  // last number.
  const struct {
    const char* text;
    int strict;
    int lenient;
    uint32_t value;  // host order, when valid
  } cases[] = {
      {"1.2.3.4", 1, 1, 0x01020304},       {"1.2.3.4 trailing", 1, 1, 0x01020304},
      {"1.2.3.4\tx", 1, 1, 0x01020304},    {"1.2.3.4x", 0, 0, 0},
      {"010.1.1.1", 0, 1, 0x08010101},     {"1.2.3", 0, 1, 0x01020003},
      {"1.2.3.256", 0, 0, 0},              {"0x7f.1", 0, 1, 0x7F000001},
      {"10", 0, 1, 0x0000000A},            {"09.1.1.1", 1, 1, 0x09010101},
      {"1..2.3", 0, 0, 0},                 {"1.2.3.4.5", 0, 0, 0},
      {"a.b.c.d", 0, 0, 0},                {"", 0, 0, 0},
      {"255.255.255.255", 1, 1, 0xFFFFFFFF}, {"1.16777215", 0, 1, 0x01FFFFFF},
      {"1.16777216", 0, 0, 0},             {"4294967296", 0, 0, 0},
  };
  for (const auto& c : cases) {
    // A recognisable fill, so that the check below can tell that refused text leaves the caller's
    // address untouched.
    TejNetInAddr a{0xAAAAAAAA};
    EXPECT_EQ(tejNetInetPton(TEJ_NET_AF_INET, c.text, &a), c.strict) << c.text;
    if (c.strict) {
      EXPECT_EQ(tejNetNtohl(a.s_addr), c.value) << c.text;
    } else {
      EXPECT_EQ(a.s_addr, 0xAAAAAAAAu) << c.text;
    }
    TejNetInAddr b{0};
    EXPECT_EQ(tejNetInetPtonEx(TEJ_NET_AF_INET, c.text, &b), c.lenient) << c.text;
    if (c.lenient) {
      EXPECT_EQ(tejNetNtohl(b.s_addr), c.value) << c.text;
    }
  }
  TejNetInAddr a{};
  EXPECT_EQ(tejNetInetPton(TEJ_NET_AF_INET, nullptr, &a), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(*tejNetErrnoLoc(), 22);
  EXPECT_EQ(tejNetInetPton(28, "1.2.3.4", &a), TEJ_NET_ERROR_AFNOSUPPORT);
  EXPECT_EQ(*tejNetErrnoLoc(), 47);
}

TEST_F(NetSocket, InetNtopNeedsRoom) {
  TejNetInAddr a{tejNetHtonl(0x0A000001)};
  char buf[16];
  EXPECT_EQ(tejNetInetNtop(TEJ_NET_AF_INET, &a, buf, 7), nullptr);
  EXPECT_EQ(*tejNetErrnoLoc(), 28);
  EXPECT_EQ(tejNetInetNtop(TEJ_NET_AF_INET, &a, buf, 8), nullptr);
  EXPECT_EQ(tejNetInetNtop(TEJ_NET_AF_INET, &a, buf, 9), buf);
  EXPECT_STREQ(buf, "10.0.0.1");
  // All bits set reads the same in either byte order, so no conversion is needed; it is also the
  // longest text, 15 characters and a terminator.
  a.s_addr = 0xFFFFFFFF;
  EXPECT_STREQ(tejNetInetNtop(TEJ_NET_AF_INET, &a, buf, 16), "255.255.255.255");
  EXPECT_EQ(tejNetInetNtop(28, &a, buf, 16), nullptr);
  EXPECT_EQ(*tejNetErrnoLoc(), 47);
}

TEST_F(NetSocket, ByteOrder) {
  // The expected values assume a little-endian host, where conversion to or from network order
  // reverses the bytes.
  EXPECT_EQ(tejNetHtons(0x1234), 0x3412);
  EXPECT_EQ(tejNetNtohl(0x12345678), 0x78563412u);
  EXPECT_EQ(tejNetHtonll(0x0102030405060708ULL), 0x0807060504030201ULL);
}

TEST_F(NetSocket, InterfaceNames) {
  EXPECT_STREQ(tejNetGetIfName(0), "lo0");
  EXPECT_STREQ(tejNetGetIfName(9), "pppoe0");
  // An unknown index gives an empty string, not null, so the error number is what reports the
  // failure.
  EXPECT_STREQ(tejNetGetIfName(10), "");
  EXPECT_EQ(*tejNetErrnoLoc(), 22);
}

TEST_F(NetSocket, InterfaceListInANamespace) {
  // Has to exist before the first interface call, since the exact counts below rely on the
  // namespace holding only loopback and eth0.
  oxa::test::NetNs ns("iflist");
  if (!ns.ok()) GTEST_SKIP() << "network namespaces not available";
  EXPECT_EQ(tejNetGetNameToIndex(TEJ_NET_IF_WLAN1), TEJ_NET_ERROR_NO_INTERFACE);
  EXPECT_EQ(tejNetGetNameToIndex(-1), TEJ_NET_ERROR_INVAL);
  const int32_t eth0 = tejNetGetNameToIndex(TEJ_NET_IF_ETH0);
  EXPECT_GT(eth0, 0);
  // A null list with room for 0 records asks only for the number of matches; null with room for 1
  // is refused below.
  EXPECT_EQ(tejNetGetIfList(TEJ_NET_IF_ETH0, nullptr, 0), 1);
  EXPECT_EQ(tejNetGetIfList(TEJ_NET_IF_WLAN0, nullptr, 0), 0);
  EXPECT_EQ(tejNetGetIfList(TEJ_NET_IF_ETH0, nullptr, 1), TEJ_NET_ERROR_INVAL);
  TejNetInterfaceRecord rec{};
  EXPECT_EQ(tejNetGetIfList(TEJ_NET_IF_LO0, &rec, 1), 1);
  EXPECT_STREQ(rec.name, "lo0");
  EXPECT_TRUE(rec.flags & TEJ_NET_IFF_UP);
  EXPECT_TRUE(rec.flags & TEJ_NET_IFF_LOOPBACK);
  EXPECT_EQ(rec.addrs[0].addr, tejNetHtonl(0x7F000001));
  // Here -1 selects every interface: lo0 and eth0.
  EXPECT_EQ(tejNetGetIfList(-1, nullptr, 0), 2);
  int numbers[4];
  // The last argument decides whether loopback is listed: 0 leaves only eth0, 1 gives both, and 2
  // is refused.
  EXPECT_EQ(tejNetGetIfnameNumList(numbers, 4, 0), 1);
  EXPECT_EQ(numbers[0], TEJ_NET_IF_ETH0);
  EXPECT_EQ(tejNetGetIfnameNumList(numbers, 4, 1), 2);
  EXPECT_EQ(tejNetGetIfnameNumList(numbers, 4, 2), TEJ_NET_ERROR_INVAL);
  TejNetInterfaceCounters c{};
  EXPECT_EQ(tejNetGetIfListOnce(TEJ_NET_IF_LO0, &c, 1), 0);
  // The second read counts from the first, so only the few packets sent between the two calls may
  // show.
  EXPECT_EQ(tejNetGetIfListOnce(TEJ_NET_IF_LO0, &c, 1), 0);
  EXPECT_LT(c.counters[1], 4u);  // transmit packets since the previous read
  EXPECT_EQ(tejNetGetIfListOnce(TEJ_NET_IF_LO0, &c, 2), TEJ_NET_ERROR_INVAL);
  // Unlike tejNetGetIfList, this call does not take -1 for all interfaces.
  EXPECT_EQ(tejNetGetIfListOnce(-1, &c, 1), TEJ_NET_ERROR_INVAL);
}

}  // namespace
