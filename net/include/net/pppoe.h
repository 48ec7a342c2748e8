// PPPoE control: one PPP-over-Ethernet link over a chosen Ethernet interface, watched by
// the thread "TejNetPppoe", which configures the address, default route, DNS servers and
// multicast route when the link comes up and reports through a callback.
#pragma once

#include <cstdint>

#include "net/net.h"

// Set-up record of tejNetPppoeStart.
struct TejNetPppoeParam {
  TejNetInAddr primaryDns;    // used with TEJ_NET_PPPOE_STATIC_DNS
  TejNetInAddr secondaryDns;
  char userName[128];         // NUL-terminated
  char password[128];         // NUL-terminated
  int32_t mtu;                // applied when 1 to 1491
  uint32_t flags;
};
static_assert(sizeof(TejNetPppoeParam) == 272);

// Use the record's DNS servers instead of asking the peer.
inline constexpr uint32_t TEJ_NET_PPPOE_STATIC_DNS = 0x1;
inline constexpr int32_t TEJ_NET_PPPOE_MTU_MAX = 1491;

// Callback events (called on the PPPoE thread as callback(argument, event, error)).
inline constexpr int32_t TEJ_NET_PPPOE_EVENT_UP = 1;      // link up and configured; error 0
inline constexpr int32_t TEJ_NET_PPPOE_EVENT_ENDED = 2;   // clean-up done, thread ends; the last status
inline constexpr int32_t TEJ_NET_PPPOE_EVENT_FAILED = 3;  // link failed or ended by itself; the reason

using TejNetPppoeCallback = void (*)(void* arg, int32_t event, int32_t error);

int32_t tejNetPppoeStart(int etherIf, int pppoeIf, TejNetPppoeCallback callback, void* arg, int stackSize,
                         int priority, const TejNetPppoeParam* param);
int32_t tejNetPppoeStop(int ifNumber);
