// The client runs both HTTP benchmarks time: one large download on a fresh connection,
// many small GETs on one kept-alive connection, and curl doing the same in one process.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "http/http.h"

namespace oxa::bench {

inline double secondsSince(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// GET base + path on a fresh connection of tmpl, read in buf-sized pieces; the bytes read.
inline uint64_t downloadOnce(int32_t tmpl, const std::string& base, const char* path, std::vector<char>& buf) {
  const int32_t conn = tejHttpCreateConnectionWithURL(tmpl, (base + "/").c_str(), 1);
  const int32_t req = tejHttpCreateRequest(conn, TEJ_HTTP_METHOD_GET, path, 0);
  uint64_t total = 0;
  if (tejHttpSendRequest(req, nullptr, 0) == 0) {
    for (int32_t n; (n = tejHttpReadData(req, buf.data(), buf.size())) > 0;) total += static_cast<uint64_t>(n);
  }
  tejHttpDeleteRequest(req);
  tejHttpDeleteConnection(conn);
  return total;
}

// count GETs of base + path one after the other on one kept-alive connection.
inline bool smallGets(int32_t tmpl, const std::string& base, const char* path, int count) {
  char buf[256];
  bool ok = true;
  const int32_t conn = tejHttpCreateConnectionWithURL(tmpl, (base + "/").c_str(), 1);
  for (int i = 0; i < count; ++i) {
    const int32_t req = tejHttpCreateRequest(conn, TEJ_HTTP_METHOD_GET, path, 0);
    ok = tejHttpSendRequest(req, nullptr, 0) == 0 && ok;
    while (tejHttpReadData(req, buf, sizeof buf) > 0) {
    }
    tejHttpDeleteRequest(req);
  }
  tejHttpDeleteConnection(conn);
  return ok;
}

// A curl configuration that fetches url count times, sequentially, on one connection.
inline void writeCurlConfig(const std::string& path, const std::string& url, int count) {
  std::ofstream f(path);
  for (int i = 0; i < count; ++i) f << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
}

// Times each run of cmd as one iteration.
inline void timeCommand(benchmark::State& state, const std::string& cmd) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
    state.SetIterationTime(secondsSince(t0));
  }
}

// Downloads base + path (size bytes) once per iteration, reading in range(0)-sized pieces.
inline void timeDownloads(benchmark::State& state, int32_t tmpl, const std::string& base, const char* path,
                          uint64_t size) {
  std::vector<char> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (downloadOnce(tmpl, base, path, buf) != size) state.SkipWithError("short download");
    state.SetIterationTime(secondsSince(t0));
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<uint64_t>(state.iterations()) * size));
}

// count small GETs on one kept-alive connection per iteration.
inline void timeSmallGets(benchmark::State& state, int32_t tmpl, const std::string& base, const char* path,
                          int count) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!smallGets(tmpl, base, path, count)) state.SkipWithError("request failed");
    state.SetIterationTime(secondsSince(t0));
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// The same GETs by one curl run (curlPrefix ends with a blank) with every URL in confPath.
inline void timeCurlGets(benchmark::State& state, const std::string& curlPrefix, const std::string& confPath,
                         const std::string& url, int count) {
  writeCurlConfig(confPath, url, count);
  timeCommand(state, curlPrefix + "--config '" + confPath + "'");
  state.SetItemsProcessed(state.iterations() * count);
}

}  // namespace oxa::bench
