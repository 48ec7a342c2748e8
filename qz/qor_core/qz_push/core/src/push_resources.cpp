// The push client's shared resources: protocol rows, push heap, network contexts and
// the callout context.
#include "qz_push/push_resources.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "http/http.h"
#include "net/net.h"
#include "qzext/http/http_trans.h"
#include "qzext/ids.h"
#include "tls/ssl.h"

// Owns the process-wide state that the push client works with: the selected protocol row, the push
// heap with its allocator records, the network contexts and the callout context.
// tejQzPushMemoryInit has to run before NetInit and InitCallout, because both create objects
// through s_allocatorEx. The protocol row must be selected before its values are read, which
// selectedRow asserts. NetInit builds its resources on top of each other and NetTerm takes them
// down in reverse, also after a partial start.
#define PUSH_ASSERT(expr) TEJ_QZ_ASSERT_IN("push_resources.cpp", expr)

namespace tej::qz::push {
namespace {

// The row with the null name matches whatever is asked for, so it must stay last: rows placed
// after it would not be reached.
const ProtocolConfig s_protocol_configs[] = {
    {"e1-qz", kVersion11, {0}, kVersion11, {1}},
    {"sp-int", kVersion11, {0}, kVersion11, {1}},
    {nullptr, kVersion11, {0}, kVersion11, {1}},
};

const ProtocolConfig* s_protocol_config = nullptr;

TejQzMemoryHeap s_heap{};
bool s_heapInit = false;
TejQzAllocator s_allocator{};
TejQzAllocatorEx s_allocatorEx{};

// A negative id means not created. NetTerm relies on this to release only what exists.
int32_t s_netPool = -1;
int32_t s_sslCtxId = -1;
int32_t s_httpCtxId = -1;
QzHttpClient* s_qzHttpClient = nullptr;
CalloutContext* s_calloutContext = nullptr;

void formatVersion(char (&text)[8], unsigned major, unsigned minor) {
  // 24 bytes hold the longest result: two ints of 11 characters, the dot and the terminator.
  char buf[24];
  snprintf(buf, sizeof buf, "%d.%d", static_cast<int>(major), static_cast<int>(minor));
  memset(text, 0, sizeof text);
  // Cuts the text to 7 characters, so "12345.6789" becomes "12345.6", ended by the zeros of the
  // memset.
  memcpy(text, buf, strnlen(buf, sizeof text - 1));
}

}  // namespace

// The text stays empty here, unlike Version(uint32_t) with 0, which gives "0.0". The two still
// compare equal.
Version::Version() : m_value(0) { memset(m_text, 0, sizeof m_text); }
Version::Version(const Version& other) : Object(), m_value(other.m_value) { memcpy(m_text, other.m_text, sizeof m_text); }
// The upper 16 bits are the major number and the lower 16 the minor, so 0x00020005 becomes "2.5".
Version::Version(uint32_t value) : m_value(value) { formatVersion(m_text, value >> 16, value & 0xFFFF); }
Version::Version(int major, int minor)
    : m_value((static_cast<uint32_t>(major) << 16) | (static_cast<uint32_t>(minor) & 0xFFFF)) {
  // Masked like the packed value, so text and number agree: major 0x10002 with minor 0 gives
  // 0x00020000 and "2.0".
  formatVersion(m_text, static_cast<uint32_t>(major) & 0xFFFF, static_cast<uint32_t>(minor) & 0xFFFF);
}
Version& Version::operator=(const Version& other) {
  m_value = other.m_value;
  memcpy(m_text, other.m_text, sizeof m_text);
  return *this;
}

#define PUSH_VERSION_OPS(op)                                                              \
  bool operator op(const Version& a, const Version& b) { return a.m_value op b.m_value; } \
  bool operator op(uint32_t a, const Version& b) { return a op b.m_value; }               \
  bool operator op(const Version& a, uint32_t b) { return a.m_value op b; }
PUSH_VERSION_OPS(==)
PUSH_VERSION_OPS(!=)
PUSH_VERSION_OPS(<)
PUSH_VERSION_OPS(<=)
PUSH_VERSION_OPS(>)
PUSH_VERSION_OPS(>=)
#undef PUSH_VERSION_OPS

const ProtocolConfig* SelectProtocolConfig(const char* env) {
  for (const ProtocolConfig& row : s_protocol_configs) {
    // 17 covers the 16 characters that an environment name may have plus its terminator, which
    // makes this a full match and not a prefix match.
    if (row.env == nullptr || strncmp(row.env, env, 17) == 0) return &row;
  }
  return nullptr;  // not reached: the last row has no name
}

const ProtocolConfig* GetProtocolConfig() { return s_protocol_config; }
// Keeps the pointer and not a copy, so the row must outlive its use.
void SetProtocolConfigForTest(const ProtocolConfig* config) { s_protocol_config = config; }

static const ProtocolConfig* selectedRow() {
  PUSH_ASSERT(s_protocol_config != 0);
  return s_protocol_config;
}

void GetProtocolConfigGetServerAddr(uint32_t* version, ProtocolConfigGetServerAddr* config) {
  const ProtocolConfig* row = selectedRow();
  if (version) *version = row->getServerAddrVersion;
  if (config) *config = row->getServerAddr;
}
void GetProtocolConfigGetServerAddr(Version* version, ProtocolConfigGetServerAddr* config) {
  const ProtocolConfig* row = selectedRow();
  if (version) *version = Version(row->getServerAddrVersion);
  if (config) *config = row->getServerAddr;
}
void GetProtocolConfigPushConnection(uint32_t* version, ProtocolConfigPushConnection* config) {
  const ProtocolConfig* row = selectedRow();
  if (version) *version = row->pushConnectionVersion;
  if (config) *config = row->pushConnection;
}
void GetProtocolConfigPushConnection(Version* version, ProtocolConfigPushConnection* config) {
  const ProtocolConfig* row = selectedRow();
  if (version) *version = Version(row->pushConnectionVersion);
  if (config) *config = row->pushConnection;
}

// Each id is stored as soon as its step succeeds, so NetTerm can undo exactly that much. If
// tejSslInit fails, for example, only the pool is destroyed.
int NetInit() {
  PUSH_ASSERT(s_netPool < 0 && s_httpCtxId < 0 && s_sslCtxId < 0);
  int ret = tejNetPoolCreate("TejQzPushNetPool", 0x4000, 0);
  if (ret >= 0) {
    s_netPool = ret;
    ret = tejSslInit(0x40000);
  }
  if (ret >= 0) {
    s_sslCtxId = ret;
    ret = tejHttpInit(s_netPool, s_sslCtxId, 0x20000);
  }
  if (ret >= 0) {
    s_httpCtxId = ret;
    s_qzHttpClient = new (s_allocatorEx) QzHttpClient(&s_allocatorEx);
    ret = s_qzHttpClient == nullptr ? TEJ_QZ_PUSH_ERROR_NO_MEMORY : s_qzHttpClient->Init(s_httpCtxId);
  }
  if (ret < 0) {
    NetTerm();
    return ret;
  }
  return 0;
}

// The HTTP context was created from the pool and the SSL context, so it goes before them, and the
// client goes before the HTTP context. Resetting the ids makes a second call do nothing and lets
// NetInit pass its assertion again.
void NetTerm() {
  if (s_qzHttpClient != nullptr) {
    s_qzHttpClient->Destroy();
    delete s_qzHttpClient;
    s_qzHttpClient = nullptr;
  }
  if (s_httpCtxId >= 0) tejHttpTerm(s_httpCtxId);
  s_httpCtxId = -1;
  if (s_sslCtxId >= 0) tejSslTerm(s_sslCtxId);
  s_sslCtxId = -1;
  if (s_netPool >= 0) tejNetPoolDestroy(s_netPool);
  s_netPool = -1;
}

int GetNetMemId() { return s_netPool; }
int GetSslCtxId() { return s_sslCtxId; }
int GetHttpCtxId() { return s_httpCtxId; }
QzHttpClient* GetQzHttpClient() {
  PUSH_ASSERT(s_qzHttpClient != 0);
  return s_qzHttpClient;
}

// After a failure the pointer is null again, so the call can be repeated without tripping the
// assertion.
int InitCallout() {
  PUSH_ASSERT(s_calloutContext == 0);
  s_calloutContext = new (s_allocatorEx) CalloutContext();
  if (s_calloutContext == nullptr) return TEJ_QZ_PUSH_ERROR_NO_MEMORY;
  int ret = s_calloutContext->Init("TejQzPushCallout", 0, 0x4000, 0);
  if (ret < 0) {
    delete s_calloutContext;
    s_calloutContext = nullptr;
    return ret;
  }
  return 0;
}

void TermCallout() {
  delete s_calloutContext;
  s_calloutContext = nullptr;
}

CalloutContext* GetCalloutContext() { return s_calloutContext; }

}  // namespace tej::qz::push

using namespace tej::qz::push;

extern "C" {

int32_t _tejQzPushInitProtocolConfig() {
  char env[17] = {};
  int32_t ret = tejQzUtilGetEnv(env);
  // A failed lookup keeps the row selected before, if there was one.
  if (ret < 0) return ret;
  env[16] = '\0';
  s_protocol_config = SelectProtocolConfig(env);
  return 0;
}

int32_t tejQzPushMemoryInit(size_t size) {
  int32_t ret = tejQzMemoryHeapInit(&s_heap, size, "TejQzPushHeap");
  if (ret < 0) return ret;
  // The records are filled once here rather than on every request: every push thread
  // reads them, and their content never changes while the heap exists.
  tejQzMemoryHeapGetAllocator(&s_heap, &s_allocator);
  tejQzMemoryHeapGetAllocatorEx(&s_heap, TEJ_QZ_PUSH_ERROR_NO_MEMORY, &s_allocatorEx);
  s_heapInit = true;
  return 0;
}

// Blocks from this heap should be released beforehand, since _tejQzPushFreeImpl ignores pointers
// once the flag is cleared.
void tejQzPushMemoryTerm() {
  if (!s_heapInit) return;
  tejQzMemoryHeapDestroy(&s_heap);
  s_heapInit = false;
}

TejQzAllocator* tejQzPushMemoryGetAllocator() { return &s_allocator; }
TejQzAllocatorEx* tejQzPushMemoryGetAllocatorEx() { return &s_allocatorEx; }

void* _tejQzPushMallocImpl(size_t size) { return s_heapInit ? memoryHeapMalloc(size, &s_heap) : nullptr; }
void* _tejQzPushReallocImpl(void* ptr, size_t size) {
  return s_heapInit ? memoryHeapRealloc(ptr, size, &s_heap) : nullptr;
}
void _tejQzPushFreeImpl(void* ptr) {
  if (ptr != nullptr && s_heapInit) memoryHeapFree(ptr, &s_heap);
}
char* _tejQzPushStrdupImpl(const char* text) { return _tejQzPushStrndupImpl(text, SIZE_MAX); }
// Copies at most maximum characters and adds a terminator: "abcdef" with 3 gives "abc" in 4 bytes.
// The caller releases the copy with _tejQzPushFreeImpl.
char* _tejQzPushStrndupImpl(const char* text, size_t maximum) {
  if (text == nullptr) return nullptr;
  size_t len = strnlen(text, maximum);
  char* p = static_cast<char*>(_tejQzPushMallocImpl(len + 1));
  if (p == nullptr) return nullptr;
  memcpy(p, text, len);
  p[len] = '\0';
  return p;
}

}  // extern "C"
