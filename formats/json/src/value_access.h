// Internal access of the parser and the writer to a value's payload and links.
#pragma once

#include <new>

#include "json/value.h"

namespace tej::Json {

inline void Value::makeRoot() {
  m_parent = nullptr;
  if (m_root == nullptr) {
    void* mem = Malloc(sizeof(RootParam));
    if (mem == nullptr) return;
    try {
      m_root = new (mem) RootParam();
    } catch (...) {
      Free(mem);
      throw;
    }
  }
  m_root->callback = nullptr;
  m_root->userData = nullptr;
  if (m_root->nullValue != nullptr) m_root->nullValue->m_parent = this;
}

inline void Value::recordParent(const Value* parent) {
  if (parent == nullptr) {
    makeRoot();
    return;
  }
  m_parent = parent;
  if (m_root != nullptr) {
    RootParam* root = m_root;
    m_root = nullptr;
    root->~RootParam();
    Free(root);
  }
}

namespace detail {

struct ValueAccess {
  static void recordParent(Value& v, const Value* parent) { v.recordParent(parent); }
  // The scalar setters of the parser: the same results as Value::set, without the calls
  // for the common case of a value that holds no string, array or object.
  static void setBoolean(Value& v, bool b) {
    dropContainer(v);
    v.m_payload.u = 0;
    v.m_payload.b = b;
    v.m_type = kValueTypeBoolean;
  }
  static void setNull(Value& v) {
    dropContainer(v);
    v.m_type = kValueTypeNull;
  }
  static void setInteger(Value& v, long long i) {
    dropContainer(v);
    v.m_payload.u = static_cast<unsigned long long>(i);
    v.m_type = kValueTypeInteger;
  }
  static void setUInteger(Value& v, unsigned long long u) {
    dropContainer(v);
    v.m_payload.u = u;
    v.m_type = kValueTypeUInteger;
  }
  static void setReal(Value& v, double d) {
    dropContainer(v);
    v.m_payload.d = d;
    v.m_type = kValueTypeReal;
  }
  // Valid only for a value of the matching type.
  static String& string(Value& v) { return *v.m_payload.s; }
  static Array& array(Value& v) { return *v.m_payload.a; }
  static Object& object(Value& v) { return *v.m_payload.o; }
  static bool boolean(const Value& v) { return v.m_payload.b; }
  static unsigned long long bits(const Value& v) { return v.m_payload.u; }
  static double real(const Value& v) { return v.m_payload.d; }

 private:
  static void dropContainer(Value& v) {
    if (v.m_type >= kValueTypeString) v.releasePayload();
  }
};

}  // namespace detail
}  // namespace tej::Json
