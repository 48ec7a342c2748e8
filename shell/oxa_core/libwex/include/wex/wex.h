// The debug console monitor: reads command lines from standard input on a thread of its
// own and hands the commands "start" and "update" to the registered callback; writes
// levelled diagnostic lines and base64 report lines to standard error.
#pragma once

#include <cstdint>

#include "wex/wex_errors.h"

enum TejWexCmdType : int32_t {
    TEJ_WEX_CMD_GET_OXA_CORE_STATE = 0,
    TEJ_WEX_CMD_HDD_STATE = 1,
    TEJ_WEX_CMD_ZOVI_DL_TASK_LIST = 2,
    TEJ_WEX_CMD_ZOVI_UL_TASK_LIST = 3,
};

// Called on the monitor's input thread; a negative result is logged.
using TejWexCmdCallback = int32_t (*)(TejWexCmdType type, int32_t value, void* user);

// Report codes the process sends (others print without a report number).
inline constexpr int32_t TEJ_WEX_REPORT_NETWORK_EVENT = 5;
inline constexpr int32_t TEJ_WEX_REPORT_UPDATE_EVENT = 6;
// Largest record one report carries.
inline constexpr uint32_t TEJ_WEX_REPORT_MAX = 256;

// Starts the debug print, the input side and the output side. Both arguments are
// required. 0, -3 when already running, -4, or the failing step's result.
int32_t tejWexInit(TejWexCmdCallback callback, void* user);
// Stops them; -2 when not running.
int32_t tejWexTerm();
// Return 0 and do nothing else.
int32_t tejWexStart();
int32_t tejWexStop();
// Queues a record of 1 to 256 bytes to be written as a report line; the data may be
// reused when the call returns. 0, -2, -4, or -8 when all report slots are taken.
int32_t tejWexReport(int32_t reportCode, const void* data, uint32_t length);
