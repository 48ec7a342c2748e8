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
  // Valid only for a value of the matching type.
  static String& string(Value& v) { return *v.m_payload.s; }
  static Array& array(Value& v) { return *v.m_payload.a; }
  static Object& object(Value& v) { return *v.m_payload.o; }
  static bool boolean(const Value& v) { return v.m_payload.b; }
  static unsigned long long bits(const Value& v) { return v.m_payload.u; }
  static double real(const Value& v) { return v.m_payload.d; }
};

}  // namespace detail
}  // namespace tej::Json
