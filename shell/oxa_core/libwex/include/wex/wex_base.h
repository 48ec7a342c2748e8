// The monitor's building blocks: critical section, debug print, event flag and an
// intrusive doubly linked list. Results are those of wex/wex_errors.h or, for failures
// of the thread layer, its result codes.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "platform/thread.h"
#include "wex/wex_errors.h"

// Critical section: one mutex with default attributes.
struct WexCs {
    TejPthreadMutex mutex;
};

int32_t wexCsInit(WexCs* cs);
int32_t wexCsTerm(WexCs* cs);
int32_t wexCsLock(WexCs* cs);
int32_t wexCsUnlock(WexCs* cs);

// Debug print levels.
inline constexpr int32_t WEX_DBG_SILENT = 0;
inline constexpr int32_t WEX_DBG_ERROR = 1;
inline constexpr int32_t WEX_DBG_INFO = 2;
inline constexpr int32_t WEX_DBG_DEBUG = 3;
inline constexpr int WEX_DBG_LINE_SIZE = 2048;

// One debug print per process. Init gives -3 when it is already running.
int32_t wexDbgPrtInit();
int32_t wexDbgPrtTerm();
// Writes "[LEVEL][name L.line]: message" and a line feed to standard error, where name
// is the base name of source. Returns the line's length, 0 for level 0, -2 when not
// started, or -5 when no line was produced.
int32_t wexDbgPrtPrintf(int32_t level, const char* source, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// One debug print's state; the monitor has one, and so may other modules (their own).
struct WexDbgPrt {
    bool initialized;
    WexCs cs;
    char line[WEX_DBG_LINE_SIZE];
};
// Start (-3 when already started) and end (-2 when not started) of a debug print.
int32_t wexDbgPrtOpen(WexDbgPrt* print);
int32_t wexDbgPrtClose(WexDbgPrt* print);
// Formats one line and writes it, under the print's lock: the results of wexDbgPrtPrintf.
int32_t wexDbgPrtVPrint(WexDbgPrt* print, int32_t level, const char* source, int line, const char* format,
                        va_list args);
// The part of path after its last '/', or after its last '\' when it has no '/' past its
// first character.
const char* wexGetFileName(const char* path);

// Event flag: a word of bits that any thread sets and one thread waits for.
struct WexEventFlag {
    WexCs cs;
    TejPthreadCond cond;
    uint32_t bits;
};

int32_t wexCreateEventFlag(WexEventFlag* flag);
int32_t wexDeleteEventFlag(WexEventFlag* flag);
// Waits until some bit is set and copies the whole word out without clearing it.
int32_t wexWaitEventFlag(WexEventFlag* flag, uint32_t* bits);
int32_t wexSetEventFlag(WexEventFlag* flag, uint32_t bits);
int32_t wexClearEventFlag(WexEventFlag* flag, uint32_t bits);

// Intrusive circular list: a node embedded in its record; an empty head points to itself.
struct WexListNode {
    WexListNode* next;
    WexListNode* prev;
};

void wexListInit(WexListNode* head);
void wexListAdd(WexListNode* node, WexListNode* prev, WexListNode* next);
void wexListAddNext(WexListNode* node, WexListNode* at);
void wexListAddTail(WexListNode* node, WexListNode* head);
void wexListDel(WexListNode* prev, WexListNode* next);
void wexListDelPoison(WexListNode* node);
void wexListDelEntryInit(WexListNode* node);
void wexListReplace(WexListNode* old, WexListNode* node);
void wexListReplaceInit(WexListNode* old, WexListNode* node);
void wexListMoveNext(WexListNode* node, WexListNode* target);
void wexListMovePrev(WexListNode* node, WexListNode* target);
bool wexListIsLast(const WexListNode* node, const WexListNode* head);
bool wexListIsEmpty(const WexListNode* head);
bool wexListIsEmptyCarefully(const WexListNode* head);
bool wexListIsSingular(const WexListNode* head);
void wexListRotateLeft(WexListNode* head);
