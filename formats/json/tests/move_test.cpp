// Values moved from one tree into another through the containers' own operations: a moved
// value is detached (as a copy is) until its new tree is written, or a child of the value
// that holds it after a swap of two values; never linked into the tree it left, which is
// freed before anything is read.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json_fixture.h"

using namespace tej::Json;
using jsontest::answerFromLog;
using jsontest::CallbackLog;
using jsontest::JsonTest;
using jsontest::lib;
using jsontest::toStd;

namespace {

Array& arr(Value& v, const char* name) { return *v.referValue(lib(name))->referArray(); }
Object& obj(Value& v, const char* name) { return *v.referValue(lib(name))->referObject(); }

// What a case keeps alive outside both trees: a container no value holds, a node handle.
struct Kept {
  std::optional<Array> array;
  Object::node_type node;
  Object::insert_return_type refused;
};

struct MoveCase {
  const char* name;
  // Moves values of `from` into `to` (or out into `kept`); returns one moved value, which
  // holds a member "m" that is null.
  std::function<Value*(Value& from, Value& to, Kept& kept)> move;
  bool child;  // a child of the destination's value (a value swap); else detached
};

// Every element of "a" and every member of "o" holds a null "m"; so does "z".
const char* const kFrom = "{\"a\":[{\"m\":null,\"k\":[1]},{\"m\":null}],\"o\":{\"x\":{\"m\":null},\"y\":{\"m\":null}},"
                          "\"z\":{\"m\":null}}";
const char* const kTo = "{\"a\":[{\"n\":1}],\"o\":{\"w\":{\"n\":2},\"y\":{\"n\":3}},\"z\":{\"n\":4}}";

const std::vector<MoveCase>& moveCases() {
  static const std::vector<MoveCase> cases = {
      {"list splice of a whole list",
       [](Value& from, Value& to, Kept&) {
         arr(to, "a").splice(arr(to, "a").end(), arr(from, "a"));
         return &arr(to, "a").back();
       },
       false},
      {"list splice of one element",
       [](Value& from, Value& to, Kept&) {
         arr(to, "a").splice(arr(to, "a").begin(), arr(from, "a"), arr(from, "a").begin());
         return &arr(to, "a").front();
       },
       false},
      {"list splice of a range",
       [](Value& from, Value& to, Kept&) {
         Array& a = arr(from, "a");
         arr(to, "a").splice(arr(to, "a").end(), std::move(a), std::next(a.begin()), a.end());
         return &arr(to, "a").back();
       },
       false},
      {"list merge",
       [](Value& from, Value& to, Kept&) {
         arr(to, "a").merge(arr(from, "a"), [](const Value&, const Value&) { return false; });
         return &arr(to, "a").back();
       },
       false},
      {"list swap",
       [](Value& from, Value& to, Kept&) {
         arr(to, "a").swap(arr(from, "a"));
         return &arr(to, "a").front();
       },
       false},
      {"std::swap of two lists",
       [](Value& from, Value& to, Kept&) {
         std::swap(arr(to, "a"), arr(from, "a"));
         return &arr(to, "a").front();
       },
       false},
      {"list moved by assignment",
       [](Value& from, Value& to, Kept&) {
         arr(to, "a") = std::move(arr(from, "a"));
         return &arr(to, "a").front();
       },
       false},
      {"map node extracted by name and inserted",
       [](Value& from, Value& to, Kept&) {
         auto r = obj(to, "o").insert(obj(from, "o").extract(lib("x")));
         EXPECT_TRUE(r.inserted);
         return &r.position->second;
       },
       false},
      {"map node extracted at a position and inserted with a hint",
       [](Value& from, Value& to, Kept&) {
         auto it = obj(to, "o").insert(obj(to, "o").end(), obj(from, "o").extract(obj(from, "o").begin()));
         return &it->second;
       },
       false},
      {"map merge",
       [](Value& from, Value& to, Kept&) {
         obj(to, "o").merge(obj(from, "o"));
         EXPECT_EQ(obj(from, "o").size(), 1u);  // "y" is taken in the destination and stays
         return &obj(to, "o").find(std::string_view("x"))->second;
       },
       false},
      {"map swap",
       [](Value& from, Value& to, Kept&) {
         obj(to, "o").swap(obj(from, "o"));
         return &obj(to, "o").begin()->second;
       },
       false},
      {"map moved by assignment",
       [](Value& from, Value& to, Kept&) {
         obj(to, "o") = std::move(obj(from, "o"));
         return &obj(to, "o").begin()->second;
       },
       false},
      {"value swap",
       [](Value& from, Value& to, Kept&) {
         to.referValue(lib("z"))->swap(*from.referValue(lib("z")));
         return to.referValue(lib("z"));
       },
       true},
      {"list moved into a list no value holds",
       [](Value& from, Value&, Kept& kept) {
         kept.array.emplace(std::move(arr(from, "a")));
         return &kept.array->front();
       },
       false},
      {"map node extracted and kept",
       [](Value& from, Value&, Kept& kept) {
         kept.node = obj(from, "o").extract(lib("x"));
         return &kept.node.mapped();
       },
       false},
      {"map node refused by a taken name",
       [](Value& from, Value& to, Kept& kept) {
         kept.refused = obj(to, "o").insert(obj(from, "o").extract(lib("y")));
         EXPECT_FALSE(kept.refused.inserted);
         return &kept.refused.node.mapped();
       },
       false},
  };
  return cases;
}

}  // namespace

// After each move the source tree is freed; then a failed lookup below the moved value, a
// typed read of the null it holds and its root come from the destination tree (a child) or
// from nothing (a detached value). Once the destination is written, every moved value in it
// is its child. Under AddressSanitizer a link into the freed tree is a heap-use-after-free.
TEST_F(JsonTest, MovedValuesNeverLinkIntoTheTreeTheyLeft) {
  for (const MoveCase& c : moveCases()) {
    SCOPED_TRACE(c.name);
    CallbackLog asked;
    asked.answer.set(lib("from the destination"));
    Value to;
    ASSERT_EQ(parse(to, kTo), 0);
    ASSERT_EQ(to.setNullAccessCallBack(&answerFromLog, &asked), 0);
    Kept kept;
    auto from = std::make_unique<Value>();
    ASSERT_EQ(parse(*from, kFrom), 0);
    Value* moved = c.move(*from, to, kept);
    ASSERT_NE(moved, nullptr);
    from.reset();

    const Value& null = moved->getValue(lib("m"));
    ASSERT_EQ(null.getType(), kValueTypeNull);
    if (c.child) {
      EXPECT_EQ(&moved->getRoot(), &to);
      EXPECT_EQ(&moved->getValue(lib("absent")), &to.getValue(lib("absent")));
      EXPECT_EQ(&null.getValue(lib("absent")), &to.getValue(lib("absent")));
      EXPECT_EQ(toStd(null.getString()), "from the destination");
      EXPECT_EQ(asked.calls, 1);
      EXPECT_EQ(asked.lastType, kValueTypeString);
      EXPECT_EQ(asked.lastParent, moved);
    } else {
      EXPECT_EQ(&moved->getRoot(), moved);
      EXPECT_EQ(&moved->getValue(lib("absent")), &s_nullvalue);
      EXPECT_EQ(&null.getValue(lib("absent")), &s_nullvalue);
      EXPECT_EQ(toStd(null.getString()), "");
      EXPECT_EQ(asked.calls, 0);
    }
    // Writing the destination links what it holds into it.
    String text;
    ASSERT_EQ(to.serialize(text), 0);
    const bool inDestination = !kept.array && kept.node.empty() && kept.refused.node.empty();
    if (inDestination) {
      EXPECT_EQ(&moved->getRoot(), &to);
      EXPECT_EQ(&null.getRoot(), &to);
    }
  }
}

// A copy is no move: the copied values stay detached, and the source stays whole.
TEST_F(JsonTest, CopiedValuesStayDetached) {
  Value to;
  ASSERT_EQ(parse(to, kTo), 0);
  Value from;
  ASSERT_EQ(parse(from, kFrom), 0);
  to.referValue(lib("z"))->set(*from.referValue(lib("o")));
  const Value& copy = to.referValue(lib("z"))->getValue(lib("x"));
  EXPECT_EQ(&copy.getRoot(), &copy);
  EXPECT_EQ(&copy.getValue(lib("absent")), &s_nullvalue);
  EXPECT_EQ(&from.referValue(lib("o"))->getValue(lib("x")).getRoot(), &from);
}
