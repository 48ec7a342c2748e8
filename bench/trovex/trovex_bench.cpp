// Progressive-install data layer costs:
//   BitmapCommit/<GiB>   one block enabled, then the commit: digest, second copy written
//                        and synced, file written and synced
//   PlainWrite/<GiB>     the same number of bytes written once, synced, and hashed with
//                        OpenSSL's SHA-256 (what "write + sha256sum" costs)
//   TableLoad            the largest chunk table the limits allow (1000 chunks, 8000 micro
//                        chunks and as many inner ones, 32 scenarios of 1000 chunks),
//                        parsed from memory
// <GiB> is the package size the bitmap covers (1, 50, 800 GiB: 2 KiB to 1.6 MB of bits).
// Divide a time by the GiB to get the cost per GiB of package.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/path.h"
#include "pkg_writer.h"
#include "yra/yra_heap.h"
#include "yra/yra_trovex_bitmap.h"
#include "yra/yra_trovex_chunk.h"

namespace {

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kBlock = 65536;

const std::string& root() {
  static const std::string base = [] {
    const char* env = std::getenv("OXA_HOST_ROOT");
    std::string r = env != nullptr && env[0] != '\0' ? env : "/tmp/oxa_trovex_bench";
    std::filesystem::create_directories(r + "/bench");
    host::setRoot(r);
    yra::YraHeap::init(yra::YraHeap::kDefaultSize, yra::YraHeap::kName);
    return r;
  }();
  return base;
}

void BitmapCommit(benchmark::State& state) {
  root();
  const uint64_t packageSize = static_cast<uint64_t>(state.range(0)) * kGiB;
  yra::YraTrovexBitmap::CreateParam p;
  p.path = "/bench/pfs.tbm";
  p.blockSize = kBlock;
  p.packageSize = packageSize;
  if (yra::YraTrovexBitmap::Create(p) != 0) {
    state.SkipWithError("create failed");
    return;
  }
  yra::YraTrovexBitmap bitmap;
  if (bitmap.open(p.path.c_str()) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  const uint64_t blocks = packageSize / kBlock;
  uint64_t n = 0;
  for (auto _ : state) {
    bitmap.enableBlock((n++ % blocks) * kBlock, kBlock);
    if (bitmap.commit() != 0) {
      state.SkipWithError("commit failed");
      break;
    }
    if (n == blocks) bitmap.open(p.path.c_str());  // every bit set: start over from the file
  }
  state.counters["file_bytes"] = static_cast<double>(256 + blocks / 8 + 32);
}

void PlainWrite(benchmark::State& state) {
  const uint64_t packageSize = static_cast<uint64_t>(state.range(0)) * kGiB;
  const std::string path = root() + "/bench/plain.bin";
  std::vector<uint8_t> bytes(256 + packageSize / kBlock / 8 + 32, 0);
  uint64_t n = 0;
  for (auto _ : state) {
    bytes[256 + (n / 8) % (bytes.size() - 288)] |= static_cast<uint8_t>(0x80u >> (n % 8));
    ++n;
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    benchmark::DoNotOptimize(digest);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
      if (fd >= 0) ::close(fd);
      break;
    }
    ::close(fd);
  }
}

void TableLoad(benchmark::State& state) {
  root();
  pkgwriter::Table t = pkgwriter::evenTable(8000ull * kBlock, 1000, 32);
  t.mchunks.clear();
  for (uint32_t i = 0; i < 8000; ++i) t.mchunks.push_back({kBlock * i, kBlock, 1});
  for (uint32_t i = 0; i < 1000; ++i) {
    t.chunks[i].mchunks.clear();
    for (uint32_t k = 0; k < 8; ++k) t.chunks[i].mchunks.push_back(static_cast<uint16_t>(i * 8 + k));
  }
  t.inner = t.mchunks;
  const std::string bytes = pkgwriter::buildTable(t);
  for (auto _ : state) {
    yra::YraTrovexChunkResolver r;
    if (r.initialize(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) != 0) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(r.getChunkCount());
  }
  state.counters["table_bytes"] = static_cast<double>(bytes.size());
}

}  // namespace

BENCHMARK(BitmapCommit)->Arg(1)->Arg(50)->Arg(800)->Unit(benchmark::kMicrosecond);
BENCHMARK(PlainWrite)->Arg(1)->Arg(50)->Arg(800)->Unit(benchmark::kMicrosecond);
BENCHMARK(TableLoad)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
