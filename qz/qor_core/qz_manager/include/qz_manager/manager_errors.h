// Result codes of the account manager (facility 0x8055). Codes of the common library
// (0x80559exx, 0x805580xx), the HTTP library (0x8043xxxx), the platform and the user
// service pass through unchanged.
#pragma once
#include <cstdint>

#include "host/result_names.h"
#include "platform/user_service_errors.h"
#include "qzext/qz_errors.h"

// Rows: X(constant, value, printed name) /* meaning */.
#define TEJ_QZ_MGR_RESULTS(X) \
  /* General (0x805500xx). */ \
  X(TEJ_QZ_MGR_ERROR_ALREADY_INITIALIZED, TEJ_QZ_ERROR_ALREADY_INITIALIZED, ALREADY_INITIALIZED) /* created or started twice */ \
  X(TEJ_QZ_MGR_ERROR_NOT_INITIALIZED, TEJ_QZ_ERROR_NOT_INITIALIZED, NOT_INITIALIZED) /* not initialised */ \
  X(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, TEJ_QZ_ERROR_INVALID_ARGUMENT, INVALID_ARGUMENT) /* missing or bad argument */ \
  X(TEJ_QZ_MGR_ERROR_NO_MEMORY, TEJ_QZ_ERROR_OUT_OF_MEMORY, NO_MEMORY) /* no memory / does not fit */ \
  X(TEJ_QZ_MGR_ERROR_SIGNED_OUT, 0x80550006, SIGNED_OUT) /* user signed out */ \
  X(TEJ_QZ_MGR_ERROR_NO_SUCH_USER, 0x80550007, NO_SUCH_USER) /* no such local user */ \
  X(TEJ_QZ_MGR_ERROR_NOT_SIGNED_UP, 0x8055000a, NOT_SIGNED_UP) /* user not signed up */ \
  /* Ticket server refusal: base plus the server's reason (0 to 0xff); 0x80550480 no reason. */ \
  X(TEJ_QZ_MGR_ERROR_TICKET_REFUSED, 0x80550400, TICKET_REFUSED) \
  X(TEJ_QZ_MGR_ERROR_TICKET_REFUSED_NO_REASON, 0x80550480, TICKET_REFUSED_NO_REASON) \
  /* Manager and token errors (0x80559bxx). */ \
  X(TEJ_QZ_MGR_ERROR_UNSUPPORTED, 0x80559b00, UNSUPPORTED) /* store unsupported / bad state value */ \
  X(TEJ_QZ_MGR_ERROR_BAD_REPLY, TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY, BAD_REPLY) /* reply lacks members / ended early */ \
  X(TEJ_QZ_MGR_ERROR_ABORTED, TEJ_QZ_AUTH_TOKEN_ERROR_ABORTED, ABORTED) /* request aborted or cancelled */ \
  X(TEJ_QZ_MGR_ERROR_NO_SLOT, 0x80559b04, NO_SLOT) /* table full / ids exhausted */ \
  X(TEJ_QZ_MGR_ERROR_ACCOUNT_DIFFERS, 0x80559b05, ACCOUNT_DIFFERS) /* another account id */ \
  X(TEJ_QZ_MGR_ERROR_RESULT_SET, 0x80559b06, RESULT_SET) /* result already attached */ \
  X(TEJ_QZ_MGR_ERROR_BIND_DIFFERS, 0x80559b07, BIND_DIFFERS) /* bind with another account id */ \
  X(TEJ_QZ_MGR_ERROR_NO_ACCOUNT_ID, 0x80559b08, NO_ACCOUNT_ID) /* user has no account id */ \
  X(TEJ_QZ_MGR_ERROR_EMPTY_LOCATION, 0x80559b09, EMPTY_LOCATION) /* redirect without a Location */ \
  X(TEJ_QZ_MGR_ERROR_NOT_CACHED, 0x80559b0a, NOT_CACHED) /* item not cached */ \
  X(TEJ_QZ_MGR_ERROR_ENV_DIFFERS, 0x80559b0c, ENV_DIFFERS) /* environment empty or different */ \
  X(TEJ_QZ_MGR_ERROR_GONE, 0x80559b0d, GONE) /* user info: status 410 */ \
  X(TEJ_QZ_MGR_ERROR_UNAVAILABLE, 0x80559b0e, UNAVAILABLE) /* user info: status 503 */ \
  X(TEJ_QZ_MGR_ERROR_FILE_SIZE, 0x80559b10, FILE_SIZE) /* account file of the wrong size */ \
  X(TEJ_QZ_MGR_ERROR_FILE_VERSION, 0x80559b11, FILE_VERSION) /* account file version not 1 */ \
  X(TEJ_QZ_MGR_ERROR_FILE_DIGEST, 0x80559b12, FILE_DIGEST) /* account file digest mismatch */ \
  /* Work buffers (0x80559dxx). */ \
  X(TEJ_QZ_MGR_ERROR_NO_BUFFER, 0x80559d02, NO_BUFFER) /* a work buffer not allocated */ \
  /* Ticket parser. */ \
  X(TEJ_QZ_TICKET_ERROR_VERSION, 0x8055a501, TICKET_VERSION) /* version not 2.1, 3.0 or 4.0 */ \
  X(TEJ_QZ_TICKET_ERROR_PARAM, 0x8055a502, TICKET_PARAM) /* index the version lacks */ \
  X(TEJ_QZ_TICKET_ERROR_NOT_FOUND, 0x8055a503, TICKET_NOT_FOUND) /* no such entitlement */ \
  X(TEJ_QZ_TICKET_ERROR_MALFORMED, 0x80550603, TICKET_MALFORMED) /* malformed or truncated ticket */ \
  /* Server answers mapped to codes. */ \
  X(TEJ_QZ_MGR_SERVER_AUTH_CODE_BASE, TEJ_QZ_TOKEN_RESULT_BASE, SERVER_AUTH_CODE_BASE) /* + authorization server code */ \
  X(TEJ_QZ_MGR_SERVER_AUTH_STATUS_BASE, TEJ_QZ_TOKEN_RESULT_STATUS, SERVER_AUTH_STATUS_BASE) /* + HTTP status */ \
  X(TEJ_QZ_MGR_SERVER_CODE_BASE, TEJ_QZ_SERVER_RESULT_BASE, SERVER_CODE_BASE) /* | other server's code */ \
  X(TEJ_QZ_MGR_SERVER_STATUS_BASE, TEJ_QZ_SERVER_RESULT_STATUS, SERVER_STATUS_BASE) /* | HTTP status, no code */ \
  X(TEJ_QZ_MGR_SERVER_UNKNOWN, TEJ_QZ_SERVER_RESULT_UNKNOWN, SERVER_UNKNOWN) /* anything else */ \
  /* Blocking requests (0x80559dxx). */ \
  X(TEJ_QZ_MGR_ERROR_NO_REQUEST_ENTRY, 0x80559d03, NO_REQUEST_ENTRY) /* id unknown / not begun */ \
  X(TEJ_QZ_MGR_ERROR_NO_EVENT_BIT, 0x80559d05, NO_EVENT_BIT) /* all 64 event bits in use */ \
  X(TEJ_QZ_MGR_ERROR_WAIT_BUSY, 0x80559d06, WAIT_BUSY) /* another call waits on the id */ \
  /* System software update (0x8055000d/e). */ \
  X(TEJ_QZ_MGR_ERROR_UPDATE_REQUIRED, 0x8055000d, UPDATE_REQUIRED) /* update needed before tokens */ \
  X(TEJ_QZ_MGR_ERROR_UPDATE_FOUND, 0x8055000e, UPDATE_FOUND) /* the asked check found one */

// Rows of the sign-in state machine not shared with the data cache (namespace TejQzManager).
#define TEJ_QZ_MGR_CONTEXT_RESULTS(X) \
  X(TEJ_QZ_MGR_ERROR_NOT_LOGGED_IN, 0x8055000c, NOT_LOGGED_IN) /* user not logged in / background */ \
  X(TEJ_QZ_MGR_ERROR_FETCH_AGAIN, 0x80559b03, FETCH_AGAIN) /* token must be fetched again */ \
  X(TEJ_QZ_MGR_ERROR_NO_VALID_DATA, 0x80559b0a, NOT_CACHED) /* no valid token / data cached */ \
  X(TEJ_QZ_MGR_ERROR_CREDENTIAL_REFUSED, 0x80559b0b, CREDENTIAL_REFUSED) /* server refused the credentials */ \
  X(TEJ_QZ_MGR_ERROR_BOUND_NO_ACCOUNT_ID, 0x80559b13, BOUND_NO_ACCOUNT_ID) /* bound account lacks an id */ \
  X(TEJ_QZ_MGR_ERROR_BOUND_NO_ONLINE_ID, 0x80559b14, BOUND_NO_ONLINE_ID) /* bound account lacks an online id */ \
  /* Authorization server: invalid credentials (its error code 0x14). */ \
  X(TEJ_QZ_MGR_SERVER_AUTH_INVALID_CREDENTIALS, 0x82e00014, SERVER_AUTH_INVALID_CREDENTIALS)

TEJ_QZ_MGR_RESULTS(OXA_RESULT_CONSTANT)

namespace TejQzManager {
TEJ_QZ_MGR_CONTEXT_RESULTS(OXA_RESULT_CONSTANT)
// User service: unknown user id.
inline constexpr int32_t TEJ_QZ_MGR_USER_SERVICE_UNKNOWN_USER = TEJ_USER_SERVICE_ERROR_USER_NOT_FOUND;
}  // namespace TejQzManager

namespace oxa::results {
// The printed name of an account manager code ("NOT_INITIALIZED"), or nullptr when it has none.
const char* qzmanager(int32_t code);
}  // namespace oxa::results
