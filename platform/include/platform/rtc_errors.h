// Result codes of the clock library (facility 0x80b5). Kernel failures pass through in
// the kernel layer's form (0x80020000 plus the error number).
#pragma once

#include <cstdint>

#include "host/result_names.h"

// Rows: X(constant, value, printed name) /* meaning */.
#define TEJ_RTC_RESULTS(X) \
  /* A required pointer argument is null. */ \
  X(TEJ_RTC_ERROR_INVALID_POINTER, 0x80b50002, INVALID_POINTER) \
  /* The value lies outside the range of the requested conversion. */ \
  X(TEJ_RTC_ERROR_INVALID_VALUE, 0x80b50003, INVALID_VALUE) \
  /* A year below 1 or a month outside 1 to 12 given to the calendar helpers; also a null */ \
  /* argument given to the date parsers. */ \
  X(TEJ_RTC_ERROR_INVALID_ARGUMENT, 0x80b50004, INVALID_ARGUMENT) \
  /* A date text that cannot be read (or, for RFC 3339 text, a bad zone). */ \
  X(TEJ_RTC_ERROR_BAD_DATE_TEXT, 0x80b50007, BAD_DATE_TEXT) \
  /* Date-time check failures, one per field (year 0 or above 9999, month 0 or above 12, day */ \
  /* 0 or beyond the month, hour above 23, minute above 59, second above 59, microsecond of */ \
  /* 1,000,000 or more). The RFC 3339 parser reports a wrong separator after the year, month, */ \
  /* day, hour and minute with the codes of those fields. */ \
  X(TEJ_RTC_ERROR_INVALID_YEAR, 0x80b50008, INVALID_YEAR) \
  X(TEJ_RTC_ERROR_INVALID_MONTH, 0x80b50009, INVALID_MONTH) \
  X(TEJ_RTC_ERROR_INVALID_DAY, 0x80b5000a, INVALID_DAY) \
  X(TEJ_RTC_ERROR_INVALID_HOUR, 0x80b5000b, INVALID_HOUR) \
  X(TEJ_RTC_ERROR_INVALID_MINUTE, 0x80b5000c, INVALID_MINUTE) \
  X(TEJ_RTC_ERROR_INVALID_SECOND, 0x80b5000d, INVALID_SECOND) \
  X(TEJ_RTC_ERROR_INVALID_MICROSECOND, 0x80b5000e, INVALID_MICROSECOND)

TEJ_RTC_RESULTS(OXA_RESULT_CONSTANT)

namespace oxa::results {
// The printed name of the kernel layer, digest, registry, clock, random generator and user service codes ("EPERM"), or nullptr when it has none.
const char* platform(int32_t code);
}  // namespace oxa::results
