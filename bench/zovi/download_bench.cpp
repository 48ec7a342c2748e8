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
//
// Package rows: a 1 GiB game package (made once with the package writer and kept in
// OXA_BENCH_CACHE, default /var/tmp/oxa-zovi-bench-cache) served by nginx over HTTPS.
// The engine's process starts the engine as the service does, registers a game download
// of the package's URL and runs until the task stops at the end of its transfer (the
// installer is not available here); curl and aria2c -x1 -s1 fetch the same file. All
// three use one connection for the data. Beyond the peers, the engine probes the header,
// commits the chunk bitmap and syncs the file every 32 MiB, stores the task's state, and
// checks the package digest (SHA-256 of the image) before the task ends.
// Resume: the engine's process is killed once the task has stored a resume point at half
// the package (a bitmap commit), then a new process restores the task and resumes it to
// the end; the time of both against one uninterrupted run, the bytes nginx sent for the
// package in both against its size.
//   oxa_zovi_download_bench [benchmark flags]
//   oxa_zovi_download_bench --fetch ROOT URL OUT RANGES WORKERS   (the engine's process)
//   oxa_zovi_download_bench --pkg ROOT [URL]   (the engine's package download: registers
//                                              URL when given, else resumes the stored task)
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "certgen.h"
#include "host/path.h"
#include "host/peers.h"
#include "json/memory.h"
#include "net/net.h"
#include "peers.h"
#include "pkg_writer.h"
#include "tls/ssl.h"
#include "yra/yra_heap.h"
#include "yra/yra_http.h"
#include "yra/yra_param.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_reader.h"
#include "yra/yra_task_manager.h"
#include "yra/yra_transfer_actions.h"
#include "yra/yra_ut.h"
#include "zovi/tej_zovi.h"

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
    // The host root (and with it the engine's task folder) on the same file system as the
    // peers' outputs.
    char shm[] = "/dev/shm/oxa-zovi-bench-XXXXXX";
    char tmp[] = "/tmp/oxa-zovi-bench-XXXXXX";
    const char* made = ::access("/dev/shm", W_OK) == 0 ? ::mkdtemp(shm) : nullptr;
    root = made != nullptr ? made : ::mkdtemp(tmp);
    host::peers::removeAtEnd(root);  // even when the benchmark is ended by a signal
    out = root + "/oxa-zovi-bench.out";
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
    host::peers::removedByOwner(root);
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

std::string selfPath() {
  char self[4096] = {};
  return ::readlink("/proc/self/exe", self, sizeof(self) - 1) > 0 ? self : "";
}

void BM_Engine(benchmark::State& state) {
  Env& e = env();
  const uint64_t ranges = static_cast<uint64_t>(state.range(0));
  const bool https = state.range(1) != 0;
  const int workers = static_cast<int>(state.range(2));
  const std::string self = selfPath();
  if (self.empty()) return state.SkipWithError("own path unknown");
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

// ---- the package rows ----

constexpr const char* kContentId = "UP0001-ABCD12345_00-0123456789ABCDEF";
constexpr uint64_t kPkgImage = (1ull << 30) - (1ull << 16);  // with its head, 1 GiB

std::string cacheDir() {
  const char* dir = std::getenv("OXA_BENCH_CACHE");
  return dir != nullptr && *dir != '\0' ? dir : "/var/tmp/oxa-zovi-bench-cache";
}

// The package file, made when the cache does not hold it whole: the writer's head, the
// image and its digest; made under a temporary name so a cut-short run leaves no package
// that looks whole.
std::string cachedPackage() {
  pkgwriter::Package p;
  p.contentId = kContentId;
  p.imageSize = kPkgImage;
  p.table = pkgwriter::buildTable(pkgwriter::evenTable(kPkgImage, 64, 1));
  pkgwriter::Layout layout;
  (void)pkgwriter::buildHead(p, layout);
  const std::string dir = cacheDir();
  const std::string path = dir + "/game-1g.pkg";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == layout.packageSize) return path;
  oxa::certgen::makeDirs(dir);
  const std::string part = path + ".part";
  if (!pkgwriter::writePackageFile(part.c_str(), p) || ::rename(part.c_str(), path.c_str()) != 0) {
    ::unlink(part.c_str());
    return "";
  }
  return path;
}

struct PkgEnv {
  std::string package;  // the cached file
  uint64_t size = 0;
  std::string www;
  std::string log;
  oxa::test::NginxTls* nginx = nullptr;
  PkgEnv() {
    Env& e = env();
    package = cachedPackage();
    if (package.empty()) return;
    struct stat st {};
    if (::stat(package.c_str(), &st) != 0) return;
    size = static_cast<uint64_t>(st.st_size);
    www = e.root + "/pkgwww";
    log = e.root + "/pkg-access.log";
    oxa::certgen::makeDirs(www);
    if (::symlink(package.c_str(), (www + "/game.pkg").c_str()) != 0) return;
    std::system(("cat '" + package + "' > /dev/null").c_str());
    nginx = new oxa::test::NginxTls({{e.root + "/tls/cert.pem", e.root + "/tls/key.pem"}}, www,
                                    "    access_log " + log + ";\n");
    if (!nginx->ok()) {
      delete nginx;
      nginx = nullptr;
    }
  }
  ~PkgEnv() { delete nginx; }
  bool ok() const { return nginx != nullptr; }
  std::string url() const { return std::string("https://") + kName + ":" + std::to_string(nginx->port(0)) + "/game.pkg"; }
  // Body bytes nginx logged for the package so far (combined format: ... "GET /x
  // HTTP/1.1" status bytes ...).
  uint64_t sent() const {
    std::ifstream in(log);
    std::string line;
    uint64_t sum = 0;
    while (std::getline(in, line)) {
      if (line.find("/game.pkg") == std::string::npos) continue;
      const size_t q = line.find("\" ", line.find("HTTP/"));
      if (q == std::string::npos) continue;
      std::istringstream rest(line.substr(q + 2));
      int status = 0;
      uint64_t bytes = 0;
      rest >> status >> bytes;
      sum += bytes;
    }
    return sum;
  }
};

PkgEnv& pkgEnv() {
  static PkgEnv p;
  return p;
}

// The engine's task folder emptied: the next process registers a new task.
bool clearTasks(const std::string& root) {
  return std::system(("rm -rf '" + root + "/user/zovi' && mkdir -p '" + root + "/user/zovi/task'").c_str()) == 0;
}

// The one task folder's id, -1 while there is none.
int32_t storedTaskId(const std::string& root) {
  DIR* d = ::opendir((root + "/user/zovi/task").c_str());
  if (d == nullptr) return -1;
  int32_t id = -1;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(e->d_name, &end, 16);
    if (std::strlen(e->d_name) == 8 && *end == '\0') id = static_cast<int32_t>(v);
  }
  ::closedir(d);
  return id;
}

std::mutex g_eventLock;
std::condition_variable g_event;

int32_t taskChanged(TejZoviTaskEventMsg, const TejZoviTaskEventParam*, void*) {
  std::lock_guard<std::mutex> lock(g_eventLock);
  g_event.notify_all();
  return 0;
}

template <class T>
bool storedValue(int32_t id, yra::YraParamKey k, T& out) {
  return yra::YraParamExtraction::get(id, k, out) == 0;
}

class JsonAllocator : public tej::Json::MemAllocator {
 public:
  void* allocate(uint32_t size, void*) override { return std::malloc(size); }
  void deallocate(void* p, void*) override { std::free(p); }
};

// The engine's package download as the service runs it: network, TLS and JSON started,
// the transfer actions installed, the engine started (which restores stored tasks); a
// game download of URL registered when given; then the process waits for the task to
// stop. Exit status 0 when it stopped without error with the package on disk (run
// state 3: downloaded, the installer not being available here).
int pkgMain(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s --pkg ROOT [URL]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string root = argv[2];
  host::setRoot(root);
  tejNetInit();
  tejSslGlobalInit();
  yra::util::YraNetCheck::setStateQuery(&addressObtained);
  static JsonAllocator allocator;
  tej::Json::InitParameter jsonParam;
  jsonParam.allocator = &allocator;
  jsonParam.fileBufferSize = 512;
  tej::Json::Initializer json;
  if (json.initialize(&jsonParam) != 0) return 1;
  yra::installTransferActions();
  const TejZoviInitParam init{0, 0};
  if (tejZoviInit(&init) != 0 || yra::YraTaskManager::startup() != 0) {
    std::fprintf(stderr, "engine start failed\n");
    return 1;
  }
  (void)tejZoviDownloadRegisterEventCallback(&taskChanged, nullptr);
  int32_t id = -1;
  if (argc == 4) {
    const TejZoviDownloadParam reg{1, 0, kContentId, argv[3], "Game", "/icon.png", nullptr, 0, nullptr};
    if (yra::YraTaskManager::register_download_pkg(reg, id) != 0) {
      std::fprintf(stderr, "registration failed\n");
      return 1;
    }
  } else {
    id = storedTaskId(root);
  }
  int32_t state = -1;
  for (;;) {
    if (storedValue(id, yra::param_key::kState, state) && state == 0) break;
    std::unique_lock<std::mutex> lock(g_eventLock);
    g_event.wait_for(lock, std::chrono::milliseconds(20));
  }
  (void)tejZoviDownloadUnregisterEventCallback(&taskChanged, nullptr);
  int32_t result = -1;
  int32_t runState = -1;
  const bool ok = storedValue(id, yra::param_key::kResult, result) && result == 0 &&
                  storedValue(id, yra::param_key::kRunState, runState) && runState == 3;
  (void)tejZoviTerm();
  if (!ok) std::fprintf(stderr, "task %08x: result 0x%08x, run state %d\n", static_cast<unsigned>(id),
                        static_cast<unsigned>(result), runState);
  return ok ? 0 : 1;
}

void bytesLabel(benchmark::State& state, const PkgEnv& p) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.size));
  state.SetLabel("1 connection");
}

void BM_PkgEngine(benchmark::State& state) {
  Env& e = env();
  PkgEnv& p = pkgEnv();
  if (!p.ok()) return state.SkipWithError("package or its server missing");
  const std::string cmd = quote(selfPath()) + " --pkg " + quote(e.root) + " " + quote(p.url()) + " >/dev/null";
  uint64_t fetched = 0;
  for (auto _ : state) {
    if (!clearTasks(e.root)) {
      state.SkipWithError("clean-up failed");
      break;
    }
    const uint64_t before = p.sent();
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    state.SetIterationTime(since(t0));
    if (rc != 0) {
      state.SkipWithError("engine package download failed");
      break;
    }
    fetched = p.sent() - before;
  }
  clearTasks(e.root);
  state.counters["fetched_MiB"] = static_cast<double>(fetched) / 1048576.0;
  std::printf("fetched: one uninterrupted engine run: nginx sent %.1f MiB for a package of %.1f MiB (header probes "
              "included)\n",
              static_cast<double>(fetched) / 1048576.0, static_cast<double>(p.size) / 1048576.0);
  bytesLabel(state, p);
}

void BM_PkgCurl(benchmark::State& state) {
  Env& e = env();
  PkgEnv& p = pkgEnv();
  if (!p.ok()) return state.SkipWithError("package or its server missing");
  const std::string cmd = "curl -s --no-progress-meter -f -o " + quote(e.out) + " --resolve " + std::string(kName) +
                          ":" + std::to_string(p.nginx->port(0)) + ":127.0.0.1 --cacert " + quote(e.caFile) + " " +
                          quote(p.url());
  timeCommand(state, cmd, quote(e.out), "curl failed");
  bytesLabel(state, p);
}

void BM_PkgAria2(benchmark::State& state) {
  Env& e = env();
  PkgEnv& p = pkgEnv();
  if (!p.ok()) return state.SkipWithError("package or its server missing");
  const std::string dir = e.out + ".aria";
  const std::string cmd =
      "aria2c -q -x1 -s1 --allow-overwrite=true --file-allocation=none --auto-file-renaming=false -d " + quote(dir) +
      " -o game.pkg --ca-certificate=" + quote(e.caFile) + " --async-dns=false " + quote(p.url());
  timeCommand(state, cmd, quote(dir), "aria2c failed");
  bytesLabel(state, p);
}

// This program again (a copy that ends with this one, however it ends), quiet.
pid_t spawnQuiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = host::peers::forkCopy();
  if (pid != 0) return pid;
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) ::dup2(null, 1);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// Killed at half and resumed: the first process is killed once the task stored a resume
// point at or past half the package (stored with a bitmap commit); the second restores
// the task and runs it to the end. Timed from the first start to the second exit.
void BM_PkgResume(benchmark::State& state) {
  Env& e = env();
  PkgEnv& p = pkgEnv();
  if (!p.ok()) return state.SkipWithError("package or its server missing");
  if (yra::YraHeap::getSize() == 0) yra::YraHeap::init(yra::YraHeap::kDefaultSize, yra::YraHeap::kName);
  if (yra::YraParamBase::init() < 0) return state.SkipWithError("store not readable");
  const std::string self = selfPath();
  uint64_t fetched = 0;
  uint64_t killedAt = 0;
  for (auto _ : state) {
    if (!clearTasks(e.root)) {
      state.SkipWithError("clean-up failed");
      break;
    }
    const uint64_t before = p.sent();
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t first = spawnQuiet({self, "--pkg", e.root, p.url()});
    int32_t id = -1;
    unsigned long long at = 0;
    int status = 0;
    bool ended = false;
    while (at < p.size / 2) {
      if (::waitpid(first, &status, WNOHANG) == first) {
        ended = true;
        break;
      }
      if (id < 0) id = storedTaskId(e.root);
      // The store may be mid-commit: a failed read is no news.
      if (id >= 0 && !storedValue(id, yra::param_key::package(0, yra::param_key::kPackageTransferred), at)) at = 0;
      if (at < p.size / 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (ended) {
      state.SkipWithError("the engine ended before the kill");
      break;
    }
    ::kill(first, SIGKILL);
    ::waitpid(first, &status, 0);
    killedAt = at;
    const pid_t second = spawnQuiet({self, "--pkg", e.root});
    ::waitpid(second, &status, 0);
    state.SetIterationTime(since(t0));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("resumed download failed");
      break;
    }
    fetched = p.sent() - before;
  }
  clearTasks(e.root);
  state.counters["killed_at_MiB"] = static_cast<double>(killedAt) / 1048576.0;
  state.counters["fetched_MiB"] = static_cast<double>(fetched) / 1048576.0;
  state.counters["refetched_MiB"] = (static_cast<double>(fetched) - static_cast<double>(p.size)) / 1048576.0;
  std::printf("resume: killed at %.0f MiB stored; nginx sent %.1f MiB in both runs for a package of %.1f MiB\n",
              static_cast<double>(killedAt) / 1048576.0, static_cast<double>(fetched) / 1048576.0,
              static_cast<double>(p.size) / 1048576.0);
  bytesLabel(state, p);
}

BENCHMARK(BM_PkgEngine)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PkgCurl)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PkgAria2)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PkgResume)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Engine)->Apply(ranges)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Curl)->Apply(ranges)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Aria2)->Apply(aria2Args)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--fetch") == 0) return fetchMain(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--pkg") == 0) return pkgMain(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
