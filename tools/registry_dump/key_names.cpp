/*
 * Answers lookups of 32-bit registry keys with readable names, many followed by a colon and the
 * meaning of the values. The first lookup builds one map out of the fixed list, the per-device
 * fields, the network constants and the numbered slots; later lookups only read it. Entries are
 * assigned by key, so where two sources share a key, the one added later in build wins.
 */
#include "key_names.h"

#include <iterator>
#include <string>
#include <unordered_map>

#include "net/apctl.h"
#include "netctl_settings.h"
#include "oxa_core/registration_slots.h"

namespace oxa::registry {
namespace {

// One key and its text. The pointer is not owned; the tables here fill it with string literals.
struct Named {
  uint32_t key;
  const char* name;
};

// The fixed keys read outside the network library.
constexpr Named kFixed[] = {
    {0xec5ae324, "system.software_version"},
    {0x226e56e3, "system.installed_version_number"},
    {0xc6ffa0f0, "power.usb_charging_in_standby: 0 off, 1 on"},
    {0x5c5d256d, "power.standby_accelerated_test: 0 off, 1 on"},
    {0x65676e2f, "power.standby_accelerated_test_uptime: seconds"},
    {0x226d2dc4, "clock.time_zone"},
    {0x56e7241d, "clock.summer_time: 0 off, 1 on"},
    {0xeb46e324, "clock.network_time_offset"},
    {0x51e6241d, "discovery.host_name: announced to the companion app"},
    {0x6c457da1, "discovery.wake_switch: one kind of companion wake request"},
    {0x256e2dc4, "SYSTEM_language"},
    {0x3d9d276c, "QZ_env: network-platform environment (qz production, np the run world)"},
    {0x6423f0a5, "QZ/test_patch"},
    {0x75acc47d, "QZ_debug"},
    {0x05e1f1a6, "zovi.fake_finalized"},
    {0xd45d21ea, "zovi.disc_copy_mode"},
    {0x2f447ea1, "system.product_region_code: 387 retail jp, 385 non-retail"},
    {0x2f427ca1, "updater.idu_mode: 0 off, 1 on"},
    {0x5163a41d, "updater.check_interval: seconds, 0 one day"},
    {0x642ef0a5, "updater.patch_check_cache: 0 off, 1 on"},
    {0xae9da1ee, "updater.checker_switch"},
    {0xe1a41c27, "updater.list_url"},
    {0x396d53e3, "title_update.proxy: 0 off, 1 on"},
    {0xfaa01d27, "title_update.proxy_server"},
    {0x3ee92dc4, "title_update.proxy_port"},
    {0xddfba1f0, "title_update.proxy_user"},
    {0x04a7ee53, "title_update.proxy_password"},
};

// Adds the fields of one network device under its own prefix. Both devices share the field texts
// and differ in the keys that k supplies, so a new field added here appears for wired and wireless
// alike.
void addDevice(std::unordered_map<uint32_t, std::string>& names, const char* device, const TejNetCtlDeviceKeys& k) {
  const Named fields[] = {
      {k.mtu, "mtu: 0 the default 1500"},
      {k.ipConfig, "ip_config: 0 DHCP, 1 static, 2 PPPoE"},
      {k.dhcpHostName, "dhcp_host_name"},
      {k.pppoeAuthName, "pppoe_user"},
      {k.pppoePassword, "pppoe_password"},
      {k.ipAddress, "ip_address: static"},
      {k.netmask, "netmask: static"},
      {k.defaultRoute, "default_route: static"},
      {k.dnsMode, "dns_mode: 0 automatic, 1 manual"},
      {k.primaryDns, "dns1: manual"},
      {k.secondaryDns, "dns2: manual"},
      {k.httpProxy, "http_proxy: 0 off, 1 on"},
      {k.proxyServer, "proxy_server"},
      {k.proxyPort, "proxy_port"},
  };
  // The device goes in front of the whole text, value notes included: "wired" and "mtu: 0 the
  // default 1500" become "wired.mtu: 0 the default 1500".
  for (const Named& f : fields) names[f.key] = std::string(device) + "." + f.name;
}

// Copies all names into strings owned by the map, since the prefixed and numbered ones are put
// together at run time and have no literal to point to.
std::unordered_map<uint32_t, std::string> build() {
  std::unordered_map<uint32_t, std::string> names;
  for (const Named& f : kFixed) names[f.key] = f.name;
  addDevice(names, "wired", TEJ_NET_CTL_REG_WIRED);
  addDevice(names, "wireless", TEJ_NET_CTL_REG_WIRELESS);
  // These texts already carry their full prefix, so they are stored as they stand, unlike the
  // device fields.
  const Named net[] = {
      {TEJ_NET_CTL_REG_DEVICE, "net.device: 0 wired (eth0), 1 wireless (wlan0)"},
      {TEJ_NET_CTL_REG_WIFI_MODE, "wireless.mode: 0 one SSID, 1 AOSS key set"},
      {TEJ_NET_CTL_REG_SSID, "wireless.ssid"},
      {TEJ_NET_CTL_REG_SECURITY, "wireless.security: 0 none, 1 WEP, 2 WPA/WPA2-PSK"},
      {TEJ_NET_CTL_REG_WEP_KEY, "wireless.wep_key"},
      {TEJ_NET_CTL_REG_WPA_KEY, "wireless.wpa_key"},
      {TEJ_NET_CTL_REG_NET_FLAG_1, "net.use: the network is used when this and net.switch are on"},
      {TEJ_NET_CTL_REG_NET_FLAG_2, "net.switch: also read by the companion discovery"},
      {TEJ_NET_APCTL_REG_FLAG_1, "ap.on: the access point runs when this and ap.switch are on"},
      {TEJ_NET_APCTL_REG_FLAG_2, "ap.switch: also read by the companion discovery"},
      {TEJ_NET_APCTL_REG_SSID, "ap.ssid"},
      {TEJ_NET_APCTL_REG_KEY, "ap.wpa2_passphrase"},
      {TEJ_NET_APCTL_REG_CHANNEL, "ap.channel: 0 the driver's choice"},
  };
  for (const Named& f : net) names[f.key] = f.name;
  // The SSID array sets the count for both arrays, so the key array must have at least as many
  // elements. Names count from 1: index 0 becomes "wireless.aoss1_ssid" and "wireless.aoss1_key".
  for (size_t i = 0; i < std::size(TEJ_NET_CTL_REG_AOSS_SSID); ++i) {
    names[TEJ_NET_CTL_REG_AOSS_SSID[i]] = "wireless.aoss" + std::to_string(i + 1) + "_ssid";
    names[TEJ_NET_CTL_REG_AOSS_KEY[i]] = "wireless.aoss" + std::to_string(i + 1) + "_key";
  }
  // Each slot contributes three keys under one prefix, also counted from 1, so index 0 gives
  // "discovery.slot1.code" and its companions. The loop follows the size of the slot array, and
  // added slots get names without a change here.
  for (size_t i = 0; i < std::size(discovery::kRegistrationSlots); ++i) {
    const discovery::RegistrationSlot& slot = discovery::kRegistrationSlots[i];
    const std::string prefix = "discovery.slot" + std::to_string(i + 1) + ".";
    names[slot.codeKey] = prefix + "code: registration code of a companion wake with auth-type R (0 none)";
    names[slot.userKey] = prefix + "user: local user woken for that code";
    names[slot.deviceKey] = prefix + "device: hardware address of a companion registered for auth-type C";
  }
  return names;
}

}  // namespace

// Returns null for an unknown key, which callers must check for.
const char* keyName(uint32_t key) {
  // Built once, on the first call, and not changed afterwards, so the returned pointers stay valid
  // until the map is destroyed at program exit.
  static const std::unordered_map<uint32_t, std::string> names = build();
  const auto it = names.find(key);
  return it == names.end() ? nullptr : it->second.c_str();
}

}  // namespace oxa::registry
