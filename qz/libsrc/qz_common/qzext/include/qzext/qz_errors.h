// Result codes of the network-platform common library (facility 0x8055). Codes of the
// platform, registry, clock and user service pass through unchanged.
#pragma once
#include <cstdint>

// General.
inline constexpr int32_t TEJ_QZ_ERROR_ALREADY_INITIALIZED = (int32_t)0x80550001;  // started twice
inline constexpr int32_t TEJ_QZ_ERROR_NOT_INITIALIZED = (int32_t)0x80550002;      // not started
inline constexpr int32_t TEJ_QZ_ERROR_INVALID_ARGUMENT = (int32_t)0x80550003;     // null or bad argument
inline constexpr int32_t TEJ_QZ_ERROR_UNKNOWN_PLATFORM = (int32_t)0x80550004;     // unknown platform type/code
inline constexpr int32_t TEJ_QZ_ERROR_OUT_OF_MEMORY = (int32_t)0x80550005;        // global heap exhausted

// Identifiers and JSON (0x805506xx).
inline constexpr int32_t TEJ_QZ_UTIL_ERROR_NULL = (int32_t)0x80550601;          // null or empty argument
inline constexpr int32_t TEJ_QZ_UTIL_ERROR_SHORT = (int32_t)0x80550602;         // incomplete input / buffer too small
inline constexpr int32_t TEJ_QZ_JSON_ERROR_TOO_DEEP = (int32_t)0x80550603;      // nesting above 16 containers
inline constexpr int32_t TEJ_QZ_UTIL_ERROR_BAD_JID = (int32_t)0x80550604;       // malformed JID
inline constexpr int32_t TEJ_QZ_UTIL_ERROR_BAD_ID = (int32_t)0x80550605;        // id not filled or not convertible
inline constexpr int32_t TEJ_QZ_JSON_ERROR_TOO_LONG = (int32_t)0x80550606;      // name or scalar longer than its buffer
inline constexpr int32_t TEJ_QZ_UTIL_ERROR_BAD_CHAR = (int32_t)0x80550608;      // invalid UTF-8 or refused character
inline constexpr int32_t TEJ_QZ_UTIL_ERROR_ID_DIFFERS = (int32_t)0x80550609;    // ids differ
inline constexpr int32_t TEJ_QZ_UTIL_ERROR_BAD_TITLE_ID = (int32_t)0x8055060a;  // malformed title id / number > 99

// Base64 (0x805580xx shares the platform layer's range).
inline constexpr int32_t TEJ_QZ_BASE64_ERROR_LENGTH = (int32_t)0x80558003;  // length or output room
inline constexpr int32_t TEJ_QZ_BASE64_ERROR_CHAR = (int32_t)0x80558004;    // character or padding

// Platform layer (0x805580xx).
inline constexpr int32_t TEJ_QZ_ARCH_ERROR_NOT_INITIALIZED = (int32_t)0x80558001;  // callout context not started
inline constexpr int32_t TEJ_QZ_ARCH_ERROR_ALREADY_INITIALIZED = (int32_t)0x80558002;  // callout context started
inline constexpr int32_t TEJ_QZ_ARCH_ERROR_NULL = (int32_t)0x80558005;             // null record
inline constexpr int32_t TEJ_QZ_ARCH_ERROR_ALREADY_ARMED = (int32_t)0x80558006;    // callout entry armed twice
inline constexpr int32_t TEJ_QZ_ARCH_ERROR_BUFFER_SHORT = (int32_t)0x80558008;     // output buffer too small
inline constexpr int32_t TEJ_QZ_ARCH_ERROR_INVALID = (int32_t)0x80558009;          // invalid argument
inline constexpr int32_t TEJ_QZ_ARCH_ERROR_HEAP_CREATE = (int32_t)0x8055800a;      // memory space creation failed
inline constexpr int32_t TEJ_QZ_ARCH_ERROR_TIMEOUT = (int32_t)0x8055800b;          // condition wait timed out
inline constexpr int32_t TEJ_QZ_ARCH_ERROR_NOT_NUMBER = (int32_t)0x8055800e;       // not a number or out of range

// Token client and account manager (0x80559bxx).
inline constexpr int32_t TEJ_QZ_AUTH_TOKEN_ERROR_HOST_NAME = (int32_t)0x80559b00;  // server host name not formed
inline constexpr int32_t TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY = (int32_t)0x80559b01;  // reply incomplete or lacks a key
inline constexpr int32_t TEJ_QZ_AUTH_TOKEN_ERROR_ABORTED = (int32_t)0x80559b02;    // request aborted or cancelled
inline constexpr int32_t TEJ_QZ_AUTH_TOKEN_ERROR_NOT_RC = (int32_t)0x80559b0c;     // fixed name asked outside "rc"
// A token text longer than its record (shares the value of the no-memory code).
inline constexpr int32_t TEJ_QZ_AUTH_TOKEN_ERROR_TOO_LONG = (int32_t)0x80550005;

// Blocking requests (0x80559dxx).
inline constexpr int32_t TEJ_QZ_REQUEST_ERROR_NO_MEMORY = (int32_t)0x80559d02;  // a request's buffer not allocated

// Server error bodies (0x80559cxx).
inline constexpr int32_t TEJ_QZ_SERVER_ERROR_BAD_CODE = (int32_t)0x80559c02;  // error code not a number / out of range

// Library classes (0x80559exx).
inline constexpr int32_t TEJ_QZ_LIB_ERROR_UNINITIALIZED = (int32_t)0x80559e00;  // no result yet / queue destroyed
inline constexpr int32_t TEJ_QZ_LIB_ERROR_ALREADY_INIT = (int32_t)0x80559e03;   // Init called twice
inline constexpr int32_t TEJ_QZ_LIB_ERROR_NOT_INIT = (int32_t)0x80559e04;       // used before Init
inline constexpr int32_t TEJ_QZ_LIB_ERROR_DUPLICATE_ID = (int32_t)0x80559e05;   // work item id in use
inline constexpr int32_t TEJ_QZ_LIB_ERROR_RUNNING = (int32_t)0x80559e06;        // worker already running
inline constexpr int32_t TEJ_QZ_LIB_ERROR_NOT_RUNNING = (int32_t)0x80559e07;    // worker not running / stopping
inline constexpr int32_t TEJ_QZ_LIB_ERROR_NOT_FOUND = (int32_t)0x80559e08;      // no item of that id
inline constexpr int32_t TEJ_QZ_LIB_ERROR_NO_MEMORY = (int32_t)0x80559e09;      // allocation failed
inline constexpr int32_t TEJ_QZ_LIB_ERROR_NO_ROOM = (int32_t)0x80559e0a;        // ring buffer lacks room / peek outside
inline constexpr int32_t TEJ_QZ_LIB_ERROR_NO_DATA = (int32_t)0x80559e0b;        // ring buffer holds too little
inline constexpr int32_t TEJ_QZ_LIB_ERROR_NO_DOCUMENT = (int32_t)0x80559e0c;    // no document / container / name
inline constexpr int32_t TEJ_QZ_LIB_ERROR_BUFFER_SHORT = (int32_t)0x80559e0d;   // output buffer too small
inline constexpr int32_t TEJ_QZ_LIB_ERROR_NO_ELEMENT = (int32_t)0x80559e0e;     // no element at that position
inline constexpr int32_t TEJ_QZ_LIB_ERROR_SCOPE_BOUND = (int32_t)0x80559e0f;    // another scope bound to the handle
inline constexpr int32_t TEJ_QZ_LIB_ERROR_BODY_TOO_LONG = (int32_t)0x80559e10;  // error body longer than its buffer
inline constexpr int32_t TEJ_QZ_LIB_ERROR_INVALID = (int32_t)0x80559e11;        // malformed argument
inline constexpr int32_t TEJ_QZ_LIB_ERROR_POOL_FULL = (int32_t)0x80559e12;      // every pooled connection in use
inline constexpr int32_t TEJ_QZ_LIB_ERROR_NO_CONNECTION = (int32_t)0x80559e13;  // connection id not in the pool
inline constexpr int32_t TEJ_QZ_LIB_ERROR_ABORTED = (int32_t)0x80559e14;        // queue side aborted
inline constexpr int32_t TEJ_QZ_LIB_ERROR_EMPTY = (int32_t)0x80559e16;          // queue empty
inline constexpr int32_t TEJ_QZ_LIB_ERROR_CANCELED = (int32_t)0x80559b02;       // cancelled with a code that is no failure code
inline constexpr int32_t TEJ_QZ_LIB_ERROR_NO_USER = (int32_t)0x80559e2a;        // user not registered
inline constexpr int32_t TEJ_QZ_LIB_ERROR_NO_ACCOUNT = (int32_t)0x80559e2b;     // user has no account id

// Websocket client (0x80559fxx).
inline constexpr int32_t TEJ_QZ_WS_ERROR_NO_STATE = (int32_t)0x80559f00;        // no state / chain / utility; wait ended without event
inline constexpr int32_t TEJ_QZ_WS_ERROR_INVALID = (int32_t)0x80559f03;         // invalid argument or text too long
inline constexpr int32_t TEJ_QZ_WS_ERROR_NO_MEMORY = (int32_t)0x80559f04;       // out of memory, no room, frame or message too large
inline constexpr int32_t TEJ_QZ_WS_ERROR_STATE = (int32_t)0x80559f05;           // not allowed in the current state / no socket
inline constexpr int32_t TEJ_QZ_WS_ERROR_ABORTED = (int32_t)0x80559f06;         // the connection was aborted
inline constexpr int32_t TEJ_QZ_WS_ERROR_STATUS = (int32_t)0x80559f07;          // handshake status not 101
inline constexpr int32_t TEJ_QZ_WS_ERROR_HANDSHAKE = (int32_t)0x80559f08;       // handshake response refused
inline constexpr int32_t TEJ_QZ_WS_ERROR_PROTOCOL = (int32_t)0x80559f09;        // frame breaks the protocol
inline constexpr int32_t TEJ_QZ_WS_ERROR_CLOSED = (int32_t)0x80559f0a;          // the peer closed the connection
inline constexpr int32_t TEJ_QZ_WS_ERROR_SEND_TIMEOUT = (int32_t)0x80559f0b;    // no room to send within the send time-out
inline constexpr int32_t TEJ_QZ_WS_ERROR_HEADERS_FULL = (int32_t)0x80559f0c;    // request header table full
inline constexpr int32_t TEJ_QZ_WS_ERROR_NO_HEADER = (int32_t)0x80559f0d;       // request header not found
inline constexpr int32_t TEJ_QZ_WS_ERROR_PONG_TIMEOUT = (int32_t)0x80559f0e;    // no pong within a ping interval
inline constexpr int32_t TEJ_QZ_WS_ERROR_HANDSHAKE_TIMEOUT = (int32_t)0x80559f0f;  // no handshake response in time
// The abort code of the library's requests, as the websocket connection's abort check gives it.
inline constexpr int32_t TEJ_QZ_WS_RESULT_ABORTED_OR_CANCELLED = (int32_t)0x80559b02;

// Server error results (not 0x8055): 0x82000000 | server code, 0x82F00000 | status.
inline constexpr int32_t TEJ_QZ_SERVER_RESULT_BASE = (int32_t)0x82000000;
inline constexpr int32_t TEJ_QZ_SERVER_RESULT_STATUS = (int32_t)0x82F00000;
inline constexpr int32_t TEJ_QZ_SERVER_RESULT_UNKNOWN = (int32_t)0x82FFFFFF;
// Token endpoint error results: 0x82E00000 | server code, 0x82E10000 | status.
inline constexpr int32_t TEJ_QZ_TOKEN_RESULT_BASE = (int32_t)0x82E00000;
inline constexpr int32_t TEJ_QZ_TOKEN_RESULT_STATUS = (int32_t)0x82E10000;
