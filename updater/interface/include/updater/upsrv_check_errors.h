// Result codes of the update service that cross its system-check interface: the service
// gives them, and modules that run checks without linking the service (the account
// manager) meet them or give them themselves. The service's other codes are in
// updater/result.h, which takes these three from here.
#pragma once

#include <cstdint>

#include "host/result_names.h"

// Rows: X(constant, value, printed name) /* meaning */.
#define TEJ_UPSRV_CHECK_RESULTS(X) \
  /* The service is not running (not started yet, or ended). */ \
  X(TEJ_UPSRV_CHECK_ERROR_NOT_INITIALIZED, 0x80182502, NOT_INITIALIZED) \
  /* Bad argument: a null pointer, an unknown mode or kind. */ \
  X(TEJ_UPSRV_CHECK_ERROR_BAD_PARAM, 0x80182602, BAD_PARAM) \
  /* The check handle was cancelled. */ \
  X(TEJ_UPSRV_CHECK_ERROR_HANDLE_CANCELLED, 0x80182614, HANDLE_CANCELLED)

TEJ_UPSRV_CHECK_RESULTS(OXA_RESULT_CONSTANT)
