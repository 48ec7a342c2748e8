// Result codes of the HTTP client library (facility 0x8043, plus the context-table code
// shared with the TLS library).
#pragma once

#include <cstdint>

#include "host/result_names.h"
#include "net/net_errors.h"

// Rows: X(constant, value, printed name) /* meaning */.
#define TEJ_HTTP_RESULTS(X) \
  X(TEJ_HTTP_ERROR_NOT_INITIALIZED, 0x80431001, NOT_INITIALIZED) /* library or context not started */ \
  X(TEJ_HTTP_ERROR_ALREADY, 0x80431020, ALREADY) /* store set up twice */ \
  X(TEJ_HTTP_ERROR_BUSY, 0x80431021, BUSY) /* wrong state, or connection lease not had */ \
  X(TEJ_HTTP_ERROR_NO_MEMORY, 0x80431022, NO_MEMORY) /* memory space has no room */ \
  X(TEJ_HTTP_ERROR_NOT_FOUND, 0x80431025, NOT_FOUND) /* header field not present */ \
  X(TEJ_HTTP_ERROR_UNKNOWN_SCHEME, 0x80431061, UNKNOWN_SCHEME) /* scheme neither http nor https */ \
  X(TEJ_HTTP_ERROR_BAD_RESPONSE, 0x80431064, BAD_RESPONSE) /* peer closed early or sent corrupt data */ \
  X(TEJ_HTTP_ERROR_BEFORE_RESPONSE, 0x80431065, BEFORE_RESPONSE) /* response header not in yet */ \
  X(TEJ_HTTP_ERROR_FINISHED, 0x80431066, FINISHED) /* finished request sent again */ \
  X(TEJ_HTTP_ERROR_TIMEOUT, 0x80431068, TIMEOUT) /* socket send/receive/connect time-out, or the request's overall one */ \
  X(TEJ_HTTP_ERROR_AUTH, 0x80431069, AUTH) /* credentials needed but not available */ \
  X(TEJ_HTTP_ERROR_BAD_VERSION, 0x8043106a, BAD_VERSION) /* HTTP version other than 1 or 2 */ \
  X(TEJ_HTTP_ERROR_BAD_METHOD, 0x8043106b, BAD_METHOD) /* method not allowed / carries no body */ \
  X(TEJ_HTTP_ERROR_HEAD_BODY, 0x8043106f, HEAD_BODY) /* body read from a HEAD request */ \
  X(TEJ_HTTP_ERROR_NO_DATA, 0x80431070, NO_DATA) /* nothing more to receive */ \
  X(TEJ_HTTP_ERROR_HEADER_TOO_LARGE, 0x80431073, HEADER_TOO_LARGE) /* response header above the limit */ \
  X(TEJ_HTTP_ERROR_BODY_TOO_LARGE, 0x80431074, BODY_TOO_LARGE) /* decoded body above the caller's limit */ \
  X(TEJ_HTTP_ERROR_TUNNEL, 0x80431075, TUNNEL) /* proxy refused the tunnel */ \
  X(TEJ_HTTP_ERROR_STACK, 0x80431076, STACK) /* too little stack left */ \
  X(TEJ_HTTP_ERROR_ABORTED, 0x80431080, ABORTED) /* request aborted */ \
  /* One value, two meanings: the printed name says both. */ \
  X(TEJ_HTTP_ERROR_INFLATE, 0x80431081, INFLATE_OR_WRONG_STATE) /* decompression stream failed */ \
  X(TEJ_HTTP_ERROR_WRONG_STATE, 0x80431081, INFLATE_OR_WRONG_STATE) /* step entered in a wrong state */ \
  X(TEJ_HTTP_ERROR_WOULD_BLOCK, 0x80431082, WOULD_BLOCK) /* non-blocking step would block */ \
  X(TEJ_HTTP_ERROR_PROXY, 0x80431084, PROXY) /* resolve/connect failed through a proxy */ \
  X(TEJ_HTTP_ERROR_MSTAT, 0x80431085, MSTAT) /* memory statistics refused */ \
  X(TEJ_HTTP_ERROR_BAD_ID, 0x80431100, BAD_ID) /* unknown, deleted or wrong-kind id */ \
  X(TEJ_HTTP_ERROR_SIZE, 0x80431104, SIZE) /* buffer or peek size too small/large */ \
  X(TEJ_HTTP_ERROR_INVALID, 0x804311fe, INVALID) /* invalid argument */ \
  X(TEJ_HTTP_ERROR_NO_CONTEXT, 0x8095f008, NO_CONTEXT) /* no free context slot */ \
  /* TLS error of a connection whose proxy refused the tunnel (tejHttpsGetSslError). */ \
  X(TEJ_HTTP_SSL_ERROR_TUNNEL, 0x80435064, SSL_TUNNEL) \
  /* Public header parsers. */ \
  X(TEJ_HTTP_ERROR_PARSE, 0x80432060, PARSE) /* malformed status line or field */ \
  X(TEJ_HTTP_ERROR_PARSE_ABSENT, 0x80432025, PARSE_ABSENT) /* field not present */ \
  X(TEJ_HTTP_ERROR_PARSE_INVALID, 0x804321fe, PARSE_INVALID) /* invalid argument */ \
  /* URI library. */ \
  X(TEJ_HTTP_ERROR_URI, 0x80433060, URI) /* malformed URI or escape */ \
  /* Name resolution (mapped from the network library's resolver errors). */ \
  X(TEJ_HTTP_ERROR_RESOLVE_BAD_ANSWER, 0x80436001, RESOLVE_BAD_ANSWER) \
  X(TEJ_HTTP_ERROR_RESOLVE_NO_SERVER, 0x80436002, RESOLVE_NO_SERVER) \
  X(TEJ_HTTP_ERROR_RESOLVE_NO_ANSWER, 0x80436003, RESOLVE_NO_ANSWER) \
  X(TEJ_HTTP_ERROR_RESOLVE_E3, 0x80436004, RESOLVE_E3) \
  X(TEJ_HTTP_ERROR_RESOLVE_FORMERR, 0x80436005, RESOLVE_FORMERR) \
  X(TEJ_HTTP_ERROR_RESOLVE_SERVFAIL, 0x80436006, RESOLVE_SERVFAIL) \
  X(TEJ_HTTP_ERROR_RESOLVE_NXDOMAIN, 0x80436007, RESOLVE_NXDOMAIN) \
  X(TEJ_HTTP_ERROR_RESOLVE_NOTIMP, 0x80436008, RESOLVE_NOTIMP) \
  X(TEJ_HTTP_ERROR_RESOLVE_REFUSED, 0x80436009, RESOLVE_REFUSED) \
  X(TEJ_HTTP_ERROR_RESOLVE_NODATA, 0x8043600a, RESOLVE_NODATA) \
  /* Network-control item read before the controller is started. */ \
  X(TEJ_HTTP_NETCTL_NOT_INITIALIZED, TEJ_NET_CTL_ERROR_NOT_INITIALIZED, NETCTL_NOT_INITIALIZED)

TEJ_HTTP_RESULTS(OXA_RESULT_CONSTANT)

namespace oxa::results {
// The printed name of an HTTP library code ("TIMEOUT"), or nullptr when it has none.
const char* http(int32_t code);
}  // namespace oxa::results
