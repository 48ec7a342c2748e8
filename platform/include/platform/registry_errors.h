// Result codes of the registry module (facility 0x800d). A read after a failed load
// returns the load's code combined with TEJ_REGMGR_ERROR_LOAD_FAILED_BASE.
#pragma once

#include <cstdint>

#include "host/result_names.h"

// Rows: X(constant, value, printed name) /* meaning */.
#define TEJ_REGMGR_RESULTS(X) \
  /* Header check value does not match (load). */ \
  X(TEJ_REGMGR_ERROR_HEADER_HASH, 0x800d0003, HEADER_HASH) \
  /* Record check value does not match (load, or any read). */ \
  X(TEJ_REGMGR_ERROR_RECORD_HASH, 0x800d0004, RECORD_HASH) \
  /* Data check value of a string or binary does not match. */ \
  X(TEJ_REGMGR_ERROR_DATA_HASH, 0x800d0005, DATA_HASH) \
  /* The database's version word is 0 (load). */ \
  X(TEJ_REGMGR_ERROR_VERSION, 0x800d0102, VERSION) \
  /* No record with that key. */ \
  X(TEJ_REGMGR_ERROR_NO_KEY, 0x800d0105, NO_KEY) \
  /* The record holds another type. */ \
  X(TEJ_REGMGR_ERROR_TYPE, 0x800d0107, TYPE) \
  /* The read's size rule is not met. */ \
  X(TEJ_REGMGR_ERROR_SIZE, 0x800d0108, SIZE) \
  /* Null pointer, or unusable check arguments. */ \
  X(TEJ_REGMGR_ERROR_PARAM, 0x800d0202, PARAM) \
  /* Operation not supported: the registry is read-only in this process. */ \
  X(TEJ_REGMGR_ERROR_NOT_SUPPORTED, 0x800d0219, NOT_SUPPORTED) \
  /* The database file could not be opened or positioned (load). */ \
  X(TEJ_REGMGR_ERROR_OPEN, 0x800d0402, OPEN) \
  /* The scramble key and check seeds are missing from the host key store (load). */ \
  X(TEJ_REGMGR_ERROR_KEYS, 0x800d0410, KEYS) \
  /* The database file ended early (load). */ \
  X(TEJ_REGMGR_ERROR_SHORT_READ, 0x800d0482, SHORT_READ) \
  /* The module has not been started. */ \
  X(TEJ_REGMGR_ERROR_NOT_STARTED, 0x800d0603, NOT_STARTED) \
  /* Combined with a failed load's code, returned by every read after that load. */ \
  X(TEJ_REGMGR_ERROR_LOAD_FAILED_BASE, 0x800d8000, LOAD_FAILED_BASE)

TEJ_REGMGR_RESULTS(OXA_RESULT_CONSTANT)

namespace oxa::results {
// The printed name of the kernel layer, digest, registry, clock, random generator and user service codes ("EPERM"), or nullptr when it has none.
const char* platform(int32_t code);
}  // namespace oxa::results
