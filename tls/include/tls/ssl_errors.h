// Result codes of the TLS library: its own (0x8095f0xx), the TLS engine's (0x8095xxxx,
// 0x80950000 plus the magnitude of the engine's error number) and the date check.
#pragma once

#include <cstdint>

// ---- The library's own codes ----
// The library or the context is not initialised (or not in use).
inline constexpr int32_t TEJ_SSL_ERROR_NOT_INITIALIZED = static_cast<int32_t>(0x8095f001u);
// Pool statistics are unavailable.
inline constexpr int32_t TEJ_SSL_ERROR_POOL_STATS = static_cast<int32_t>(0x8095f003u);
// No client certificate or key is loaded; a CA list certificate that does not exist.
inline constexpr int32_t TEJ_SSL_ERROR_NOT_FOUND = static_cast<int32_t>(0x8095f004u);
// A PEM certificate could not be converted.
inline constexpr int32_t TEJ_SSL_ERROR_BAD_CERT = static_cast<int32_t>(0x8095f005u);
// Context id out of range, connection id not found, list position past the end.
inline constexpr int32_t TEJ_SSL_ERROR_INVALID_ID = static_cast<int32_t>(0x8095f006u);
// Bad argument: null pointer, malformed PEM text, bad index, bits outside the mask,
// unknown TLS version, CA list digest mismatch.
inline constexpr int32_t TEJ_SSL_ERROR_INVALID_ARGUMENT = static_cast<int32_t>(0x8095f007u);
// No free context slot; PEM output larger than the capacity.
inline constexpr int32_t TEJ_SSL_ERROR_NO_SPACE = static_cast<int32_t>(0x8095f008u);
// The context slot does not hold this id; a CA list candidate that did not load or convert.
inline constexpr int32_t TEJ_SSL_ERROR_ID_MISMATCH = static_cast<int32_t>(0x8095f009u);
// Certificate verification found a problem (bit 0x02 alone, or the last error of a failed check).
inline constexpr int32_t TEJ_SSL_ERROR_VERIFY = static_cast<int32_t>(0x8095f00au);
// The server name does not match the certificate (bit 0x04).
inline constexpr int32_t TEJ_SSL_ERROR_VERIFY_HOSTNAME = static_cast<int32_t>(0x8095f00bu);
// No trusted issuer was found for the chain (bit 0x20).
inline constexpr int32_t TEJ_SSL_ERROR_VERIFY_ISSUER = static_cast<int32_t>(0x8095f00cu);
// A certificate has expired (bit 0x08).
inline constexpr int32_t TEJ_SSL_ERROR_VERIFY_EXPIRED = static_cast<int32_t>(0x8095f00du);
// A certificate is not yet valid (bit 0x10).
inline constexpr int32_t TEJ_SSL_ERROR_VERIFY_NOT_YET_VALID = static_cast<int32_t>(0x8095f00eu);
// The operation would block; call again.
inline constexpr int32_t TEJ_SSL_ERROR_WOULD_BLOCK = static_cast<int32_t>(0x8095f00fu);
// The peer sent a fatal alert.
inline constexpr int32_t TEJ_SSL_ERROR_FATAL_ALERT = static_cast<int32_t>(0x8095f010u);

// ---- Engine codes (port layer) ----
inline constexpr int32_t TEJ_SSL_KIT_MUTEX_CREATE = static_cast<int32_t>(0x809516aau);   // mutex create failed
inline constexpr int32_t TEJ_SSL_KIT_MUTEX_WAIT = static_cast<int32_t>(0x809516abu);     // mutex wait failed
inline constexpr int32_t TEJ_SSL_KIT_MUTEX_RELEASE = static_cast<int32_t>(0x809516acu);  // mutex release failed
inline constexpr int32_t TEJ_SSL_KIT_MUTEX_FREE = static_cast<int32_t>(0x809516adu);     // mutex free failed
inline constexpr int32_t TEJ_SSL_KIT_PEER_CLOSED = static_cast<int32_t>(0x8095170du);    // the peer closed the socket
inline constexpr int32_t TEJ_SSL_KIT_WOULD_BLOCK = static_cast<int32_t>(0x80951725u);    // the socket would block
inline constexpr int32_t TEJ_SSL_KIT_NULL_POINTER = static_cast<int32_t>(0x80951771u);   // a required pointer is null
inline constexpr int32_t TEJ_SSL_KIT_BAD_SOCKET = static_cast<int32_t>(0x8095177au);     // bad socket number or size 0
inline constexpr int32_t TEJ_SSL_KIT_NO_MEMORY = static_cast<int32_t>(0x809517d5u);      // out of memory
inline constexpr int32_t TEJ_SSL_KIT_NO_TRUSTED_ISSUER = static_cast<int32_t>(0x80951d5du);  // chain finding: no trusted issuer
inline constexpr int32_t TEJ_SSL_KIT_EXPIRED = static_cast<int32_t>(0x80951db6u);            // chain finding: expired
inline constexpr int32_t TEJ_SSL_KIT_NAME_MISMATCH = static_cast<int32_t>(0x80951db7u);      // chain finding: name mismatch
inline constexpr int32_t TEJ_SSL_KIT_NOT_YET_VALID = static_cast<int32_t>(0x80951dc9u);      // chain finding: not yet valid
inline constexpr int32_t TEJ_SSL_KIT_BAD_CERT = static_cast<int32_t>(0x80951dcau);           // chain finding: general (signature, unusable)
inline constexpr int32_t TEJ_SSL_KIT_FATAL_ALERT = static_cast<int32_t>(0x80951d7au);        // the peer sent a fatal alert
inline constexpr int32_t TEJ_SSL_KIT_TABLE_TOO_LARGE = static_cast<int32_t>(0x80954205u);  // instance table over 0xffff entries
inline constexpr int32_t TEJ_SSL_KIT_BAD_INDEX = static_cast<int32_t>(0x80954206u);        // instance index out of range
inline constexpr int32_t TEJ_SSL_KIT_NOT_IN_USE = static_cast<int32_t>(0x80954207u);       // instance entry not in use
inline constexpr int32_t TEJ_SSL_KIT_STALE_ID = static_cast<int32_t>(0x80954208u);         // instance id of an earlier generation
inline constexpr int32_t TEJ_SSL_KIT_NO_INSTANCE = static_cast<int32_t>(0x80954209u);      // no free instance entry
inline constexpr int32_t TEJ_SSL_KIT_MODULE_RANGE = static_cast<int32_t>(0x80954525u);     // module slot above 6
inline constexpr int32_t TEJ_SSL_KIT_UNKNOWN_INSTANCE = static_cast<int32_t>(0x80954526u); // unknown or stale instance id
inline constexpr int32_t TEJ_SSL_KIT_NOT_REGISTERED = static_cast<int32_t>(0x80954527u);   // module slot not registered
inline constexpr int32_t TEJ_SSL_KIT_BAD_ARGUMENT = static_cast<int32_t>(0x80954528u);     // bad argument; value set twice
inline constexpr int32_t TEJ_SSL_KIT_NO_RECORD = static_cast<int32_t>(0x80954529u);        // resource not recorded
inline constexpr int32_t TEJ_SSL_KIT_REGISTERED = static_cast<int32_t>(0x8095452au);       // module slot registered twice

// ---- Engine failures of OpenSSL that have no code of their own above ----
// Creating the engine's context or connection object failed.
inline constexpr int32_t TEJ_SSL_KIT_ENGINE_SETUP = static_cast<int32_t>(0x80951e01u);
// The handshake failed inside the engine (protocol error, no common version or cipher).
inline constexpr int32_t TEJ_SSL_KIT_HANDSHAKE = static_cast<int32_t>(0x80951e02u);
// The engine refused the client certificate or its private key.
inline constexpr int32_t TEJ_SSL_KIT_BAD_IDENTITY = static_cast<int32_t>(0x80951e03u);
// The engine cannot offer the asked protocol version.
inline constexpr int32_t TEJ_SSL_KIT_VERSION_UNAVAILABLE = static_cast<int32_t>(0x80951e04u);
// A record-layer or internal engine failure during send, receive or close.
inline constexpr int32_t TEJ_SSL_KIT_IO = static_cast<int32_t>(0x80951e05u);

// ---- Certificate dates ----
// A certificate date field is out of range.
inline constexpr int32_t TEJ_SSL_ERROR_DATE_RANGE = static_cast<int32_t>(0x80b50004u);
