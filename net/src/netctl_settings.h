// Settings of the connection controller: reading the record from the registry, its
// validation, the network-use flag and the preparation of Wi-Fi keys for the join
// (the key conversions are shared with the access-point controller).
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/netctl.h"

// Bytes of prepared key material.
inline constexpr size_t TEJ_NET_CTL_KEY_BYTES = 64;

// A key prepared for the wireless join: the key bytes (zero behind the key), their
// number and whether a WPA key is 32 raw bytes made from 64 hexadecimal digits.
struct TejNetCtlPreparedKey {
  uint8_t key[TEJ_NET_CTL_KEY_BYTES];
  uint32_t length;
  uint8_t raw;
};

// Registry keys of the record's fields.
inline constexpr uint32_t TEJ_NET_CTL_REG_WIFI_MODE = 0x34f754e3;
inline constexpr uint32_t TEJ_NET_CTL_REG_DEVICE = 0xb80421ee;
inline constexpr uint32_t TEJ_NET_CTL_REG_SSID = 0x34f052e3;
inline constexpr uint32_t TEJ_NET_CTL_REG_SECURITY = 0xd063a3f0;
inline constexpr uint32_t TEJ_NET_CTL_REG_WEP_KEY = 0x09396f2d;  // read for security 1, 27 bytes
inline constexpr uint32_t TEJ_NET_CTL_REG_WPA_KEY = 0xfa4de724;  // read for security 2, 65 bytes
// AOSS pairs 1 to 4: SSIDs and keys.
inline constexpr uint32_t TEJ_NET_CTL_REG_AOSS_SSID[TEJ_NET_CTL_AOSS_PAIRS] = {0xf7071927, 0x780ec77d, 0xb83e22ee,
                                                                                0x47c0251d};
inline constexpr uint32_t TEJ_NET_CTL_REG_AOSS_KEY[TEJ_NET_CTL_AOSS_PAIRS] = {0x34cd5be3, 0x303e206c, 0x39e77ba1,
                                                                               0x0903eb53};

// The address, proxy and MTU keys, one set per device, in reading order.
struct TejNetCtlDeviceKeys {
  uint32_t mtu, ipConfig, dhcpHostName, pppoeAuthName, pppoePassword, ipAddress, netmask, defaultRoute, dnsMode,
      primaryDns, secondaryDns, httpProxy, proxyServer, proxyPort;
};
inline constexpr TejNetCtlDeviceKeys TEJ_NET_CTL_REG_WIRELESS = {
    0xd063e1f1, 0xb80340ef, 0x093e8e51, 0x34f033e0, 0xfa4d8320, 0x47fd4418, 0xf73a7d21,
    0x3003476b, 0x09390c25, 0x33724dcd, 0x7833a477, 0x34f0d3e2, 0xfa4d6326, 0x47fda41e};
inline constexpr TejNetCtlDeviceKeys TEJ_NET_CTL_REG_WIRED = {
    0xd064a9f0, 0xb80927ee, 0x7839cc7d, 0x30092b6c, 0x34fa5ee3, 0xd069a0f0, 0x09336e2d,
    0xfa47e024, 0x69b5f4a5, 0x337828c4, 0x47f7221d, 0x3035266c, 0x34c651e3, 0xd055a2f0};

// Registry keys of the network-use flag; the flag is on when both are nonzero.
inline constexpr uint32_t TEJ_NET_CTL_REG_NET_FLAG_1 = 0x3004216c;
inline constexpr uint32_t TEJ_NET_CTL_REG_NET_FLAG_2 = 0x1fa56e2d;

// Clears the record and fills it from the registry: 0 or the code of the first read
// that fails.
int32_t _tej_net_ctl_get_setting_registry(TejNetCtlSettings* settings);
// Validates a record without changing it: 0 or a controller code.
int32_t _tej_net_ctl_check_setting(const TejNetCtlSettings* settings);
// Validates one SSID with its security and key text.
int32_t _tej_net_ctl_check_ssid_and_wifi_security(const char* ssid, uint32_t security, const char* key,
                                                  bool allowEmptySsid);
// Prepares the key of settings for the join into out (the context's prepared key).
// out is changed only on success.
int32_t _tej_net_ctl_set_wifi_setting(const TejNetCtlSettings* settings, TejNetCtlPreparedKey* out);

// Copies length characters of printable ASCII (0x20 to 0x7e) to out, or gives
// TEJ_NET_CTL_ERROR_KEY_CHAR at the first other character. out may be null (check only).
int32_t _tej_net_set_str_key(uint8_t* out, const char* text, size_t length);
// Converts length hexadecimal digits (an even number) to length / 2 bytes, the first
// digit of a pair being the high nibble; TEJ_NET_CTL_ERROR_KEY_CHAR for any other
// character or an odd length. out may be null (check only).
int32_t _tej_net_set_hex_key(uint8_t* out, const char* text, size_t length);

// The network-use flag: 1 when both registry integers are nonzero, 0 when both reads
// succeed and either is 0. A failed read leaves *flag alone and returns its code.
int32_t _tej_net_ctl_get_net_flag_registry(uint32_t* flag);
