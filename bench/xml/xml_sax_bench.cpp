// SAX parse throughput on generated documents of 64 KiB and 8 MiB (flat records, deep
// nesting, attribute-heavy, text-heavy) and of 64 KiB and 1 MiB for two shapes whose
// cost must stay linear in their size (one start tag carrying every attribute, one chain
// of elements nested as deep as the size allows): the engine's SAX facade, expat and
// libxml2's SAX interface in one run. Every parser gets the whole document in one call
// and handlers that only count; each iteration creates its parser, parses and frees the
// parser (as the service does for every document), for all three alike. The deep shapes
// are also built into documents, by the engine's builder and by libxml2's tree reader
// (which refuses nesting beyond its depth limit: those rows report the error).
#include <benchmark/benchmark.h>
#include <expat.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <map>
#include <string>

#include "xml/kvro_sax.h"
#include "xml/kvro_xml_to_d.h"

namespace {

// Compares parsers by running one function per parser over a shared table of document shapes and
// sizes. main sets up libxml2, registerAll turns the table into named benchmark rows, and the
// benchmark library then calls the row functions. Each row function takes its text from document()
// before its timed loop, so generating the text is not timed and rows of one shape and size read
// the same bytes. The SAX rows add up what their callbacks see in a Counts that outlives the loop,
// while the document rows build and free a whole tree in each iteration.
enum Shape { kFlat, kDeep, kAttributes, kText, kOneTag, kChain };
// Indexed by Shape, so the order must follow the enum.
const char* const kShapeNames[] = {"flat", "deep", "attributes", "text", "one-tag", "chain"};

// For the shapes other than kChain, size is a lower bound: whole units are appended until it is
// reached, then the closing markup is added. kChain rounds down to whole element pairs instead.
std::string generate(Shape shape, size_t size) {
  if (shape == kOneTag) {
    std::string s = "<r";
    // The number in each name (a0, a1, ...) keeps the names distinct, since XML rejects a start
    // tag that repeats an attribute name.
    for (unsigned n = 0; s.size() < size; ++n) s += " a" + std::to_string(n) + "=\"" + std::to_string(n) + "\"";
    return s + "/>";
  }
  if (shape == kChain) {
    // One level costs 7 bytes, 3 for "<a>" and 4 for "</a>". 64 KiB gives 65536 / 7 = 9362 levels,
    // or 65535 bytes with the single "x" inside.
    size_t depth = size / 7;
    std::string s;
    s.reserve(depth * 7 + 1);
    for (size_t d = 0; d < depth; ++d) s += "<a>";
    s += "x";
    for (size_t d = 0; d < depth; ++d) s += "</a>";
    return s;
  }
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n";
  unsigned n = 0;
  while (s.size() < size) {
    ++n;
    switch (shape) {
      case kFlat:
        s += "  <record id=\"" + std::to_string(n) + "\"><name>item " + std::to_string(n) +
             "</name><price>12.50</price><qty>3</qty><flag/></record>\n";
        break;
      case kDeep: {
        std::string close;
        for (int d = 0; d < 200; ++d) {
          s += "<n" + std::to_string(d % 10) + ">";
          // Each closing tag is put in front of the earlier ones so that they come out innermost
          // first: after d = 1, close is "</n1></n0>".
          close = "</n" + std::to_string(d % 10) + ">" + close;
        }
        s += "leaf &amp; " + std::to_string(n) + close + "\n";
        break;
      }
      case kAttributes:
        s += "  <e a=\"alpha\" b='beta' version=\"1.2.3\" id=\"" + std::to_string(n) +
             "\" url=\"http://example.com/x?y=1&amp;z=2\" size=\"1048576\" hash=\"0123456789abcdef0123\" "
             "flag=\"true\" lang=\"en-US\" kind=\"patch\"/>\n";
        break;
      case kText:
        s += "  <p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
             "incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud "
             "exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat &lt;"
             + std::to_string(n) + "&gt;. Duis aute irure dolor in reprehenderit in voluptate velit esse "
             "cillum dolore eu fugiat nulla pariatur.</p>\n";
        break;
      // kOneTag and kChain have returned above. A new shape needs a case that appends to s,
      // because the loop ends only when s has grown to size.
      default:
        break;
    }
  }
  return s + "</root>\n";
}

// The returned reference stays valid while other documents are added, because std::map does not
// move its elements. The cache has no lock and relies on the rows running on one thread.
const std::string& document(Shape shape, size_t size) {
  static std::map<std::pair<int, size_t>, std::string> cache;
  auto key = std::make_pair(int(shape), size);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, generate(shape, size)).first;
  return it->second;
}

// Totals over all iterations of one run, not figures for a single document.
struct Counts {
  size_t elements = 0;
  size_t bytes = 0;
  size_t attributes = 0;
};

// ---- the engine ----

class CountingHandler : public tej::kVro::SAX::DocumentHandler {
 public:
  Counts counts;
  int startDocument(void*) override { return 0; }
  int startElement(void*, const char*, int, tej::kVro::AttributeList& attrs) override {
    ++counts.elements;
    counts.attributes += size_t(attrs.GetLength());
    return 0;
  }
  int characters(void*, const char*, int n) override {
    counts.bytes += size_t(n);
    return 0;
  }
  int endElement(void*, const char*, int) override { return 0; }
  int endDocument(void*) override { return 0; }
  // Text reported here or through entityData is not added to bytes, which holds only what
  // characters() receives.
  int skippedText(void*, int, const char*, int) override { return 0; }
  int entityData(void*, int, const char*, int) override { return 0; }
  // A failed parse is noticed through Parse's return value in engine(), not here.
  int fatalError(void*, int) override { return 0; }
};

void engine(benchmark::State& state, Shape shape, size_t size) {
  const std::string& doc = document(shape, size);
  CountingHandler handler;
  for (auto _ : state) {
    tej::kVro::SAX::Parser parser;
    parser.Initialize(nullptr);
    // These settings ask the engine for what expat does by default: replacing references such as
    // &amp; in text and attribute values, and reporting white space between elements.
    parser.SetResolveEntity(true);
    parser.SetResolveAttributeEntity(true);
    parser.SkipIgnorableWhiteSpace(false);
    parser.SetHandler(&handler);
    if (parser.Parse(doc.data(), uint32_t(doc.size()), true) != 0) state.SkipWithError("engine parse failed");
    parser.Terminate();
  }
  // Makes the totals count as used, so the compiler cannot drop the counting as dead work.
  benchmark::DoNotOptimize(handler.counts);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

// ---- expat ----

void expatStart(void* ud, const XML_Char*, const XML_Char** attrs) {
  auto* c = static_cast<Counts*>(ud);
  ++c->elements;
  // attrs is a flat list of name, value, name, value, ended by a null name, hence the step of two:
  // {"id", "7", nullptr} counts as one attribute.
  for (; *attrs != nullptr; attrs += 2) ++c->attributes;
}
void expatEnd(void*, const XML_Char*) {}
// One run of text may arrive in several calls, split for example at a reference, so lengths are
// summed: "leaf &amp; 1" adds 8 however it is cut.
void expatText(void* ud, const XML_Char*, int n) { static_cast<Counts*>(ud)->bytes += size_t(n); }

void expat(benchmark::State& state, Shape shape, size_t size) {
  const std::string& doc = document(shape, size);
  Counts counts;
  for (auto _ : state) {
    // With no encoding given, expat goes by the document itself; the one-tag and chain texts have
    // no XML declaration and are read as UTF-8.
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetUserData(p, &counts);
    XML_SetElementHandler(p, expatStart, expatEnd);
    XML_SetCharacterDataHandler(p, expatText);
    // The final 1 marks the end of input, which makes an unclosed element an error.
    if (XML_Parse(p, doc.data(), int(doc.size()), 1) != XML_STATUS_OK) state.SkipWithError("expat parse failed");
    XML_ParserFree(p);
  }
  benchmark::DoNotOptimize(counts);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

// ---- libxml2 ----

void lxStart(void* ud, const xmlChar*, const xmlChar** attrs) {
  auto* c = static_cast<Counts*>(ud);
  ++c->elements;
  // Unlike expat, libxml2 passes a null list for an element without attributes, so the pointer
  // itself is tested first.
  for (; attrs != nullptr && *attrs != nullptr; attrs += 2) ++c->attributes;
}
void lxEnd(void*, const xmlChar*) {}
void lxText(void* ud, const xmlChar*, int n) { static_cast<Counts*>(ud)->bytes += size_t(n); }

void libxml2(benchmark::State& state, Shape shape, size_t size) {
  const std::string& doc = document(shape, size);
  Counts counts;
  // Zeroed, so callbacks not set below stay null and no tree is built. Leaving the SAX2 marker
  // unset also makes libxml2 use the startElement and endElement callbacks without namespaces.
  xmlSAXHandler sax{};
  sax.startElement = lxStart;
  sax.endElement = lxEnd;
  sax.characters = lxText;
  for (auto _ : state) {
    xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&sax, &counts, nullptr, 0, nullptr);
    // Must come before the first chunk is parsed. XML_PARSE_HUGE relaxes the library's built-in
    // size and depth limits, which the large and deep texts could hit.
    xmlCtxtUseOptions(ctxt, XML_PARSE_HUGE | XML_PARSE_NONET);
    if (xmlParseChunk(ctxt, doc.data(), int(doc.size()), 1) != 0) state.SkipWithError("libxml2 parse failed");
    xmlFreeParserCtxt(ctxt);
  }
  benchmark::DoNotOptimize(counts);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

// ---- documents ----

void engineDocument(benchmark::State& state, Shape shape, size_t size) {
  const std::string& doc = document(shape, size);
  // Held across the whole loop, outside the timing; the break below still reaches the matching
  // decrement.
  tej::kVro::IncrementInstanceCount();
  for (auto _ : state) {
    kVroDoc* built = nullptr;
    if (kVUtils::GetDocumentFromBuffer(doc.data(), uint32_t(doc.size()), &built) != 0) {
      state.SkipWithError("engine build failed");
      // SkipWithError does not leave a range-based loop by itself; the break also keeps a failed
      // build from reaching Delete.
      break;
    }
    // Freeing is part of the measured time, as xmlFreeDoc is in the libxml2 row.
    kVroDoc::Delete(built);
  }
  tej::kVro::DecrementInstanceCount();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

void libxml2Document(benchmark::State& state, Shape shape, size_t size) {
  const std::string& doc = document(shape, size);
  for (auto _ : state) {
    // Without a recover option, a refused document comes back as null. The last two flags keep
    // expected refusals from printing messages.
    xmlDocPtr tree = xmlReadMemory(doc.data(), int(doc.size()), nullptr, nullptr,
                                   XML_PARSE_HUGE | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (tree == nullptr) {
      state.SkipWithError("libxml2 build failed");
      break;
    }
    xmlFreeDoc(tree);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

// Division drops any remainder, so 1.5 MiB would also read "1MiB"; whole units keep row names
// distinct.
std::string sizeName(size_t size) {
  return size < 1024 * 1024 ? std::to_string(size / 1024) + "KiB" : std::to_string(size / (1024 * 1024)) + "MiB";
}

void registerAll() {
  struct Set {
    Shape shape;
    size_t size;
  };
  const size_t kSmall = 64 * 1024;
  const Set sets[] = {{kFlat, kSmall},   {kDeep, kSmall},   {kAttributes, kSmall},   {kText, kSmall},
                      {kOneTag, kSmall}, {kChain, kSmall},  {kFlat, 8 << 20},        {kDeep, 8 << 20},
                      {kAttributes, 8 << 20}, {kText, 8 << 20}, {kOneTag, 1 << 20}, {kChain, 1 << 20},
                      {kChain, 8 << 20}};
  // The one-tag rows moved from run to run by a factor of two (one attribute list grown to
  // thousands of entries, the allocator's first rounds): each parser gets a warm-up of its
  // own there before it is timed.
  constexpr double kOneTagWarmUp = 0.5;  // seconds
  // The three parsers are registered side by side for each set, so by default they run one after
  // another on the same cached text.
  for (const Set& set : sets) {
    std::string suffix = std::string(kShapeNames[set.shape]) + "/" + sizeName(set.size);
    const double warmUp = set.shape == kOneTag ? kOneTagWarmUp : 0.0;
    benchmark::RegisterBenchmark(("kvro/" + suffix).c_str(), engine, set.shape, set.size)->MinWarmUpTime(warmUp);
    benchmark::RegisterBenchmark(("expat/" + suffix).c_str(), expat, set.shape, set.size)->MinWarmUpTime(warmUp);
    benchmark::RegisterBenchmark(("libxml2/" + suffix).c_str(), libxml2, set.shape, set.size)->MinWarmUpTime(warmUp);
  }
  for (const Set& set : sets) {
    if (set.shape != kDeep && set.shape != kChain) continue;
    std::string suffix = std::string(kShapeNames[set.shape]) + "/" + sizeName(set.size);
    benchmark::RegisterBenchmark(("kvro-dom/" + suffix).c_str(), engineDocument, set.shape, set.size);
    benchmark::RegisterBenchmark(("libxml2-dom/" + suffix).c_str(), libxml2Document, set.shape, set.size);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Done once up front, so the first libxml2 row does not pay for the library's global set-up.
  xmlInitParser();
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Releases libxml2's global state, so it must follow the last row that parses.
  xmlCleanupParser();
  return 0;
}
