// A 1 GiB file fetched as N byte ranges over HTTP and HTTPS from the same nginx, in the
// same run, by the engine's HTTP reader, by curl and by aria2c. Every side is measured the
// same way: one process started through the shell and timed until it exits, so process
// start, set-up and loading of the CA list count for all of them; the previous iteration's
// output is removed before the clock starts. The connection counts are matched:
//   workers:4  the engine's reader in 4 worker threads, each range a new request on a new
//              TCP (and TLS) connection as the reader reopens: N connections, 4 at a time;
//              curl with a config of url/range pairs, 4 transfers in parallel, each request
//              asking "Connection: close": N connections, 4 at a time.
//   workers:1  one engine reader reading the ranges in order, which continues one
//              response: 1 connection; curl with the same config one transfer after the
//              other, reusing its connection: 1 connection.
//   ranges:4   also aria2c -x4 -s4 (4 connections), beside the engine with 4 workers.
// The engine writes one file at the ranges' offsets, curl one file per range, aria2c one
// file (all on /dev/shm when it is writable).
//   oxa_zovi_download_bench [benchmark flags]
//   oxa_zovi_download_bench --fetch ROOT URL OUT RANGES WORKERS   (the engine's process)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "certgen.h"
#include "host/path.h"
#include "net/net.h"
#include "peers.h"
#include "tls/ssl.h"
#include "yra/yra_heap.h"
#include "yra/yra_http.h"
#include "yra/yra_reader.h"
#include "yra/yra_ut.h"

namespace {

constexpr uint64_t kBig = 1ull << 30;
constexpr const char* kName = "localhost";  // resolves for curl and aria2c too
constexpr int kWorkers = 4;
constexpr size_t kBlock = 1 << 20;

int32_t addressObtained(int32_t* state) {
  *state = yra::util::YraNetCheck::kStateIpObtained;
  return 0;
}

struct Env {
  std::string root;
  std::string out;
  oxa::test::Nginx* nginx = nullptr;
  oxa::test::NginxTls* tls = nullptr;
  std::string caFile;
  Env() {
    signal(SIGPIPE, SIG_IGN);
    char dir[] = "/tmp/oxa-zovi-bench-XXXXXX";
    root = ::mkdtemp(dir);
    out = (::access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm") : root) + "/oxa-zovi-bench.out";
    std::string error;
    oxa::certgen::writeCaList(root, &error);
    oxa::certgen::issueLeaf(root, 0, kName, root + "/tls", &error);
    oxa::certgen::makeDirs(root + "/etc");
    oxa::certgen::writeFile(root + "/etc/hosts", std::string("127.0.0.1 ") + kName + "\n");
    caFile = root + "/oxa_dak/common/cert/CA_LIST.cer";
    host::setRoot(root);
    nginx = new oxa::test::Nginx();
    const std::string big = nginx->root() + "/big.bin";
    if (FILE* f = std::fopen(big.c_str(), "wb")) {
      std::fclose(f);
      if (::truncate(big.c_str(), static_cast<off_t>(kBig)) != 0) std::perror("truncate");
    }
    std::system(("cat '" + big + "' > /dev/null").c_str());
    tls = new oxa::test::NginxTls({{root + "/tls/cert.pem", root + "/tls/key.pem"}}, nginx->root());
  }
  ~Env() {
    delete tls;
    delete nginx;
    ::unlink(out.c_str());
    std::system(("rm -rf '" + root + "'").c_str());
  }
  std::string url(bool https) const {
    return https ? std::string("https://") + kName + ":" + std::to_string(tls->port(0)) + "/big.bin"
                 : "http://127.0.0.1:" + std::to_string(nginx->port()) + "/big.bin";
  }
};

Env& env() {
  static Env e;
  return e;
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Reads ranges first, first + step, ... of the given count into the file; false on any
// failure or short range.
bool fetchRanges(const std::string& url, int fd, uint64_t ranges, uint64_t first, uint64_t step) {
  const uint64_t size = kBig / ranges;
  std::vector<char> buf(kBlock);
  yra::YraHttpReader reader(nullptr);
  for (uint64_t r = first; r < ranges; r += step) {
    uint64_t at = r * size;
    const uint64_t end = at + size;
    while (at < end) {
      const uint64_t want = end - at < kBlock ? end - at : kBlock;
      uint64_t n = 0;
      if (reader.getPosition() < 0 && reader.open(url.c_str(), static_cast<int64_t>(at)) != 0) return false;
      if (reader.readOffset(buf.data(), want, static_cast<int64_t>(at), &n) != 0 || n == 0) return false;
      if (::pwrite(fd, buf.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) return false;
      at += n;
    }
  }
  return true;
}

// The engine's process: the network, TLS, heap and HTTP layers started as the service
// starts them (the CA list read below the host root), then the ranges read by the worker
// threads into OUT; exit status 0 when every range arrived whole.
int fetchMain(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s --fetch ROOT URL OUT RANGES WORKERS\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  host::setRoot(argv[2]);
  const std::string url = argv[3];
  const uint64_t ranges = std::strtoull(argv[5], nullptr, 10);
  const int workers = std::atoi(argv[6]);
  tejNetInit();
  tejSslGlobalInit();
  yra::YraHeap::init(yra::YraHeap::kDefaultSize, yra::YraHeap::kName);
  yra::util::YraNetCheck::setStateQuery(&addressObtained);
  if (yra::YraHttp::init(-1, -1) != 0) {
    std::fprintf(stderr, "engine HTTP start failed\n");
    return 1;
  }
  const int fd = ::open(argv[4], O_WRONLY | O_CREAT, 0600);
  std::atomic<bool> ok{fd >= 0};
  std::vector<std::thread> threads;
  for (int w = 0; fd >= 0 && w < workers; ++w) {
    threads.emplace_back([&, w] {
      if (!fetchRanges(url, fd, ranges, static_cast<uint64_t>(w), static_cast<uint64_t>(workers))) ok = false;
    });
  }
  for (auto& t : threads) t.join();
  if (fd >= 0) ::close(fd);
  yra::YraHttp::term();
  return ok ? 0 : 1;
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

// Runs cmd through the shell once per iteration, timed from its start to its exit; clear
// removes the previous output before the clock starts.
void timeCommand(benchmark::State& state, const std::string& cmd, const std::string& clear, const char* what) {
  for (auto _ : state) {
    if (std::system(("rm -rf " + clear).c_str()) != 0) {
      state.SkipWithError("clean-up failed");
      break;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    state.SetIterationTime(since(t0));
    if (rc != 0) {
      state.SkipWithError(what);
      break;
    }
  }
  std::system(("rm -rf " + clear).c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

void connectionsLabel(benchmark::State& state, uint64_t connections, int atATime) {
  state.SetLabel(connections == 1 ? std::string("1 connection")
                                  : std::to_string(connections) + " connections, " + std::to_string(atATime) + " at a time");
}

void BM_Engine(benchmark::State& state) {
  Env& e = env();
  const uint64_t ranges = static_cast<uint64_t>(state.range(0));
  const bool https = state.range(1) != 0;
  const int workers = static_cast<int>(state.range(2));
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return state.SkipWithError("own path unknown");
  const std::string cmd = quote(self) + " --fetch " + quote(e.root) + " " + quote(e.url(https)) + " " + quote(e.out) +
                          " " + std::to_string(ranges) + " " + std::to_string(workers);
  timeCommand(state, cmd, quote(e.out), "engine download failed");
  connectionsLabel(state, workers > 1 ? ranges : 1, workers);
}

void BM_Curl(benchmark::State& state) {
  Env& e = env();
  const uint64_t ranges = static_cast<uint64_t>(state.range(0));
  const bool https = state.range(1) != 0;
  const int parallel = static_cast<int>(state.range(2));
  const std::string config = e.root + "/curl-" + std::to_string(ranges) + ".cfg";
  const std::string partDir = e.out + ".parts";
  {
    std::ofstream cfg(config);
    const uint64_t size = kBig / ranges;
    for (uint64_t r = 0; r < ranges; ++r) {
      cfg << "url = \"" << e.url(https) << "\"\nrange = " << r * size << "-" << (r + 1) * size - 1 << "\noutput = \""
          << partDir << "/" << r << "\"\n";
    }
  }
  const std::string cmd =
      "mkdir " + quote(partDir) + " && curl -s --no-progress-meter -f -K " + quote(config) +
      (parallel > 1 ? " --parallel --parallel-max " + std::to_string(parallel) + " -H 'Connection: close'" : "") +
      (https ? " --resolve " + std::string(kName) + ":" + std::to_string(e.tls->port(0)) + ":127.0.0.1 --cacert " +
                   quote(e.caFile)
             : "");
  timeCommand(state, cmd, quote(partDir), "curl failed");
  connectionsLabel(state, parallel > 1 ? ranges : 1, parallel);
}

void BM_Aria2(benchmark::State& state) {
  Env& e = env();
  const bool https = state.range(1) != 0;
  const std::string dir = e.out + ".aria";
  const std::string cmd = "aria2c -q -x4 -s4 --allow-overwrite=true --file-allocation=none --auto-file-renaming=false -d " +
                          quote(dir) + " -o big.bin" + (https ? " --ca-certificate=" + quote(e.caFile) : "") +
                          " --async-dns=false " + quote(e.url(https));
  timeCommand(state, cmd, quote(dir), "aria2c failed");
  connectionsLabel(state, 4, 4);
}

// Arguments: ranges, https, workers (engine) / parallel transfers (curl).
void ranges(benchmark::internal::Benchmark* b) {
  b->ArgNames({"ranges", "https", "workers"});
  for (int https : {0, 1}) {
    b->Args({4, https, 4});
    for (int n : {16, 64}) {
      b->Args({n, https, 4});
      b->Args({n, https, 1});
    }
  }
}

void aria2Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"ranges", "https", "workers"});
  b->Args({4, 0, 4});
  b->Args({4, 1, 4});
}

BENCHMARK(BM_Engine)->Apply(ranges)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Curl)->Apply(ranges)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Aria2)->Apply(aria2Args)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--fetch") == 0) return fetchMain(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
