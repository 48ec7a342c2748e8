// Start and stop of the JSON library.
#include <new>

#include "json/memory.h"
#include "json/value.h"

namespace tej::Json {

// Null means the library is not started; the parse entry points test it and return
// kErrorNotInitialized.
InitParameter* s_initparam = nullptr;

namespace {

// Builds one of the shared empty containers directly in the caller's allocator.
template <class C>
C* makeEmpty(const InitParameter& param) {
  void* mem = param.allocator->allocate(sizeof(C), param.userData);
  return mem != nullptr ? new (mem) C() : nullptr;
}

template <class C>
void destroyEmpty(C*& c) {
  // makeEmpty yields null when its allocation fails, so there may be nothing to destroy.
  if (c == nullptr) return;
  c->~C();
  Free(c);
  c = nullptr;
}

}  // namespace

// On an object that did not start the library, terminate() only returns an error, which is dropped
// here.
Initializer::~Initializer() { terminate(); }

// Keeps its own copy of the parameters, so the caller's struct may go afterwards, but the
// allocator it points to must last until terminate().
int Initializer::initialize(const InitParameter* param) {
  if (s_initparam != nullptr || m_initialized) return kErrorAlreadyInitialized;
  if (param == nullptr || param->allocator == nullptr) return kErrorInvalidParameter;
  void* mem = param->allocator->allocate(sizeof(InitParameter), param->userData);
  if (mem == nullptr) return kErrorNoMemory;
  InitParameter* copy = new (mem) InitParameter();
  copy->allocator = param->allocator;
  copy->userData = param->userData;
  copy->fileBufferSize = param->fileBufferSize;
  s_initparam = copy;
  Value::s_nullstring = makeEmpty<String>(*copy);
  Value::s_nullarray = makeEmpty<Array>(*copy);
  Value::s_nullobject = makeEmpty<Object>(*copy);
  m_initialized = true;
  return 0;
}

int Initializer::terminate() {
  // m_initialized lets only the object whose initialize() succeeded stop the library; a second
  // Initializer gets the error.
  if (s_initparam == nullptr || !m_initialized) return kErrorNotInitialized;
  destroyEmpty(Value::s_nullstring);
  destroyEmpty(Value::s_nullarray);
  destroyEmpty(Value::s_nullobject);
  InitParameter* copy = s_initparam;
  copy->~InitParameter();
  Free(copy);
  s_initparam = nullptr;
  m_initialized = false;
  return 0;
}

}  // namespace tej::Json
