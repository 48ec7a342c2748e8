// The connection controller's settings record and its values: the record a connect
// request is made with (read from the registry or given by the caller), the Wi-Fi
// security types and the limits of its fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/net_errors.h"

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

// One AOSS pair: an SSID and its key text.
struct TejNetCtlAossPair {
  char ssid[TEJ_NET_CTL_SSID_SIZE];
  char key[TEJ_NET_CTL_KEY_SIZE];
};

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
