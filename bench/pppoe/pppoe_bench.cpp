// Start of PPPoE control to a configured link (address, default route and DNS servers
// written, event 1) against the scapy concentrator, with the time until the address
// is on the interface as a counter (the control thread polls once a second, so event 1
// follows the address by up to a second). Discovery alone against pppoe-server, ours
// beside rp-pppoe's client in discovery mode ("pppoe -d"), on the same server.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "net/config.h"
#include "net/net.h"
#include "net/pppoe.h"
#include "netns.h"
#include "pppoe_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Atomic because the event callback stores it while the benchmark thread polls it.
std::atomic<int> gUp{0};

void callback(void*, int32_t event, int32_t) {
  if (event == TEJ_NET_PPPOE_EVENT_UP) gUp = 1;
}

// The password is the concentrator's own constant, so both ends agree; fields not set here stay
// zero.
TejNetPppoeParam param() {
  TejNetPppoeParam p{};
  std::strcpy(p.userName, "user");
  std::strcpy(p.password, oxa::test::kConcentratorPassword);
  return p;
}

// The interface name goes in and the state comes back in the same record. A failed call gives 0,
// which the caller's test for 3 treats as not there yet.
uint32_t discoveryState(int32_t s) {
  struct {
    char name[16];
    uint32_t value;
  } rec{};
  std::strcpy(rec.name, "pppoe0");
  return tejNetIoctl(s, 0xc0146974UL, &rec) < 0 ? 0 : rec.value;
}

// An entry with a zero address does not count: the call must succeed and the address be set.
bool addressSet() {
  TejNetInterfaceAddress entry{};
  return tejNetConfigGetIfaddr(TEJ_NET_IF_PPPOE0, &entry, 1) == 0 && entry.addr != 0;
}

// Tests the condition before the deadline, so one that already holds returns without sleeping. The
// 200 µs sleep between tests is also the resolution of the times measured through it.
template <typename Pred>
bool waitFor(Pred pred) {
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

void BM_PppoeLinkUp(benchmark::State& state) {
  tejNetInit();
  oxa::test::NetNs ns("pppoeb");
  if (!ns.ok() || ns.run("ip link set eth0 up") != 0) return state.SkipWithError("namespaces not available");
  // Argument 0 selects PAP and 1 selects CHAP.
  const pid_t peer = oxa::test::startConcentrator(ns, {"--auth", state.range(0) ? "chap" : "pap"});
  if (peer < 0) return state.SkipWithError("concentrator did not start");
  double addressMs = 0;
  for (auto _ : state) {
    // Must be cleared before the start, or the 1 left by the previous iteration would end the wait
    // for the event at once.
    gUp = 0;
    const TejNetPppoeParam p = param();
    const auto t0 = Clock::now();
    if (tejNetPppoeStart(TEJ_NET_IF_ETH0, TEJ_NET_IF_PPPOE0, callback, nullptr, 4096, 0, &p) != 0) {
      return state.SkipWithError("start failed");
    }
    if (!waitFor(addressSet)) return state.SkipWithError("no address");
    // Taken before waiting for the event, so it covers only the time from the start call to the
    // address.
    addressMs += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!waitFor([] { return gUp.load() == 1; })) return state.SkipWithError("no link");
    // Stopping is left out of the time but has to happen, as the next iteration starts the same
    // interface again.
    state.PauseTiming();
    tejNetPppoeStop(TEJ_NET_IF_PPPOE0);
    state.ResumeTiming();
  }
  // A mean: 5 iterations adding up to 600 ms give 120.
  state.counters["address_ms"] = addressMs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PppoeLinkUp)->Arg(0)->Arg(1)->ArgNames({"chap"})->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PppoeDiscovery(benchmark::State& state) {
  tejNetInit();
  oxa::test::NetNs ns("pppoed");
  if (!ns.ok() || ns.run("ip link set eth0 up") != 0) return state.SkipWithError("namespaces not available");
  if (oxa::test::startPppoeServer(ns) < 0) return state.SkipWithError("pppoe-server did not start");
  // Serves only as the handle for the state ioctl; no data passes through it.
  const int32_t s = tejNetSocket("PppoeBench", TEJ_NET_AF_INET, TEJ_NET_SOCK_DGRAM, 0);
  for (auto _ : state) {
    // Argument 0 runs the library, 1 the outside client, whose time includes starting a shell and
    // the process.
    if (state.range(0) == 0) {
      const TejNetPppoeParam p = param();
      if (tejNetPppoeStart(TEJ_NET_IF_ETH0, TEJ_NET_IF_PPPOE0, callback, nullptr, 4096, 0, &p) != 0) {
        return state.SkipWithError("start failed");
      }
      // Ends at state 3 without waiting for an address or the event, so the later link set-up is
      // not waited for.
      if (!waitFor([&] { return discoveryState(s) == 3; })) return state.SkipWithError("no session");
      state.PauseTiming();
      tejNetPppoeStop(TEJ_NET_IF_PPPOE0);
      state.ResumeTiming();
    } else if (std::system("pppoe -I eth0 -d >/dev/null 2>&1") != 0) {
      return state.SkipWithError("rp-pppoe discovery failed");
    }
  }
  tejNetSocketClose(s);
}
// The iteration count is fixed, so the library does not choose its own number of sessions.
BENCHMARK(BM_PppoeDiscovery)->Arg(0)->Arg(1)->ArgNames({"rp_pppoe"})->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
