// Member names order byte-wise (unsigned), a shorter prefix first, also for names with
// zero bytes and bytes above 0x7F, whatever order the text gives them in.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "json_fixture.h"

using namespace tej::Json;
using jsontest::JsonTest;
using jsontest::lib;
using jsontest::toStd;

TEST_F(JsonTest, NameOrderIsUnsignedBytewise) {
  struct Case {
    const char* a;
    size_t an;
    const char* b;
    size_t bn;
    bool less;
  } cases[] = {
      {"", 0, "a", 1, true},
      {"a", 1, "", 0, false},
      {"abc", 3, "abc", 3, false},
      {"abc", 3, "abcd", 4, true},
      {"abcd", 4, "abc", 3, false},
      {"abd", 3, "abcz", 4, false},
      {"Z", 1, "a", 1, true},
      {"\x7F", 1, "\x80", 1, true},
      {"\xFF", 1, "\x01", 1, false},
      {"a\0b", 3, "a\0c", 3, true},
      {"a\0", 2, "a", 1, false},
      {"in_reply_to_status_id", 21, "in_reply_to_status_id_str", 25, true},
      // Differences inside and at the edges of eight-byte words.
      {"abcdefgh", 8, "abcdefgi", 8, true},
      {"abcdefgi", 8, "abcdefgh", 8, false},
      {"bbcdefgh", 8, "abcdefgz", 8, false},
      {"abcdefghA", 9, "abcdefghB", 9, true},
      {"abcdefgh\x80", 9, "abcdefgh\x7F", 9, false},
      {"a\xFF" "cdefgh", 8, "a\x01" "cdefgz", 8, false},
      {"abcdefgh", 8, "abcdefgh", 8, false},
      {"abcdefgh", 8, "abcdefghi", 9, true},
      {"abcdefgh\0", 9, "abcdefgh", 8, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NameLess()(std::string_view(c.a, c.an), std::string_view(c.b, c.bn)), c.less)
        << std::string(c.a, c.an) << " < " << std::string(c.b, c.bn);
  }
  // Every pair of a set of names with long shared prefixes orders as the standard
  // comparison of their bytes does.
  std::vector<std::string> names;
  for (const char* stem : {"profile_background_", "profile_", "p", "profile_background_\xC3\xA9"}) {
    for (const char* tail : {"", "color", "image_url", "image_url_https", "tile", "\x80", "\x01"}) {
      names.push_back(std::string(stem) + tail);
    }
  }
  for (const std::string& a : names) {
    for (const std::string& b : names) {
      EXPECT_EQ(NameLess()(a, b), std::string_view(a).compare(b) < 0) << a << " < " << b;
    }
  }
}

TEST_F(JsonTest, ParsedMembersFollowNameOrder) {
  std::mt19937 rng(99);
  const char bytes[] = {'a', 'b', 'A', '_', '0', '\x7F', '\x80', '\xC3', '\xFF'};
  for (int round = 0; round < 50; ++round) {
    std::set<std::string> names;
    std::string text = "{";
    int members = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < members; ++i) {
      std::string name;
      std::string escaped;
      size_t len = rng() % 6;
      for (size_t k = 0; k < len; ++k) {
        if (rng() % 8 == 0) {
          name += '\0';
          escaped += "\\u0000";
        } else {
          char c = bytes[rng() % sizeof bytes];
          name += c;
          escaped += c;
        }
      }
      names.insert(name);  // a repeated name stays one member
      if (i > 0) text += ',';
      text += "\"" + escaped + "\":" + std::to_string(i);
    }
    text += "}";
    Value v;
    ASSERT_EQ(parse(v, text), 0) << text;
    ASSERT_EQ(v.count(), names.size());
    std::vector<std::string> got;
    for (const auto& member : v.getObject()) got.push_back(toStd(member.first));
    std::vector<std::string> want(names.begin(), names.end());  // std::string orders bytes unsigned
    EXPECT_EQ(got, want) << text;
    for (const std::string& n : names) EXPECT_NE(v.referValue(lib(n)), nullptr);
  }
}

// Many objects of one document with the same first name and nearly the same members, in
// orders that change from one object to the next (a member dropped, added, moved or named
// twice, more members than the parser keeps places for): each still holds exactly its
// members in name order with the value named last.
TEST_F(JsonTest, RepeatedObjectShapesKeepEveryMember) {
  std::mt19937 rng(7);
  std::vector<std::string> pool;
  for (int i = 0; i < 90; ++i) pool.push_back("m" + std::to_string((i * 37) % 90) + (i % 3 == 0 ? "_str" : ""));
  std::vector<std::string> shape(pool.begin(), pool.begin() + 20);
  std::vector<std::map<std::string, long long>> want;
  std::string text = "[";
  long long counter = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> names = shape;
    switch (rng() % 6) {
      case 0: names.erase(names.begin() + 1 + rng() % (names.size() - 1)); break;
      case 1: names.insert(names.begin() + 1 + rng() % names.size(), pool[rng() % pool.size()]); break;
      case 2: std::swap(names[1 + rng() % (names.size() - 1)], names[1 + rng() % (names.size() - 1)]); break;
      case 3: names.push_back(names[rng() % names.size()]); break;
      case 4: names = pool; std::shuffle(names.begin() + 1, names.end(), rng); break;
      default: break;  // the same members again
    }
    if (rng() % 10 == 0) shape = names;  // the usual order changes now and then
    std::map<std::string, long long> members;
    if (round > 0) text += ',';
    text += '{';
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) text += ',';
      text += "\"" + names[i] + "\":" + std::to_string(++counter);
      members[names[i]] = counter;
    }
    text += '}';
    want.push_back(members);
  }
  text += ']';
  Value v;
  ASSERT_EQ(parse(v, text), 0);
  ASSERT_EQ(v.count(), want.size());
  size_t index = 0;
  for (const Value& object : v.getArray()) {
    std::map<std::string, long long> got;
    for (const auto& member : object.getObject()) got[toStd(member.first)] = static_cast<long long>(member.second.getUInteger());
    ASSERT_EQ(object.count(), want[index].size()) << "object " << index;
    EXPECT_EQ(got, want[index]) << "object " << index;
    ++index;
  }
  // A stream of the same text builds the same members.
  struct Cursor {
    const std::string* text;
    size_t pos;
  } cursor{&text, 0};
  auto provide = [](int& ch, void* user) {
    auto* c = static_cast<Cursor*>(user);
    if (c->pos < c->text->size()) ch = static_cast<unsigned char>((*c->text)[c->pos++]);
    return 0;
  };
  Value streamed;
  ASSERT_EQ(Parser::parse(streamed, +provide, &cursor), 0);
  EXPECT_EQ(write(streamed), write(v));
}

// Objects nested deeper than the parser keeps member places for, each with members before
// and after its inner object, and the same shape at every depth.
TEST_F(JsonTest, DeeplyNestedObjectsKeepEveryMember) {
  constexpr int kDepth = 400;
  std::string text;
  for (int d = 0; d < kDepth; ++d) text += "{\"z\":" + std::to_string(d) + ",\"y\":" + std::to_string(d) + ",\"x\":";
  text += "0";
  for (int d = kDepth - 1; d >= 0; --d) text += ",\"b\":" + std::to_string(d) + ",\"a\":" + std::to_string(d) + "}";
  Value v;
  ASSERT_EQ(parse(v, text), 0);
  const Value* level = &v;
  for (int d = 0; d < kDepth; ++d) {
    ASSERT_EQ(level->getType(), kValueTypeObject) << "depth " << d;
    std::vector<std::string> names;
    for (const auto& member : level->getObject()) names.push_back(toStd(member.first));
    ASSERT_EQ(names, (std::vector<std::string>{"a", "b", "x", "y", "z"})) << "depth " << d;
    for (const char* n : {"a", "b", "y", "z"}) {
      EXPECT_EQ(level->getValue(lib(n)).getUInteger(), static_cast<unsigned long long>(d)) << n << " depth " << d;
    }
    level = level->referValue(lib("x"));
    ASSERT_NE(level, nullptr);
  }
  EXPECT_EQ(level->getUInteger(), 0u);
}
