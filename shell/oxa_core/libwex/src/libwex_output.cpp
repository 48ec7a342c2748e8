// The monitor's output side: report slots, their queue, and the output thread that
// writes each record as a time-stamped base64 line on standard error.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/rtc.h"
#include "platform/thread.h"
#include "tls/base64.h"
#include "wex/wex_base.h"
#include "wex/wex_output.h"
#include "wex/wex.h"

namespace {

constexpr const char* kSource = "libwex_output";
#define WEX_OUTPUT_ERROR(...) wexDbgPrtPrintf(WEX_DBG_ERROR, kSource, __LINE__, __VA_ARGS__)

// Bits of the output thread's event flag; stop is tested before pending.
constexpr uint32_t kFlagStop = 0x1;
constexpr uint32_t kFlagPending = 0x2;

// A slot is on the free list, on the pending list, or on neither while the output thread writes it
// out.
struct Slot {
    WexListNode node;
    uint8_t data[TEJ_WEX_REPORT_MAX];
    uint32_t length;
    int32_t code;
};

// cs guards the two lists and the handing over of slots between threads; the event flag has a lock
// of its own. While the thread runs, line belongs to it alone and needs no lock.
struct OutputSide {
    std::atomic<bool> initialized{false};
    TejPthread thread{};
    WexCs cs{};
    WexEventFlag flag{};
    Slot slots[WEX_OUTPUT_SLOTS];
    WexListNode pending;
    WexListNode free;
    char line[WEX_OUTPUT_LINE_SIZE];
};
OutputSide g_output;

// Valid only for a node inside a Slot, so callers first make sure that the list is not empty.
Slot* slotOf(WexListNode* node) {
    return reinterpret_cast<Slot*>(reinterpret_cast<char*>(node) - offsetof(Slot, node));
}

// The number printed for a report code, or -1 for codes without one.
int printedNumber(int32_t code) {
    // TEJ_WEX_REPORT_NETWORK_EVENT (5) is printed as 6 and TEJ_WEX_REPORT_UPDATE_EVENT (6) as 7.
    static const int kNumbers[] = {4, 5, 1, 2, 3, 6, 7};
    return code >= 0 && code < 7 ? kNumbers[code] : -1;
}

// "[YYYY-MM-DD hh:mm:ss.mmm] " in local time, the report number when the code has one,
// and ","; returns the header's length, 0 when none was made.
size_t makePrintHeader(int32_t code, int32_t* result) {
    char* buf = g_output.line;
    TejRtcDateTime now{};
    *result = tejRtcGetCurrentClockLocalTime(&now);
    // The clock's error stays in *result, which lets the caller tell it from a formatting failure,
    // where *result is 0.
    if (*result != 0) return 0;
    int n = std::snprintf(buf, WEX_OUTPUT_LINE_SIZE, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] ", now.year, now.month,
                          now.day, now.hour, now.minute, now.second, static_cast<int>(now.microsecond / 1000));
    // A result at or above the buffer size means that the text was cut, so no header is reported.
    if (n <= 0 || n >= WEX_OUTPUT_LINE_SIZE) return 0;
    size_t used = static_cast<size_t>(n);
    int number = printedNumber(code);
    // Without a number the comma follows the time stamp directly, so the field is empty but still
    // present.
    if (number >= 0) {
        n = std::snprintf(buf + used, WEX_OUTPUT_LINE_SIZE - used, "%d", number);
        if (n > 0 && static_cast<size_t>(n) < WEX_OUTPUT_LINE_SIZE - used) used += static_cast<size_t>(n);
    }
    if (WEX_OUTPUT_LINE_SIZE - used >= 2) {
        buf[used++] = ',';
        buf[used] = '\0';
    }
    return used;
}

// Writes one record's line. 0, or the failing step's result.
int32_t writeReportLine(const Slot* slot) {
    // The zeroed bytes also serve as the terminator after the base64 text, since the size check
    // below keeps at least one of them free.
    std::memset(g_output.line, 0, sizeof(g_output.line));
    int32_t rc = 0;
    size_t header = makePrintHeader(slot->code, &rc);
    if (header == 0) {
        WEX_OUTPUT_ERROR("_makePrintHeader is Failed(0x%08x)\n", static_cast<uint32_t>(rc));
        return rc != 0 ? rc : TEJ_WEX_ERROR_NOT_FOUND;
    }
    // Base64 makes 4 characters of every 3 bytes, rounded up: the largest record of 256 bytes
    // gives 258 / 3 * 4 = 344. With a header of 28 characters and the NUL that is 373, within the
    // 512 of the line.
    size_t encoded = (slot->length + 2) / 3 * 4;
    if (header + encoded + 1 >= WEX_OUTPUT_LINE_SIZE) {
        WEX_OUTPUT_ERROR("pTask->bufSize(%d) is too large...\n", static_cast<int>(slot->length));
        return TEJ_WEX_ERROR_INVALID_PARAMETER;
    }
    rc = tejBase64Encoder(g_output.line + header, slot->data, slot->length);
    if (rc < 0) {
        WEX_OUTPUT_ERROR("tejBase64Encoder is failed(0x%08x)\n", static_cast<uint32_t>(rc));
        return rc;
    }
    std::fprintf(stderr, "%s\n", g_output.line);
    return 0;
}

// Writes one record per wakeup and signals itself while more are queued.
void* _outputThread(void*) {
    while (true) {
        uint32_t bits = 0;
        int32_t rc = wexWaitEventFlag(&g_output.flag, &bits);
        if (rc != 0) {
            WEX_OUTPUT_ERROR("wexWaitEventFlag() failed (0x%08x)\n", static_cast<uint32_t>(rc));
            return nullptr;
        }
        // Stop wins over pending, so records still queued at that moment are not written.
        if (bits & kFlagStop) {
            wexClearEventFlag(&g_output.flag, kFlagStop);
            return nullptr;
        }
        if (!(bits & kFlagPending)) continue;
        // Cleared before the list is examined: a report queued from here on sets the bit again.
        // Clearing it afterwards could wipe out the signal of a record that this pass did not see.
        wexClearEventFlag(&g_output.flag, kFlagPending);

        wexCsLock(&g_output.cs);
        if (wexListIsEmpty(&g_output.pending)) {
            // A record's own signal can arrive after an earlier pass already wrote it;
            // nothing is lost, so wait for the next one.
            wexCsUnlock(&g_output.cs);
            continue;
        }
        Slot* slot = slotOf(g_output.pending.next);
        // Taken off the list under the lock, then written without it, so that reporting threads do
        // not wait for standard error.
        wexListDelEntryInit(&slot->node);
        wexCsUnlock(&g_output.cs);

        // No other thread touches a slot that is on no list.
        rc = writeReportLine(slot);
        if (rc != 0) {
            // The record is dropped; the thread stays to write the ones after it.
            WEX_OUTPUT_ERROR("_executeOutputTask() failed (0x%08x)\n", static_cast<uint32_t>(rc));
        }

        // Done before the slot returns to the free list, where another thread may take it at once.
        std::memset(slot->data, 0, sizeof(slot->data));
        slot->length = 0;
        slot->code = 0;
        wexCsLock(&g_output.cs);
        wexListAddTail(&slot->node, &g_output.free);
        // Three reports sent in quick succession may leave a single pending bit. Without this
        // check the second and third would stay queued until some later report woke the thread.
        bool more = !wexListIsEmpty(&g_output.pending);
        wexCsUnlock(&g_output.cs);
        if (more) wexSetEventFlag(&g_output.flag, kFlagPending);
    }
}

}  // namespace

int32_t wexOutputInit() {
    if (g_output.initialized) return TEJ_WEX_ERROR_ALREADY_INITIALIZED;
    int32_t rc = wexCsInit(&g_output.cs);
    if (rc != 0) {
        WEX_OUTPUT_ERROR("wexCsInit() failed (0x%08x)\n", static_cast<uint32_t>(rc));
        return rc;
    }
    rc = wexCreateEventFlag(&g_output.flag);
    if (rc != 0) {
        WEX_OUTPUT_ERROR("wexCreateEventFlag() failed (0x%08x)\n", static_cast<uint32_t>(rc));
        wexCsTerm(&g_output.cs);
        return rc;
    }
    wexListInit(&g_output.pending);
    wexListInit(&g_output.free);
    for (Slot& s : g_output.slots) {
        std::memset(s.data, 0, sizeof(s.data));
        s.length = 0;
        s.code = 0;
        // All slots start out free, and the array itself never moves, so the links stay valid.
        wexListAddTail(&s.node, &g_output.free);
    }
    // Reports are accepted from here on; one queued before the thread first waits is kept by the
    // pending bit.
    g_output.initialized = true;
    rc = tejPthreadCreate(&g_output.thread, nullptr, _outputThread, nullptr, nullptr);
    if (rc != 0) {
        WEX_OUTPUT_ERROR("pthread_create() failed (0x%08x)\n", static_cast<uint32_t>(rc));
        wexDeleteEventFlag(&g_output.flag);
        wexCsTerm(&g_output.cs);
        g_output.initialized = false;
        return TEJ_WEX_ERROR_THREAD_CREATE;
    }
    return 0;
}

// No other thread may be inside wexOutputReport during this call, since the mutex and the flag it
// uses are destroyed here.
int32_t wexOutputTerm() {
    if (!g_output.initialized) return TEJ_WEX_ERROR_NOT_INITIALIZED;
    wexSetEventFlag(&g_output.flag, kFlagStop);
    // The flag and the mutex may go only after the thread that uses them has ended.
    tejPthreadJoin(g_output.thread, nullptr);
    wexDeleteEventFlag(&g_output.flag);
    int32_t rc = wexCsTerm(&g_output.cs);
    g_output.thread = TejPthread{};
    g_output.cs = WexCs{};
    g_output.flag = WexEventFlag{};
    std::memset(g_output.slots, 0, sizeof(g_output.slots));
    wexListInit(&g_output.pending);
    wexListInit(&g_output.free);
    std::memset(g_output.line, 0, sizeof(g_output.line));
    g_output.initialized = false;
    return rc;
}

int32_t wexOutputReport(int32_t reportCode, const void* data, uint32_t length) {
    if (!g_output.initialized) return TEJ_WEX_ERROR_NOT_INITIALIZED;
    if (data == nullptr || length > TEJ_WEX_REPORT_MAX) return TEJ_WEX_ERROR_INVALID_PARAMETER;
    wexCsLock(&g_output.cs);
    // Does not wait for a slot: with all 16 queued or being written the caller gets -8 and the
    // record is not taken.
    if (wexListIsEmpty(&g_output.free)) {
        WEX_OUTPUT_ERROR("emptyTaskList is Empty\n");
        wexCsUnlock(&g_output.cs);
        return TEJ_WEX_ERROR_NO_SLOT;
    }
    Slot* slot = slotOf(g_output.free.next);
    wexListDelEntryInit(&slot->node);
    slot->length = length;
    // Copied while the slot is on neither list, so the output thread only ever finds complete
    // records.
    std::memcpy(slot->data, data, length);
    slot->code = reportCode;
    wexListAddTail(&slot->node, &g_output.pending);
    wexCsUnlock(&g_output.cs);
    // Signalled after the record is queued and the lock released, so the woken thread finds it and
    // need not wait for this one.
    return wexSetEventFlag(&g_output.flag, kFlagPending);
}
