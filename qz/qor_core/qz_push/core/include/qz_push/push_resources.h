// What every part of the push client shares: the protocol versions chosen by network
// environment, the 512 KiB push heap through which every push object and buffer is
// taken, the push network contexts (pool, TLS, HTTP and the HTTP client over them) and
// the callout context on whose thread every push timer fires.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qz_push/push_errors.h"
#include "qzext/callout.h"
#include "qzext/object.h"
#include "qzext/qz_platform.h"

namespace tej::qz {
class QzHttpClient;
}

extern "C" {

inline constexpr size_t TEJ_QZ_PUSH_HEAP_SIZE = 512 * 1024;

// Push heap.
int32_t tejQzPushMemoryInit(size_t size);
void tejQzPushMemoryTerm();
TejQzAllocator* tejQzPushMemoryGetAllocator();
TejQzAllocatorEx* tejQzPushMemoryGetAllocatorEx();
void* _tejQzPushMallocImpl(size_t size);
void* _tejQzPushReallocImpl(void* ptr, size_t size);
void _tejQzPushFreeImpl(void* ptr);
char* _tejQzPushStrdupImpl(const char* text);
char* _tejQzPushStrndupImpl(const char* text, size_t maximum);

// Selects the protocol row of the current network environment; 0 or the read's error.
int32_t _tejQzPushInitProtocolConfig();

}  // extern "C"

namespace tej::qz::push {

// A protocol version: major number in the high 16 bits, minor in the low 16 bits.
class Version : public Object {
 public:
  Version();
  Version(const Version& other);
  explicit Version(uint32_t value);
  Version(int major, int minor);
  Version& operator=(const Version& other);
  ~Version() override = default;

  uint32_t m_value;
  char m_text[8];
};

bool operator==(const Version& a, const Version& b);
bool operator!=(const Version& a, const Version& b);
bool operator<(const Version& a, const Version& b);
bool operator<=(const Version& a, const Version& b);
bool operator>(const Version& a, const Version& b);
bool operator>=(const Version& a, const Version& b);
bool operator==(uint32_t a, const Version& b);
bool operator!=(uint32_t a, const Version& b);
bool operator<(uint32_t a, const Version& b);
bool operator<=(uint32_t a, const Version& b);
bool operator>(uint32_t a, const Version& b);
bool operator>=(uint32_t a, const Version& b);
bool operator==(const Version& a, uint32_t b);
bool operator!=(const Version& a, uint32_t b);
bool operator<(const Version& a, uint32_t b);
bool operator<=(const Version& a, uint32_t b);
bool operator>(const Version& a, uint32_t b);
bool operator>=(const Version& a, uint32_t b);

inline constexpr uint32_t kVersion10 = 0x10000;
inline constexpr uint32_t kVersion11 = 0x10001;

struct ProtocolConfigGetServerAddr {
  uint8_t option;
};
struct ProtocolConfigPushConnection {
  uint8_t option;
};
struct ProtocolConfig {
  const char* env;
  uint32_t getServerAddrVersion;
  ProtocolConfigGetServerAddr getServerAddr;
  uint32_t pushConnectionVersion;
  ProtocolConfigPushConnection pushConnection;
};

void GetProtocolConfigGetServerAddr(uint32_t* version, ProtocolConfigGetServerAddr* config);
void GetProtocolConfigGetServerAddr(Version* version, ProtocolConfigGetServerAddr* config);
void GetProtocolConfigPushConnection(uint32_t* version, ProtocolConfigPushConnection* config);
void GetProtocolConfigPushConnection(Version* version, ProtocolConfigPushConnection* config);
// The selected row (null before the selection ran); for tests and the session's logs.
const ProtocolConfig* GetProtocolConfig();
// The row that an environment name selects (the last row when none names it).
const ProtocolConfig* SelectProtocolConfig(const char* env);
// Replaces the selected row; tests use it to run the 1.0 paths.
void SetProtocolConfigForTest(const ProtocolConfig* config);

// Network contexts.
int NetInit();
void NetTerm();
int GetNetMemId();
int GetSslCtxId();
int GetHttpCtxId();
QzHttpClient* GetQzHttpClient();

// Callout context.
int InitCallout();
void TermCallout();
CalloutContext* GetCalloutContext();

}  // namespace tej::qz::push
