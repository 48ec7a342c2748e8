// The JSON value: construction, type changes, deep copies, typed reads and lookups.
#include <iterator>
#include <new>
#include <utility>

#include "value_access.h"

namespace tej::Json {

// Holds one JSON value as a type tag plus a payload union, where the tag alone says which payload
// member may be read. Every setter releases or reuses the old payload and then sets the tag;
// strings, arrays and objects live in separately allocated blocks that the value owns. Typed
// getters go through resolve(), which can ask the root's callback to stand in for a null, and end
// in a shared zero or empty object. Lookups that find nothing return a null value linked to the
// root, so chained lookups and the callback keep working.
String* Value::s_nullstring = nullptr;
Array* Value::s_nullarray = nullptr;
Object* Value::s_nullobject = nullptr;
// The getters return references, so their zero results need storage that outlives the call.
const long long Value::s_nullinteger = 0;
const unsigned long long Value::s_nulluinteger = 0;
const double Value::s_nullreal = 0.0;
const bool Value::s_nullbool = false;

// constinit makes this ready before any dynamic initialisation, so static constructors elsewhere
// can already receive it from missing(). It has no root block, so no callback is asked for it.
constinit const Value s_nullvalue;

namespace {

// A null value answered by a callback that again leads to a null value of a tree with a
// callback makes the getter ask again; after this many answers it takes the fallback.
constexpr int kMaxCallbackRounds = 16;

// Fallbacks while the library's shared empty containers do not exist (library not
// started, or the allocator could not hold them). Empty standard containers own no
// memory, so these need no allocator.
const String kNoString;
const Array kNoArray;
const Object kNoObject;

// A value's string, array or object is one block of the library's allocator; null while
// the library is not started.
template <class C>
C* newContainer() {
  void* mem = Malloc(sizeof(C));
  return mem != nullptr ? new (mem) C() : nullptr;
}

template <class C>
C* copyContainer(const C& source) {
  void* mem = Malloc(sizeof(C));
  if (mem == nullptr) return nullptr;
  try {
    // Placement new does not give the block back when the copy throws, so the handler frees it
    // before passing the exception on.
    return new (mem) C(source);
  } catch (...) {
    Free(mem);
    throw;
  }
}

template <class C>
void deleteContainer(C* c) {
  c->~C();
  Free(c);
}

}  // namespace

// The null value is optional: without memory it stays null and missing() returns s_nullvalue
// instead. makeRoot() links it to the root value afterwards.
RootParam::RootParam() : callback(nullptr), userData(nullptr), nullValue(nullptr) {
  void* mem = Malloc(sizeof(Value));
  if (mem != nullptr) nullValue = new (mem) Value();
}

RootParam::~RootParam() {
  if (nullValue != nullptr) {
    nullValue->~Value();
    Free(nullValue);
  }
}

// Each constructor delegates to Value() first, because set() reads m_type and releases the old
// payload. It also means that the destructor runs if set() throws.
Value::Value(ValueType type) : Value() { set(type); }
Value::Value(bool b) : Value() { set(b); }
Value::Value(long long i) : Value() { set(i); }
Value::Value(unsigned long long u) : Value() { set(u); }
Value::Value(double d) : Value() { set(d); }
Value::Value(const String& s) : Value() { set(s); }
Value::Value(const Array& a) : Value() { set(a); }
Value::Value(const Object& o) : Value() { set(o); }
Value::Value(const Value& other) : Value() { set(other); }

Value& Value::operator=(const Value& other) {
  set(other);
  return *this;
}

// Relies on string, array and object being the last types of the enumeration. m_root keeps its old
// address after the free, so this can only be the last step of a value's life.
void Value::release() {
  if (m_type >= kValueTypeString) releasePayload();
  if (m_root != nullptr) {
    m_root->~RootParam();
    Free(m_root);
  }
}

void Value::releasePayload() {
  // The value reads null before its container goes, so an interrupted release leaves a
  // value that is still safe to destroy.
  ValueType old = m_type;
  m_type = kValueTypeNull;
  switch (old) {
    case kValueTypeString: deleteContainer(m_payload.s); break;
    case kValueTypeArray: deleteContainer(m_payload.a); break;
    case kValueTypeObject: deleteContainer(m_payload.o); break;
    default: break;
  }
}

void Value::set(ValueType type) {
  // Asking for the type already held keeps the contents: a filled array stays filled.
  if (type == m_type) return;
  if (type < kValueTypeNull || type > kValueTypeObject) return;
  // From here the tag reads null, and it changes only at the end, so an early return for lack of
  // memory leaves a proper null value.
  releasePayload();
  switch (type) {
    case kValueTypeBoolean: m_payload.b = false; break;
    case kValueTypeInteger:
    case kValueTypeUInteger: m_payload.u = 0; break;
    case kValueTypeReal: m_payload.d = 0.0; break;
    // Without memory (library not started) the value stays null.
    case kValueTypeString:
      if ((m_payload.s = newContainer<String>()) == nullptr) return;
      break;
    case kValueTypeArray:
      if ((m_payload.a = newContainer<Array>()) == nullptr) return;
      break;
    case kValueTypeObject:
      if ((m_payload.o = newContainer<Object>()) == nullptr) return;
      break;
    case kValueTypeNull: break;
  }
  m_type = type;
}

void Value::set(bool b) {
  set(kValueTypeBoolean);
  m_payload.b = b;
}

void Value::set(long long i) {
  set(kValueTypeInteger);
  // Signed and unsigned integers share one 64-bit field. For example, -1 is stored as
  // 18446744073709551615; getInteger() reads it back as -1, getUInteger() as the large number.
  m_payload.u = static_cast<unsigned long long>(i);
}

void Value::set(unsigned long long u) {
  set(kValueTypeUInteger);
  m_payload.u = u;
}

void Value::set(double d) {
  set(kValueTypeReal);
  m_payload.d = d;
}

// Copies the source into a new container before the old payload goes: the source may
// live inside the payload it replaces.
template <class C>
void Value::adopt(const C& source, C* Payload::*member, ValueType type) {
  // If the copy throws, the old payload is still untouched. If there is no memory for it, the old
  // payload is dropped all the same and the value becomes null.
  C* copy = copyContainer(source);
  releasePayload();
  if (copy == nullptr) return;
  m_payload.*member = copy;
  m_type = type;
}

void Value::set(const String& s) {
  if (m_type == kValueTypeString) {
    *m_payload.s = s;  // a string holds no values, so it cannot hold its own source
    return;
  }
  adopt(s, &Payload::s, kValueTypeString);
}

void Value::set(const Array& a) {
  // Assigning a container to itself would only copy it and discard the original. An array nested
  // deeper inside this value does not match here and is handled by the copy in adopt().
  if (m_type == kValueTypeArray && m_payload.a == &a) return;
  adopt(a, &Payload::a, kValueTypeArray);
}

void Value::set(const Object& o) {
  if (m_type == kValueTypeObject && m_payload.o == &o) return;
  adopt(o, &Payload::o, kValueTypeObject);
}

// Copies type and contents only. The parent link and root block of this value stay as they are, so
// it keeps its place in its tree.
void Value::set(const Value& other) {
  if (&other == this) return;
  switch (other.m_type) {
    case kValueTypeString: set(*other.m_payload.s); break;
    case kValueTypeArray: set(*other.m_payload.a); break;
    case kValueTypeObject: set(*other.m_payload.o); break;
    default: {
      // Read the scalar first: the source may be a descendant of this value.
      Payload p = other.m_payload;
      ValueType t = other.m_type;
      set(t);
      // For a null source this copies bits that nobody reads, since the tag is already null.
      m_payload = p;
      break;
    }
  }
}

// Exchanges contents only: m_parent and m_root stay with each value, so both keep their positions
// in their trees.
void Value::swap(Value& other) noexcept {
  if (&other == this) return;
  std::swap(m_payload, other.m_payload);
  std::swap(m_type, other.m_type);
  // The direct children of a swapped container point at the value that held it; they
  // follow the container, or their parent links would name a value that may be gone.
  auto repoint = [](Value& holder, const Value* from) {
    auto fix = [&](Value& child) {
      // Children whose parent was never recorded, or names another value, are left alone.
      if (child.m_parent == from) child.m_parent = &holder;
    };
    if (holder.m_type == kValueTypeArray) {
      for (Value& v : *holder.m_payload.a) fix(v);
    } else if (holder.m_type == kValueTypeObject) {
      for (auto& member : *holder.m_payload.o) fix(member.second);
    }
  };
  // Runs after the exchange, so *this now holds the container that came from other, and its
  // children still name other.
  repoint(*this, &other);
  repoint(other, this);
}

// Parent links are written by recordParent(), during serialization for example. A value without
// one counts as its own root.
const Value& Value::getRoot() const {
  const Value* v = this;
  while (v->m_parent != nullptr) v = v->m_parent;
  return *v;
}

Value::operator bool() const {
  switch (m_type) {
    case kValueTypeBoolean: return m_payload.b;
    case kValueTypeInteger:
    case kValueTypeUInteger: return m_payload.u != 0;
    // Written as a negated comparison so that NaN counts as true, while 0.0 and -0.0 are false.
    case kValueTypeReal: return !(m_payload.d == 0.0);
    case kValueTypeString: return !m_payload.s->empty();
    // Arrays and objects are true even when empty, unlike strings.
    case kValueTypeArray:
    case kValueTypeObject: return true;
    default: return false;
  }
}

unsigned int Value::count() const {
  switch (m_type) {
    case kValueTypeArray: return static_cast<unsigned int>(m_payload.a->size());
    case kValueTypeObject: return static_cast<unsigned int>(m_payload.o->size());
    default: return 0;
  }
}

// Returns this value unless it is null and its root has a callback; then the callback's answer
// replaces it, and a null answer is resolved again through its own root. With a callback that
// keeps answering null, the loop ends after 16 calls. The requested type is only passed along, so
// the getters must check the type of the result.
const Value* Value::resolve(ValueType requested) const {
  const Value* v = this;
  for (int round = 0; v->m_type == kValueTypeNull && round < kMaxCallbackRounds; ++round) {
    const Value& root = v->getRoot();
    if (root.m_root == nullptr || root.m_root->callback == nullptr) break;
    // For a null value handed out by missing(), m_parent is the root, so the callback sees the
    // root and not the object in which the lookup failed.
    v = &root.m_root->callback(requested, v->m_parent, root.m_root->userData);
  }
  return v;
}

const bool& Value::getBoolean() const {
  const Value* v = resolve(kValueTypeBoolean);
  // No conversion between types takes place: an integer 1 reads as false here, just as an integer
  // 3 reads as 0.0 in getReal().
  return v->m_type == kValueTypeBoolean ? v->m_payload.b : s_nullbool;
}

const long long& Value::getInteger() const {
  const Value* v = resolve(kValueTypeInteger);
  if (v->m_type != kValueTypeInteger && v->m_type != kValueTypeUInteger) return s_nullinteger;
  // The language allows an object to be read through the signed or unsigned counterpart of its
  // type, so no copy is needed to return a reference.
  return reinterpret_cast<const long long&>(v->m_payload.u);
}

const unsigned long long& Value::getUInteger() const {
  const Value* v = resolve(kValueTypeUInteger);
  if (v->m_type != kValueTypeInteger && v->m_type != kValueTypeUInteger) return s_nulluinteger;
  return v->m_payload.u;
}

const double& Value::getReal() const {
  const Value* v = resolve(kValueTypeReal);
  return v->m_type == kValueTypeReal ? v->m_payload.d : s_nullreal;
}

const String& Value::getString() const {
  const Value* v = resolve(kValueTypeString);
  if (v->m_type == kValueTypeString) return *v->m_payload.s;
  return s_nullstring != nullptr ? *s_nullstring : kNoString;
}

const Array& Value::getArray() const {
  const Value* v = resolve(kValueTypeArray);
  if (v->m_type == kValueTypeArray) return *v->m_payload.a;
  return s_nullarray != nullptr ? *s_nullarray : kNoArray;
}

const Object& Value::getObject() const {
  const Value* v = resolve(kValueTypeObject);
  if (v->m_type == kValueTypeObject) return *v->m_payload.o;
  return s_nullobject != nullptr ? *s_nullobject : kNoObject;
}

// Unlike the getters, the refer functions never ask the callback and report a type mismatch as
// null. The pointers lead straight into the payload, so changing the value's type ends their use.
bool* Value::referBoolean() { return m_type == kValueTypeBoolean ? &m_payload.b : nullptr; }
long long* Value::referInteger() {
  if (m_type != kValueTypeInteger && m_type != kValueTypeUInteger) return nullptr;
  return reinterpret_cast<long long*>(&m_payload.u);
}
unsigned long long* Value::referUInteger() {
  return (m_type == kValueTypeInteger || m_type == kValueTypeUInteger) ? &m_payload.u : nullptr;
}
double* Value::referReal() { return m_type == kValueTypeReal ? &m_payload.d : nullptr; }
String* Value::referString() { return m_type == kValueTypeString ? m_payload.s : nullptr; }
Array* Value::referArray() { return m_type == kValueTypeArray ? m_payload.a : nullptr; }
Object* Value::referObject() { return m_type == kValueTypeObject ? m_payload.o : nullptr; }

// The const forms reuse the non-const ones; casting const away is acceptable because those only
// read the value.
const bool* Value::referBoolean() const { return const_cast<Value*>(this)->referBoolean(); }
const long long* Value::referInteger() const { return const_cast<Value*>(this)->referInteger(); }
const unsigned long long* Value::referUInteger() const { return const_cast<Value*>(this)->referUInteger(); }
const double* Value::referReal() const { return const_cast<Value*>(this)->referReal(); }
const String* Value::referString() const { return const_cast<Value*>(this)->referString(); }
const Array* Value::referArray() const { return const_cast<Value*>(this)->referArray(); }
const Object* Value::referObject() const { return const_cast<Value*>(this)->referObject(); }

Value* Value::referValue(unsigned int index) {
  // count() is 0 for anything but an array or object, so this check also rejects the other types,
  // and the last line can assume an object.
  if (index >= count()) return nullptr;
  if (m_type == kValueTypeArray) return &*std::next(m_payload.a->begin(), index);
  return &std::next(m_payload.o->begin(), index)->second;
}

Value* Value::referValue(const String& name) {
  if (m_type != kValueTypeObject) return nullptr;
  auto it = m_payload.o->find(std::string_view(name));
  return it != m_payload.o->end() ? &it->second : nullptr;
}

const Value* Value::referValue(unsigned int index) const { return const_cast<Value*>(this)->referValue(index); }
const Value* Value::referValue(const String& name) const { return const_cast<Value*>(this)->referValue(name); }

// The root's own null value has the root as parent, so a further lookup on it climbs back to the
// same root and returns the same null value. A chain such as v["a"]["b"] therefore works when "a"
// is absent.
const Value& Value::missing() const {
  const Value& root = getRoot();
  if (root.m_root != nullptr && root.m_root->nullValue != nullptr) return *root.m_root->nullValue;
  return s_nullvalue;
}

const Value& Value::getValue(unsigned int index) const {
  const Value* v = referValue(index);
  return v != nullptr ? *v : missing();
}

const Value& Value::getValue(const String& name) const {
  const Value* v = referValue(name);
  return v != nullptr ? *v : missing();
}

const Value& Value::operator[](const char* name) const {
  // A string_view cannot be built from a null pointer, so that case is answered first.
  if (name == nullptr || m_type != kValueTypeObject) return missing();
  auto it = m_payload.o->find(std::string_view(name));
  return it != m_payload.o->end() ? it->second : missing();
}

int Value::setNullAccessCallBack(NullAccessCallBack callback, void* userData) {
  // The root block exists only once makeRoot() has run for this value, and makeRoot() also clears
  // the callback. Serializing the value calls it again, so the callback must be set anew
  // afterwards.
  if (m_parent != nullptr || m_root == nullptr) return kErrorNotRoot;
  // A null callback is accepted and turns the mechanism off, since resolve() stops on it.
  m_root->callback = callback;
  m_root->userData = userData;
  return 0;
}

}  // namespace tej::Json
