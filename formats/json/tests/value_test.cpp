// The value: type changes, deep copies, getters and their fallbacks, lookups, the
// null-access callback, parent links and roots.
#include <cmath>
#include <limits>

#include "json_fixture.h"

using namespace tej::Json;
using jsontest::answerFromLog;
using jsontest::CallbackLog;
using jsontest::JsonTest;
using jsontest::lib;
using jsontest::toStd;

TEST_F(JsonTest, ConstructionGivesTypeAndPayload) {
  EXPECT_EQ(Value().getType(), kValueTypeNull);
  EXPECT_EQ(Value(true).getBoolean(), true);
  EXPECT_EQ(Value(-3ll).getInteger(), -3);
  EXPECT_EQ(Value(7ull).getUInteger(), 7u);
  EXPECT_EQ(Value(2.5).getReal(), 2.5);
  EXPECT_EQ(toStd(Value(lib("abc")).getString()), "abc");
  struct Case {
    ValueType type;
    const char* written;
  } defaults[] = {{kValueTypeNull, "null"},      {kValueTypeBoolean, "false"}, {kValueTypeInteger, "0"},
                  {kValueTypeUInteger, "0"},     {kValueTypeReal, "0.0"},      {kValueTypeString, "\"\""},
                  {kValueTypeArray, "[]"},       {kValueTypeObject, "{}"}};
  for (const Case& c : defaults) {
    Value v(c.type);
    EXPECT_EQ(v.getType(), c.type);
    EXPECT_EQ(write(v), c.written);
  }
}

TEST_F(JsonTest, SetToTheSameTypeKeepsThePayload) {
  Value s(lib("text"));
  s.set(kValueTypeString);
  EXPECT_EQ(toStd(s.getString()), "text");
  Value n(42ll);
  n.set(kValueTypeInteger);
  EXPECT_EQ(n.getInteger(), 42);
  // Changing a string to an integer frees the string; the integer reads 0.
  uint64_t live = m_alloc.live();
  s.set(kValueTypeInteger);
  EXPECT_LT(m_alloc.live(), live);
  EXPECT_EQ(s.getInteger(), 0);
  s.set(kValueTypeNull);
  EXPECT_EQ(s.getType(), kValueTypeNull);
  // Not a type: nothing changes.
  n.set(static_cast<ValueType>(9));
  EXPECT_EQ(n.getType(), kValueTypeInteger);
}

TEST_F(JsonTest, GettersReadPayloadBitsOrFallbacks) {
  Value big(18446744073709551615ull);
  EXPECT_EQ(big.getInteger(), -1);
  Value minus(-1ll);
  EXPECT_EQ(minus.getUInteger(), 18446744073709551615ull);
  EXPECT_EQ(minus.getReal(), 0.0);
  EXPECT_EQ(&minus.getReal(), &Value::s_nullreal);
  Value real(1.5);
  EXPECT_EQ(real.getInteger(), 0);
  EXPECT_EQ(&real.getInteger(), &Value::s_nullinteger);
  EXPECT_TRUE(real.getString().empty());
  EXPECT_EQ(&real.getString(), Value::s_nullstring);
  EXPECT_EQ(&real.getArray(), Value::s_nullarray);
  EXPECT_EQ(&real.getObject(), Value::s_nullobject);
  EXPECT_EQ(&real.getBoolean(), &Value::s_nullbool);
  EXPECT_EQ(&real.getUInteger(), &Value::s_nulluinteger);
  Value s(lib("x"));
  EXPECT_EQ(s.count(), 0u);
  EXPECT_EQ(s.getBoolean(), false);
}

TEST_F(JsonTest, TruthOfEachType) {
  struct Case {
    const char* text;
    bool truth;
  } cases[] = {{"null", false}, {"true", true},  {"false", false}, {"0", false},   {"-0", false},
               {"3", true},     {"-2", true},    {"0.0", false},   {"-0.0", false}, {"0.5", true},
               {"\"\"", false}, {"\"a\"", true}, {"[]", true},     {"{}", true}};
  for (const Case& c : cases) {
    Value v;
    ASSERT_EQ(parse(v, c.text), 0);
    EXPECT_EQ(static_cast<bool>(v), c.truth) << c.text;
  }
  Value nan(std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(static_cast<bool>(nan));
}

TEST_F(JsonTest, ReferReturnsPayloadPointersOfTheExactType) {
  Value v(5ull);
  EXPECT_NE(v.referInteger(), nullptr);
  EXPECT_NE(v.referUInteger(), nullptr);
  EXPECT_EQ(v.referReal(), nullptr);
  EXPECT_EQ(v.referString(), nullptr);
  *v.referInteger() = -1;
  EXPECT_EQ(v.getUInteger(), 18446744073709551615ull);
  Value a(kValueTypeArray);
  a.referArray()->push_back(Value(1ll));
  a.referArray()->push_back(Value(lib("two")));
  EXPECT_EQ(a.count(), 2u);
  EXPECT_EQ(toStd(a.referValue(1)->getString()), "two");
  EXPECT_EQ(a.referValue(2), nullptr);
  EXPECT_EQ(a.referObject(), nullptr);
  Value b(true);
  *b.referBoolean() = false;
  EXPECT_FALSE(b.getBoolean());
  EXPECT_EQ(b.referValue(0), nullptr);
  EXPECT_EQ(b.referValue(lib("k")), nullptr);
}

TEST_F(JsonTest, LookupsByIndexAndName) {
  Value v;
  ASSERT_EQ(parse(v, "{\"b\":1,\"a\":2,\"c\":[10,20]}"), 0);
  // Members are in name order, not input order.
  EXPECT_EQ(v[0].getUInteger(), 2u);
  EXPECT_EQ(v[1u].getUInteger(), 1u);
  EXPECT_EQ(v.getValue(2)[1].getUInteger(), 20u);
  EXPECT_EQ(v["c"][0].getUInteger(), 10u);
  EXPECT_EQ(v[lib("a")].getUInteger(), 2u);
  EXPECT_EQ(v.referValue(lib("b"))->getUInteger(), 1u);
  // Misses on a parsed tree give the root's null value.
  const Value& miss = v["zz"];
  EXPECT_EQ(miss.getType(), kValueTypeNull);
  EXPECT_NE(&miss, &s_nullvalue);
  EXPECT_EQ(&v["c"][5], &miss);
  EXPECT_EQ(&v["c"]["name"], &miss);
  EXPECT_EQ(&v[3], &miss);
  EXPECT_EQ(&miss["deeper"]["still"], &miss);
  EXPECT_EQ(&v[static_cast<const char*>(nullptr)], &miss);
  // Misses on a value built by code give s_nullvalue.
  Value built(kValueTypeObject);
  EXPECT_EQ(&built["x"], &s_nullvalue);
  EXPECT_EQ(&built[0], &s_nullvalue);
  // A copy of a parsed root is not rooted.
  Value copy(v);
  EXPECT_EQ(&copy["zz"], &s_nullvalue);
  EXPECT_EQ(copy["a"].getUInteger(), 2u);
}

namespace {

const Value* g_loopNull = nullptr;
const Value& answerNullForever(ValueType, const Value*, void*) { return *g_loopNull; }

}  // namespace

TEST_F(JsonTest, NullAccessCallbackAnswersMissingReads) {
  CallbackLog log;
  log.answer.set(lib("fallback"));
  Value fresh;
  EXPECT_EQ(fresh.setNullAccessCallBack(&answerFromLog, &log), kErrorNotRoot);
  Value v;
  ASSERT_EQ(parse(v, "{\"a\":{\"n\":null},\"s\":\"x\"}"), 0);
  EXPECT_EQ(const_cast<Value*>(v.referValue(lib("a")))->setNullAccessCallBack(&answerFromLog, &log), kErrorNotRoot);
  ASSERT_EQ(v.setNullAccessCallBack(&answerFromLog, &log), 0);

  EXPECT_EQ(toStd(v["missing"].getString()), "fallback");
  EXPECT_EQ(log.lastType, kValueTypeString);
  EXPECT_EQ(log.lastParent, &v);  // a missing member reports the root
  // A JSON null inside the tree reports its container.
  EXPECT_EQ(v["a"]["n"].getInteger(), 0);
  EXPECT_EQ(log.lastType, kValueTypeInteger);
  EXPECT_EQ(log.lastParent, v.referValue(lib("a")));
  // Values that are not null do not ask.
  int calls = log.calls;
  EXPECT_EQ(toStd(v["s"].getString()), "x");
  EXPECT_EQ(log.calls, calls);

  // Writing clears the callback.
  jsontest::JsonTest::write(v);
  calls = log.calls;
  EXPECT_TRUE(v["missing"].getString().empty());
  EXPECT_EQ(log.calls, calls);

  // A callback that answers the tree's own null value forever is asked a bounded number
  // of times, then the fallback is taken.
  ASSERT_EQ(v.setNullAccessCallBack(&answerNullForever, nullptr), 0);
  g_loopNull = &v["missing"];
  EXPECT_EQ(v["missing"].getInteger(), 0);
}

TEST_F(JsonTest, DeepCopiesAndSelfAssignment) {
  Value v;
  ASSERT_EQ(parse(v, "{\"a\":[1,{\"b\":\"x\"}],\"c\":\"y\"}"), 0);
  Value copy;
  copy = v;
  EXPECT_EQ(write(copy), "{\"a\":[1,{\"b\":\"x\"}],\"c\":\"y\"}");
  const Value& same = copy;
  copy = same;  // self-assignment
  EXPECT_EQ(write(copy), "{\"a\":[1,{\"b\":\"x\"}],\"c\":\"y\"}");
  // Assigning a descendant copies it before the old payload is released.
  Value tree;
  ASSERT_EQ(parse(tree, "{\"a\":[1,{\"b\":\"x\"}],\"c\":\"y\"}"), 0);
  tree = tree["a"];
  EXPECT_EQ(write(tree), "[1,{\"b\":\"x\"}]");
  tree = tree[1]["b"];
  EXPECT_EQ(write(tree), "\"x\"");
  Value nest;
  ASSERT_EQ(parse(nest, "[[5]]"), 0);
  nest = nest[0][0];
  EXPECT_EQ(write(nest), "5");
  Value arr;
  ASSERT_EQ(parse(arr, "[[1,2],3]"), 0);
  arr.set(arr.getArray().front().getArray());
  EXPECT_EQ(write(arr), "[1,2]");
  // The target keeps its own place: a member assigned a copy keeps its parent.
  Value obj;
  ASSERT_EQ(parse(obj, "{\"m\":1}"), 0);
  Value* m = obj.referValue(lib("m"));
  *m = Value(lib("z"));
  EXPECT_EQ(&m->getRoot(), &obj);
}

TEST_F(JsonTest, SwapExchangesPayloadOnly) {
  Value a;
  ASSERT_EQ(parse(a, "{\"k\":[1,2]}"), 0);
  Value b(7ll);
  a.swap(b);
  EXPECT_EQ(a.getInteger(), 7);
  EXPECT_EQ(b["k"][1].getUInteger(), 2u);
  // The swapped object's members now name b as their parent.
  EXPECT_EQ(&b["k"].getRoot(), &b);
  // Root blocks stay: a keeps its block, b (never rooted) has none.
  EXPECT_EQ(a.setNullAccessCallBack(nullptr, nullptr), 0);
  EXPECT_EQ(b.setNullAccessCallBack(nullptr, nullptr), kErrorNotRoot);
  {
    Value gone;
    ASSERT_EQ(parse(gone, "[{\"x\":1}]"), 0);
    Value keeper;
    keeper.swap(gone);
    // gone is destroyed here; keeper's elements must not point at it.
  }
}

TEST_F(JsonTest, SettingContainersCopiesThem) {
  Array list;
  list.push_back(Value(1ll));
  list.push_back(Value(lib("s")));
  Object map;
  map[lib("z")] = Value(true);
  map[lib("a")] = Value(list);
  Value v(map);
  EXPECT_EQ(write(v), "{\"a\":[1,\"s\"],\"z\":true}");
  v.set(list);
  EXPECT_EQ(write(v), "[1,\"s\"]");
  v.set(lib("str"));
  v.set(lib("ing"));
  EXPECT_EQ(write(v), "\"ing\"");
  v.set(2.25);
  EXPECT_EQ(write(v), "2.25");
  v.set(false);
  EXPECT_EQ(write(v), "false");
}

TEST_F(JsonTest, OutOfMemoryDuringCopyLeavesValuesSafe) {
  Value src;
  ASSERT_EQ(parse(src, "{\"a\":[1,2,3,\"a string that does not fit a short buffer\"],\"b\":{\"c\":null}}"), 0);
  for (long n = 0; n < 40; ++n) {
    Value dst(lib("previous"));
    m_alloc.failAfter(n);
    try {
      dst = src;
      m_alloc.failAfter(-1);
      EXPECT_EQ(write(dst), write(src));
      break;
    } catch (int e) {
      m_alloc.failAfter(-1);
      EXPECT_EQ(e, -1);
      // The old payload stays when the copy could not be made.
      EXPECT_EQ(toStd(dst.getString()), "previous");
    }
  }
}
