// The remote-wake receiver (the "QzPushReceive" row): a "qz:service:wakeup:vorrenta"
// notification for a local user that is signed in and whose account the notification
// addresses makes the receiver's own thread boot the main processor with wake cause 4
// and the user id as a 4-byte payload. The dispatcher's callback only records the wake
// and signals the thread, so the dispatcher never waits for the platform. One wake stays
// pending once its boot request succeeded: later notifications are ignored. A failed boot
// request clears it, so a later notification can wake.
//
// Its messages are levelled lines on standard error, through a debug print of its own.
#pragma once

#include <cstdint>

#include "oxa_core/push_wake.h"
#include "wex/wex_base.h"

// 0; -3 when already started; -6 when the thread cannot be created; or the failure of
// the lock or event-flag creation.
int32_t qzPushRcvInit();
// -2 when not started; else stops the thread (which unregisters from the dispatcher) and
// returns the result of destroying the lock.
int32_t qzPushRcvTerm();

// The dispatcher callback and the thread.
void _qzPushNotifyPacketCbFunc(const TejQzPushAddress* to, const TejQzPushAddress* from,
                               const TejQzPushDataType* dataType, const char* data, uint32_t dataLen, void* arg);
void* _qzPushRcvThread(void* arg);

// The receiver's own critical section, debug print and event flag.
int32_t qzPushRcvCsInit(WexCs* cs);
int32_t qzPushRcvCsTerm(WexCs* cs);
int32_t qzPushRcvCsLock(WexCs* cs);
int32_t qzPushRcvCsUnlock(WexCs* cs);
int32_t qzPushRcvDbgPrtInit();
int32_t qzPushRcvDbgPrtTerm();
int32_t qzPushRcvDbgPrtPrintf(int32_t level, const char* source, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int32_t qzPushRcvCreateEventFlag(WexEventFlag* flag);
int32_t qzPushRcvDeleteEventFlag(WexEventFlag* flag);
int32_t qzPushRcvWaitEventFlag(WexEventFlag* flag, uint32_t* bits);
int32_t qzPushRcvSetEventFlag(WexEventFlag* flag, uint32_t bits);
int32_t qzPushRcvClearEventFlag(WexEventFlag* flag, uint32_t bits);
