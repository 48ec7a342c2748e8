// Result codes of the update service that cross its system-check interface: the service
// gives them, and modules that run checks without linking the service (the account
// manager) meet them or give them themselves. The service's other codes are in
// updater/result.h, which takes these three from here.
#pragma once

#include <cstdint>

// The service is not running (not started yet, or ended).
inline constexpr int32_t TEJ_UPSRV_CHECK_ERROR_NOT_INITIALIZED = int32_t(0x80182502u);
// Bad argument: a null pointer, an unknown mode or kind.
inline constexpr int32_t TEJ_UPSRV_CHECK_ERROR_BAD_PARAM = int32_t(0x80182602u);
// The check handle was cancelled.
inline constexpr int32_t TEJ_UPSRV_CHECK_ERROR_HANDLE_CANCELLED = int32_t(0x80182614u);
