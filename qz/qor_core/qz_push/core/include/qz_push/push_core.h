// The push client as one unit, brought up and down by the network-platform core's
// start-up and shutdown: Init creates the push heap, the push network contexts, the
// callout context and the push control (bound to the account manager's users and
// tokens); Start runs the control's thread; Stop ends it; Term destroys everything.
// The connection controller and the account manager are initialised before Init.
// All four run on the one start-up thread, never concurrently.
#pragma once
#include <cstdint>

#include "qz_push/push_errors.h"

extern "C" {

// 0; 0x8055a001 when already initialised; else the failing step's error, after
// undoing the steps before it.
int32_t tejQzPushCoreInit();
// 0; 0x8055a002 when not initialised. Stops a control that is still running first.
int32_t tejQzPushCoreTerm();
// 0; 0x8055a002 without a push control; 0x8055a008 when already started; else the
// control's start error (the control is stopped again).
int32_t tejQzPushCoreStart();
// 0 (also for a control that never started); 0x8055a002 without a push control.
// Returns once the control's thread has ended.
int32_t tejQzPushCoreStop();

}  // extern "C"
