// Connection settings: registry reading, validation, the network-use flag and the
// Wi-Fi key conversions.
#include "netctl_settings.h"

#include <cstdio>
#include <cstring>

#include "host/hex.h"
#include "net/net.h"
#include "platform/registry.h"

namespace {

// AOSS pairs in reading order (4, 3, 2, 1): pair index, SSID key, key key, key bytes.
struct AossKeys {
  // Index into the settings' aoss array, where the texts read under the two keys are stored.
  int pair;
  uint32_t ssid, key;
  // Size passed to the registry read of the key text. The pairs checked as WEP use the WEP read
  // size, the others the full field size.
  size_t keyLen;
};
constexpr AossKeys kAossKeys[] = {
    {3, TEJ_NET_CTL_REG_AOSS_SSID[3], TEJ_NET_CTL_REG_AOSS_KEY[3], TEJ_NET_CTL_KEY_SIZE},
    {2, TEJ_NET_CTL_REG_AOSS_SSID[2], TEJ_NET_CTL_REG_AOSS_KEY[2], TEJ_NET_CTL_KEY_SIZE},
    {1, TEJ_NET_CTL_REG_AOSS_SSID[1], TEJ_NET_CTL_REG_AOSS_KEY[1], TEJ_NET_CTL_WEP_KEY_READ},
    {0, TEJ_NET_CTL_REG_AOSS_SSID[0], TEJ_NET_CTL_REG_AOSS_KEY[0], TEJ_NET_CTL_WEP_KEY_READ},
};

// Security each AOSS pair is checked as.
constexpr uint32_t kAossSecurity[TEJ_NET_CTL_AOSS_PAIRS] = {TEJ_NET_CTL_SECURITY_WEP, TEJ_NET_CTL_SECURITY_WEP,
                                                            TEJ_NET_CTL_SECURITY_WPA_PSK_TKIP,
                                                            TEJ_NET_CTL_SECURITY_WPA_PSK_AES};

// Leaves *out alone on failure. The value is reinterpreted as unsigned, so a stored -1 becomes
// 4294967295 and meets the upper-bound checks in checkSetting as a large number.
int32_t readU32(uint32_t key, uint32_t* out) {
  int32_t v = 0;
  const int32_t rc = tejRegMgrGetInt(key, &v);
  if (rc == 0) *out = static_cast<uint32_t>(v);
  return rc;
}

// Wired and wireless settings have the same fields under different registry keys, so the caller
// picks the key set. The first failing read ends the load with its code, and the fields read
// before it stay filled. Every field is read whatever ipConfig says.
int32_t readDeviceSet(const TejNetCtlDeviceKeys& k, TejNetCtlSettings* s) {
  int32_t rc;
  if ((rc = readU32(k.mtu, &s->mtu)) != 0) return rc;
  if ((rc = readU32(k.ipConfig, &s->ipConfig)) != 0) return rc;
  if ((rc = tejRegMgrGetStr(k.dhcpHostName, s->dhcpHostName, sizeof s->dhcpHostName)) != 0) return rc;
  if ((rc = tejRegMgrGetStr(k.pppoeAuthName, s->pppoeAuthName, sizeof s->pppoeAuthName)) != 0) return rc;
  if ((rc = tejRegMgrGetStr(k.pppoePassword, s->pppoePassword, sizeof s->pppoePassword)) != 0) return rc;
  if ((rc = tejRegMgrGetStr(k.ipAddress, s->ipAddress, sizeof s->ipAddress)) != 0) return rc;
  if ((rc = tejRegMgrGetStr(k.netmask, s->netmask, sizeof s->netmask)) != 0) return rc;
  if ((rc = tejRegMgrGetStr(k.defaultRoute, s->defaultRoute, sizeof s->defaultRoute)) != 0) return rc;
  if ((rc = readU32(k.dnsMode, &s->dnsMode)) != 0) return rc;
  if ((rc = tejRegMgrGetStr(k.primaryDns, s->primaryDns, sizeof s->primaryDns)) != 0) return rc;
  if ((rc = tejRegMgrGetStr(k.secondaryDns, s->secondaryDns, sizeof s->secondaryDns)) != 0) return rc;
  if ((rc = readU32(k.httpProxy, &s->httpProxy)) != 0) return rc;
  if ((rc = tejRegMgrGetStr(k.proxyServer, s->proxyServer, sizeof s->proxyServer)) != 0) return rc;
  return readU32(k.proxyPort, &s->proxyPort);
}

// The key text's length, counted up to the field size (a field without a NUL counts as
// its full size, which no security type allows).
size_t keyLength(const char* key) { return strnlen(key, TEJ_NET_CTL_KEY_SIZE); }

// A range test, so it relies on the WPA types being numbered without gaps for other types, with
// WPA_PSK lowest and WPA2_PSK_AES highest.
bool isWpa(uint32_t security) {
  return security >= TEJ_NET_CTL_SECURITY_WPA_PSK && security <= TEJ_NET_CTL_SECURITY_WPA2_PSK_AES;
}

// Checks (out null) or converts one key text for a security type; the converted
// length is written to *outLen and the raw flag to *raw (left alone for WEP).
int32_t convertKey(uint32_t security, const char* key, uint8_t* out, uint32_t* outLen, uint8_t* raw) {
  const size_t len = keyLength(key);
  if (security == TEJ_NET_CTL_SECURITY_WEP) {
    // 5 or 13 characters are taken as the key bytes themselves. The length is stored before the
    // characters are checked, so callers must ignore it when the result is not 0.
    if (len == 5 || len == 13) {
      *outLen = static_cast<uint32_t>(len);
      return _tej_net_set_str_key(out, key, len);
    }
    // Two hex digits make one byte, so 10 digits give 5 bytes and 26 give 13, the same sizes as
    // the text form.
    if (len == 10 || len == 26) {
      *outLen = static_cast<uint32_t>(len / 2);
      return _tej_net_set_hex_key(out, key, len);
    }
    return TEJ_NET_CTL_ERROR_KEY_LENGTH;
  }
  if (isWpa(security)) {
    // 8 to 63 characters are a passphrase, kept as text with raw 0.
    if (len >= 8 && len <= 63) {
      *outLen = static_cast<uint32_t>(len);
      *raw = 0;
      return _tej_net_set_str_key(out, key, len);
    }
    // 64 characters cannot be a passphrase, so they are read as hex digits of a finished 32-byte
    // key, marked with raw 1.
    if (len == 64) {
      *outLen = 32;
      *raw = 1;
      return _tej_net_set_hex_key(out, key, len);
    }
    return TEJ_NET_CTL_ERROR_KEY_LENGTH;
  }
  return TEJ_NET_CTL_ERROR_SECURITY;
}

// A dotted IPv4 text held in a fixed field (a field without a NUL does not parse).
bool parsesAsAddress(const char (&field)[TEJ_NET_CTL_ADDR_SIZE]) {
  // The parser needs a terminated string, so the NUL is looked for within the field first.
  if (strnlen(field, sizeof field) >= sizeof field) return false;
  TejNetInAddr addr{};
  return tejNetInetPton(TEJ_NET_AF_INET, field, &addr) == 1;
}

// Stops at the first problem, so the order of the checks decides which error is reported when
// several fields are wrong. Wired settings skip the Wi-Fi part altogether.
int32_t checkSetting(const TejNetCtlSettings* s) {
  if (s->device != TEJ_NET_CTL_DEVICE_WIRED) {
    if (s->device != TEJ_NET_CTL_DEVICE_WIRELESS) return TEJ_NET_CTL_ERROR_DEVICE;
    if (s->wifiMode == TEJ_NET_CTL_WIFI_MODE_AOSS) {
      // Each pair is checked against its own fixed security type. Pairs with an empty SSID are
      // accepted, so unused ones do not fail the whole setting.
      for (int i = 0; i < TEJ_NET_CTL_AOSS_PAIRS; ++i) {
        const int32_t rc =
            _tej_net_ctl_check_ssid_and_wifi_security(s->aoss[i].ssid, kAossSecurity[i], s->aoss[i].key, true);
        if (rc != 0) return rc;
      }
    } else {
      const int32_t rc = _tej_net_ctl_check_ssid_and_wifi_security(s->ssid, s->security, s->key, false);
      if (rc != 0) return rc;
    }
  }
  // Only an upper limit applies, so an MTU of 0 passes.
  if (s->mtu > TEJ_NET_CTL_MTU_MAX) return TEJ_NET_CTL_ERROR_MTU;
  if (s->ipConfig == TEJ_NET_CTL_IP_STATIC) {
    // The address texts matter only for a static setup; with DHCP or PPPoE they are not looked at.
    if (!parsesAsAddress(s->ipAddress) || !parsesAsAddress(s->netmask)) return TEJ_NET_CTL_ERROR_ADDRESS;
  } else if (s->ipConfig != TEJ_NET_CTL_IP_DHCP && s->ipConfig != TEJ_NET_CTL_IP_PPPOE) {
    return TEJ_NET_CTL_ERROR_IP_CONFIG;
  }
  // Works as a full range check only while the manual mode is the highest valid value; the proxy
  // flag below follows the same pattern.
  if (s->dnsMode > TEJ_NET_CTL_DNS_MANUAL) return TEJ_NET_CTL_ERROR_DNS_MODE;
  if (s->httpProxy > TEJ_NET_CTL_PROXY_ON) return TEJ_NET_CTL_ERROR_PROXY_FLAG;
  return 0;
}

}  // namespace

int32_t _tej_net_ctl_get_setting_registry(TejNetCtlSettings* s) {
  // Fields that the chosen modes do not read stay 0 or empty, so nothing from an earlier load is
  // left in the struct.
  std::memset(s, 0, sizeof *s);
  int32_t rc;
  if ((rc = readU32(TEJ_NET_CTL_REG_WIFI_MODE, &s->wifiMode)) != 0) return rc;
  if ((rc = readU32(TEJ_NET_CTL_REG_DEVICE, &s->device)) != 0) return rc;
  // The Wi-Fi values are read by mode alone, even when the device is wired.
  if (s->wifiMode == TEJ_NET_CTL_WIFI_MODE_AOSS) {
    for (const AossKeys& a : kAossKeys) {
      TejNetCtlAossPair& p = s->aoss[a.pair];
      if ((rc = tejRegMgrGetStr(a.ssid, p.ssid, sizeof p.ssid)) != 0) return rc;
      if ((rc = tejRegMgrGetStr(a.key, p.key, a.keyLen)) != 0) return rc;
    }
  } else if (s->wifiMode == TEJ_NET_CTL_WIFI_MODE_SSID) {
    if ((rc = tejRegMgrGetStr(TEJ_NET_CTL_REG_SSID, s->ssid, sizeof s->ssid)) != 0) return rc;
    if ((rc = readU32(TEJ_NET_CTL_REG_SECURITY, &s->security)) != 0) return rc;
    // The security type picks the registry key to read. For types other than these two the key
    // text stays empty.
    if (s->security == TEJ_NET_CTL_SECURITY_WEP) {
      if ((rc = tejRegMgrGetStr(TEJ_NET_CTL_REG_WEP_KEY, s->key, TEJ_NET_CTL_WEP_KEY_READ)) != 0) return rc;
    } else if (s->security == TEJ_NET_CTL_SECURITY_WPA_PSK) {
      if ((rc = tejRegMgrGetStr(TEJ_NET_CTL_REG_WPA_KEY, s->key, sizeof s->key)) != 0) return rc;
    }
  }
  if (s->device == TEJ_NET_CTL_DEVICE_WIRELESS) return readDeviceSet(TEJ_NET_CTL_REG_WIRELESS, s);
  if (s->device == TEJ_NET_CTL_DEVICE_WIRED) return readDeviceSet(TEJ_NET_CTL_REG_WIRED, s);
  // An unknown device is not an error while reading; _tej_net_ctl_check_setting rejects it later.
  return 0;
}

int32_t _tej_net_ctl_check_setting(const TejNetCtlSettings* s) {
  const int32_t rc = checkSetting(s);
  // The log names the fields only, never the key or password texts.
  if (rc != 0)
    std::fprintf(stderr, "[TejNetCtl] settings rejected: 0x%08x (device %u, wifi mode %u, security %u)\n",
                 static_cast<uint32_t>(rc), s->device, s->wifiMode, s->security);
  return rc;
}

int32_t _tej_net_ctl_check_ssid_and_wifi_security(const char* ssid, uint32_t security, const char* key,
                                                  bool allowEmptySsid) {
  // Decided before the security type, so with an allowed empty SSID the key is not checked at all.
  if (ssid[0] == '\0') return allowEmptySsid ? 0 : TEJ_NET_CTL_ERROR_EMPTY_SSID;
  if (security == TEJ_NET_CTL_SECURITY_NONE) return 0;
  uint32_t length = 0;
  uint8_t raw = 0;
  // The null output makes this a check only; the length and raw flag are thrown away.
  return convertKey(security, key, nullptr, &length, &raw);
}

int32_t _tej_net_ctl_set_wifi_setting(const TejNetCtlSettings* s, TejNetCtlPreparedKey* out) {
  // A wired device, like a network without security below, needs no key: the result is 0 and *out
  // is left as it was.
  if (s->device == TEJ_NET_CTL_DEVICE_WIRED) return 0;
  if (s->device != TEJ_NET_CTL_DEVICE_WIRELESS) return TEJ_NET_CTL_ERROR_DEVICE;
  if (s->security == TEJ_NET_CTL_SECURITY_NONE) return 0;
  // The conversion works on locals, so a bad key leaves *out unchanged. Starting from zeros means
  // the bytes past the key's length are 0 once copied.
  uint8_t key[TEJ_NET_CTL_KEY_BYTES] = {};
  uint32_t length = 0;
  // Seeded from the caller because convertKey does not write raw for WEP; copying it back then
  // keeps the caller's value.
  uint8_t raw = out->raw;
  const int32_t rc = convertKey(s->security, s->key, key, &length, &raw);
  if (rc != 0) return rc;
  std::memcpy(out->key, key, sizeof key);
  out->length = length;
  out->raw = raw;
  return 0;
}

// Accepts printable ASCII only, space (0x20) to tilde (0x7e). All characters are checked before
// anything is copied, and no NUL is added, so the caller must keep the length.
int32_t _tej_net_set_str_key(uint8_t* out, const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7e) return TEJ_NET_CTL_ERROR_KEY_CHAR;
  }
  if (out != nullptr) std::memcpy(out, text, length);
  return 0;
}

int32_t _tej_net_set_hex_key(uint8_t* out, const char* text, size_t length) {
  // An even length also keeps the read of text[i + 1] inside the text.
  if (length % 2 != 0) return TEJ_NET_CTL_ERROR_KEY_CHAR;
  for (size_t i = 0; i < length; i += 2) {
    const int hi = host::hexDigit(text[i]);
    const int lo = host::hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return TEJ_NET_CTL_ERROR_KEY_CHAR;
    // The first digit is the high half: "4a" gives 4 << 4 | 10, which is 0x4a. Bytes are written
    // as they are decoded, so a bad digit further on leaves out partly filled.
    if (out != nullptr) out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return 0;
}

// The flag is 1 only when both registry values are non-zero: 1 and 0 give 0, 1 and 2 give 1. If
// either read fails, its code is returned and *flag is not written.
int32_t _tej_net_ctl_get_net_flag_registry(uint32_t* flag) {
  int32_t a = 0;
  int32_t b = 0;
  int32_t rc = tejRegMgrGetInt(TEJ_NET_CTL_REG_NET_FLAG_1, &a);
  if (rc != 0) return rc;
  rc = tejRegMgrGetInt(TEJ_NET_CTL_REG_NET_FLAG_2, &b);
  if (rc != 0) return rc;
  *flag = (a != 0 && b != 0) ? 1 : 0;
  return 0;
}
