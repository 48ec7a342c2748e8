// Internals of the authorization client shared by its request objects, its operations
// and its reply parsers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qz_manager/auth_core.h"
#include "qzext/json_parse.h"
#include "qzext/thread.h"

extern "C" {

struct TejQzAuthCoreRequest {
  int32_t refCount;
  int32_t destroyed;
  int32_t aborted;
  int32_t cancelled;
  int32_t busy;  // set by the first operation, never cleared
  int32_t resolveRetry;
  uint32_t resolveTimeout;
  uint32_t connectTimeout;
  uint32_t sendTimeout;
  uint32_t recvTimeout;
  uint32_t value;
  int32_t templateId;
  int32_t httpConnectionId;
  int32_t httpRequestId;
  tej::qz::Mutex* mutex;
  TejQzAllocator allocator;
};
// Holds pointers: the field order is fixed; 76 bytes where a pointer has 32 bits.
static_assert(offsetof(TejQzAuthCoreRequest, value) == 40 && offsetof(TejQzAuthCoreRequest, httpRequestId) == 52 &&
              offsetof(TejQzAuthCoreRequest, mutex) == 56 &&
              offsetof(TejQzAuthCoreRequest, mutex) < offsetof(TejQzAuthCoreRequest, allocator));
static_assert(sizeof(void*) != 4 || sizeof(TejQzAuthCoreRequest) == 76);

}  // extern "C"

namespace TejQzManager::authcore {

// Reads up to size body bytes: the count, 0 at the end, or a negative code.
typedef int32_t (*ReadFunc)(void* arg, void* buf, size_t size);

// Member bits of the user-information reply.
enum : uint32_t {
  UI_ACCOUNT_ID = 1u << 0,
  UI_DOMAIN = 1u << 1,
  UI_COUNTRY = 1u << 2,
  UI_ONLINE_ID = 1u << 3,
  UI_M_ACCOUNT_ID = 1u << 4,
  UI_LANGUAGE = 1u << 5,
  UI_AGE = 1u << 6,
  UI_DATE_OF_BIRTH = 1u << 7,
  UI_SUBACCOUNT = 1u << 8,
  UI_CHAT = 1u << 9,
  UI_UGC = 1u << 10,
  UI_CONTENT = 1u << 11,
};

struct UserInfoResponse {
  uint32_t seen;
  TejQzAuthCoreServerError error;
  TejQzFixedAccountInfo fixed;
  TejQzVariableAccountInfo variable;
  TejQzParentalControlInfo parental;
};

// Reads a reply body (of known length, or to its end) in pieces into the JSON event
// parser; an aborted request ends the read with 0x80559b02, a body of known length that
// ends early gives 0x80559b01.
int32_t readJsonBody(TejQzAuthCoreRequest* request, bool lengthUnknown, uint64_t contentLength, const JsonDef* def,
                     JsonParseCallback cb, void* user, ReadFunc read, void* arg);

// Parses a whole or partial user-information body into r (the event parser's own
// result is returned); the result mapping is separate.
int32_t userInfoParse(UserInfoResponse* r, int32_t status, bool lengthUnknown, uint64_t contentLength,
                      TejQzAuthCoreRequest* request, ReadFunc read, void* arg);
int32_t userInfoParseText(UserInfoResponse* r, const char* text, size_t length);
int32_t userInfoResult(const UserInfoResponse* r, bool requireAll);
// Sign-on cookie text: name "=" value ";" ...
int32_t parseSsoCookieValue(const char* text, size_t length, TejQzSsoToken* out);

}  // namespace TejQzManager::authcore

#define QZ_AUTH_CORE_LOG(fmt, ...) printf("[%s\t] %s() " fmt, "QzAuthCore", __func__, ##__VA_ARGS__)
