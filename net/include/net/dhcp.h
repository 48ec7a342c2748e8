// The DHCP client with automatic addressing (169.254/16) and the DHCP server.
//
// One client unit runs per interface; all units share one service thread ("TejNetDhcp").
// The server runs once, on its own thread ("TejNetDhcpd"). Callbacks are called on those
// threads (or on the caller's thread for events raised inside start and stop) with the
// module lock held: they must not call the start or stop functions.
#pragma once

#include <cstdint>

#include "net/net.h"

// Client start flags.
inline constexpr uint32_t TEJ_NET_DHCP_FLAG_OWN_DNS = 0x01;       // DNS servers from the start record
inline constexpr uint32_t TEJ_NET_DHCP_FLAG_KEEP_ROUTE_DNS = 0x02;  // leave default route and DNS alone
inline constexpr uint32_t TEJ_NET_DHCP_FLAG_NO_RELEASE = 0x04;    // no RELEASE at stop
inline constexpr uint32_t TEJ_NET_DHCP_FLAG_AUTOIP_ONLY = 0x08;   // automatic addressing only
inline constexpr uint32_t TEJ_NET_DHCP_FLAG_AUTOIP_PARALLEL = 0x10;  // automatic addressing beside DHCP
inline constexpr uint32_t TEJ_NET_DHCP_FLAG_NO_VENDOR = 0x20;     // no default vendor class

// Client events (callback's second argument).
inline constexpr int TEJ_NET_DHCP_EVENT_BOUND = 0;
inline constexpr int TEJ_NET_DHCP_EVENT_STOPPED = 1;
inline constexpr int TEJ_NET_DHCP_EVENT_EXTENDED = 2;
inline constexpr int TEJ_NET_DHCP_EVENT_RENEWING = 3;
inline constexpr int TEJ_NET_DHCP_EVENT_REBINDING = 4;
inline constexpr int TEJ_NET_DHCP_EVENT_FAILURE = 5;
inline constexpr int TEJ_NET_DHCP_EVENT_AUTOIP = 6;
inline constexpr int TEJ_NET_DHCP_EVENT_CONFIGURING = 7;

// Client states.
inline constexpr uint32_t TEJ_NET_DHCP_STATE_INIT = 0;
inline constexpr uint32_t TEJ_NET_DHCP_STATE_SELECTING = 1;
inline constexpr uint32_t TEJ_NET_DHCP_STATE_REQUESTING = 2;
inline constexpr uint32_t TEJ_NET_DHCP_STATE_BOUND = 3;
inline constexpr uint32_t TEJ_NET_DHCP_STATE_RENEWING = 4;
inline constexpr uint32_t TEJ_NET_DHCP_STATE_REBINDING = 5;

// Automatic-address states.
inline constexpr uint32_t TEJ_NET_AUTOIP_STATE_IDLE = 0;
inline constexpr uint32_t TEJ_NET_AUTOIP_STATE_PROBING = 1;
inline constexpr uint32_t TEJ_NET_AUTOIP_STATE_CLAIMED = 2;
inline constexpr uint32_t TEJ_NET_AUTOIP_STATE_HANDED_OVER = 3;

struct TejNetDhcpStartParam {
  uint32_t primaryDns;  // network order
  uint32_t secondaryDns;
  char hostName[256];
  char vendorClass[16];
  uint32_t previousAddr;  // network order, 0 none
  uint32_t flags;
};
static_assert(sizeof(TejNetDhcpStartParam) == 288);

// Host order.
struct TejNetDhcpInfo {
  uint32_t state;
  uint32_t leaseTime;
  uint32_t serverId;
  uint32_t addr;
  uint32_t mask;
};

struct TejNetDhcpAutoipInfo {
  uint32_t state;
  uint32_t addr;
  uint32_t mask;
};

typedef void (*TejNetDhcpCallback)(void* arg, int event, int32_t error);

int32_t tejNetDhcpStart(int ifNumber, TejNetDhcpCallback callback, void* arg, int stackSize, int priority,
                        TejNetDhcpStartParam* param);
int32_t tejNetDhcpStop(int ifNumber);
int32_t tejNetDhcpGetInfo(int ifNumber, TejNetDhcpInfo* info);
int32_t tejNetDhcpGetAutoipInfo(int ifNumber, TejNetDhcpAutoipInfo* info);

// Server set-up record (addresses in network order).
struct TejNetDhcpdParam {
  uint32_t serverAddr;
  uint32_t mask;
  uint32_t router;
  uint32_t primaryDns;
  uint32_t secondaryDns;
  int32_t clientLimit;  // 1 to 16, anything else 16
};
static_assert(sizeof(TejNetDhcpdParam) == 24);

int32_t tejNetDhcpdStart(int ifNumber, TejNetDhcpCallback callback, void* arg, int stackSize, int priority,
                         const TejNetDhcpdParam* param);
int32_t tejNetDhcpdStop(int ifNumber);

// Result of tejNetDhcpdStart when the server's socket, epoll set or thread cannot be set up.
inline constexpr int32_t TEJ_NET_DHCPD_ERROR_SETUP = -1;
