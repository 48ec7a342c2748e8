// Interface event callbacks: a thread registers callbacks per interface number (or -1 for
// all) and delivers pending events to them from its own wait loop.
#pragma once

#include <cstdint>

#include "net/net.h"

// Returns the event bits that stay pending (0: all consumed).
typedef uint64_t (*TejNetEventCallback)(int ifNumber, uint64_t events, void* arg, void* waitRecord);

int32_t tejNetEventCallbackCreate(int ifNumber, TejNetEventCallback callback, void* arg, int flags);
int32_t tejNetEventCallbackDestroy(int ifNumber, int flags);
int32_t tejNetEventCallbackWaitCB(int timeoutUs, void* waitRecord, int flags);
int32_t tejNetEventCallbackGetError(int ifNumber, int32_t* error, int flags);
