// The connection state machine: one thread per context runs disconnected -> connecting
// -> ipobtaining -> ipobtained, brings the interface up, joins the access point or
// waits for the wired link, obtains the address by DHCP, a static address or PPPoE,
// watches the link while connected and, in retry mode, reconnects on its own at a
// bounded pace. Every wait is sliced into steps of at most 100 ms so that interface
// events, the network-use flag and the terminate request are seen within that time.
#include <cstdio>
#include <cstring>

#include "net/config.h"
#include "net/dhcp.h"
#include "net/dns.h"
#include "net/event.h"
#include "net/pppoe.h"
#include "netctl_internal.h"

namespace {

// Event bits of the network library.
constexpr uint64_t kLibUp = 0x20000000;
constexpr uint64_t kLibDown = 0x40000000;
constexpr uint64_t kLibError = 0x04000000;
constexpr uint64_t kLibUpDown = kLibUp | kLibDown | kLibError;
constexpr uint64_t kLibLink = 0xF;

// Index of an interface in the up counts: 0 wired, 1 wireless, -1 other.
int countIndex(int ifNumber) {
  // Both per-interface arrays in NetCtl, upCount and firstUser, use this index, so a caller must
  // reject -1 before it indexes with it.
  if (ifNumber == TEJ_NET_IF_ETH0) return 0;
  if (ifNumber == TEJ_NET_IF_WLAN0) return 1;
  return -1;
}

// The context's own event bits for one interface, as opposed to the kLib bits that the library
// delivers.
struct IfBits {
  uint64_t up, down, error;
};
// Every interface other than WLAN0 gets the wired bits, so callers first make sure that the number
// is one of the two controlled ones.
IfBits ifBits(int ifNumber) {
  if (ifNumber == TEJ_NET_IF_WLAN0) return {NETCTL_EV_WLAN_UP, NETCTL_EV_WLAN_DOWN, NETCTL_EV_WLAN_ERROR};
  return {NETCTL_EV_WIRED_UP, NETCTL_EV_WIRED_DOWN, NETCTL_EV_WIRED_ERROR};
}

const TejNetDnsServers kNoDns{};
void clearDns() { tejNetSetDnsInfoToKernel(&kNoDns, 0); }

// Empty or unparsable text gives 0 and a false ok. A caller that must tell "not set" from a parsed
// zero address needs ok; the gateway and the name servers pass nullptr and take 0 as "none".
uint32_t parseAddr(const char* text, bool* ok) {
  TejNetInAddr a{};
  const bool good = text[0] && tejNetInetPton(TEJ_NET_AF_INET, text, &a) == 1;
  if (ok) *ok = good;
  return good ? a.s_addr : 0;
}

// Hands out a copy, so that an attempt works on one consistent set of settings and infoMutex is
// not held during network calls that may block.
TejNetCtlSettings settingsOf(NetCtlContext* ctx) {
  std::lock_guard<std::mutex> lock(ctx->infoMutex);
  return ctx->settings;
}

bool wireless(const TejNetCtlSettings& s) { return s.device == TEJ_NET_CTL_DEVICE_WIRELESS; }

}  // namespace

// The interface-event callback: runs on the controller thread inside its own calls of
// the library's event delivery; returns the bits that stay pending.
uint64_t _tej_net_ctl_if_event_callback(int ifNumber, uint64_t events, void* /*arg*/, void* waitRecord) {
  auto* w = static_cast<WaitRecord*>(waitRecord);
  // Without a wait record there is no one to report to, so all bits are left pending.
  if (!w) return events;
  const bool controlled = ifNumber == TEJ_NET_IF_ETH0 || ifNumber == TEJ_NET_IF_WLAN0;
  switch (w->kind) {
    case kClearAll:
      // On the two controlled interfaces the link bits are dropped as well; on others just up,
      // down and error go.
      return controlled ? events & ~(kLibUpDown | kLibLink) : events & ~kLibUpDown;
    case kClearUp:
      // A delivery can reach interfaces other than the one being cleared; their bits pass through
      // untouched.
      return ifNumber == w->ifNumber ? events & ~(kLibUp | kLibError) : events;
    case kClearDown:
      return ifNumber == w->ifNumber ? events & ~(kLibDown | kLibError) : events;
    case kWait:
      break;
  }
  NetCtlContext* ctx = w->ctx;
  // This points into the waiting caller's variable. Bits are OR-ed in, so reports of several
  // interfaces can add up during one wait.
  uint64_t& result = *w->result;
  // Bits not put into keep are consumed by this call.
  uint64_t keep = 0;
  if (events & kLibUpDown) {
    bool belongs = false;
    const IfBits b = ifBits(ifNumber);
    // The report answers this wait when the mask asks for the interface's up or down bit.
    // Otherwise it may still matter to a later wait, which the firstUser test below decides.
    if (controlled && (w->mask & (b.up | b.down))) {
      // Error is tested first: a delivery that carries both error and up counts as a failure.
      if (events & kLibError) {
        result |= b.error;
        int32_t error = 0;
        // The code is fetched for a bring-up only; a failed take-down sets the error bit and
        // leaves the stored code as it was. A scan's failure goes to scanResult so that it cannot
        // end the connection through error.
        if ((w->mask & b.up) && tejNetEventCallbackGetError(ifNumber, &error, 0) == 0 && error < 0) {
          (w->scan ? ctx->scanResult : ctx->error) = error;
        }
      } else if (events & kLibUp) {
        result |= b.up;
      } else if (events & kLibDown) {
        result |= b.down;
      }
    } else if (controlled) {
      // True when this context's family was the first to bring the interface up, so the report
      // concerns it although the current wait did not ask for it.
      belongs = netctl().firstUser[countIndex(ifNumber)].load() == ctx->family;
    }
    // Take events 0x20000001 (up plus link bit 0x1) that the wait did not ask for. If they belong
    // to the IPv4 context, a scan's wait keeps 0x20000001 and a normal wait 0x20000000; if not, a
    // scan's wait keeps 0x1 and a normal wait nothing.
    const bool inet = belongs && ctx->family == NETCTL_FAMILY_INET;
    if (w->scan) {
      keep = inet ? events : events & ~kLibUpDown;
    } else {
      keep = inet ? events & kLibUpDown : 0;
    }
  }
  // Link bits count just for the interface in use. While the context is idle ifNumber is -1, which
  // matches neither interface below.
  if (!w->scan && (events & kLibLink) && (w->mask & NETCTL_EV_LINK) && ctx->ifNumber == ifNumber) {
    if (ifNumber == TEJ_NET_IF_WLAN0) {
      // Bits 0x2 and 0x8 take precedence over 0x1: events 0x3 store
      // TEJ_NET_CTL_ERROR_WIRELESS_LOST, not the _1 code. Bit 0x4 alone reports nothing here.
      if (events & 0xA) {
        result |= NETCTL_EV_LINK;
        ctx->error = TEJ_NET_CTL_ERROR_WIRELESS_LOST;
        ctx->clear(NETCTL_FLAG_LINK_UP);
      } else if (events & 0x1) {
        result |= NETCTL_EV_LINK;
        ctx->error = TEJ_NET_CTL_ERROR_WIRELESS_LOST_1;
        ctx->clear(NETCTL_FLAG_LINK_UP);
      }
    } else if (ifNumber == TEJ_NET_IF_ETH0) {
      // The event bits merely say that something changed; whether the cable is in is read from bit
      // 0 of the link mode. If that read fails, nothing is reported.
      uint32_t mode = 0;
      if (tejNetConfigEtherGetLinkMode(TEJ_NET_IF_ETH0, &mode) >= 0) {
        // Plugging in and pulling out set the same bit. Waiters tell them apart by the code in
        // error or by NETCTL_FLAG_LINK_UP, so WIRED_UP is stored in error too although it is no
        // failure.
        result |= NETCTL_EV_LINK;
        if (mode & 0x1) {
          ctx->error = TEJ_NET_CTL_ERROR_WIRED_UP;
          ctx->set(NETCTL_FLAG_LINK_UP);
        } else {
          ctx->error = TEJ_NET_CTL_ERROR_WIRED_DOWN;
          ctx->clear(NETCTL_FLAG_LINK_UP);
        }
      }
    }
  }
  return keep;
}

namespace {

// Hands one request to the callback through the library's event delivery.
int32_t deliver(NetCtlContext* ctx, WaitKind kind, uint64_t mask, uint64_t* result, int ifNumber, bool scan,
                int timeoutUs) {
  uint64_t unused = 0;
  // The record may live on this stack frame because the callback runs inside the call below. The
  // dummy result lets the callback take the reference without a null check.
  WaitRecord w{kind, ctx, mask, result ? result : &unused, ifNumber, scan};
  return tejNetEventCallbackWaitCB(timeoutUs, &w, 0);
}

// A failed query, or one that does not return exactly one record, counts as "not up".
bool ifIsUp(int ifNumber) {
  TejNetInterfaceRecord rec;
  std::memset(&rec, 0, sizeof rec);
  return tejNetGetIfList(ifNumber, &rec, 1) == 1 && (rec.flags & TEJ_NET_IFF_UP);
}

// Waits for the interface's report (bits of mask) for at most the limit. A bring-up
// of an interface that already was in the wanted state gets no report: the caller
// skips the wait then.
uint64_t waitIfReport(NetCtlContext* ctx, uint64_t mask, bool scan) {
  uint64_t result = 0;
  const uint64_t start = tejNcGetSystemTimeWide();
  // The limit of 5,000,000 us allows about 50 slices of 100,000 us. It is tested between slices,
  // so the wait can overrun by about one slice; 0 then means that no report came.
  while (result == 0 && tejNcGetSystemTimeWide() - start < NETCTL_IF_WAIT_LIMIT_US) {
    const int32_t rc = deliver(ctx, kWait, mask, &result, -1, scan, static_cast<int>(NETCTL_WAIT_SLICE_US));
    if (rc == TEJ_NET_ERROR_NOENT) {
      // No event socket for the interface (it came after the thread started): nothing
      // will report; pace the loop on the clock instead.
      tejNetUsleep(static_cast<int>(NETCTL_WAIT_SLICE_US));
    }
  }
  return result;
}

// Brings the interface up and waits for the report. Old reports are cleared first, since a
// leftover up or error bit would end the wait before the new one arrives.
int32_t bringUp(NetCtlContext* ctx, int ifNumber, bool scan) {
  const IfBits b = ifBits(ifNumber);
  deliver(ctx, kClearUp, 0, nullptr, ifNumber, scan, 0);
  tejNcClearEventFlag(ctx->eventFlag, ~(b.up | b.error));
  // Must be read before the configuration call, which changes the very state being asked for.
  const bool wasUp = ifIsUp(ifNumber);
  if (const int32_t rc = tejNetConfigUpInterface(ifNumber); rc < 0) return rc;
  if (wasUp) return 0;
  const uint64_t result = waitIfReport(ctx, b.up | b.error, scan);
  // An error bit without a negative code does not fail the bring-up; any report at all then leads
  // to 0.
  if (result & b.error) {
    const int32_t e = scan ? ctx->scanResult.load() : ctx->error.load();
    if (e < 0) return e;
  }
  // When the wait runs out, the interface itself decides: if it is up, the missing report is
  // ignored.
  if (result == 0 && !ifIsUp(ifNumber)) return TEJ_NET_CONFIG_ERROR_UP;
  return 0;
}

// Mirror of bringUp, but without a result: a failure to go down is not passed on. The wait is
// skipped when the call fails or the interface was down already, since no report is expected then.
void bringDown(NetCtlContext* ctx, int ifNumber, bool scan) {
  const IfBits b = ifBits(ifNumber);
  deliver(ctx, kClearDown, 0, nullptr, ifNumber, scan, 0);
  tejNcClearEventFlag(ctx->eventFlag, ~(b.down | b.error));
  const bool wasUp = ifIsUp(ifNumber);
  if (tejNetConfigDownInterface(ifNumber) == 0 && wasUp) waitIfReport(ctx, b.down | b.error, scan);
}

// Stores a lease in the lease store. The store keeps nothing, so no previous address
// is ever asked for.
void recordLease(NetCtlContext* ctx) {
  TejNetDhcpInfo info{};
  tejNetDhcpGetInfo(ctx->ifNumber, &info);
}

// Called by the DHCP module, this does not change the state itself. It stores a code and sets
// event bits, and waitAddressModule on the controller thread turns them into a result.
void dhcp_cb(void* arg, int event, int32_t error) {
  auto* ctx = static_cast<NetCtlContext*>(arg);
  switch (event) {
    case TEJ_NET_DHCP_EVENT_BOUND:
      // A bound report counts only while the address is being obtained; one that comes in another
      // state must not leave a stale CONFIGURED bit behind.
      if (ctx->state.load() != TEJ_NET_CTL_STATE_IPOBTAINING) return;
      // The conflict flag comes from the CONFIGURING event below and stays set until the
      // disconnected state clears it.
      if (ctx->hooks.restart && ctx->has(NETCTL_FLAG_ADDR_CONFLICT)) ctx->hooks.restart();
      tejNcSetEventFlag(ctx->eventFlag, NETCTL_EV_CONFIGURED);
      return;
    case TEJ_NET_DHCP_EVENT_EXTENDED:
      recordLease(ctx);
      return;
    case TEJ_NET_DHCP_EVENT_FAILURE:
      // The code is stored before the bit is set, because the woken thread reads error as soon as
      // it sees the bit. The same bit announces link loss; only the code tells the two apart.
      ctx->error = error;
      tejNcSetEventFlag(ctx->eventFlag, NETCTL_EV_LINK);
      return;
    case TEJ_NET_DHCP_EVENT_CONFIGURING: {
      if (!ctx->hooks.checkIpAddrConflict) return;
      TejNetDhcpInfo info{};
      if (tejNetDhcpGetInfo(ctx->ifNumber, &info) != 0) return;
      // The lease fields are converted to network order, the form in which the static path also
      // hands addresses to this hook.
      const TejNetInAddr addr{tejNetHtonl(info.addr)};
      const TejNetInAddr mask{tejNetHtonl(info.mask)};
      uint8_t conflict = 0;
      ctx->hooks.checkIpAddrConflict(&addr, &mask, &conflict);
      if (conflict) ctx->set(NETCTL_FLAG_ADDR_CONFLICT);
      return;
    }
    default:
      return;
  }
}

// PPPoE counterpart of dhcp_cb, with the same rules: code before bit, and UP counts only in the
// ipobtaining state.
void poeclient_cb(void* arg, int32_t event, int32_t error) {
  auto* ctx = static_cast<NetCtlContext*>(arg);
  if (event == TEJ_NET_PPPOE_EVENT_FAILED) {
    ctx->error = error;
    tejNcSetEventFlag(ctx->eventFlag, NETCTL_EV_LINK);
  } else if (event == TEJ_NET_PPPOE_EVENT_UP && ctx->state.load() == TEJ_NET_CTL_STATE_IPOBTAINING) {
    tejNcSetEventFlag(ctx->eventFlag, NETCTL_EV_CONFIGURED);
  }
}

// A module's error report without a code (a PPPoE link that failed for no reason the
// platform could name): the attempt fails, with error 0, and is no link loss.
constexpr int32_t kFailedWithoutCode = 1;

// Waits until the address module reports, serving scans meanwhile; stop ends the module.
// 0 when the address is configured, else a negative code or kFailedWithoutCode.
int32_t waitAddressModule(NetCtlContext* ctx, void (*stop)(NetCtlContext*), std::atomic<bool>& running) {
  for (;;) {
    uint64_t r = 0;
    _tej_net_ctl_wait_event(ctx, NETCTL_EV_DISCONNECT | NETCTL_EV_SCAN | NETCTL_EV_LINK | NETCTL_EV_CONFIGURED |
                                     NETCTL_EV_NET_OFF,
                            false, &r);
    if (r & NETCTL_EV_SCAN) {
      netctl_serve_scan(ctx);
      // Other bits from the same wait must not be lost: 0x14 (scan and configured) becomes 0x10
      // and is still handled below.
      r &= ~NETCTL_EV_SCAN;
      if (!r) continue;
    }
    int32_t rc = 0;
    // The order sets the priority: a disconnect, then network-off, then an error each win over a
    // CONFIGURED bit that arrived in the same wait.
    if (r & NETCTL_EV_DISCONNECT) {
      rc = TEJ_NET_CTL_ERROR_ABORTED;
    } else if (r & NETCTL_EV_NET_OFF) {
      ctx->error = TEJ_NET_CTL_ERROR_NET_OFF;
      rc = TEJ_NET_CTL_ERROR_NET_OFF;
    } else if (r & NETCTL_EV_LINK) {
      rc = ctx->error;
      // For example, a PPPoE failure with error 0 becomes 1 here, so the caller cannot take it for
      // success; _tej_net_ctl_ipobtaining turns it back into 0 for listeners.
      if (rc >= 0) rc = kFailedWithoutCode;  // an error report always ends the attempt
    } else if (r & NETCTL_EV_CONFIGURED) {
      running = true;
      return 0;
    } else {
      continue;
    }
    stop(ctx);
    clearDns();
    return rc;
  }
}

void stopDhcp(NetCtlContext* ctx) { tejNetDhcpStop(ctx->ifNumber); }
// Takes a context it does not need so that it fits the stop parameter of waitAddressModule.
void stopPppoe(NetCtlContext*) { tejNetPppoeStop(TEJ_NET_IF_PPPOE0); }

int32_t _tej_net_ctl_start_dhcp(NetCtlContext* ctx, const TejNetCtlSettings& s) {
  // Empties the kernel's name servers first, so that those of an earlier connection do not stay in
  // use during this attempt.
  if (const int32_t rc = tejNetSetDnsInfoToKernel(&kNoDns, 0); rc < 0) return rc;
  TejNetDhcpStartParam p;
  std::memset(&p, 0, sizeof p);
  if (ctx->family == NETCTL_FAMILY_INET) {
    p.flags = TEJ_NET_DHCP_FLAG_NO_RELEASE;
    if (s.dnsMode == TEJ_NET_CTL_DNS_MANUAL) {
      // Servers that do not parse are passed as 0 together with the flag.
      p.flags |= TEJ_NET_DHCP_FLAG_OWN_DNS;
      p.primaryDns = parseAddr(s.primaryDns, nullptr);
      p.secondaryDns = parseAddr(s.secondaryDns, nullptr);
    }
    std::snprintf(p.hostName, sizeof p.hostName, "%.255s", s.dhcpHostName);
  }
  // If the start itself fails there is no module to stop, so the code is returned without going
  // through waitAddressModule.
  if (const int32_t rc = tejNetDhcpStart(ctx->ifNumber, dhcp_cb, ctx, 4096, ctx->priority, &p); rc < 0) return rc;
  return waitAddressModule(ctx, stopDhcp, netctl().dhcpRunning);
}

// Applies a fixed address in order: address, default route, name servers, multicast route. A
// failed address or name server call ends it; results of the two route calls are not looked at.
int32_t _tej_net_ctl_set_addr(NetCtlContext* ctx, int ifNumber, const TejNetInAddr& addr, const TejNetInAddr& mask,
                              const TejNetInAddr& gateway, const TejNetDnsServers& dns) {
  uint8_t conflict = 0;
  // The check runs before the address is set, while it is not yet our own. A conflict does not
  // stop the configuration; it leads to the restart hook once the address is in place.
  if (ctx->hooks.checkIpAddrConflict) ctx->hooks.checkIpAddrConflict(&addr, &mask, &conflict);
  if (const int32_t rc = tejNetConfigSetIfaddr(ifNumber, &addr, nullptr, &mask); rc < 0) return rc;
  if (conflict && ctx->hooks.restart) ctx->hooks.restart();
  // Without a gateway of its own this still replaces the route: the old one is deleted.
  tejNetConfigSetDefaultRoute(&gateway);
  // Without a primary server the list stays empty, as the caller has just cleared it.
  if (dns.primary.s_addr) {
    if (const int32_t rc = tejNetSetDnsInfoToKernel(&dns, 0); rc < 0) return rc;
  }
  tejNetConfigAddMRoute(&addr);
  return 0;
}

// There is no module to wait for here, so the result is known on return. The address and netmask
// must parse; gateway and name servers are optional.
int32_t _tej_net_ctl_start_static(NetCtlContext* ctx, const TejNetCtlSettings& s) {
  if (const int32_t rc = tejNetSetDnsInfoToKernel(&kNoDns, 0); rc < 0) return rc;
  bool okAddr = false;
  bool okMask = false;
  const TejNetInAddr addr{parseAddr(s.ipAddress, &okAddr)};
  const TejNetInAddr mask{parseAddr(s.netmask, &okMask)};
  if (!okAddr || !okMask) return TEJ_NET_CTL_ERROR_ADDRESS;
  const TejNetInAddr gateway{parseAddr(s.defaultRoute, nullptr)};
  TejNetDnsServers dns{};
  dns.primary.s_addr = parseAddr(s.primaryDns, nullptr);
  // A secondary server is used only along with a valid primary one.
  if (dns.primary.s_addr) dns.secondary.s_addr = parseAddr(s.secondaryDns, nullptr);
  const int32_t rc = _tej_net_ctl_set_addr(ctx, ctx->ifNumber, addr, mask, gateway, dns);
  if (rc == 0) {
    // Tells _tej_net_ctl_stop_all_submodules that there is an address and a route to remove.
    netctl().staticSet = true;
    return 0;
  }
  // Undoes a partly applied configuration, for instance when the address was set but the name
  // servers were refused. The caller still gets the original code, not that of the clean-up.
  if (tejNetConfigDelIfaddr(ctx->ifNumber) == 0) {
    netctl().staticSet = false;
    tejNetConfigDelMRoute(&addr);
    clearDns();
  }
  return rc;
}

int32_t _tej_net_ctl_start_poeclient(NetCtlContext* ctx, const TejNetCtlSettings& s) {
  if (const int32_t rc = tejNetSetDnsInfoToKernel(&kNoDns, 0); rc < 0) return rc;
  TejNetPppoeParam p;
  std::memset(&p, 0, sizeof p);
  if (s.dnsMode == TEJ_NET_CTL_DNS_MANUAL) {
    p.flags |= TEJ_NET_PPPOE_STATIC_DNS;
    p.primaryDns.s_addr = parseAddr(s.primaryDns, nullptr);
    p.secondaryDns.s_addr = parseAddr(s.secondaryDns, nullptr);
  }
  std::snprintf(p.userName, sizeof p.userName, "%.127s", s.pppoeAuthName);
  std::snprintf(p.password, sizeof p.password, "%.127s", s.pppoePassword);
  // The configured MTU applies to the PPPoE link; _tej_net_ctl_connect gives the interface beneath
  // it the default.
  p.mtu = static_cast<int32_t>(s.mtu);
  const int32_t rc =
      tejNetPppoeStart(ctx->ifNumber, TEJ_NET_IF_PPPOE0, poeclient_cb, ctx, 4096, ctx->priority, &p);
  // Wipes this block's copy of the password before the result is tested, so that it happens on
  // both paths.
  std::memset(p.password, 0, sizeof p.password);
  if (rc < 0) return rc;
  return waitAddressModule(ctx, stopPppoe, netctl().pppoeRunning);
}

// Removes whatever addressing is in place; each part is skipped if its mark is not set, so it can
// run after any kind of attempt. It needs ifNumber, so finish resets that afterwards.
void _tej_net_ctl_stop_all_submodules(NetCtlContext* ctx) {
  NetCtl& n = netctl();
  const int ifNumber = ctx->ifNumber;
  if (ifNumber < 0) return;
  if (n.staticSet && tejNetConfigDelIfaddr(ifNumber) == 0) {
    n.staticSet = false;
    const TejNetCtlSettings s = settingsOf(ctx);
    bool ok = false;
    const TejNetInAddr addr{parseAddr(s.ipAddress, &ok)};
    if (ok) tejNetConfigDelMRoute(&addr);
    clearDns();
  }
  if (n.dhcpRunning) {
    tejNetDhcpStop(ifNumber);
    clearDns();
    n.dhcpRunning = false;
  }
  if (n.pppoeRunning) {
    tejNetPppoeStop(TEJ_NET_IF_PPPOE0);
    clearDns();
    n.pppoeRunning = false;
  }
  // Runs whatever the marks say, to catch leftovers of an attempt that failed half-way. Failures
  // here are ignored.
  tejNetConfigDelIfaddr(ifNumber);
  tejNetConfigDelDefaultRoute();
  clearDns();
}

void _tej_net_ctl_get_ip_info(NetCtlContext* ctx, const TejNetCtlSettings& s) {
  // With PPPoE the address sits on the PPPoE interface, not on the wired one that carries it.
  const int ifNumber = s.ipConfig == TEJ_NET_CTL_IP_PPPOE ? TEJ_NET_IF_PPPOE0 : ctx->ifNumber.load();
  TejNetInterfaceRecord rec;
  std::memset(&rec, 0, sizeof rec);
  if (tejNetGetIfList(ifNumber, &rec, 1) < 0) return;
  uint32_t addr = 0;
  uint32_t mask = 0;
  for (const TejNetInterfaceAddress& a : rec.addrs) {
    // The first non-zero address of the interface wins; with none, address and netmask are stored
    // as 0.
    if (a.addr != 0) {
      addr = a.addr;
      mask = a.netmask;
      break;
    }
  }
  char text[TEJ_NET_CTL_INFO_TEXT_SIZE] = {};
  TejNetInAddr in{addr};
  tejNetInetNtop(TEJ_NET_AF_INET, &in, text, sizeof text);
  {
    std::lock_guard<std::mutex> lock(ctx->infoMutex);
    ctx->mtu = static_cast<uint32_t>(rec.mtu);
    ctx->addr = addr;
    ctx->netmask = mask;
    std::memcpy(ctx->addrText, text, sizeof text);
  }
  TejNetInAddr gw{};
  const int32_t g = tejNetConfigGetDefaultRoute(&gw);
  // Having no default route is a normal result and gives gateway 0; any other failure leaves the
  // gateway and name servers at their earlier values.
  if (g < 0 && g != TEJ_NET_CONFIG_ERROR_NO_DEFAULT_ROUTE) return;
  TejNetDnsServers dns{};
  const int32_t d = tejNetGetDnsInfo(&dns, 0);
  {
    // The values are published in two locked sections with the network calls outside them, so a
    // reader in between can see the new address with the old gateway.
    std::lock_guard<std::mutex> lock(ctx->infoMutex);
    ctx->gateway = g == 1 ? gw.s_addr : 0;
    if (d >= 0) {
      ctx->dns1 = dns.primary.s_addr;
      ctx->dns2 = dns.secondary.s_addr;
    }
  }
  if (s.ipConfig == TEJ_NET_CTL_IP_DHCP) recordLease(ctx);
}

int32_t _tej_net_ctl_disconnect(NetCtlContext* ctx) {
  ctx->clear(NETCTL_FLAG_LINK_UP);
  if (wireless(settingsOf(ctx))) tejNetConfigWlanInfraLeave(TEJ_NET_IF_WLAN0);
  // While reconnecting the interface stays up and counted. _tej_net_ctl_connect skips netctl_if_up
  // in the same case, which keeps the up count balanced.
  if (ctx->has(NETCTL_FLAG_RECONNECTING)) return 0;
  const int ifNumber = ctx->ifNumber;
  if (countIndex(ifNumber) >= 0) netctl_if_down(ctx, ifNumber, false);
  return 0;
}

// Ends an attempt or a connection: the context is idle again.
void finish(NetCtlContext* ctx) {
  // Must come first: with the flag still set, _tej_net_ctl_disconnect would return early and leave
  // the interface up and counted.
  ctx->clear(NETCTL_FLAG_RECONNECTING);
  _tej_net_ctl_stop_all_submodules(ctx);
  _tej_net_ctl_disconnect(ctx);
  netctl_lock();
  ctx->set(NETCTL_FLAG_IDLE);
  netctl_unlock();
  // Comes last because both calls above read the interface number.
  ctx->ifNumber = -1;
}

// Waits with no time limit of its own for the cable. A pulled or plugged report alone does not end
// the wait; NETCTL_FLAG_LINK_UP, set by the interface callback, does.
int32_t waitWiredLink(NetCtlContext* ctx) {
  const uint64_t mask = ctx->family == NETCTL_FAMILY_INET
                            ? NETCTL_EV_DISCONNECT | NETCTL_EV_SCAN | NETCTL_EV_LINK | NETCTL_EV_NET_OFF
                            : NETCTL_EV_DISCONNECT | NETCTL_EV_SCAN | NETCTL_EV_LINK;
  for (;;) {
    uint64_t r = 0;
    _tej_net_ctl_wait_event(ctx, mask, false, &r);
    if (r & NETCTL_EV_SCAN) netctl_serve_scan(ctx);
    if (r & NETCTL_EV_DISCONNECT) return TEJ_NET_CTL_ERROR_ABORTED;
    if (r & NETCTL_EV_NET_OFF) {
      ctx->error = TEJ_NET_CTL_ERROR_NET_OFF;
      return TEJ_NET_CTL_ERROR_NET_OFF;
    }
    const int32_t e = ctx->error;
    if ((r & NETCTL_EV_LINK) && e != TEJ_NET_CTL_ERROR_WIRED_DOWN && e != TEJ_NET_CTL_ERROR_WIRED_UP) {
      return e < 0 ? e : 0;
    }
    if (ctx->has(NETCTL_FLAG_LINK_UP) || r == 0) return 0;
  }
}

int32_t _tej_net_ctl_connect(NetCtlContext* ctx) {
  uint32_t flag = 1;
  // Only a successful read of 0 refuses the attempt; if the flag cannot be read, the network
  // counts as allowed.
  if (_tej_net_ctl_get_net_flag_registry(&flag) == 0 && flag == 0) return TEJ_NET_CTL_ERROR_NET_OFF;
  const TejNetCtlSettings s = settingsOf(ctx);
  const int ifNumber = wireless(s) ? TEJ_NET_IF_WLAN0 : TEJ_NET_IF_ETH0;
  // Stored before the interface comes up: the callback compares link events with it, and after a
  // failed bring-up finish uses it to give back the count that netctl_if_up has taken.
  ctx->ifNumber = ifNumber;
  if (!ctx->has(NETCTL_FLAG_RECONNECTING)) {
    if (const int32_t rc = netctl_if_up(ctx, ifNumber, false); rc < 0) return rc;
  }
  // For example, a setting of 0 gives the default, and so does PPPoE with any setting, because its
  // own value goes to the PPPoE module.
  const uint32_t mtu = (s.ipConfig == TEJ_NET_CTL_IP_PPPOE || s.mtu == 0) ? TEJ_NET_CTL_MTU_DEFAULT : s.mtu;
  tejNetConfigSetIfmtu(ifNumber, static_cast<int>(mtu));
  if (ctx->family != NETCTL_FAMILY_INET) return TEJ_NET_CTL_ERROR_NOT_APPLICABLE;
  if (wireless(s)) {
    if (const int32_t rc = netctl_join(ctx); rc != 0) return rc;
    ctx->set(NETCTL_FLAG_LINK_UP);
    return 0;
  }
  if (const int32_t rc = tejNetConfigEtherPostPlugInOutEvent(ifNumber); rc < 0) return rc;
  if (const int32_t rc = waitWiredLink(ctx); rc < 0) return rc;
  ctx->set(NETCTL_FLAG_LINK_UP);
  return 0;
}

// ---- State handlers: each writes the next state and the event when it makes a choice.

bool choose(NetCtlContext* ctx, int32_t next, int32_t event) {
  ctx->nextState = next;
  ctx->event = event;
  return true;
}

// Retries less than 1,000,000 us apart are counted. After one that resets the count to 0, the next
// five (1 to 5) go at once, and from the sixth on each sleeps a second first.
void paceRetry(NetCtlContext* ctx) {
  uint64_t now = tejNcGetSystemTimeWide();
  if (now - ctx->lastRetry < 1'000'000) {
    if (++ctx->retryCount >= 6) {
      tejNetUsleep(1'000'000);
      // The time is read again so that lastRetry lies after the sleep. Otherwise the sleep itself
      // would look like a pause of a second and reset the count.
      now = tejNcGetSystemTimeWide();
    }
  } else {
    ctx->retryCount = 0;
  }
  ctx->lastRetry = now;
}

bool _tej_net_ctl_disconnected(NetCtlContext* ctx, int32_t) {
  {
    std::lock_guard<std::mutex> lock(ctx->infoMutex);
    // In this mode the access point is picked anew for each connect, so the network of the last
    // attempt is forgotten.
    if (wireless(ctx->settings) && ctx->settings.wifiMode == TEJ_NET_CTL_WIFI_MODE_AOSS) {
      std::memset(ctx->settings.ssid, 0, sizeof ctx->settings.ssid);
      ctx->settings.security = TEJ_NET_CTL_SECURITY_NONE;
    }
  }
  deliver(ctx, kClearAll, 0, nullptr, -1, false, 0);
  // Drops leftovers of the last connection. Connect, disconnect, scan and terminate bits are kept,
  // since a caller may have set them before the thread got here.
  tejNcClearEventFlag(ctx->eventFlag, ~(NETCTL_EV_LINK | NETCTL_EV_CONFIGURED | 0x40 | NETCTL_EV_NET_OFF));
  ctx->clear(NETCTL_FLAG_ADDR_OBTAINED | NETCTL_FLAG_RECONNECTING | NETCTL_FLAG_ADDR_CONFLICT);
  ctx->error = 0;
  ctx->savedError = 0;
  uint64_t r = 0;
  for (;;) {
    // In retry mode with the network on, one slice is enough to look for requests; then the next
    // attempt starts.
    const bool once = ctx->netFlag == 1 && ctx->has(NETCTL_FLAG_RETRY);
    _tej_net_ctl_wait_event(ctx, NETCTL_EV_CONNECT | NETCTL_EV_DISCONNECT | NETCTL_EV_SCAN | NETCTL_EV_TERMINATE, once,
                            &r);
    if (r & NETCTL_EV_TERMINATE) return false;
    if (r & NETCTL_EV_SCAN) {
      netctl_serve_scan(ctx);
      r &= ~NETCTL_EV_SCAN;
      if (!r) continue;
    }
    break;
  }
  // A disconnect is looked at before a connect and ends retry mode; otherwise the machine would
  // connect again by itself. It is announced even though the state stays the same.
  if (r & NETCTL_EV_DISCONNECT) {
    netctl_lock();
    ctx->clear(NETCTL_FLAG_RETRY);
    ctx->set(NETCTL_FLAG_IDLE);
    netctl_unlock();
    return choose(ctx, TEJ_NET_CTL_STATE_DISCONNECTED, TEJ_NET_CTL_EVENT_DISCONNECTED);
  }
  if (r & NETCTL_EV_CONNECT) return choose(ctx, TEJ_NET_CTL_STATE_CONNECTING, TEJ_NET_CTL_EVENT_CONNECT);
  if (ctx->netFlag == 1 && ctx->has(NETCTL_FLAG_RETRY)) {
    paceRetry(ctx);
    return choose(ctx, TEJ_NET_CTL_STATE_CONNECTING, TEJ_NET_CTL_EVENT_RETRY);
  }
  // Reached, for example, when the network was switched off: nothing is chosen and the thread
  // calls this handler again.
  return false;
}

int32_t selectAossAccessPoint(NetCtlContext* ctx) {
  netctl_lock();
  const bool busy = ctx->scanning;
  netctl_unlock();
  if (busy) return TEJ_NET_CTL_ERROR_BUSY;
  int32_t rc = TEJ_NET_CTL_ERROR_NO_AOSS_AP;
  // Only "no such access point found" is worth another scan, up to three in all; any other code
  // ends the loop at once.
  for (int attempt = 0; attempt < 3 && rc == TEJ_NET_CTL_ERROR_NO_AOSS_AP; ++attempt) {
    netctl_lock();
    // Removes the SSIDs of an earlier scan request, so that this scan does not run with them.
    std::memset(ctx->scanSsids, 0, sizeof ctx->scanSsids);
    ctx->scanCount = 0;
    netctl_unlock();
    rc = _tej_net_ctl_scan(ctx);
    if (rc == 0) rc = _tej_net_ctl_get_aoss_ap(ctx);
  }
  return rc;
}

bool _tej_net_ctl_connecting(NetCtlContext* ctx, int32_t) {
  if (ctx->family != NETCTL_FAMILY_INET) return false;
  const TejNetCtlSettings s = settingsOf(ctx);
  int32_t rc = 0;
  // A reconnect keeps the access point already selected and skips the search.
  if (wireless(s) && s.wifiMode == TEJ_NET_CTL_WIFI_MODE_AOSS && !ctx->has(NETCTL_FLAG_RECONNECTING)) {
    rc = selectAossAccessPoint(ctx);
  }
  if (rc == 0) rc = _tej_net_ctl_connect(ctx);
  if (rc == 0) {
    TejNetInterfaceRecord rec;
    std::memset(&rec, 0, sizeof rec);
    if (tejNetGetIfList(ctx->ifNumber, &rec, 1) == 1) {
      std::lock_guard<std::mutex> lock(ctx->infoMutex);
      std::memcpy(ctx->mac, rec.mac, 6);
    }
    // The address survived a link loss from the connected state, so addressing is skipped. If the
    // link was lost during addressing, the flag is not set and ipobtaining runs again.
    if (ctx->has(NETCTL_FLAG_ADDR_OBTAINED)) {
      ctx->clear(NETCTL_FLAG_RECONNECTING);
      return choose(ctx, TEJ_NET_CTL_STATE_IPOBTAINED, TEJ_NET_CTL_EVENT_LINK_UP);
    }
    return choose(ctx, TEJ_NET_CTL_STATE_IPOBTAINING, TEJ_NET_CTL_EVENT_LINK_UP);
  }
  if (rc == TEJ_NET_CTL_ERROR_ABORTED) {
    choose(ctx, TEJ_NET_CTL_STATE_DISCONNECTED, TEJ_NET_CTL_EVENT_DISCONNECTED);
  } else {
    ctx->error = rc;
    choose(ctx, TEJ_NET_CTL_STATE_DISCONNECTED, TEJ_NET_CTL_EVENT_ERROR);
  }
  // A failed reconnect reports the link loss that caused it, not the later failure: after
  // WIRELESS_LOST and a failed join, listeners find WIRELESS_LOST.
  if (ctx->has(NETCTL_FLAG_RECONNECTING)) ctx->error = ctx->savedError;
  finish(ctx);
  return true;
}

// WIRED_UP is included because a plug report during addressing also means that the link changed
// and the attempt has to start over.
bool isLinkError(int32_t e) {
  return e == TEJ_NET_CTL_ERROR_WIRED_DOWN || e == TEJ_NET_CTL_ERROR_WIRELESS_LOST ||
         e == TEJ_NET_CTL_ERROR_WIRELESS_LOST_1 || e == TEJ_NET_CTL_ERROR_WIRED_UP;
}

// Link lost while addressing or connected: back to connecting with the interface kept.
bool reconnect(NetCtlContext* ctx) {
  ctx->savedError = ctx->error;
  // Set before the disconnect, which otherwise would take the interface down.
  ctx->set(NETCTL_FLAG_RECONNECTING);
  _tej_net_ctl_disconnect(ctx);
  return choose(ctx, TEJ_NET_CTL_STATE_CONNECTING, TEJ_NET_CTL_EVENT_RECONNECT);
}

bool _tej_net_ctl_ipobtaining(NetCtlContext* ctx, int32_t) {
  const TejNetCtlSettings s = settingsOf(ctx);
  int32_t rc = 0;
  switch (s.ipConfig) {
    case TEJ_NET_CTL_IP_DHCP:
      rc = _tej_net_ctl_start_dhcp(ctx, s);
      break;
    case TEJ_NET_CTL_IP_STATIC:
      rc = _tej_net_ctl_start_static(ctx, s);
      break;
    case TEJ_NET_CTL_IP_PPPOE:
      rc = _tej_net_ctl_start_poeclient(ctx, s);
      break;
    default:
      rc = TEJ_NET_CTL_ERROR_IP_CONFIG;
      break;
  }
  if (rc == 0) {
    // Done before the state changes, so that listeners told about the new address can already read
    // it.
    _tej_net_ctl_get_ip_info(ctx, s);
    ctx->set(NETCTL_FLAG_ADDR_OBTAINED);
    ctx->clear(NETCTL_FLAG_RECONNECTING);
    return choose(ctx, TEJ_NET_CTL_STATE_IPOBTAINED, TEJ_NET_CTL_EVENT_IP_OBTAINED);
  }
  if (rc == TEJ_NET_CTL_ERROR_ABORTED) {
    choose(ctx, TEJ_NET_CTL_STATE_DISCONNECTED, TEJ_NET_CTL_EVENT_DISCONNECTED);
  } else {
    ctx->error = rc == kFailedWithoutCode ? 0 : rc;
    // Leaves without finish: the interface stays up for the new attempt.
    if (isLinkError(rc)) return reconnect(ctx);
    choose(ctx, TEJ_NET_CTL_STATE_DISCONNECTED, TEJ_NET_CTL_EVENT_ERROR);
  }
  finish(ctx);
  return true;
}

bool _tej_net_ctl_ipobtained(NetCtlContext* ctx, int32_t) {
  uint64_t r = 0;
  for (;;) {
    _tej_net_ctl_wait_event(ctx, NETCTL_EV_DISCONNECT | NETCTL_EV_SCAN | NETCTL_EV_LINK | NETCTL_EV_NET_OFF, false, &r);
    if (r & NETCTL_EV_SCAN) {
      netctl_serve_scan(ctx);
      r &= ~NETCTL_EV_SCAN;
      if (!r) continue;
    }
    break;
  }
  bool chosen = false;
  if (r & NETCTL_EV_DISCONNECT) {
    chosen = choose(ctx, TEJ_NET_CTL_STATE_DISCONNECTED, TEJ_NET_CTL_EVENT_DISCONNECTED);
  } else if (r & NETCTL_EV_NET_OFF) {
    ctx->error = TEJ_NET_CTL_ERROR_NET_OFF;
    chosen = choose(ctx, TEJ_NET_CTL_STATE_DISCONNECTED, TEJ_NET_CTL_EVENT_ERROR);
  } else if (r & NETCTL_EV_LINK) {
    const int32_t e = ctx->error;
    // Only wireless losses reconnect from here, with module and address kept. A wired change ends
    // the connection with an error event, and retry mode may then start a new one.
    if (e == TEJ_NET_CTL_ERROR_WIRELESS_LOST || e == TEJ_NET_CTL_ERROR_WIRELESS_LOST_1) return reconnect(ctx);
    chosen = choose(ctx, TEJ_NET_CTL_STATE_DISCONNECTED, TEJ_NET_CTL_EVENT_ERROR);
  }
  ctx->nextState = TEJ_NET_CTL_STATE_DISCONNECTED;
  finish(ctx);
  return chosen;
}

using Handler = bool (*)(NetCtlContext*, int32_t);
// Indexed directly by the state value without a range check, so the order must match the
// TEJ_NET_CTL_STATE constants.
constexpr Handler fsm[4] = {_tej_net_ctl_disconnected, _tej_net_ctl_connecting, _tej_net_ctl_ipobtaining,
                            _tej_net_ctl_ipobtained};

constexpr int kWatched[3] = {TEJ_NET_IF_ALL, TEJ_NET_IF_ETH0, TEJ_NET_IF_WLAN0};

}  // namespace

// Gathers bits from two sources, the context's event flag and the library's interface events. A
// result of 0 means that a single pass was asked for, or that the network came back in retry mode.
void _tej_net_ctl_wait_event(NetCtlContext* ctx, uint64_t mask, bool once, uint64_t* result) {
  *result = 0;
  // The request is remembered in a flag, so every later wait or poll that asks for it gets it at
  // once, even if the event bit is gone.
  if ((mask & NETCTL_EV_TERMINATE) && ctx->has(NETCTL_FLAG_TERMINATING)) {
    *result = NETCTL_EV_TERMINATE;
    return;
  }
  for (;;) {
    uint64_t got = 0;
    // Set anew on each turn, because the call receives it by pointer and may change it.
    uint32_t slice = NETCTL_WAIT_SLICE_US;
    if (tejNcWaitEventFlag(ctx->eventFlag, mask, &got, &slice) == 0) *result |= got;
    deliver(ctx, kWait, mask, result, -1, false, 0);
    if (*result) break;
    uint32_t flag = ctx->netFlag;
    if (_tej_net_ctl_get_net_flag_registry(&flag) == 0 && flag != ctx->netFlag) {
      ctx->netFlag = flag;
      // Any value other than 1 counts as off. This bit is reported even when the caller's mask
      // does not contain it.
      if (flag != 1) {
        *result |= NETCTL_EV_NET_OFF;
        break;
      }
      if (ctx->has(NETCTL_FLAG_RETRY)) break;
    }
    if (once) break;
  }
  if (*result & NETCTL_EV_TERMINATE) ctx->set(NETCTL_FLAG_TERMINATING);
}

// Looks at the event flag once without waiting; unlike the wait, it neither delivers interface
// events nor reads the network flag.
void _tej_net_ctl_poll_event(NetCtlContext* ctx, uint64_t mask, uint64_t* result) {
  *result = 0;
  if ((mask & NETCTL_EV_TERMINATE) && ctx->has(NETCTL_FLAG_TERMINATING)) {
    *result = NETCTL_EV_TERMINATE;
    return;
  }
  uint64_t got = 0;
  if (tejNcPollEventFlag(ctx->eventFlag, mask, &got) == 0) *result = got;
  if (*result & NETCTL_EV_TERMINATE) ctx->set(NETCTL_FLAG_TERMINATING);
}

// Counts users so that a scan and a connection can share an interface. With a connection at 1, a
// scan makes it 2 and back to 1 without touching the interface; only 0 to 1 and 1 to 0 do. The
// count is taken even if the bring-up fails, so the caller must still call netctl_if_down.
int32_t netctl_if_up(NetCtlContext* ctx, int ifNumber, bool scan) {
  const int idx = countIndex(ifNumber);
  if (idx < 0) return TEJ_NET_CTL_ERROR_DEVICE;
  NetCtl& n = netctl();
  netctl_lock();
  const bool first = n.upCount[idx]++ == 0;
  if (first) n.firstUser[idx] = ctx->family;
  // The lock is released before the bring-up, which can wait for seconds.
  netctl_unlock();
  return first ? bringUp(ctx, ifNumber, scan) : 0;
}

int32_t netctl_if_down(NetCtlContext* ctx, int ifNumber, bool scan) {
  const int idx = countIndex(ifNumber);
  if (idx < 0) return TEJ_NET_CTL_ERROR_DEVICE;
  NetCtl& n = netctl();
  netctl_lock();
  if (n.upCount[idx] == 0) {  // never counted up: nothing to take down
    netctl_unlock();
    return 0;
  }
  const bool last = --n.upCount[idx] == 0;
  // -1 equals no family, so reports that come later belong to no context.
  if (last) n.firstUser[idx] = -1;
  netctl_unlock();
  if (last) bringDown(ctx, ifNumber, scan);
  return 0;
}

void netctl_serve_scan(NetCtlContext* ctx) {
  // Stored before the callback runs, so that listeners of the scan-done event find the result; old
  // and new state are equal because a scan changes neither.
  ctx->scanResult = _tej_net_ctl_scan(ctx);
  const int32_t state = ctx->state;
  _tej_net_ctl_call_callback_with_arg(ctx, state, state, TEJ_NET_CTL_EVENT_SCAN_DONE);
}

void* _tej_net_ctl_thread(void* arg) {
  auto* ctx = static_cast<NetCtlContext*>(arg);
  uint32_t flag = 1;
  // A flag that cannot be read counts as "network on".
  if (_tej_net_ctl_get_net_flag_registry(&flag) != 0) flag = 1;
  ctx->netFlag = flag;
  int made = 0;
  for (; made < 3; ++made) {
    if (tejNetEventCallbackCreate(kWatched[made], _tej_net_ctl_if_event_callback, ctx, 0) != 0) break;
  }
  if (made == 3) {
    for (;;) {
      const int32_t state = ctx->state;
      const bool chosen = fsm[state](ctx, state);
      // The thread ends only from the disconnected state, after earlier handlers have released the
      // interface and address, and it announces nothing on the way out.
      if (state == TEJ_NET_CTL_STATE_DISCONNECTED && ctx->has(NETCTL_FLAG_TERMINATING)) break;
      if (ctx->family == NETCTL_FAMILY_INET) {
        uint64_t r = 0;
        // Catches a scan requested while the handler was busy. The state is still the old one
        // here, so the scan is announced before the transition.
        _tej_net_ctl_poll_event(ctx, NETCTL_EV_SCAN, &r);
        if (r & NETCTL_EV_SCAN) netctl_serve_scan(ctx);
      }
      // A pass that chose nothing and stays in its state announces nothing: listeners
      // never get a repeat of the previous transition.
      if (!chosen && ctx->nextState == state) continue;
      // Stored before the callbacks, so that they see the new state, and before the next handler
      // starts an address module, whose callback tests for ipobtaining.
      ctx->state = ctx->nextState;
      _tej_net_ctl_call_callback_with_arg(ctx, state, ctx->nextState, ctx->event);
    }
  } else {
    std::printf("[TejNetCtl] interface events unavailable; the controller thread stops\n");
    std::fflush(stdout);
  }
  // Releases only what was created: if the second creation failed, made is 1 and just the first
  // entry is destroyed.
  for (int i = 0; i < made; ++i) tejNetEventCallbackDestroy(kWatched[i], 0);
  return nullptr;
}
