// Result codes of the registry module (facility 0x800d). A read after a failed load
// returns the load's code combined with TEJ_REGMGR_ERROR_LOAD_FAILED_BASE.
#pragma once

#include <cstdint>

// Header check value does not match (load).
inline constexpr int32_t TEJ_REGMGR_ERROR_HEADER_HASH = static_cast<int32_t>(0x800d0003);
// Record check value does not match (load, or any read).
inline constexpr int32_t TEJ_REGMGR_ERROR_RECORD_HASH = static_cast<int32_t>(0x800d0004);
// Data check value of a string or binary does not match.
inline constexpr int32_t TEJ_REGMGR_ERROR_DATA_HASH = static_cast<int32_t>(0x800d0005);
// The database's version word is 0 (load).
inline constexpr int32_t TEJ_REGMGR_ERROR_VERSION = static_cast<int32_t>(0x800d0102);
// No record with that key.
inline constexpr int32_t TEJ_REGMGR_ERROR_NO_KEY = static_cast<int32_t>(0x800d0105);
// The record holds another type.
inline constexpr int32_t TEJ_REGMGR_ERROR_TYPE = static_cast<int32_t>(0x800d0107);
// The read's size rule is not met.
inline constexpr int32_t TEJ_REGMGR_ERROR_SIZE = static_cast<int32_t>(0x800d0108);
// Null pointer, or unusable check arguments.
inline constexpr int32_t TEJ_REGMGR_ERROR_PARAM = static_cast<int32_t>(0x800d0202);
// Operation not supported: the registry is read-only in this process.
inline constexpr int32_t TEJ_REGMGR_ERROR_NOT_SUPPORTED = static_cast<int32_t>(0x800d0219);
// The database file could not be opened or positioned (load).
inline constexpr int32_t TEJ_REGMGR_ERROR_OPEN = static_cast<int32_t>(0x800d0402);
// The scramble key and check seeds are missing from the host key store (load).
inline constexpr int32_t TEJ_REGMGR_ERROR_KEYS = static_cast<int32_t>(0x800d0410);
// The database file ended early (load).
inline constexpr int32_t TEJ_REGMGR_ERROR_SHORT_READ = static_cast<int32_t>(0x800d0482);
// The module has not been started.
inline constexpr int32_t TEJ_REGMGR_ERROR_NOT_STARTED = static_cast<int32_t>(0x800d0603);
// Combined with a failed load's code, returned by every read after that load.
inline constexpr int32_t TEJ_REGMGR_ERROR_LOAD_FAILED_BASE = static_cast<int32_t>(0x800d8000);
