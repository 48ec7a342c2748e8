// Result codes of the TLS library: its own (0x8095f0xx), the TLS engine's (0x8095xxxx,
// 0x80950000 plus the magnitude of the engine's error number) and the date check.
#pragma once

#include <cstdint>

#include "host/result_names.h"

// Rows: X(constant, value, printed name) /* meaning */.
#define TEJ_SSL_RESULTS(X) \
  /* ---- The library's own codes ---- */ \
  /* The library or the context is not initialised (or not in use). */ \
  X(TEJ_SSL_ERROR_NOT_INITIALIZED, 0x8095f001, NOT_INITIALIZED) \
  /* Pool statistics are unavailable. */ \
  X(TEJ_SSL_ERROR_POOL_STATS, 0x8095f003, POOL_STATS) \
  /* No client certificate or key is loaded; a CA list certificate that does not exist. */ \
  X(TEJ_SSL_ERROR_NOT_FOUND, 0x8095f004, NOT_FOUND) \
  /* A PEM certificate could not be converted. */ \
  X(TEJ_SSL_ERROR_BAD_CERT, 0x8095f005, BAD_CERT) \
  /* Context id out of range, connection id not found, list position past the end. */ \
  X(TEJ_SSL_ERROR_INVALID_ID, 0x8095f006, INVALID_ID) \
  /* Bad argument: null pointer, malformed PEM text, bad index, bits outside the mask, */ \
  /* unknown TLS version, CA list digest mismatch. */ \
  X(TEJ_SSL_ERROR_INVALID_ARGUMENT, 0x8095f007, INVALID_ARGUMENT) \
  /* No free context slot; PEM output larger than the capacity. */ \
  X(TEJ_SSL_ERROR_NO_SPACE, 0x8095f008, NO_SPACE) \
  /* The context slot does not hold this id; a CA list candidate that did not load or convert. */ \
  X(TEJ_SSL_ERROR_ID_MISMATCH, 0x8095f009, ID_MISMATCH) \
  /* Certificate verification found a problem (bit 0x02 alone, or the last error of a failed check). */ \
  X(TEJ_SSL_ERROR_VERIFY, 0x8095f00a, VERIFY) \
  /* The server name does not match the certificate (bit 0x04). */ \
  X(TEJ_SSL_ERROR_VERIFY_HOSTNAME, 0x8095f00b, VERIFY_HOSTNAME) \
  /* No trusted issuer was found for the chain (bit 0x20). */ \
  X(TEJ_SSL_ERROR_VERIFY_ISSUER, 0x8095f00c, VERIFY_ISSUER) \
  /* A certificate has expired (bit 0x08). */ \
  X(TEJ_SSL_ERROR_VERIFY_EXPIRED, 0x8095f00d, VERIFY_EXPIRED) \
  /* A certificate is not yet valid (bit 0x10). */ \
  X(TEJ_SSL_ERROR_VERIFY_NOT_YET_VALID, 0x8095f00e, VERIFY_NOT_YET_VALID) \
  /* The operation would block; call again. */ \
  X(TEJ_SSL_ERROR_WOULD_BLOCK, 0x8095f00f, WOULD_BLOCK) \
  /* The peer sent a fatal alert. */ \
  X(TEJ_SSL_ERROR_FATAL_ALERT, 0x8095f010, FATAL_ALERT) \
  /* ---- Engine codes (port layer) ---- */ \
  X(TEJ_SSL_KIT_MUTEX_CREATE, 0x809516aa, TEJ_SSL_KIT_MUTEX_CREATE) /* mutex create failed */ \
  X(TEJ_SSL_KIT_MUTEX_WAIT, 0x809516ab, TEJ_SSL_KIT_MUTEX_WAIT) /* mutex wait failed */ \
  X(TEJ_SSL_KIT_MUTEX_RELEASE, 0x809516ac, TEJ_SSL_KIT_MUTEX_RELEASE) /* mutex release failed */ \
  X(TEJ_SSL_KIT_MUTEX_FREE, 0x809516ad, TEJ_SSL_KIT_MUTEX_FREE) /* mutex free failed */ \
  X(TEJ_SSL_KIT_PEER_CLOSED, 0x8095170d, TEJ_SSL_KIT_PEER_CLOSED) /* the peer closed the socket */ \
  X(TEJ_SSL_KIT_WOULD_BLOCK, 0x80951725, TEJ_SSL_KIT_WOULD_BLOCK) /* the socket would block */ \
  X(TEJ_SSL_KIT_NULL_POINTER, 0x80951771, TEJ_SSL_KIT_NULL_POINTER) /* a required pointer is null */ \
  X(TEJ_SSL_KIT_BAD_SOCKET, 0x8095177a, TEJ_SSL_KIT_BAD_SOCKET) /* bad socket number or size 0 */ \
  X(TEJ_SSL_KIT_NO_MEMORY, 0x809517d5, TEJ_SSL_KIT_NO_MEMORY) /* out of memory */ \
  X(TEJ_SSL_KIT_NO_TRUSTED_ISSUER, 0x80951d5d, TEJ_SSL_KIT_NO_TRUSTED_ISSUER) /* chain finding: no trusted issuer */ \
  X(TEJ_SSL_KIT_EXPIRED, 0x80951db6, TEJ_SSL_KIT_EXPIRED) /* chain finding: expired */ \
  X(TEJ_SSL_KIT_NAME_MISMATCH, 0x80951db7, TEJ_SSL_KIT_NAME_MISMATCH) /* chain finding: name mismatch */ \
  X(TEJ_SSL_KIT_NOT_YET_VALID, 0x80951dc9, TEJ_SSL_KIT_NOT_YET_VALID) /* chain finding: not yet valid */ \
  X(TEJ_SSL_KIT_BAD_CERT, 0x80951dca, TEJ_SSL_KIT_BAD_CERT) /* chain finding: general (signature, unusable) */ \
  X(TEJ_SSL_KIT_FATAL_ALERT, 0x80951d7a, TEJ_SSL_KIT_FATAL_ALERT) /* the peer sent a fatal alert */ \
  X(TEJ_SSL_KIT_TABLE_TOO_LARGE, 0x80954205, TEJ_SSL_KIT_TABLE_TOO_LARGE) /* instance table over 0xffff entries */ \
  X(TEJ_SSL_KIT_BAD_INDEX, 0x80954206, TEJ_SSL_KIT_BAD_INDEX) /* instance index out of range */ \
  X(TEJ_SSL_KIT_NOT_IN_USE, 0x80954207, TEJ_SSL_KIT_NOT_IN_USE) /* instance entry not in use */ \
  X(TEJ_SSL_KIT_STALE_ID, 0x80954208, TEJ_SSL_KIT_STALE_ID) /* instance id of an earlier generation */ \
  X(TEJ_SSL_KIT_NO_INSTANCE, 0x80954209, TEJ_SSL_KIT_NO_INSTANCE) /* no free instance entry */ \
  X(TEJ_SSL_KIT_MODULE_RANGE, 0x80954525, TEJ_SSL_KIT_MODULE_RANGE) /* module slot above 6 */ \
  X(TEJ_SSL_KIT_UNKNOWN_INSTANCE, 0x80954526, TEJ_SSL_KIT_UNKNOWN_INSTANCE) /* unknown or stale instance id */ \
  X(TEJ_SSL_KIT_NOT_REGISTERED, 0x80954527, TEJ_SSL_KIT_NOT_REGISTERED) /* module slot not registered */ \
  X(TEJ_SSL_KIT_BAD_ARGUMENT, 0x80954528, TEJ_SSL_KIT_BAD_ARGUMENT) /* bad argument; value set twice */ \
  X(TEJ_SSL_KIT_NO_RECORD, 0x80954529, TEJ_SSL_KIT_NO_RECORD) /* resource not recorded */ \
  X(TEJ_SSL_KIT_REGISTERED, 0x8095452a, TEJ_SSL_KIT_REGISTERED) /* module slot registered twice */ \
  /* ---- Engine failures of OpenSSL that have no code of their own above ---- */ \
  /* Creating the engine's context or connection object failed. */ \
  X(TEJ_SSL_KIT_ENGINE_SETUP, 0x80951e01, TEJ_SSL_KIT_ENGINE_SETUP) \
  /* The handshake failed inside the engine (protocol error, no common version or cipher). */ \
  X(TEJ_SSL_KIT_HANDSHAKE, 0x80951e02, TEJ_SSL_KIT_HANDSHAKE) \
  /* The engine refused the client certificate or its private key. */ \
  X(TEJ_SSL_KIT_BAD_IDENTITY, 0x80951e03, TEJ_SSL_KIT_BAD_IDENTITY) \
  /* The engine cannot offer the asked protocol version. */ \
  X(TEJ_SSL_KIT_VERSION_UNAVAILABLE, 0x80951e04, TEJ_SSL_KIT_VERSION_UNAVAILABLE) \
  /* A record-layer or internal engine failure during send, receive or close. */ \
  X(TEJ_SSL_KIT_IO, 0x80951e05, TEJ_SSL_KIT_IO) \
  /* ---- Certificate dates ---- */ \
  /* A certificate date field is out of range. */ \
  X(TEJ_SSL_ERROR_DATE_RANGE, 0x80b50004, DATE_RANGE)

TEJ_SSL_RESULTS(OXA_RESULT_CONSTANT)

namespace oxa::results {
// The printed name of a TLS or Base64 code ("NOT_INITIALIZED"), or nullptr when it has none.
const char* tls(int32_t code);
}  // namespace oxa::results
