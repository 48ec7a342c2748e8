// Result codes of the user service (facility 0x8096).
#pragma once

#include <cstdint>

// The service does not exist.
inline constexpr int32_t TEJ_USER_SERVICE_ERROR_NOT_EXIST = static_cast<int32_t>(0x80960002);
// The service already exists.
inline constexpr int32_t TEJ_USER_SERVICE_ERROR_ALREADY_EXIST = static_cast<int32_t>(0x80960003);
// Creation left no instance.
inline constexpr int32_t TEJ_USER_SERVICE_ERROR_CREATE = static_cast<int32_t>(0x80960004);
// Null pointer, or an info type the operation does not know.
inline constexpr int32_t TEJ_USER_SERVICE_ERROR_INVALID_PARAM = static_cast<int32_t>(0x80960005);
// The auto-login value is not available (info type 2).
inline constexpr int32_t TEJ_USER_SERVICE_ERROR_AUTO_LOGIN = static_cast<int32_t>(0x80960006);
// The buffer is too small for the string value.
inline constexpr int32_t TEJ_USER_SERVICE_ERROR_BUFFER_TOO_SMALL = static_cast<int32_t>(0x8096000a);
// No unused home slot.
inline constexpr int32_t TEJ_USER_SERVICE_ERROR_NO_UNUSED_SLOT = static_cast<int32_t>(0x80960102);
// No user with that id (or account id).
inline constexpr int32_t TEJ_USER_SERVICE_ERROR_USER_NOT_FOUND = static_cast<int32_t>(0x80960105);
