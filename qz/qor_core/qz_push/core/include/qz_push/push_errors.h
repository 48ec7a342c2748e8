// Result codes of the push client (0x8055a0xx). Codes of the common library, the
// account manager and the websocket library pass through unchanged.
#pragma once
#include <cstdint>

inline constexpr int32_t TEJ_QZ_PUSH_ERROR_USER_LIST_MEMORY = (int32_t)0x80550005; // no memory for the signed-in user list
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_UNKNOWN = (int32_t)0x8055a000;           // unsupported version / no value / no result yet
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_ALREADY_INITIALIZED = (int32_t)0x8055a001; // the push client or service is already initialised
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED = (int32_t)0x8055a002;   // not initialised, or no push control / dispatcher
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_INVALID_ARGUMENT = (int32_t)0x8055a003;  // bad match mode, data type too long, unknown id
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_NO_MEMORY = (int32_t)0x8055a004;         // push heap exhausted
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_STARTED = (int32_t)0x8055a008;           // the push control has already started
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_BAD_VALUE = (int32_t)0x8055a005;         // discovery answer value of the wrong kind
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_BAD_PACKET = (int32_t)0x8055a006;        // root not an object; "method"/"tranId" missing
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_NO_MEMBER = (int32_t)0x8055a007;         // a needed packet member missing or mistyped
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_IGNORED = (int32_t)0x8055a00c;           // command ignored in the session's state
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_NO_USER = (int32_t)0x8055a00f;           // no signed-in user to connect with
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_CANCELED = (int32_t)0x8055a010;          // the session was stopped or its connection closed
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_DISCONNECTED = (int32_t)0x8055a011;      // the session was disconnected
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_OLD_PROTOCOL = (int32_t)0x8055a00e;      // refused under protocol version 1.0
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_TIMEOUT = (int32_t)0x8055a012;           // no response within the time-out
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_BAD_TRAN_ID = (int32_t)0x8055a01b;       // "tranId" without the "zuk-" prefix
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_NO_RETURN_CODE = (int32_t)0x8055a01c;    // "returnCode" missing or not a number
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_NO_ERROR_SOURCE = (int32_t)0x8055a01d;   // "errorSource" missing or not a string
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_NO_QUERY = (int32_t)0x8055a01e;          // "query" missing or not a string
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_QUERY_CLIENT = (int32_t)0x8055a01f;      // query error from the client side
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_QUERY_NO_SOURCE = (int32_t)0x8055a020;   // query error without error source
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_QUERY_VALUE = (int32_t)0x8055a021;       // query response neither "result" nor "error"
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_ZERO_LOGIN_TIME = (int32_t)0x8055a022;   // active status with a zero login time
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_NO_URL = (int32_t)0x8055a025;            // base-URL answer without "url"
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_DATA_TYPE_LONG = (int32_t)0x8055a026;    // "dataType" longer than 64 characters
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_NO_RETRY_INTERVAL = (int32_t)0x8055a028; // "retryInterval" missing or not a number
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_MESSAGE_TYPE = (int32_t)0x8055a029;      // websocket message neither text nor data
// The bearer token would go to a base URL that is not https or lies outside the platform domain.
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_UNTRUSTED_URL = (int32_t)0x8055a040;
// A received packet was dropped: the session's packet queue was full.
inline constexpr int32_t TEJ_QZ_PUSH_ERROR_QUEUE_FULL = (int32_t)0x8055a041;

namespace tej::qz::push {

// Codes of the push control.
inline constexpr int32_t TEJ_QZ_PUSH_CTL_ERROR_NO_CONTEXT = (int32_t)0x8055a000;     // there is no push context
inline constexpr int32_t TEJ_QZ_PUSH_CTL_ERROR_NO_CALLBACK = (int32_t)0x8055a003;    // no presence callback has this id
inline constexpr int32_t TEJ_QZ_PUSH_CTL_ERROR_NO_MEMORY = (int32_t)0x8055a004;      // the push heap is exhausted
inline constexpr int32_t TEJ_QZ_PUSH_CTL_ERROR_STARTED = (int32_t)0x8055a008;        // the control has already started
inline constexpr int32_t TEJ_QZ_PUSH_CTL_ERROR_NOT_ACCEPTED = (int32_t)0x8055a00b;   // command refused in this state
inline constexpr int32_t TEJ_QZ_PUSH_CTL_ERROR_STOPPING = (int32_t)0x8055a015;       // the push control is stopping
inline constexpr int32_t TEJ_QZ_PUSH_CTL_REASON_NO_NETWORK = (int32_t)0x8055a02a;    // no network at a connection attempt
inline constexpr int32_t TEJ_QZ_PUSH_CTL_REASON_NO_USER = (int32_t)0x8055a02b;       // no signed-in user at a connection attempt

inline constexpr int32_t TEJ_QZ_PUSH_CTL_ERROR_ABORTED = (int32_t)0x8055a010;        // a client request was aborted

// Codes of the push context and the user contexts.
inline constexpr int32_t TEJ_QZ_PUSH_CONTEXT_ERROR_TABLE_FULL = (int32_t)0x8055a00d;     // all 32 user slots taken
inline constexpr int32_t TEJ_QZ_PUSH_CONTEXT_ERROR_DISCONNECTED = (int32_t)0x8055a011;   // the session was disconnected
inline constexpr int32_t TEJ_QZ_PUSH_CONTEXT_ERROR_NO_USER = (int32_t)0x8055a013;        // no user context has the online id
inline constexpr int32_t TEJ_QZ_PUSH_CONTEXT_ERROR_NOT_ACTIVE = (int32_t)0x8055a014;     // the user is not active (signed in or on the server)
inline constexpr int32_t TEJ_QZ_PUSH_CONTEXT_ERROR_NOT_ESTABLISHED = (int32_t)0x8055a01a; // no session is established
inline constexpr int32_t TEJ_QZ_PUSH_USER_REQUEST_TIMEOUT = (int32_t)0x8055a023;         // a presence request's transaction timed out

}  // namespace tej::qz::push
