// A counted reference to a tej::qz::RefObject: copying adds a reference, dropping
// releases one (the object deletes itself at zero).
#pragma once
#include <utility>

#include "qzext/object.h"

namespace tej::qz {

// Holds one reference for as long as the pointer is non-null: the constructors take or move it,
// and Reset, which the destructor also runs, gives it back. Both assignments build a temporary and
// swap, so the old object is released when that temporary dies.
template <typename T>
class IntrusivePtr {
 public:
  IntrusivePtr() = default;
  IntrusivePtr(std::nullptr_t) {}
  // Adds its own reference; one the caller already holds stays the caller's to release.
  explicit IntrusivePtr(T* p) : m_p(p) {
    if (m_p) m_p->AddRef();
  }
  IntrusivePtr(const IntrusivePtr& o) : IntrusivePtr(o.m_p) {}
  IntrusivePtr(IntrusivePtr&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
  ~IntrusivePtr() { Reset(); }
  IntrusivePtr& operator=(const IntrusivePtr& o) {
    // Self-assignment is harmless: the count goes from 1 to 2 and back to 1.
    IntrusivePtr(o).Swap(*this);
    return *this;
  }
  IntrusivePtr& operator=(IntrusivePtr&& o) noexcept {
    IntrusivePtr(std::move(o)).Swap(*this);
    return *this;
  }
  IntrusivePtr& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }
  void Reset() {
    T* p = m_p;
    // Cleared before Release, whose destructor call may lead back here; a nested Reset then finds
    // null and cannot release twice.
    m_p = nullptr;
    if (p) p->Release();
  }
  void Swap(IntrusivePtr& o) noexcept { std::swap(m_p, o.m_p); }
  T* Get() const { return m_p; }
  // No null check here or in operator*; test the pointer first.
  T* operator->() const { return m_p; }
  T& operator*() const { return *m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  friend bool operator==(const IntrusivePtr& a, const IntrusivePtr& b) { return a.m_p == b.m_p; }
  friend bool operator==(const IntrusivePtr& a, std::nullptr_t) { return a.m_p == nullptr; }

 private:
  T* m_p = nullptr;
};

}  // namespace tej::qz
