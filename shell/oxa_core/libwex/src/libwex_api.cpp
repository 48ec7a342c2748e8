// The monitor's interface: start and stop of its three sides, and reports.
#include "wex/wex.h"
#include "wex/wex_base.h"
#include "wex/wex_input.h"
#include "wex/wex_output.h"

namespace {

constexpr const char* kSource = "libwex_api";
#define WEX_API_ERROR(...) wexDbgPrtPrintf(WEX_DBG_ERROR, kSource, __LINE__, __VA_ARGS__)

struct Core {
    bool initialized = false;
    TejWexCmdCallback callback = nullptr;
    void* user = nullptr;
};
Core g_core;

}  // namespace

int32_t tejWexInit(TejWexCmdCallback callback, void* user) {
    // The debug print doubles as the guard against a second start: while the monitor runs, this
    // gives -3 and the call ends here.
    int32_t rc = wexDbgPrtInit();
    if (rc != 0) return rc;
    if (g_core.initialized) {
        WEX_API_ERROR("LibWex CORE is already initialized\n");
        return TEJ_WEX_ERROR_ALREADY_INITIALIZED;
    }
    if (callback == nullptr || user == nullptr) {
        WEX_API_ERROR("invalid parameter\n");
        // Ended here too, or no later call could start the monitor.
        wexDbgPrtTerm();
        return TEJ_WEX_ERROR_INVALID_PARAMETER;
    }
    // The input thread starts inside this call, so the callback may run before the output side
    // exists; a report it sends that early gets -2.
    rc = wexInputInit(callback, user);
    if (rc != 0) {
        WEX_API_ERROR("wexInputInit failed (0x%08x)\n", static_cast<uint32_t>(rc));
        wexDbgPrtTerm();
        return rc;
    }
    rc = wexOutputInit();
    if (rc != 0) {
        // Undone in reverse order, with the debug print last because the other sides log through
        // it.
        wexInputTerm();
        wexDbgPrtTerm();
        return rc;
    }
    g_core.callback = callback;
    g_core.user = user;
    g_core.initialized = true;
    return 0;
}

int32_t tejWexTerm() {
    if (!g_core.initialized) {
        WEX_API_ERROR("libTejOxaCoreMonitor has not been initialized yet\n");
        return TEJ_WEX_ERROR_NOT_INITIALIZED;
    }
    // Both threads are joined before the debug print ends, so neither can still be writing a line
    // when its mutex is destroyed.
    wexInputTerm();
    wexOutputTerm();
    wexDbgPrtTerm();
    g_core = Core{};
    return 0;
}

int32_t tejWexStart() { return 0; }

int32_t tejWexStop() { return 0; }

int32_t tejWexReport(int32_t reportCode, const void* data, uint32_t length) {
    // Zero length is refused here, since wexOutputReport itself checks only for null data and the
    // upper limit.
    if (data == nullptr || length == 0) return TEJ_WEX_ERROR_INVALID_PARAMETER;
    return wexOutputReport(reportCode, data, length);
}
