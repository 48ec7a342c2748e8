// Result codes of the user service (facility 0x8096).
#pragma once

#include <cstdint>

#include "host/result_names.h"

// Rows: X(constant, value, printed name) /* meaning */.
#define TEJ_USER_SERVICE_RESULTS(X) \
  /* The service does not exist. */ \
  X(TEJ_USER_SERVICE_ERROR_NOT_EXIST, 0x80960002, NOT_EXIST) \
  /* The service already exists. */ \
  X(TEJ_USER_SERVICE_ERROR_ALREADY_EXIST, 0x80960003, ALREADY_EXIST) \
  /* Creation left no instance. */ \
  X(TEJ_USER_SERVICE_ERROR_CREATE, 0x80960004, CREATE) \
  /* Null pointer, or an info type the operation does not know. */ \
  X(TEJ_USER_SERVICE_ERROR_INVALID_PARAM, 0x80960005, INVALID_PARAM) \
  /* The auto-login value is not available (info type 2). */ \
  X(TEJ_USER_SERVICE_ERROR_AUTO_LOGIN, 0x80960006, AUTO_LOGIN) \
  /* The buffer is too small for the string value. */ \
  X(TEJ_USER_SERVICE_ERROR_BUFFER_TOO_SMALL, 0x8096000a, BUFFER_TOO_SMALL) \
  /* No unused home slot. */ \
  X(TEJ_USER_SERVICE_ERROR_NO_UNUSED_SLOT, 0x80960102, NO_UNUSED_SLOT) \
  /* No user with that id (or account id). */ \
  X(TEJ_USER_SERVICE_ERROR_USER_NOT_FOUND, 0x80960105, USER_NOT_FOUND)

TEJ_USER_SERVICE_RESULTS(OXA_RESULT_CONSTANT)

namespace oxa::results {
// The printed name of the kernel layer, digest, registry, clock, random generator and user service codes ("EPERM"), or nullptr when it has none.
const char* platform(int32_t code);
}  // namespace oxa::results
