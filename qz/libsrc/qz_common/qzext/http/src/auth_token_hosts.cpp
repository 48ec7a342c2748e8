// The token client's host names: the platform servers' names built from the network
// environment, the certificate switch, and the Base64 wrappers.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "auth_token_internal.h"
#include "host/keystore.h"
#include "qzext/ids.h"

namespace {

// kEnvSize is the longest environment name used here. Buffers that hold one are kEnvSize + 1 = 17
// bytes, so a name of 16 characters still has room for its terminator.
constexpr size_t kEnvSize = 16;
constexpr const char* kRcEnv = "rc";

// "<prefix>.<env>.<domain>" for a server kind whose prefix is the key store entry
// "qz.host.<kind>". The whole name must fit with its terminator in size - 1 bytes: a
// name is never cut.
int32_t buildHostName(const char* kind, const char* env, char* buf, size_t size, size_t* length) {
  // The key store hands the prefix over as bytes, and trailing zero bytes are dropped below. Left
  // in, they would end the C string before the environment and domain while still counting in the
  // length.
  std::vector<uint8_t> prefix;
  if (host::keystore::get(std::string("qz.host.") + kind, prefix) != host::keystore::Status::kOk || prefix.empty()) {
    TEJ_QZ_AUTH_TOKEN_LOG("no host name prefix for %s in the key store\n", kind);
    return TEJ_QZ_AUTH_TOKEN_ERROR_HOST_NAME;
  }
  char domain[256] = {};
  if (tejQzUtilGetPlatformDomain(domain, sizeof domain) < 0) return TEJ_QZ_AUTH_TOKEN_ERROR_HOST_NAME;
  std::string name(prefix.begin(), prefix.end());
  while (!name.empty() && name.back() == '\0') name.pop_back();
  // With prefix "a", environment "rc" and domain "example.com" the name is "a.rc.example.com", 16
  // characters, so size must be at least 18.
  name = name + "." + std::string(env, strnlen(env, kEnvSize)) + "." + domain;
  // The size < 2 test has to come first: size is unsigned, and size - 2 would wrap to a huge limit
  // for 0 or 1.
  if (size < 2 || name.size() > size - 2) {
    TEJ_QZ_AUTH_TOKEN_LOG("host name for %s longer than %zu characters\n", kind, size < 2 ? size_t{0} : size - 2);
    return TEJ_QZ_AUTH_TOKEN_ERROR_HOST_NAME;
  }
  memcpy(buf, name.c_str(), name.size() + 1);
  *length = name.size();
  return 0;
}

// Clears all kEnvSize + 1 bytes before asking for the name, so the caller's array must be at least
// that long. A negative return means there is no environment to build a name from.
int32_t readEnv(char* env) {
  memset(env, 0, kEnvSize + 1);
  return tejQzUtilGetEnv(env);
}

// Returns the name's length on success and a negative code otherwise. The buffer is cleared before
// the first lookup and written only once the whole name fits, so a failure leaves an empty string
// in it.
int32_t fqdn(const char* kind, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return TEJ_QZ_ERROR_INVALID_ARGUMENT;
  memset(buf, 0, size);
  char env[kEnvSize + 1];
  int32_t ret = readEnv(env);
  if (ret < 0) return ret;
  size_t length = 0;
  if ((ret = buildHostName(kind, env, buf, size, &length)) < 0) return ret;
  return static_cast<int32_t>(length);
}

// The comparison takes in the terminator of "rc", so only the exact name matches: "rc1" differs at
// its third character.
bool isRc(const char* env) { return strncmp(env, kRcEnv, kEnvSize) == 0; }

// Shared by both Base64 alphabets, with the coder passed in. A return of 0 covers a null or short
// output buffer and a failed coder, but also empty input, so callers cannot tell these apart by
// the count alone.
size_t encodeWith(int32_t (*coder)(const uint8_t*, char*, size_t), const uint8_t* in, size_t n, char* out,
                  size_t outSize) {
  const size_t need = tejQzAuthTokenBase64EncodedSize(n);
  if (out == nullptr || outSize < need) return 0;
  memset(out, 0, need);
  const int32_t count = coder(in, out, n);
  // A count equal to need would leave no byte for the terminator written next, so it is refused
  // along with negative codes.
  if (count < 0 || static_cast<size_t>(count) >= need) return 0;
  out[count] = '\0';
  return static_cast<size_t>(count);
}

}  // namespace

extern "C" {

int32_t tejQzAuthTokenGetFqdn(char* buf, size_t size) { return fqdn("auth", buf, size); }

int32_t tejQzAuthTokenGetTicketFqdn(char* buf, size_t size) { return fqdn("ticket", buf, size); }

// Works only when the current environment is "rc". Unlike the two calls above it returns 0 rather
// than the length on success, and reports a short buffer with its own code.
int32_t tejQzAuthTokenGetRcDakUserInfoFqdn(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return TEJ_QZ_ERROR_INVALID_ARGUMENT;
  memset(buf, 0, size);
  char env[kEnvSize + 1];
  int32_t ret = readEnv(env);
  if (ret < 0) return ret;
  if (!isRc(env)) return TEJ_QZ_AUTH_TOKEN_ERROR_NOT_RC;
  // The authorisation server's name in "rc", whole or not at all.
  char name[256] = {};
  size_t length = 0;
  if ((ret = buildHostName("auth", kRcEnv, name, sizeof name, &length)) < 0) return ret;
  // The name is built in a local buffer first, so the caller needs just length + 1 bytes: a name
  // of 30 characters fits in 31 here, where fqdn would ask for 32.
  if (length + 1 > size) return TEJ_QZ_AUTH_TOKEN_ERROR_TOO_LONG;
  memcpy(buf, name, length + 1);
  return 0;
}

int32_t tejQzAuthTokenIsRcDakUserInfo() { return tejQzAuthTokenUtilIsRcDakUserInfo(); }

int32_t tejQzAuthTokenUtilIsRcDakUserInfo() {
  char env[kEnvSize + 1];
  // A failed environment lookup counts as not "rc" and gives 0, so callers never see the failure
  // itself.
  return readEnv(env) >= 0 && isRc(env) ? 1 : 0;
}

int32_t tejQzAuthTokenDisableSslCertIfNecessary(int32_t httpId) {
  return tejQzAuthTokenUtilDisableSslCertIfNecessary(httpId);
}

int32_t tejQzAuthTokenUtilDisableSslCertIfNecessary(int32_t) {
  // Certificate checks stay on in every environment, development ones included: test
  // servers are reached through certificates under the installed CA list.
  char env[kEnvSize + 1];
  // The result is only that of the environment lookup, so a negative value means the lookup failed
  // and says nothing about certificates.
  return readEnv(env);
}

// Each started group of 3 bytes takes 4 characters, plus one for the terminator: 5 bytes give (5 +
// 2) / 3 = 2 groups, so 9. No input still needs 1.
size_t tejQzAuthTokenBase64EncodedSize(size_t n) { return (n + 2) / 3 * 4 + 1; }

size_t tejQzAuthTokenBase64Encode(const uint8_t* in, size_t n, char* out, size_t outSize) {
  return encodeWith(tejQzBase64Encoder, in, n, out, outSize);
}

size_t tejQzAuthTokenBase64UrlEncode(const uint8_t* in, size_t n, char* out, size_t outSize) {
  return encodeWith(tejQzBase64UrlEncoder, in, n, out, outSize);
}

int32_t tejQzAuthTokenBase64UrlDecodedSize(const char* in, size_t n) { return tejQzBase64UrlGetDecodeSize(in, n); }

// The needed size is worked out and checked against outSize before anything is written, and
// *outLen is set only on success.
int32_t tejQzAuthTokenBase64UrlDecode(const char* in, size_t n, uint8_t* out, size_t outSize, size_t* outLen) {
  if (in == nullptr || out == nullptr || outLen == nullptr) return TEJ_QZ_ERROR_INVALID_ARGUMENT;
  const int32_t size = tejQzBase64UrlGetDecodeSize(in, n);
  if (size < 0) return size;
  if (static_cast<size_t>(size) > outSize) return TEJ_QZ_ERROR_INVALID_ARGUMENT;
  memset(out, 0, static_cast<size_t>(size));
  const int32_t count = tejQzBase64UrlDecoder(in, n, out, outSize);
  if (count < 0) return count;
  *outLen = static_cast<size_t>(count);
  return 0;
}

}  // extern "C"
