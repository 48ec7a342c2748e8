// The SAX driver and its tokenizer: what is reported and what is refused.
#include <gtest/gtest.h>

#include <string>

#include "event_recorder.h"
#include "xml/kvro_attr.h"
#include "xml/kvro_mem.h"
#include "xml/kvro_xml_parser.h"

namespace {

// One document with everything the driver should make of it. The result is part of the expected
// text, so events and return code are compared in one step, and {} as options means the defaults
// of ParseOptions.
struct Case {
  const char* name;
  std::string input;
  std::string expected;  // joined events and "=result"
  ParseOptions options;
};

// Both switches are needed: one covers references in text, the other those in attribute values,
// and the row using this has one of each.
ParseOptions noResolve() {
  ParseOptions o;
  o.resolveEntity = false;
  o.resolveAttributeEntity = false;
  return o;
}

ParseOptions skipping() {
  ParseOptions o;
  o.skipWhiteSpace = true;
  return o;
}

ParseOptions positions() {
  ParseOptions o;
  o.positions = true;
  return o;
}

// Carries the "=" already, so a row for a successful parse can simply append it after "end\n".
const std::string kOk = "=0x00000000";

// The skipped-text kinds come in pairs. A finished construct has the odd kind and its text
// includes the closing delimiter, as in K7 "p?>", K9, K11 and K5. One cut off by the end of input
// has the even kind below it, K6, K8, K10 or K4, and is followed by the error. In "x<y]]]>" only
// the last two brackets belong to the delimiter, so the third stays as content.
std::vector<Case> cases() {
  // References fail in two ways: malformed, overlong or too large ones also report their raw name
  // as E7 after the error, while &#0; and &#xD800; report the error alone. 4294967361 is 2^32 + 65
  // and must not wrap round to "A". A name may have 256 bytes; one of 300 is refused and reported
  // cut to 256. When white space is skipped, only the start of a run is affected: "  x  " gives "x
  // ", and the blank after &amp; stays because the run has already begun.
  return {
      {"quotes", "<a x='1' y=\"2\"/>", "start\n<a x=\"1\" y=\"2\">\n</a>\nend\n" + kOk, {}},
      {"attribute right after a value", "<a x='1'y='2'/>", "start\nF:0x80850013\n=0x80850013", {}},
      {"white space around = and before >", "<a x = '1' ></a>", "start\n<a x=\"1\">\n</a>\nend\n" + kOk, {}},
      {"white space between / and >", "<a/ >", "start\nF:0x80850013\n=0x80850013", {}},
      {"repeated attribute", "<a x='1' x='2'/>", "start\nF:0x8085002a\n=0x8085002a", {}},
      {"equals expected", "<a b c='1'/>", "start\nF:0x80850014\n=0x80850014", {}},
      {"quote expected", "<a b=1/>", "start\nF:0x80850019\n=0x80850019", {}},
      {"element declaration at top level", "<!ELEMENT a ANY><a/>", "start\nF:0x80850011\n=0x80850011", {}},
      {"character references", "<a>&#x41;&#65;&#xe9;&#x10000;</a>",
       "start\n<a>\nT:AA\xC3\xA9\xF0\x90\x80\x80\n</a>\nend\n" + kOk, {}},
      {"capital X", "<a>&#X41;</a>", "start\n<a>\nF:0x8085000b\nE7:#X41\n=0x8085000b", {}},
      {"reference to 0", "<a>&#0;</a>", "start\n<a>\nF:0x8085000b\n=0x8085000b", {}},
      {"reference to a surrogate", "<a>&#xD800;</a>", "start\n<a>\nF:0x8085000b\n=0x8085000b", {}},
      {"reference beyond the range", "<a>&#x110000;</a>", "start\n<a>\nF:0x8085000b\nE7:#x110000\n=0x8085000b", {}},
      {"reference that would wrap around", "<a>&#4294967361;</a>",
       "start\n<a>\nF:0x8085000b\nE7:#4294967361\n=0x8085000b", {}},
      {"reference without digits", "<a>&#;</a>", "start\n<a>\nF:0x8085000b\nE7:#\n=0x8085000b", {}},
      {"built-in entities", "<a>&amp;&lt;&gt;&quot;&apos;</a>", "start\n<a>\nT:&<>\"'\n</a>\nend\n" + kOk, {}},
      {"other named entity", "<a>x&foo;y</a>", "start\n<a>\nT:x\nE5:foo\nT:y\n</a>\nend\n" + kOk, {}},
      {"entity name too long", "<a>&" + std::string(300, 'n') + ";</a>",
       "start\n<a>\nF:0x8085000b\nE7:" + std::string(256, 'n') + "\n=0x8085000b", {}},
      {"entity name at the limit", "<a>&" + std::string(256, 'n') + ";</a>",
       "start\n<a>\nE5:" + std::string(256, 'n') + "\n</a>\nend\n" + kOk, {}},
      {"references left alone", "<a b='&amp;'>&amp;&#65;</a>", "start\n<a b=\"&amp;\">\nT:&amp;&#65;\n</a>\nend\n" + kOk,
       noResolve()},
      {"attribute references", "<a b='x&amp;y&#65;&z;&lt;'/>", "start\n<a b=\"x&yA&z;<\">\n</a>\nend\n" + kOk, {}},
      {"bad attribute reference", "<a b='&#0;'/>", "start\nF:0x8085000b\n=0x8085000b", {}},
      {"attribute ends inside a reference", "<a b='&amp'/>", "start\nF:0x80850015\n=0x80850015", {}},
      {"attribute value with < and >", "<a b='<x>'/>", "start\n<a b=\"<x>\">\n</a>\nend\n" + kOk, {}},
      {"document type with internal subset", "<!DOCTYPE a [<!ENTITY x \">\">]><a/>",
       "start\nK5: a [<!ENTITY x \">\">]>\n<a>\n</a>\nend\n" + kOk, {}},
      {"second document type", "<!DOCTYPE a><!DOCTYPE b><a/>", "start\nK5: a>\nF:0x80850011\n=0x80850011", {}},
      {"document type after a processing instruction", "<!DOCTYPE a><?p?><!DOCTYPE b><a/>",
       "start\nK5: a>\nK7:p?>\nK5: b>\n<a>\n</a>\nend\n" + kOk, {}},
      {"CDATA section with three ]", "<a><![CDATA[x<y]]]></a>", "start\n<a>\nK9:x<y]]]>\n</a>\nend\n" + kOk, {}},
      {"comment with three -", "<a><!-- c ---></a>", "start\n<a>\nK11: c --->\n</a>\nend\n" + kOk, {}},
      {"processing instruction with two ?", "<a><?p x?" "?></a>", "start\n<a>\nK7:p x?" "?>\n</a>\nend\n" + kOk, {}},
      {"ignorable white space", "<a>  <b/>  x  <c/> </a>", "start\n<a>\n<b>\n</b>\nT:x  \n<c>\n</c>\n</a>\nend\n" + kOk,
       skipping()},
      {"white space kept", "<a> <b/> </a>", "start\n<a>\nT: \n<b>\n</b>\nT: \n</a>\nend\n" + kOk, {}},
      {"white space after a reference", "<a>&amp; <b/></a>", "start\n<a>\nT:& \n<b>\n</b>\n</a>\nend\n" + kOk,
       skipping()},
      {"text after an empty root", "<a/>text<b/>", "start\n<a>\n</a>\nT:text\nF:0x80850026\n=0x80850026", {}},
      {"text after the root", "<a></a>text", "start\n<a>\n</a>\nF:0x80850011\n=0x80850011", {}},
      {"start tag after the root", "<a></a><b/>", "start\n<a>\n</a>\nF:0x80850011\n=0x80850011", {}},
      {"epilog", "<a></a> <?p?> <!--c--> ", "start\n<a>\n</a>\nK7:p?>\nK11:c-->\nend\n" + kOk, {}},
      {"only white space", "  \n ", "start\nF:0x80850027\n=0x80850027", {}},
      {"empty input", "", "start\nF:0x80850027\n=0x80850027", {}},
      {"open element at the end", "<a><b>", "start\n<a>\n<b>\nF:0x8085000a\n=0x8085000a", {}},
      {"end inside a start tag", "<a b='1", "start\nF:0x8085000a\n=0x8085000a", {}},
      {"end inside an end tag", "<a></a", "start\n<a>\nF:0x8085000a\n=0x8085000a", {}},
      {"end inside a processing instruction", "<a><?pi", "start\n<a>\nK6:pi\nF:0x80850025\n=0x80850025", {}},
      {"end inside a comment", "<a><!--x", "start\n<a>\nK10:x\nF:0x80850016\n=0x80850016", {}},
      {"end inside a CDATA section", "<a><![CDATA[x", "start\n<a>\nK8:x\nF:0x80850017\n=0x80850017", {}},
      {"end inside a document type", "<!DOCTYPE a [", "start\nK4: a [\nF:0x80850029\n=0x80850029", {}},
      {"end inside a reference", "<a>&am", "start\n<a>\nF:0x80850015\n=0x80850015", {}},
      {"end tag before the root", "</a>", "start\nF:0x80850011\n=0x80850011", {}},
      {"text before the root", "x<a/>", "start\nF:0x80850011\n=0x80850011", {}},
      {"mismatched end tag", "<a></b>", "start\n<a>\nF:0x8085000d\n=0x8085000d", {}},
      {"longer end tag", "<a></ab>", "start\n<a>\nF:0x80850013\n=0x80850013", {}},
      {"shorter end tag", "<ab></a>", "start\n<ab>\nF:0x8085000d\n=0x8085000d", {}},
      {"end tag with white space", "<a></a \n>", "start\n<a>\n</a>\nend\n" + kOk, {}},
      {"end tag with nothing open", "<a/></a>", "start\n<a>\n</a>\nF:0x8085000d\n=0x8085000d", {}},
      {"byte-order mark", "\xEF\xBB\xBF<a/>", "start\n<a>\n</a>\nend\n" + kOk, {}},
      {"broken byte-order mark", "\xEF\xBB<a/>", "start\nF:0x80850011\n=0x80850011", {}},
      {"byte-order mark inside text", "<a>\xEF\xBB\xBF</a>", "start\n<a>\nT:\xEF\xBB\xBF\n</a>\nend\n" + kOk, {}},
      {"names are not checked", "<1a -b='x' =''></1a>", "start\n<1a -b=\"x\" =\"\">\n</1a>\nend\n" + kOk, {}},
      {"positions", "<a>x&amp;y&#65;</a>", "start\n<a>\nP3:x\nP4:&\nP9:y\nP15:A\n</a>\nend\n" + kOk, positions()},
  };
}

class DriverCases : public ::testing::TestWithParam<Case> {};

TEST_P(DriverCases, ReportsAndRefusesAsSpecified) {
  const Case& c = GetParam();
  EXPECT_EQ(parseEvents(c.input, 0, false, c.options), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, DriverCases, ::testing::ValuesIn(cases()), [](const auto& info) {
  std::string n;
  // Test names may hold only letters, digits and underscores, so "quote expected" becomes
  // "quote_expected". Two rows whose names differ only in punctuation would collide, so keep them
  // distinct. The cast keeps isalnum away from negative char values.
  for (char ch : std::string(info.param.name)) n += std::isalnum(uint8_t(ch)) ? ch : '_';
  return n;
});

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The count is raised before the parser is initialised and lowered only after Destroy in
    // TearDown, so the parser lives entirely within the counted span.
    tej::kVro::IncrementInstanceCount();
    ASSERT_EQ(parser_.Initialize(), 0);
    parser_.SkipIgnorableWhiteSpace(false);
    parser_.setProcessor(&recorder_);
  }
  void TearDown() override {
    parser_.Destroy();
    tej::kVro::DecrementInstanceCount();
  }
  kVResult parse(const std::string& text, bool final) { return parser_.Parse(text.data(), text.size(), final); }

  kVroXMLParser parser_;
  EventRecorder recorder_;
};

TEST_F(DriverTest, ChunksAskForMoreUntilTheFinalOne) {
  EXPECT_EQ(parse("<a>x", false), kvro_code::kMoreInput);
  // The root is closed here, yet the answer is still a request for more, since a comment or white
  // space could follow. Only the final chunk brings the end event. The text split between the
  // chunks comes out as a single "xy".
  EXPECT_EQ(parse("y</a>", false), kvro_code::kMoreInput);
  EXPECT_EQ(parse(" ", true), kvro_code::kOk);
  EXPECT_EQ(recorder_.joined(), "start\n<a>\nT:xy\n</a>\nend\n");
}

TEST_F(DriverTest, NextParseAfterAnErrorStartsANewDocument) {
  EXPECT_EQ(parse("<a></b>", true), kvro_code::kTagMismatch);
  recorder_.clear();
  // The parser was left in error by the call above and gets no explicit reset; the second "start"
  // in the recording shows that the old document was dropped.
  EXPECT_EQ(parse("<b/>", true), kvro_code::kOk);
  EXPECT_EQ(recorder_.joined(), "start\n<b>\n</b>\nend\n");
}

TEST_F(DriverTest, ParseWithoutProcessorFails) {
  parser_.setProcessor(nullptr);
  EXPECT_EQ(parse("<a/>", true), kvro_code::kNoProcessor);
}

TEST_F(DriverTest, CallbackFailureStopsTheParse) {
  // Callbacks are counted from 1, and startDocument is the first. The failing call is still
  // recorded, then the error is reported, and <b/> never reaches the recorder.
  recorder_.failAt(2);  // startElement
  EXPECT_EQ(parse("<a><b/></a>", true), kvro_code::kCallbackFailed);
  EXPECT_EQ(recorder_.joined(), "start\n<a>\nF:0x80850101\n");
}

TEST_F(DriverTest, CallbackFailureInStartDocument) {
  recorder_.failAt(1);
  EXPECT_EQ(parse("<a/>", true), kvro_code::kCallbackFailed);
  EXPECT_EQ(recorder_.joined(), "start\nF:0x80850101\n");
}

TEST_F(DriverTest, ByteOrderMarkOnlyAtTheStartOfTheDocument) {
  // A chunk that begins with the mark in the middle of the document keeps its bytes.
  EXPECT_EQ(parse("\xEF\xBB", false), kvro_code::kMoreInput);
  // The mark is completed across the chunk border: two bytes were held back and the third arrives
  // here. No text event results, whereas two bytes of the mark followed by "<" are an error, as
  // the table row "broken byte-order mark" shows.
  EXPECT_EQ(parse("\xBF<a>", false), kvro_code::kMoreInput);
  EXPECT_EQ(parse("\xEF\xBB\xBFz</a>", true), kvro_code::kOk);
  EXPECT_EQ(recorder_.joined(), "start\n<a>\nT:\xEF\xBB\xBFz\n</a>\nend\n");
}

TEST_F(DriverTest, SaveContextWithEverySlotInUse) {
  EXPECT_EQ(parse("<r>", false), kvro_code::kMoreInput);
  std::vector<int32_t> slots;
  for (int i = 0; i < 16; ++i) {
    // Each save puts away the document begun in the round before: slot 0 receives <r>, slot 1
    // receives <d0>, and so on up to slot 15 with <d14>. <d15> remains as the document in
    // progress.
    int32_t s = parser_.SaveContext();
    ASSERT_EQ(s, i);
    // The save has cleared the processor, so without this line the next parse would fail with
    // kNoProcessor.
    parser_.setProcessor(&recorder_);
    EXPECT_EQ(parse("<d" + std::to_string(i) + ">", false), kvro_code::kMoreInput);
  }
  recorder_.clear();
  // With all 16 slots taken, the save must fail before it clears anything; otherwise the parse
  // that follows would have neither processor nor open element.
  EXPECT_EQ(parser_.SaveContext(), -1);
  // The document in progress is untouched.
  EXPECT_EQ(parse("</d15>", true), kvro_code::kOk);
  EXPECT_EQ(recorder_.joined(), "</d15>\nend\n");
  // Each saved document continues where it stopped.
  for (int i = 15; i >= 0; --i) {
    recorder_.clear();
    ASSERT_EQ(parser_.Resume(uint32_t(i)), 0);
    // The names are shifted by one against the slots, as the save loop left them: slot 15 expects
    // </d14> and slot 0 expects </r>.
    std::string name = i == 0 ? "r" : "d" + std::to_string(i - 1);
    EXPECT_EQ(parse("</" + name + ">", true), kvro_code::kOk);
    EXPECT_EQ(recorder_.joined(), "</" + name + ">\nend\n");
  }
  // Slot 3 was freed by its Resume in the loop, and 200 lies outside the 16 slots. The engine
  // answers both with -1.
  EXPECT_EQ(parser_.Resume(3), -1);
  EXPECT_EQ(parser_.Resume(200), -1);
}

TEST_F(DriverTest, SaveContextForgetsProcessorAndUserData) {
  int data = 0;
  parser_.setUserData(&data);
  EXPECT_EQ(parse("<a>", false), kvro_code::kMoreInput);
  int32_t slot = parser_.SaveContext();
  ASSERT_GE(slot, 0);
  EXPECT_EQ(parser_.processor(), nullptr);
  EXPECT_EQ(parser_.userData(), nullptr);
  // The failed parse does not harm the saved document: the Resume below still succeeds and
  // restores both pointers.
  EXPECT_EQ(parse("<b/>", true), kvro_code::kNoProcessor);
  ASSERT_EQ(parser_.Resume(uint32_t(slot)), 0);
  EXPECT_EQ(parser_.processor(), &recorder_);
  EXPECT_EQ(parser_.userData(), &data);
}

TEST_F(DriverTest, ManyAttributesAreCheckedForRepeats) {
  std::string tag = "<a";
  // The names run from n0 to n2999, so the n1234 added for the second parse repeats one from the
  // middle of the list. The check must therefore reach beyond the neighbouring attributes.
  for (int i = 0; i < 3000; ++i) tag += " n" + std::to_string(i) + "='v'";
  EXPECT_EQ(parse(tag + "/>", true), kvro_code::kOk);
  recorder_.clear();
  EXPECT_EQ(parse(tag + " n1234='w'/>", true), kvro_code::kDuplicateAttribute);
}

TEST_F(DriverTest, DeepNestingAndLongNames) {
  std::string open, close;
  std::string longName(5000, 'n');
  for (int i = 0; i < 2000; ++i) {
    // Name lengths cycle from 1 to 300: i = 299 gives 300 bytes and i = 300 starts again at 1.
    // Neighbouring levels thus differ in length, and a wrongly restored parent name would show up
    // as a mismatch.
    open += "<" + longName.substr(0, size_t(i % 300 + 1)) + ">";
    // The end tag goes in front of those collected so far, because the innermost element has to be
    // closed first.
    close = "</" + longName.substr(0, size_t(i % 300 + 1)) + ">" + close;
  }
  EXPECT_EQ(parse(open + close, true), kvro_code::kOk);
  EXPECT_EQ(parse("<" + longName + "></" + longName + ">", true), kvro_code::kOk);
}

// The value reader that resolves references as it reads, fed chunk by chunk.
class ValueReader : public kVroParser {
 public:
  // Sets the quote as if the opening one had just been read, so the chunks begin with the first
  // byte of the value.
  explicit ValueReader(uint8_t quote) {
    Initialize();
    ctx_.quote = quote;
  }
  ~ValueReader() { Destroy(); }
  // Hands over the chunk without copying it here, so the string has to stay alive during the call.
  // The context is kept between calls, which lets a reference begin in one chunk and end in the
  // next.
  int32_t feed(const std::string& chunk, kVroAttr* attr) {
    setInput(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size(), false);
    return getAttributeValueWithEntityRef(attr);
  }
  kVResult error() const { return ctx_.error; }
  size_t left() const { return ctx_.length - ctx_.position; }
};

TEST(AttributeValueWithReferences, ResolvesWhileReading) {
  ASSERT_EQ(tej::kVro::IncrementInstanceCount(), 0);
  struct Case {
    const char* name;
    char quote;
    std::vector<std::string> chunks;
    std::string value;
    int32_t answer;  // of the last chunk
    kVResult error;
    size_t left;  // bytes of the last chunk after the value
  };
  // The answer is 1 both at the closing quote and on an error, so the error code has to tell them
  // apart; 0 means that the chunk ran out. The left column shows where reading stopped: the first
  // row leaves " x", 2 bytes, while the overlong name leaves 302 of its 303 bytes, all but the
  // "&". Text read before an error stays in the attribute, as "a" does in "a&amp\"".
  const Case cases[] = {
      {"built-in and character references", '"', {"a&amp;b&lt;&#x41;&#65;\" x"}, "a&b<AA", 1, kvro_code::kOk, 2},
      {"single quote, double quote inside", '\'', {"say \"&apos;hi&quot;\"'"}, "say \"'hi\"\"", 1, kvro_code::kOk, 0},
      {"other named reference kept", '"', {"x&e;y\""}, "x&e;y", 1, kvro_code::kOk, 0},
      {"reference across chunks", '"', {"a&am", "p;b\""}, "a&b", 1, kvro_code::kOk, 0},
      {"character reference in three chunks", '"', {"&", "#x4", "1;\""}, "A", 1, kvro_code::kOk, 0},
      {"chunk runs out", '"', {"abc"}, "abc", 0, kvro_code::kOk, 0},
      {"reference to 0", '"', {"&#0;\""}, "", 1, kvro_code::kBadReference, 1},
      {"capital X", '"', {"&#X41;\""}, "", 1, kvro_code::kBadReference, 1},
      {"value ends inside a reference", '"', {"a&amp\""}, "a", 1, kvro_code::kEndInEntity, 1},
      {"reference name too long", '"', {"&" + std::string(300, 'n') + ";\""}, "", 1, kvro_code::kBadReference, 302},
  };
  for (const Case& c : cases) {
    ValueReader reader(uint8_t(c.quote));
    kVroAttr* attr = kVroAttr::Create();
    ASSERT_NE(attr, nullptr);
    int32_t answer = -1;
    // Only the answer for the last chunk survives the loop, which is the one the table lists.
    for (const std::string& chunk : c.chunks) answer = reader.feed(chunk, attr);
    EXPECT_EQ(answer, c.answer) << c.name;
    EXPECT_EQ(reader.error(), c.error) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(attr->value()), size_t(attr->valueLength())), c.value)
        << c.name;
    EXPECT_EQ(reader.left(), c.left) << c.name;
    // Releasing takes two steps, first what the attribute holds and then the object itself. Both
    // happen before the instance count is lowered at the end of the test.
    attr->Destroy();
    kVroMemFree(attr);
  }
  tej::kVro::DecrementInstanceCount();
}

}  // namespace
