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

// The working records the operations parse their replies into, each zero-filled by its
// operation, which also fills in the caller's buffers a record points to: a bit for each
// reply member read, the server error record, and what the reply gives. The operation
// copies the outputs to the caller's records as it states.
struct TejQzAuthCoreAuthenticateResponse {
  uint32_t members;
  TejQzAuthCoreServerError serverError;
  TejQzSsoToken* ssoToken;  // written as soon as a well-formed "qzsso_token" is read
};
struct TejQzAuthCoreAuthorizeResponse {
  uint32_t members;
  TejQzAuthCoreServerError serverError;
  TejQzAuthorizationCode code;
};
static_assert(sizeof(TejQzAuthCoreAuthorizeResponse) == 480);
struct TejQzAuthCoreAuthorizeRedirectResponse {
  uint32_t members;
  TejQzAuthCoreServerError serverError;
  size_t locationSize;
  char* location;  // the caller's buffer of locationSize bytes
};
static_assert(sizeof(void*) != 4 || sizeof(TejQzAuthCoreAuthorizeRedirectResponse) == 352);
struct alignas(8) TejQzAuthCoreUserInfoResponse {
  uint32_t members;
  TejQzAuthCoreServerError serverError;
  TejQzFixedAccountInfo fixed;
  TejQzVariableAccountInfo variable;
  TejQzParentalControlInfo parental;
};
static_assert(sizeof(TejQzAuthCoreUserInfoResponse) == 552);
struct TejQzAuthCoreTicketResponse {
  uint32_t members;
  TejQzAuthCoreServerError serverError;
  size_t capacity;  // of the caller's buffer: a ticket must be shorter
  size_t* length;
  uint8_t* ticket;
};

// The text parsers behind tejQzAuthCoreParseSsoCookie and tejQzAuthCoreParseJsonUserInfo.
int32_t tejQzAuthCoreUtilParseSsoCookie(const char* cookie, size_t maxLength, TejQzSsoToken* out);
int32_t tejQzAuthCoreUtilParseJsonUserInfo(const char* json, size_t maxLength, TejQzFixedAccountInfo* fixed,
                                           TejQzVariableAccountInfo* variable, TejQzParentalControlInfo* parental);

}  // extern "C"

namespace TejQzManager::authcore {

// One reply as the parsers read it: the request object (an abort ends the read), the
// HTTP request, its status and the length it announced.
struct Reply {
  TejQzAuthCoreRequest* request;
  int32_t httpRequestId;
  int32_t statusCode;
  bool lengthUnknown;
  uint64_t contentLength;
};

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

bool isSuccess(int32_t status);

// Reads a reply body (of known length, or to its end) in pieces into the JSON event
// parser; an aborted request ends the read with 0x80559b02, a body of known length that
// ends early gives 0x80559b01.
int32_t readJsonBody(const Reply& reply, const JsonDef* def, JsonParseCallback cb, void* user);

// Sign-on cookie text: name "=" value ";" ...; the value, at most 1024 characters, into
// out (optional); 0x80559b01 without "=" or ";", out untouched.
int32_t parseSsoCookieValue(const char* text, size_t length, TejQzSsoToken* out);

}  // namespace TejQzManager::authcore

// The reply parsers of the operations.
int32_t tejQzAuthCoreAuthenticateParse(const TejQzManager::authcore::Reply& reply,
                                       TejQzAuthCoreAuthenticateResponse* response);
int32_t tejQzAuthCoreAuthorizeParse(const TejQzManager::authcore::Reply& reply,
                                    TejQzAuthCoreAuthorizeResponse* response);
int32_t tejQzAuthCoreAuthorizeRedirectParse(const TejQzManager::authcore::Reply& reply,
                                            TejQzAuthCoreAuthorizeRedirectResponse* response);
int32_t tejQzAuthCoreUserInfoParse(const TejQzManager::authcore::Reply& reply,
                                   TejQzAuthCoreUserInfoResponse* response);
int32_t tejQzAuthCoreTicketParse(const TejQzManager::authcore::Reply& reply, TejQzAuthCoreTicketResponse* response);

#define QZ_AUTH_CORE_LOG(fmt, ...) printf("[%s\t] %s() " fmt, "QzAuthCore", __func__, ##__VA_ARGS__)
