// The JSON event parser on twitter.json, citm_catalog.json and canada.json, fed whole and
// in 512-byte pieces, beside RapidJSON's SAX reader (whole, and through a stream that
// hands out 512-byte pieces) and simdjson's on-demand API (whole; it needs the document
// in one padded buffer). Every run visits every value; the counter "events" is the
// number of callbacks. The event parser allocates nothing: it takes no allocator.
//
// usage: qz_json_bench [--benchmark_filter=...]   (OXA_JSON_BENCH_DIR overrides the data dir)
#include <benchmark/benchmark.h>
#include <rapidjson/reader.h>
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json_any_name_def.h"
#include "qzext/json_parse.h"
#include "qzext/json_value.h"

namespace {

std::string load(const char* name) {
  const char* dir = std::getenv("OXA_JSON_BENCH_DIR");
  std::string path = std::string(dir != nullptr ? dir : OXA_TESTDATA_DIR "/json-bench") + "/" + name;
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int count(JsonParseInfo*, int, unsigned, unsigned, const char*, const JsonValueElm*, int, void* user) {
  ++*static_cast<size_t*>(user);
  return 0;
}

void eventParser(benchmark::State& state, const char* file, size_t piece) {
  std::string doc = load(file);
  size_t events = 0;
  for (auto _ : state) {
    events = 0;
    JsonParseInfo info;
    tejQzJsonParse2Init(&info, qztest::anyNameDef(), count, &events);
    size_t step = piece == 0 ? doc.size() : piece;
    for (size_t off = 0; off < doc.size(); off += step) {
      size_t n = doc.size() - off < step ? doc.size() - off : step;
      if (tejQzJsonParse2(&info, doc.data() + off, static_cast<int>(n)) != 0) state.SkipWithError("parse failed");
    }
    benchmark::DoNotOptimize(events);
  }
  state.counters["events"] = static_cast<double>(events);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

struct CountingHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, CountingHandler> {
  size_t events = 0;
  bool Default() {
    ++events;
    return true;
  }
};

// Hands the document out in pieces copied into a small buffer, as bytes arrive from a
// connection.
class PieceStream {
 public:
  using Ch = char;
  PieceStream(const std::string& doc, size_t piece) : doc_(doc), piece_(piece) { refill(); }
  Ch Peek() const { return pos_ < len_ ? buf_[pos_] : '\0'; }
  Ch Take() {
    Ch c = Peek();
    if (++pos_ >= len_) refill();
    ++tell_;
    return c;
  }
  size_t Tell() const { return tell_; }
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 private:
  void refill() {
    len_ = doc_.size() - off_ < piece_ ? doc_.size() - off_ : piece_;
    std::memcpy(buf_, doc_.data() + off_, len_);
    off_ += len_;
    pos_ = 0;
  }
  const std::string& doc_;
  size_t piece_;
  char buf_[512];
  size_t off_ = 0, pos_ = 0, len_ = 0, tell_ = 0;
};

// The event parser hands numbers over as written, so RapidJSON's reader does too rather
// than converting them.
constexpr unsigned kRapidFlags = rapidjson::kParseNumbersAsStringsFlag;

void rapidSax(benchmark::State& state, const char* file, size_t piece) {
  std::string doc = load(file);
  size_t events = 0;
  for (auto _ : state) {
    CountingHandler handler;
    rapidjson::Reader reader;
    bool ok;
    if (piece == 0) {
      rapidjson::StringStream ss(doc.c_str());
      ok = !reader.Parse<kRapidFlags>(ss, handler).IsError();
    } else {
      PieceStream ps(doc, piece);
      ok = !reader.Parse<kRapidFlags>(ps, handler).IsError();
    }
    if (!ok) state.SkipWithError("parse failed");
    events = handler.events;
    benchmark::DoNotOptimize(events);
  }
  state.counters["events"] = static_cast<double>(events);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

size_t visit(simdjson::ondemand::value v) {
  size_t n = 1;
  switch (v.type()) {
    case simdjson::ondemand::json_type::object:
      for (auto field : v.get_object()) {
        (void)field.unescaped_key();
        n += 1 + visit(field.value());
      }
      break;
    case simdjson::ondemand::json_type::array:
      for (auto element : v.get_array()) n += visit(element.value());
      break;
    case simdjson::ondemand::json_type::string:
      (void)v.get_string();
      break;
    case simdjson::ondemand::json_type::number:
      (void)v.get_double();
      break;
    case simdjson::ondemand::json_type::boolean:
      (void)v.get_bool();
      break;
    default:
      (void)v.is_null();
      break;
  }
  return n;
}

void simdOnDemand(benchmark::State& state, const char* file) {
  std::string doc = load(file);
  simdjson::padded_string padded(doc);
  simdjson::ondemand::parser parser;
  size_t events = 0;
  for (auto _ : state) {
    auto d = parser.iterate(padded);
    events = visit(d.get_value());
    benchmark::DoNotOptimize(events);
  }
  state.counters["events"] = static_cast<double>(events);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

#define QZ_JSON_BENCH(tag, file)                                                          \
  BENCHMARK_CAPTURE(eventParser, tag##_whole, file, 0)->Unit(benchmark::kMicrosecond);     \
  BENCHMARK_CAPTURE(eventParser, tag##_512, file, 512)->Unit(benchmark::kMicrosecond);     \
  BENCHMARK_CAPTURE(rapidSax, tag##_whole, file, 0)->Unit(benchmark::kMicrosecond);        \
  BENCHMARK_CAPTURE(rapidSax, tag##_512, file, 512)->Unit(benchmark::kMicrosecond);        \
  BENCHMARK_CAPTURE(simdOnDemand, tag##_whole, file)->Unit(benchmark::kMicrosecond);

// Setting members by name: the time per member stays flat from 10,000 to 40,000 members
// (the value model indexes member names).
void* benchMalloc(size_t n, void*) { return std::malloc(n); }
void* benchRealloc(void* p, size_t n, void*) { return std::realloc(p, n); }
void benchFree(void* p, void*) { std::free(p); }

void setFieldByName(benchmark::State& state) {
  TejQzAllocator alloc{benchMalloc, benchRealloc, benchFree, nullptr};
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back("member" + std::to_string(i));
  for (auto _ : state) {
    tej::qz::JsonObject obj(&alloc);
    for (int i = 0; i < n; ++i) obj.SetField(names[i].c_str(), i, nullptr);
    for (int i = 0; i < n; ++i) obj.SetField(names[i].c_str(), -i, nullptr);
    benchmark::DoNotOptimize(obj.GetFieldNum());
  }
  state.SetItemsProcessed(state.iterations() * 2 * n);
}
BENCHMARK(setFieldByName)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

QZ_JSON_BENCH(twitter, "twitter.json")
QZ_JSON_BENCH(citm, "citm_catalog.json")
QZ_JSON_BENCH(canada, "canada.json")

}  // namespace

BENCHMARK_MAIN();
