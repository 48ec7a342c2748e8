// The parser: accepted and refused texts, number types, strings and code points, repeated
// names, parsing into existing values, nesting bound, providers, files and memory
// exhaustion. Every table runs over the memory form and over a byte-at-a-time provider.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "host/path.h"
#include "json_fixture.h"

using namespace tej::Json;
using jsontest::hex;
using jsontest::JsonTest;
using jsontest::toStd;

namespace {

// State behind provideText. pos counts the bytes handed over and runs on past the end of the text,
// so failAt may equal text->size() to make the request after the last byte fail.
struct TextCursor {
  const std::string* text;
  size_t pos;
  size_t failAt;  // the provider fails when asked for this byte (npos: never)
  int failure;
};

// A positive end of input has no code of its own here: past the last byte the call still returns 0
// and leaves ch untouched, so the caller sees the end only as an unchanged ch. The cast through
// unsigned char keeps bytes from 0x80 up non-negative; a raw 0xFF would otherwise arrive as -1,
// which is what getChar gives at the end.
int provideText(int& ch, void* user) {
  auto* c = static_cast<TextCursor*>(user);
  if (c->pos == c->failAt) return c->failure;
  if (c->pos < c->text->size()) ch = static_cast<unsigned char>((*c->text)[c->pos]);
  ++c->pos;
  return 0;
}

enum class Via { kMemory, kProvider };

// Runs one text through the source under test. Neither way clears v first, so a caller that reuses
// a Value gets the continuing behaviour that ParsingIntoAnExistingValueContinuesIt checks.
int parseVia(Via via, Value& v, const std::string& text) {
  if (via == Via::kMemory) return Parser::parse(v, text.data(), static_cast<uint32_t>(text.size()));
  TextCursor cursor{&text, 0, std::string::npos, 0};
  return Parser::parse(v, &provideText, &cursor);
}

class ParserTest : public JsonTest, public ::testing::WithParamInterface<Via> {};

// Each TEST_P of ParserTest runs once per source, and the lambda supplies the readable suffix of
// the test name. The TEST_F cases stand outside this and run once.
INSTANTIATE_TEST_SUITE_P(Sources, ParserTest, ::testing::Values(Via::kMemory, Via::kProvider),
                         [](const auto& info) { return info.param == Via::kMemory ? "Memory" : "Provider"; });

}  // namespace

// A number is read as the longest run of digits, signs, points and exponent letters, then typed. A
// leading minus gives a signed integer; a point, exponent letter or later sign gives a real read
// as strtod does. So "1-2" is real 1.0, "--5" is real 0.0 because strtod converts nothing, and
// "-Infinity" is integer 0 because the run ends after the minus. Magnitudes of 2^64, or 2^63 with
// a minus, become reals as well.
TEST_P(ParserTest, NumbersKeepTheirIntegerNature) {
  struct Case {
    const char* text;
    ValueType type;
    const char* written;
  } cases[] = {
      {"0", kValueTypeUInteger, "0"},
      {"5", kValueTypeUInteger, "5"},
      {"-0", kValueTypeInteger, "0"},
      {"-5", kValueTypeInteger, "-5"},
      {"5.0", kValueTypeReal, "5.0"},
      {"1e3", kValueTypeReal, "1000.0"},
      {"1E3", kValueTypeReal, "1000.0"},
      {"1e+3", kValueTypeReal, "1000.0"},
      {"18446744073709551615", kValueTypeUInteger, "18446744073709551615"},
      {"18446744073709551616", kValueTypeReal, "18446744073709551616.0"},
      {"99999999999999999999999", kValueTypeReal, "1e+23"},
      {"-9223372036854775807", kValueTypeInteger, "-9223372036854775807"},
      {"-9223372036854775808", kValueTypeReal, "-9223372036854775808.0"},
      {"-", kValueTypeInteger, "0"},
      {"007", kValueTypeUInteger, "7"},
      {"1.2.3", kValueTypeReal, "1.2"},
      {"1e", kValueTypeReal, "1.0"},
      {"1-2", kValueTypeReal, "1.0"},
      {"--5", kValueTypeReal, "0.0"},
      {"-.5", kValueTypeReal, "-0.5"},
      {"0.1", kValueTypeReal, "0.1"},
      {"1e-7", kValueTypeReal, "1e-07"},
      {"1e400", kValueTypeReal, "1e999"},
      {"-1e400", kValueTypeReal, "-1e999"},
      {"1e-400", kValueTypeReal, "0.0"},
      {"-1e-400", kValueTypeReal, "-0.0"},
      {"4.9e-324", kValueTypeReal, "5e-324"},
      {"12abc", kValueTypeUInteger, "12"},
      {"-Infinity", kValueTypeInteger, "0"},
      // Digit runs of eight and more, ending at the end of the text or at another byte.
      {"12345678", kValueTypeUInteger, "12345678"},
      {"1234567890123456", kValueTypeUInteger, "1234567890123456"},
      {"-12345678901234567", kValueTypeInteger, "-12345678901234567"},
      {"12345678]", kValueTypeUInteger, "12345678"},
      {"1234567a90", kValueTypeUInteger, "1234567"},
      {"00000000000000000000000042", kValueTypeUInteger, "42"},
      {"18446744073699999999", kValueTypeUInteger, "18446744073699999999"},
      {"18446744073709551615.5", kValueTypeReal, "18446744073709551616.0"},
      {"0.12345678", kValueTypeReal, "0.12345678"},
      {"0.1234567890123456e2", kValueTypeReal, "12.34567890123456"},
  };
  for (const Case& c : cases) {
    Value v;
    ASSERT_EQ(parseVia(GetParam(), v, c.text), 0) << c.text;
    EXPECT_EQ(v.getType(), c.type) << c.text;
    EXPECT_EQ(write(v), c.written) << c.text;
  }
}

// Checks the stored numbers themselves rather than their written form. One Value serves all four
// parses because a number replaces what was there; "1e400" is held as infinity, which the table
// above sees written as 1e999.
TEST_P(ParserTest, NumberPayloads) {
  Value v;
  ASSERT_EQ(parseVia(GetParam(), v, "18446744073709551615"), 0);
  EXPECT_EQ(v.getUInteger(), 18446744073709551615ull);
  ASSERT_EQ(parseVia(GetParam(), v, "-9223372036854775807"), 0);
  EXPECT_EQ(v.getInteger(), -9223372036854775807ll);
  ASSERT_EQ(parseVia(GetParam(), v, "1e3"), 0);
  EXPECT_EQ(v.getReal(), 1000.0);
  ASSERT_EQ(parseVia(GetParam(), v, "1e400"), 0);
  EXPECT_TRUE(std::isinf(v.getReal()));
}

// Parsing stops once the first value is complete, so "[1] xyz" succeeds and the rest is left
// unread. Space, tab, carriage return and line feed count as blanks, form feed and vertical tab do
// not. Raw control characters in a string are refused, yet 0x7f is accepted and written back as an
// escape. Members come out ordered by name, whatever their order in the text.
TEST_P(ParserTest, AcceptsAndRefusesTexts) {
  struct Case {
    const char* text;
    const char* result;  // the written value, or the error code
  } cases[] = {
      {"[1] xyz", "[1]"},
      {"{} {", "{}"},
      {"true false", "true"},
      {" \t\r\n[ 1 , 2 ]", "[1,2]"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[[],{},\"\",null,true,false]", "[[],{},\"\",null,true,false]"},
      {"{\"b\":1,\"a\":2}", "{\"a\":2,\"b\":1}"},
      {"", "0x80848101"},
      {"   ", "0x80848101"},
      {"[1", "0x80848101"},
      {"[1,]", "0x80848101"},
      {"[,1]", "0x80848101"},
      {"[1 2]", "0x80848101"},
      {"{\"a\" 1}", "0x80848101"},
      {"{\"a\":1,}", "0x80848101"},
      {"{a:1}", "0x80848101"},
      {"{\"a\":}", "0x80848101"},
      {"\"abc", "0x80848101"},
      {"\f1", "0x80848101"},
      {"\v1", "0x80848101"},
      {"tru", "0x80848101"},
      {"nul", "0x80848101"},
      {"True", "0x80848101"},
      {"+1", "0x80848101"},
      {".5", "0x80848101"},
      {"'a'", "0x80848101"},
      {"\"a\tb\"", "0x80848101"},
      {"\"a\nb\"", "0x80848101"},
      {"\"\\x\"", "0x80848101"},
      {"\"\\u12\"", "0x80848101"},
      {"\"\\u12g4\"", "0x80848101"},
      {"\"\\", "0x80848101"},
      {"\"a\x7f\"", "\"a\\u007f\""},
  };
  for (const Case& c : cases) {
    Value v;
    int r = parseVia(GetParam(), v, c.text);
    std::string got = r == 0 ? write(v) : hex(r);
    EXPECT_EQ(got, c.result) << "text: " << c.text;
  }
}

// Escapes become UTF-8, and a surrogate pair becomes one code point: for d83d de00, 0x3d shifted
// left by 10 is 0xf400, plus 0x200 and 0x10000 gives 0x1f600, four bytes. A high half without a
// low half right after it, or a low half alone, is a syntax error. Raw bytes such as 0xFF 0x80
// pass through without a UTF-8 check.
TEST_P(ParserTest, StringEscapesAndCodePoints) {
  struct Case {
    const char* text;
    std::string bytes;  // the string's bytes, or "error"
  } cases[] = {
      {"\"\\u00e9\"", "\xC3\xA9"},
      {"\"\\u00E9\"", "\xC3\xA9"},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},
      {"\"\\u0041\\u07ff\\u0800\\uffff\"", "A\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {"\"\\udbff\\udfff\"", "\xF4\x8F\xBF\xBF"},
      {"\"a\\u0000b\"", std::string("a\0b", 3)},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
      {"\"\xC3\xA9\xFF\x80\"", "\xC3\xA9\xFF\x80"},
      {"\"\\ude00\"", "error"},
      {"\"\\ud83d\"", "error"},
      {"\"\\ud83dx\"", "error"},
      {"\"\\ud83d\\n\"", "error"},
      {"\"\\ud83d\\u0041\"", "error"},
      {"\"\\ud83d\\ud83d\"", "error"},
  };
  for (const Case& c : cases) {
    Value v;
    int r = parseVia(GetParam(), v, c.text);
    if (c.bytes == "error") {
      EXPECT_EQ(r, kErrorSyntax) << c.text;
    } else {
      ASSERT_EQ(r, 0) << c.text;
      EXPECT_EQ(toStd(v.getString()), c.bytes) << c.text;
    }
  }
}

// A second occurrence of a name is parsed into the member that already exists. Strings and arrays
// append, objects merge member by member (so the inner "y" becomes "p" plus "q"), and numbers or a
// value of another type replace the old one.
TEST_P(ParserTest, RepeatedNamesContinueTheMember) {
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      {"{\"a\":\"x\",\"a\":\"y\"}", "{\"a\":\"xy\"}"},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"{\"a\":[1],\"a\":[2,3]}", "{\"a\":[1,2,3]}"},
      {"{\"a\":{\"x\":1,\"y\":\"p\"},\"a\":{\"y\":\"q\",\"z\":3}}", "{\"a\":{\"x\":1,\"y\":\"pq\",\"z\":3}}"},
      {"{\"a\":\"x\",\"a\":5}", "{\"a\":5}"},
      {"{\"a\":[1],\"a\":\"s\"}", "{\"a\":\"s\"}"},
      {"{\"a\":{\"k\":1},\"a\":null}", "{\"a\":null}"},
  };
  for (const Case& c : cases) {
    Value v;
    ASSERT_EQ(parseVia(GetParam(), v, c.text), 0) << c.text;
    EXPECT_EQ(write(v), c.written) << c.text;
  }
}

// The same rule as for repeated names, applied to the target of the parse itself. Code that wants
// only the new text's value must therefore clear the target or use a fresh one.
TEST_P(ParserTest, ParsingIntoAnExistingValueContinuesIt) {
  struct Case {
    const char* first;
    const char* second;
    const char* written;
  } cases[] = {
      {"\"ab\"", "\"cd\"", "\"abcd\""},
      {"[1]", "[2]", "[1,2]"},
      {"{\"a\":1}", "{\"b\":2}", "{\"a\":1,\"b\":2}"},
      {"[1]", "{\"b\":2}", "{\"b\":2}"},
      {"\"ab\"", "7", "7"},
      {"[1]", "[2", "[1,2]"},  // the failure keeps what was read
  };
  for (const Case& c : cases) {
    Value v;
    ASSERT_EQ(parseVia(GetParam(), v, c.first), 0);
    // The result is left unchecked because the last case is meant to fail; the written value is
    // what counts in every row.
    parseVia(GetParam(), v, c.second);
    EXPECT_EQ(write(v), c.written) << c.first << " then " << c.second;
  }
}

// After a syntax error the partial tree stays, down to the characters of an unfinished string. The
// member "k" exists as null because it is created before its value is read. Running out of memory
// is handled differently: OutOfMemoryClearsTheTarget expects a null target.
TEST_P(ParserTest, FailureKeepsWhatWasRead) {
  Value v;
  EXPECT_EQ(parseVia(GetParam(), v, "{\"a\":[1,2],\"b\":\"xy"), kErrorSyntax);
  EXPECT_EQ(write(v), "{\"a\":[1,2],\"b\":\"xy\"}");
  Value w;
  EXPECT_EQ(parseVia(GetParam(), w, "[1,{\"k\":tru"), kErrorSyntax);
  EXPECT_EQ(write(w), "[1,{\"k\":null}]");
}

// Descendants at every depth tested reach v as their root straight after the parse, without a
// write in between. Only the root takes a null-access callback; a child answers kErrorNotRoot.
TEST_P(ParserTest, ParsedTreeIsRootedWithParentLinks) {
  Value v;
  ASSERT_EQ(parseVia(GetParam(), v, "{\"a\":[1,{\"b\":true}]}"), 0);
  const Value& a = v["a"];
  EXPECT_EQ(&a.getRoot(), &v);
  EXPECT_EQ(&a[1]["b"].getRoot(), &v);
  EXPECT_EQ(v.setNullAccessCallBack(nullptr, nullptr), 0);
  // The cast only removes the const of the reference; v itself is not const, so the call is well
  // defined.
  EXPECT_EQ(const_cast<Value&>(a).setNullAccessCallBack(nullptr, nullptr), kErrorNotRoot);
}

TEST_P(ParserTest, NestingIsBounded) {
  // Builds depth containers around inner: depth 2 gives [[1]], or {"k":{"k":1}} for objects, where
  // each level needs a name before the next one opens.
  auto nested = [](int depth, char open, char close, const char* inner) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += (open == '{') ? std::string("{\"k\":") : std::string(1, open);
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  Value v;
  EXPECT_EQ(parseVia(GetParam(), v, nested(Parser::kMaxDepth, '[', ']', "1")), 0);
  // Cleared between parses, since a further array would otherwise be appended to the one left
  // over, even to one left by a failed parse.
  v.clear();
  EXPECT_EQ(parseVia(GetParam(), v, nested(Parser::kMaxDepth + 1, '[', ']', "1")), kErrorSyntax);
  v.clear();
  EXPECT_EQ(parseVia(GetParam(), v, nested(Parser::kMaxDepth, '{', '}', "1")), 0);
  v.clear();
  EXPECT_EQ(parseVia(GetParam(), v, nested(Parser::kMaxDepth + 1, '{', '}', "1")), kErrorSyntax);
  v.clear();
  EXPECT_EQ(parseVia(GetParam(), v, std::string(100000, '[')), kErrorSyntax);
  v.clear();
  // Depth counts open containers only, so a long flat run is fine.
  std::string wide = "[";
  for (int i = 0; i < 5000; ++i) wide += "[],";
  wide += "[]]";
  EXPECT_EQ(parseVia(GetParam(), v, wide), 0);
  // The loop adds 5000 empty arrays and the closing text one more; no more than two containers are
  // open at any time.
  EXPECT_EQ(v.count(), 5001u);
}

// Fails the provider at each byte in turn. The object is complete only with its last byte, so
// every position interrupts the parse, and the provider's own code must come back unchanged
// instead of as a syntax error.
TEST_F(JsonTest, ProviderFailurePassesThrough) {
  const std::string text = "{\"a\":[1,2,3],\"b\":\"text\"}";
  for (size_t at = 0; at < text.size(); ++at) {
    TextCursor cursor{&text, 0, at, -77};
    Value v;
    EXPECT_EQ(Parser::parse(v, &provideText, &cursor), -77) << at;
    EXPECT_EQ(cursor.pos, at) << "the provider was asked again after it failed";
  }
  // A failure after the value was complete is not read.
  const std::string done = "[1]";
  // The text takes positions 0 to 2, so failing at 3 hits only a parser that asks for a byte
  // beyond the closing bracket.
  TextCursor cursor{&done, 0, 3, -77};
  Value v;
  EXPECT_EQ(Parser::parse(v, &provideText, &cursor), 0);
}

// The casts choose between the overloads for text and for a provider. A null text is a syntax
// error whatever its length, while a null provider is an invalid parameter.
TEST_F(JsonTest, MemoryFormEdges) {
  Value v;
  EXPECT_EQ(Parser::parse(v, static_cast<const char*>(nullptr), 0), kErrorSyntax);
  EXPECT_EQ(Parser::parse(v, static_cast<const char*>(nullptr), 5), kErrorSyntax);
  EXPECT_EQ(Parser::parse(v, static_cast<DataProvider>(nullptr), nullptr), kErrorInvalidParameter);
  // The length bounds the text; no terminating zero is needed or read.
  const char text[] = {'[', '1', '2', ']'};
  // With length 3 the parser sees "[12" and must fail although the bracket follows in memory. The
  // partial array is then cleared, or the next parse would give [12,12].
  EXPECT_EQ(Parser::parse(v, text, 3), kErrorSyntax);
  v.clear();
  EXPECT_EQ(Parser::parse(v, text, 4), 0);
  EXPECT_EQ(write(v), "[12]");
}

// expect skips blanks and puts a differing character back, so 'x' is still there after 'y' was
// refused. match keeps what it matched before the difference: "tx" consumes the 't' and puts back
// only the 'r'. The end of input reads as -1 with the result still 0, which sets it apart from a
// failure.
TEST_F(JsonTest, InputStreamOperations) {
  const std::string text = " \t x[\"tr\"]";
  TextCursor cursor{&text, 0, std::string::npos, 0};
  InputStream in(&provideText, &cursor);
  EXPECT_FALSE(in.expect('y'));
  EXPECT_TRUE(in.expect('x'));
  EXPECT_TRUE(in.expect('['));
  EXPECT_EQ(in.getChar(), '"');
  EXPECT_FALSE(in.match("tx"));
  EXPECT_EQ(in.getChar(), 'r');  // the differing character was put back
  in.unGetChar();
  EXPECT_EQ(in.getChar(), 'r');
  EXPECT_TRUE(in.match("\"]"));
  EXPECT_EQ(in.getChar(), -1);
  EXPECT_EQ(in.getResult(), 0);

  const std::string failing = "ab";
  // The provider fails on the second byte. Its code stays readable through getResult, and match
  // then reports false even for the character the text holds there.
  TextCursor bad{&failing, 0, 1, -9};
  InputStream in2(&provideText, &bad);
  EXPECT_EQ(in2.getChar(), 'a');
  in2.getChar();
  EXPECT_EQ(in2.getResult(), -9);
  EXPECT_FALSE(in2.match("b"));
}

// All three forms check that the library is started before they touch their input: the provider
// gets a null cursor here, which it would dereference if it were called.
TEST_F(JsonTest, NotStartedLibraryRefusesToParse) {
  m_init.terminate();
  Value v;
  EXPECT_EQ(Parser::parse(v, "1", 1), kErrorNotInitialized);
  EXPECT_EQ(Parser::parse(v, &provideText, nullptr), kErrorNotInitialized);
  EXPECT_EQ(Parser::parse(v, "/user/a.json"), kErrorNotInitialized);
  InitParameter param;
  param.allocator = &m_alloc;
  param.fileBufferSize = 512;
  ASSERT_EQ(m_init.initialize(&param), 0);
  // The library was started anew with other parameters, so the count of live allocations to
  // compare with is taken again.
  m_baseline = m_alloc.live();
}

// Every allocation of a parse, in turn, runs out: the result is out-of-memory, the
// target is null and nothing leaks; once enough allocations succeed the parse does too.
TEST_P(ParserTest, OutOfMemoryClearsTheTarget) {
  // Mixes long and short strings, nested containers, escapes and each number type, so that the
  // failing allocation falls at many different stages of the parse.
  const std::string text =
      "{\"name\":\"a string longer than the short-string buffer\",\"list\":[1,-2,3.5,\"x\",[[]],{\"k\":null}],"
      "\"esc\\u00e9\":\"\\ud83d\\ude00 and more text to make it long\",\"n\":{\"deep\":{\"er\":[true,false]}}}";
  bool succeeded = false;
  // n is the number of allocations allowed before one fails. The loop ends at the first n that
  // suffices; the bound of 200 keeps it finite, and the check after it fails if no parse got
  // through.
  for (long n = 0; n < 200 && !succeeded; ++n) {
    Value v;
    ASSERT_EQ(parseVia(GetParam(), v, "[\"old\"]"), 0);
    uint64_t liveBefore = m_alloc.live();
    m_alloc.failAfter(n);
    int r = parseVia(GetParam(), v, text);
    // Failing is switched off before anything else runs, so that write and the checks can
    // allocate.
    m_alloc.failAfter(-1);
    if (r == 0) {
      succeeded = true;
      EXPECT_EQ(write(v),
                "{\"esc\xC3\xA9\":\"\xF0\x9F\x98\x80 and more text to make it long\",\"list\":[1,-2,3.5,\"x\",[[]],{\"k\":"
                "null}],\"n\":{\"deep\":{\"er\":[true,false]}},\"name\":\"a string longer than the short-string "
                "buffer\"}");
    } else {
      ASSERT_EQ(r, kErrorNoMemory) << n;
      EXPECT_EQ(v.getType(), kValueTypeNull) << n;
      EXPECT_LT(m_alloc.live(), liveBefore) << n;  // the old array went too
    }
  }
  EXPECT_TRUE(succeeded);
}

TEST_F(JsonTest, TinyHeapGivesOutOfMemory) {
  Value v;
  // The 100 strings hold 1690 characters in all, far more than the 600 bytes left, so the parse
  // must run out partway through the array.
  m_alloc.limitBytes(m_alloc.used() + 600);
  std::string text = "[";
  for (int i = 0; i < 100; ++i) text += "\"element number " + std::to_string(i) + "\",";
  text += "0]";
  EXPECT_EQ(parse(v, text), kErrorNoMemory);
  m_alloc.limitBytes(0);
  EXPECT_EQ(v.getType(), kValueTypeNull);
}

// Number texts read as the integer rules or as strtod says, byte for byte.
TEST_F(JsonTest, NumberTextsMatchTheReferenceRules) {
  std::mt19937 rng(12345);
  const char alphabet[] = "0123456789+-.eE";
  for (int i = 0; i < 20000; ++i) {
    // The first character is a minus or a digit, because a text starting with a plus or a point is
    // refused. Up to 23 characters from the whole number alphabet follow, which makes malformed
    // runs common.
    std::string s(1, "-0123456789"[rng() % 11]);
    size_t len = rng() % 24;
    for (size_t k = 0; k < len; ++k) s += alphabet[rng() % 15];
    Value v;
    ASSERT_EQ(parse(v, s), 0) << s;
    bool real = s.find_first_of("+.eE") != std::string::npos || s.find('-', 1) != std::string::npos;
    bool neg = s[0] == '-';
    if (!real) {
      // strtoull sets errno on overflow but does not reset it on success, so an old ERANGE would
      // be taken for this text's.
      errno = 0;
      const char* digits = s.c_str() + (neg ? 1 : 0);
      // A lone minus has no digits and counts as magnitude 0, matching the integer 0 expected for
      // "-" in the table of number types.
      unsigned long long mag = *digits ? std::strtoull(digits, nullptr, 10) : 0;
      bool overflow = errno == ERANGE;
      if (!overflow && !(neg && mag >= (1ull << 63))) {
        EXPECT_EQ(v.getType(), neg ? kValueTypeInteger : kValueTypeUInteger) << s;
        // Compares the 64 bits for both signs: for "-5", 0 - 5 wraps to 18446744073709551611, the
        // unsigned view of the stored -5.
        EXPECT_EQ(v.getUInteger(), neg ? 0 - mag : mag) << s;
        continue;
      }
    }
    ASSERT_EQ(v.getType(), kValueTypeReal) << s;
    double expected = std::strtod(s.c_str(), nullptr);
    // Compares bytes because == would let 0.0 pass for -0.0, which texts such as "-0e1" must keep
    // apart.
    EXPECT_EQ(std::memcmp(&expected, &v.getReal(), sizeof(double)), 0) << s << " " << v.getReal() << " vs " << expected;
  }
}

// Gives each test a directory of its own process and makes it the host root, so the path
// "/user/a.json" names the file "user/a.json" below it. The base fixture is set up first and torn
// down last.
class FileParseTest : public JsonTest {
 protected:
  void SetUp() override {
    JsonTest::SetUp();
    m_dir = std::filesystem::temp_directory_path() / ("oxa_json_file_" + std::to_string(::getpid()));
    std::filesystem::create_directories(m_dir / "user");
    host::setRoot(m_dir.string());
  }
  void TearDown() override {
    std::filesystem::remove_all(m_dir);
    JsonTest::TearDown();
  }
  void put(const char* name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // parse opens it; binary mode keeps the bytes as given.
    std::ofstream(m_dir / "user" / name, std::ios::binary) << text;
  }
  std::filesystem::path m_dir;
};

TEST_F(FileParseTest, ParsesFilesBelowTheHostRoot) {
  std::string big = "[";
  // Makes 300 objects, and the closing null is element 301. The text comes to 7996 bytes; its row
  // leaves result empty, which selects the count check instead of a comparison of the written
  // form.
  for (int i = 0; i < 300; ++i) big += "{\"i\":" + std::to_string(i) + ",\"s\":\"abcdefghij\"},";
  big += "null]";
  struct Case {
    const char* name;
    std::string text;
    std::string result;
  } cases[] = {
      {"a.json", "{\"b\":[1,2],\"a\":\"x\"}", "{\"a\":\"x\",\"b\":[1,2]}"},
      {"num.json", "123", "123"},
      {"open.json", "[1", "0x80848101"},
      {"string.json", "\"abc", "0x80848101"},
      {"empty.json", "", "0x80848101"},
      {"big.json", big, ""},
  };
  for (const Case& c : cases) {
    put(c.name, c.text);
    Value v;
    int r = Parser::parse(v, (std::string("/user/") + c.name).c_str());
    std::string got = r == 0 ? write(v) : hex(r);
    if (c.result.empty()) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(v.count(), 301u);
    } else {
      EXPECT_EQ(got, c.result) << c.name;
    }
  }
}

// Goes through the failures in the order a file parse can meet them: a path that cannot be opened,
// a null path, no buffer configured, and a buffer too large for the heap. The buffer size is a
// start parameter, so each change needs terminate and initialize.
TEST_F(FileParseTest, FileFailures) {
  Value v;
  EXPECT_EQ(Parser::parse(v, "/user/missing.json"), kErrorFileOpen);
  EXPECT_EQ(Parser::parse(v, static_cast<const char*>(nullptr)), kErrorFileOpen);
  m_init.terminate();
  InitParameter param;
  param.allocator = &m_alloc;
  param.fileBufferSize = 0;
  ASSERT_EQ(m_init.initialize(&param), 0);
  put("a.json", "[1]");
  uint64_t before = m_alloc.allocations();
  EXPECT_EQ(Parser::parse(v, "/user/a.json"), kErrorNoFileBuffer);
  // With a buffer size of 0 the parse must give up before it allocates anything, although the file
  // exists.
  EXPECT_EQ(m_alloc.allocations(), before);
  m_init.terminate();
  param.fileBufferSize = 1u << 30;
  ASSERT_EQ(m_init.initialize(&param), 0);
  // Set only after initialize has succeeded: the 1 GiB buffer cannot fit under a 1 MiB limit, and
  // it is the parse that reports the shortage.
  m_alloc.limitBytes(1u << 20);
  EXPECT_EQ(Parser::parse(v, "/user/a.json"), kErrorNoMemory);
  m_alloc.limitBytes(0);
  m_baseline = m_alloc.live();
}
