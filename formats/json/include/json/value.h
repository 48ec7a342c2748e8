// The JSON value: a tree of eight types. Every value remembers the value that contains
// it; the top value of a parsed or written tree is a root and carries a block with the
// caller's null-access callback, so that reading a missing member can be answered by the
// caller instead of by a fixed default.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/memory.h"

namespace tej::Json {

enum ValueType : int32_t {
  kValueTypeNull = 0,
  kValueTypeBoolean = 1,
  kValueTypeInteger = 2,   // signed 64-bit
  kValueTypeUInteger = 3,  // unsigned 64-bit
  kValueTypeReal = 4,      // double
  kValueTypeString = 5,
  kValueTypeArray = 6,
  kValueTypeObject = 7,
};

class Value;

// Member names compare byte-wise (unsigned), a shorter prefix first: the order of the
// standard string comparison. Transparent, so lookups by text need no temporary string.
struct NameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    // Names are short and many share long prefixes ("in_reply_to_status_id",
    // "in_reply_to_user_id"): compare in place, eight bytes at a time, rather than call
    // memcmp. Eight bytes read as a big-endian number order as their bytes do.
    size_t n = a.size() < b.size() ? a.size() : b.size();
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a.data());
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b.data());
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t u;
      uint64_t v;
      std::memcpy(&u, x + i, 8);
      std::memcpy(&v, y + i, 8);
      if (u != v) {
        if constexpr (std::endian::native == std::endian::little) {
          u = __builtin_bswap64(u);
          v = __builtin_bswap64(v);
        }
        return u < v;
      }
    }
    for (; i < n; ++i) {
      if (x[i] != y[i]) return x[i] < y[i];
    }
    return a.size() < b.size();
  }
};

// The containers of a value (defined below the value): the standard list and map.
class Array;
class Object;

// Answers a typed read of a null value in a tree whose root installed it: receives the
// requested type and the parent of the null value that was read.
using NullAccessCallBack = const Value& (*)(ValueType type, const Value* parent, void* userData);

// Receives the growing output of Value::serialize; a negative result stops the writing.
using SerializeCallBack = int (*)(String& out, void* userData);

struct RootParam {
  NullAccessCallBack callback;
  void* userData;
  Value* nullValue;  // handed out by failed lookups below the root; its parent is the root

  RootParam();
  ~RootParam();
  RootParam(const RootParam&) = delete;
  RootParam& operator=(const RootParam&) = delete;
};

namespace detail {
struct ValueAccess;
template <class Base>
class Holding;
}  // namespace detail

class Value {
 public:
  constexpr Value() noexcept : m_parent(nullptr), m_root(nullptr), m_payload{.u = 0}, m_type(kValueTypeNull) {}
  explicit Value(ValueType type);
  explicit Value(bool b);  // explicit: any pointer converts to bool
  Value(long long i);
  Value(unsigned long long u);
  Value(double d);
  Value(const String& s);
  Value(const Array& a);
  Value(const Object& o);
  // A C string would otherwise silently become a boolean.
  Value(const char*) = delete;
  Value(const Value& other);
  Value& operator=(const Value& other);
  // Most values of a tree are scalars below a root: they own nothing, and their release
  // (member by member when a document goes) stays inline.
  ~Value() {
    if (m_type >= kValueTypeString || m_root != nullptr) release();
  }

  // Changes the type; the same type keeps the payload. A new string, array or object
  // starts empty, numbers start at zero, a boolean false.
  void set(ValueType type);
  void set(bool b);
  void set(long long i);
  void set(unsigned long long u);
  void set(double d);
  void set(const String& s);
  void set(const Array& a);
  void set(const Object& o);
  void set(const char*) = delete;
  // Deep copy of the source's type and payload; parent and root block stay.
  void set(const Value& other);
  void clear() { set(kValueTypeNull); }
  // Exchanges type and payload; parent links and root blocks stay with their objects, and
  // the values of an exchanged array or object that were children of one value become
  // children of the other, which holds them now.
  void swap(Value& other) noexcept;

  ValueType getType() const { return m_type; }
  const Value& getRoot() const;
  explicit operator bool() const;
  // Members of an object or elements of an array; 0 for every other type.
  unsigned int count() const;

  // Typed reads that never fail: a null value asks the root's null-access callback, a
  // value of another type gives the static fallback.
  const bool& getBoolean() const;
  const long long& getInteger() const;
  const unsigned long long& getUInteger() const;
  const double& getReal() const;
  const String& getString() const;
  const Array& getArray() const;
  const Object& getObject() const;

  // Pointers to the payload when the type matches, else null. Nothing is created.
  bool* referBoolean();
  long long* referInteger();
  unsigned long long* referUInteger();
  double* referReal();
  String* referString();
  Array* referArray();
  Object* referObject();
  const bool* referBoolean() const;
  const long long* referInteger() const;
  const unsigned long long* referUInteger() const;
  const double* referReal() const;
  const String* referString() const;
  const Array* referArray() const;
  const Object* referObject() const;
  Value* referValue(unsigned int index);
  Value* referValue(const String& name);
  const Value* referValue(unsigned int index) const;
  const Value* referValue(const String& name) const;

  // Lookups that never fail: a miss gives the root's null value, or s_nullvalue.
  const Value& getValue(unsigned int index) const;
  const Value& getValue(const String& name) const;
  const Value& operator[](unsigned int index) const { return getValue(index); }
  const Value& operator[](int index) const { return getValue(static_cast<unsigned int>(index)); }
  const Value& operator[](const String& name) const { return getValue(name); }
  const Value& operator[](const char* name) const;

  // Only a root (no parent, root block present) accepts a callback: 0 or kErrorNotRoot.
  int setNullAccessCallBack(NullAccessCallBack callback, void* userData);

  // Appends the compact text of this value to `out`, calling `callback` after every
  // opening bracket, scalar and closing bracket. Makes this value a root and sets the
  // parent link of every value below it. Returns kErrorNotInitialized, the first negative
  // callback result, or the last callback result.
  int serialize(String& out, SerializeCallBack callback, void* userData);
  int serialize(String& out);
  // Appends the short text form of the value ("array"/"object" for containers).
  void toString(String& out) const;

  static String* s_nullstring;
  static Array* s_nullarray;
  static Object* s_nullobject;
  static const long long s_nullinteger;
  static const unsigned long long s_nulluinteger;
  static const double s_nullreal;
  static const bool s_nullbool;

 private:
  friend struct detail::ValueAccess;
  template <class Base>
  friend class detail::Holding;

  union Payload {
    bool b;
    unsigned long long u;
    double d;
    String* s;
    Array* a;
    Object* o;
  };

  const Value* resolve(ValueType requested) const;
  const Value& missing() const;
  void releasePayload();
  void release();
  template <class C>
  void adopt(const C& source, C* Payload::*member, ValueType type);
  // Parse and write record where a value sits: a null parent makes it a root.
  void recordParent(const Value* parent);
  void makeRoot();

  const Value* m_parent;
  RootParam* m_root;
  Payload m_payload;
  ValueType m_type;
};

// The null value handed out by lookups below values that are not in a rooted tree.
extern const Value s_nullvalue;

namespace detail {

// What the array and the object add to their standard container: the operations that move
// values from one container to another (splices, merges, node hand-overs, exchanges and
// moves of a whole container) leave the values they move detached (no parent), as copies
// are, until the tree they are in is parsed into or written again: no value keeps a link
// into a tree it left, which may be gone. Nothing is added to the container's layout.
template <class Base>
class Holding : public Base {
 public:
  using Base::Base;
  Holding() = default;
  Holding(const Holding& other) = default;
  Holding(Holding&& other) noexcept : Base(std::move(other)) { detachAll(); }
  Holding& operator=(const Holding& other) = default;
  Holding& operator=(Holding&& other) noexcept {
    Base::operator=(std::move(other));
    detachAll();
    return *this;
  }
  Holding& operator=(std::initializer_list<typename Base::value_type> values) {
    Base::operator=(values);
    return *this;
  }
  void swap(Holding& other) noexcept {
    Base::swap(other);
    detachAll();
    other.detachAll();
  }

 protected:
  static void detach(Value& v) noexcept { v.m_parent = nullptr; }
  static void detach(typename Base::value_type& element) noexcept
    requires(!std::is_same_v<typename Base::value_type, Value>)
  {
    detach(element.second);
  }
  void detachAll() noexcept {
    for (auto& element : *this) detach(element);
  }
};

}  // namespace detail

// The elements of an array value, in order.
class Array : public detail::Holding<std::list<Value, StlAlloc<Value>>> {
  using List = std::list<Value, StlAlloc<Value>>;

 public:
  using Holding::Holding;
  using Holding::operator=;

  void splice(const_iterator pos, Array& other) noexcept {
    for (Value& v : other) detach(v);
    List::splice(pos, other);
  }
  void splice(const_iterator pos, Array&& other) noexcept { splice(pos, other); }
  void splice(const_iterator pos, Array& other, const_iterator it) noexcept {
    detach(const_cast<Value&>(*it));
    List::splice(pos, other, it);
  }
  void splice(const_iterator pos, Array&& other, const_iterator it) noexcept { splice(pos, other, it); }
  void splice(const_iterator pos, Array& other, const_iterator first, const_iterator last) noexcept {
    for (const_iterator it = first; it != last; ++it) detach(const_cast<Value&>(*it));
    List::splice(pos, other, first, last);
  }
  void splice(const_iterator pos, Array&& other, const_iterator first, const_iterator last) noexcept {
    splice(pos, other, first, last);
  }
  // Values have no order of their own: a merge names its comparison.
  template <class Compare>
  void merge(Array& other, Compare comp) {
    for (Value& v : other) detach(v);
    List::merge(other, comp);
  }
  template <class Compare>
  void merge(Array&& other, Compare comp) {
    merge(other, comp);
  }
};

// The members of an object value, ordered by name.
class Object : public detail::Holding<std::map<String, Value, NameLess, StlAlloc<std::pair<const String, Value>>>> {
  using Map = std::map<String, Value, NameLess, StlAlloc<std::pair<const String, Value>>>;

 public:
  using Holding::Holding;
  using Holding::operator=;

  node_type extract(const_iterator pos) {
    node_type node = Map::extract(pos);
    detach(node.mapped());
    return node;
  }
  node_type extract(const key_type& name) {
    node_type node = Map::extract(name);
    if (!node.empty()) detach(node.mapped());
    return node;
  }
  // Members whose names this object lacks move; the others stay in `other`.
  void merge(Object& other) {
    for (auto& member : other) {
      if (find(std::string_view(member.first)) == end()) detach(member.second);
    }
    Map::merge(other);
  }
  void merge(Object&& other) { merge(other); }
};

static_assert(sizeof(Array) == sizeof(std::list<Value, StlAlloc<Value>>) &&
              sizeof(Object) == sizeof(std::map<String, Value, NameLess, StlAlloc<std::pair<const String, Value>>>));

}  // namespace tej::Json
