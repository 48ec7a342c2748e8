// Start and stop of the JSON library.
#include <limits>
#include <new>

#include "json/memory.h"
#include "json/value.h"

namespace tej::Json {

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
  if (c == nullptr) return;
  c->~C();
  Free(c);
  c = nullptr;
}

}  // namespace

Initializer::~Initializer() { terminate(); }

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

namespace tej::Json::detail {

constinit thread_local Arena* t_arena = nullptr;
constinit thread_local ReleaseBatch t_release;

namespace {

// Chunk sizes: the first suits the text, each next one doubles, up to kMaxChunk. A chunk
// the allocator refuses is asked for again at the smallest size that serves the request.
constexpr size_t kMinChunk = 1024;
constexpr size_t kMaxChunk = 64 * 1024;

size_t firstChunk(size_t hint) {
  size_t n = kMinChunk;
  while (n < hint && n < kMaxChunk) n *= 2;
  return n;
}

}  // namespace

void* takeLoose(size_t bytes) {
  if (bytes > std::numeric_limits<uint32_t>::max() - kTagSize) throw kOutOfMemoryException;
  void* mem = Malloc(static_cast<uint32_t>(bytes + kTagSize));
  if (mem == nullptr) return nullptr;
  *static_cast<Arena**>(mem) = nullptr;
  return static_cast<char*>(mem) + kTagSize;
}

Arena::Arena(MemAllocator* allocator, void* userData, Chunk* first, size_t size)
    : m_allocator(allocator), m_userData(userData), m_chunks(first), m_nextChunk(size * 2 > kMaxChunk ? kMaxChunk : size * 2) {
  char* base = reinterpret_cast<char*>(first);
  m_top = base + ((sizeof(Chunk) + sizeof(Arena) + 7) & ~size_t(7));
  m_end = base + size;
}

Arena* Arena::open(size_t hint) {
  InitParameter* p = s_initparam;
  if (p == nullptr || p->allocator == nullptr) throw kOutOfMemoryException;
  size_t size = firstChunk(hint);
  void* mem = p->allocator->allocate(static_cast<uint32_t>(size), p->userData);
  if (mem == nullptr && size > kMinChunk) {
    size = kMinChunk;
    mem = p->allocator->allocate(static_cast<uint32_t>(size), p->userData);
  }
  if (mem == nullptr) throw kOutOfMemoryException;
  auto* first = static_cast<Chunk*>(mem);
  first->next = nullptr;
  first->size = size;
  return new (first + 1) Arena(p->allocator, p->userData, first, size);
}

char* Arena::grow(size_t slot) {
  // The rest of the current chunk is left unused: at most one largest slot per chunk.
  size_t size = m_nextChunk;
  void* mem = m_allocator->allocate(static_cast<uint32_t>(size), m_userData);
  if (mem == nullptr) {
    size = (sizeof(Chunk) + slot + 7) & ~size_t(7);
    mem = m_allocator->allocate(static_cast<uint32_t>(size), m_userData);
    if (mem == nullptr) throw kOutOfMemoryException;
  } else if (m_nextChunk < kMaxChunk) {
    m_nextChunk *= 2;
  }
  auto* c = static_cast<Chunk*>(mem);
  c->next = m_chunks;
  c->size = size;
  m_chunks = c;
  char* s = reinterpret_cast<char*>(c + 1);
  m_top = s + slot;
  m_end = reinterpret_cast<char*>(c) + size;
  return s;
}

void Arena::close() {
  m_open = false;
  int64_t live = m_openLive;
  if (live == 0) {
    release();
    return;
  }
  m_live.store(live, std::memory_order_release);
}

void Arena::release() {
  MemAllocator* allocator = m_allocator;
  void* userData = m_userData;
  Chunk* c = m_chunks;
  this->~Arena();
  // The oldest chunk, which holds this object, is the last in the list.
  while (c != nullptr) {
    Chunk* next = c->next;
    allocator->deallocate(c, userData);
    c = next;
  }
}

}  // namespace tej::Json::detail
