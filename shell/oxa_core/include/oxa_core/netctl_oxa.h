// The network event bridge: registers once with the connection controller and turns its
// state changes into the shell's three network events (network lost, obtaining an
// address, address obtained with its text), handed to the single network listener as a
// 24-byte record. The listener is called on the connection controller's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/net_errors.h"
#include "oxa_core/shell_errors.h"

inline constexpr int32_t TEJ_NET_CTL_OXA_EVENT_LOST = 1;       // the network went away
inline constexpr int32_t TEJ_NET_CTL_OXA_EVENT_OBTAINING = 2;  // an address is being obtained
inline constexpr int32_t TEJ_NET_CTL_OXA_EVENT_OBTAINED = 3;   // an address was obtained

// The event, handed to the listener by value and sent as-is in monitor reports.
struct TejNetCtlOxaCallbackEvent {
  int32_t eventType;
  int32_t errorCode;     // type 1 only: the controller's error, or TEJ_NET_CTL_ERROR_DISCONNECTED_OXA
  char ipAddress[16];    // type 3 only: the address text, NUL-padded
};
static_assert(sizeof(TejNetCtlOxaCallbackEvent) == 24);
static_assert(offsetof(TejNetCtlOxaCallbackEvent, errorCode) == 4 && offsetof(TejNetCtlOxaCallbackEvent, ipAddress) == 8);

using TejNetCtlOxaCallback = void (*)(TejNetCtlOxaCallbackEvent event, void* argument);

// Registers the listener and writes id 1: the controller's registration result (0),
// TEJ_NET_CTL_ERROR_NULL for a null function or out id, TEJ_NET_CTL_ERROR_LISTENER_TAKEN,
// or the controller's negative result (nothing registered then).
int32_t tejNetCtlRegisterCallbackOxa(TejNetCtlOxaCallback callback, void* argument, int32_t* id);
// 0, or TEJ_NET_CTL_ERROR_NO_LISTENER when no listener holds that id (0 included).
int32_t tejNetCtlUnregisterCallbackOxa(int32_t id);

// The bridge's callback at the connection controller.
void _libnetctlCallback(int32_t oldState, int32_t newState, int32_t event, int32_t error, int32_t reserved,
                        int32_t argument);
