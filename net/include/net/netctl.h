// The connection controller's settings record and its values: the record a connect
// request is made with (read from the registry or given by the caller), the Wi-Fi
// security types and the limits of its fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/net_errors.h"
#include "net/net_types.h"

// Wi-Fi mode: one SSID with its security and key, or the AOSS key set (four pairs).
inline constexpr uint32_t TEJ_NET_CTL_WIFI_MODE_SSID = 0;
inline constexpr uint32_t TEJ_NET_CTL_WIFI_MODE_AOSS = 1;

// Device.
inline constexpr uint32_t TEJ_NET_CTL_DEVICE_WIRED = 0;
inline constexpr uint32_t TEJ_NET_CTL_DEVICE_WIRELESS = 1;

// Wi-Fi security types (settings, information code 7, scan information).
inline constexpr uint32_t TEJ_NET_CTL_SECURITY_NONE = 0;
inline constexpr uint32_t TEJ_NET_CTL_SECURITY_WEP = 1;
inline constexpr uint32_t TEJ_NET_CTL_SECURITY_WPA_PSK = 2;         // WPA or WPA2, the registry's value
inline constexpr uint32_t TEJ_NET_CTL_SECURITY_WPA_PSK_TKIP = 3;
inline constexpr uint32_t TEJ_NET_CTL_SECURITY_WPA_PSK_AES = 4;
inline constexpr uint32_t TEJ_NET_CTL_SECURITY_WPA2_PSK_TKIP = 5;
inline constexpr uint32_t TEJ_NET_CTL_SECURITY_WPA2_PSK_AES = 6;
inline constexpr uint32_t TEJ_NET_CTL_SECURITY_UNSUPPORTED = 7;     // only reported by scans and joins

// IP configuration.
inline constexpr uint32_t TEJ_NET_CTL_IP_DHCP = 0;
inline constexpr uint32_t TEJ_NET_CTL_IP_STATIC = 1;
inline constexpr uint32_t TEJ_NET_CTL_IP_PPPOE = 2;

// DNS mode and HTTP proxy flag.
inline constexpr uint32_t TEJ_NET_CTL_DNS_AUTO = 0;
inline constexpr uint32_t TEJ_NET_CTL_DNS_MANUAL = 1;
inline constexpr uint32_t TEJ_NET_CTL_PROXY_OFF = 0;
inline constexpr uint32_t TEJ_NET_CTL_PROXY_ON = 1;

// MTU: 0 means the default.
inline constexpr uint32_t TEJ_NET_CTL_MTU_DEFAULT = 1500;
inline constexpr uint32_t TEJ_NET_CTL_MTU_MAX = 1500;

// Field sizes (characters including the NUL).
inline constexpr size_t TEJ_NET_CTL_SSID_SIZE = 33;
inline constexpr size_t TEJ_NET_CTL_KEY_SIZE = 65;
inline constexpr size_t TEJ_NET_CTL_HOSTNAME_SIZE = 256;
inline constexpr size_t TEJ_NET_CTL_AUTH_SIZE = 128;
inline constexpr size_t TEJ_NET_CTL_ADDR_SIZE = 16;
inline constexpr size_t TEJ_NET_CTL_PROXY_SIZE = 256;
// Registry reads of WEP keys take at most this many bytes.
inline constexpr size_t TEJ_NET_CTL_WEP_KEY_READ = 27;
// A join data block of a caller's settings is used when its length is 1 to this.
inline constexpr uint32_t TEJ_NET_CTL_JOIN_DATA_MAX = 1024;
// Number of AOSS pairs: 1 and 2 WEP, 3 WPA-TKIP, 4 WPA-AES.
inline constexpr int TEJ_NET_CTL_AOSS_PAIRS = 4;

// One optional block handed to the wireless join.
struct TejNetCtlJoinData {
  const void* data;
  uint32_t length;
};
// Holds a pointer: its size follows the target, its field order is fixed.
static_assert(offsetof(TejNetCtlJoinData, data) < offsetof(TejNetCtlJoinData, length));

// One AOSS pair: an SSID and its key text.
struct TejNetCtlAossPair {
  char ssid[TEJ_NET_CTL_SSID_SIZE];
  char key[TEJ_NET_CTL_KEY_SIZE];
};
static_assert(sizeof(TejNetCtlAossPair) == 98);

// The settings a connection is made with.
struct TejNetCtlSettings {
  uint32_t wifiMode;
  uint32_t device;
  uint32_t mtu;
  char ssid[TEJ_NET_CTL_SSID_SIZE];
  uint8_t joinOption;  // handed unchanged to the wireless join
  uint32_t security;
  char key[TEJ_NET_CTL_KEY_SIZE];
  uint32_t ipConfig;
  char dhcpHostName[TEJ_NET_CTL_HOSTNAME_SIZE];
  char pppoeAuthName[TEJ_NET_CTL_AUTH_SIZE];
  char pppoePassword[TEJ_NET_CTL_AUTH_SIZE];
  char ipAddress[TEJ_NET_CTL_ADDR_SIZE];
  char netmask[TEJ_NET_CTL_ADDR_SIZE];
  char defaultRoute[TEJ_NET_CTL_ADDR_SIZE];
  uint32_t dnsMode;
  char primaryDns[TEJ_NET_CTL_ADDR_SIZE];
  char secondaryDns[TEJ_NET_CTL_ADDR_SIZE];
  uint32_t httpProxy;
  char proxyServer[TEJ_NET_CTL_PROXY_SIZE];
  uint32_t proxyPort;
  TejNetCtlJoinData joinData1;
  TejNetCtlJoinData joinData2;
  TejNetCtlAossPair aoss[TEJ_NET_CTL_AOSS_PAIRS];  // pairs 1 to 4
};
// Holds the join data pointers: the fields keep their order, the size follows the target.
static_assert(offsetof(TejNetCtlSettings, wifiMode) < offsetof(TejNetCtlSettings, ssid) &&
              offsetof(TejNetCtlSettings, ssid) < offsetof(TejNetCtlSettings, joinOption) &&
              offsetof(TejNetCtlSettings, joinOption) < offsetof(TejNetCtlSettings, security) &&
              offsetof(TejNetCtlSettings, security) < offsetof(TejNetCtlSettings, key) &&
              offsetof(TejNetCtlSettings, key) < offsetof(TejNetCtlSettings, ipConfig) &&
              offsetof(TejNetCtlSettings, ipConfig) < offsetof(TejNetCtlSettings, dhcpHostName) &&
              offsetof(TejNetCtlSettings, dhcpHostName) < offsetof(TejNetCtlSettings, pppoeAuthName) &&
              offsetof(TejNetCtlSettings, pppoePassword) < offsetof(TejNetCtlSettings, ipAddress) &&
              offsetof(TejNetCtlSettings, defaultRoute) < offsetof(TejNetCtlSettings, dnsMode) &&
              offsetof(TejNetCtlSettings, dnsMode) < offsetof(TejNetCtlSettings, primaryDns) &&
              offsetof(TejNetCtlSettings, secondaryDns) < offsetof(TejNetCtlSettings, httpProxy) &&
              offsetof(TejNetCtlSettings, httpProxy) < offsetof(TejNetCtlSettings, proxyServer) &&
              offsetof(TejNetCtlSettings, proxyServer) < offsetof(TejNetCtlSettings, proxyPort) &&
              offsetof(TejNetCtlSettings, proxyPort) < offsetof(TejNetCtlSettings, joinData1) &&
              offsetof(TejNetCtlSettings, joinData2) < offsetof(TejNetCtlSettings, aoss));

// ---- The connection controller ---------------------------------------------------------
//
// Keeps the console's one client-side connection (wired or wireless, addressed by DHCP,
// a static address or PPPoE) on threads of its own. Callers start it, ask it to connect,
// read its state and information items, and register callbacks that are told every
// state change. Every entry point returns 0 or a negative TEJ_NET_CTL_ERROR_* code; all
// but init and term give TEJ_NET_CTL_ERROR_NOT_INITIALIZED before the start.

// States.
inline constexpr int32_t TEJ_NET_CTL_STATE_DISCONNECTED = 0;
inline constexpr int32_t TEJ_NET_CTL_STATE_CONNECTING = 1;
inline constexpr int32_t TEJ_NET_CTL_STATE_IPOBTAINING = 2;
inline constexpr int32_t TEJ_NET_CTL_STATE_IPOBTAINED = 3;

// Events (the third callback argument).
inline constexpr int32_t TEJ_NET_CTL_EVENT_SCAN_DONE = 0;      // error argument: the scan's result
inline constexpr int32_t TEJ_NET_CTL_EVENT_DISCONNECTED = 1;   // on request, or a connect aborted by one
inline constexpr int32_t TEJ_NET_CTL_EVENT_CONNECT = 2;        // connect request taken up
inline constexpr int32_t TEJ_NET_CTL_EVENT_LINK_UP = 3;        // wired link up or wireless join done
inline constexpr int32_t TEJ_NET_CTL_EVENT_IP_OBTAINED = 4;    // address obtained
inline constexpr int32_t TEJ_NET_CTL_EVENT_ERROR = 5;          // failed or lost; error argument: the code
inline constexpr int32_t TEJ_NET_CTL_EVENT_RECONNECT = 6;      // link lost while addressing or connected
inline constexpr int32_t TEJ_NET_CTL_EVENT_RETRY = 7;          // automatic retry in retry mode

// Information codes of tejNetCtlGetInfoDak and the size each writes.
inline constexpr int32_t TEJ_NET_CTL_INFO_DEVICE = 1;          // u32: 0 wired, 1 wireless
inline constexpr int32_t TEJ_NET_CTL_INFO_ETHER_ADDR = 2;      // 6 bytes
inline constexpr int32_t TEJ_NET_CTL_INFO_MTU = 3;             // u32
inline constexpr int32_t TEJ_NET_CTL_INFO_LINK = 4;            // u32: 1 link up
inline constexpr int32_t TEJ_NET_CTL_INFO_BSSID = 5;           // 6 bytes
inline constexpr int32_t TEJ_NET_CTL_INFO_SSID = 6;            // 33 characters
inline constexpr int32_t TEJ_NET_CTL_INFO_WIFI_SECURITY = 7;   // u32
inline constexpr int32_t TEJ_NET_CTL_INFO_RSSI = 8;            // u32, the link's 32-bit signal field
inline constexpr int32_t TEJ_NET_CTL_INFO_RSSI_BYTE = 9;       // 1 byte, the link's one-byte signal field
inline constexpr int32_t TEJ_NET_CTL_INFO_CHANNEL = 10;        // 1 byte
inline constexpr int32_t TEJ_NET_CTL_INFO_IP_CONFIG = 11;      // u32
inline constexpr int32_t TEJ_NET_CTL_INFO_DHCP_HOSTNAME = 12;  // 256 characters
inline constexpr int32_t TEJ_NET_CTL_INFO_PPPOE_AUTH_NAME = 13;  // 128 characters
inline constexpr int32_t TEJ_NET_CTL_INFO_IP_ADDRESS = 14;     // 16 characters, dotted text
inline constexpr int32_t TEJ_NET_CTL_INFO_NETMASK = 15;        // 16 characters
inline constexpr int32_t TEJ_NET_CTL_INFO_DEFAULT_ROUTE = 16;  // 16 characters
inline constexpr int32_t TEJ_NET_CTL_INFO_PRIMARY_DNS = 17;    // 16 characters
inline constexpr int32_t TEJ_NET_CTL_INFO_SECONDARY_DNS = 18;  // 16 characters
inline constexpr int32_t TEJ_NET_CTL_INFO_HTTP_PROXY = 19;     // u32: 0 off, 1 on
inline constexpr int32_t TEJ_NET_CTL_INFO_PROXY_SERVER = 20;   // 256 characters
inline constexpr int32_t TEJ_NET_CTL_INFO_PROXY_PORT = 21;     // u16
inline constexpr int32_t TEJ_NET_CTL_INFO_WIFI_MODE = 23;      // u32
inline constexpr size_t TEJ_NET_CTL_INFO_TEXT_SIZE = 16;       // dotted-text items

// Callback table size and the scan limits.
inline constexpr int TEJ_NET_CTL_CALLBACK_SLOTS = 16;
inline constexpr int TEJ_NET_CTL_SCAN_SSID_MAX = 10;
inline constexpr uint32_t TEJ_NET_CTL_SCAN_OPTION_SIZE = 72;
inline constexpr uint32_t TEJ_NET_CTL_SCAN_IE_MAX = 1024;
inline constexpr uint32_t TEJ_NET_CTL_SCAN_OPTION_WORDS = 0x1;  // the eight option words apply
inline constexpr uint32_t TEJ_NET_CTL_SCAN_OPTION_IE = 0x2;     // the information-element data applies
// Bytes of one access point's scan entry before its information elements.
inline constexpr size_t TEJ_NET_CTL_SCAN_ENTRY_SIZE = 132;

// Told every state change: old state, new state, event, error argument, a reserved 0
// and the user argument given at registration. Called on a controller thread, one at a
// time.
typedef void (*TejNetCtlStateCallback)(int32_t oldState, int32_t newState, int32_t event, int32_t error,
                                       int32_t reserved, int32_t arg);

// Hooks given at the start: whether an address conflicts with another network of the
// console (sets *conflict to 1 when it does), and a restart of that network. Either may
// be null.
struct TejNetCtlHooks {
  void (*checkIpAddrConflict)(const TejNetInAddr* addr, const TejNetInAddr* netmask, uint8_t* conflict);
  void (*restart)();
};

// Interface statistics of the interface in use.
struct TejNetCtlIfStat {
  uint32_t device;
  uint64_t txBytes;
  uint64_t rxBytes;
};

// Scan options. The size field must hold TEJ_NET_CTL_SCAN_OPTION_SIZE; that value is what
// is checked, not the size of the record on the target.
struct TejNetCtlScanOption {
  uint32_t size;
  uint32_t flags;
  uint32_t words[8];
  const void* ieData;
  uint32_t ieLength;
  uint32_t reserved[2];
};
// Holds a pointer: only the field order is fixed (the caller's size field is what is checked).
static_assert(offsetof(TejNetCtlScanOption, flags) == 4 && offsetof(TejNetCtlScanOption, words) == 8 &&
              offsetof(TejNetCtlScanOption, ieData) < offsetof(TejNetCtlScanOption, ieLength) &&
              offsetof(TejNetCtlScanOption, ieLength) < offsetof(TejNetCtlScanOption, reserved));

// One access point of the scan results; its 64-bit members at 8-byte boundaries, as on the console, whatever the ABI (32-bit x86 would
// place them at 4).
struct TejNetCtlScanInfo {
  alignas(8) uint64_t scanTime;
  uint8_t bssid[6];
  char ssid[32];
  uint32_t ssidLength;
  uint32_t security;
  int32_t signal;
  uint32_t signal2;
  uint32_t channel;
  alignas(8) uint64_t accumulatedTime;
};
static_assert(sizeof(TejNetCtlScanInfo) == 80 && offsetof(TejNetCtlScanInfo, ssidLength) == 48);

int32_t tejNetCtlInitDak(int32_t inetStackSize, int32_t inetPriority, int32_t inet6StackSize, int32_t inet6Priority,
                         const TejNetCtlHooks* hooks);
int32_t tejNetCtlTermDak();
int32_t tejNetCtlRegisterCallbackDak(TejNetCtlStateCallback callback, int32_t arg, int32_t* id);
int32_t tejNetCtlUnregisterCallbackDak(int32_t id);
int32_t tejNetCtlGetStateDak(int32_t* state);
int32_t tejNetCtlGetState(int32_t* state);
int32_t tejNetCtlGetInfoDak(int32_t code, void* out);
int32_t tejNetCtlGetIfStatDak(TejNetCtlIfStat* stat);
int32_t tejNetCtlGetNetFlagIntDak(uint32_t* flag);
int32_t tejNetCtlConnectDak();
int32_t tejNetCtlConnectWithRetryDak();
int32_t tejNetCtlConnectConfDak(const TejNetCtlSettings* settings);
int32_t tejNetCtlDisconnectDak();
int32_t tejNetCtlScanDak(const char (*ssids)[TEJ_NET_CTL_SSID_SIZE], int32_t count, const TejNetCtlScanOption* option);
int32_t tejNetCtlGetScanInfoBssidDak(uint8_t (*bssids)[6], int32_t capacity);
int32_t tejNetCtlGetScanInfoByBssidDak(const uint8_t* bssid, TejNetCtlScanInfo* info, void* ieBuffer,
                                       uint32_t* ieLength);
int32_t tejNetCtlGetScanInfoForSsidScanDak(TejNetCtlScanInfo* info, void* ieBuffer, uint32_t* ieLength);
int32_t tejNetCtlGetScanInfoBssidForSsidListScanDak(uint8_t (*bssids)[6], int32_t capacity);
int32_t tejNetCtlGetScanInfoForSsidListScanDak(const uint8_t* bssid, TejNetCtlScanInfo* info, void* ieBuffer,
                                               uint32_t* ieLength);
int32_t tejNetCtlFreezeLibnetctlDak(int32_t pid);
int32_t tejNetCtlUnfreezeLibnetctlDak();
int32_t tejNetCtlNotifyProcessExitDak(int32_t pid);
