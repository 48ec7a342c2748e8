// The access-point controller: runs the console as a Wi-Fi access point on interface 5
// ("wlan1") with the SSID, channel and key of the registry (or of the caller), gives the
// interface 192.168.52.1/24 (192.168.53.1/24 when the console's own client network is
// 192.168.52.0/24) and serves addresses on it with the DHCP server. One controller thread
// "TejNetApctl" drives a four-state machine; callbacks are told every transition.
//
// Callbacks run on the controller thread with the callback lock held (a recursive lock:
// a callback may register or unregister on that thread).
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/net_errors.h"
#include "net/net_types.h"

// States.
inline constexpr int32_t TEJ_NET_APCTL_STATE_STOPPED = 0;
inline constexpr int32_t TEJ_NET_APCTL_STATE_APSTARTING = 1;
inline constexpr int32_t TEJ_NET_APCTL_STATE_LANSETTING = 2;
inline constexpr int32_t TEJ_NET_APCTL_STATE_STARTED = 3;

// Events of the callback.
inline constexpr int32_t TEJ_NET_APCTL_EVENT_STOPPED = 0;        // stopped on request
inline constexpr int32_t TEJ_NET_APCTL_EVENT_START_REQUEST = 1;  // start request accepted
inline constexpr int32_t TEJ_NET_APCTL_EVENT_RADIO_STARTED = 2;  // radio started
inline constexpr int32_t TEJ_NET_APCTL_EVENT_READY = 3;          // address set, DHCP server running
inline constexpr int32_t TEJ_NET_APCTL_EVENT_FAILURE = 4;        // failure; error argument holds the code
inline constexpr int32_t TEJ_NET_APCTL_EVENT_RETRY = 5;          // automatic retry
inline constexpr int32_t TEJ_NET_APCTL_EVENT_RESTART = 6;        // restart request; back to stopped

inline constexpr int TEJ_NET_APCTL_CALLBACK_SLOTS = 16;
inline constexpr size_t TEJ_NET_APCTL_SSID_SIZE = 33;
inline constexpr size_t TEJ_NET_APCTL_KEY_SIZE = 65;
inline constexpr size_t TEJ_NET_APCTL_ADDR_SIZE = 16;

// Registry keys of the access point's settings and of its on/off flag (on when both
// integers are nonzero).
inline constexpr uint32_t TEJ_NET_APCTL_REG_SSID = 0x47ce261d;
inline constexpr uint32_t TEJ_NET_APCTL_REG_CHANNEL = 0x7800c07d;
inline constexpr uint32_t TEJ_NET_APCTL_REG_KEY = 0xb83023ee;
inline constexpr uint32_t TEJ_NET_APCTL_REG_FLAG_1 = 0x33412cc4;
inline constexpr uint32_t TEJ_NET_APCTL_REG_FLAG_2 = 0xecd1e024;

// The access point's addresses (host order): its own, the one it moves to when the
// client network holds the first, and the netmask of both.
inline constexpr uint32_t TEJ_NET_APCTL_ADDRESS = 0xc0a83401;        // 192.168.52.1
inline constexpr uint32_t TEJ_NET_APCTL_NETMASK = 0xffffff00;        // 255.255.255.0

struct TejNetApctlSettings {
  uint32_t reserved;
  char ssid[TEJ_NET_APCTL_SSID_SIZE];  // 1 to 32 characters
  uint8_t channel;                     // 0: the driver chooses
  uint32_t security;                   // 0, 1 (WEP) or 3 to 6 (WPA/WPA2)
  char key[TEJ_NET_APCTL_KEY_SIZE];    // WEP key or WPA passphrase text
  uint8_t dhcpServer;                  // 1: serve addresses on the access point
};
static_assert(sizeof(TejNetApctlSettings) == 112);

struct TejNetApctlInfo {
  uint8_t bssid[6];                    // states 2 and 3
  char ssid[TEJ_NET_APCTL_SSID_SIZE];
  uint8_t channel;                     // 1 before state 2, then the access point's
  uint32_t security;
  uint8_t dhcpServer;                  // 1 before state 3, then the settings' flag
  char address[TEJ_NET_APCTL_ADDR_SIZE];  // state 3
  char netmask[TEJ_NET_APCTL_ADDR_SIZE];  // state 3
};
static_assert(sizeof(TejNetApctlInfo) == 80);

// (old state, new state, event, error, 0, user argument).
typedef void (*TejNetApctlStateCallback)(int32_t oldState, int32_t newState, int32_t event, int32_t error,
                                         int32_t reserved, int32_t arg);

// Every entry point but init and term gives TEJ_NET_APCTL_ERROR_NOT_INITIALIZED before
// the controller is started.
int32_t tejNetApctlInitDak(int32_t stackSize, int32_t priority);
int32_t tejNetApctlTermDak();
int32_t tejNetApctlRegisterCallbackDak(TejNetApctlStateCallback callback, int32_t arg, int32_t* id);
int32_t tejNetApctlUnregisterCallbackDak(int32_t id);
int32_t tejNetApctlGetStateDak(int32_t* state);
int32_t tejNetApctlGetInfoDak(TejNetApctlInfo* info);
// Start requests: the registry's settings; the same in retry mode (every fall back to
// stopped is followed by a new start with freshly read settings); the caller's settings.
int32_t tejNetApctlStartDak();
int32_t tejNetApctlStartWithRetryDak();
int32_t tejNetApctlStartConfDak(const TejNetApctlSettings* settings);
// Leaves retry mode and stops the access point.
int32_t tejNetApctlStopDak();
// Stops the access point; in retry mode it starts again (on the other address when the
// client network now holds the first).
int32_t tejNetApctlRestartDak();
// Whether address/netmask falls into the access point's network; on a conflict the access
// point's address is removed and *conflict set to 1. Runs on the caller's thread without
// the controller's locks.
int32_t tejNetApctlCheckIpAddrConflictDak(const TejNetInAddr* address, const TejNetInAddr* netmask, uint8_t* conflict);
