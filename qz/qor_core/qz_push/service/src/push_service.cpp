// The push service's C interface.
#include "qz_push/push_service.h"

#include "qz_push/dispatcher.h"

extern "C" {

int32_t tejQzPushServiceInit() { return TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED; }
int32_t tejQzPushServiceTerm() { return TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED; }
int32_t tejQzPushDakRegisterNotificationPacketCallback(const char*, uint32_t, TejQzPushNotificationCallback, void*,
                                                       int*) {
  return TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED;
}
int32_t tejQzPushDakUnregisterNotificationPacketCallback(int) { return TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED; }

}  // extern "C"
