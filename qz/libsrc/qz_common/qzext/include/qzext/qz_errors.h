// Result codes of the network-platform common library (facility 0x8055). Codes of the
// platform, registry, clock and user service pass through unchanged.
#pragma once
#include <cstdint>

#include "host/result_names.h"

// Rows: X(constant, value, printed name) /* meaning */.
#define TEJ_QZ_RESULTS(X) \
  /* General. */ \
  X(TEJ_QZ_ERROR_ALREADY_INITIALIZED, 0x80550001, ALREADY_INITIALIZED) /* started twice */ \
  X(TEJ_QZ_ERROR_NOT_INITIALIZED, 0x80550002, NOT_INITIALIZED) /* not started */ \
  X(TEJ_QZ_ERROR_INVALID_ARGUMENT, 0x80550003, INVALID_ARGUMENT) /* null or bad argument */ \
  X(TEJ_QZ_ERROR_UNKNOWN_PLATFORM, 0x80550004, UNKNOWN_PLATFORM) /* unknown platform type/code */ \
  X(TEJ_QZ_ERROR_OUT_OF_MEMORY, 0x80550005, OUT_OF_MEMORY) /* global heap exhausted */ \
  /* Identifiers and JSON (0x805506xx). */ \
  X(TEJ_QZ_UTIL_ERROR_NULL, 0x80550601, UTIL_NULL) /* null or empty argument */ \
  X(TEJ_QZ_UTIL_ERROR_SHORT, 0x80550602, UTIL_SHORT) /* incomplete input / buffer too small */ \
  X(TEJ_QZ_JSON_ERROR_TOO_DEEP, 0x80550603, JSON_TOO_DEEP) /* nesting above 16 containers */ \
  X(TEJ_QZ_UTIL_ERROR_BAD_JID, 0x80550604, UTIL_BAD_JID) /* malformed JID */ \
  X(TEJ_QZ_UTIL_ERROR_BAD_ID, 0x80550605, UTIL_BAD_ID) /* id not filled or not convertible */ \
  X(TEJ_QZ_JSON_ERROR_TOO_LONG, 0x80550606, JSON_TOO_LONG) /* name or scalar longer than its buffer */ \
  X(TEJ_QZ_UTIL_ERROR_BAD_CHAR, 0x80550608, UTIL_BAD_CHAR) /* invalid UTF-8 or refused character */ \
  X(TEJ_QZ_UTIL_ERROR_ID_DIFFERS, 0x80550609, UTIL_ID_DIFFERS) /* ids differ */ \
  X(TEJ_QZ_UTIL_ERROR_BAD_TITLE_ID, 0x8055060a, UTIL_BAD_TITLE_ID) /* malformed title id / number > 99 */ \
  /* Base64 (0x805580xx shares the platform layer's range). */ \
  X(TEJ_QZ_BASE64_ERROR_LENGTH, 0x80558003, BASE64_LENGTH) /* length or output room */ \
  X(TEJ_QZ_BASE64_ERROR_CHAR, 0x80558004, BASE64_CHAR) /* character or padding */ \
  /* Platform layer (0x805580xx). */ \
  X(TEJ_QZ_ARCH_ERROR_NOT_INITIALIZED, 0x80558001, ARCH_NOT_INITIALIZED) /* callout context not started */ \
  X(TEJ_QZ_ARCH_ERROR_ALREADY_INITIALIZED, 0x80558002, ARCH_ALREADY_INITIALIZED) /* callout context started */ \
  X(TEJ_QZ_ARCH_ERROR_NULL, 0x80558005, ARCH_NULL) /* null record */ \
  X(TEJ_QZ_ARCH_ERROR_ALREADY_ARMED, 0x80558006, ARCH_ALREADY_ARMED) /* callout entry armed twice */ \
  X(TEJ_QZ_ARCH_ERROR_BUFFER_SHORT, 0x80558008, ARCH_BUFFER_SHORT) /* output buffer too small */ \
  X(TEJ_QZ_ARCH_ERROR_INVALID, 0x80558009, ARCH_INVALID) /* invalid argument */ \
  X(TEJ_QZ_ARCH_ERROR_HEAP_CREATE, 0x8055800a, ARCH_HEAP_CREATE) /* memory space creation failed */ \
  X(TEJ_QZ_ARCH_ERROR_TIMEOUT, 0x8055800b, ARCH_TIMEOUT) /* condition wait timed out */ \
  X(TEJ_QZ_ARCH_ERROR_NOT_NUMBER, 0x8055800e, ARCH_NOT_NUMBER) /* not a number or out of range */ \
  /* Token client and account manager (0x80559bxx). */ \
  X(TEJ_QZ_AUTH_TOKEN_ERROR_HOST_NAME, 0x80559b00, AUTH_TOKEN_HOST_NAME) /* server host name not formed */ \
  X(TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY, 0x80559b01, AUTH_TOKEN_BAD_REPLY) /* reply incomplete or lacks a key */ \
  X(TEJ_QZ_AUTH_TOKEN_ERROR_ABORTED, 0x80559b02, AUTH_TOKEN_ABORTED) /* request aborted or cancelled */ \
  X(TEJ_QZ_AUTH_TOKEN_ERROR_NOT_RC, 0x80559b0c, AUTH_TOKEN_NOT_RC) /* fixed name asked outside "rc" */ \
  /* A token text longer than its record (shares the value of the no-memory code). */ \
  X(TEJ_QZ_AUTH_TOKEN_ERROR_TOO_LONG, 0x80550005, AUTH_TOKEN_TOO_LONG) \
  /* Blocking requests (0x80559dxx). */ \
  X(TEJ_QZ_REQUEST_ERROR_NO_MEMORY, 0x80559d02, REQUEST_NO_MEMORY) /* a request's buffer not allocated */ \
  /* Server error bodies (0x80559cxx). */ \
  X(TEJ_QZ_SERVER_ERROR_BAD_CODE, 0x80559c02, SERVER_BAD_CODE) /* error code not a number / out of range */ \
  /* Library classes (0x80559exx). */ \
  X(TEJ_QZ_LIB_ERROR_UNINITIALIZED, 0x80559e00, LIB_UNINITIALIZED) /* no result yet / queue destroyed */ \
  X(TEJ_QZ_LIB_ERROR_ALREADY_INIT, 0x80559e03, LIB_ALREADY_INIT) /* Init called twice */ \
  X(TEJ_QZ_LIB_ERROR_NOT_INIT, 0x80559e04, LIB_NOT_INIT) /* used before Init */ \
  X(TEJ_QZ_LIB_ERROR_DUPLICATE_ID, 0x80559e05, LIB_DUPLICATE_ID) /* work item id in use */ \
  X(TEJ_QZ_LIB_ERROR_RUNNING, 0x80559e06, LIB_RUNNING) /* worker already running */ \
  X(TEJ_QZ_LIB_ERROR_NOT_RUNNING, 0x80559e07, LIB_NOT_RUNNING) /* worker not running / stopping */ \
  X(TEJ_QZ_LIB_ERROR_NOT_FOUND, 0x80559e08, LIB_NOT_FOUND) /* no item of that id */ \
  X(TEJ_QZ_LIB_ERROR_NO_MEMORY, 0x80559e09, LIB_NO_MEMORY) /* allocation failed */ \
  X(TEJ_QZ_LIB_ERROR_NO_ROOM, 0x80559e0a, LIB_NO_ROOM) /* ring buffer lacks room / peek outside */ \
  X(TEJ_QZ_LIB_ERROR_NO_DATA, 0x80559e0b, LIB_NO_DATA) /* ring buffer holds too little */ \
  X(TEJ_QZ_LIB_ERROR_NO_DOCUMENT, 0x80559e0c, LIB_NO_DOCUMENT) /* no document / container / name */ \
  X(TEJ_QZ_LIB_ERROR_BUFFER_SHORT, 0x80559e0d, LIB_BUFFER_SHORT) /* output buffer too small */ \
  X(TEJ_QZ_LIB_ERROR_NO_ELEMENT, 0x80559e0e, LIB_NO_ELEMENT) /* no element at that position */ \
  X(TEJ_QZ_LIB_ERROR_SCOPE_BOUND, 0x80559e0f, LIB_SCOPE_BOUND) /* another scope bound to the handle */ \
  X(TEJ_QZ_LIB_ERROR_INVALID, 0x80559e11, LIB_INVALID) /* malformed argument */ \
  X(TEJ_QZ_LIB_ERROR_POOL_FULL, 0x80559e12, LIB_POOL_FULL) /* every pooled connection in use */ \
  X(TEJ_QZ_LIB_ERROR_NO_CONNECTION, 0x80559e13, LIB_NO_CONNECTION) /* connection id not in the pool */ \
  X(TEJ_QZ_LIB_ERROR_ABORTED, 0x80559e14, LIB_ABORTED) /* queue side aborted */ \
  X(TEJ_QZ_LIB_ERROR_EMPTY, 0x80559e16, LIB_EMPTY) /* queue empty */ \
  X(TEJ_QZ_LIB_ERROR_NO_USER, 0x80559e2a, LIB_NO_USER) /* user not registered */ \
  X(TEJ_QZ_LIB_ERROR_NO_ACCOUNT, 0x80559e2b, LIB_NO_ACCOUNT) /* user has no account id */ \
  /* Websocket client (0x80559fxx). */ \
  X(TEJ_QZ_WS_ERROR_NO_STATE, 0x80559f00, WS_NO_STATE) /* no state / chain / utility; wait ended without event */ \
  X(TEJ_QZ_WS_ERROR_INVALID, 0x80559f03, WS_INVALID) /* invalid argument or text too long */ \
  X(TEJ_QZ_WS_ERROR_NO_MEMORY, 0x80559f04, WS_NO_MEMORY) /* out of memory, no room, frame or message too large */ \
  X(TEJ_QZ_WS_ERROR_STATE, 0x80559f05, WS_STATE) /* not allowed in the current state / no socket */ \
  X(TEJ_QZ_WS_ERROR_ABORTED, 0x80559f06, WS_ABORTED) /* the connection was aborted */ \
  X(TEJ_QZ_WS_ERROR_STATUS, 0x80559f07, WS_STATUS) /* handshake status not 101 */ \
  X(TEJ_QZ_WS_ERROR_HANDSHAKE, 0x80559f08, WS_HANDSHAKE) /* handshake response refused */ \
  X(TEJ_QZ_WS_ERROR_PROTOCOL, 0x80559f09, WS_PROTOCOL) /* frame breaks the protocol */ \
  X(TEJ_QZ_WS_ERROR_CLOSED, 0x80559f0a, WS_CLOSED) /* the peer closed the connection */ \
  X(TEJ_QZ_WS_ERROR_SEND_TIMEOUT, 0x80559f0b, WS_SEND_TIMEOUT) /* no room to send within the send time-out */ \
  X(TEJ_QZ_WS_ERROR_HEADERS_FULL, 0x80559f0c, WS_HEADERS_FULL) /* request header table full */ \
  X(TEJ_QZ_WS_ERROR_NO_HEADER, 0x80559f0d, WS_NO_HEADER) /* request header not found */ \
  X(TEJ_QZ_WS_ERROR_PONG_TIMEOUT, 0x80559f0e, WS_PONG_TIMEOUT) /* no pong within a ping interval */ \
  X(TEJ_QZ_WS_ERROR_HANDSHAKE_TIMEOUT, 0x80559f0f, WS_HANDSHAKE_TIMEOUT) /* no handshake response in time */ \
  /* The abort code of the library's requests, as the websocket connection's abort check gives it. */ \
  X(TEJ_QZ_WS_RESULT_ABORTED_OR_CANCELLED, 0x80559b02, WS_RESULT_ABORTED_OR_CANCELLED) \
  /* Server error results (not 0x8055): 0x82000000 | server code, 0x82F00000 | status. */ \
  X(TEJ_QZ_SERVER_RESULT_BASE, 0x82000000, SERVER_RESULT_BASE) \
  X(TEJ_QZ_SERVER_RESULT_STATUS, 0x82f00000, SERVER_RESULT_STATUS) \
  X(TEJ_QZ_SERVER_RESULT_UNKNOWN, 0x82ffffff, SERVER_RESULT_UNKNOWN) \
  /* Token endpoint error results: 0x82E00000 | server code, 0x82E10000 | status. */ \
  X(TEJ_QZ_TOKEN_RESULT_BASE, 0x82e00000, TOKEN_RESULT_BASE) \
  X(TEJ_QZ_TOKEN_RESULT_STATUS, 0x82e10000, TOKEN_RESULT_STATUS)

TEJ_QZ_RESULTS(OXA_RESULT_CONSTANT)

namespace oxa::results {
// The printed name of a network-platform common library code ("NOT_INITIALIZED"), or nullptr when it has none.
const char* qzext(int32_t code);
}  // namespace oxa::results
