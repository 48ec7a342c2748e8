// A progressive install of a 256 MiB package image (16 chunks of 16 MiB, the package
// file synced and the chunk bitmap committed after every chunk) by the progressive-
// install action, side by side with the same bytes moved by other tools in the same run:
//   Install_File    the action, source a local file
//   Dd_File         dd bs=64k of the same image range, one dd with conv=fsync per chunk
//   Install_Https   the action, source nginx over HTTPS (verified against the CA list)
//   Curl_Https      curl of the same file from the same nginx into a file
// Bytes per second are reported for each; divide Install by Dd or Curl for the ratios.
// Runs on the file system of the host root (OXA_HOST_ROOT, default a folder under /tmp).
//   oxa_trovex_install_bench [benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "certgen.h"
#include "host/path.h"
#include "json/json.h"
#include "net/net.h"
#include "peers.h"
#include "pkg_writer.h"
#include "tls/ssl.h"
#include "yra/yra_act_trovex.h"
#include "yra/yra_heap.h"
#include "yra/yra_http.h"
#include "yra/yra_param.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_reader.h"
#include "yra/yra_trovex_bitmap.h"
#include "yra/yra_trovex_ut.h"
#include "yra/yra_ut.h"

namespace {

namespace key = yra::param_key;
namespace tp = yra::task_param;
namespace pw = pkgwriter;

constexpr uint64_t kBlock = 65536;
constexpr uint64_t kChunk = 16ull << 20;
constexpr int kChunks = 16;
constexpr uint64_t kImage = kChunk * kChunks;
constexpr int kTaskId = 0x100;
constexpr const char* kName = "localhost";

int32_t addressObtained(int32_t* state) {
  *state = yra::util::YraNetCheck::kStateIpObtained;
  return 0;
}

class MallocAllocator : public tej::Json::MemAllocator {
 public:
  void* allocate(uint32_t size, void*) override { return std::malloc(size); }
  void deallocate(void* p, void*) override { std::free(p); }
};

yra::YraReader* fileReader(const yra::YraCancel* cancel) { return new yra::YraFileReader(cancel); }

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Env {
  std::string root;
  std::string head;  // everything before the image
  pw::Layout layout;
  MallocAllocator allocator;
  tej::Json::InitParameter jsonParam;
  tej::Json::Initializer json;
  oxa::test::NginxTls* tls = nullptr;
  std::string caFile;
  const std::string source = "/www/game.pkg";
  const std::string package = "/user/app/BNCH00001/app.pkg";
  const std::string bitmap = "/user/app/BNCH00001/app.tbm";

  Env() {
    signal(SIGPIPE, SIG_IGN);
    const char* env = std::getenv("OXA_HOST_ROOT");
    root = env != nullptr && env[0] != '\0' ? env : "/tmp/oxa_trovex_install_bench";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root + "/www");
    std::filesystem::create_directories(root + "/user/app/BNCH00001");
    std::filesystem::create_directories(root + "/user/zovi/task");
    host::setRoot(root);
    yra::YraHeap::init(yra::YraHeap::kDefaultSize, yra::YraHeap::kName);
    yra::YraParamBase::init();
    jsonParam.allocator = &allocator;
    jsonParam.fileBufferSize = 512;
    json.initialize(&jsonParam);
    // The package: chunk i is the i-th 16 MiB of the image, one micro chunk each.
    pw::Table t;
    for (int i = 0; i < kChunks; ++i) {
      pw::Chunk c;
      c.mchunks.push_back(static_cast<uint16_t>(i));
      t.chunks.push_back(c);
      pw::Mchunk m;
      m.offset = kChunk * static_cast<uint64_t>(i);
      m.length = kChunk;
      t.mchunks.push_back(m);
      t.scenarios.resize(1);
      t.scenarios[0].chunkIds.push_back(static_cast<uint16_t>(i));
    }
    pw::Package p;
    p.imageSize = kImage;
    p.table = pw::buildTable(t);
    head = pw::buildHead(p, layout);
    if (!pw::writePackageFile((root + source).c_str(), p)) std::fprintf(stderr, "source not written\n");
    std::system(("cat '" + root + source + "' > /dev/null").c_str());
    // nginx over HTTPS on the same document root, under the host root's CA list.
    std::string error;
    oxa::certgen::writeCaList(root, &error);
    oxa::certgen::issueLeaf(root, 0, kName, root + "/tls", &error);
    oxa::certgen::makeDirs(root + "/etc");
    oxa::certgen::writeFile(root + "/etc/hosts", std::string("127.0.0.1 ") + kName + "\n");
    caFile = root + "/oxa_dak/common/cert/CA_LIST.cer";
    tls = new oxa::test::NginxTls({{root + "/tls/cert.pem", root + "/tls/key.pem"}}, root + "/www");
    tejNetInit();
    tejSslGlobalInit();
    yra::util::YraNetCheck::setStateQuery(&addressObtained);
    if (yra::YraHttp::init(-1, -1) != 0) std::fprintf(stderr, "engine HTTP start failed\n");
  }
  ~Env() {
    yra::YraHttp::term();
    delete tls;
    std::filesystem::remove_all(root);
  }

  std::string httpsUrl() const { return std::string("https://") + kName + ":" + std::to_string(tls->port(0)) + "/game.pkg"; }

  // The package file as a registration leaves it: the head, the image still zero; a
  // fresh bitmap with the head's blocks marked; the task's store pointing at url.
  bool reset(const std::string& url) const {
    const std::string path = root + package;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = fd >= 0 && pw::writeAll(fd, head.data(), head.size()) &&
              ::ftruncate(fd, static_cast<off_t>(layout.imageOffset + kImage)) == 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    yra::YraTrovexBitmap::CreateParam b;
    b.path = bitmap.c_str();
    b.blockSize = kBlock;
    // The bitmap covers the whole package file, head included, in whole blocks.
    b.packageSize = yra::trovex_ut::wholeBlocks(layout.packageSize);
    ok = ok && yra::YraTrovexBitmap::Create(b) == 0;
    // The head is in place, as the package download leaves it when it hands over.
    yra::YraTrovexBitmap marks;
    ok = ok && marks.open(bitmap.c_str()) == 0 && marks.enableBlock(0, layout.imageOffset) == 0 && marks.commit() == 0;
    std::filesystem::remove_all(root + "/user/zovi/task");
    std::filesystem::create_directories(root + "/user/zovi/task");
    yra::YraParamTransaction t(kTaskId);
    if (!ok || t.open() != 0) return false;
    t.set(key::kTaskType, tp::kTrovex);
    t.set(key::kState, tp::kWaiting);
    t.set(key::kReserved102, 0);
    t.set(key::kSubType, tp::kSubGame);
    t.set(key::kResult, 0);
    t.set(key::kPriority, 0ull);
    t.set(key::kRunState, tp::kRunNone);
    t.set(key::kHidden, 0);
    t.set(key::kContentId, "UP0001-BNCH00001_00-0123456789ABCDEF");
    t.set(key::kTitleId, "BNCH00001");
    t.set(key::kTrovexKind, yra::trovex_kind::kDownload);
    t.set(key::kLanguageMask, ~0ull);
    t.set(key::kScenarioId, "");
    const yra::YraTrovexLocusList none(kChunks, 0);
    t.set(key::kChunkLoci1, none);
    t.set(key::kChunkStatus, none);
    t.set(key::kPackageCount, 1u);
    t.set(key::package(0, key::kPackageSource), url.c_str());
    t.set(key::package(0, key::kPackageDestination), package.c_str());
    const std::string manifest = "{\"numberOfSplitFiles\":1,\"pieces\":[{\"url\":\"" + url +
                                 "\",\"fileOffset\":0,\"fileSize\":" +
                                 std::to_string(layout.imageOffset + kImage) + "}]}";
    t.set(key::package(0, key::kPackageManifest), manifest.c_str());
    return t.commit() == 0;
  }

  // One run of the action; true when every chunk came in.
  bool install() const {
    yra::YraTaskEventBroadcaster broadcaster;
    yra::YraTaskTrovex task(kTaskId, broadcaster);
    int32_t restored = -1;
    {
      // The reader holds the store's lock for its life: released before the run writes.
      yra::YraParamExtraction e(kTaskId);
      if (e.open() == 0) restored = task.Restore(e);
    }
    if (restored != 0) {
      std::fprintf(stderr, "restore: 0x%08x\n", static_cast<unsigned>(restored));
      return false;
    }
    task.setTrovexType(yra::trovex_kind::kDownload);
    auto* act = new yra::YraActTrovex(task);
    // The action prints a line per chunk; keep the benchmark's table readable.
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    const int32_t rc = act->execute();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(null);
    delete act;
    const uint64_t set = yra::inspectTrovexBitmapFile(bitmap.c_str()).set;
    if (rc != yra::result::kActionEnded || set != yra::trovex_ut::wholeBlocks(layout.packageSize) / kBlock) {
      std::fprintf(stderr, "install: 0x%08x, %llu blocks set\n", static_cast<unsigned>(rc),
                   static_cast<unsigned long long>(set));
      return false;
    }
    return true;
  }
};

Env& env() {
  static Env e;
  return e;
}

void timeInstall(benchmark::State& state, const std::string& url, yra::YraActTrovex::SourceReaderMaker maker) {
  Env& e = env();
  yra::YraActTrovex::setSourceReaderMaker(maker);
  for (auto _ : state) {
    if (!e.reset(url)) {
      state.SkipWithError("set-up failed");
      break;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = e.install();
    state.SetIterationTime(since(t0));
    if (!ok) {
      state.SkipWithError("install failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}

void timeCommand(benchmark::State& state, const std::string& cmd) {
  Env& e = env();
  for (auto _ : state) {
    if (!e.reset(e.source)) {
      state.SkipWithError("set-up failed");
      break;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    state.SetIterationTime(since(t0));
    if (rc != 0) {
      state.SkipWithError("command failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}

void Install_File(benchmark::State& state) { timeInstall(state, env().source, &fileReader); }
BENCHMARK(Install_File)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void Dd_File(benchmark::State& state) {
  Env& e = env();
  // One dd per chunk, each ending with an fsync: the install's cadence.
  const uint64_t first = e.layout.imageOffset / kBlock;
  const uint64_t perChunk = kChunk / kBlock;
  std::string cmd;
  for (int i = 0; i < kChunks; ++i) {
    const std::string at = std::to_string(first + perChunk * static_cast<uint64_t>(i));
    cmd += "dd if='" + e.root + e.source + "' of='" + e.root + e.package + "' bs=64k skip=" + at + " seek=" + at +
           " count=" + std::to_string(perChunk) + " conv=notrunc,fsync status=none && ";
  }
  cmd += "true";
  timeCommand(state, cmd);
}
BENCHMARK(Dd_File)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void Install_Https(benchmark::State& state) { timeInstall(state, env().httpsUrl(), nullptr); }
BENCHMARK(Install_Https)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void Curl_Https(benchmark::State& state) {
  Env& e = env();
  timeCommand(state, "curl -s --cacert '" + e.caFile + "' -o '" + e.root + e.package + "' '" + e.httpsUrl() + "'");
}
BENCHMARK(Curl_Https)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
