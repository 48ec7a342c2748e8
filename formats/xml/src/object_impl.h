// Set-up and release of the objects behind the library's value classes.
#pragma once

#include "xml/tej_xml.h"

namespace tej::Xml {

// Makes the object behind a value class and runs its initialize(); on failure the
// object is released again and impl stays null.
template <class T>
int initializeImpl(const Initializer* initializer, T*& impl) {
  impl = Object::create<T>(initializer);
  if (impl == nullptr) return result::kNoMemory;
  int r = impl->initialize();
  if (r != result::kOk) {
    Object::destroy(impl);
    impl = nullptr;
  }
  return r;
}

// Releases the object behind a value class.
template <class T>
int terminateImpl(T*& impl) {
  if (impl == nullptr) return result::kNotInitialized;
  Object::destroy(impl);
  impl = nullptr;
  return result::kOk;
}

}  // namespace tej::Xml
