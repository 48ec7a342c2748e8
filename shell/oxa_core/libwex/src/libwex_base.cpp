// Critical section, debug print, event flag and intrusive list of the debug monitor.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "wex/wex_base.h"

// ---- Critical section ----

int32_t wexCsInit(WexCs* cs) {
    if (cs == nullptr) return TEJ_WEX_ERROR_INVALID_PARAMETER;
    return tejPthreadMutexInit(&cs->mutex, nullptr, "WexCs");
}

int32_t wexCsTerm(WexCs* cs) {
    if (cs == nullptr) return TEJ_WEX_ERROR_INVALID_PARAMETER;
    return tejPthreadMutexDestroy(&cs->mutex);
}

int32_t wexCsLock(WexCs* cs) {
    if (cs == nullptr) return TEJ_WEX_ERROR_INVALID_PARAMETER;
    return tejPthreadMutexLock(&cs->mutex);
}

int32_t wexCsUnlock(WexCs* cs) {
    if (cs == nullptr) return TEJ_WEX_ERROR_INVALID_PARAMETER;
    return tejPthreadMutexUnlock(&cs->mutex);
}

// ---- Debug print ----

namespace {

WexDbgPrt g_dbgPrt{};

// Null for a level without a name; the line is then written without its level tag.
const char* levelName(int32_t level) {
    switch (level) {
        case WEX_DBG_ERROR: return "ERROR";
        case WEX_DBG_INFO: return "INFO";
        case WEX_DBG_DEBUG: return "DEBUG";
        default: return nullptr;
    }
}

// Adds what snprintf wrote to the used count, keeping it within the buffer.
void advance(int written, size_t* used) {
    if (written <= 0) return;
    // snprintf returns the length it wanted, not what fitted. With 2000 bytes used the room is 48,
    // so a result of 60 adds 47 and leaves used at 2047, the index of the terminating NUL.
    size_t room = WEX_DBG_LINE_SIZE - *used;
    *used += static_cast<size_t>(written) < room ? static_cast<size_t>(written) : room - 1;
}

}  // namespace

const char* wexGetFileName(const char* path) {
    if (path == nullptr) return "";
    const char* slash = std::strrchr(path, '/');
    // "a/b.cpp" gives "b.cpp". A '/' that is only the first character does not count, so "/x"
    // comes back whole, as does a plain name such as "libwex_api".
    if (slash != nullptr && slash > path) return slash + 1;
    // No '/' after the first character: a path written with backslashes.
    const char* back = std::strrchr(path, '\\');
    return back != nullptr ? back + 1 : path;
}

int32_t wexDbgPrtOpen(WexDbgPrt* print) {
    if (print->initialized) return TEJ_WEX_ERROR_ALREADY_INITIALIZED;
    int32_t rc = wexCsInit(&print->cs);
    if (rc != 0) return rc;
    // Set last, so a failed mutex leaves the print closed and it can be opened again.
    print->initialized = true;
    return 0;
}

int32_t wexDbgPrtClose(WexDbgPrt* print) {
    if (!print->initialized) return TEJ_WEX_ERROR_NOT_INITIALIZED;
    // Cleared before the mutex goes, so later prints return -2 instead of locking a destroyed
    // mutex. Threads that print must have ended by now.
    print->initialized = false;
    return wexCsTerm(&print->cs);
}

int32_t wexDbgPrtInit() { return wexDbgPrtOpen(&g_dbgPrt); }

int32_t wexDbgPrtTerm() { return wexDbgPrtClose(&g_dbgPrt); }

int32_t wexDbgPrtVPrint(WexDbgPrt* print, int32_t level, const char* source, int line, const char* format,
                        va_list args) {
    // Tested before locking because the mutex exists only while the print is open.
    if (!print->initialized) return TEJ_WEX_ERROR_NOT_INITIALIZED;
    if (level == WEX_DBG_SILENT) return 0;
    if (format == nullptr) return TEJ_WEX_ERROR_INVALID_PARAMETER;
    // The lock covers formatting and writing, since all callers of one print share its single line
    // buffer.
    wexCsLock(&print->cs);
    char* buf = print->line;
    size_t used = 0;
    buf[0] = '\0';
    if (const char* name = levelName(level)) {
        advance(std::snprintf(buf, WEX_DBG_LINE_SIZE, "[%s]", name), &used);
    }
    advance(std::snprintf(buf + used, WEX_DBG_LINE_SIZE - used, "[%s L.%d]", wexGetFileName(source), line),
            &used);
    // Three bytes are the two characters and their NUL; with less room the separator is left out
    // rather than cut.
    if (WEX_DBG_LINE_SIZE - used >= 3) {
        advance(std::snprintf(buf + used, WEX_DBG_LINE_SIZE - used, ": "), &used);
    }
    size_t prefix = used;
    int message = 0;
    if (WEX_DBG_LINE_SIZE - used > 1) {
        message = std::vsnprintf(buf + used, WEX_DBG_LINE_SIZE - used, format, args);
        advance(message, &used);
    }
    int32_t result = TEJ_WEX_ERROR_NO_LINE;
    // An empty message or a formatting error writes nothing and gives -5. A message too long for
    // the buffer is still written, cut to fit, and the result then counts the cut line without the
    // added line feed.
    if (prefix >= 1 && prefix <= WEX_DBG_LINE_SIZE - 1 && message > 0) {
        std::fprintf(stderr, "%s\n", buf);
        result = static_cast<int32_t>(used);
    }
    wexCsUnlock(&print->cs);
    return result;
}

int32_t wexDbgPrtPrintf(int32_t level, const char* source, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int32_t result = wexDbgPrtVPrint(&g_dbgPrt, level, source, line, format, args);
    va_end(args);
    return result;
}

// ---- Event flag ----

int32_t wexCreateEventFlag(WexEventFlag* flag) {
    if (flag == nullptr) return TEJ_WEX_ERROR_INVALID_PARAMETER;
    flag->bits = 0;
    int32_t rc = wexCsInit(&flag->cs);
    if (rc != 0) return rc;
    rc = tejPthreadCondInit(&flag->cond, nullptr, "WexEventFlag");
    // Gives the critical section back, so a failed create leaves nothing to delete.
    if (rc != 0) wexCsTerm(&flag->cs);
    return rc;
}

// No thread may still be waiting on the flag; the output side joins its thread before calling
// this.
int32_t wexDeleteEventFlag(WexEventFlag* flag) {
    if (flag == nullptr) return TEJ_WEX_ERROR_INVALID_PARAMETER;
    wexCsTerm(&flag->cs);
    tejPthreadCondDestroy(&flag->cond);
    return 0;
}

int32_t wexWaitEventFlag(WexEventFlag* flag, uint32_t* bits) {
    if (flag == nullptr || bits == nullptr) return TEJ_WEX_ERROR_INVALID_PARAMETER;
    wexCsLock(&flag->cs);
    int32_t rc = 0;
    // Bits set before the call end the wait at once, and a wakeup that finds no bit set waits
    // again. A failed wait also leaves the loop, possibly with a word of 0, so callers check the
    // result first.
    while (flag->bits == 0 && rc == 0) {
        rc = tejPthreadCondWait(&flag->cond, &flag->cs.mutex);
    }
    *bits = flag->bits;
    wexCsUnlock(&flag->cs);
    return rc;
}

int32_t wexSetEventFlag(WexEventFlag* flag, uint32_t bits) {
    if (flag == nullptr) return TEJ_WEX_ERROR_INVALID_PARAMETER;
    wexCsLock(&flag->cs);
    // Bits accumulate: setting the same bit twice before the waiter looks leaves one bit, so the
    // flag tells that something happened, not how often.
    flag->bits |= bits;
    tejPthreadCondSignal(&flag->cond);
    wexCsUnlock(&flag->cs);
    return 0;
}

int32_t wexClearEventFlag(WexEventFlag* flag, uint32_t bits) {
    if (flag == nullptr) return TEJ_WEX_ERROR_NOT_FOUND;
    wexCsLock(&flag->cs);
    flag->bits &= ~bits;
    wexCsUnlock(&flag->cs);
    return 0;
}

// ---- Intrusive list ----

void wexListInit(WexListNode* head) {
    head->next = head;
    head->prev = head;
}

// prev and next must be neighbours. On an empty list both are the head, and the four writes leave
// head and node pointing at each other.
void wexListAdd(WexListNode* node, WexListNode* prev, WexListNode* next) {
    next->prev = node;
    node->next = next;
    node->prev = prev;
    prev->next = node;
}

void wexListAddNext(WexListNode* node, WexListNode* at) { wexListAdd(node, at, at->next); }

// The head's prev is the last entry, so adding here and taking from head->next gives first in,
// first out.
void wexListAddTail(WexListNode* node, WexListNode* head) { wexListAdd(node, head->prev, head); }

// Joins the two neighbours; the node between them keeps its old links, which the callers then
// reset or overwrite.
void wexListDel(WexListNode* prev, WexListNode* next) {
    next->prev = prev;
    prev->next = next;
}

// The null links mean the node must not be unlinked again before it is added to a list.
void wexListDelPoison(WexListNode* node) {
    wexListDel(node->prev, node->next);
    node->next = nullptr;
    node->prev = nullptr;
}

// The node ends up pointing to itself, so unlinking it once more changes nothing.
void wexListDelEntryInit(WexListNode* node) {
    wexListDel(node->prev, node->next);
    wexListInit(node);
}

// The order of the writes also covers an old head that is empty: node->prev then reads back node
// itself, and the last write makes node an empty head too. The old node's links are left stale.
void wexListReplace(WexListNode* old, WexListNode* node) {
    node->next = old->next;
    node->next->prev = node;
    node->prev = old->prev;
    node->prev->next = node;
}

// With two heads this moves a whole list to node and leaves old empty.
void wexListReplaceInit(WexListNode* old, WexListNode* node) {
    wexListReplace(old, node);
    wexListInit(old);
}

// node and target must differ, because target's links are read after node has been unlinked.
void wexListMoveNext(WexListNode* node, WexListNode* target) {
    wexListDel(node->prev, node->next);
    wexListAddNext(node, target);
}

void wexListMovePrev(WexListNode* node, WexListNode* target) {
    wexListDel(node->prev, node->next);
    wexListAddTail(node, target);
}

bool wexListIsLast(const WexListNode* node, const WexListNode* head) { return node->next == head; }

bool wexListIsEmpty(const WexListNode* head) { return head->next == head; }

// Looks at both links, so a head with only one of them back on itself does not count as empty.
bool wexListIsEmptyCarefully(const WexListNode* head) { return head->next == head && head->prev == head; }

// Both links of the head meet at the same node, and that node is not the head itself.
bool wexListIsSingular(const WexListNode* head) { return !wexListIsEmpty(head) && head->next == head->prev; }

void wexListRotateLeft(WexListNode* head) {
    // Moving the first entry to the tail turns A B C into B C A; an empty head has no entry to
    // move.
    if (!wexListIsEmpty(head)) wexListMovePrev(head->next, head);
}
