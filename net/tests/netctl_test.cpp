// Connection-controller support: settings validation, Wi-Fi key conversion, reading the
// settings from the registry, and the porting layers' event flags and semaphores on the
// host's manual clock.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/keystore.h"
#include "host/path.h"
#include "host/peers.h"
#include "netctl_porting.h"
#include "netctl_settings.h"
#include "platform/registry.h"
#include "settings_writer/settings_writer.h"
#include "testing/wait.h"

namespace {

using oxa::settings::Entry;

// Zero-fills the whole field before copying, so a short text leaves nothing of a longer earlier
// one behind it. At most N bytes are copied: a text of N or more characters fills the field and
// leaves no NUL, while 64 characters in the 65-byte key field still end in one.
template <size_t N>
void put(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N));
}

// A valid wireless record: mode 0, WPA passphrase, DHCP.
TejNetCtlSettings wirelessRecord() {
  // Value-initialised, so every member not set here is zero. That gives DHCP, MTU 0, automatic DNS
  // and no proxy, all of which pass validation, and lets a test case change one member and see
  // just that rule fail.
  TejNetCtlSettings s{};
  s.device = TEJ_NET_CTL_DEVICE_WIRELESS;
  s.wifiMode = TEJ_NET_CTL_WIFI_MODE_SSID;
  put(s.ssid, "home");
  s.security = TEJ_NET_CTL_SECURITY_WPA_PSK;
  put(s.key, "passphrase");
  return s;
}

// Cycles through 22 digits that include both letter cases, so any text of more than 16 characters
// checks that upper and lower case are accepted. hexText(26) runs through all 22 and then starts
// again with 0123; hexText(10) holds decimal digits only.
std::string hexText(size_t digits) {
  static const char kDigits[] = "0123456789abcdefABCDEF";
  std::string t;
  for (size_t i = 0; i < digits; ++i) t += kDigits[i % 22];
  return t;
}

// ---- One SSID and key --------------------------------------------------------------

struct KeyCase {
  // Printed when the case fails, since all cases share one EXPECT line.
  const char* what;
  uint32_t security;
  std::string key;
  int32_t expected;
};

TEST(NetCtlSettings, KeyTextsBySecurityType) {
  const std::string s63(63, 'x');
  // The wrong character sits in the middle of an otherwise good key, so a check that looks at just
  // the first or last digits would miss it.
  std::string hex64bad = hexText(64);
  hex64bad[40] = 'z';
  std::string hex26g = hexText(26);
  hex26g[7] = 'g';
  // The key's length selects how it is read. WEP takes 5 or 13 characters as text and 10 or 26 as
  // hex digits; the WPA types take 8 to 63 as text and 64 as hex digits. A wrong length gives
  // KEY_LENGTH, and a wrong character in a key of allowed length gives KEY_CHAR. The character
  // cases therefore keep a valid length: "ab\tde" is 5 characters and "abcdefg\x7f" is 8.
  const KeyCase cases[] = {
      {"no security ignores the key", TEJ_NET_CTL_SECURITY_NONE, "\t", 0},
      {"WEP 40 text", TEJ_NET_CTL_SECURITY_WEP, "abcde", 0},
      {"WEP 104 text", TEJ_NET_CTL_SECURITY_WEP, "abcdefghijklm", 0},
      {"WEP 40 hex", TEJ_NET_CTL_SECURITY_WEP, hexText(10), 0},
      {"WEP 104 hex", TEJ_NET_CTL_SECURITY_WEP, hexText(26), 0},
      {"WEP 104 hex with g", TEJ_NET_CTL_SECURITY_WEP, hex26g, TEJ_NET_CTL_ERROR_KEY_CHAR},
      {"WEP length 6", TEJ_NET_CTL_SECURITY_WEP, "abcdef", TEJ_NET_CTL_ERROR_KEY_LENGTH},
      {"WEP empty", TEJ_NET_CTL_SECURITY_WEP, "", TEJ_NET_CTL_ERROR_KEY_LENGTH},
      {"WEP text with tab", TEJ_NET_CTL_SECURITY_WEP, "ab\tde", TEJ_NET_CTL_ERROR_KEY_CHAR},
      {"WEP text with space", TEJ_NET_CTL_SECURITY_WEP, "ab de", 0},
      {"WPA 7", TEJ_NET_CTL_SECURITY_WPA_PSK, "1234567", TEJ_NET_CTL_ERROR_KEY_LENGTH},
      {"WPA 8", TEJ_NET_CTL_SECURITY_WPA_PSK, "12345678", 0},
      {"WPA 63", TEJ_NET_CTL_SECURITY_WPA2_PSK_AES, s63, 0},
      {"WPA 64 hex", TEJ_NET_CTL_SECURITY_WPA_PSK_TKIP, hexText(64), 0},
      {"WPA 64 not hex", TEJ_NET_CTL_SECURITY_WPA_PSK_AES, hex64bad, TEJ_NET_CTL_ERROR_KEY_CHAR},
      {"WPA 64 of one letter", TEJ_NET_CTL_SECURITY_WPA2_PSK_TKIP, std::string(64, 'x'),
       TEJ_NET_CTL_ERROR_KEY_CHAR},
      {"WPA byte above 0x7e", TEJ_NET_CTL_SECURITY_WPA_PSK, "abcdefg\x7f", TEJ_NET_CTL_ERROR_KEY_CHAR},
      {"WPA byte 0xc3", TEJ_NET_CTL_SECURITY_WPA_PSK, "abcdefg\xc3\xa9", TEJ_NET_CTL_ERROR_KEY_CHAR},
      {"WPA edges of printable", TEJ_NET_CTL_SECURITY_WPA_PSK, " ~ ~ ~ ~", 0},
      {"protected, unknown", TEJ_NET_CTL_SECURITY_UNSUPPORTED, "12345678", TEJ_NET_CTL_ERROR_SECURITY},
      {"security 99", 99, "12345678", TEJ_NET_CTL_ERROR_SECURITY},
  };
  for (const KeyCase& c : cases) {
    // Left uninitialised because put overwrites every byte of it. The false in the call below
    // means that an empty SSID would be refused; "ap" keeps that rule out of these cases.
    char key[TEJ_NET_CTL_KEY_SIZE];
    put(key, c.key);
    EXPECT_EQ(_tej_net_ctl_check_ssid_and_wifi_security("ap", c.security, key, false), c.expected) << c.what;
  }
}

TEST(NetCtlSettings, EmptySsid) {
  // "bad" has 3 characters, which WEP does not allow. Getting EMPTY_SSID instead of KEY_LENGTH
  // shows that the SSID is checked before the key.
  EXPECT_EQ(_tej_net_ctl_check_ssid_and_wifi_security("", TEJ_NET_CTL_SECURITY_WEP, "bad", false),
            TEJ_NET_CTL_ERROR_EMPTY_SSID);
  // Allowed empty: the key is not looked at.
  EXPECT_EQ(_tej_net_ctl_check_ssid_and_wifi_security("", TEJ_NET_CTL_SECURITY_WEP, "bad", true), 0);
}

// A key field filled to its end without a NUL counts as 65 characters, which no type
// allows, and is never read beyond the field.
TEST(NetCtlSettings, UnterminatedKeyField) {
  TejNetCtlSettings s = wirelessRecord();
  // Writes all 65 bytes of the field, so no terminator is left inside it. Validation and key
  // preparation must both stop at the field's size and not rely on finding a NUL.
  std::memset(s.key, 'a', sizeof s.key);
  EXPECT_EQ(_tej_net_ctl_check_setting(&s), TEJ_NET_CTL_ERROR_KEY_LENGTH);
  TejNetCtlPreparedKey out{};
  EXPECT_EQ(_tej_net_ctl_set_wifi_setting(&s, &out), TEJ_NET_CTL_ERROR_KEY_LENGTH);
}

// ---- Whole records -----------------------------------------------------------------

struct RecordCase {
  const char* what;
  // A plain function pointer is enough because the lambdas in the table capture nothing. Each one
  // edits a fresh copy of wirelessRecord(), so cases do not influence one another.
  void (*change)(TejNetCtlSettings&);
  int32_t expected;
};

TEST(NetCtlSettings, RecordValidationRules) {
  // Each row breaks or varies one part of a valid record, so the expected code points to a single
  // rule. The exceptions are the wired row, which spoils two members that must both be ignored,
  // and the last row, which breaks two rules to fix their order.
  const RecordCase cases[] = {
      {"valid wireless", [](TejNetCtlSettings&) {}, 0},
      {"device 2", [](TejNetCtlSettings& s) { s.device = 2; }, TEJ_NET_CTL_ERROR_DEVICE},
      {"wired ignores a bad Wi-Fi part",
       [](TejNetCtlSettings& s) {
         // With the wired device chosen, neither the empty SSID nor security 42 may be reported,
         // although a wireless record would be refused for either.
         s.device = TEJ_NET_CTL_DEVICE_WIRED;
         s.ssid[0] = 0;
         s.security = 42;
       },
       0},
      {"wireless empty SSID", [](TejNetCtlSettings& s) { s.ssid[0] = 0; }, TEJ_NET_CTL_ERROR_EMPTY_SSID},
      {"wireless mode 2 checked as mode 0", [](TejNetCtlSettings& s) { s.wifiMode = 2; s.ssid[0] = 0; },
       TEJ_NET_CTL_ERROR_EMPTY_SSID},
      {"registry security 3 without key", [](TejNetCtlSettings& s) { s.security = 3; s.key[0] = 0; },
       TEJ_NET_CTL_ERROR_KEY_LENGTH},
      {"MTU 0", [](TejNetCtlSettings& s) { s.mtu = 0; }, 0},
      {"MTU 1500", [](TejNetCtlSettings& s) { s.mtu = 1500; }, 0},
      {"MTU 1501", [](TejNetCtlSettings& s) { s.mtu = 1501; }, TEJ_NET_CTL_ERROR_MTU},
      {"MTU huge", [](TejNetCtlSettings& s) { s.mtu = 0x80000000u; }, TEJ_NET_CTL_ERROR_MTU},
      {"static good",
       [](TejNetCtlSettings& s) {
         // Static mode is the one in which the address texts are checked; the DHCP row further
         // down puts "junk" in the same field and still passes.
         s.ipConfig = TEJ_NET_CTL_IP_STATIC;
         put(s.ipAddress, "192.168.1.20");
         put(s.netmask, "255.255.255.0");
       },
       0},
      {"static bad address",
       [](TejNetCtlSettings& s) {
         s.ipConfig = TEJ_NET_CTL_IP_STATIC;
         put(s.ipAddress, "192.168.1.300");
         put(s.netmask, "255.255.255.0");
       },
       TEJ_NET_CTL_ERROR_ADDRESS},
      {"static empty netmask",
       [](TejNetCtlSettings& s) {
         s.ipConfig = TEJ_NET_CTL_IP_STATIC;
         // The netmask stays all zero from wirelessRecord(), so it reads as an empty text. In
         // static mode that is an error and does not count as a default.
         put(s.ipAddress, "10.0.0.2");
       },
       TEJ_NET_CTL_ERROR_ADDRESS},
      {"static address field without NUL",
       [](TejNetCtlSettings& s) {
         s.ipConfig = TEJ_NET_CTL_IP_STATIC;
         // Fills the address field to its last byte, so the text has no end within it. The check
         // has to refuse it without reading on into the next member.
         std::memset(s.ipAddress, '1', sizeof s.ipAddress);
         put(s.netmask, "255.0.0.0");
       },
       TEJ_NET_CTL_ERROR_ADDRESS},
      {"DHCP ignores address texts", [](TejNetCtlSettings& s) { put(s.ipAddress, "junk"); }, 0},
      {"PPPoE", [](TejNetCtlSettings& s) { s.ipConfig = TEJ_NET_CTL_IP_PPPOE; }, 0},
      {"IP config 3", [](TejNetCtlSettings& s) { s.ipConfig = 3; }, TEJ_NET_CTL_ERROR_IP_CONFIG},
      {"DNS manual", [](TejNetCtlSettings& s) { s.dnsMode = 1; }, 0},
      {"DNS mode 2", [](TejNetCtlSettings& s) { s.dnsMode = 2; }, TEJ_NET_CTL_ERROR_DNS_MODE},
      {"proxy on", [](TejNetCtlSettings& s) { s.httpProxy = 1; }, 0},
      {"proxy 2", [](TejNetCtlSettings& s) { s.httpProxy = 2; }, TEJ_NET_CTL_ERROR_PROXY_FLAG},
      {"first failing rule wins",
       [](TejNetCtlSettings& s) {
         // MTU 9000 and DNS mode 7 are both invalid. The MTU code comes back, so the MTU rule runs
         // before the DNS rule and changing that order changes the result callers see.
         s.mtu = 9000;
         s.dnsMode = 7;
       },
       TEJ_NET_CTL_ERROR_MTU},
  };
  for (const RecordCase& c : cases) {
    TejNetCtlSettings s = wirelessRecord();
    c.change(s);
    // Kept to compare the whole record byte by byte after the call: validation may report an error
    // but must not correct or normalise any member.
    const TejNetCtlSettings before = s;
    EXPECT_EQ(_tej_net_ctl_check_setting(&s), c.expected) << c.what;
    EXPECT_EQ(std::memcmp(&before, &s, sizeof s), 0) << c.what << ": validation changed the record";
  }
}

TEST(NetCtlSettings, AossPairs) {
  TejNetCtlSettings s = wirelessRecord();
  s.wifiMode = TEJ_NET_CTL_WIFI_MODE_AOSS;
  s.ssid[0] = 0;  // the single SSID is not used in this mode
  EXPECT_EQ(_tej_net_ctl_check_setting(&s), 0) << "all four pairs empty";

  // The pairs have fixed security types by position: entries 0 and 1 are WEP, entries 2 and 3 are
  // WPA. The keys cover four forms: 5-character text, 26 hex digits, a passphrase and 64 hex
  // digits.
  put(s.aoss[0].ssid, "aoss-wep1");
  put(s.aoss[0].key, "abcde");
  put(s.aoss[1].ssid, "aoss-wep2");
  put(s.aoss[1].key, hexText(26));
  put(s.aoss[2].ssid, "aoss-tkip");
  put(s.aoss[2].key, "tkip-passphrase");
  put(s.aoss[3].ssid, "aoss-aes");
  put(s.aoss[3].key, hexText(64));
  EXPECT_EQ(_tej_net_ctl_check_setting(&s), 0);

  // Pairs 1 and 2 are WEP: a WPA-length key is refused there.
  TejNetCtlSettings bad = s;
  // The key has 15 characters, which is fine for WPA but is none of the WEP lengths 5, 10, 13 and
  // 26. The same text passes in entry 2 of the good record.
  put(bad.aoss[1].key, "tkip-passphrase");
  EXPECT_EQ(_tej_net_ctl_check_setting(&bad), TEJ_NET_CTL_ERROR_KEY_LENGTH);
  // Pair 4 is WPA: a WEP-length key is refused there.
  bad = s;
  // Five characters make a WEP key but fall short of the 8 that WPA needs. Starting again from s
  // undoes the previous change, so this is the single fault in the record.
  put(bad.aoss[3].key, "abcde");
  EXPECT_EQ(_tej_net_ctl_check_setting(&bad), TEJ_NET_CTL_ERROR_KEY_LENGTH);
}

// ---- Key preparation ---------------------------------------------------------------

struct PrepareCase {
  const char* what;
  uint32_t security;
  std::string key;
  // The bytes expected at the start of the prepared key; their count is also the expected length.
  std::vector<uint8_t> bytes;
  // Expected flag afterwards: 1 for a WPA key given as 64 hex digits, 0 for a passphrase, and the
  // test's own fill value 0xee for WEP, which does not write it.
  uint8_t raw;
};

TEST(NetCtlSettings, KeyPreparation) {
  const std::string s63(63, 'p');
  std::vector<uint8_t> raw32;
  // Gives 32 distinct bytes from 7 (i = 0) to 255 (i = 31), so a swapped, repeated or dropped byte
  // shows up in the comparison and the highest byte value is covered.
  for (int i = 0; i < 32; ++i) raw32.push_back(static_cast<uint8_t>(i * 8 + 7));
  std::string hex64;
  for (uint8_t b : raw32) {
    // Room for two digits and the NUL. %02X pads small values, so 7 becomes "07" and the text
    // comes out at exactly 64 digits.
    char t[3];
    std::snprintf(t, sizeof t, "%02X", b);
    hex64 += t;
  }
  const PrepareCase cases[] = {
      {"WEP 40 text", TEJ_NET_CTL_SECURITY_WEP, "a b~c", {'a', ' ', 'b', '~', 'c'}, 0xee},
      {"WEP 40 hex", TEJ_NET_CTL_SECURITY_WEP, "0aFf10c39B", {0x0a, 0xff, 0x10, 0xc3, 0x9b}, 0xee},
      {"WEP 104 hex",
       TEJ_NET_CTL_SECURITY_WEP,
       "000102030405060708090a0b0c",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       0xee},
      {"WPA 63 text", TEJ_NET_CTL_SECURITY_WPA2_PSK_AES, s63, std::vector<uint8_t>(63, 'p'), 0},
      {"WPA 64 hex", TEJ_NET_CTL_SECURITY_WPA_PSK, hex64, raw32, 1},
  };
  for (const PrepareCase& c : cases) {
    TejNetCtlSettings s = wirelessRecord();
    s.security = c.security;
    put(s.key, c.key);
    TejNetCtlPreparedKey out;
    // Fills the result with a value that none of the expected tails contain. The zeros found after
    // the key must then have been written by the call, and a raw flag of 0xee proves it was left
    // alone.
    std::memset(&out, 0xee, sizeof out);
    ASSERT_EQ(_tej_net_ctl_set_wifi_setting(&s, &out), 0) << c.what;
    // Asserted before the memcmp, since the length gives how many bytes are meaningful. Hex keys
    // halve: "0aFf10c39B" has 10 digits and gives 5 bytes.
    ASSERT_EQ(out.length, c.bytes.size()) << c.what;
    EXPECT_EQ(std::memcmp(out.key, c.bytes.data(), c.bytes.size()), 0) << c.what;
    // The unused end of the key buffer must be cleared, so no bytes of an earlier, longer key
    // remain after a shorter one.
    for (size_t i = c.bytes.size(); i < sizeof out.key; ++i) ASSERT_EQ(out.key[i], 0) << c.what << " byte " << i;
    EXPECT_EQ(out.raw, c.raw) << c.what << " (WEP leaves the flag as it was)";
  }
}

TEST(NetCtlSettings, KeyPreparationFailuresKeepThePreviousKey) {
  TejNetCtlPreparedKey out{};
  TejNetCtlSettings s = wirelessRecord();
  ASSERT_EQ(_tej_net_ctl_set_wifi_setting(&s, &out), 0);
  // Holds the key prepared from "passphrase". Every case below, whether it fails or has nothing to
  // prepare, must leave out identical to this copy.
  const TejNetCtlPreparedKey good = out;

  // The return value alone does not tell whether a key was prepared: the last two rows return 0
  // and still leave the previous key in place. The wired row also shows that the device is looked
  // at before the security type, as 99 would otherwise be refused.
  struct {
    uint32_t device, security;
    std::string key;
    int32_t expected;
  } const cases[] = {
      {1, TEJ_NET_CTL_SECURITY_WPA_PSK, std::string(64, 'q'), TEJ_NET_CTL_ERROR_KEY_CHAR},
      {1, TEJ_NET_CTL_SECURITY_WPA_PSK, "short", TEJ_NET_CTL_ERROR_KEY_LENGTH},
      {1, TEJ_NET_CTL_SECURITY_WEP, "abcd\x01", TEJ_NET_CTL_ERROR_KEY_CHAR},
      {1, TEJ_NET_CTL_SECURITY_UNSUPPORTED, "12345678", TEJ_NET_CTL_ERROR_SECURITY},
      {3, TEJ_NET_CTL_SECURITY_WPA_PSK, "12345678", TEJ_NET_CTL_ERROR_DEVICE},
      {0, 99, "", 0},                              // wired: nothing to prepare
      {1, TEJ_NET_CTL_SECURITY_NONE, "\x01", 0},  // open network: nothing to prepare
  };
  for (const auto& c : cases) {
    s.device = c.device;
    s.security = c.security;
    put(s.key, c.key);
    EXPECT_EQ(_tej_net_ctl_set_wifi_setting(&s, &out), c.expected) << c.key;
    EXPECT_EQ(std::memcmp(&out, &good, sizeof out), 0) << c.key;
  }
}

TEST(NetCtlSettings, Conversions) {
  uint8_t out[4] = {9, 9, 9, 9};
  // The length counts hex digits, not bytes: 4 digits become the 2 bytes 0xab and 0x09, and out[2]
  // keeps its 9.
  EXPECT_EQ(_tej_net_set_hex_key(out, "aB09", 4), 0);
  EXPECT_EQ(out[0], 0xab);
  EXPECT_EQ(out[1], 0x09);
  EXPECT_EQ(out[2], 9) << "nothing written past the converted bytes";
  EXPECT_EQ(_tej_net_set_hex_key(out, "0-", 2), TEJ_NET_CTL_ERROR_KEY_CHAR);
  // All three characters are valid digits, so the refusal comes from the odd count; it shares the
  // KEY_CHAR code with a bad digit.
  EXPECT_EQ(_tej_net_set_hex_key(out, "abc", 3), TEJ_NET_CTL_ERROR_KEY_CHAR) << "odd length";
  EXPECT_EQ(_tej_net_set_str_key(out, "a\nb", 3), TEJ_NET_CTL_ERROR_KEY_CHAR);
  EXPECT_EQ(_tej_net_set_str_key(out, "xyz", 3), 0);
  EXPECT_EQ(std::memcmp(out, "xyz", 3), 0);
}

// ---- Registry ----------------------------------------------------------------------

class NetCtlRegistry : public ::testing::Test {
 protected:
  // Gives each test its own folder as the host root, so registry files never carry over between
  // tests. The keystore written here holds the same default keys that load passes to build.
  void SetUp() override {
    root_ = host::peers::makeTempFolder("oxa-netctl-test-");
    ASSERT_FALSE(root_.empty());
    host::setRoot(root_);
    ASSERT_TRUE(oxa::settings::writeKeystore(host::keystore::path(), oxa::settings::defaultKeys()));
  }
  void TearDown() override { host::peers::removeTempFolder(root_); }
  // Builds a complete registry from the entries, writes it to the mapped database path and starts
  // the registry module on it. A test may call it repeatedly: each call replaces the file, so
  // entries left out of the new list are gone. A failed ASSERT in here returns from load but does
  // not stop the calling test.
  void load(const std::vector<Entry>& entries) {
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(oxa::settings::build(entries, {}, oxa::settings::defaultKeys(), bytes, &error)) << error;
    ASSERT_TRUE(oxa::settings::writeFile(host::map(TEJ_REGMGR_DB_PATH), bytes));
    ASSERT_EQ(tejRegMgrModuleStart(), 0);
  }

  // The address, proxy and MTU keys of one device set with recognisable values.
  static void addDeviceSet(std::vector<Entry>& e, bool wireless) {
    const TejNetCtlDeviceKeys& k = wireless ? TEJ_NET_CTL_REG_WIRELESS : TEJ_NET_CTL_REG_WIRED;
    const std::string tag = wireless ? "wl" : "wd";
    e.push_back(Entry::integer(k.mtu, wireless ? 1400 : 1500));
    e.push_back(Entry::integer(k.ipConfig, 1));
    e.push_back(Entry::string(k.dhcpHostName, "host-" + tag, 256));
    e.push_back(Entry::string(k.pppoeAuthName, "user-" + tag, 128));
    e.push_back(Entry::string(k.pppoePassword, "pass-" + tag, 128));
    e.push_back(Entry::string(k.ipAddress, wireless ? "10.1.0.2" : "10.2.0.2", 16));
    e.push_back(Entry::string(k.netmask, "255.255.0.0", 16));
    e.push_back(Entry::string(k.defaultRoute, "10.0.0.1", 16));
    e.push_back(Entry::integer(k.dnsMode, 1));
    e.push_back(Entry::string(k.primaryDns, "8.8.8.8", 16));
    e.push_back(Entry::string(k.secondaryDns, "8.8.4.4", 16));
    e.push_back(Entry::integer(k.httpProxy, 1));
    e.push_back(Entry::string(k.proxyServer, "proxy-" + tag, 256));
    // 0x13880 is 80000, more than 16 bits can hold. If the value were cut to a port's width on the
    // way, the record would show 0x3880.
    e.push_back(Entry::integer(k.proxyPort, 0x13880));  // high bits kept in the record
  }

  std::string root_;
};

TEST_F(NetCtlRegistry, WiredRecordStillReadsTheSingleSsid) {
  std::vector<Entry> e = {Entry::integer(TEJ_NET_CTL_REG_WIFI_MODE, 0), Entry::integer(TEJ_NET_CTL_REG_DEVICE, 0),
                          Entry::string(TEJ_NET_CTL_REG_SSID, "cafe", 33), Entry::integer(TEJ_NET_CTL_REG_SECURITY, 1),
                          Entry::string(TEJ_NET_CTL_REG_WEP_KEY, "abcde", 27)};
  addDeviceSet(e, false);
  // The wireless set is present too, so the wired values checked below prove that the device entry
  // chooses the key set, not just that some set was found.
  addDeviceSet(e, true);
  load(e);
  TejNetCtlSettings s;
  // Fills the record with non-zero bytes first, so the zero members checked at the end must have
  // been cleared by the read.
  std::memset(&s, 0x5a, sizeof s);
  ASSERT_EQ(_tej_net_ctl_get_setting_registry(&s), 0);
  EXPECT_EQ(s.device, 0u);
  EXPECT_STREQ(s.ssid, "cafe");
  EXPECT_EQ(s.security, 1u);
  // Security 1 makes the reader take the WEP key entry, even for a wired device that will not use
  // it.
  EXPECT_STREQ(s.key, "abcde");
  EXPECT_EQ(s.mtu, 1500u);
  EXPECT_EQ(s.ipConfig, 1u);
  EXPECT_STREQ(s.dhcpHostName, "host-wd");
  EXPECT_STREQ(s.pppoeAuthName, "user-wd");
  EXPECT_STREQ(s.pppoePassword, "pass-wd");
  EXPECT_STREQ(s.ipAddress, "10.2.0.2");
  EXPECT_STREQ(s.netmask, "255.255.0.0");
  EXPECT_STREQ(s.defaultRoute, "10.0.0.1");
  EXPECT_EQ(s.dnsMode, 1u);
  EXPECT_STREQ(s.primaryDns, "8.8.8.8");
  EXPECT_STREQ(s.secondaryDns, "8.8.4.4");
  EXPECT_EQ(s.httpProxy, 1u);
  EXPECT_STREQ(s.proxyServer, "proxy-wd");
  EXPECT_EQ(s.proxyPort, 0x13880u);
  EXPECT_EQ(s.joinOption, 0);
  EXPECT_EQ(s.joinData1.data, nullptr);
  EXPECT_EQ(s.aoss[0].ssid[0], 0) << "record cleared before reading";
  EXPECT_EQ(_tej_net_ctl_check_setting(&s), 0);
}

TEST_F(NetCtlRegistry, WirelessWpaAndAossRecords) {
  // Later steps of the test replace entries by index, so the order matters: e[0] has to stay the
  // Wi-Fi mode.
  std::vector<Entry> e = {Entry::integer(TEJ_NET_CTL_REG_WIFI_MODE, 0), Entry::integer(TEJ_NET_CTL_REG_DEVICE, 1),
                          Entry::string(TEJ_NET_CTL_REG_SSID, "home", 33), Entry::integer(TEJ_NET_CTL_REG_SECURITY, 2),
                          Entry::string(TEJ_NET_CTL_REG_WPA_KEY, hexText(64), 65)};
  addDeviceSet(e, true);
  load(e);
  TejNetCtlSettings s;
  ASSERT_EQ(_tej_net_ctl_get_setting_registry(&s), 0);
  // The array converts to a string up to its NUL, so this also checks that 64 digits and a
  // terminator fit the 65-byte field.
  EXPECT_EQ(s.key, hexText(64));
  EXPECT_EQ(s.mtu, 1400u);
  EXPECT_STREQ(s.ipAddress, "10.1.0.2");
  EXPECT_EQ(_tej_net_ctl_check_setting(&s), 0);
  TejNetCtlPreparedKey key{};
  ASSERT_EQ(_tej_net_ctl_set_wifi_setting(&s, &key), 0);
  // A key that came from the registry goes through the same preparation: 64 digits become 32 raw
  // bytes.
  EXPECT_EQ(key.length, 32u);
  EXPECT_EQ(key.raw, 1);

  // AOSS: the four pairs are read (pair 4 first); the single SSID is not.
  e[0] = Entry::integer(TEJ_NET_CTL_REG_WIFI_MODE, 1);
  e.push_back(Entry::string(TEJ_NET_CTL_REG_AOSS_SSID[3], "p4", 33));
  e.push_back(Entry::string(TEJ_NET_CTL_REG_AOSS_KEY[3], "aes-passphrase", 65));
  e.push_back(Entry::string(TEJ_NET_CTL_REG_AOSS_SSID[2], "p3", 33));
  e.push_back(Entry::string(TEJ_NET_CTL_REG_AOSS_KEY[2], "tkip-passphrase", 65));
  e.push_back(Entry::string(TEJ_NET_CTL_REG_AOSS_SSID[1], "p2", 33));
  e.push_back(Entry::string(TEJ_NET_CTL_REG_AOSS_KEY[1], hexText(26), 27));
  e.push_back(Entry::string(TEJ_NET_CTL_REG_AOSS_SSID[0], "p1", 33));
  e.push_back(Entry::string(TEJ_NET_CTL_REG_AOSS_KEY[0], "12345", 27));
  load(e);
  ASSERT_EQ(_tej_net_ctl_get_setting_registry(&s), 0);
  EXPECT_EQ(s.ssid[0], 0);
  EXPECT_STREQ(s.aoss[0].ssid, "p1");
  EXPECT_STREQ(s.aoss[0].key, "12345");
  EXPECT_STREQ(s.aoss[1].key, hexText(26).c_str());
  EXPECT_STREQ(s.aoss[2].ssid, "p3");
  EXPECT_STREQ(s.aoss[3].key, "aes-passphrase");
  EXPECT_EQ(_tej_net_ctl_check_setting(&s), 0);
}

TEST_F(NetCtlRegistry, ReadFailuresAndSecurityWithoutKey) {
  // Security 4 in mode 0: no key is read, the check refuses the empty key.
  std::vector<Entry> e = {Entry::integer(TEJ_NET_CTL_REG_WIFI_MODE, 0), Entry::integer(TEJ_NET_CTL_REG_DEVICE, 1),
                          Entry::string(TEJ_NET_CTL_REG_SSID, "home", 33), Entry::integer(TEJ_NET_CTL_REG_SECURITY, 4)};
  addDeviceSet(e, true);
  load(e);
  TejNetCtlSettings s;
  // The read succeeds without any key entry: fetching the record and judging it are separate
  // steps, and a caller has to run the check before using the values.
  ASSERT_EQ(_tej_net_ctl_get_setting_registry(&s), 0);
  EXPECT_EQ(_tej_net_ctl_check_setting(&s), TEJ_NET_CTL_ERROR_KEY_LENGTH);

  // A WEP key stored longer than 27 bytes fails the read; so does a missing key.
  e[3] = Entry::integer(TEJ_NET_CTL_REG_SECURITY, 1);
  // The text has just 5 characters; it is the stored size of 40 that exceeds the 27 bytes
  // available and makes the read fail.
  e.push_back(Entry::string(TEJ_NET_CTL_REG_WEP_KEY, "abcde", 40));
  load(e);
  EXPECT_NE(_tej_net_ctl_get_setting_registry(&s), 0);
  // Removes the WEP key again while security stays 1, so the reader looks for an entry that no
  // longer exists.
  e.pop_back();
  load(e);
  EXPECT_NE(_tej_net_ctl_get_setting_registry(&s), 0);

  // Device 7: nothing read beyond the Wi-Fi part, then refused by the check.
  load({Entry::integer(TEJ_NET_CTL_REG_WIFI_MODE, 5), Entry::integer(TEJ_NET_CTL_REG_DEVICE, 7)});
  ASSERT_EQ(_tej_net_ctl_get_setting_registry(&s), 0);
  EXPECT_EQ(s.device, 7u);
  EXPECT_EQ(_tej_net_ctl_check_setting(&s), TEJ_NET_CTL_ERROR_DEVICE);
}

// Stored texts that fill their fields arrive terminated (the registry cuts them by one
// character), so every text of the record ends within its field.
TEST_F(NetCtlRegistry, TextsThatFillTheirFields) {
  std::vector<Entry> e = {Entry::integer(TEJ_NET_CTL_REG_WIFI_MODE, 0),
                          Entry::integer(TEJ_NET_CTL_REG_DEVICE, 1),
                          Entry::string(TEJ_NET_CTL_REG_SSID, std::string(33, 's'), 33),
                          Entry::integer(TEJ_NET_CTL_REG_SECURITY, 2),
                          Entry::string(TEJ_NET_CTL_REG_WPA_KEY, std::string(65, 'k'), 65)};
  addDeviceSet(e, true);
  // Replaces the host name in place, because addDeviceSet has already added an entry under that
  // key. The new text takes up all 256 bytes of its size.
  for (Entry& x : e)
    if (x.key == TEJ_NET_CTL_REG_WIRELESS.dhcpHostName) x = Entry::string(x.key, std::string(256, 'h'), 256);
  load(e);
  TejNetCtlSettings s;
  ASSERT_EQ(_tej_net_ctl_get_setting_registry(&s), 0);
  EXPECT_EQ(std::string(s.ssid), std::string(32, 's'));
  EXPECT_EQ(std::string(s.dhcpHostName), std::string(255, 'h'));
  // Cutting 65 characters to 64 moves the key from no valid length to the length reserved for hex
  // digits, and 'k' is not one. Hence the check below reports KEY_CHAR, not KEY_LENGTH.
  EXPECT_EQ(std::string(s.key), std::string(64, 'k'));
  EXPECT_EQ(_tej_net_ctl_check_setting(&s), TEJ_NET_CTL_ERROR_KEY_CHAR) << "64 characters must be hexadecimal";
}

TEST_F(NetCtlRegistry, NetworkUseFlag) {
  struct {
    int32_t a, b;
    // 1 when both stored values are non-zero, otherwise 0. The pair -1 and 2 shows that negative
    // values count as set and that the result is normalised: a bitwise AND would give 2.
    uint32_t expected;
  } const cases[] = {{1, 1, 1}, {1, 0, 0}, {0, 5, 0}, {-1, 2, 1}};
  for (const auto& c : cases) {
    load({Entry::integer(TEJ_NET_CTL_REG_NET_FLAG_1, c.a), Entry::integer(TEJ_NET_CTL_REG_NET_FLAG_2, c.b)});
    uint32_t flag = 77;
    ASSERT_EQ(_tej_net_ctl_get_net_flag_registry(&flag), 0);
    EXPECT_EQ(flag, c.expected) << c.a << "," << c.b;
  }
  // The second entry is missing, so the read fails. The 77 preset below must survive, which means
  // nothing is stored before both values have been read.
  load({Entry::integer(TEJ_NET_CTL_REG_NET_FLAG_1, 1)});
  uint32_t flag = 77;
  EXPECT_NE(_tej_net_ctl_get_net_flag_registry(&flag), 0);
  EXPECT_EQ(flag, 77u) << "a failed read leaves the flag alone";
}

// ---- Porting layers ----------------------------------------------------------------

// Starts the connection controller's layer on the manual clock; stops it at the end.
class NetCtlPorting : public ::testing::Test {
 protected:
  void SetUp() override {
    // Switched to manual before the layer starts and back after it has stopped, so the layer
    // spends its whole life on one clock.
    host::clock::setManual(true);
    ASSERT_EQ(_tej_net_ctl_porting_init(), 0);
  }
  void TearDown() override {
    _tej_net_ctl_porting_term();
    host::clock::setManual(false);
  }
};

TEST_F(NetCtlPorting, SlotsAreTwoAndDeletedSlotsStayTaken) {
  int32_t a = 0, b = 0, c = 0;
  // Creation returns 1 on success, unlike the other calls, which return 0; the id comes back
  // through the pointer. Ids count up from 1.
  EXPECT_EQ(tejNcCreateEventFlag(&a, "TejNetCtlInet"), 1);
  EXPECT_EQ(tejNcCreateEventFlag(&b, "TejNetCtlInet6-with-a-long-name"), 1);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(tejNcCreateEventFlag(&c, "third"), -1);
  EXPECT_EQ(tejNcDeleteEventFlag(a), 0);
  EXPECT_EQ(tejNcDeleteEventFlag(a), 0) << "unknown id";
  EXPECT_EQ(tejNcSetEventFlag(a, 1), -1) << "deleted id";
  EXPECT_EQ(tejNcCreateEventFlag(&c, "again"), -1) << "deleted slot not handed out";
  // Stopping and restarting the layer is what frees deleted slots: the next flag gets id 1 again.
  ASSERT_EQ(_tej_net_ctl_porting_term(), 0);
  ASSERT_EQ(_tej_net_ctl_porting_init(), 0);
  EXPECT_EQ(tejNcCreateEventFlag(&c, "again"), 1);
  EXPECT_EQ(c, 1);
  EXPECT_EQ(_tej_net_ctl_porting_init(), -1) << "already running";
}

TEST_F(NetCtlPorting, SetClearPoll) {
  int32_t id = 0;
  ASSERT_EQ(tejNcCreateEventFlag(&id, "f"), 1);
  uint64_t result = 0xdead;
  EXPECT_EQ(tejNcPollEventFlag(id, 0x3, &result), -1);
  EXPECT_EQ(result, 0xdeadu) << "no match leaves the result untouched";
  EXPECT_EQ(tejNcSetEventFlag(id, 0x1 | 0x4 | (1ull << 63)), 0);
  // The argument is the mask of bits to keep, not the bits to remove: ~0x4 drops 0x4 and leaves
  // 0x1 and bit 63 set.
  EXPECT_EQ(tejNcClearEventFlag(id, ~0x4ull), 0);
  // Any overlap is a match. The mask 0x7 meets only 0x1, so that is returned and cleared, while
  // bit 63 lies outside the mask and stays for the poll further down.
  EXPECT_EQ(tejNcPollEventFlag(id, 0x7, &result), 0);
  EXPECT_EQ(result, 0x1u) << "0x4 was cleared";
  EXPECT_EQ(tejNcPollEventFlag(id, 0x7, &result), -1) << "taken bits are cleared";
  EXPECT_EQ(tejNcPollEventFlag(id, 1ull << 63, &result), 0);
  EXPECT_EQ(result, 1ull << 63);
  EXPECT_EQ(tejNcSetEventFlag(99, 1), -1);
  EXPECT_EQ(tejNcClearEventFlag(0, 0), -1);
  EXPECT_EQ(tejNcPollEventFlag(3, 1, &result), -1);
  uint32_t timeout = 1000;
  // An id that was never created fails at once. On the manual clock nobody advances the time here,
  // so a wait that went to sleep would hang the test.
  EXPECT_EQ(tejNcWaitEventFlag(5, 1, &result, &timeout), -1);

  // The two layers are separate: the same id names a different flag.
  ASSERT_EQ(_tej_net_apctl_porting_init(), 0);
  int32_t nacId = 0;
  ASSERT_EQ(tejNacCreateEventFlag(&nacId, "TejNetApctl"), 1);
  EXPECT_EQ(nacId, id);
  ASSERT_EQ(tejNacSetEventFlag(nacId, 0x200), 0);
  EXPECT_EQ(tejNcPollEventFlag(id, 0x200, &result), -1);
  EXPECT_EQ(tejNacPollEventFlag(nacId, 0x200, &result), 0);
  EXPECT_EQ(result, 0x200u);
  EXPECT_EQ(_tej_net_apctl_porting_term(), 0);
}

// Uses no fixture, so the layer has not been started here. Every call, including deletion, returns
// -1; on a running layer, deleting an id that is already gone returns 0.
TEST(NetCtlPortingStopped, CallsOnAStoppedLayerFail) {
  int32_t id = 0;
  uint64_t result = 5;
  EXPECT_EQ(tejNacCreateEventFlag(&id, "x"), -1);
  EXPECT_EQ(tejNacSetEventFlag(1, 1), -1);
  EXPECT_EQ(tejNacClearEventFlag(1, 0), -1);
  EXPECT_EQ(tejNacPollEventFlag(1, 1, &result), -1);
  EXPECT_EQ(tejNacWaitEventFlag(1, 1, &result, nullptr), -1);
  EXPECT_EQ(tejNacDeleteEventFlag(1), -1);
  EXPECT_EQ(result, 5u);
}

TEST_F(NetCtlPorting, TimedWaitOnTheManualClock) {
  int32_t id = 0;
  ASSERT_EQ(tejNcCreateEventFlag(&id, "f"), 1);
  // Bits already set are taken at once.
  ASSERT_EQ(tejNcSetEventFlag(id, 0x12), 0);
  uint64_t result = 0;
  const uint32_t timeout = 100000;
  EXPECT_EQ(tejNcWaitEventFlag(id, 0x2, &result, &timeout), 0);
  EXPECT_EQ(result, 0x2u);

  // Nothing matches: the wait ends when the clock passes its time-out, empty.
  std::atomic<bool> done{false};
  uint64_t waited = 0xff;
  // Start values that no correct outcome produces. A time-out returns 0 with an empty result, so a
  // caller tells it from a match by the bits, not by the return code.
  int32_t rc = -5;
  std::thread waiter([&] {
    rc = tejNcWaitEventFlag(id, 0x1, &waited, &timeout);
    done = true;
  });
  // Without this the clock could move before the waiter had worked out its deadline, which would
  // then lie 100000 after the new time and never be reached.
  ASSERT_TRUE(host::clock::waitForSleepers(1));  // the waiter has taken its deadline
  host::clock::advanceUs(99999);
  // Parked again on the moved clock: it has seen the time and waits on.
  ASSERT_TRUE(host::clock::waitForSleepers(1)) << "woke before its time-out";
  EXPECT_FALSE(done) << "woke before its time-out";
  host::clock::advanceUs(1);
  // rc and waited are plain variables written by the other thread; joining it first makes reading
  // them here well defined.
  waiter.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(waited, 0u);
  EXPECT_EQ(tejNcPollEventFlag(id, 0x10, &result), 0) << "other bits stay";
}

TEST_F(NetCtlPorting, SeveralWaitersEachTakeTheirBits) {
  int32_t a = 0, b = 0;
  ASSERT_EQ(tejNcCreateEventFlag(&a, "a"), 1);
  ASSERT_EQ(tejNcCreateEventFlag(&b, "b"), 1);
  // Three waiters without time limit: two on flag a with different bits, one on b.
  uint64_t r1 = 0, r2 = 0, r3 = 0;
  std::atomic<int> finished{0};
  std::thread w1([&] { EXPECT_EQ(tejNcWaitEventFlag(a, 0x1, &r1, nullptr), 0); ++finished; });
  const uint32_t zero = 0;  // 0 also means no limit
  std::thread w2([&] { EXPECT_EQ(tejNcWaitEventFlag(a, 0x2, &r2, &zero), 0); ++finished; });
  std::thread w3([&] { EXPECT_EQ(tejNcWaitEventFlag(b, 0x1, &r3, nullptr), 0); ++finished; });
  ASSERT_TRUE(host::clock::waitForSleepers(3));
  // Ten seconds pass for waiters given either no time-out pointer or a time-out of 0. All three
  // must still be asleep afterwards.
  host::clock::advanceUs(10'000'000);
  ASSERT_TRUE(host::clock::waitForSleepers(3)) << "a wait without limit ended with the clock";
  EXPECT_EQ(finished, 0);
  // One set on b wakes only b's waiter even though a's waiters sleep too.
  ASSERT_EQ(tejNcSetEventFlag(b, 0x1), 0);
  w3.join();
  EXPECT_EQ(r3, 0x1u);
  ASSERT_EQ(tejNcSetEventFlag(a, 0x2), 0);
  w2.join();
  EXPECT_EQ(r2, 0x2u);
  // Sets one bit more than w1 asked for. It receives 0x1 alone, and the unclaimed 0x8 stays set
  // for the final poll with a full mask.
  ASSERT_EQ(tejNcSetEventFlag(a, 0x1 | 0x8), 0);
  w1.join();
  EXPECT_EQ(r1, 0x1u);
  uint64_t rest = 0;
  EXPECT_EQ(tejNcPollEventFlag(a, ~0ull, &rest), 0);
  EXPECT_EQ(rest, 0x8u);
}

TEST_F(NetCtlPorting, OneBitGoesToOneOfTwoWaiters) {
  int32_t id = 0;
  ASSERT_EQ(tejNcCreateEventFlag(&id, "f"), 1);
  std::atomic<int> got{0};
  auto wait = [&] {
    uint64_t r = 0;
    const uint32_t t = 500000;
    EXPECT_EQ(tejNcWaitEventFlag(id, 0x4, &r, &t), 0);
    // The wait returns 0 for a match and for a time-out alike, so the count goes by the bits
    // received.
    if (r == 0x4) ++got;
  };
  std::thread w1(wait), w2(wait);
  ASSERT_TRUE(host::clock::waitForSleepers(2));
  ASSERT_EQ(tejNcSetEventFlag(id, 0x4), 0);
  // One waiter takes the bit and leaves; the other waits on for its time-out.
  ASSERT_TRUE(oxa::test::eventually([&] { return got == 1; }));
  ASSERT_TRUE(host::clock::waitForSleepers(1));
  host::clock::advanceUs(500000);
  w1.join();
  w2.join();
  EXPECT_EQ(got, 1);
}

// The wait has no limit, so deletion is what must end it. The waiter gets -1 and its result keeps
// the preset 0x77, which sets this apart from a time-out with its 0 and empty result.
TEST_F(NetCtlPorting, DeletingAFlagReleasesItsWaiter) {
  int32_t id = 0;
  ASSERT_EQ(tejNcCreateEventFlag(&id, "f"), 1);
  int32_t rc = 0;
  uint64_t r = 0x77;
  std::thread w([&] { rc = tejNcWaitEventFlag(id, 0x1, &r, nullptr); });
  ASSERT_TRUE(host::clock::waitForSleepers(1));
  ASSERT_EQ(tejNcDeleteEventFlag(id), 0);
  w.join();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(r, 0x77u);
}

TEST_F(NetCtlPorting, Semaphores) {
  TejNcSema sema;
  ASSERT_EQ(tejNcCreateSema(&sema), 0);
  // A new semaphore starts at zero, so a poll fails until something is posted. Posts add up: of
  // the two below, the poll takes one and the wait takes the other without sleeping.
  EXPECT_EQ(tejNcPollSema(&sema), -1);
  EXPECT_EQ(tejNcSignalSema(&sema), 0);
  EXPECT_EQ(tejNcSignalSema(&sema), 0);
  EXPECT_EQ(tejNcPollSema(&sema), 0);
  const uint32_t timeout = 2'000'000;
  EXPECT_EQ(tejNcWaitSema(&sema, &timeout), 0);
  EXPECT_EQ(tejNcPollSema(&sema), -1) << "both posts taken";

  // A time-out is a success; the wait lasts exactly until the clock passes it.
  std::atomic<bool> done{false};
  std::thread w([&] {
    EXPECT_EQ(tejNcWaitSema(&sema, &timeout), 0);
    done = true;
  });
  ASSERT_TRUE(host::clock::waitForSleepers(1));
  // One microsecond short of the 2,000,000 limit; the single step further down then reaches it
  // exactly.
  host::clock::advanceUs(1'999'999);
  ASSERT_TRUE(host::clock::waitForSleepers(1)) << "woke before its time-out";
  EXPECT_FALSE(done);
  host::clock::advanceUs(1);
  w.join();

  // Without a limit the wait ends only with a post.
  std::thread w2([&] { EXPECT_EQ(tejNacWaitSema(&sema, nullptr), 0); });
  ASSERT_TRUE(host::clock::waitForSleepers(1));
  host::clock::advanceUs(60'000'000);
  ASSERT_EQ(tejNacSignalSema(&sema), 0);
  w2.join();
  // The waiter consumed the post that woke it, so the count is back at zero.
  EXPECT_EQ(tejNcPollSema(&sema), -1);
  EXPECT_EQ(tejNcDeleteSema(&sema), 0);
}

TEST_F(NetCtlPorting, ClockAndWrappers) {
  const uint64_t t0 = tejNcGetSystemTimeWide();
  host::clock::advanceUs(1'000'001);
  EXPECT_EQ(tejNcGetSystemTimeWide() - t0, 1'000'001u);
  // Exact equality of two separate readings holds because the manual clock stands still between
  // the calls.
  EXPECT_EQ(tejNacRtcGetAccumulativeTime(), tejNcGetSystemTimeWide());

  TejPthreadMutex m = nullptr;
  ASSERT_EQ(tejNcPthreadMutexInit(&m, "TejNetCtlInt"), 0);
  ASSERT_EQ(tejNcPthreadMutexLock(&m), 0);
  // Each lock by the owner needs its own unlock, hence the two unlocks before the mutex is
  // destroyed.
  EXPECT_EQ(tejNcPthreadMutexLock(&m), 0) << "recursive";
  EXPECT_EQ(tejNcPthreadMutexUnlock(&m), 0);
  EXPECT_EQ(tejNcPthreadMutexUnlock(&m), 0);
  EXPECT_EQ(tejNacPthreadMutexDestroy(&m), 0);

  TejPthreadAttr attr = nullptr;
  ASSERT_EQ(tejNacPthreadAttrInit(&attr), 0);
  EXPECT_EQ(tejNacPthreadAttrSetstacksize(&attr, 32768 * 4), 0);
  TejPthread thread{};
  static int value = 0;
  // Follows one pointer through the wrappers: &value is passed as the thread's argument, handed to
  // the exit call and must come back from the join. The lambda needs no return statement because
  // the exit call ends the thread.
  ASSERT_EQ(tejNacPthreadCreate(&thread, &attr, [](void* arg) -> void* { tejNcPthreadExit(arg); }, &value,
                                "TejNetApctl"),
            0);
  void* out = nullptr;
  EXPECT_EQ(tejNacPthreadJoin(thread, &out), 0);
  EXPECT_EQ(out, &value);
  EXPECT_EQ(tejNacPthreadAttrDestroy(&attr), 0);
}

}  // namespace
