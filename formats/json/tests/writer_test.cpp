// The writer: compact text, escaping, number forms, the flush callback and the roots it
// makes; and the short text form.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "json_fixture.h"

using namespace tej::Json;
using jsontest::JsonTest;
using jsontest::lib;
using jsontest::toStd;

namespace {

std::string shortForm(const Value& v) {
  String s;
  v.toString(s);
  return toStd(s);
}

struct FlushLog {
  std::vector<std::string> seen;
  int failAt = -1;      // call index that returns failResult
  int failResult = 0;
  int lastResult = 0;   // result of every other call
};

int logFlush(String& out, void* user) {
  auto* log = static_cast<FlushLog*>(user);
  int index = static_cast<int>(log->seen.size());
  log->seen.push_back(toStd(out));
  return index == log->failAt ? log->failResult : log->lastResult;
}

// Drains the output at every call, as a caller streaming a large document would.
int drain(String& out, void* user) {
  static_cast<std::string*>(user)->append(out.data(), out.size());
  out.clear();
  return 0;
}

}  // namespace

TEST_F(JsonTest, WritesCompactTextInNameOrder) {
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      {" [ 1 , [ ] , { } ] ", "[1,[],{}]"},
      {"{\"z\":1,\"a\":{\"y\":[true,false,null],\"b\":\"\"}}", "{\"a\":{\"b\":\"\",\"y\":[true,false,null]},\"z\":1}"},
      {"{\"b\":1,\"a\":2,\"aa\":3,\"\":4}", "{\"\":4,\"a\":2,\"aa\":3,\"b\":1}"},
      {"{\"\xC3\xA9\":1,\"z\":2,\"\\u0001\":3}", "{\"\\u0001\":3,\"z\":2,\"\xC3\xA9\":1}"},
      {"[18446744073709551615,-1,-9223372036854775807]", "[18446744073709551615,-1,-9223372036854775807]"},
  };
  for (const Case& c : cases) EXPECT_EQ(roundTrip(c.text), c.written) << c.text;
}

TEST_F(JsonTest, EscapesStringsAndNames) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  Value v(lib(all));
  std::string expected = "\"";
  for (int b = 0; b < 256; ++b) {
    char buf[8];
    switch (b) {
      case 0x08: expected += "\\b"; break;
      case 0x09: expected += "\\t"; break;
      case 0x0A: expected += "\\n"; break;
      case 0x0C: expected += "\\f"; break;
      case 0x0D: expected += "\\r"; break;
      case '"': expected += "\\\""; break;
      case '/': expected += "\\/"; break;
      case '\\': expected += "\\\\"; break;
      default:
        if (b < 0x20 || b == 0x7F) {
          std::snprintf(buf, sizeof(buf), "\\u%04x", b);
          expected += buf;
        } else {
          expected.push_back(static_cast<char>(b));
        }
    }
  }
  expected += "\"";
  EXPECT_EQ(write(v), expected);
  // Names are escaped the same way.
  EXPECT_EQ(roundTrip("{\"a/b\\\"\\u000b\":0}"), "{\"a\\/b\\\"\\u000b\":0}");
  // A long plain run and escapes around it.
  std::string longText(1000, 'x');
  EXPECT_EQ(roundTrip("\"\\n" + longText + "/\""), "\"\\n" + longText + "\\/\"");
}

TEST_F(JsonTest, RealsWriteTheShortestTextThatReadsBack) {
  struct Case {
    double value;
    const char* written;
    const char* shortText;
  } cases[] = {
      {0.1, "0.1", "0.1"},
      {1e-7, "1e-07", "1e-07"},
      {3.0, "3.0", "3"},
      {2.5, "2.5", "2.5"},
      {-0.0, "-0.0", "-0"},
      {0.0, "0.0", "0"},
      {1e22, "1e+22", "1e+22"},
      {1e300, "1e+300", "1e+300"},
      {123456.789, "123456.789", "123456.789"},
      {5e-324, "5e-324", "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "1e999", "inf"},
      {-std::numeric_limits<double>::infinity(), "-1e999", "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "null", "nan"},
  };
  for (const Case& c : cases) {
    Value v(c.value);
    std::string text = write(v);
    EXPECT_EQ(text, c.written) << c.value;
    EXPECT_EQ(shortForm(v), c.shortText) << c.value;
    if (std::isnan(c.value)) continue;
    Value back;
    ASSERT_EQ(parse(back, text), 0);
    ASSERT_EQ(back.getType(), kValueTypeReal) << text;
    EXPECT_EQ(std::memcmp(&back.getReal(), &c.value, sizeof(double)), 0) << text;
  }
}

TEST_F(JsonTest, ShortTextForms) {
  struct Case {
    const char* text;
    const char* shortText;
  } cases[] = {{"null", "null"},  {"true", "true"},        {"false", "false"},
               {"-12", "-12"},    {"18446744073709551615", "18446744073709551615"},
               {"\"a\\\"b\"", "a\"b"}, {"[1]", "array"},    {"{}", "object"}};
  for (const Case& c : cases) {
    Value v;
    ASSERT_EQ(parse(v, c.text), 0);
    EXPECT_EQ(shortForm(v), c.shortText) << c.text;
  }
  // The short form appends.
  String s = lib("x=");
  Value(5ll).toString(s);
  EXPECT_EQ(toStd(s), "x=5");
}

TEST_F(JsonTest, WritingAppendsAndRefusesWhenStopped) {
  String out = lib("prefix:");
  Value v(kValueTypeArray);
  EXPECT_EQ(v.serialize(out), 0);
  EXPECT_EQ(toStd(out), "prefix:[]");
}

TEST_F(JsonTest, CallbackSeesTheTextAtEachPoint) {
  Value v;
  ASSERT_EQ(parse(v, "[]"), 0);
  FlushLog log;
  String out;
  EXPECT_EQ(v.serialize(out, &logFlush, &log), 0);
  EXPECT_EQ(log.seen, (std::vector<std::string>{"[", "[]"}));

  Value doc;
  ASSERT_EQ(parse(doc, "{\"a\":[1,\"s\"],\"b\":{}}"), 0);
  FlushLog log2;
  String out2;
  EXPECT_EQ(doc.serialize(out2, &logFlush, &log2), 0);
  EXPECT_EQ(log2.seen, (std::vector<std::string>{"{", "{\"a\":[", "{\"a\":[1", "{\"a\":[1,\"s\"", "{\"a\":[1,\"s\"]",
                                                 "{\"a\":[1,\"s\"],\"b\":{", "{\"a\":[1,\"s\"],\"b\":{}",
                                                 "{\"a\":[1,\"s\"],\"b\":{}}"}));

  // A negative result stops at once; the text so far stays.
  FlushLog stop;
  stop.failAt = 2;
  stop.failResult = -5;
  String out3;
  EXPECT_EQ(doc.serialize(out3, &logFlush, &stop), -5);
  EXPECT_EQ(toStd(out3), "{\"a\":[1");
  // A positive result is passed through when it is the last.
  FlushLog positive;
  positive.lastResult = 3;
  String out4;
  EXPECT_EQ(doc.serialize(out4, &logFlush, &positive), 3);

  // A caller that drains the output gets the whole text piece by piece.
  std::string drained;
  String out5;
  std::string big = "[";
  for (int i = 0; i < 2000; ++i) big += "\"" + std::string(i % 50, 'q') + "\",";
  big += "0]";
  Value large;
  ASSERT_EQ(parse(large, big), 0);
  EXPECT_EQ(large.serialize(out5, &drain, &drained), 0);
  EXPECT_TRUE(out5.empty());
  EXPECT_EQ(drained, big);
}

TEST_F(JsonTest, WritingMakesRootsAndParentLinks) {
  // A tree built by code has no links until it is written.
  Value v(kValueTypeObject);
  (*v.referObject())[lib("inner")] = Value(kValueTypeArray);
  Value* inner = v.referValue(lib("inner"));
  inner->referArray()->push_back(Value(1ll));
  EXPECT_EQ(&(*inner)[0].getRoot(), &(*inner)[0]);
  EXPECT_EQ(v.setNullAccessCallBack(nullptr, nullptr), kErrorNotRoot);
  write(v);
  EXPECT_EQ(&(*inner)[0].getRoot(), &v);
  EXPECT_EQ(v.setNullAccessCallBack(nullptr, nullptr), 0);
  // Writing a member of a parsed tree makes it a root of its own.
  Value doc;
  ASSERT_EQ(parse(doc, "{\"m\":{\"k\":1}}"), 0);
  Value* m = doc.referValue(lib("m"));
  write(*m);
  EXPECT_EQ(&m->getRoot(), m);
  EXPECT_EQ(m->setNullAccessCallBack(nullptr, nullptr), 0);
  // Writing the whole tree again takes the member's root block away.
  write(doc);
  EXPECT_EQ(&m->getRoot(), &doc);
  EXPECT_EQ(m->setNullAccessCallBack(nullptr, nullptr), kErrorNotRoot);
}

TEST_F(JsonTest, OutOfMemoryLeavesTheWriter) {
  Value v;
  ASSERT_EQ(parse(v, "[\"a long string that needs its own block of memory\",1,2]"), 0);
  Value copy(v);  // not rooted: writing it needs a root block
  m_alloc.failAfter(0);
  String out;
  EXPECT_THROW(copy.serialize(out), int);
  m_alloc.failAfter(-1);
}

TEST(JsonWriterStopped, RefusesWhenTheLibraryIsStopped) {
  Value v;
  String out;
  EXPECT_EQ(v.serialize(out), kErrorNotInitialized);
  EXPECT_TRUE(out.empty());
}
