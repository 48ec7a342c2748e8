// DHCP side by side with well-known peers in the same run:
//  - time from link up to a bound lease against dnsmasq: our client (its 500 ms ARP
//    probe of the offered address included) and busybox udhcpc (which probes nothing);
//  - server answers per second to the fixture's bounded DISCOVER flood: our server and
//    dnsmasq on the same interface.
// Everything runs inside network namespaces the benchmark creates and removes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "net/dhcp.h"
#include "net/net.h"
#include "netns.h"

namespace {

// Measures two DHCP paths inside throwaway network namespaces. For the client rows, linkUpToLease
// builds a namespace with dnsmasq on the peer side, resets eth0 with the timer paused and hands
// over to a callback that obtains one lease. For the server rows, serverFlood puts a server on
// eth0, lets the Python fixture flood it and reads the answer count from a log file. The client
// callback reaches the waiting benchmark thread through gBound, guarded by gMutex and signalled by
// gCond. The network library must be initialised before any row runs, which main takes care of.
const char* python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// A file that cannot be opened gives an empty string, not an error; serverFlood then counts zero
// answers for that run.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::mutex gMutex;
std::condition_variable gCond;
bool gBound = false;

void onEvent(void*, int event, int32_t) {
  // Other events are ignored, so intermediate steps of the exchange do not end the timed wait.
  if (event != TEJ_NET_DHCP_EVENT_BOUND) return;
  std::lock_guard<std::mutex> lock(gMutex);
  gBound = true;
  gCond.notify_all();
}

std::unique_ptr<oxa::test::NetNs> clientNamespace(const char* tag) {
  auto ns = std::make_unique<oxa::test::NetNs>(tag);
  if (!ns->ok()) return ns;
  // The tag and the process id keep the lease files of different rows and of parallel runs apart.
  const std::string leases = "/tmp/oxa_dhcp_bench_" + std::string(tag) + std::to_string(::getpid());
  ns->removeWhenGone(leases);
  // --port=0 switches DNS off and leaves the DHCP service. --no-ping stops dnsmasq from pinging an
  // address before offering it, a delay that would otherwise count in both clients' times.
  ns->spawnPeer({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--port=0",
                 "--bind-interfaces", "--interface=peer0", "--except-interface=lo", "--user=root", "--quiet-dhcp",
                 "--dhcp-range=10.77.0.100,10.77.0.150,255.255.255.0,2m", "--dhcp-option=3,10.77.0.1",
                 "--dhcp-leasefile=" + leases, "--no-ping",
                 "--pid-file=", "--dhcp-authoritative"});
  // Waits until something listens on UDP port 67, the DHCP server port, so a client's first
  // DISCOVER is not lost to a server still starting. At most 100 tries of 50 ms, about 5 seconds.
  for (int i = 0; i < 100 && ns->run("ss -lnu | grep -q ':67 '", true) != 0; ++i) usleep(50'000);
  return ns;
}

// Runs getLease once per iteration, timed from a link freshly brought up.
template <typename F>
void linkUpToLease(benchmark::State& state, const char* tag, F&& getLease) {
  auto ns = clientNamespace(tag);
  if (!ns->ok()) {
    state.SkipWithError("network namespaces not available");
    return;
  }
  for (auto _ : state) {
    // The timer is paused here and getLease has to resume it when its client starts. It must also
    // return with the timer running, because the next pass pauses it again.
    state.PauseTiming();
    // Taking the link down and flushing its addresses removes what the previous iteration
    // configured, so each one starts unconfigured.
    ns->run("ip link set eth0 down && ip addr flush dev eth0 && ip link set eth0 up");
    getLease(state, *ns);
  }
}

void BM_LinkUpToLeaseOurs(benchmark::State& state) {
  linkUpToLease(state, "dbo", [](benchmark::State& st, oxa::test::NetNs&) {
    // Cleared before the client starts; otherwise the true left by the previous iteration would
    // end the wait at once.
    gBound = false;
    TejNetDhcpStartParam p{};
    p.flags = TEJ_NET_DHCP_FLAG_NO_RELEASE | TEJ_NET_DHCP_FLAG_KEEP_ROUTE_DNS;
    st.ResumeTiming();
    tejNetDhcpStart(TEJ_NET_IF_ETH0, onEvent, nullptr, 0, 0, &p);
    std::unique_lock<std::mutex> lock(gMutex);
    // The predicate is tested under the mutex before sleeping, so a lease bound before this line
    // is not missed. The wait is limited to 30 seconds.
    gCond.wait_for(lock, std::chrono::seconds(30), [] { return gBound; });
    // onEvent takes the same mutex, so it is released before the client is stopped.
    lock.unlock();
    st.PauseTiming();
    tejNetDhcpStop(TEJ_NET_IF_ETH0);
    st.ResumeTiming();
  });
}

void BM_LinkUpToLeaseUdhcpc(benchmark::State& state) {
  linkUpToLease(state, "dbu", [](benchmark::State& st, oxa::test::NetNs& ns) {
    st.ResumeTiming();
    // -q makes udhcpc exit once it has a lease and -n makes it exit if it gets none, so the run
    // time of the command is the time to the lease. /bin/true as the script means no address is
    // configured.
    ns.run("busybox udhcpc -f -q -n -i eth0 -s /bin/true >/dev/null 2>&1");
  });
}

// Our server or dnsmasq on eth0 (192.168.52.1/24); the fixture floods from the peer side
// for two seconds and reports how many DISCOVERs were answered.
void serverFlood(benchmark::State& state, bool ours) {
  auto ns = std::make_unique<oxa::test::NetNs>(ours ? "dfo" : "dfd");
  if (!ns->ok()) {
    state.SkipWithError("network namespaces not available");
    return;
  }
  ns->run("ip addr add 192.168.52.1/24 dev eth0 && ip link set eth0 up");
  ns->run("ip addr flush dev peer0", true);
  if (ours) {
    const TejNetDhcpdParam p{tejNetHtonl(0xC0A83401), tejNetHtonl(0xFFFFFF00), tejNetHtonl(0xC0A83401), 0, 0, 16};
    tejNetDhcpdStart(TEJ_NET_IF_ETH0, nullptr, nullptr, 0, 0, &p);
  } else {
    // Without --no-daemon dnsmasq goes to the background and the command returns; the pid file is
    // how it is found again for the kill below. The range .2 to .17 holds 16 addresses.
    ns->run("dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --port=0 --bind-interfaces --interface=eth0 "
            "--except-interface=lo --user=root --quiet-dhcp --dhcp-range=192.168.52.2,192.168.52.17,1m "
            "--dhcp-leasefile=/tmp/oxa_dhcp_bench_server.leases --no-ping --pid-file=/tmp/oxa_dhcp_bench_dnsmasq.pid");
    usleep(300'000);
  }
  const std::string log = "/tmp/oxa_dhcp_bench_" + std::to_string(::getpid()) + ".log";
  double answers = 0;
  for (auto _ : state) {
    // Removed first so that a flood that writes no log cannot be credited with the previous count.
    std::remove(log.c_str());
    ns->run(std::string(python()) + " " + OXA_SOURCE_DIR + "/net/tests/dhcp_fixture.py flood peer0 2 " + log, true);
    // Stays 0 when the log is missing or does not start with "answers".
    int n = 0;
    std::sscanf(readFile(log).c_str(), "answers %d", &n);
    answers += n;
  }
  // Dividing by 2.0 turns two-second totals into a rate, and kAvgIterations divides by the
  // iterations. Counts of 600, 800 and 1000 add up to 2400, give 1200 and are reported as 400 per
  // second.
  state.counters["answers_per_s"] = benchmark::Counter(answers / 2.0, benchmark::Counter::kAvgIterations);
  if (ours) {
    tejNetDhcpdStop(TEJ_NET_IF_ETH0);
  } else {
    ns->run("kill $(cat /tmp/oxa_dhcp_bench_dnsmasq.pid)");
    std::remove("/tmp/oxa_dhcp_bench_server.leases");
    std::remove("/tmp/oxa_dhcp_bench_dnsmasq.pid");
  }
  std::remove(log.c_str());
}

void BM_ServerFloodOurs(benchmark::State& state) { serverFlood(state, true); }
void BM_ServerFloodDnsmasq(benchmark::State& state) { serverFlood(state, false); }

}  // namespace

// Real time is used because the work is mostly waiting and other processes, which this thread's
// CPU time would not show.
BENCHMARK(BM_LinkUpToLeaseOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_LinkUpToLeaseUdhcpc)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_ServerFloodOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ServerFloodDnsmasq)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
  if (tejNetInit() != 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tejNetTerm();
  return 0;
}
