// Websocket client benchmarks: echo round trips over loopback against node's ws server,
// beside a python-websockets client and a node ws client doing the same in the same run;
// masking byte by byte against eight bytes at a time.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/peers.h"
#include "host/temp_root.h"
#include "net/net.h"
#include "qzext/websocket.h"
#include "tls/ssl.h"
#include "websocket/ws_internal.h"

namespace {

const std::string kSource = OXA_SOURCE_DIR;
// Given to the fetch script as its target; its node_modules directory then becomes NODE_PATH.
const std::string kNodePath = std::string(OXA_BINARY_DIR) + "/npm-ws";

// node's ws echo server, started once.
int serverPort() {
  // The lambda runs on the first call only, and its result is kept even when it is 0, so a failed
  // start is not tried again.
  static int port = [] {
    const std::string fetch = kSource + "/qz/libsrc/qz_common/qzext/tests/fetch_node_ws.sh";
    if (std::system(("bash '" + fetch + "' '" + kNodePath + "' >/dev/null").c_str()) != 0) return 0;
    ::setenv("NODE_PATH", (kNodePath + "/node_modules").c_str(), 1);
    host::peers::Spawn how;
    how.argv = {"/usr/bin/node", kSource + "/qz/libsrc/qz_common/qzext/tests/ws_node_peer.js"};
    std::string line;
    const pid_t pid = host::peers::startForFirstLine(how, &line);
    // Static because atexit takes a plain function, so the lambda can capture nothing.
    static pid_t child = pid;
    std::atexit([] { host::peers::stop(child); });
    // The server's first line of output is its port. Text that is not a number gives 0, which
    // BM_OurClientEcho reports as no server.
    return std::atoi(line.c_str());
  }();
  return port;
}

void* benchMalloc(size_t n, void*) { return ::malloc(n); }
void benchFree(void* p, void*) { ::free(p); }

void BM_OurClientEcho(benchmark::State& state) {
  // The benchmark function can be entered several times, so the root and the pool are created
  // once, the root before tejNetInit runs.
  static host::TempRoot root;
  static const int pool = [] {
    tejNetInit();
    return tejNetPoolCreate("WsBench", 64 * 1024, 0);
  }();
  const int port = serverPort();
  if (port <= 0) {
    state.SkipWithError("no echo server");
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0));
  TejQzWebSocketOpenParam p{};
  p.malloc = benchMalloc;
  p.free = benchFree;
  p.resolverMemoryId = pool;
  p.scheme = TEJ_QZ_WEBSOCKET_SCHEME_WS;
  p.host = "127.0.0.1";
  p.port = port;
  p.path = "/echo";
  // The payload plus 4096 bytes of room: 4160 for a 64-byte message.
  p.recvBufferSize = static_cast<uint32_t>(size + 4096);
  void* h = nullptr;
  // Connecting is tried only if opening succeeded, since it needs the handle that opening stores.
  if (tejQzWebSocketOpenConnection(&p, &h) != 0 || tejQzWebSocketConnect(h) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<uint8_t> out(size, 'Z');  // text: binary messages stop at 125 bytes
  // One byte more than was sent, so the buffer has room for a reply that is longer than it should
  // be.
  std::vector<uint8_t> in(size + 1);
  for (auto _ : state) {
    TejQzWebSocketMessageType type = 0;
    uint32_t length = 0;
    // A round trip counts only if the send is not negative, the receive returns 0 and the length
    // matches; the contents are not compared.
    if (tejQzWebSocketSendTextMessage(h, reinterpret_cast<const char*>(out.data()), static_cast<uint32_t>(size)) < 0 ||
        tejQzWebSocketRecvMessage(h, static_cast<uint32_t>(in.size()), in.data(), &type, &length) != 0 ||
        length != size) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Counts the payload once per round trip, not once per direction.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  tejQzWebSocketCloseConnection(h);
}

// Runs an outside client for count round trips per iteration; the time is its own.
void outsideClient(benchmark::State& state, const std::vector<std::string>& command) {
  const int port = serverPort();
  const size_t size = static_cast<size_t>(state.range(0));
  // Fewer trips for larger messages keep a run short: 5000 of 64 bytes, 2000 of 4096 bytes, 20 of
  // 1 MiB.
  const int count = size >= (1 << 20) ? 20 : size >= 4096 ? 2000 : 5000;
  for (auto _ : state) {
    std::string cmd;
    // The quotes keep a path with spaces in one piece. The client receives port, size and count,
    // in that order, as its last arguments.
    for (const std::string& part : command) cmd += "'" + part + "' ";
    cmd += std::to_string(port) + " " + std::to_string(size) + " " + std::to_string(count);
    FILE* f = ::popen(cmd.c_str(), "r");
    double seconds = 0;
    // The client prints its elapsed seconds as the first thing on its output; no number, or one
    // not above zero, is a failure.
    if (f == nullptr || std::fscanf(f, "%lf", &seconds) != 1 || seconds <= 0) {
      if (f) ::pclose(f);
      state.SkipWithError("client failed");
      return;
    }
    ::pclose(f);
    // Reporting the client's own figure keeps process and interpreter start-up out of the result.
    // It takes effect through UseManualTime at registration.
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * size));
}

void BM_PythonClientEcho(benchmark::State& state) {
  outsideClient(state, {"/usr/bin/python3", kSource + "/bench/qz/ws_echo_client.py"});
}

void BM_NodeClientEcho(benchmark::State& state) {
  // Must come before the client is launched, as the child process inherits the environment.
  serverPort();  // sets NODE_PATH
  outsideClient(state, {"/usr/bin/node", kSource + "/bench/qz/ws_echo_client.js"});
}

// The function is a template argument, so both variants run the same loop on the same input.
template <int32_t (*Mask)(uint8_t*, const uint8_t*, uint32_t, int32_t)>
void BM_Mask(benchmark::State& state) {
  std::vector<uint8_t> src(static_cast<size_t>(state.range(0)), 0x33);
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    // Writing to a separate buffer leaves the source unchanged, so every iteration masks the same
    // bytes.
    Mask(dst.data(), src.data(), static_cast<uint32_t>(src.size()), 0x12345678);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

}  // namespace

BENCHMARK(BM_OurClientEcho)->Arg(64)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_PythonClientEcho)->Arg(64)->Arg(4096)->Arg(1 << 20)->UseManualTime()->Iterations(3);
BENCHMARK(BM_NodeClientEcho)->Arg(64)->Arg(4096)->Arg(1 << 20)->UseManualTime()->Iterations(3);
// 125 is 15 × 8 + 5, so it leaves a tail after the eight-byte steps; the other two sizes divide
// evenly.
BENCHMARK(BM_Mask<TejQzWebSocket::UtilStream::MaskDataBytewise>)->Arg(125)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Mask<TejQzWebSocket::UtilStream::MaskData>)->Arg(125)->Arg(4096)->Arg(1 << 20);
BENCHMARK_MAIN();
