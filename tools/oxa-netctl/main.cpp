// oxa-netctl [--timeout SECONDS] [--once]
//
// Starts the connection controller in this process on the host root named by
// OXA_HOST_ROOT (its partitions mounted as the service process mounts them, its lock
// held), asks for a connection with the settings of the host root's registry (with
// automatic retry, or a single attempt with --once), prints every state change as
// it comes, and once the address is obtained or the time-out (default 30 s) has passed
// prints what a person needs to see why the network is or is not up, one item a line:
// the state, the interface, the address items, the DNS servers, the link and wireless
// items, the proxy, the network-use flag and the last error. Items that do not apply
// show "-" and the controller's code. Result codes are printed with their names,
// "0x80412181 (CTL_NOT_INITIALIZED)" (the number alone where no list has it). Exits 0
// when the address was obtained, else 1.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "host/host_root.h"
#include "host/path.h"
#include "net/net.h"
#include "net/netctl.h"
#include "platform/registry.h"
#include "result_names/result_names.h"
#include "tool_cli/cli.h"

namespace {

std::atomic<int32_t> gLastError{0};
std::atomic<bool> gEnded{false};  // an attempt fell back to disconnected

// A result code with its name, the network library's first.
std::string code(int32_t rc) { return oxa::results::describe(rc, oxa::results::net); }

const char* stateName(int32_t s) {
  static const char* const kNames[] = {"disconnected", "connecting", "ipobtaining", "ipobtained"};
  return s >= 0 && s <= 3 ? kNames[s] : "unknown";
}

void onChange(int32_t from, int32_t to, int32_t event, int32_t error, int32_t, int32_t) {
  if (event == TEJ_NET_CTL_EVENT_ERROR) gLastError = error;
  if (to == TEJ_NET_CTL_STATE_DISCONNECTED && event != TEJ_NET_CTL_EVENT_SCAN_DONE) gEnded = true;
  std::printf("transition: %s -> %s event %d error %s\n", stateName(from), stateName(to), event,
              code(error).c_str());
  std::fflush(stdout);
}

void missing(const char* name, int32_t rc) { std::printf("%s: - (%s)\n", name, code(rc).c_str()); }

// Prints one information item; kind: 't' text, 'u' u32, 'b' byte, 'm' 6-byte address,
// 'p' u16, 'n' name table of a u32.
void item(const char* name, int32_t code, char kind, const char* const* names = nullptr, uint32_t count = 0) {
  uint8_t buf[256] = {};
  const int32_t rc = tejNetCtlGetInfoDak(code, buf);
  if (rc != 0) return missing(name, rc);
  uint32_t v = 0;
  std::memcpy(&v, buf, 4);
  switch (kind) {
    case 't':
      buf[sizeof buf - 1] = 0;
      std::printf("%s: %s\n", name, reinterpret_cast<char*>(buf));
      break;
    case 'b':
      std::printf("%s: %u\n", name, buf[0]);
      break;
    case 'p':
      std::printf("%s: %u\n", name, static_cast<unsigned>(buf[0] | (buf[1] << 8)));
      break;
    case 'm':
      std::printf("%s: %02x:%02x:%02x:%02x:%02x:%02x\n", name, buf[0], buf[1], buf[2], buf[3], buf[4], buf[5]);
      break;
    case 'n':
      std::printf("%s: %s\n", name, v < count ? names[v] : std::to_string(v).c_str());
      break;
    default:
      std::printf("%s: %d\n", name, static_cast<int32_t>(v));
      break;
  }
}

void report() {
  int32_t state = -1;
  tejNetCtlGetStateDak(&state);
  std::printf("state: %s (%d)\n", stateName(state), state);
  static const char* const kDevice[] = {"wired (eth0)", "wireless (wlan0)"};
  static const char* const kIpConfig[] = {"dhcp", "static", "pppoe"};
  static const char* const kOnOff[] = {"off", "on"};
  static const char* const kLink[] = {"down", "up"};
  static const char* const kSecurity[] = {"none",          "wep",           "wpa/wpa2-psk", "wpa-psk-tkip",
                                          "wpa-psk-aes",   "wpa2-psk-tkip", "wpa2-psk-aes", "other"};
  item("device", TEJ_NET_CTL_INFO_DEVICE, 'n', kDevice, 2);
  item("ip-config", TEJ_NET_CTL_INFO_IP_CONFIG, 'n', kIpConfig, 3);
  item("link", TEJ_NET_CTL_INFO_LINK, 'n', kLink, 2);
  item("mac", TEJ_NET_CTL_INFO_ETHER_ADDR, 'm');
  item("mtu", TEJ_NET_CTL_INFO_MTU, 'u');
  item("address", TEJ_NET_CTL_INFO_IP_ADDRESS, 't');
  item("netmask", TEJ_NET_CTL_INFO_NETMASK, 't');
  item("gateway", TEJ_NET_CTL_INFO_DEFAULT_ROUTE, 't');
  item("dns1", TEJ_NET_CTL_INFO_PRIMARY_DNS, 't');
  item("dns2", TEJ_NET_CTL_INFO_SECONDARY_DNS, 't');
  item("dhcp-hostname", TEJ_NET_CTL_INFO_DHCP_HOSTNAME, 't');
  item("ssid", TEJ_NET_CTL_INFO_SSID, 't');
  item("bssid", TEJ_NET_CTL_INFO_BSSID, 'm');
  item("security", TEJ_NET_CTL_INFO_WIFI_SECURITY, 'n', kSecurity, 8);
  item("channel", TEJ_NET_CTL_INFO_CHANNEL, 'b');
  item("signal", TEJ_NET_CTL_INFO_RSSI, 'u');
  item("proxy", TEJ_NET_CTL_INFO_HTTP_PROXY, 'n', kOnOff, 2);
  item("proxy-server", TEJ_NET_CTL_INFO_PROXY_SERVER, 't');
  item("proxy-port", TEJ_NET_CTL_INFO_PROXY_PORT, 'p');
  uint32_t flag = 0;
  const int32_t rc = tejNetCtlGetNetFlagIntDak(&flag);
  if (rc == 0) {
    std::printf("network-use: %s\n", kOnOff[flag ? 1 : 0]);
  } else {
    missing("network-use", rc);
  }
  std::printf("last-error: %s\n", code(gLastError.load()).c_str());
}

constexpr char kUsage[] =
    "usage: oxa-netctl [--timeout SECONDS] [--once]\n";

int usage() { return oxa::cli::badUsage(kUsage); }

}  // namespace

int main(int argc, char** argv) {
  oxa::cli::helpOnRequest(argc, argv, kUsage);
  int timeout = 30;
  bool once = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
      char* end = nullptr;
      timeout = static_cast<int>(std::strtol(argv[++i], &end, 10));
      if (!end || *end || timeout <= 0) return usage();
    } else if (std::strcmp(argv[i], "--once") == 0) {
      once = true;
    } else {
      return usage();
    }
  }
  // The file system of the service process on the host root, with its lock, before any
  // thread starts: the registry is read from the settings partition mounted on "/user".
  if (!host::hostroot::openForTool("oxa-netctl", host::root().c_str())) return 1;
  if (const int32_t rc = tejRegMgrModuleStart(); rc != 0) {
    missing("registry", rc);
  }
  int32_t rc = tejNetInit();
  if (rc < 0) {
    missing("network library", rc);
    return 1;
  }
  rc = tejNetCtlInitDak(32768, 20, 32768, 20, nullptr);
  if (rc != 0) {
    missing("controller", rc);
    return 1;
  }
  int32_t id = 0;
  tejNetCtlRegisterCallbackDak(onChange, 0, &id);
  rc = once ? tejNetCtlConnectDak() : tejNetCtlConnectWithRetryDak();
  if (rc != 0) missing("connect request", rc);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  int32_t state = 0;
  while (rc == 0 && std::chrono::steady_clock::now() < end) {
    tejNetCtlGetStateDak(&state);
    if (state == TEJ_NET_CTL_STATE_IPOBTAINED || (once && gEnded)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  tejNetCtlUnregisterCallbackDak(id);
  report();
  tejNetCtlTermDak();
  return state == TEJ_NET_CTL_STATE_IPOBTAINED ? 0 : 1;
}
