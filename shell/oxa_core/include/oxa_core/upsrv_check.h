// What the updater event glue uses of the update service: its start, and its single
// check-event callback slot with the event record it hands to that slot (the service's
// flat interface), and the result codes the glue meets or gives.
#pragma once

#include <cstdint>

#include "platform/rtc.h"
#include "updater/result.h"
#include "updater/upsrv.h"

// Result codes of the update service that the glue meets or gives.
inline constexpr int32_t TEJ_UPSRV_ERROR_ALREADY_INITIALIZED = tej::Updater::result::kAlreadyInitialized;
inline constexpr int32_t TEJ_UPSRV_ERROR_NOT_INITIALIZED = tej::Updater::result::kNotInitialized;
inline constexpr int32_t TEJ_UPSRV_ERROR_CREATE = tej::Updater::result::kCreateFailed;
inline constexpr int32_t TEJ_UPSRV_ERROR_INVALID_ARGUMENT = tej::Updater::result::kMissingArgument;
inline constexpr int32_t TEJ_UPSRV_ERROR_SLOT_TAKEN = tej::Updater::result::kSlotTaken;
inline constexpr int32_t TEJ_UPSRV_ERROR_INVALID_PARAM = tej::Updater::result::kBadParam;
