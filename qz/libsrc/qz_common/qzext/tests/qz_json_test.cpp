// JSON event parser, value model, parser classes, document parser and builder.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "json_events.h"
#include "qz_test_support.h"
#include "qzext/json_parser.h"

using namespace tej::qz;
using qztest::EventLog;
using qztest::parseInPieces;

namespace {

// Feeds JSON texts to the event parser and to the classes built on it, and compares the outcome
// with expected event lines, trees, built text or tables kept in data files. In the event tests a
// filter table selects what is reported, the text goes in whole or in small pieces, and an
// EventLog callback turns the events into text lines that can be compared. Larger sets of results
// are joined into one table and checked against a file in the source tree, which can be rewritten
// on request. The tree tests allocate through a counting allocator, and many of them finish by
// checking that no allocation is left, so their objects live in an inner scope that closes first.
std::vector<std::string> events(const std::string& text, const JsonDef* def, bool any, size_t piece = 0,
                                int* result = nullptr) {
  EventLog log;
  int r = parseInPieces(text, piece, def, any, &log);
  if (result != nullptr) *result = r;
  return log.lines;
}

// level 0: error (child 1); level 1: code.
const JsonDef* errorDef() {
  // The lists are static because the JsonDef points at them and the function returns a pointer to
  // that JsonDef, so they must outlive the call. Each list is closed by an entry of zeros, and the
  // number beside levels is the count of lists.
  static const JsonDefElm l0[] = {{1, "error", 1}, {0, nullptr, 0}};
  static const JsonDefElm l1[] = {{1, "code", 0}, {0, nullptr, 0}};
  static const JsonDefElm* levels[] = {l0, l1};
  static const JsonDef def{levels, 2};
  return &def;
}

// level 0: the root; level 1: access_token and expires_in.
const JsonDef* tokenDef() {
  // A null name at level 0 stands for the root container, so its start and end are reported. The
  // error table has a named member at level 0 instead, and there the outer object gives no events.
  static const JsonDefElm l0[] = {{1, nullptr, 1}, {0, nullptr, 0}};
  // The last field tells whether a container found under the member is descended into. With 0, as
  // for info, only its start and end are reported and its contents are stepped over. The position
  // in the list is the index shown in the events: 0 for access_token, 1 for expires_in.
  static const JsonDefElm l1[] = {{1, "access_token", 0}, {1, "expires_in", 0}, {1, "info", 0}, {0, nullptr, 0}};
  static const JsonDefElm* levels[] = {l0, l1};
  static const JsonDef def{levels, 2};
  return &def;
}

TEST(JsonEvents, FlatTableReportsErrorCode) {
  // The brackets and commas inside the message string must not count as structure. If they did,
  // the error object would seem to close early and the end event would come at the wrong place.
  // The member after it is unlisted and gives no event.
  auto got = events(R"({"error":{"code":123,"message":"x, } ] { ["},"after":1})", errorDef(), false);
  // A line holds the event, the table level, the entry index, then the name, the value and the
  // array position. Here 5 is a name, 1 and 2 are the start and end of an object and 6 is a value.
  // In "6 1 0 n=code v3=123 a-1" the value is of type 3, a number, for entry 0 of level 1, and a-1
  // shows that it is not an array element.
  std::vector<std::string> expect = {"5 0 0 n=error a-1", "1 0 0 a-1", "5 1 0 n=code a-1",
                                     "6 1 0 n=code v3=123 a-1", "2 0 0 a-1"};
  EXPECT_EQ(got, expect);
}

TEST(JsonEvents, RootTableMatchesNamesWithoutCaseAndDecodesEscapes) {
  // The events keep the document's own spelling, Access_Token, although the table has it in lower
  // case. A repeated member is reported each time it occurs: expires_in comes first as a number
  // (v3=3600), then as the literal true (v1 with no text). The string of skip holds closing
  // brackets, which would end the root early if the stepping over did not track strings.
  std::string doc = R"({"Access_Token":"a\u00e9","expires_in":3600,"skip":"}]","info":{"a":[1,{"b":2}]},"expires_in":true})";
  std::vector<std::string> expect = {"1 0 0 a-1",
                                     "5 1 0 n=Access_Token a-1",
                                     "6 1 0 n=Access_Token v4=a\xC3\xA9 a-1",
                                     "5 1 1 n=expires_in a-1",
                                     "6 1 1 n=expires_in v3=3600 a-1",
                                     "5 1 2 n=info a-1",
                                     "1 1 2 a-1",
                                     "2 1 2 a-1",
                                     "5 1 1 n=expires_in a-1",
                                     "6 1 1 n=expires_in v1= a-1",
                                     "2 0 0 a-1"};
  EXPECT_EQ(events(doc, tokenDef(), false), expect);
  // Every piece size gives the same events, escapes and literals split anywhere.
  for (size_t piece : {1u, 2u, 3u, 5u, 7u, 512u}) {
    EXPECT_EQ(events(doc, tokenDef(), false, piece), expect) << piece;
  }
}

TEST(JsonEvents, SurrogatePairsAndBrokenEscapes) {
  struct Case {
    const char* doc;
    const char* text;
  };
  // Each text is the expected value of the first array element, after decoding. The first case
  // joins two escapes into one character of four UTF-8 bytes.
  const Case cases[] = {
      {R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},
      {R"(["a\ud800","b"])", "a"},         // lone high surrogate dropped, the quote kept
      {R"(["\ud800\u0041x"])", "Ax"},      // high surrogate dropped alone, next escape read
      {R"(["\ud800\"q"])", "\"q"},         // followed by an escaped quote
      {R"(["\u12g4z"])", "g4z"},           // bad digit: the escape is dropped up to it
      {R"(["\x"])", "\\x"},                // unknown escape: the backslash stays
      {R"(["\u0041\/\t"])", "A/\t"},
      {R"(["\ud83d\ude"])", ""},  // the bad low escape and the quote held back, then read
  };
  for (const auto& c : cases) {
    // Piece 0 means the whole text, and the sizes up to 13 move the split point through the
    // escapes, which are 6 bytes long, or 12 as a pair. A broken escape has to be resolved the
    // same way whether its remaining bytes are at hand or come with a later feed.
    for (size_t piece = 0; piece <= 13; ++piece) {
      auto got = events(c.doc, qztest::anyNameDef(), true, piece);
      // At least the array start, the first value and the array end are needed before got[1] may
      // be read; ASSERT stops the test here instead of indexing past the end.
      ASSERT_GE(got.size(), 3u) << c.doc;
      EXPECT_EQ(got[1], std::string("6 1 0 v4=") + c.text + " a0") << c.doc << " piece " << piece;
    }
  }
  auto two = events(R"(["a\ud800","b"])", qztest::anyNameDef(), true, 1);
  ASSERT_EQ(two.size(), 4u);
  // The string after the lone surrogate must come out as its own element at position 1. Had the
  // closing quote been lost with the surrogate, the two strings would have run together.
  EXPECT_EQ(two[2], "6 1 0 v4=b a1");
}

TEST(JsonEvents, LimitsDepthLengthAndCallbackStop) {
  int r = 0;
  // Sixteen open containers are the most that are accepted, and the seventeenth opening bracket
  // gives the error at once, with no closing bracket needed.
  std::string sixteen(16, '[');
  events(sixteen + std::string(16, ']'), qztest::anyNameDef(), true, 0, &r);
  EXPECT_EQ(r, 0);
  events(std::string(17, '['), qztest::anyNameDef(), true, 0, &r);
  EXPECT_EQ(r, TEJ_QZ_JSON_ERROR_TOO_DEEP);
  // Also inside a stepped-over member.
  events("{\"skip\":" + std::string(17, '[') + "}", tokenDef(), false, 0, &r);
  EXPECT_EQ(r, TEJ_QZ_JSON_ERROR_TOO_DEEP);
  // The outer object counts as one level, so 15 arrays inside it reach exactly 16 and pass.
  // Containers that are stepped over use up the same limit as reported ones.
  events("{\"skip\":" + std::string(15, '[') + std::string(15, ']') + "}", tokenDef(), false, 0, &r);
  EXPECT_EQ(r, 0);
  // Longer than the value buffer: an error, never a silently cut value.
  auto ok = events("[\"" + std::string(1534, 'x') + "\"]", qztest::anyNameDef(), true, 0, &r);
  EXPECT_EQ(r, 0);
  events("[\"" + std::string(1535, 'x') + "\"]", qztest::anyNameDef(), true, 0, &r);
  EXPECT_EQ(r, TEJ_QZ_JSON_ERROR_TOO_LONG);
  events("[" + std::string(1535, '1') + "]", qztest::anyNameDef(), true, 0, &r);
  EXPECT_EQ(r, 0);
  events("[" + std::string(1536, '1') + "]", qztest::anyNameDef(), true, 0, &r);
  EXPECT_EQ(r, TEJ_QZ_JSON_ERROR_TOO_LONG);
  events("{\"" + std::string(127, 'n') + "\":1}", qztest::anyNameDef(), true, 0, &r);
  EXPECT_EQ(r, TEJ_QZ_JSON_ERROR_TOO_LONG);
  // Unlisted long values are stepped over.
  events("{\"skip\":\"" + std::string(5000, 'x') + "\"}", tokenDef(), false, 0, &r);
  EXPECT_EQ(r, 0);
  EventLog log;
  // With failAt at 0 the callback refuses the first event, and its own result, -5, must come back
  // unchanged from the feed.
  log.failAt = 0;
  EXPECT_EQ(parseInPieces("[1]", 0, qztest::anyNameDef(), true, &log), -5);
  JsonParseInfo info;
  EXPECT_EQ(tejQzJsonParseInit(nullptr, nullptr, nullptr, nullptr), TEJ_QZ_UTIL_ERROR_NULL);
  ASSERT_EQ(tejQzJsonParseInit(&info, tokenDef(), EventLog::callback, &log), 0);
  // A length of 0 is accepted and gives 0, even though the pointer leads to a bracket: the length
  // decides what is read, not the text.
  EXPECT_EQ(tejQzJsonParse(&info, "[", 0), 0);
}

// A feed that fails (here the callback stops at its third event, within the second
// piece) leaves the parser's whole state as the first piece left it: the name being
// collected, the collected value and the per-level indexes included.
TEST(JsonEvents, FailedFeedKeepsTheWholeStateOfThePreviousFeed) {
  EventLog log;
  JsonParseInfo info;
  ASSERT_EQ(tejQzJsonParse2Init(&info, qztest::anyNameDef(), EventLog::callback, &log), 0);
  // The piece ends inside the string "twelve" and inside an array inside an object. A collected
  // name, a partly collected value and several open levels are therefore all pending when the feed
  // returns.
  const std::string first = R"({"alpha":[1,"twe)";
  ASSERT_EQ(tejQzJsonParse2(&info, first.data(), static_cast<int>(first.size())), 0);
  // A copy of the whole context serves as the reference. The name, index and kind arrays lie
  // inside the struct, so the copy keeps their contents and later feeds cannot change it.
  const JsonParseInfo after = info;
  // Events are counted from 0 over the whole run, so the size of the log is the number of the next
  // one. Adding 1 lets the second piece report an event before the callback fails, which means
  // there is progress to take back.
  log.failAt = static_cast<int>(log.lines.size()) + 1;
  const std::string second = R"(lve"],"beta":{"gamma":7}})";
  EXPECT_EQ(tejQzJsonParse2(&info, second.data(), static_cast<int>(second.size())), -5);
  EXPECT_EQ(info.depth, after.depth);
  // The buffers are compared over their full size, not just up to the current length, so bytes
  // written by the failed feed beyond that length would also show.
  EXPECT_EQ(memcmp(info.name, after.name, sizeof info.name), 0);
  EXPECT_EQ(memcmp(&info.value, &after.value, sizeof info.value), 0);
  EXPECT_EQ(memcmp(info.index, after.index, sizeof info.index), 0);
  EXPECT_EQ(memcmp(info.kind, after.kind, sizeof info.kind), 0);
  EXPECT_EQ(info.state, after.state);
  EXPECT_EQ(info.length, after.length);
}

TEST(JsonEvents, ArraysEntryPairsAndSteppedOverObjects) {
  // The null root entry matches an array as well as an object. The elements are then reported at
  // level 1 with entry 0 and no name, and the number after a rises from 0 to 2.
  EXPECT_EQ(events("[1,2,3]", tokenDef(), false),
            (std::vector<std::string>{"3 0 0 a0", "6 1 0 v3=1 a0", "6 1 0 v3=2 a1", "6 1 0 v3=3 a2", "4 0 0 a0"}));
  // A null-named member entry takes any name with the second pair only.
  static const JsonDefElm l0[] = {{1, nullptr, 1}, {0, nullptr, 0}};
  static const JsonDefElm l1[] = {{1, nullptr, 0}, {0, nullptr, 0}};
  static const JsonDefElm* levels[] = {l0, l1};
  static const JsonDef def{levels, 2};
  EXPECT_EQ(events(R"({"x":1,"y":2})", &def, true),
            (std::vector<std::string>{"1 0 0 a-1", "5 1 0 n=x a-1", "6 1 0 n=x v3=1 a-1", "5 1 0 n=y a-1",
                                      "6 1 0 n=y v3=2 a-1", "2 0 0 a-1"}));
  // The same table and document with the first pair of functions: the unnamed member entry matches
  // nothing, so just the start and end of the root remain.
  EXPECT_EQ(events(R"({"x":1,"y":2})", &def, false), (std::vector<std::string>{"1 0 0 a-1", "2 0 0 a-1"}));
  // Literals: true/false/null and a broken one that reports nothing.
  EXPECT_EQ(events("[true,false,null,nul]", qztest::anyNameDef(), true),
            (std::vector<std::string>{"3 0 0 a0", "6 1 0 v1= a0", "6 1 0 v2= a1", "6 1 0 v0= a2", "4 0 0 a0"}));
}

TEST(JsonEvents, StringHelpers) {
  char out[8];
  size_t needed = 0;
  // The escape becomes two UTF-8 bytes, and with the terminator that makes 3, the smallest output
  // size that works. The count in needed includes the terminator.
  ASSERT_EQ(tejQzUtilJsonUnescape(out, 3, "\\u00e9", 6, &needed), 0);
  EXPECT_STREQ(out, "\xC3\xA9");
  EXPECT_EQ(needed, 3u);
  memset(out, 'z', sizeof out);
  EXPECT_EQ(tejQzUtilJsonUnescape(out, 2, "\\u00e9", 6, &needed), TEJ_QZ_UTIL_ERROR_SHORT);
  // With room for 2 the call must fail without touching the third byte, which still has the fill
  // value.
  EXPECT_EQ(out[2], 'z');
  EXPECT_EQ(tejQzUtilJsonUnescape(nullptr, 0, "x", 1, nullptr), TEJ_QZ_UTIL_ERROR_NULL);
  size_t outLen = 0, srcLen = 0;
  // 0xF0 opens a four-byte UTF-8 sequence, but no continuation byte follows. Only that one byte is
  // taken and passed on, so reading can go on at "a".
  ASSERT_EQ(tejQzUtilJsonGetOneChar(out, 4, "\xF0" "abc", 4, &outLen, &srcLen), 0);
  EXPECT_EQ(outLen, 1u);
  EXPECT_EQ(srcLen, 1u);
  EXPECT_EQ(static_cast<uint8_t>(out[0]), 0xF0);
  EXPECT_EQ(tejQzUtilJsonGetOneChar(out, 4, "\\u00", 4, &outLen, &srcLen), TEJ_QZ_UTIL_ERROR_SHORT);
  // When an escape is cut off, the source length tells how many bytes the full escape takes, 6,
  // rather than how many were there, 4. A caller can use it to wait for the rest.
  EXPECT_EQ(srcLen, 6u);
  uint16_t v = 1;
  EXPECT_EQ(hexToDigit("00zz", &v), TEJ_QZ_UTIL_ERROR_SHORT);
  // The output was 1 before the call and is 0 after the failure, so the digits read before the bad
  // one leave no partial number behind.
  EXPECT_EQ(v, 0);
  char u[5];
  // Each argument is the largest value that fits in that number of bytes. The upper bound is the
  // 21 bits a four-byte sequence can carry, so 0x1FFFFF is accepted although Unicode ends at
  // 0x10FFFF, and 0x200000 is the first value refused.
  EXPECT_EQ(utf32ToUtf8(0x7F, u), 1);
  EXPECT_EQ(utf32ToUtf8(0x7FF, u), 2);
  EXPECT_EQ(utf32ToUtf8(0xFFFF, u), 3);
  EXPECT_EQ(utf32ToUtf8(0x1FFFFF, u), 4);
  EXPECT_EQ(utf32ToUtf8(0x200000, u), TEJ_QZ_UTIL_ERROR_SHORT);
}

// ---- The shared test suite ----

std::string readFile(const std::filesystem::path& p) {
  // Binary mode keeps the bytes as they are, which matters for the malformed inputs. A file that
  // cannot be opened reads as an empty string and raises no error here.
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint64_t fnv(const std::vector<std::string>& lines) {
  uint64_t h = 1469598103934665603ull;
  for (const auto& l : lines) {
    // The bytes are taken as unsigned char, so those above 0x7F are not sign-extended into the
    // upper bits on platforms where char is signed.
    for (unsigned char c : l) h = (h ^ c) * 1099511628211ull;
    // Mixing in a newline after each line keeps the boundaries apart: "ab","c" and "a","bc" give
    // different input to the hash. The hashes are stored in the expectation files, so a change to
    // the seed, the multiplier or this order means writing those files anew.
    h = (h ^ '\n') * 1099511628211ull;
  }
  return h;
}

// Compares a table of results with its file line by line; OXA_QZ_WRITE_EXPECTATIONS
// writes the file anew from what the parser reports.
void expectTable(const std::filesystem::path& path, const std::string& table) {
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is read back below. In this mode the comparison is with the text just written, so a run that
  // rewrites the file does not test the parser against the earlier results.
  if (getenv("OXA_QZ_WRITE_EXPECTATIONS") != nullptr) std::ofstream(path) << table;
  std::string expected = readFile(path);
  std::istringstream a(expected), b(table);
  std::string la, lb;
  while (std::getline(a, la) && std::getline(b, lb)) EXPECT_EQ(lb, la);
  // The loop above ends with the shorter of the two texts. The size check catches lines missing or
  // added at the end, and an expectation file that could not be read.
  EXPECT_EQ(expected.size(), table.size());
}

std::filesystem::path suiteDir() { return std::filesystem::path(OXA_TESTDATA_DIR) / "JSONTestSuite" / "test_parsing"; }
std::filesystem::path expectationsPath() {
  return std::filesystem::path(OXA_SOURCE_DIR) / "qz/libsrc/qz_common/qzext/tests/data/json_suite_expectations.txt";
}

// One line per file: name, feed result, completeness, event count, event hash. The
// parser does not validate, so the table pins what it reports for each file; the same
// events must come whole, in 512-byte and in 1-byte pieces.
TEST(JsonSuite, EventsMatchTableInEveryPieceSize) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(suiteDir())) files.push_back(e.path());
  ASSERT_FALSE(files.empty());
  // The order of a directory listing is not specified, so the paths are sorted to give the table
  // the same line order on each machine.
  std::sort(files.begin(), files.end());
  std::ostringstream table;
  for (const auto& f : files) {
    std::string text = readFile(f);
    EventLog whole;
    JsonParseInfo info;
    int r = parseInPieces(text, 0, qztest::anyNameDef(), true, &whole, &info);
    // A result of 0 just means that the bytes were accepted, as it does for a feed that ends in
    // the middle of a document. Whether the document was finished has to be read from the fields
    // of the context.
    bool complete = info.first == 0 && info.depth == 0 && info.state == 0;
    for (size_t piece : {512u, 1u}) {
      EventLog log;
      int rp = parseInPieces(text, piece, qztest::anyNameDef(), true, &log);
      // Both the result and the events must agree with the whole feed, including for documents
      // that end in an error.
      EXPECT_EQ(rp, r) << f.filename() << " piece " << piece;
      EXPECT_EQ(log.lines, whole.lines) << f.filename() << " piece " << piece;
    }
    char line[512];
    // The result is printed as eight hex digits, so a negative one has a fixed width too: -5 would
    // read fffffffb.
    snprintf(line, sizeof line, "%s %08x %d %zu %016llx\n", f.filename().c_str(), static_cast<unsigned>(r),
             complete ? 1 : 0, whole.lines.size(), static_cast<unsigned long long>(fnv(whole.lines)));
    table << line;
  }
  expectTable(expectationsPath(), table.str());
}

// Files the tree written back cannot equal: strings holding U+0000 (names and values
// are terminated texts).
const char* const kRoundTripExceptions[] = {
    "y_string_null_escape.json",
    "y_object_escaped_null_in_key.json",
};

TEST(JsonSuite, DocumentTreeWrittenBackEqualsPythonReading) {
  qztest::CountingAllocator alloc;
  // The process id in the name keeps test runs that overlap in time from writing into the same
  // directory.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qz_json_rt_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(suiteDir())) {
    std::string name = e.path().filename().string();
    // rfind with position 0 can match only at the start, so this is a prefix test. Files without
    // the y_ prefix are left out because the comparison needs documents that Python can read too.
    if (name.rfind("y_", 0) != 0) continue;
    if (std::find(std::begin(kRoundTripExceptions), std::end(kRoundTripExceptions), name) !=
        std::end(kRoundTripExceptions)) {
      continue;
    }
    std::string text = readFile(e.path());
    // A new parser for each file, so that nothing carries over from the document before.
    JsonDocParser parser(&alloc.record, qztest::anyNameDef());
    int r = parser.Parse(text.data(), static_cast<unsigned>(text.size()));
    JsonValue* root = nullptr;
    // A failed parse can end up here as well as a scalar root. The check of r inside tells them
    // apart, since a scalar root still parses with 0.
    if (parser.GetResult(&root) != 0) {
      // Scalar roots build no tree.
      EXPECT_EQ(r, 0) << name;
      continue;
    }
    EXPECT_EQ(r, 0) << name;
    JsonDocBuilder builder(root);
    unsigned size = builder.BuildBufSize();
    std::string out(size, '\0');
    unsigned length = 0;
    ASSERT_EQ(builder.Build(out.data(), size, &length), 0) << name;
    EXPECT_EQ(length, size);
    // The size reported by the builder includes the terminating zero, which must not go into the
    // file: Python would refuse it as extra data after the document.
    out.resize(size - 1);
    std::ofstream(dir / name, std::ios::binary) << out;
    // GetResult hands the tree over to the caller, so it is deleted here. The builder only read
    // from it and is not used after this point.
    delete root;
    names.push_back(name);
  }
  EXPECT_EQ(alloc.live.load(), 0);
  // Guards against a run that compares next to nothing, for instance because the files were
  // filtered out or their roots were not built.
  ASSERT_GT(names.size(), 80u);
  std::string script = dir / "check.py";
  // Only the names in the output directory are compared, which leaves out the skipped files;
  // check.py lies there too and is passed over by its ending. The built text is read with
  // strict=False because the builder can leave raw control bytes in strings, which Python's reader
  // refuses by default. The source files get the strict reading.
  std::ofstream(script) << "import json, sys, os\n"
                           "src, out = sys.argv[1], sys.argv[2]\n"
                           "for n in sorted(os.listdir(out)):\n"
                           "  if not n.endswith('.json'): continue\n"
                           "  a = json.loads(open(os.path.join(src, n), 'rb').read().decode('utf-8'))\n"
                           "  b = json.loads(open(os.path.join(out, n), 'rb').read().decode('utf-8'), strict=False)\n"
                           "  print(n, 'same' if a == b else 'differs')\n";
  std::string cmd = "/usr/bin/python3 " + script + " " + suiteDir().string() + " " + dir.string();
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512];
  size_t checked = 0;
  while (fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    EXPECT_NE(s.find(" same"), std::string::npos) << s;
    ++checked;
  }
  // The exit status shows a script that broke off, for example on built text that is not valid
  // JSON. The line count then confirms that each written file was really compared, since an empty
  // output would pass the loop above without a single check.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(checked, names.size());
  std::filesystem::remove_all(dir);
}

// ---- Differential table: every document fed whole and in small pieces ----

// Filter tables beyond the flat ones above: nested containers that are descended into,
// reported and stepped over, or not listed, at several levels.
const JsonDef* nestedDef() {
  static const JsonDefElm l0[] = {{1, nullptr, 1}, {0, nullptr, 0}};
  // The child field is a flag, not a level number: a 1 here leads to l2, and a 1 in l2 leads to
  // l3. The members flat and v have 0, so containers under them are reported by start and end
  // alone.
  static const JsonDefElm l1[] = {{1, "list", 1}, {1, "obj", 1}, {1, "flat", 0}, {1, "v", 0}, {0, nullptr, 0}};
  // An entry with 2 in its first field stands for array elements, while 1 stands for object
  // members. Here it lets the parser descend into containers that are elements of list, next to
  // the members k and deep of an object.
  static const JsonDefElm l2[] = {{2, nullptr, 1}, {1, "k", 0}, {1, "deep", 1}, {0, nullptr, 0}};
  static const JsonDefElm l3[] = {{1, "m", 0}, {0, nullptr, 0}};
  static const JsonDefElm* levels[] = {l0, l1, l2, l3};
  static const JsonDef def{levels, 4};
  return &def;
}

// Member "a" descended into at every level, with an array element entry: an unlisted
// member's container can start at the deepest level.
const JsonDef* chainDef() {
  static const JsonDefElm l[] = {{1, "a", 1}, {2, nullptr, 1}, {0, nullptr, 0}};
  static const JsonDefElm root[] = {{1, nullptr, 1}, {0, nullptr, 0}};
  // One root list and 16 equal lists make 17, which matches the nesting limit of 16 the tests rely
  // on. If JSON_MAX_DEPTH were raised, the entries not written out here would be null pointers, so
  // the list has to grow with it.
  static const JsonDefElm* levels[JSON_MAX_DEPTH + 1] = {root, l, l, l, l, l, l, l, l, l, l, l, l, l, l, l, l};
  static const JsonDef def{levels, JSON_MAX_DEPTH + 1};
  return &def;
}

// Null-named member entries: any name with the second entry pair only.
const JsonDef* nullNameDef() {
  static const JsonDefElm l0[] = {{1, nullptr, 1}, {0, nullptr, 0}};
  static const JsonDefElm l1[] = {{1, nullptr, 0}, {0, nullptr, 0}};
  static const JsonDefElm* levels[] = {l0, l1};
  static const JsonDef def{levels, 2};
  return &def;
}

// The name labels the case in the expectation file and in failure messages. The flag any selects
// the second pair of functions, tejQzJsonParse2Init and tejQzJsonParse2.
struct FeedCase {
  std::string name;
  std::string doc;
  const JsonDef* def;
  bool any;
};

// Only the opening parts are repeated; the caller appends the closing ones, or leaves them out on
// purpose. For example, nested("[", 2, "1") gives "[[1".
std::string nested(const std::string& open, int n, const std::string& inner = "") {
  std::string s;
  for (int i = 0; i < n; ++i) s += open;
  return s + inner;
}

// The names and the order of the cases are part of the expectation file, so adding, renaming or
// moving one requires that file to be written anew. The documents include malformed and cut-off
// ones, for which the table records whatever the parser reports.
std::vector<FeedCase> feedCases() {
  const JsonDef* all = qztest::anyNameDef();
  // The sizes are chosen around the limits. In depth-17-unlisted-value, 15 objects plus the one
  // holding "b" make 16, and the empty object under "b" is the 17th. In value-escape-over, 1533
  // letters plus the two bytes of the decoded escape make 1535, one more than a string may have.
  // In name-escape-over, 125 plus 2 give 127, the first length refused for a name.
  return {
      {"object-members", R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", all, true},
      {"array-mixed", R"([1,-2.5e+3,"x\"y",[],{},[[]],{"k":[]}])", all, true},
      {"white-space", " \t\r\n{ \"a\" :\n[ 1 , 2 ] ,\t\"b\" : \"c d\" , \"e\" : true } \n", all, true},
      {"flat-error", R"(  {"error":{"code":123,"message":"x, } ] { ["},"after":1})", errorDef(), false},
      {"token", R"({"Access_Token":"a\u00e9","expires_in":3600,"skip":"}]","info":{"a":[1,{"b":2}]},"expires_in":true})",
       tokenDef(), false},
      {"token-skips", R"({"skip":"a\"}b\\","skip2":{"x":"\\\"]"},"s3":[1,[2,{"a":"]"}]],"access_token":"t"})",
       tokenDef(), false},
      {"token-array-root", "[1,[2,3],{\"a\":4},5]", tokenDef(), false},
      {"nested", R"({"list":[1,[2,[3]],{"k":4,"m":5}],"obj":{"k":"x","deep":{"m":6,"n":7},"z":[8]},"flat":[9,{"q":1}],"v":{}})",
       nestedDef(), false},
      {"nested-flat-array", R"({"flat":[[1],[2,[3]]],"v":[{"a":[]}],"list":[[[[1]]]]})", nestedDef(), false},
      {"null-name-second", R"({"x":1,"y":"two","z":{"w":3}})", nullNameDef(), true},
      {"null-name-first", R"({"x":1,"y":"two","z":{"w":3}})", nullNameDef(), false},
      {"root-string", R"("lone" {"a":1})", all, true},
      {"root-scalars", "123 true {\"a\":1}", all, true},
      {"root-member", R"("x":1] "y":[2]} [3])", all, true},
      {"root-unlisted", R"([1,{"error":{"code":1}}] {"x":1} {"error":{"code":2}})", errorDef(), false},
      {"two-roots", R"({"a":1}{"b":2}[3][4])", all, true},
      {"two-roots-token", R"({"expires_in":1}{"expires_in":2})", tokenDef(), false},
      {"literals", "[true,false,null,tru,fals e,nulx,nul]", all, true},
      {"literal-member", R"({"a":nul,"b":t,"c":falsey})", all, true},
      {"numbers", "[0,-0,1e5,1E-5,+1,1.2.3,--,-,7]", all, true},
      {"number-at-end", R"({"a":12}  [3)", all, true},
      {"escapes", R"(["\u00e9\ud83d\ude00\n\\\"","\x","\u12g4","\ud800\u0041","\ud800\"q","\ud83d\ude","\/\b\f\r\t"])",
       all, true},
      {"utf8", "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",\"\xC3(\",\"\xF0\x9F\",\"\xE2\x82\",\"\xFF\xC0\x80\"]", all,
       true},
      {"control-bytes", std::string("[\"a\x01\x1f b\",\"\x7f\"]"), all, true},
      {"name-escapes", R"({"n\u0041me":1,"\"q\"":2,"\\":3,"\ud83d\ude00":4})", all, true},
      {"mismatched", R"({"a":]}  [1}] {"b":1]})", all, true},
      {"garbage", "x{ }{] :, \"a\":1 ]]}}", all, true},
      {"colon-missing", R"({"a" 1,"b":2})", all, true},
      {"comma-in-array", "[,1,,2,]", all, true},
      {"truncated-array", R"({"a":[1,2)", all, true},
      {"truncated-string", R"({"a":"abc)", all, true},
      {"truncated-name", R"({"ab)", all, true},
      {"truncated-number", "[1.5", all, true},
      {"truncated-escape", R"(["\u00)", all, true},
      {"truncated-surrogate", R"(["\ud83d\ud)", all, true},
      {"truncated-utf8", "[\"\xF0\x9F\x98", all, true},
      {"truncated-literal", "[tr", all, true},
      {"depth-16", nested("[", 16) + nested("]", 16), all, true},
      {"depth-17-arrays", nested("[", 17), all, true},
      {"depth-17-objects", nested("{\"a\":", 16, "{}") + nested("}", 16), all, true},
      {"depth-17-object-in-array", nested("[", 16, "{}"), all, true},
      {"depth-17-skipped-member", "{\"skip\":" + nested("[", 17) + "}", tokenDef(), false},
      {"depth-15-skipped-member", "{\"skip\":" + nested("[", 15) + nested("]", 15) + "}", tokenDef(), false},
      {"depth-17-skipped-object", "{\"skip\":" + nested("{\"x\":", 17) + "}", tokenDef(), false},
      {"depth-17-unlisted-value", nested("{\"a\":", 15, "{\"b\":{}}") + nested("}", 15), chainDef(), false},
      {"depth-17-unlisted-array", nested("{\"a\":", 15, "{\"b\":[1]}") + nested("}", 15), chainDef(), false},
      {"depth-16-chain", nested("{\"a\":", 15, "{\"a\":1,\"b\":2}") + nested("}", 15), chainDef(), false},
      {"depth-17-chain-array", nested("{\"a\":", 15, "[[1]]") + nested("}", 15), chainDef(), false},
      {"depth-17-unmatched-object", nested("{\"a\":", 14, "[{\"b\":{\"c\":1}}]") + nested("}", 14), chainDef(),
       false},
      {"value-1534", "[\"" + std::string(1534, 'x') + "\"]", all, true},
      {"value-1535", "[\"" + std::string(1535, 'x') + "\"]", all, true},
      {"value-escape-over", "[\"" + std::string(1533, 'x') + "\\u00e9\"]", all, true},
      {"value-utf8-over", "[\"" + std::string(1533, 'x') + "\xC3\xA9\"]", all, true},
      {"number-1535", "[" + std::string(1535, '1') + "]", all, true},
      {"number-1536", "[" + std::string(1536, '1') + "]", all, true},
      {"name-126", "{\"" + std::string(126, 'n') + "\":1}", all, true},
      {"name-127", "{\"" + std::string(127, 'n') + "\":1}", all, true},
      {"name-escape-over", "{\"" + std::string(125, 'n') + "\\u00e9\":1}", all, true},
      {"skipped-long", "{\"skip\":\"" + std::string(3000, 'x') + "\",\"expires_in\":1}", tokenDef(), false},
  };
}

// The machine's fields after a run, as one line.
std::string stateLine(const JsonParseInfo& i) {
  char line[256];
  // This text is both compared between runs and stored in the expectation file, so a new or
  // reordered field changes the stored table as well.
  snprintf(line, sizeof line, "s=%d d=%u f=%d m=%d c=%d l=%u ss=%d sb=%u sr=%d pl=%d nl=%d", i.state, i.depth, i.first,
           i.match, i.child, i.length, i.skipString, i.skipBase, i.skipReported, i.pendingLength, i.neededLength);
  return line;
}

// Every field of the context that a feed may change.
void expectSameState(const JsonParseInfo& a, const JsonParseInfo& b, const std::string& where) {
  EXPECT_EQ(stateLine(a), stateLine(b)) << where;
  // The arrays are compared in full, leftover bytes included, because a failed feed has to restore
  // the context itself and not just the part in use.
  EXPECT_EQ(memcmp(a.name, b.name, sizeof a.name), 0) << where;
  EXPECT_EQ(a.value.type, b.value.type) << where;
  EXPECT_EQ(memcmp(a.value.text, b.value.text, sizeof a.value.text), 0) << where;
  EXPECT_EQ(memcmp(a.index, b.index, sizeof a.index), 0) << where;
  EXPECT_EQ(memcmp(a.kind, b.kind, sizeof a.kind), 0) << where;
  EXPECT_EQ(memcmp(a.pending, b.pending, sizeof a.pending), 0) << where;
}

struct FeedRun {
  int result = 0;
  std::vector<std::string> lines;
  // The context was set up with the log of the run that filled it, and that log is gone once
  // feedRun returns. It may be read and compared, but not fed again.
  JsonParseInfo info;
};

// Feeds the case in pieces of the given size (0: whole); stops at the first failure,
// which must leave the context as the feed before it left it. With failAt set, the
// callback fails at that event; the failed piece is then fed again with the callback
// accepting, the events of the failed feed dropped: the run must end as one that never
// failed.
FeedRun feedRun(const FeedCase& c, size_t piece, int failAt = -1) {
  FeedRun run;
  EventLog log;
  log.failAt = failAt;
  if (c.any) {
    tejQzJsonParse2Init(&run.info, c.def, EventLog::callback, &log);
  } else {
    tejQzJsonParseInit(&run.info, c.def, EventLog::callback, &log);
  }
  const std::string& text = c.doc;
  // From here on piece is the real size, so a whole feed shows up in the failure messages with the
  // length of the text.
  if (piece == 0) piece = text.size();
  for (size_t off = 0; off < text.size();) {
    // The last piece may be shorter: 10 bytes in pieces of 7 are fed as 7 and 3.
    int n = static_cast<int>(std::min(piece, text.size() - off));
    // Both snapshots are taken before each feed: the context to check that a failure undid its
    // changes, the log size to drop the events of a piece that will be fed again.
    const JsonParseInfo before = run.info;
    const size_t logged = log.lines.size();
    int r = c.any ? tejQzJsonParse2(&run.info, text.data() + off, n) : tejQzJsonParse(&run.info, text.data() + off, n);
    if (r < 0) {
      expectSameState(run.info, before, c.name + " piece " + std::to_string(piece) + " at " + std::to_string(off));
      // Only the failure set up through failAt is retried. An error of the parser itself, such as
      // too much depth, ends the run.
      if (r == -5 && log.failAt >= 0) {
        log.lines.resize(logged);
        log.failAt = -1;
        // The offset is not moved, so the same piece goes in again. With failAt now at -1 the
        // callback accepts, and the retry happens at most once in a run.
        continue;
      }
      run.result = r;
      break;
    }
    off += static_cast<size_t>(n);
  }
  // After an error of the parser itself, the events reported before it within the failed piece are
  // still in the list, since only a retry cuts the log back.
  run.lines = log.lines;
  return run;
}

std::filesystem::path feedExpectationsPath() {
  return std::filesystem::path(OXA_SOURCE_DIR) / "qz/libsrc/qz_common/qzext/tests/data/json_feed_expectations.txt";
}

// The table pins, for every case fed whole and in 1, 2, 3 and 7-byte pieces, the result,
// the machine's fields after the run and the events (all of them for the whole feed, a
// hash for the pieces, which must report the same events when the run succeeds).
TEST(JsonEvents, FeedTableMatchesExpectationsInEveryPieceSize) {
  std::ostringstream table;
  for (const auto& c : feedCases()) {
    table << "== " << c.name << "\n";
    FeedRun whole = feedRun(c, 0);
    for (size_t piece : {0u, 1u, 2u, 3u, 7u}) {
      FeedRun run = piece == 0 ? whole : feedRun(c, piece);
      // When a run fails, its context is the one left by the last good feed, and that depends on
      // the piece size. For 17 opening brackets the whole feed falls back to the state after the
      // init call, while 1-byte pieces keep the first 16. Such runs are therefore pinned by their
      // own lines in the table and not compared here.
      if (run.result == 0 && whole.result == 0) {
        EXPECT_EQ(run.lines, whole.lines) << c.name << " piece " << piece;
      }
      char line[512];
      snprintf(line, sizeof line, "piece %zu r=%08x %s events=%zu hash=%016llx\n", piece,
               static_cast<unsigned>(run.result), stateLine(run.info).c_str(), run.lines.size(),
               static_cast<unsigned long long>(fnv(run.lines)));
      table << line;
    }
    for (const auto& l : whole.lines) table << "  " << l << "\n";
  }
  expectTable(feedExpectationsPath(), table.str());
}

// A callback that fails at any one event, in any piece size, leaves the context as the
// previous feed left it: feeding the same piece again ends as a run that never failed.
TEST(JsonEvents, CallbackFailureAtEveryEventLeavesStateForRetry) {
  for (const auto& c : feedCases()) {
    FeedRun whole = feedRun(c, 0);
    for (size_t piece : {0u, 1u, 3u, 7u}) {
      // The reference run uses the same piece size, because the final state of a document that
      // ends in an error differs from one size to another.
      FeedRun clean = feedRun(c, piece);
      // The events of the whole feed give the range of positions, so the callback is made to fail
      // once at each of them.
      for (int at = 0; at < static_cast<int>(whole.lines.size()); ++at) {
        FeedRun run = feedRun(c, piece, at);
        std::string where = c.name + " piece " + std::to_string(piece) + " fail at " + std::to_string(at);
        EXPECT_EQ(run.result, clean.result) << where;
        EXPECT_EQ(run.lines, clean.lines) << where;
        EXPECT_EQ(stateLine(run.info), stateLine(clean.info)) << where;
      }
    }
  }
}

// ---- Value model ----

TEST(JsonValueModel, SetFieldReplacesInPlaceAndKeepsOrder) {
  qztest::CountingAllocator alloc;
  {
    JsonObject obj(&alloc.record);
    ASSERT_EQ(obj.SetField("a", 1, nullptr), 0);
    ASSERT_EQ(obj.SetField("b", "x", nullptr), 0);
    JsonValue* stored = nullptr;
    // The replaced member has a different type from before, so the stored value must be a new one.
    // It keeps position 0, and the object becomes its parent.
    ASSERT_EQ(obj.SetField("a", true, &stored), 0);
    EXPECT_EQ(stored->GetParent(), &obj);
    EXPECT_EQ(obj.GetFieldNum(), 2);
    const char* name = nullptr;
    const JsonValue* first = obj.GetField(0, &name);
    EXPECT_STREQ(name, "a");
    EXPECT_EQ(first->GetType(), JsonValue::TYPE_BOOL);
    EXPECT_EQ(obj.GetField("missing"), nullptr);
    // With two members, index 2 is one past the end and gives a null pointer.
    EXPECT_EQ(obj.GetField(2, &name), nullptr);
    JsonObject ab(&alloc.record);
    // One name is the beginning of the other. A comparison limited to the shorter length would
    // take "a" for "ab" and leave one member instead of two.
    ASSERT_EQ(ab.SetField("ab", 1, nullptr), 0);
    ASSERT_EQ(ab.SetField("a", 2, nullptr), 0);
    EXPECT_EQ(ab.GetFieldNum(), 2);
    // A failed replacement leaves the member without value: it reads as null.
    JsonNumber five(&alloc.record);
    // The number is filled before allocations start to fail, so that the failure falls into
    // SetField. With failAfter at 0 the next allocation is refused, and -1 turns this off again.
    ASSERT_EQ(five.Set(5), 0);
    alloc.failAfter = 0;
    EXPECT_EQ(obj.SetField("b", &five, nullptr), TEJ_QZ_LIB_ERROR_NO_MEMORY);
    alloc.failAfter = -1;
    const JsonValue* b = obj.GetField("b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->GetType(), JsonValue::TYPE_NULL);
  }
  EXPECT_EQ(alloc.live.load(), 0);
}

TEST(JsonValueModel, TenThousandMembersByName) {
  qztest::CountingAllocator alloc;
  {
    JsonObject obj(&alloc.record);
    char name[16];
    for (int i = 0; i < 10000; ++i) {
      // The buffer is overwritten in each round, so the object has to keep its own copy of the
      // name; otherwise the lookups below would not find the earlier ones.
      snprintf(name, sizeof name, "m%d", i);
      ASSERT_EQ(obj.SetField(name, i, nullptr), 0);
    }
    for (int i = 0; i < 10000; i += 7) {
      snprintf(name, sizeof name, "m%d", i);
      ASSERT_EQ(obj.SetField(name, -i, nullptr), 0);  // replaced in place
    }
    EXPECT_EQ(obj.GetFieldNum(), 10000);
    const char* n = nullptr;
    int v = 0;
    ASSERT_EQ(obj.GetField(7, &n)->Get(&v), 0);
    EXPECT_STREQ(n, "m7");
    // m7 was replaced by -7 in the second loop and is still at position 7. 9999 is not a multiple
    // of 7, so m9999 keeps its first value.
    EXPECT_EQ(v, -7);
    ASSERT_EQ(obj.GetField("m9999")->Get(&v), 0);
    EXPECT_EQ(v, 9999);
    JsonValue* copy = obj.Clone(&alloc.record);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetField("m5000")->GetParent(), copy);
    delete copy;
  }
  EXPECT_EQ(alloc.live.load(), 0);
}

TEST(JsonValueModel, NumbersStringsArraysAndClones) {
  qztest::CountingAllocator alloc;
  {
    JsonNumber n(&alloc.record);
    EXPECT_STREQ(n.GetNumStr(), "0");
    int i = 5;
    EXPECT_EQ(n.Get(&i), 0);
    EXPECT_EQ(i, 0);
    ASSERT_EQ(n.Set(INT32_MIN), 0);
    EXPECT_STREQ(n.GetNumStr(), "-2147483648");
    ASSERT_EQ(n.Get(&i), 0);
    EXPECT_EQ(i, INT32_MIN);
    ASSERT_EQ(n.Set("1.5e3"), 0);
    ASSERT_EQ(n.Get(&i), 0);
    // An integer read takes the digits up to the first character that is not one. The fraction and
    // the exponent are not applied, so "1.5e3" gives 1 and not 1500.
    EXPECT_EQ(i, 1);
    ASSERT_EQ(n.Set("4294967295"), 0);
    unsigned u = 0;
    EXPECT_EQ(n.Get(&u), 0);  // the whole unsigned range reads back
    EXPECT_EQ(u, 4294967295u);
    unsigned long long ull = 0;
    EXPECT_EQ(n.Get(&ull), 0);
    // 4294967295 is the largest 32-bit unsigned value and lies outside the range of int. The same
    // text therefore reads well into one type and gives an error for another, instead of wrapping
    // to -1.
    EXPECT_EQ(n.Get(&i), TEJ_QZ_ARCH_ERROR_NOT_NUMBER);
    ASSERT_EQ(n.Set("99999999999999999999"), 0);
    long long ll = 0;
    EXPECT_EQ(n.Get(&ll), TEJ_QZ_ARCH_ERROR_NOT_NUMBER);  // overflow reported
    JsonString s(&alloc.record);
    ASSERT_EQ(s.Set("hello"), 0);
    char buf[6];
    // "hello" has five letters, and the terminator makes six, so a buffer of 5 is refused.
    EXPECT_EQ(s.GetStr(buf, 5), TEJ_QZ_LIB_ERROR_BUFFER_SHORT);
    ASSERT_EQ(s.GetStr(buf, 6), 0);
    EXPECT_STREQ(buf, "hello");
    JsonArray arr(&alloc.record);
    JsonObject member(&alloc.record);
    ASSERT_EQ(member.SetField("k", "v", nullptr), 0);
    // The same member object is added three times and stays with the test, so the array holds
    // copies. Each copy can then have its own parent.
    for (int k = 0; k < 3; ++k) ASSERT_EQ(arr.AddItem(&member, nullptr), 0);
    JsonValue::Item item;
    EXPECT_EQ(arr.GetItem(-1, &item), TEJ_QZ_LIB_ERROR_NO_ELEMENT);
    EXPECT_EQ(arr.GetItem(3, &item), TEJ_QZ_LIB_ERROR_NO_ELEMENT);
    JsonValue* clone = arr.Clone(&alloc.record);
    ASSERT_NE(clone, nullptr);
    // The clone is a root of its own and has no parent, while the items in it point to the clone
    // and not to the source array.
    EXPECT_EQ(clone->GetParent(), nullptr);
    ASSERT_EQ(clone->GetItem(2, &item), 0);
    EXPECT_EQ(item.value->GetParent(), clone);
    EXPECT_STREQ(item.value->GetField("k")->GetStr(), "v");
    ASSERT_EQ(clone->SetBool(nullptr), 0);  // releases the array first
    EXPECT_EQ(clone->GetType(), JsonValue::TYPE_BOOL);
    delete clone;
    // The third allocation is the one refused, when part of the copy already exists. The live
    // count at the end shows whether that part was released.
    alloc.failAfter = 2;
    EXPECT_EQ(arr.Clone(&alloc.record), nullptr);  // partial copy released
    alloc.failAfter = -1;
  }
  EXPECT_EQ(alloc.live.load(), 0);
}

// ---- Builder and document parser ----

TEST(JsonDocument, BuilderWritesCompactTextAndChecksRoom) {
  qztest::CountingAllocator alloc;
  JsonObject obj(&alloc.record);
  ASSERT_EQ(obj.SetField("a", true, nullptr), 0);
  JsonNumber twelve(&alloc.record);
  twelve.Set("12");
  ASSERT_EQ(obj.SetField("b", &twelve, nullptr), 0);
  JsonArray c(&alloc.record);
  JsonString x(&alloc.record);
  x.Set("x");
  JsonNull null(&alloc.record);
  c.AddItem(&x, nullptr);
  c.AddItem(&null, nullptr);
  ASSERT_EQ(obj.SetField("c", &c, nullptr), 0);
  JsonDocBuilder builder(&obj);
  // The text has 32 characters, and the terminator makes 33. A buffer of 32 could take the
  // characters but not the terminator, so it is refused further down.
  EXPECT_EQ(builder.BuildBufSize(), 33u);
  char buf[40];
  unsigned length = 0;
  ASSERT_EQ(builder.Build(buf, 33, &length), 0);
  EXPECT_STREQ(buf, R"({"a":true,"b":12,"c":["x",null]})");
  EXPECT_EQ(length, 33u);
  EXPECT_EQ(builder.Build(buf, 32, &length), TEJ_QZ_LIB_ERROR_BUFFER_SHORT);
  JsonDocBuilder none(nullptr);
  EXPECT_EQ(none.Build(buf, sizeof buf, &length), TEJ_QZ_LIB_ERROR_INVALID);
  const char raw[] = {'a', '"', '/', '\n', 0x01, 0};
  ASSERT_EQ(JsonDocBuilder::EscapeJsonString(raw, buf, sizeof buf, &length), 0);
  EXPECT_STREQ(buf, "a\\\"\\/\\n\x01");
  // Counted out: a takes 1, the quote, the slash and the newline take 2 each, and the byte 0x01
  // stays as 1, which makes 8, plus the terminator. The byte 0x01 is written raw and not as an
  // escape.
  EXPECT_EQ(JsonDocBuilder::EscapeJsonStringBufSize(raw), 9u);
  EXPECT_EQ(JsonDocBuilder::EscapeJsonString(nullptr, buf, sizeof buf, &length), TEJ_QZ_LIB_ERROR_INVALID);
}

struct ChunkReader : StreamReader {
  std::string data;
  size_t pos = 0;
  size_t piece = 100;
  // Hands out at most piece bytes, even if the caller has more room, so a short read does not mean
  // the end. The end is a read of 0 bytes with the result 0. The handle is not used.
  int Read(Handle*, void* buf, unsigned size, unsigned* read) override {
    size_t n = std::min({piece, static_cast<size_t>(size), data.size() - pos});
    memcpy(buf, data.data() + pos, n);
    pos += n;
    *read = static_cast<unsigned>(n);
    return 0;
  }
};

TEST(JsonDocument, ParserBuildsTreesAndReadsStreamsToTheirEnd) {
  qztest::CountingAllocator alloc;
  {
    JsonDocParser parser(&alloc.record, qztest::anyNameDef());
    // The name o occurs twice. The second value takes the place of the first, so the nested object
    // built before has to be released, which the live count confirms at the end.
    ASSERT_EQ(parser.Parse(R"({"o":{"p":[1,"two"]},"o":3})", 28), 0);
    JsonValue* root = nullptr;
    ASSERT_EQ(parser.GetResult(&root), 0);
    // The first call gave the tree away, so a second one has nothing to return until another
    // document is parsed.
    EXPECT_EQ(parser.GetResult(&root), TEJ_QZ_LIB_ERROR_NO_DOCUMENT);
    char buf[64];
    JsonDocBuilder(root).Build(buf, sizeof buf, nullptr);
    EXPECT_STREQ(buf, R"({"o":3})");
    delete root;
    EXPECT_EQ(parser.Parse("12", 2), 0);
    EXPECT_EQ(parser.GetResult(&root), TEJ_QZ_LIB_ERROR_NO_DOCUMENT);
    ASSERT_EQ(parser.Parse("[1]", 3), 0);
    EXPECT_EQ(parser.Parse("[2]", 3), TEJ_QZ_LIB_ERROR_NO_DOCUMENT);  // first one not taken yet
    ASSERT_EQ(parser.GetResult(&root), 0);
    delete root;
    EXPECT_EQ(parser.Parse("[1,[2", 5), TEJ_QZ_UTIL_ERROR_SHORT);  // an incomplete document
  }
  {
    // A document far longer than the 2048-byte read buffer, read in pieces to its end.
    ChunkReader reader;
    reader.data = "[";
    // The document comes to 8891 bytes: 6890 digits, 1999 commas and the two brackets. That is 89
    // reads of up to 100 bytes each.
    for (int i = 0; i < 2000; ++i) reader.data += (i > 0 ? "," : "") + std::to_string(i);
    reader.data += "]";
    JsonDocParser parser(&alloc.record, qztest::anyNameDef());
    ASSERT_EQ(parser.Parse(nullptr, &reader), 0);
    JsonValue* root = nullptr;
    ASSERT_EQ(parser.GetResult(&root), 0);
    EXPECT_EQ(root->GetItemNum(), 2000);
    delete root;
    ChunkReader cut;
    // The first 5000 bytes end with the array still open. The stream ends without an error of its
    // own, so the parser has to notice that the document is unfinished.
    cut.data = reader.data.substr(0, 5000);
    JsonDocParser cutParser(&alloc.record, qztest::anyNameDef());
    EXPECT_EQ(cutParser.Parse(nullptr, &cut), TEJ_QZ_UTIL_ERROR_SHORT);
  }
  EXPECT_EQ(alloc.live.load(), 0);
}

// Overrides a single callback and leaves the others to the base class. A line in seen holds the
// depth, the table index, the name, the value type and the value as text.
struct ValuesOnly : JsonParser::EventHandler {
  std::vector<std::string> seen;
  int onObjectValue(unsigned depth, unsigned index, const char* name, JsonParser::ValueType type,
                    const char* value) override {
    seen.push_back(std::to_string(depth) + ":" + std::to_string(index) + ":" + name + ":" + std::to_string(type) +
                   ":" + value);
    return 0;
  }
};

TEST(JsonDocument, HandlerWithOnlyObjectValues) {
  qztest::CountingAllocator alloc;
  JsonParser parser(&alloc.record);
  ValuesOnly handler;
  ASSERT_EQ(parser.Init(tokenDef(), &handler), 0);
  std::string doc = R"({"access_token":"abc","info":{"x":1},"expires_in":60,"other":[1]})";
  // The first 20 bytes end just after abc, before the closing quote. The value can be reported
  // only by the second call, so the parser has to keep it in between.
  ASSERT_EQ(parser.Parse(doc.data(), 20), 0);
  ASSERT_EQ(parser.Parse(doc.data() + 20, static_cast<unsigned>(doc.size() - 20)), 0);
  EXPECT_TRUE(parser.IsComplete());
  // The object under info is a listed container, not a plain value, so it does not reach this
  // handler, and other is not in the table. The number arrives as the text 60 with type 3.
  EXPECT_EQ(handler.seen, (std::vector<std::string>{"1:0:access_token:4:abc", "1:1:expires_in:3:60"}));
}

}  // namespace
