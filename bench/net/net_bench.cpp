// Loopback TCP bulk throughput and UDP ping-pong latency through the library's sockets
// and through raw system calls; name lookups through the library's resolver and through
// glibc's getaddrinfo against the same dnsmasq in a peer namespace. The lookups run in a
// private mount namespace whose /etc/resolv.conf names that dnsmasq, so glibc asks it
// too; the machine's own resolver is never touched.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/dns.h"
#include "net/net.h"
#include "netns.h"

namespace {

// Used both as the length given to each send and as the receive buffer size. kBulk is an exact
// multiple, 67,108,864 / 65,536 = 1024, so with full sends the loop ends exactly on kBulk, the
// figure the reported rate is computed from.
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kBulk = 64 * 1024 * 1024;

// Takes the port in host order. Port 0 lets bind pick a free one, which the caller must read back
// with getsockname before anyone can connect.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

TejNetSockaddrIn tejLoopback(uint16_t port) {
  TejNetSockaddrIn a{};
  a.sin_len = sizeof a;
  a.sin_family = TEJ_NET_AF_INET;
  a.sin_port = tejNetHtons(port);
  a.sin_addr.s_addr = tejNetHtonl(0x7F000001);
  return a;
}

// A raw TCP listener on an ephemeral loopback port.
int rawListener(uint16_t* port) {
  const int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 1);
  // In and out: the capacity going in, the address length coming back.
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  // The socket is already listening, so a connect can complete before accept is called. The caller
  // closes it.
  return l;
}

// Each iteration times a whole connection: listener, thread start, connect, transfer and close.
// The benchmark thread is the receiver.
void BM_TcpBulkRaw(benchmark::State& state) {
  std::vector<char> buf(kChunk, 'x');
  for (auto _ : state) {
    uint16_t port = 0;
    const int l = rawListener(&port);
    // Sending needs its own thread: one thread doing both would block in send once the socket
    // buffers filled, with nobody reading.
    std::thread sender([&] {
      const int c = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = loopback(port);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      // Advances by what send accepted, which may be less than a chunk. MSG_NOSIGNAL makes a
      // broken connection an error return instead of a SIGPIPE that would end the process.
      for (size_t sent = 0; sent < kBulk;) sent += static_cast<size_t>(::send(c, buf.data(), kChunk, MSG_NOSIGNAL));
      ::close(c);
    });
    const int s = ::accept(l, nullptr, nullptr);
    std::vector<char> in(kChunk);
    size_t got = 0;
    // TCP keeps no chunk boundaries, so pieces of whatever size are added up. The loop ends on the
    // 0 that follows the sender's close, so that close is part of the exchange.
    for (ssize_t n; (n = ::recv(s, in.data(), in.size(), 0)) > 0;) got += static_cast<size_t>(n);
    // The thread uses port and buf by reference, so it must finish before this iteration's locals
    // go away.
    sender.join();
    ::close(s);
    ::close(l);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

// Follows the raw version step by step, so that the difference between the two is the library's
// cost. Keep both in step when changing either.
void BM_TcpBulkLibrary(benchmark::State& state) {
  std::vector<char> buf(kChunk, 'x');
  for (auto _ : state) {
    const int l = tejNetSocket("BenchListen", TEJ_NET_AF_INET, TEJ_NET_SOCK_STREAM, 0);
    TejNetSockaddrIn a = tejLoopback(0);
    tejNetBind(l, reinterpret_cast<TejNetSockaddr*>(&a), sizeof a);
    tejNetListen(l, 1);
    uint32_t len = sizeof a;
    tejNetGetsockname(l, reinterpret_cast<TejNetSockaddr*>(&a), &len);
    // The thread reads the address by reference, so getsockname must have stored the real port in
    // it before this point.
    std::thread sender([&] {
      const int c = tejNetSocket("BenchSend", TEJ_NET_AF_INET, TEJ_NET_SOCK_STREAM, 0);
      tejNetConnect(c, reinterpret_cast<TejNetSockaddr*>(&a), sizeof a);
      for (size_t sent = 0; sent < kBulk;) sent += static_cast<size_t>(tejNetSend(c, buf.data(), kChunk, 0));
      tejNetSocketClose(c);
    });
    const int s = tejNetAccept(l, nullptr, nullptr);
    std::vector<char> in(kChunk);
    size_t got = 0;
    for (int32_t n; (n = tejNetRecv(s, in.data(), in.size(), 0)) > 0;) got += static_cast<size_t>(n);
    sender.join();
    tejNetSocketClose(s);
    tejNetSocketClose(l);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

// Both sockets are bound first, then their ports read back, then each connected to the other.
// Connecting needs the peer's real port, and lets plain send and recv work without an address.
void BM_UdpPingPongRaw(benchmark::State& state) {
  const int a = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int b = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in aa = loopback(0);
  sockaddr_in ba = loopback(0);
  ::bind(a, reinterpret_cast<sockaddr*>(&aa), sizeof aa);
  ::bind(b, reinterpret_cast<sockaddr*>(&ba), sizeof ba);
  socklen_t len = sizeof aa;
  ::getsockname(a, reinterpret_cast<sockaddr*>(&aa), &len);
  // The previous call wrote to len, so it is set again.
  len = sizeof ba;
  ::getsockname(b, reinterpret_cast<sockaddr*>(&ba), &len);
  ::connect(a, reinterpret_cast<sockaddr*>(&ba), sizeof ba);
  ::connect(b, reinterpret_cast<sockaddr*>(&aa), sizeof aa);
  // Returns each datagram at the length it arrived, until one starts with 'q'.
  std::thread echo([&] {
    char m[64];
    for (ssize_t n; (n = ::recv(b, m, sizeof m, 0)) > 0;) {
      if (m[0] == 'q') break;
      ::send(b, m, static_cast<size_t>(n), 0);
    }
  });
  // The whole array travels: "ping" and 28 zero bytes, 32 in all, which fits the echo thread's
  // 64-byte buffer.
  char m[32] = "ping";
  for (auto _ : state) {
    ::send(a, m, sizeof m, 0);
    ::recv(a, m, sizeof m, 0);
  }
  // UDP has no end of stream, so closing the peer would not wake the echo thread. This message
  // ends its loop, and the join comes before the sockets are closed.
  m[0] = 'q';
  ::send(a, m, sizeof m, 0);
  echo.join();
  ::close(a);
  ::close(b);
}

// Same exchange and same 'q' shutdown as the raw version, through library calls.
void BM_UdpPingPongLibrary(benchmark::State& state) {
  const int a = tejNetSocket("BenchPing", TEJ_NET_AF_INET, TEJ_NET_SOCK_DGRAM, 0);
  const int b = tejNetSocket("BenchPong", TEJ_NET_AF_INET, TEJ_NET_SOCK_DGRAM, 0);
  TejNetSockaddrIn aa = tejLoopback(0);
  TejNetSockaddrIn ba = tejLoopback(0);
  tejNetBind(a, reinterpret_cast<TejNetSockaddr*>(&aa), sizeof aa);
  tejNetBind(b, reinterpret_cast<TejNetSockaddr*>(&ba), sizeof ba);
  uint32_t len = sizeof aa;
  tejNetGetsockname(a, reinterpret_cast<TejNetSockaddr*>(&aa), &len);
  len = sizeof ba;
  tejNetGetsockname(b, reinterpret_cast<TejNetSockaddr*>(&ba), &len);
  tejNetConnect(a, reinterpret_cast<TejNetSockaddr*>(&ba), sizeof ba);
  tejNetConnect(b, reinterpret_cast<TejNetSockaddr*>(&aa), sizeof aa);
  std::thread echo([&] {
    char m[64];
    for (int32_t n; (n = tejNetRecv(b, m, sizeof m, 0)) > 0;) {
      if (m[0] == 'q') break;
      tejNetSend(b, m, static_cast<size_t>(n), 0);
    }
  });
  char m[32] = "ping";
  for (auto _ : state) {
    tejNetSend(a, m, sizeof m, 0);
    tejNetRecv(a, m, sizeof m, 0);
  }
  m[0] = 'q';
  tejNetSend(a, m, sizeof m, 0);
  echo.join();
  tejNetSocketClose(a);
  tejNetSocketClose(b);
}

// ---- Name lookups ------------------------------------------------------------------------

std::unique_ptr<oxa::test::NetNs> gNs;
// Written once in main before any benchmark runs; while false, both lookup benchmarks skip
// themselves and the socket ones still run.
bool gDnsReady = false;

bool setUpDns() {
  gNs = std::make_unique<oxa::test::NetNs>("bench");
  if (!gNs->ok()) return false;
  gNs->run("ip addr add 10.77.0.2/24 dev eth0 && ip link set eth0 up");
  gNs->spawnPeer({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
                  "--listen-address=10.77.0.1", "--port=53", "--pid-file=", "--local=/test/",
                  "--local-ttl=60", "--host-record=bench.test,10.77.0.50"});
  // Waits for dnsmasq to show up as a UDP listener, sleeping 50 ms between tries, 100 × 50 ms = 5
  // seconds at most.
  for (int i = 0; i < 100; ++i) {
    if (gNs->run("ss -lnu | grep -q 10.77.0.1:53", true) == 0) break;
    usleep(50'000);
  }
  // glibc reads /etc/resolv.conf: give this process a private view of it.
  const std::string conf = "/tmp/oxa_bench_resolv_" + std::to_string(::getpid());
  FILE* f = std::fopen(conf.c_str(), "w");
  if (!f) return false;
  std::fputs("nameserver 10.77.0.1\n", f);
  std::fclose(f);
  // The order matters: a new mount namespace first, then every mount made private, and only then
  // the bind, so that it cannot propagate back to the machine's own tree. The chain stops at the
  // first failure.
  const bool bound = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                     ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  // The bind mount holds the file itself: its name is needed no longer.
  ::unlink(conf.c_str());
  if (!bound) return false;
  TejNetDnsServers servers{};
  tejNetInetPton(TEJ_NET_AF_INET, "10.77.0.1", &servers.primary);
  return tejNetSetDnsInfo(&servers, 0) == 0;
}

void BM_LookupGetaddrinfo(benchmark::State& state) {
  if (!gDnsReady) {
    state.SkipWithError("no namespaces or dnsmasq");
    return;
  }
  addrinfo hints{};
  // One family and one socket type keep the answer to IPv4 and avoid a repeated entry per socket
  // type.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  for (auto _ : state) {
    addrinfo* res = nullptr;
    if (::getaddrinfo("bench.test", nullptr, &hints, &res) != 0) {
      state.SkipWithError("getaddrinfo failed");
      return;
    }
    ::freeaddrinfo(res);
  }
}

void BM_LookupLibrary(benchmark::State& state) {
  if (!gDnsReady) {
    state.SkipWithError("no namespaces or dnsmasq");
    return;
  }
  const bool cached = state.range(0) != 0;
  const int32_t pool = tejNetPoolCreate("BenchResolver", 8192, 0);
  const int32_t id = tejNetResolverCreate("BenchResolver", pool, 0);
  for (auto _ : state) {
    // With argument 0 the cache is emptied before every lookup, inside the timed region; with 1 it
    // is left alone, so lookups after the first can be answered from it.
    if (!cached) tejNetClearDnsCache(nullptr);
    TejNetInAddr a{};
    if (tejNetResolverStartNtoa(id, "bench.test", &a, 0, 0, 0) != 0) {
      state.SkipWithError("lookup failed");
      // Leaves the loop rather than the function, so the resolver and its pool are still released,
      // the resolver first because it was created on that pool.
      break;
    }
  }
  tejNetResolverDestroy(id);
  tejNetPoolDestroy(pool);
}

}  // namespace

// Wall-clock time, since part of the work runs on a second thread or in another process.
BENCHMARK(BM_TcpBulkRaw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TcpBulkLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UdpPingPongRaw)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_UdpPingPongLibrary)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LookupGetaddrinfo)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LookupLibrary)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv) {
  tejNetInit();
  // Comes after tejNetInit because it hands the DNS server to the library, and before the run
  // because the lookups test its result.
  gDnsReady = setUpDns();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gNs.reset();
  return 0;
}
