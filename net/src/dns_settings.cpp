// DNS server settings (the kernel's pair, an override pair, the resolv.conf reader) and
// bandwidth control.
#include <cstdio>
#include <cstring>

#include "dns_cache.h"
#include "host/path.h"
#include "libnet.h"
#include "net/config.h"
#include "net/dns.h"

namespace {

constexpr int kDnsRead = 2;
constexpr int kDnsWrite = 0x20000002;
// Kernel DNS record: primary and secondary server, flags word, 28 reserved bytes.
constexpr int kDnsRecordSize = 40;
static_assert(kDnsRecordSize == 3 * 4 + 28);

// A zero primary address means no override is set. A set pair replaces the kernel's as a whole:
// with only a primary here, the kernel's secondary is not used either.
TejNetDnsServers gOverride = {};

int32_t readKernelDns(TejNetDnsServers* out) {
  uint8_t rec[kDnsRecordSize] = {};
  const int32_t r = libnet_netcontrol(-1, kDnsRead, rec, sizeof rec);
  if (r < 0) return r;
  uint32_t flags = 0;
  std::memcpy(&out->primary.s_addr, rec, 4);
  std::memcpy(&out->secondary.s_addr, rec + 4, 4);
  std::memcpy(&flags, rec + 8, 4);
  // Bit 0 of the flags word makes this read drop the cached answers, so merely asking for the
  // servers can empty the cache.
  if (flags & 0x1) libnet_dns_cache_clear();
  return 0;
}

int32_t bandwidthCall(int kernelIndex, int code, void* rec, int size, int flags) {
  if (!rec || flags != 0) return TEJ_NET_ERROR_INVAL;
  return libnet_netcontrol(kernelIndex, code, rec, size);
}

// Turns an interface number into the kernel's index for it. An absent interface and a failed
// lookup both come back as TEJ_NET_ERROR_INVAL, so callers only test for a negative result.
int32_t interfaceIndex(int ifNumber) {
  if (ifNumber < 0 || ifNumber >= TEJ_NET_IF_COUNT) return TEJ_NET_ERROR_INVAL;
  TejNetInterfaceRecord rec;
  const int32_t found = libnet_get_if_record(ifNumber, &rec);
  if (found <= 0) return TEJ_NET_ERROR_INVAL;
  return static_cast<int32_t>(rec.index);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Reads the kernel record even when an override is set, so its cache flag still takes effect and a
// failed read is returned with *servers untouched. The result counts the servers: 0 without a
// primary, whatever the secondary holds, else 1 or 2. Takes no lock itself.
int32_t libnet_get_dns_info(TejNetDnsServers* servers) {
  TejNetDnsServers kernel{};
  const int32_t r = readKernelDns(&kernel);
  if (r < 0) return r;
  *servers = gOverride.primary.s_addr != 0 ? gOverride : kernel;
  if (servers->primary.s_addr == 0) return 0;
  return servers->secondary.s_addr != 0 ? 2 : 1;
}

int32_t tejNetGetDnsInfo(TejNetDnsServers* servers, int flags) {
  return libnet_locked([&]() -> int32_t {
    if (!servers || flags != 0) return TEJ_NET_ERROR_INVAL;
    return libnet_get_dns_info(servers);
  });
}

int32_t tejNetSetDnsInfo(const TejNetDnsServers* servers, int flags) {
  return libnet_locked([&]() -> int32_t {
    if (flags != 0) return TEJ_NET_ERROR_INVAL;
    if (!servers) {
      gOverride = {};
      return 0;
    }
    // Stored, such a pair would read as no override; a null pointer is the way to remove one.
    if (servers->primary.s_addr == 0) return TEJ_NET_ERROR_INVAL;
    gOverride = *servers;
    return 0;
  });
}

int32_t tejNetSetDnsInfoToKernel(const TejNetDnsServers* servers, int flags) {
  return libnet_locked([&]() -> int32_t {
    if (!servers || flags != 0) return TEJ_NET_ERROR_INVAL;
    uint8_t rec[kDnsRecordSize] = {};
    std::memcpy(rec, &servers->primary.s_addr, 4);
    std::memcpy(rec + 4, &servers->secondary.s_addr, 4);
    return libnet_netcontrol(-1, kDnsWrite, rec, sizeof rec);
  });
}

int32_t tejNetClearDnsCache(void* mustBeNull) {
  return libnet_locked([&]() -> int32_t {
    if (mustBeNull) return TEJ_NET_ERROR_INVAL;
    return libnet_dns_cache_clear();
  });
}

// Seeds the kernel's primary server from the first usable "nameserver" line. Lines are
// read in 64-byte pieces; only a piece that starts a line is looked at, so the tail of a
// long comment can never pass for a server line.
void ___tej_net_ctl_set_dns() {
  const std::string path = host::map("/etc/resolv.conf");
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return;
  char line[64];
  bool lineStart = true;
  while (std::fgets(line, sizeof line, f)) {
    const size_t len = std::strlen(line);
    const bool startsLine = lineStart;
    // fgets returns at most 63 characters. A line of 100 comes as 63 without a newline, then 37
    // plus the newline: the first piece clears the flag, so the second is skipped, and its newline
    // sets the flag again for the next line.
    lineStart = len > 0 && line[len - 1] == '\n';
    if (!startsLine) continue;
    if (line[0] == '#' || line[0] == ';') continue;
    // Index 10 is within the text, at worst its terminator, because ten characters matched. Asking
    // for a blank there rejects longer words that merely begin with nameserver.
    if (std::strncmp(line, "nameserver", 10) != 0 || !isBlank(line[10])) continue;
    char* value = line + 10;
    while (isBlank(*value)) ++value;
    // Cuts the value at a comment sign, blank or line end; a value left empty sends the loop on to
    // later lines.
    value[std::strcspn(value, ";# \t\n")] = '\0';
    if (*value == '\0') continue;
    TejNetDnsServers servers{};
    libnet_inet_pton(value, &servers.primary, false);
    tejNetSetDnsInfoToKernel(&servers, 0);
    break;
  }
  std::fclose(f);
}

// ---- Bandwidth control -----------------------------------------------------------------

int32_t tejNetBandwidthControlSetPolicy(TejNetBandwidthPolicy* policy, int flags) {
  // sizeof does not evaluate its operand, so a null policy gets as far as the check in
  // bandwidthCall.
  return libnet_locked([&] { return bandwidthCall(-1, 0x20000012, policy, sizeof *policy, flags); });
}

int32_t tejNetBandwidthControlGetPolicy(TejNetBandwidthPolicy* policy, int flags) {
  return libnet_locked([&] { return bandwidthCall(-1, 0x10000012, policy, sizeof *policy, flags); });
}

int32_t tejNetBandwidthControlSetDefaultParam(TejNetBandwidthDefaultParam* param, int flags) {
  return libnet_locked([&] { return bandwidthCall(-1, 0x20000025, param, sizeof *param, flags); });
}

int32_t tejNetBandwidthControlGetDefaultParam(TejNetBandwidthDefaultParam* param, int flags) {
  return libnet_locked([&] { return bandwidthCall(-1, 0x10000025, param, sizeof *param, flags); });
}

int32_t tejNetBandwidthControlSetIfParam(int ifNumber, TejNetBandwidthIfParam* param, int flags) {
  return libnet_locked([&]() -> int32_t {
    if (!param || flags != 0) return TEJ_NET_ERROR_INVAL;
    const int32_t index = interfaceIndex(ifNumber);
    if (index < 0) return index;
    return libnet_netcontrol(index, 0x20000027, param, sizeof *param);
  });
}

int32_t tejNetBandwidthControlGetIfParam(int ifNumber, TejNetBandwidthIfParam* param, int flags) {
  return libnet_locked([&]() -> int32_t {
    if (!param || flags != 0) return TEJ_NET_ERROR_INVAL;
    const int32_t index = interfaceIndex(ifNumber);
    if (index < 0) return index;
    return libnet_netcontrol(index, 0x10000027, param, sizeof *param);
  });
}

// Unlike the calls above, this neither takes the library lock nor checks its pointer; both are
// left to the caller.
int32_t libnet_bandwidth_control_get_process_list(TejNetBandwidthProcessList* list) {
  return libnet_netcontrol(-1, 0x10000026, list, sizeof *list);
}

// ---- Interface bring-up helpers ------------------------------------------------------

int32_t ___tej_net_ctl_up(int ifNumber, const TejNetInAddr* addr, const TejNetInAddr* netmask,
                          const TejNetInAddr* gateway) {
  // The order is interface, address, then route, and the first error ends the sequence with the
  // earlier steps left in effect. With a null or zero gateway no default route is set.
  int32_t r = tejNetConfigUpInterface(ifNumber);
  if (r < 0) return r;
  r = tejNetConfigSetIfaddr(ifNumber, addr, nullptr, netmask);
  if (r < 0) return r;
  if (gateway && gateway->s_addr != 0) {
    r = tejNetConfigSetDefaultRoute(gateway);
    if (r < 0) return r;
  }
  return 0;
}

// Removes the address before taking the interface down, the reverse of bringing it up. The second
// step runs whatever the first returns, and the result is 0 in either case.
int32_t ___tej_net_ctl_down(int ifNumber) {
  tejNetConfigDelIfaddr(ifNumber);
  tejNetConfigDownInterface(ifNumber);
  return 0;
}
