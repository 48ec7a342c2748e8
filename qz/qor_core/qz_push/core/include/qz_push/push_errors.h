// Result codes of the push client (0x8055a0xx). Codes of the common library, the
// account manager and the websocket library pass through unchanged.
#pragma once
#include <cstdint>

#include "host/result_names.h"
#include "qzext/qz_errors.h"

// Rows: X(constant, value, printed name) /* meaning */.
#define TEJ_QZ_PUSH_RESULTS(X) \
  X(TEJ_QZ_PUSH_ERROR_USER_LIST_MEMORY, TEJ_QZ_ERROR_OUT_OF_MEMORY, USER_LIST_MEMORY) /* no memory for the signed-in user list */ \
  X(TEJ_QZ_PUSH_ERROR_UNKNOWN, 0x8055a000, UNKNOWN) /* unsupported version / no value / no result yet */ \
  X(TEJ_QZ_PUSH_ERROR_ALREADY_INITIALIZED, 0x8055a001, ALREADY_INITIALIZED) /* the push client or service is already initialised */ \
  X(TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED, 0x8055a002, NOT_INITIALIZED) /* not initialised, or no push control / dispatcher */ \
  X(TEJ_QZ_PUSH_ERROR_INVALID_ARGUMENT, 0x8055a003, INVALID_ARGUMENT) /* bad match mode, data type too long, unknown id */ \
  X(TEJ_QZ_PUSH_ERROR_NO_MEMORY, 0x8055a004, NO_MEMORY) /* push heap exhausted */ \
  X(TEJ_QZ_PUSH_ERROR_STARTED, 0x8055a008, STARTED) /* the push control has already started */ \
  X(TEJ_QZ_PUSH_ERROR_BAD_VALUE, 0x8055a005, BAD_VALUE) /* discovery answer value of the wrong kind */ \
  X(TEJ_QZ_PUSH_ERROR_BAD_PACKET, 0x8055a006, BAD_PACKET) /* root not an object; "method"/"tranId" missing */ \
  X(TEJ_QZ_PUSH_ERROR_NO_MEMBER, 0x8055a007, NO_MEMBER) /* a needed packet member missing or mistyped */ \
  X(TEJ_QZ_PUSH_ERROR_IGNORED, 0x8055a00c, IGNORED) /* command ignored in the session's state */ \
  X(TEJ_QZ_PUSH_ERROR_NO_USER, 0x8055a00f, NO_USER) /* no signed-in user to connect with */ \
  X(TEJ_QZ_PUSH_ERROR_CANCELED, 0x8055a010, CANCELED) /* the session was stopped or its connection closed */ \
  X(TEJ_QZ_PUSH_ERROR_DISCONNECTED, 0x8055a011, DISCONNECTED) /* the session was disconnected */ \
  X(TEJ_QZ_PUSH_ERROR_OLD_PROTOCOL, 0x8055a00e, OLD_PROTOCOL) /* refused under protocol version 1.0 */ \
  X(TEJ_QZ_PUSH_ERROR_TIMEOUT, 0x8055a012, TIMEOUT) /* no response within the time-out */ \
  X(TEJ_QZ_PUSH_ERROR_BAD_TRAN_ID, 0x8055a01b, BAD_TRAN_ID) /* "tranId" without the "zuk-" prefix */ \
  X(TEJ_QZ_PUSH_ERROR_NO_RETURN_CODE, 0x8055a01c, NO_RETURN_CODE) /* "returnCode" missing or not a number */ \
  X(TEJ_QZ_PUSH_ERROR_NO_ERROR_SOURCE, 0x8055a01d, NO_SOURCE) /* "errorSource" missing or not a string */ \
  X(TEJ_QZ_PUSH_ERROR_NO_QUERY, 0x8055a01e, NO_QUERY) /* "query" missing or not a string */ \
  X(TEJ_QZ_PUSH_ERROR_QUERY_CLIENT, 0x8055a01f, QUERY_CLIENT) /* query error from the client side */ \
  X(TEJ_QZ_PUSH_ERROR_QUERY_NO_SOURCE, 0x8055a020, QUERY_NO_SOURCE) /* query error without error source */ \
  X(TEJ_QZ_PUSH_ERROR_QUERY_VALUE, 0x8055a021, QUERY_VALUE) /* query response neither "result" nor "error" */ \
  X(TEJ_QZ_PUSH_ERROR_ZERO_LOGIN_TIME, 0x8055a022, ZERO_LOGIN_TIME) /* active status with a zero login time */ \
  X(TEJ_QZ_PUSH_ERROR_NO_URL, 0x8055a025, NO_URL) /* base-URL answer without "url" */ \
  X(TEJ_QZ_PUSH_ERROR_DATA_TYPE_LONG, 0x8055a026, DATA_TYPE_LONG) /* "dataType" longer than 64 characters */ \
  X(TEJ_QZ_PUSH_ERROR_NO_RETRY_INTERVAL, 0x8055a028, NO_RETRY_INTERVAL) /* "retryInterval" missing or not a number */ \
  X(TEJ_QZ_PUSH_ERROR_MESSAGE_TYPE, 0x8055a029, MESSAGE_TYPE) /* websocket message neither text nor data */ \
  /* The bearer token would go to a base URL that is not https or lies outside the platform domain. */ \
  X(TEJ_QZ_PUSH_ERROR_UNTRUSTED_URL, 0x8055a040, UNTRUSTED_URL)

TEJ_QZ_PUSH_RESULTS(OXA_RESULT_CONSTANT)

namespace tej::qz::push {

// Rows: X(constant, value, printed name) /* meaning */.
#define TEJ_QZ_PUSH_CTL_RESULTS(X) \
  /* Codes of the push control. */ \
  X(TEJ_QZ_PUSH_CTL_ERROR_NO_CONTEXT, 0x8055a000, CTL_NO_CONTEXT) /* there is no push context */ \
  X(TEJ_QZ_PUSH_CTL_ERROR_NO_CALLBACK, 0x8055a003, CTL_NO_CALLBACK) /* no presence callback has this id */ \
  X(TEJ_QZ_PUSH_CTL_ERROR_NO_MEMORY, 0x8055a004, CTL_NO_MEMORY) /* the push heap is exhausted */ \
  X(TEJ_QZ_PUSH_CTL_ERROR_STARTED, 0x8055a008, CTL_STARTED) /* the control has already started */ \
  X(TEJ_QZ_PUSH_CTL_ERROR_NOT_ACCEPTED, 0x8055a00b, CTL_NOT_ACCEPTED) /* command refused in this state */ \
  X(TEJ_QZ_PUSH_CTL_ERROR_STOPPING, 0x8055a015, CTL_STOPPING) /* the push control is stopping */ \
  X(TEJ_QZ_PUSH_CTL_REASON_NO_NETWORK, 0x8055a02a, CTL_REASON_NO_NETWORK) /* no network at a connection attempt */ \
  X(TEJ_QZ_PUSH_CTL_REASON_NO_USER, 0x8055a02b, CTL_REASON_NO_USER) /* no signed-in user at a connection attempt */ \
  X(TEJ_QZ_PUSH_CTL_ERROR_ABORTED, 0x8055a010, CTL_ABORTED) /* a client request was aborted */ \
  /* Codes of the push context and the user contexts. */ \
  X(TEJ_QZ_PUSH_CONTEXT_ERROR_TABLE_FULL, 0x8055a00d, CONTEXT_TABLE_FULL) /* all 32 user slots taken */ \
  X(TEJ_QZ_PUSH_CONTEXT_ERROR_DISCONNECTED, 0x8055a011, CONTEXT_DISCONNECTED) /* the session was disconnected */ \
  X(TEJ_QZ_PUSH_CONTEXT_ERROR_NO_USER, 0x8055a013, CONTEXT_NO_USER) /* no user context has the online id */ \
  X(TEJ_QZ_PUSH_CONTEXT_ERROR_NOT_ACTIVE, 0x8055a014, CONTEXT_NOT_ACTIVE) /* the user is not active (signed in or on the server) */ \
  X(TEJ_QZ_PUSH_CONTEXT_ERROR_NOT_ESTABLISHED, 0x8055a01a, CONTEXT_NOT_ESTABLISHED) /* no session is established */ \
  X(TEJ_QZ_PUSH_USER_REQUEST_TIMEOUT, 0x8055a023, USER_REQUEST_TIMEOUT) /* a presence request's transaction timed out */

TEJ_QZ_PUSH_CTL_RESULTS(OXA_RESULT_CONSTANT)

}  // namespace tej::qz::push

namespace oxa::results {
// The printed name of a push client code ("NO_URL"), or nullptr when it has none.
const char* qzpush(int32_t code);
}  // namespace oxa::results
