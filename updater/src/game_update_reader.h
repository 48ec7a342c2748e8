// The version-file reader of the title-update check without the network: a handle made
// from the same parameter, fed a document in pieces of any size and finished into the
// same result. For the fuzz target and tests that compare chunkings. Release the handle
// with tejGameUpdateTermInternal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "updater/game_update.h"

// language: the system language whose title_NN and change_info_NN elements are read.
int32_t GameUpdateReaderOpen(const TejGameUpdateInitParamInternal* param, int32_t language,
                             TejGameUpdateHandleInternal* handle);
int32_t GameUpdateReaderFeed(TejGameUpdateHandleInternal* handle, const char* data, size_t length);
int32_t GameUpdateReaderFinish(TejGameUpdateHandleInternal* handle, TejGameUpdateResultInternal* out);
