// Parse and write throughput of the JSON library on twitter.json, citm_catalog.json and
// canada.json, side by side with RapidJSON's DOM (parse and Writer) and nlohmann::json.
// Every parser reads numbers exactly (RapidJSON with kParseFullPrecisionFlag), as ours does.
// The library runs over two heaps:
//   Oxa*              BenchHeap, a size-class heap with free lists and no lock;
//   Oxa*ServiceHeap   the heap the process gives the library: the framework's named heap
//                     (a memory space over one block, a lock, byte accounting), made large
//                     enough for these documents (the process's own is 1 MiB).
// The peak use of both per document, and the allocations one parse makes, are printed
// before the measurements.
//
// usage: json_bench [--benchmark_filter=...]   (OXA_JSON_BENCH_DIR overrides the data dir)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <malloc.h>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "kiv/memory/heap_allocator.h"

namespace {

// A size-class heap of the kind the service gives the library: blocks carry an 8-byte
// header with their class, new blocks are carved in address order from 1 MiB chunks (the
// "top" of the heap), freed blocks go to per-class free lists and are reused first.
// Classes are multiples of 8 bytes up to 1 KiB; larger blocks come from malloc.
class BenchHeap : public tej::Json::MemAllocator {
 public:
  ~BenchHeap() override {
    for (void* c : m_chunks) std::free(c);
  }
  void* allocate(uint32_t size, void*) override {
    ++m_allocations;
    size_t cls = (static_cast<size_t>(size) + 7) / 8;
    if (cls == 0) cls = 1;
    m_used += cls * 8;
    if (m_used > m_peak) m_peak = m_used;
    if (cls >= kClasses) {
      auto* h = static_cast<uint64_t*>(std::malloc(cls * 8 + 8));
      h[0] = cls;
      return h + 1;
    }
    Free* f = m_free[cls];
    if (f != nullptr) {
      m_free[cls] = f->next;
      return f;
    }
    size_t need = cls * 8 + 8;
    if (m_top + need > m_end) {
      m_top = static_cast<char*>(std::malloc(kChunk));
      m_end = m_top + kChunk;
      m_chunks.push_back(m_top);
    }
    auto* h = reinterpret_cast<uint64_t*>(m_top);
    m_top += need;
    h[0] = cls;
    return h + 1;
  }
  void deallocate(void* p, void*) override {
    if (p == nullptr) return;
    uint64_t* h = static_cast<uint64_t*>(p) - 1;
    size_t cls = h[0];
    m_used -= cls * 8;
    if (cls >= kClasses) {
      std::free(h);
      return;
    }
    auto* f = static_cast<Free*>(p);
    f->next = m_free[cls];
    m_free[cls] = f;
  }
  uint64_t peak() const { return m_peak; }
  void resetPeak() {
    m_peak = m_used;
    m_allocations = 0;
  }
  uint64_t allocations() const { return m_allocations; }

 private:
  static constexpr size_t kChunk = 1 << 20;
  static constexpr size_t kClasses = 129;
  struct Free {
    Free* next;
  };
  Free* m_free[kClasses] = {};
  char* m_top = nullptr;
  char* m_end = nullptr;
  std::vector<void*> m_chunks;
  uint64_t m_used = 0;
  uint64_t m_peak = 0;
  uint64_t m_allocations = 0;
};

// The process's JSON allocator: the library's blocks from a framework heap of its own, as
// the "JSON" row of the module table sets it up (there 1 MiB named "TejOxaCore"; these
// documents need more, see the printed peaks).
class ServiceHeap : public tej::Json::MemAllocator {
 public:
  static constexpr uint32_t kProcessSize = 0x100000;
  static constexpr uint32_t kSize = 64u << 20;
  void* allocate(uint32_t size, void*) override {
    void* p = heap_.tej_kiv_malloc(size);
    ++allocations_;
    if (trackSpace_) {
      uint64_t taken = kSize - heap_.GetFreeSize();
      if (taken > spacePeak_) spacePeak_ = taken;
    }
    return p;
  }
  void deallocate(void* p, void*) override { heap_.tej_kiv_free(p); }
  // The heap's own count: the usable bytes of the blocks handed out.
  uint64_t peak() { return heap_.GetPeakSize(); }
  // What the memory space gave up at the most, block headers and rounding included (what
  // fills the process's 1 MiB heap); counted only once resetPeak starts it.
  uint64_t spacePeak() const { return spacePeak_; }
  uint64_t allocations() const { return allocations_; }
  void resetPeak() {
    trackSpace_ = true;
    allocations_ = 0;
    spacePeak_ = kSize - heap_.GetFreeSize();
  }

 private:
  kiv::memory::HeapAllocator heap_{nullptr, kSize, "TejOxaCore"};
  bool trackSpace_ = false;
  uint64_t spacePeak_ = 0;
  uint64_t allocations_ = 0;
};

// The library over a heap of its own for each benchmark, so that one measurement does not
// inherit the free lists another one left behind.
template <class Heap>
struct Library {
  Library() {
    tej::Json::InitParameter p;
    p.allocator = &heap;
    p.fileBufferSize = 512;
    if (init.initialize(&p) != 0) std::abort();
  }
  Heap heap;
  tej::Json::Initializer init;
};

std::string load(const char* name) {
  const char* dir = std::getenv("OXA_JSON_BENCH_DIR");
  std::string path = std::string(dir ? dir : OXA_TESTDATA_DIR "/json-bench") + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "json_bench: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const char* const kFiles[] = {"twitter.json", "citm_catalog.json", "canada.json"};

const std::string& text(int i) {
  static std::string texts[3] = {load(kFiles[0]), load(kFiles[1]), load(kFiles[2])};
  return texts[i];
}

template <class Heap>
void OxaParse(benchmark::State& state) {
  Library<Heap> library;
  const std::string& t = text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    tej::Json::Value v;
    int r = tej::Json::Parser::parse(v, t.data(), static_cast<uint32_t>(t.size()));
    if (r != 0) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
  state.SetLabel(kFiles[state.range(0)]);
}

void RapidParse(benchmark::State& state) {
  const std::string& t = text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseFullPrecisionFlag>(t.data(), t.size());
    if (d.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
  state.SetLabel(kFiles[state.range(0)]);
}

void NlohmannParse(benchmark::State& state) {
  const std::string& t = text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(t);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
  state.SetLabel(kFiles[state.range(0)]);
}

template <class Heap>
void OxaWrite(benchmark::State& state) {
  Library<Heap> library;
  const std::string& t = text(static_cast<int>(state.range(0)));
  tej::Json::Value v;
  tej::Json::Parser::parse(v, t.data(), static_cast<uint32_t>(t.size()));
  size_t bytes = 0;
  for (auto _ : state) {
    tej::Json::String out;
    v.serialize(out);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetLabel(kFiles[state.range(0)]);
}

void RapidWrite(benchmark::State& state) {
  const std::string& t = text(static_cast<int>(state.range(0)));
  rapidjson::Document d;
  d.Parse<rapidjson::kParseFullPrecisionFlag>(t.data(), t.size());
  size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    d.Accept(w);
    bytes = sb.GetSize();
    benchmark::DoNotOptimize(sb.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetLabel(kFiles[state.range(0)]);
}

void NlohmannWrite(benchmark::State& state) {
  const std::string& t = text(static_cast<int>(state.range(0)));
  nlohmann::json j = nlohmann::json::parse(t);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = j.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetLabel(kFiles[state.range(0)]);
}

// Every block of a parsed tree is an allocation of its own: how the heap's free lists lie
// after the first parses moved the parse rows by a factor of three from run to run. Each
// parse row warms up for half a second (its heap reaches the state later parses find)
// before it is timed, and RapidJSON's rows the same.
constexpr double kParseWarmUp = 0.5;  // seconds
BENCHMARK(OxaParse<BenchHeap>)->Name("OxaParse")->DenseRange(0, 2)->MinWarmUpTime(kParseWarmUp);
BENCHMARK(OxaParse<ServiceHeap>)->Name("OxaParseServiceHeap")->DenseRange(0, 2)->MinWarmUpTime(kParseWarmUp);
BENCHMARK(RapidParse)->DenseRange(0, 2)->MinWarmUpTime(kParseWarmUp);
BENCHMARK(NlohmannParse)->DenseRange(0, 2);
BENCHMARK(OxaWrite<BenchHeap>)->Name("OxaWrite")->DenseRange(0, 2);
BENCHMARK(OxaWrite<ServiceHeap>)->Name("OxaWriteServiceHeap")->DenseRange(0, 2);
BENCHMARK(RapidWrite)->DenseRange(0, 2);
BENCHMARK(NlohmannWrite)->DenseRange(0, 2);

// Peak heap of one parse, and of one parse followed by one write, per document and heap.
template <class Heap>
void printPeak(const char* heapName, int i) {
  Library<Heap> library;
  Heap& heap = library.heap;
  const std::string& t = text(i);
  heap.resetPeak();
  tej::Json::Value v;
  tej::Json::Parser::parse(v, t.data(), static_cast<uint32_t>(t.size()));
  const uint64_t parsePeak = heap.peak();
  const uint64_t parseAllocations = heap.allocations();
  tej::Json::String out;
  v.serialize(out);
  std::printf("peak %-12s %-18s %8zu bytes of text: parse %9llu bytes, parse+write %9llu bytes", heapName,
              kFiles[i], t.size(), static_cast<unsigned long long>(parsePeak),
              static_cast<unsigned long long>(heap.peak()));
  if constexpr (requires { heap.spacePeak(); }) {
    std::printf(" (space with headers %9llu)", static_cast<unsigned long long>(heap.spacePeak()));
  }
  std::printf(", %llu allocations\n", static_cast<unsigned long long>(parseAllocations));
}

void printPeaks() {
  for (int i = 0; i < 3; ++i) {
    printPeak<BenchHeap>("BenchHeap", i);
    printPeak<ServiceHeap>("ServiceHeap", i);
  }
  std::printf("(the process's JSON heap is %u bytes)\n", ServiceHeap::kProcessSize);
}

}  // namespace

int main(int argc, char** argv) {
  // Every parser here takes its large blocks from malloc (RapidJSON and nlohmann directly,
  // BenchHeap above 1 KiB). glibc would hand the memory of each freed document back to the
  // kernel and fault it in again for the next, which measures the kernel, not the parsers;
  // kept, it behaves like the service heap, whose block stays mapped.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  printPeaks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
