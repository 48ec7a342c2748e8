// HTTP client side by side with curl (same nginx, same files, same run) and the body
// decoder side by side with plain zlib inflate (same bytes).
//   oxa_http_bench [benchmark flags]
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_request.h"
#include "http/http.h"
#include "net/net.h"
#include "client_runs.h"
#include "peers.h"

namespace {

// Compares our HTTP client with curl against one local nginx, and our body decoder with plain zlib
// on the same gzip stream. The transfer rows share Env, which starts the server, creates the files
// and opens the client handles on first use; the loops in client_runs.h time each pass and report
// it by hand. The decoder rows need no server: they share Bodies, which holds a text, its gzip
// form and the chunked form of that. Both decoders must return the full plain length, or the row
// is marked as failed.
constexpr uint64_t kBig = 1ull << 30;
constexpr int kSmallGets = 2000;

// nginx is a member, so the server object exists before the constructor body asks for its root and
// port.
struct Env {
  oxa::test::Nginx nginx;
  int32_t pool = -1;
  int32_t ctx = -1;
  int32_t tmpl = -1;
  std::string base;
  Env() {
    const std::string big = nginx.root() + "/big.bin";
    if (FILE* f = std::fopen(big.c_str(), "wb")) {
      std::fclose(f);
      // Extending an empty file gives 1 GiB that reads as zeros, without writing the data out.
      if (::truncate(big.c_str(), static_cast<off_t>(kBig)) != 0) std::perror("truncate");
    }
    nginx.writeFile("small.txt", "hello from nginx\n");
    // Bring the file into the page cache before the first measurement.
    std::system(("cat '" + big + "' > /dev/null").c_str());
    // The order matters: the HTTP context is created from the pool, and the template from the
    // context.
    tejNetInit();
    pool = tejNetPoolCreate("HttpBench", 64 * 1024, 0);
    ctx = tejHttpInit(pool, 0, 8 << 20);
    tmpl = tejHttpCreateTemplate(ctx, "oxa-bench", 2, 0);
    base = "http://127.0.0.1:" + std::to_string(nginx.port());
  }
};

// Built by the first row that calls it, before that row's timed loop. A run filtered to the
// decoder rows does not start nginx.
Env& env() {
  static Env e;  // destroyed at exit, which stops nginx
  return e;
}

void BM_Download1GiB_Ours(benchmark::State& state) {
  Env& e = env();
  oxa::bench::timeDownloads(state, e.tmpl, e.base, "/big.bin", kBig);
}
// The arguments are the read buffer sizes, 1 MiB and 64 KiB. Manual time takes the value given to
// SetIterationTime.
BENCHMARK(BM_Download1GiB_Ours)->Arg(1 << 20)->Arg(64 << 10)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Download1GiB_Curl(benchmark::State& state) {
  Env& e = env();
  oxa::bench::timeCommand(state, "curl -s -o /dev/null '" + e.base + "/big.bin'");
  // timeCommand does not know what the command transfers, so the byte count is set here.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}
BENCHMARK(BM_Download1GiB_Curl)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_SmallKeepAliveGets_Ours(benchmark::State& state) {
  Env& e = env();
  oxa::bench::timeSmallGets(state, e.tmpl, e.base, "/small.txt", kSmallGets);
}
BENCHMARK(BM_SmallKeepAliveGets_Ours)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The start of the curl process is timed too, once per 2000 GETs.
void BM_SmallKeepAliveGets_Curl(benchmark::State& state) {
  Env& e = env();
  // One curl run with every URL in its configuration: sequential, on one connection.
  oxa::bench::timeCurlGets(state, "curl -s ", e.nginx.dir() + "/curl.conf", e.base + "/small.txt", kSmallGets);
}
BENCHMARK(BM_SmallKeepAliveGets_Curl)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// A compressible body, its gzip stream and that stream in 16 KiB chunks.
struct Bodies {
  std::string plain, gz, chunkedGz;
  Bodies() {
    // The numbers jump about while the words repeat, so the text compresses without being one
    // repeated line: i = 1 gives 7919, and i = 13 gives 102947 % 100003 = 2944.
    for (uint64_t i = 0; plain.size() < (16u << 20); ++i) plain += "record " + std::to_string(i * 7919 % 100003) + " of the body\n";
    z_stream z{};
    // Window bits 31 are 15, the largest window, plus 16, which asks zlib for a gzip header and
    // trailer.
    deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // deflateBound is the worst-case size, so a single deflate call with Z_FINISH can complete the
    // stream; the string is then cut to the bytes written.
    gz.resize(deflateBound(&z, plain.size()));
    z.next_in = reinterpret_cast<Bytef*>(plain.data());
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(gz.data());
    z.avail_out = static_cast<uInt>(gz.size());
    deflate(&z, Z_FINISH);
    gz.resize(z.total_out);
    deflateEnd(&z);
    // Each chunk is its length in hex, CRLF, the data and CRLF. A 40000-byte stream would give
    // chunks 4000, 4000 and 1c40, the last holding 7232 bytes.
    for (size_t at = 0; at < gz.size(); at += 16384) {
      const size_t n = std::min<size_t>(16384, gz.size() - at);
      char line[32];
      std::snprintf(line, sizeof line, "%zx\r\n", n);
      chunkedGz += line;
      chunkedGz.append(gz, at, n);
      chunkedGz += "\r\n";
    }
    // The zero-length chunk and the empty line end the body.
    chunkedGz += "0\r\n\r\n";
  }
};

Bodies& bodies() {
  static Bodies* b = new Bodies();
  return *b;
}

void BM_ChunkedGzipBody_Ours(benchmark::State& state) {
  using namespace oxa::http;
  Bodies& b = bodies();
  std::vector<char> out(64 << 10);
  for (auto _ : state) {
    // A new request per iteration, since reading uses up the body.
    fuzz::BufferedRequest req(reinterpret_cast<const uint8_t*>(b.chunkedGz.data()), b.chunkedGz.size(), 0);
    Request* r = req.request();
    // Sets by hand the fields that describe a chunked, compressed body, so tejHttpReadData starts
    // directly at body data.
    r->state = kReqBody;
    r->chunked = 1;
    r->contentEncoded = 1;
    r->s.recvBlockSize = 16384;
    size_t total = 0;
    for (int32_t n; (n = tejHttpReadData(req.id(), out.data(), out.size())) > 0;) total += static_cast<size_t>(n);
    // A negative read result ends the loop as well, so a decoding error shows up here as a wrong
    // total.
    if (total != b.plain.size()) state.SkipWithError("decode mismatch");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.plain.size()));
}
BENCHMARK(BM_ChunkedGzipBody_Ours)->Unit(benchmark::kMillisecond);

void BM_ChunkedGzipBody_Zlib(benchmark::State& state) {
  Bodies& b = bodies();
  std::vector<char> out(64 << 10);
  for (auto _ : state) {
    z_stream z{};
    // 47 is 15 plus 32, which lets zlib detect a gzip or zlib header itself. The input is the
    // stream without chunk framing.
    inflateInit2(&z, 47);
    z.next_in = reinterpret_cast<Bytef*>(b.gz.data());
    z.avail_in = static_cast<uInt>(b.gz.size());
    size_t total = 0;
    int rc = Z_OK;
    // Leaves on Z_STREAM_END as well as on an error; the length check below tells them apart.
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&z, Z_SYNC_FLUSH);
      total += out.size() - z.avail_out;
    }
    inflateEnd(&z);
    if (total != b.plain.size()) state.SkipWithError("decode mismatch");
  }
  // The rate counts decoded bytes, as in the row above.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.plain.size()));
}
BENCHMARK(BM_ChunkedGzipBody_Zlib)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
