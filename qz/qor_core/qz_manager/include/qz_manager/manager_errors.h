// Result codes of the account manager (facility 0x8055). Codes of the common library
// (0x80559exx, 0x805580xx), the HTTP library (0x8043xxxx), the platform and the user
// service pass through unchanged.
#pragma once
#include <cstdint>

// General (0x805500xx).
inline constexpr int32_t TEJ_QZ_MGR_ERROR_ALREADY_INITIALIZED = (int32_t)0x80550001;  // created or started twice
inline constexpr int32_t TEJ_QZ_MGR_ERROR_NOT_INITIALIZED = (int32_t)0x80550002;      // not initialised
inline constexpr int32_t TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT = (int32_t)0x80550003;     // missing or bad argument
inline constexpr int32_t TEJ_QZ_MGR_ERROR_NO_MEMORY = (int32_t)0x80550005;            // no memory / does not fit
inline constexpr int32_t TEJ_QZ_MGR_ERROR_SIGNED_OUT = (int32_t)0x80550006;           // user signed out
inline constexpr int32_t TEJ_QZ_MGR_ERROR_NO_SUCH_USER = (int32_t)0x80550007;         // no such local user
inline constexpr int32_t TEJ_QZ_MGR_ERROR_NOT_SIGNED_UP = (int32_t)0x8055000a;        // user not signed up

// Ticket server refusal: base plus the server's reason (0 to 0xff); 0x80550480 no reason.
inline constexpr int32_t TEJ_QZ_MGR_ERROR_TICKET_REFUSED = (int32_t)0x80550400;
inline constexpr int32_t TEJ_QZ_MGR_ERROR_TICKET_REFUSED_NO_REASON = (int32_t)0x80550480;

// Manager and token errors (0x80559bxx).
inline constexpr int32_t TEJ_QZ_MGR_ERROR_UNSUPPORTED = (int32_t)0x80559b00;        // store unsupported / bad state value
inline constexpr int32_t TEJ_QZ_MGR_ERROR_BAD_REPLY = (int32_t)0x80559b01;          // reply lacks members / ended early
inline constexpr int32_t TEJ_QZ_MGR_ERROR_ABORTED = (int32_t)0x80559b02;            // request aborted or cancelled
inline constexpr int32_t TEJ_QZ_MGR_ERROR_NO_SLOT = (int32_t)0x80559b04;            // table full / ids exhausted
inline constexpr int32_t TEJ_QZ_MGR_ERROR_ACCOUNT_DIFFERS = (int32_t)0x80559b05;    // another account id
inline constexpr int32_t TEJ_QZ_MGR_ERROR_RESULT_SET = (int32_t)0x80559b06;         // result already attached
inline constexpr int32_t TEJ_QZ_MGR_ERROR_BIND_DIFFERS = (int32_t)0x80559b07;       // bind with another account id
inline constexpr int32_t TEJ_QZ_MGR_ERROR_NO_ACCOUNT_ID = (int32_t)0x80559b08;      // user has no account id
inline constexpr int32_t TEJ_QZ_MGR_ERROR_EMPTY_LOCATION = (int32_t)0x80559b09;     // redirect without a Location
inline constexpr int32_t TEJ_QZ_MGR_ERROR_NOT_CACHED = (int32_t)0x80559b0a;         // item not cached
inline constexpr int32_t TEJ_QZ_MGR_ERROR_ENV_DIFFERS = (int32_t)0x80559b0c;        // environment empty or different
inline constexpr int32_t TEJ_QZ_MGR_ERROR_GONE = (int32_t)0x80559b0d;               // user info: status 410
inline constexpr int32_t TEJ_QZ_MGR_ERROR_UNAVAILABLE = (int32_t)0x80559b0e;        // user info: status 503
inline constexpr int32_t TEJ_QZ_MGR_ERROR_FILE_SIZE = (int32_t)0x80559b10;          // account file of the wrong size
inline constexpr int32_t TEJ_QZ_MGR_ERROR_FILE_VERSION = (int32_t)0x80559b11;       // account file version not 1
inline constexpr int32_t TEJ_QZ_MGR_ERROR_FILE_DIGEST = (int32_t)0x80559b12;        // account file digest mismatch

// Work buffers (0x80559dxx).
inline constexpr int32_t TEJ_QZ_MGR_ERROR_NO_BUFFER = (int32_t)0x80559d02;  // a work buffer not allocated

// Ticket parser (0x80559bxx shared with the parser's own codes below).
inline constexpr int32_t TEJ_QZ_TICKET_ERROR_INVALID = (int32_t)0x80559b03;  // malformed or truncated ticket

// Server answers mapped to codes.
inline constexpr int32_t TEJ_QZ_MGR_SERVER_AUTH_CODE_BASE = (int32_t)0x82E00000;    // + authorization server code
inline constexpr int32_t TEJ_QZ_MGR_SERVER_AUTH_STATUS_BASE = (int32_t)0x82E10000;  // + HTTP status
inline constexpr int32_t TEJ_QZ_MGR_SERVER_CODE_BASE = (int32_t)0x82000000;         // | other server's code
inline constexpr int32_t TEJ_QZ_MGR_SERVER_STATUS_BASE = (int32_t)0x82F00000;       // | HTTP status, no code
inline constexpr int32_t TEJ_QZ_MGR_SERVER_UNKNOWN = (int32_t)0x82FFFFFF;           // anything else

// Blocking requests (0x80559dxx).
inline constexpr int32_t TEJ_QZ_MGR_ERROR_NO_REQUEST_ENTRY = (int32_t)0x80559d03;  // id unknown / not begun
inline constexpr int32_t TEJ_QZ_MGR_ERROR_NO_EVENT_BIT = (int32_t)0x80559d05;      // all 64 event bits in use
inline constexpr int32_t TEJ_QZ_MGR_ERROR_WAIT_BUSY = (int32_t)0x80559d06;         // another call waits on the id
inline constexpr int32_t TEJ_QZ_MGR_ERROR_WAIT_TIMEOUT = (int32_t)0x80559d07;      // blocking wait reached its limit
