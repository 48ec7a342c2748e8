// The incremental XML reader on a table of documents, fed whole and in pieces of every
// size and at every cut point, and the character conversions on tables of cases.
#include "updater/xml_pull.h"
#include "xml_pull_shape.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

namespace result = tej::Updater::result;

using xml_pull_shape::kDefinition;

struct Recorder {
  std::vector<std::string> events;
  // With 0, the default, no callback fails.
  size_t stopAt = 0;  // 1-based event number whose callback returns an error
};

int32_t record(TejQzXmlParseContext*, int32_t event, uint32_t level, uint32_t index, const char* t1,
               const char* t2, void* user) {
  auto* r = static_cast<Recorder*>(user);
  std::string e = std::to_string(event) + "@" + std::to_string(level) + "." + std::to_string(index);
  if (t1 != nullptr) e += " " + std::string(t1);
  // The equals sign is written even without a value, so an attribute named flag gives flag=. A
  // null value would show as <null> and fail the comparison with an empty one.
  if (event == kTejQzXmlEventAttribute) e += "=" + std::string(t2 != nullptr ? t2 : "<null>");
  // The reader passes the text in both arguments; a difference adds a marker that no expected list
  // contains.
  if (event == kTejQzXmlEventTextEnd && std::string(t1) != std::string(t2)) e += " <texts differ>";
  r->events.push_back(e);
  // The event is stored before this test, so the one that is answered with -7 is itself in the
  // list.
  return r->stopAt != 0 && r->events.size() == r->stopAt ? -7 : 0;
}

// Feeds the document in the given piece sizes (the last size repeats) and returns the events.
std::vector<std::string> parse(const std::string& doc, const std::vector<size_t>& pieces) {
  // Each call starts with a fresh recorder and context, so no state carries over between the ways
  // of cutting a document.
  Recorder r;
  TejQzXmlParseContext ctx;
  EXPECT_EQ(tejQzXmlParseInit(&ctx, &kDefinition, record, &r), 0);
  size_t pos = 0;
  // The index may run past the list, and the inner min then repeats the last size; the outer one
  // clips the piece to what is left. Ten bytes with {3} go in as 3, 3, 3, 1, and with {4, 10} as
  // 4, 6. The list must not be empty and its last size must not be 0, or the loop would not end.
  for (size_t i = 0; pos < doc.size(); ++i) {
    size_t n = std::min(pieces[std::min(i, pieces.size() - 1)], doc.size() - pos);
    EXPECT_EQ(tejQzXmlParse(&ctx, doc.data() + pos, static_cast<int64_t>(n)), 0);
    pos += n;
  }
  // No closing call is made: the events must all have been delivered by the time the last piece
  // returns.
  return r.events;
}

// Builds the inputs that pass the reader's limit of 255 bytes per name, value or text. 300 bytes
// of x are reported as 255. 254 bytes of y leave room for one more, so the three-byte character is
// dropped, and the zz after it does not slip into the free byte.
std::string repeat(char c, size_t n) { return std::string(n, c); }

struct DocCase {
  const char* what;
  std::string doc;
  std::vector<std::string> events;
};

std::vector<DocCase> docCases() {
  const std::string open4 = "<titlepatch><tag><package><paramsfo>";
  const std::string close4 = "</paramsfo></package></tag></titlepatch>";
  // The second number is the place in that level's table: paramsfo is 3.1 because hybrid_package
  // comes first at level 3. The closing events below run in reverse order and carry no name.
  const std::vector<std::string> opens = {"1@0.0 titlepatch", "1@1.0 tag", "1@2.0 package", "1@3.1 paramsfo"};
  const std::vector<std::string> closes = {"2@3.1", "2@2.0", "2@1.0", "2@0.0"};
  // Wraps the events of the innermost part in the fixed opening and closing ones, to match
  // documents built from open4 and close4.
  auto around = [&](std::vector<std::string> inner) {
    std::vector<std::string> all = opens;
    all.insert(all.end(), inner.begin(), inner.end());
    all.insert(all.end(), closes.begin(), closes.end());
    return all;
  };
  // The last case loses no bytes but splits them. Of the 300-byte name, 255 bytes are reported as
  // an attribute without a value, and the other 45 become the name that takes the value. The value
  // is split likewise: 255 bytes are reported, and the remaining 45 with the closing quote become
  // one more name. An undescribed element uses up no level, so the tag inside extra is still
  // reported at level 1.
  return {
      {"declaration and comment skipped, attributes reported",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- generated -->\n"
       "<titlepatch titleid=\"ABCD12345_00\">\n  <tag name=\"T1\" mandatory=\"true\">\n  </tag>\n</titlepatch>\n",
       {"1@0.0 titlepatch", "4@0.0 titleid=ABCD12345_00", "1@1.0 tag", "4@1.0 name=T1", "4@1.0 mandatory=true",
        "2@1.0", "2@0.0"}},
      {"entities and UTF-8 in text",
       open4 + "<title>A &amp; B &lt;\xE2\x82\xAC&gt; &quot;q&quot; &apos;</title>" + close4,
       around({"1@4.0 title", "3@4.0 A & B <\xE2\x82\xAC> \"q\" '"})},
      {"unknown entity, bare ampersand and bad UTF-8 kept raw",
       open4 + "<title>a &foo; & b \xE2\x41 \xFF&am</title>" + close4,
       around({"1@4.0 title", "3@4.0 a &foo; & b \xE2\x41 \xFF&am"})},
      {"self-closing text and plain elements",
       "<titlepatch><tag><package><paramsfo><title/><title_01 a=\"1\" /></paramsfo>"
       "<hybrid_package size=\"9\"/></package></tag></titlepatch>",
       {"1@0.0 titlepatch", "1@1.0 tag", "1@2.0 package", "1@3.1 paramsfo", "1@4.0 title", "3@4.0 ",
        "1@4.1 title_01", "4@4.1 a=1", "3@4.1 ", "2@3.1", "1@3.0 hybrid_package", "4@3.0 size=9", "2@3.0", "2@2.0",
        "2@1.0", "2@0.0"}},
      {"attribute value forms",
       "<titlepatch flag a=\"x\"y b='p\"  c=\"s p>q\" d=plain e= \"late\" "
       "u=\"http://h/f?a=1&amp;b=2&lt;\" g></titlepatch>",
       {"1@0.0 titlepatch", "4@0.0 flag=", "4@0.0 a=xy", "4@0.0 b=p", "4@0.0 c=s p>q", "4@0.0 d=plain",
        "4@0.0 e=late", "4@0.0 u=http://h/f?a=1&b=2<", "4@0.0 g=", "2@0.0"}},
      {"names of another case",
       "<TITLEPATCH TitleID=\"1\"><Tag NAME=\"n\"></TAG></TitlePatch>",
       {"1@0.0 titlepatch", "4@0.0 TitleID=1", "1@1.0 tag", "4@1.0 NAME=n", "2@1.0", "2@0.0"}},
      {"undescribed element skipped, its described child found at its level",
       "<titlepatch><extra x=\"1\"><tag name=\"n\"/></extra><other/></titlepatch>",
       {"1@0.0 titlepatch", "1@1.0 tag", "4@1.0 name=n", "2@1.0", "2@0.0"}},
      {"text cut at 255 bytes", open4 + "<title>" + repeat('x', 300) + "</title>" + close4,
       around({"1@4.0 title", "3@4.0 " + repeat('x', 255)})},
      {"a character that does not fit ends the text",
       open4 + "<title>" + repeat('y', 254) + "\xE2\x82\xAC" + "zz</title>" + close4,
       around({"1@4.0 title", "3@4.0 " + repeat('y', 254)})},
      {"entity lt stays text",
       open4 + "<title_01>1 &lt; 2</title_01>" + close4,
       around({"1@4.1 title_01", "3@4.1 1 < 2"})},
      {"elements deeper than described skipped",
       open4 + "<title><title>in</title></title>" + close4, around({"1@4.0 title", "3@4.0 "})},
      {"end tag that matches nothing ignored",
       "<titlepatch></tag></nothing><tag></tag></titlepatch></titlepatch>",
       {"1@0.0 titlepatch", "1@1.0 tag", "2@1.0", "2@0.0"}},
      {"overlong names and values cut",
       "<titlepatch " + repeat('n', 300) + "=\"" + repeat('v', 300) + "\"></titlepatch>",
       {"1@0.0 titlepatch", "4@0.0 " + repeat('n', 255) + "=", "4@0.0 " + repeat('n', 45) + "=" + repeat('v', 255),
        "4@0.0 " + repeat('v', 45) + "\"=", "2@0.0"}},
  };
}

TEST(XmlPull, DocumentsGiveTheSameEventsWholeAndInPieces) {
  for (const DocCase& c : docCases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse(c.doc, {c.doc.size()}), c.events);
    // Pieces of one byte put a boundary inside every entity and multi-byte character. 2048 is
    // larger than any document in the table, so that run is a single call again.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{7}, size_t{2048}}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      EXPECT_EQ(parse(c.doc, {piece}), c.events);
    }
    // Two pieces, cut at every point: entities and multi-byte characters cut anywhere.
    for (size_t cut = 1; cut < c.doc.size(); ++cut) {
      auto got = parse(c.doc, {cut, c.doc.size()});
      // Compared by hand so that the loop can stop at the first bad cut; otherwise one fault could
      // be reported for nearly every position.
      if (got != c.events) {
        ADD_FAILURE() << "cut at " << cut;
        break;
      }
    }
  }
}

TEST(XmlPull, CallbackErrorStopsTheParseForGood) {
  const std::string doc = "<titlepatch a=\"1\" b=\"2\"><tag/></titlepatch>";
  Recorder r;
  // The second event is the attribute a, so b and the tag element must never reach the callback.
  r.stopAt = 2;
  TejQzXmlParseContext ctx;
  ASSERT_EQ(tejQzXmlParseInit(&ctx, &kDefinition, record, &r), 0);
  EXPECT_EQ(tejQzXmlParse(&ctx, doc.data(), static_cast<int64_t>(doc.size())), -7);
  // The context keeps the callback's error: new input returns the same -7 and, as the list below
  // shows, causes no event.
  EXPECT_EQ(tejQzXmlParse(&ctx, "<tag/>", 6), -7);
  EXPECT_EQ(r.events, (std::vector<std::string>{"1@0.0 titlepatch", "4@0.0 a=1"}));
}

TEST(XmlPull, ArgumentsAndEmptyChunks) {
  TejQzXmlParseContext ctx;
  EXPECT_EQ(tejQzXmlParseInit(nullptr, &kDefinition, record, nullptr), result::kXmlInvalidArgument);
  Recorder r;
  ASSERT_EQ(tejQzXmlParseInit(&ctx, &kDefinition, record, &r), 0);
  // A size of zero or less is accepted as nothing to do, even with a null pointer, so the size is
  // looked at before the pointer. A null pointer with a positive size is refused.
  EXPECT_EQ(tejQzXmlParse(&ctx, "<titlepatch>", 0), 0);
  EXPECT_EQ(tejQzXmlParse(&ctx, nullptr, -3), 0);
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(tejQzXmlParse(&ctx, nullptr, 4), result::kXmlInvalidArgument);
  // kLevels holds five entries, so a count of 7 has to be refused before a level past the end is
  // read. Init accepts the definition; the refusal comes from the first parse call.
  const TejQzXmlDefinition tooDeep = {xml_pull_shape::kLevels, 7};
  ASSERT_EQ(tejQzXmlParseInit(&ctx, &tooDeep, record, &r), 0);
  EXPECT_EQ(tejQzXmlParse(&ctx, "<a>", 3), result::kXmlInvalidArgument);
}

struct CharCase {
  std::string in;
  int32_t rc;
  std::string out;  // decoded character when rc is 0
  size_t consumed;  // bytes consumed, or bytes needed when incomplete
};

TEST(XmlPull, GetOneCharDecodesOneCharacterOrReportsWhatItNeeds) {
  // For an incomplete entity the count is the shortest length that could still match: & needs 4
  // for &lt; or &gt;, &a needs 5 for &amp;, and &ap needs 6 for &apos;. Input that can no longer
  // match, such as &x, gives the single raw byte. UTF-8 works the same way: E2 82 waits for a
  // third byte, while E2 41 is already wrong and gives E2 alone. The row with a zero byte needs an
  // explicit length, since a plain literal would end there.
  const CharCase cases[] = {
      {"A&", 0, "A", 1},
      {"&lt;x", 0, "<", 4},
      {"&gt;", 0, ">", 4},
      {"&amp;", 0, "&", 5},
      {"&apos;", 0, "'", 6},
      {"&quot;", 0, "\"", 6},
      {"&", result::kXmlIncomplete, "", 4},
      {"&l", result::kXmlIncomplete, "", 4},
      {"&a", result::kXmlIncomplete, "", 5},
      {"&amp", result::kXmlIncomplete, "", 5},
      {"&ap", result::kXmlIncomplete, "", 6},
      {"&quo", result::kXmlIncomplete, "", 6},
      {"&x", 0, "&", 1},
      {"&ampx", 0, "&", 1},
      {"&lt", result::kXmlIncomplete, "", 4},
      {"\xC3\xA9z", 0, "\xC3\xA9", 2},
      {"\xE2\x82\xAC", 0, "\xE2\x82\xAC", 3},
      {"\xF0\x9F\x98\x80", 0, "\xF0\x9F\x98\x80", 4},
      {"\xC3", result::kXmlIncomplete, "", 2},
      {"\xE2\x82", result::kXmlIncomplete, "", 3},
      {"\xF0\x9F\x98", result::kXmlIncomplete, "", 4},
      {"\xE2\x41\x42", 0, "\xE2", 1},
      {"\xE2\x41", 0, "\xE2", 1},
      {"\xC0\x80", 0, "\xC0", 1},
      {"\xFF", 0, "\xFF", 1},
      {"\x80", 0, "\x80", 1},
      {std::string("\0x", 2), 0, std::string("\0", 1), 1},
  };
  for (const CharCase& c : cases) {
    SCOPED_TRACE(c.in);
    char out[8] = {};
    // 99 matches no expected count, so a value the call failed to write shows up.
    size_t outLen = 99, used = 99;
    ASSERT_EQ(tejQzUtilXmlGetOneChar(out, sizeof out, c.in.data(), c.in.size(), &outLen, &used), c.rc);
    EXPECT_EQ(used, c.consumed);
    if (c.rc == 0) {
      EXPECT_EQ(std::string(out, outLen), c.out);
      size_t measured = 0;
      // Without an output buffer the call only measures, and the consumed count may be null as
      // well.
      ASSERT_EQ(tejQzUtilXmlGetOneChar(nullptr, 0, c.in.data(), c.in.size(), &measured, nullptr), 0);
      EXPECT_EQ(measured, c.out.size());
    }
  }
  char small[2];
  size_t n = 0;
  // An output that is too small gives the same code as input that is too short: the character
  // takes 3 bytes and the buffer has 2.
  EXPECT_EQ(tejQzUtilXmlGetOneChar(small, sizeof small, "\xE2\x82\xAC", 3, &n, nullptr), result::kXmlIncomplete);
  EXPECT_EQ(tejQzUtilXmlGetOneChar(small, sizeof small, nullptr, 3, &n, nullptr), result::kXmlInvalidArgument);
  EXPECT_EQ(tejQzUtilXmlGetOneChar(small, sizeof small, "a", 0, &n, nullptr), result::kXmlInvalidArgument);
  // With neither an output nor a length to fill, the call has nothing to report and is refused.
  EXPECT_EQ(tejQzUtilXmlGetOneChar(nullptr, 0, "a", 1, nullptr, nullptr), result::kXmlInvalidArgument);
}

struct ConvCase {
  std::string in;
  int32_t rc;
  std::string out;
};

// Runs one conversion with a roomy output, then checks measuring and the exact output size.
void checkConversion(decltype(&tejQzUtilXmlEscape) fn, const ConvCase& c) {
  SCOPED_TRACE(c.in);
  char out[128];
  size_t len = 0;
  ASSERT_EQ(fn(out, sizeof out, c.in.data(), c.in.size(), &len), c.rc);
  // After a refusal neither the output nor the length is examined.
  if (c.rc != 0) return;
  // The reported length includes the terminator: a<b&c becomes 12 characters, so the length is 13.
  EXPECT_EQ(len, c.out.size() + 1);
  EXPECT_EQ(std::string(out, len - 1), c.out);
  EXPECT_EQ(out[len - 1], '\0');
  // Measuring must give the same length, terminator included, so a caller can allocate exactly
  // that many bytes. One byte less is refused with kXmlIncomplete.
  size_t measured = 0;
  EXPECT_EQ(fn(nullptr, 0, c.in.data(), c.in.size(), &measured), 0);
  EXPECT_EQ(measured, len);
  std::vector<char> exact(len);
  EXPECT_EQ(fn(exact.data(), exact.size(), c.in.data(), c.in.size(), nullptr), 0);
  EXPECT_EQ(fn(exact.data(), exact.size() - 1, c.in.data(), c.in.size(), nullptr), result::kXmlIncomplete);
}

TEST(XmlPull, EscapeTable) {
  // Escaping is strict. Of the control characters in the table only tab, newline and carriage
  // return pass; 0x7F and malformed UTF-8 are refused as well. A bad byte refuses the whole text,
  // even after good characters such as the a before 0x01.
  const ConvCase cases[] = {
      {"a<b&c", 0, "a&lt;b&amp;c"},
      {"\"'>", 0, "&quot;&apos;&gt;"},
      {"plain\t\n\r text", 0, "plain\t\n\r text"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 0, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\x01", result::kXmlBadCharacter, ""},
      {std::string("\0", 1), result::kXmlBadCharacter, ""},
      {"\x0B", result::kXmlBadCharacter, ""},
      {"\x1F", result::kXmlBadCharacter, ""},
      {"\x7F", result::kXmlBadCharacter, ""},
      {"\x80", result::kXmlBadCharacter, ""},
      {"\xE2\x82", result::kXmlBadCharacter, ""},
      {"\xE2\x41\x41", result::kXmlBadCharacter, ""},
      {"\xF8\x80\x80\x80", result::kXmlBadCharacter, ""},
  };
  for (const ConvCase& c : cases) checkConversion(tejQzUtilXmlEscape, c);
  size_t n = 0;
  EXPECT_EQ(tejQzUtilXmlEscape(nullptr, 0, "a", 1, nullptr), result::kXmlInvalidArgument);
  // Empty input is an error here, not an empty result.
  EXPECT_EQ(tejQzUtilXmlEscape(nullptr, 0, "", 0, &n), result::kXmlInvalidArgument);
}

TEST(XmlPull, UnescapeTable) {
  // Decoding is a single pass, so &amp;lt; gives &lt; and not a bare less-than sign. An entity cut
  // off at the end stays as raw text, where the one-character function would ask for more bytes.
  // Bytes that escaping refuses pass through unchanged.
  const ConvCase cases[] = {
      {"&amp;lt;", 0, "&lt;"},
      {"a&lt;b&gt;c&quot;&apos;", 0, "a<b>c\"'"},
      {"&foo; & &am", 0, "&foo; & &am"},
      {"&amp", 0, "&amp"},
      {"\x01\xFF", 0, "\x01\xFF"},
  };
  for (const ConvCase& c : cases) checkConversion(tejQzUtilXmlUnescape, c);
  EXPECT_EQ(tejQzUtilXmlUnescape(nullptr, 0, "a", 1, nullptr), result::kXmlInvalidArgument);
}

TEST(XmlPull, EscapeThenUnescapeGivesTheText) {
  const std::string texts[] = {"a<b&c", "\"quoted\" & 'single' <tag>", "&amp;", "caf\xC3\xA9 \xE2\x82\xAC",
                               "tab\tand\nlines"};
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    char esc[256], back[256];
    size_t escLen = 0, backLen = 0;
    ASSERT_EQ(tejQzUtilXmlEscape(esc, sizeof esc, t.data(), t.size(), &escLen), 0);
    // The length drops the terminator, which would otherwise be converted as one more character of
    // the text.
    ASSERT_EQ(tejQzUtilXmlUnescape(back, sizeof back, esc, escLen - 1, &backLen), 0);
    EXPECT_EQ(std::string(back, backLen - 1), t);
    // The escaped text as element text and attribute value comes back decoded too.
    const std::string doc = "<titlepatch v=\"" + std::string(esc, escLen - 1) +
                            "\"><tag><package><paramsfo><title>" + std::string(esc, escLen - 1) +
                            "</title></paramsfo></package></tag></titlepatch>";
    // Fed one byte at a time, so every entity in the text and in the value is split across calls.
    auto events = parse(doc, {1});
    ASSERT_GE(events.size(), 6u);
    // The attribute is the second event, right after the start of titlepatch. Tab and newline must
    // come back as they were, not turned into spaces.
    EXPECT_EQ(events[1], "4@0.0 v=" + t);
    EXPECT_EQ(events[6], "3@4.0 " + t);
  }
}

}  // namespace
