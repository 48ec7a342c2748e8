// Registry keys the update service reads.
#pragma once

#include <cstdint>

namespace tej::Updater {

inline constexpr uint32_t kRegKeyRegionCode = 0x2f447ea1;    // int: region code of the unit, 385..399
inline constexpr uint32_t kRegKeyKioskMode = 0x2f427ca1;     // int: 1 on a kiosk (demonstration) unit
inline constexpr uint32_t kRegKeyUpdateListUrl = 0xe1a41c27;  // string: operator's update-list URL
inline constexpr uint32_t kRegKeyNonRetailCheck = 0xae9da1ee;  // int: nonzero allows checks on 385/386
inline constexpr uint32_t kRegKeyAutoDownload = 0x226e56e3;   // int: automatic download of updates
inline constexpr uint32_t kRegKeySkipPatchCheck = 0x642ef0a5;  // int: 1 skips title-patch checks

}  // namespace tej::Updater
