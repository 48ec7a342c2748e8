// Result codes of the HTTP client library (facility 0x8043, plus the context-table code
// shared with the TLS library).
#pragma once

#include <cstdint>

inline constexpr int32_t TEJ_HTTP_ERROR_NOT_INITIALIZED = static_cast<int32_t>(0x80431001);  // library or context not started
inline constexpr int32_t TEJ_HTTP_ERROR_ALREADY = static_cast<int32_t>(0x80431020);          // store set up twice
inline constexpr int32_t TEJ_HTTP_ERROR_BUSY = static_cast<int32_t>(0x80431021);             // wrong state, or connection lease not had
inline constexpr int32_t TEJ_HTTP_ERROR_NO_MEMORY = static_cast<int32_t>(0x80431022);        // memory space has no room
inline constexpr int32_t TEJ_HTTP_ERROR_NOT_FOUND = static_cast<int32_t>(0x80431025);        // header field not present
inline constexpr int32_t TEJ_HTTP_ERROR_UNKNOWN_SCHEME = static_cast<int32_t>(0x80431061);   // scheme neither http nor https
inline constexpr int32_t TEJ_HTTP_ERROR_BAD_RESPONSE = static_cast<int32_t>(0x80431064);     // peer closed early or sent corrupt data
inline constexpr int32_t TEJ_HTTP_ERROR_BEFORE_RESPONSE = static_cast<int32_t>(0x80431065);  // response header not in yet
inline constexpr int32_t TEJ_HTTP_ERROR_FINISHED = static_cast<int32_t>(0x80431066);         // finished request sent again
inline constexpr int32_t TEJ_HTTP_ERROR_TIMEOUT = static_cast<int32_t>(0x80431068);          // socket send/receive/connect time-out, or the request's overall one
inline constexpr int32_t TEJ_HTTP_ERROR_AUTH = static_cast<int32_t>(0x80431069);             // credentials needed but not available
inline constexpr int32_t TEJ_HTTP_ERROR_BAD_VERSION = static_cast<int32_t>(0x8043106a);      // HTTP version other than 1 or 2
inline constexpr int32_t TEJ_HTTP_ERROR_BAD_METHOD = static_cast<int32_t>(0x8043106b);       // method not allowed / carries no body
inline constexpr int32_t TEJ_HTTP_ERROR_HEAD_BODY = static_cast<int32_t>(0x8043106f);        // body read from a HEAD request
inline constexpr int32_t TEJ_HTTP_ERROR_NO_DATA = static_cast<int32_t>(0x80431070);          // nothing more to receive
inline constexpr int32_t TEJ_HTTP_ERROR_HEADER_TOO_LARGE = static_cast<int32_t>(0x80431073); // response header above the limit
inline constexpr int32_t TEJ_HTTP_ERROR_BODY_TOO_LARGE = static_cast<int32_t>(0x80431074);   // decoded body above the caller's limit
inline constexpr int32_t TEJ_HTTP_ERROR_TUNNEL = static_cast<int32_t>(0x80431075);           // proxy refused the tunnel
inline constexpr int32_t TEJ_HTTP_ERROR_STACK = static_cast<int32_t>(0x80431076);            // too little stack left
inline constexpr int32_t TEJ_HTTP_ERROR_ABORTED = static_cast<int32_t>(0x80431080);          // request aborted
inline constexpr int32_t TEJ_HTTP_ERROR_INFLATE = static_cast<int32_t>(0x80431081);          // decompression stream failed
inline constexpr int32_t TEJ_HTTP_ERROR_WRONG_STATE = static_cast<int32_t>(0x80431081);      // step entered in a wrong state (same value)
inline constexpr int32_t TEJ_HTTP_ERROR_WOULD_BLOCK = static_cast<int32_t>(0x80431082);      // non-blocking step would block
inline constexpr int32_t TEJ_HTTP_ERROR_PROXY = static_cast<int32_t>(0x80431084);            // resolve/connect failed through a proxy
inline constexpr int32_t TEJ_HTTP_ERROR_MSTAT = static_cast<int32_t>(0x80431085);            // memory statistics refused
inline constexpr int32_t TEJ_HTTP_ERROR_BAD_ID = static_cast<int32_t>(0x80431100);           // unknown, deleted or wrong-kind id
inline constexpr int32_t TEJ_HTTP_ERROR_SIZE = static_cast<int32_t>(0x80431104);             // buffer or peek size too small/large
inline constexpr int32_t TEJ_HTTP_ERROR_INVALID = static_cast<int32_t>(0x804311fe);          // invalid argument
inline constexpr int32_t TEJ_HTTP_ERROR_NO_CONTEXT = static_cast<int32_t>(0x8095f008);       // no free context slot

// TLS error of a connection whose proxy refused the tunnel (tejHttpsGetSslError).
inline constexpr int32_t TEJ_HTTP_SSL_ERROR_TUNNEL = static_cast<int32_t>(0x80435064);

// Public header parsers.
inline constexpr int32_t TEJ_HTTP_ERROR_PARSE = static_cast<int32_t>(0x80432060);           // malformed status line or field
inline constexpr int32_t TEJ_HTTP_ERROR_PARSE_ABSENT = static_cast<int32_t>(0x80432025);    // field not present
inline constexpr int32_t TEJ_HTTP_ERROR_PARSE_INVALID = static_cast<int32_t>(0x804321fe);   // invalid argument

// URI library.
inline constexpr int32_t TEJ_HTTP_ERROR_URI = static_cast<int32_t>(0x80433060);             // malformed URI or escape

// Name resolution (mapped from the network library's resolver errors).
inline constexpr int32_t TEJ_HTTP_ERROR_RESOLVE_BAD_ANSWER = static_cast<int32_t>(0x80436001);
inline constexpr int32_t TEJ_HTTP_ERROR_RESOLVE_NO_SERVER = static_cast<int32_t>(0x80436002);
inline constexpr int32_t TEJ_HTTP_ERROR_RESOLVE_NO_ANSWER = static_cast<int32_t>(0x80436003);
inline constexpr int32_t TEJ_HTTP_ERROR_RESOLVE_E3 = static_cast<int32_t>(0x80436004);
inline constexpr int32_t TEJ_HTTP_ERROR_RESOLVE_FORMERR = static_cast<int32_t>(0x80436005);
inline constexpr int32_t TEJ_HTTP_ERROR_RESOLVE_SERVFAIL = static_cast<int32_t>(0x80436006);
inline constexpr int32_t TEJ_HTTP_ERROR_RESOLVE_NXDOMAIN = static_cast<int32_t>(0x80436007);
inline constexpr int32_t TEJ_HTTP_ERROR_RESOLVE_NOTIMP = static_cast<int32_t>(0x80436008);
inline constexpr int32_t TEJ_HTTP_ERROR_RESOLVE_REFUSED = static_cast<int32_t>(0x80436009);
inline constexpr int32_t TEJ_HTTP_ERROR_RESOLVE_NODATA = static_cast<int32_t>(0x8043600a);

// Network-control item read before the controller is started.
inline constexpr int32_t TEJ_HTTP_NETCTL_NOT_INITIALIZED = static_cast<int32_t>(0x80412181);
