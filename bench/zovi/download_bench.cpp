// A 1 GiB file fetched as N byte ranges, written into a file at the ranges' offsets:
// the engine's HTTP reader (4 workers, each range a new request and so a new TCP and TLS
// connection, as the reader reopens; and one reader reading the ranges in order, which
// continues one response), curl with a config of url/range pairs (one process reusing its
// connection; and the same with 4 transfers in parallel) and aria2c -x4 -s4, over HTTP
// and HTTPS against the same nginx, in the same run.
//   oxa_zovi_download_bench [benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
    tejNetInit();
    tejSslGlobalInit();
    yra::YraHeap::init(yra::YraHeap::kDefaultSize, yra::YraHeap::kName);
    yra::util::YraNetCheck::setStateQuery(&addressObtained);
    if (yra::YraHttp::init(-1, -1) != 0) std::fprintf(stderr, "engine HTTP start failed\n");
  }
  ~Env() {
    yra::YraHttp::term();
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

void BM_Engine(benchmark::State& state) {
  Env& e = env();
  const uint64_t ranges = static_cast<uint64_t>(state.range(0));
  const bool https = state.range(1) != 0;
  const int workers = static_cast<int>(state.range(2));
  for (auto _ : state) {
    const int fd = ::open(e.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        if (!fetchRanges(e.url(https), fd, ranges, static_cast<uint64_t>(w), static_cast<uint64_t>(workers))) ok = false;
      });
    }
    for (auto& t : threads) t.join();
    state.SetIterationTime(since(t0));
    ::close(fd);
    if (!ok) state.SkipWithError("engine download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

void BM_Curl(benchmark::State& state) {
  Env& e = env();
  const uint64_t ranges = static_cast<uint64_t>(state.range(0));
  const bool https = state.range(1) != 0;
  const bool parallel = state.range(2) > 1;
  const std::string config = e.root + "/curl.cfg";
  const std::string partDir = e.out + ".parts";
  std::system(("mkdir -p '" + partDir + "'").c_str());
  {
    std::ofstream cfg(config);
    const uint64_t size = kBig / ranges;
    for (uint64_t r = 0; r < ranges; ++r) {
      cfg << "url = \"" << e.url(https) << "\"\nrange = " << r * size << "-" << (r + 1) * size - 1 << "\noutput = \""
          << partDir << "/" << r << "\"\n";
    }
  }
  const std::string cmd = std::string("curl -s --no-progress-meter -f -K '") + config + "'" + (parallel ? " --parallel --parallel-max 4" : "") +
                          (https ? " --resolve " + std::string(kName) + ":" + std::to_string(e.tls->port(0)) +
                                       ":127.0.0.1 --cacert '" + e.caFile + "'"
                                 : "");
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    state.SetIterationTime(since(t0));
    if (rc != 0) state.SkipWithError("curl failed");
  }
  std::system(("rm -rf '" + partDir + "'").c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

void BM_Aria2(benchmark::State& state) {
  Env& e = env();
  const bool https = state.range(1) != 0;
  const std::string dir = e.out + ".aria";
  const std::string cmd = "aria2c -q -x4 -s4 --allow-overwrite=true --file-allocation=none --auto-file-renaming=false -d '" +
                          dir + "' -o big.bin" + (https ? " --ca-certificate='" + e.caFile + "'" : "") + " --async-dns=false '" +
                          e.url(https) + "'";
  for (auto _ : state) {
    std::system(("rm -rf '" + dir + "'").c_str());
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    state.SetIterationTime(since(t0));
    if (rc != 0) state.SkipWithError("aria2c failed");
  }
  std::system(("rm -rf '" + dir + "'").c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

// Arguments: ranges, https, workers (engine) / parallel transfers (curl).
void ranges(benchmark::internal::Benchmark* b) {
  for (int https : {0, 1}) {
    for (int n : {16, 64}) {
      b->Args({n, https, 4});
      b->Args({n, https, 1});
    }
  }
}

BENCHMARK(BM_Engine)->Apply(ranges)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Curl)->Apply(ranges)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Aria2)->Args({4, 0, 4})->Args({4, 1, 4})->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
