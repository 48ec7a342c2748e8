// The push client's entry points.
#include "qz_push/push_core.h"

extern "C" {

int32_t tejQzPushCoreInit() { return TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED; }
int32_t tejQzPushCoreTerm() { return TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED; }
int32_t tejQzPushCoreStart() { return TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED; }
int32_t tejQzPushCoreStop() { return TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED; }

}  // extern "C"
