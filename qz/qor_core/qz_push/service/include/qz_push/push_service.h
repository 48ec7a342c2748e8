// The push service's C interface: the service shell registers notification receivers by
// data type (prefix or exact match). A receiver runs on the push session's thread while
// the dispatcher's lock is held; every pointer it gets is valid only during the call.
#pragma once
#include <cstdint>

#include "qz_push/push_errors.h"
#include "qz_push/push_packet.h"

extern "C" {

// Match modes (bits); with both set the prefix rule decides.
inline constexpr uint32_t TEJ_QZ_PUSH_DATA_TYPE_MATCH_PREFIX = 0x1;
inline constexpr uint32_t TEJ_QZ_PUSH_DATA_TYPE_MATCH_EXACT = 0x2;
// The longest data type a receiver can register, in characters.
inline constexpr unsigned TEJ_QZ_PUSH_DATA_TYPE_MAX_LEN = 64;

// A notification for the shell: to and dataType are never null; from is null when the
// packet names no sender (account id 0); data is the body's data object as JSON text
// (null and dataLen 0 when the packet has none), dataLen without the NUL.
typedef void (*TejQzPushNotificationCallback)(const TejQzPushAddress* to, const TejQzPushAddress* from,
                                              const TejQzPushDataType* dataType, const char* data,
                                              uint32_t dataLen, void* arg);

// Creates the dispatcher and registers it with the push control (after
// tejQzPushCoreInit, before tejQzPushCoreStart). 0; 0x8055a001 when already
// initialised; 0x8055a002 without a push control; 0x8055a008 when the control has
// already started.
int32_t tejQzPushServiceInit();
// Destroys the dispatcher (after tejQzPushCoreStop, before tejQzPushCoreTerm). 0;
// 0x8055a002 when not initialised; 0x8055a008 while the push control runs (the
// dispatcher is kept).
int32_t tejQzPushServiceTerm();
// Registers callback for the data types that dataType matches under mode; the
// registration id (never 0) out. 0x8055a002 without a dispatcher, 0x8055a003 for a
// mode without a match bit or a data type longer than 64 characters, 0x8055a004 when
// the push heap is exhausted. outId is written only on success.
int32_t tejQzPushDakRegisterNotificationPacketCallback(const char* dataType, uint32_t mode,
                                                       TejQzPushNotificationCallback callback, void* arg,
                                                       int* outId);
// 0; 0x8055a002 without a dispatcher, 0x8055a003 for an id that is not registered.
// Safe from inside a receiver: the registration is not called again, and its memory is
// returned once the delivery has ended.
int32_t tejQzPushDakUnregisterNotificationPacketCallback(int id);

}  // extern "C"
