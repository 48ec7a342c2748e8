// The DHCP client with automatic addressing: one unit per interface, all served by one
// thread ("TejNetDhcp") with one UDP socket, one ARP socket and one epoll set.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "dhcp_common.h"
#include "net/config.h"
#include "net/dhcp.h"
#include "net/dns.h"

namespace {

// DHCP's value for a time that does not end. set_lease_timeouts() arms no timer for such a lease,
// and set_leasetimes() accepts it for T1 or T2 although it is not below the lease time.
constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr int kSocketLevel = 0xFFFF;
constexpr int kIpLevel = 0;
constexpr int kSockArp = 7;
using host::net::ioc::kArpSendRequest;
// The interface-alias record: the name, then three 16-byte address slots.
constexpr size_t kArpRecordSize = 16 + 3 * 16;
static_assert(kArpRecordSize == host::net::ioc::paramLength(kArpSendRequest));
constexpr uint32_t kAutoNet = 0xA9FE0000u;  // 169.254.0.0
constexpr uint32_t kAutoMask = 0xFFFF0000u;
constexpr int kDiscoverBudgetStart = 15;
constexpr int kDiscoverBudgetLost = 3;
constexpr int kAutoProbes = 2;  // after the first one
constexpr char kDefaultVendor[] = "ZUK";

// What a server offered or acknowledged, addresses in host order and times in seconds. It is a
// working copy: the values in force are Unit's cur* fields and `bound`, filled from here once the
// address has passed its ARP check or a renewal has been acknowledged.
struct Lease {
  uint32_t addr, mask, router, dns1, dns2, serverId, lease, t1, t2;
};

// One interface's client. Two state machines run side by side in it: `state` for the DHCP exchange
// and `autoState` for the 169.254 address. They meet in enable_dhcp(), where a lease can displace
// the automatic address. Timers carry a pointer to the unit, so all of them must be cancelled
// before it is freed.
struct Unit {
  Unit* next;
  Unit* prev;
  int ifNumber;
  int hostLen;    // with the NUL, 0 when empty
  int vendorLen;  // with the NUL, 0 when none is sent
  // Current configuration (host order).
  uint32_t curAddr, curMask, curRouter, curDns1, curDns2;
  // The candidate while probing, the interface's own additional address once claimed; host order.
  uint32_t autoAddr, autoMask;
  uint8_t mac[6];
  uint32_t kernelIndex;
  TejNetDhcpCallback callback;
  void* callbackArg;
  TejNetDhcpStartParam param;
  uint32_t state;
  uint32_t autoState;
  // Shared by three uses that follow each other: the wait before the next DISCOVER, the REQUEST
  // retransmission and the lease expiry. Cancel it before arming it for another use, or the old
  // routine still fires.
  dhcp_timer* tMain;
  dhcp_timer* tT1;
  dhcp_timer* tT2;
  // Runs while an acknowledged address is being checked by ARP. Being non-null also marks that
  // check as under way, so further ACKs and NAKs are ignored until it ends.
  dhcp_timer* tArp;
  dhcp_timer* tAuto;
  Lease lease;
  // Ties replies to this unit. It differs between units, because dhcp_recv() finds the unit by it
  // together with the interface index.
  uint32_t xid;
  // Times and server of the lease in force. A non-zero serverId also means there is a lease to
  // release; dhcp_init() clears it.
  struct {
    uint32_t serverId, lease, t1, t2;
  } bound;
  bool rtxActive;
  int rtxAttempt;
  int discoverBudget;
  int t1Count;
  int t2Count;
  int autoProbesLeft;
  // Set when this unit added the multicast route, whether for the lease or for the automatic
  // address. The route is removed by address, so it has to go before curAddr or autoAddr changes.
  bool mrouteInstalled;
};

// State shared by the API callers and the service thread, guarded by svc.lock. The module exists
// from the first unit's start until the last unit's stop.
struct Module {
  dhcp_service svc;
  Unit* head;
  Unit* tail;
  int32_t udp;
  int32_t arp;
  TejPthread thread;
  TejNetThreadParam threadParam;
};

Module gMod = {{}, nullptr, nullptr, -1, -1, {}, {}};

TejNetInAddr inAddr(uint32_t hostOrder) { return TejNetInAddr{tejNetHtonl(hostOrder)}; }

void wakeThread() { dhcp_wake(&gMod.svc); }

// The routine gets the bare unit pointer. Keep the returned handle in the matching Unit field so
// that cancel() can reach it, and have the routine null that field when it runs, since the timer
// has then fired.
dhcp_timer* arm(Unit* u, void (*routine)(void*), uint64_t ms) {
  return dhcp_timeout(&gMod.svc.timers, routine, u, ms, wakeThread);
}

void cancel(dhcp_timer*& t) { t = dhcp_timecan(&gMod.svc.timers, t); }

void raise(Unit* u, int event, int32_t error) { dhcp_callback(&gMod.svc, u->callback, u->callbackArg, event, error); }

uint32_t get_new_xid() {
  for (;;) {
    const uint32_t x = libnet_get_random();
    // Zero is skipped because it is the xid of a unit that has not drawn one yet: its memory
    // starts cleared.
    if (x == 0) continue;
    bool used = false;
    for (Unit* u = gMod.head; u; u = u->next) used = used || u->xid == x;
    if (!used) return x;
  }
}

uint32_t classfulMask(uint32_t addr) {
  if ((addr >> 30) == 3) return 0xFFFFFF00u;
  if ((addr >> 30) == 2) return 0xFFFF0000u;
  return 0xFF000000u;
}

// Whether a lease can be used: an address a host may hold, neither the subnet's broadcast
// nor its network address, and a router (when given) inside the leased subnet and not
// the address itself.
bool usableLease(uint32_t addr, uint32_t mask, uint32_t router) {
  if (addr == 0 || addr == 0xFFFFFFFFu) return false;
  if ((addr >> 28) == 0xE) return false;   // multicast
  if ((addr >> 24) == 127) return false;   // loopback
  // Changes the local copy alone. The caller's mask stays 0, so an ACK can still supply one that
  // the offer lacked.
  if (mask == 0) mask = classfulMask(addr);
  if ((addr | mask) == 0xFFFFFFFFu) return false;  // the subnet's broadcast
  // The network address (a /31 or /32 has none of its own).
  if (mask < 0xFFFFFFFEu && (addr & ~mask) == 0) return false;
  if (router != 0 && ((router & mask) != (addr & mask) || router == addr)) return false;
  return true;
}

// ---- Sending ---------------------------------------------------------------------------

struct Outgoing {
  uint8_t type;
  uint32_t xid;
  uint32_t ciaddr;
  uint32_t dest;
  uint32_t requested;  // option 50 when non-zero
  uint32_t serverId;   // option 54 when non-zero
  bool paramList;      // option 55
};

// Out of the unit's interface to port 67 of dest; dropped when the interface cannot be set.
void udp_snd(Unit* u, const uint8_t* data, int len, uint32_t dest) {
  if (dhcp_set_out_interface(gMod.udp, u->kernelIndex) >= 0) dhcp_send_to(gMod.udp, data, len, dest, kDhcpServerPort);
}

// Builds and sends one client message. Nothing is reported when the buffer or the interface is not
// available: for DISCOVER and REQUEST the timers armed by the callers cause another attempt.
void dhcp_snd_msg(Unit* u, const Outgoing& o) {
  if (o.dest == 0) return;  // nowhere to send it
  dhcp_mbuf* mb = dhcp_mb_alloc(nullptr, kDhcpMaxMessage);
  if (!mb) return;
  dhcp_writer w;
  dhcp_write_header(&w, mb->begin, 1, o.xid, 0, o.ciaddr, 0, 0, u->mac);
  dhcp_put_u8(&w, 53, o.type);
  if (o.requested) dhcp_put_u32(&w, 50, o.requested);
  if (o.serverId) dhcp_put_u32(&w, 54, o.serverId);
  if (o.paramList) {
    // Subnet mask, router, domain name and DNS servers.
    static const uint8_t kParams[] = {1, 3, 15, 6};
    dhcp_put_option(&w, 55, kParams, sizeof kParams);
  }
  // The client identifier: hardware type 1 (Ethernet) followed by the MAC. Servers key leases on
  // it, so it must be the same in each message of a unit.
  uint8_t clientId[7] = {1};
  std::memcpy(clientId + 1, u->mac, 6);
  dhcp_put_option(&w, 61, clientId, sizeof clientId);
  if (u->hostLen) dhcp_put_option(&w, 12, u->param.hostName, u->hostLen);
  if (u->vendorLen) dhcp_put_option(&w, 60, u->param.vendorClass, u->vendorLen);
  const int len = dhcp_finish(&w, 300);
  mb->end = mb->begin + len;
  udp_snd(u, mb->begin, len, o.dest);
  dhcp_mb_free(mb);
}

// One ARP request out of the unit's interface.
void arp_snd_request(Unit* u, uint32_t sender, uint32_t target) {
  uint8_t rec[kArpRecordSize] = {};
  // At most 15 characters are copied into the zeroed 16-byte name, which keeps it terminated.
  std::strncpy(reinterpret_cast<char*>(rec), tejNetGetIfName(u->ifNumber), 15);
  const uint32_t s = tejNetHtonl(sender);
  const uint32_t t = tejNetHtonl(target);
  // The address slots start at 16, 32 and 48, and the IPv4 address sits 4 bytes into a slot, hence
  // 20 for the sender and 36 for the target. Both are stored in network order.
  std::memcpy(rec + 20, &s, 4);
  std::memcpy(rec + 36, &t, 4);
  tejNetIoctl(gMod.arp, kArpSendRequest, rec);
}

// ---- Configuration ---------------------------------------------------------------------

void writeDns(uint32_t primaryNet, uint32_t secondaryNet) {
  const TejNetDnsServers servers{{primaryNet}, {secondaryNet}};
  tejNetSetDnsInfoToKernel(&servers, 0);
}

void setZeroAddress(Unit* u) {
  const TejNetInAddr zero{0};
  const TejNetInAddr all{0xFFFFFFFFu};
  tejNetConfigSetIfaddr(u->ifNumber, &zero, &all, &zero);
}

// Takes back what the lease configured: its multicast route, the address, and unless the
// unit leaves them alone the default route and the DNS servers.
void removeLeaseConfig(Unit* u) {
  if (u->mrouteInstalled && u->curAddr) {
    const TejNetInAddr a = inAddr(u->curAddr);
    tejNetConfigDelMRoute(&a);
    u->mrouteInstalled = false;
  }
  tejNetConfigDelIfaddr(u->ifNumber);
  if (!(u->param.flags & TEJ_NET_DHCP_FLAG_AUTOIP_ONLY)) setZeroAddress(u);
  if (!(u->param.flags & TEJ_NET_DHCP_FLAG_KEEP_ROUTE_DNS)) {
    if (u->curRouter) tejNetConfigDelDefaultRoute();
    writeDns(0, 0);
  }
}

void start_autoip(Unit* u);
void dhcp_init(Unit* u);

// A configuration step failed: it is reported, what was done is taken back, and the unit
// looks for a lease again.
void configurationFailed(Unit* u, int32_t error) {
  removeLeaseConfig(u);
  std::printf("[LIBNET] dhcp: configuring the lease failed (0x%x)\n", static_cast<unsigned>(error));
  std::fflush(stdout);
  raise(u, TEJ_NET_DHCP_EVENT_FAILURE, error);
  // The state was BOUND until here. Without this reset dhcp_init() would treat the unit as having
  // lost a lease, remove the configuration a second time and raise a second failure event.
  u->state = TEJ_NET_DHCP_STATE_INIT;
  u->discoverBudget = kDiscoverBudgetLost;
  dhcp_init(u);
}

// Configures the bound lease; false when a step failed (already reported).
bool enable_dhcp(Unit* u) {
  raise(u, TEJ_NET_DHCP_EVENT_CONFIGURING, 0);
  if (!(u->param.flags & TEJ_NET_DHCP_FLAG_AUTOIP_PARALLEL)) {
    if (u->autoState == TEJ_NET_AUTOIP_STATE_CLAIMED) {
      // The automatic address goes before the lease address is set. Its multicast route was added
      // with autoAddr and has to be removed with it, which frees mrouteInstalled for the lease's
      // own route.
      tejNetConfigDelIfaddr(u->ifNumber);
      if (u->mrouteInstalled) {
        const TejNetInAddr a = inAddr(u->autoAddr);
        tejNetConfigDelMRoute(&a);
        u->mrouteInstalled = false;
      }
      u->autoState = TEJ_NET_AUTOIP_STATE_HANDED_OVER;
    } else if (u->autoState == TEJ_NET_AUTOIP_STATE_PROBING) {
      // The lease wins: the probing candidate is never claimed beside it.
      cancel(u->tAuto);
      u->autoState = TEJ_NET_AUTOIP_STATE_HANDED_OVER;
    }
  }
  const TejNetInAddr addr = inAddr(u->curAddr);
  const TejNetInAddr mask = inAddr(u->curMask);
  const TejNetInAddr bcast = inAddr(u->curAddr | ~u->curMask);
  int32_t r = tejNetConfigSetIfaddr(u->ifNumber, &addr, &bcast, &mask);
  if (r < 0) {
    configurationFailed(u, r);
    return false;
  }
  if (!(u->param.flags & TEJ_NET_DHCP_FLAG_KEEP_ROUTE_DNS)) {
    if (u->curRouter) {
      const TejNetInAddr gw = inAddr(u->curRouter);
      r = tejNetConfigSetDefaultRoute(&gw);
      if (r < 0) {
        configurationFailed(u, r);
        return false;
      }
    }
    TejNetDnsServers servers{};
    if (u->param.flags & TEJ_NET_DHCP_FLAG_OWN_DNS) {
      // The caller's own servers are passed on without byte swapping, while those of the lease are
      // held in host order and converted.
      servers = {{u->param.primaryDns}, {u->param.secondaryDns}};
    } else {
      servers = {inAddr(u->curDns1), inAddr(u->curDns2)};
    }
    r = tejNetSetDnsInfoToKernel(&servers, 0);
    if (r < 0) {
      configurationFailed(u, r);
      return false;
    }
    if (!u->mrouteInstalled) {
      // Unlike the steps above, a failure here does not fail the lease. The flag stays false, so
      // no later step tries to remove a route that was not added.
      if (tejNetConfigAddMRoute(&addr) >= 0) u->mrouteInstalled = true;
    }
  }
  raise(u, TEJ_NET_DHCP_EVENT_BOUND, 0);
  return true;
}

// ---- Timers of the lease ---------------------------------------------------------------

void leaseExpired(void* arg) {
  auto* u = static_cast<Unit*>(arg);
  u->tMain = nullptr;
  dhcp_init(u);
}

// Renewing and rebinding differ in the destination alone: the leasing server or broadcast. The
// address travels in ciaddr and options 50 and 54 are left out. Each request draws a new xid, so
// an answer to an earlier one no longer matches.
void sendRenewal(Unit* u, uint32_t dest) {
  u->xid = get_new_xid();
  dhcp_snd_msg(u, {kDhcpRequest, u->xid, u->curAddr, dest, 0, 0, false});
}

void t1_expire(void* arg) {
  auto* u = static_cast<Unit*>(arg);
  u->tT1 = nullptr;
  u->state = TEJ_NET_DHCP_STATE_RENEWING;
  if (u->bound.serverId == 0) return;
  raise(u, TEJ_NET_DHCP_EVENT_RENEWING, 0);
  sendRenewal(u, u->bound.serverId);
  // One repeat, halfway to T2. With T1 = 1800 and T2 = 3150 the requests go out at 1800 s and 2475
  // s. Testing t1 < t2 first keeps the unsigned subtraction from wrapping.
  if (u->t1Count++ == 0 && u->bound.t1 < u->bound.t2) {
    u->tT1 = arm(u, t1_expire, uint64_t{(u->bound.t2 - u->bound.t1) / 2} * 1000);
  }
}

void t2_expire(void* arg) {
  auto* u = static_cast<Unit*>(arg);
  u->tT2 = nullptr;
  // A pending T1 repeat would put the unit back into RENEWING after rebinding has begun.
  cancel(u->tT1);
  u->state = TEJ_NET_DHCP_STATE_REBINDING;
  raise(u, TEJ_NET_DHCP_EVENT_REBINDING, 0);
  sendRenewal(u, 0xFFFFFFFFu);
  // One repeat, halfway to the end of the lease: with T2 = 3150 and a lease of 3600 s it comes at
  // 3375 s. After that leaseExpired() takes over.
  if (u->t2Count++ == 0 && u->bound.t2 < u->bound.lease) {
    u->tT2 = arm(u, t2_expire, uint64_t{(u->bound.lease - u->bound.t2) / 2} * 1000);
  }
}

// Starts the three lease timers afresh from `bound`, which must be filled first. All are cancelled
// before the check for an endless lease, so changing from a limited lease to an endless one leaves
// no old expiry running.
void set_lease_timeouts(Unit* u) {
  cancel(u->tMain);
  cancel(u->tT1);
  cancel(u->tT2);
  u->t1Count = 0;
  u->t2Count = 0;
  if (u->bound.lease == kInfinite) return;
  // Widened to 64 bits before the multiplication: in 32 bits, milliseconds would overflow for
  // leases longer than about 49 days.
  u->tMain = arm(u, leaseExpired, uint64_t{u->bound.lease} * 1000);
  u->tT1 = arm(u, t1_expire, uint64_t{u->bound.t1} * 1000);
  u->tT2 = arm(u, t2_expire, uint64_t{u->bound.t2} * 1000);
}

// Lease time, T1 and T2 of an ACK into the lease record; false when unusable.
bool set_leasetimes(Unit* u, const dhcp_message& m) {
  const uint32_t lease = m.hasLease ? m.lease : 0;
  const uint32_t t1Opt = m.hasT1 ? m.t1 : 0;
  const uint32_t t2Opt = m.hasT2 ? m.t2 : 0;
  // T1 defaults to half the lease. An option value not below the lease is ignored, unless it is
  // the endless one.
  const uint32_t t1 = ((t1Opt != 0 && t1Opt < lease) || t1Opt == kInfinite) ? t1Opt : lease >> 1;
  // Without options a lease of 3600 s gives T1 = 1800 and T2 = 900 * 3 + 450 = 3150, seven eighths
  // of it. Dividing before multiplying keeps the sum within 32 bits even for the largest lease.
  const uint32_t t2 = ((t2Opt > t1 && t2Opt < lease) || t2Opt == kInfinite) ? t2Opt : (lease / 4) * 3 + t1 / 4;
  // Rounding makes very short leases fail here: without options, 3 s gives T2 = 0 and is refused,
  // while 4 s gives T1 = 2 and T2 = 3. u->lease is left untouched on failure.
  if (lease == 0 || t1 == 0 || t2 == 0) return false;
  u->lease.lease = lease;
  u->lease.t1 = t1;
  u->lease.t2 = t2;
  return true;
}

// A renewal was acknowledged: the times set_leasetimes() stored replace those in force and the
// timers restart. The address stays as it is, so the interface is not configured again.
void takeExtendedLease(Unit* u) {
  u->bound.lease = u->lease.lease;
  u->bound.t1 = u->lease.t1;
  u->bound.t2 = u->lease.t2;
  set_lease_timeouts(u);
  u->state = TEJ_NET_DHCP_STATE_BOUND;
  raise(u, TEJ_NET_DHCP_EVENT_EXTENDED, 0);
}

// No other host answered for the address within the ARP wait, so the lease is taken. It must be
// copied into cur* and `bound` before enable_dhcp(), which reads the cur* fields, and
// set_lease_timeouts(), which reads `bound`.
void dhcp_arp_timeout(void* arg) {
  auto* u = static_cast<Unit*>(arg);
  u->tArp = nullptr;
  if (u->state != TEJ_NET_DHCP_STATE_REQUESTING) return;
  u->state = TEJ_NET_DHCP_STATE_BOUND;
  u->rtxActive = false;
  u->curAddr = u->lease.addr;
  u->curMask = u->lease.mask;
  u->curRouter = u->lease.router;
  u->curDns1 = u->lease.dns1;
  u->curDns2 = u->lease.dns2;
  u->bound.serverId = u->lease.serverId;
  u->bound.lease = u->lease.lease;
  u->bound.t1 = u->lease.t1;
  u->bound.t2 = u->lease.t2;
  // tMain still holds the REQUEST retransmission.
  cancel(u->tMain);
  if (enable_dhcp(u)) set_lease_timeouts(u);
}

// ---- Selecting and requesting ----------------------------------------------------------

void initTimer(void* arg) {
  auto* u = static_cast<Unit*>(arg);
  u->tMain = nullptr;
  dhcp_init(u);
}

// Sends the REQUEST and arms itself for the next one; onOffer() calls it directly for the first.
// Four are sent, and the fifth call gives up and goes back to discovery.
void dhcp_retransmit(void* arg) {
  auto* u = static_cast<Unit*>(arg);
  u->tMain = nullptr;
  if (!u->rtxActive) return;
  if (u->rtxAttempt >= 4) {
    u->rtxActive = false;
    dhcp_init(u);
    return;
  }
  dhcp_snd_msg(u, {kDhcpRequest, u->xid, 0, 0xFFFFFFFFu, u->lease.addr, u->lease.serverId, true});
  // Doubling waits with a random second either way: about 3 to 5 s, 7 to 9 s, 15 to 17 s and 31 to
  // 33 s, roughly a minute in all.
  const uint64_t delay = (uint64_t{4} << u->rtxAttempt) * 1000 - 1000 + libnet_get_random() % 2000;
  ++u->rtxAttempt;
  u->tMain = arm(u, dhcp_retransmit, delay);
}

// Broadcasts one DISCOVER, asking for lease.addr when there is one, and arms the next pass through
// dhcp_init(). With the budget used up, automatic addressing starts and the search goes on every
// 20 s, so a server that appears later is still found.
void dhcp_discover(Unit* u) {
  dhcp_snd_msg(u, {kDhcpDiscover, u->xid, 0, 0xFFFFFFFFu, u->lease.addr, 0, false});
  if (u->discoverBudget > 0) {
    --u->discoverBudget;
    u->tMain = arm(u, initTimer, 1500 + libnet_get_random() % 1000);
  } else {
    start_autoip(u);
    u->tMain = arm(u, initTimer, 20000);
  }
  u->state = TEJ_NET_DHCP_STATE_SELECTING;
}

// The common restart: after an expiry, a NAK, a conflict, a failed configuration, an unanswered
// DISCOVER or REQUEST, and for a new unit. The state on entry steers it. BOUND, RENEWING and
// REBINDING mean a lease was lost, INIT asks for a new xid, and the others keep the xid so that a
// late offer still matches.
void dhcp_init(Unit* u) {
  const bool lost = u->state == TEJ_NET_DHCP_STATE_BOUND || u->state == TEJ_NET_DHCP_STATE_RENEWING ||
                    u->state == TEJ_NET_DHCP_STATE_REBINDING;
  // Has to come before the clearing below, because it reads curAddr and curRouter to know what to
  // remove.
  if (lost) removeLeaseConfig(u);
  u->curAddr = u->curMask = u->curRouter = u->curDns1 = u->curDns2 = 0;
  std::memset(&u->lease, 0, sizeof u->lease);
  cancel(u->tMain);
  cancel(u->tT1);
  cancel(u->tT2);
  // tAuto is left alone: probing for an automatic address goes on independently of the DHCP
  // exchange.
  cancel(u->tArp);
  u->rtxActive = false;
  u->rtxAttempt = 0;
  std::memset(&u->bound, 0, sizeof u->bound);
  // Sent as the requested address of the next DISCOVER, and while it is non-zero onOffer() turns
  // down offers of other addresses.
  u->lease.addr = tejNetNtohl(u->param.previousAddr);
  if (lost) {
    u->state = TEJ_NET_DHCP_STATE_INIT;
    u->xid = get_new_xid();
    u->discoverBudget = kDiscoverBudgetLost;
    raise(u, TEJ_NET_DHCP_EVENT_FAILURE, TEJ_NET_DHCP_ERROR_LEASE_LOST);
  } else if (u->state == TEJ_NET_DHCP_STATE_INIT) {
    u->xid = get_new_xid();
  }
  if (u->param.flags & TEJ_NET_DHCP_FLAG_AUTOIP_ONLY) {
    start_autoip(u);
    return;
  }
  if (u->param.flags & TEJ_NET_DHCP_FLAG_AUTOIP_PARALLEL) start_autoip(u);
  dhcp_discover(u);
}

// Offers and ACKs need a server identifier, but a NAK without one is matched by its siaddr field
// instead. Comparing it with the chosen server keeps another server's NAK from ending the
// exchange.
bool nakFromOurServer(const Unit* u, const dhcp_message& m) {
  return m.hasServerId ? m.serverId == u->lease.serverId : m.siaddr == u->lease.serverId;
}

void onOffer(Unit* u, const dhcp_message& m) {
  if (u->lease.addr != 0 && u->lease.addr != m.yiaddr) {
    // The server will not give the address asked for. This offer is dropped and the preference
    // forgotten, so the next pass through dhcp_init() asks for no address and can accept what is
    // offered.
    u->param.previousAddr = 0;
    return;
  }
  if (!m.hasServerId) return;
  if (!usableLease(m.yiaddr, m.hasMask ? m.mask : 0, m.hasRouter ? m.router : 0)) {
    std::printf("[LIBNET] dhcp: offer of an unusable address ignored\n");
    std::fflush(stdout);
    return;
  }
  u->lease.addr = m.yiaddr;
  u->lease.mask = m.hasMask ? m.mask : 0;
  u->lease.router = m.hasRouter ? m.router : 0;
  u->lease.dns1 = m.hasDns1 ? m.dns1 : 0;
  u->lease.dns2 = m.hasDns2 ? m.dns2 : 0;
  u->lease.serverId = m.serverId;
  u->lease.lease = m.hasLease ? m.lease : 0;
  // If the REQUEST fails after this, the next discovery finds no budget left and starts automatic
  // addressing at once.
  u->discoverBudget = 0;
  cancel(u->tMain);
  u->rtxActive = true;
  u->rtxAttempt = 0;
  u->state = TEJ_NET_DHCP_STATE_REQUESTING;
  dhcp_retransmit(u);
}

// Completes the offered lease from the ACK and begins the ARP check. What the offer carried wins:
// mask, router and DNS servers are taken from the ACK just where the offer had none, and the class
// mask is the last resort.
void onRequestingAck(Unit* u, const dhcp_message& m) {
  if (u->tArp || !m.hasServerId) return;
  Lease saved = u->lease;
  if (!set_leasetimes(u, m)) return;
  if (u->lease.mask == 0 && m.hasMask) u->lease.mask = m.mask;
  if (u->lease.router == 0 && m.hasRouter) u->lease.router = m.router;
  if (u->lease.dns1 == 0 && m.hasDns1) u->lease.dns1 = m.dns1;
  if (u->lease.dns2 == 0 && m.hasDns2) u->lease.dns2 = m.dns2;
  if (u->lease.mask == 0) u->lease.mask = classfulMask(u->lease.addr);
  if (!usableLease(u->lease.addr, u->lease.mask, u->lease.router)) {
    // Puts the offer back as it was, so the running retransmission goes on with unmixed values.
    u->lease = saved;
    return;
  }
  u->lease.serverId = m.serverId;
  // curAddr is 0 in this state, which makes this a probe: it asks who holds the address without
  // claiming it. An answer within 500 ms reaches dhcp_check_arp_reply(); silence ends in
  // dhcp_arp_timeout().
  arp_snd_request(u, u->curAddr, u->lease.addr);
  u->tArp = arm(u, dhcp_arp_timeout, 500);
}

void dhcp_recv(const uint8_t* data, size_t size, uint32_t arrivalIndex) {
  dhcp_message m;
  // 2 is the BOOTP operation code of a reply, so requests from other clients are dropped here.
  if (!dhcp_parse(data, size, 2, &m)) return;
  Unit* u = gMod.head;
  while (u && !(u->xid == m.xid && u->kernelIndex == arrivalIndex)) u = u->next;
  if (!u) return;
  // A reply for another client that happens to carry our xid is not ours.
  if (std::memcmp(m.chaddr, u->mac, 6) != 0) return;
  switch (u->state) {
    case TEJ_NET_DHCP_STATE_SELECTING:
      if (m.type == kDhcpOffer) onOffer(u, m);
      break;
    case TEJ_NET_DHCP_STATE_REQUESTING:
      if (m.type == kDhcpNak && !u->tArp && nakFromOurServer(u, m)) {
        // Setting INIT makes dhcp_init() draw a new xid, so remaining replies to the refused
        // exchange no longer match. The renewal states below keep theirs, since there dhcp_init()
        // must see that a lease was lost.
        u->state = TEJ_NET_DHCP_STATE_INIT;
        dhcp_init(u);
      } else if (m.type == kDhcpAck) {
        onRequestingAck(u, m);
      }
      break;
    case TEJ_NET_DHCP_STATE_RENEWING:
    case TEJ_NET_DHCP_STATE_REBINDING:
      if (m.type == kDhcpNak) {
        if (nakFromOurServer(u, m)) dhcp_init(u);
      } else if (m.type == kDhcpAck) {
        if (u->state == TEJ_NET_DHCP_STATE_REBINDING && !m.hasServerId) break;
        if (!set_leasetimes(u, m)) break;
        if (u->state == TEJ_NET_DHCP_STATE_REBINDING) u->lease.serverId = m.serverId;
        takeExtendedLease(u);
      }
      break;
    default:
      break;
  }
}

// ---- Automatic addressing --------------------------------------------------------------

void autoip_send_request(Unit* u);
void enable_autoip(Unit* u);

// Runs one second after each probe. The first probe and kAutoProbes more make three, so an
// unchallenged candidate is claimed three seconds after the first.
void autoip_retry(void* arg) {
  auto* u = static_cast<Unit*>(arg);
  u->tAuto = nullptr;
  if (u->autoProbesLeft > 0) {
    --u->autoProbesLeft;
    autoip_send_request(u);
    return;
  }
  u->autoState = TEJ_NET_AUTOIP_STATE_CLAIMED;
  enable_autoip(u);
}

// Configures the claimed candidate as an additional address of the interface.
void enable_autoip(Unit* u) {
  raise(u, TEJ_NET_DHCP_EVENT_CONFIGURING, 0);
  const TejNetInAddr addr = inAddr(u->autoAddr);
  const TejNetInAddr mask = inAddr(u->autoMask);
  const TejNetInAddr bcast = inAddr(u->autoAddr | ~u->autoMask);
  const int32_t r = tejNetConfigAddIfaddr(u->ifNumber, &addr, &bcast, &mask);
  if (r < 0) {
    std::printf("[LIBNET] dhcp: configuring the automatic address failed (0x%x)\n", static_cast<unsigned>(r));
    std::fflush(stdout);
    // Back to IDLE, from where start_autoip() can try again.
    u->autoState = TEJ_NET_AUTOIP_STATE_IDLE;
    raise(u, TEJ_NET_DHCP_EVENT_FAILURE, r);
    return;
  }
  if (!u->mrouteInstalled) {
    if (tejNetConfigAddMRoute(&addr) >= 0) u->mrouteInstalled = true;
  }
  raise(u, (u->param.flags & TEJ_NET_DHCP_FLAG_AUTOIP_ONLY) ? TEJ_NET_DHCP_EVENT_BOUND : TEJ_NET_DHCP_EVENT_AUTOIP,
        0);
}

void autoip_send_request(Unit* u) {
  // The candidate is both sender and target, so any host that already holds it has reason to
  // answer.
  arp_snd_request(u, u->autoAddr, u->autoAddr);
  u->tAuto = arm(u, autoip_retry, 1000);
}

// Turns the low 16 bits of the seed into a 169.254 address and refills the probe count. 0 and
// 0xFFFF would be the network and broadcast addresses, so random amounts are added until another
// value comes up.
void generate_autoip_param(Unit* u, uint32_t seed) {
  u->autoProbesLeft = kAutoProbes;
  uint32_t low = seed & 0xFFFF;
  while (low == 0 || low == 0xFFFF) {
    seed += libnet_get_random();
    low = seed & 0xFFFF;
  }
  u->autoAddr = kAutoNet | low;
  u->autoMask = kAutoMask;
}

void start_autoip(Unit* u) {
  // dhcp_init() and dhcp_discover() may call this on each pass; a probe in progress or a claimed
  // address must not be disturbed.
  if (u->autoState != TEJ_NET_AUTOIP_STATE_IDLE) return;
  u->autoState = TEJ_NET_AUTOIP_STATE_PROBING;
  // Derived from the MAC, so an interface tries the same address first each time. For
  // 02:00:00:00:00:01 it is 2 + 257 * 1 = 259, or 0x0103, giving 169.254.1.3.
  const uint32_t seed =
      uint32_t{u->mac[0]} + u->mac[2] + u->mac[4] + 257 * (uint32_t{u->mac[1]} + u->mac[3] + u->mac[5]);
  generate_autoip_param(u, seed);
  autoip_send_request(u);
}

// Another host answers for the probed candidate: probing starts again with a new one.
bool autoip_check_arp_reply(Unit* u, uint32_t senderIp) {
  if (u->autoState != TEJ_NET_AUTOIP_STATE_PROBING || senderIp != u->autoAddr) return false;
  cancel(u->tAuto);
  generate_autoip_param(u, (u->autoAddr & 0xFFFF) + libnet_get_random());
  autoip_send_request(u);
  return true;
}

// Another host holds the offered address: declined, and the unit starts over.
bool dhcp_check_arp_reply(Unit* u, uint32_t senderIp) {
  if (u->state != TEJ_NET_DHCP_STATE_REQUESTING || senderIp != u->lease.addr) return false;
  cancel(u->tArp);
  cancel(u->tMain);
  // Sent before dhcp_init(), which clears the lease that holds the address and the server to name.
  dhcp_snd_msg(u, {kDhcpDecline, u->xid, 0, 0xFFFFFFFFu, u->lease.addr, u->lease.serverId, false});
  raise(u, TEJ_NET_DHCP_EVENT_FAILURE, TEJ_NET_DHCP_ERROR_ADDRESS_IN_USE);
  u->state = TEJ_NET_DHCP_STATE_INIT;
  dhcp_init(u);
  return true;
}

void arp_recv(const uint8_t* p, size_t size) {
  if (size < 28) return;
  // Ethernet, IPv4, 6-byte hardware and 4-byte protocol addresses. The operation code in bytes 6
  // and 7 is not tested, so a request from another holder of the address counts like a reply.
  if (p[0] != 0 || p[1] != 1 || p[2] != 0x08 || p[3] != 0x00 || p[4] != 6 || p[5] != 4) return;
  const uint8_t* senderMac = p + 8;
  const uint32_t senderIp =
      (uint32_t{p[14]} << 24) | (uint32_t{p[15]} << 16) | (uint32_t{p[16]} << 8) | uint32_t{p[17]};
  for (Unit* u = gMod.head; u; u = u->next) {
    // A packet carrying the unit's own MAC is its own probe, not a conflict.
    if (std::memcmp(u->mac, senderMac, 6) == 0) continue;
    if (autoip_check_arp_reply(u, senderIp) || dhcp_check_arp_reply(u, senderIp)) return;
  }
}

void handleDatagram(void*, int fd, const uint8_t* data, size_t size, uint32_t arrivalIndex) {
  if (fd == gMod.udp) {
    dhcp_recv(data, size, arrivalIndex);
  } else if (fd == gMod.arp) {
    arp_recv(data, size);
  }
}

void dhcpc_dispatch(void*) { dhcp_service_loop(&gMod.svc); }

// ---- Module set-up ---------------------------------------------------------------------

void closeModule() {
  if (gMod.svc.rbuf) dhcp_mb_free(gMod.svc.rbuf);
  dhcp_timefree(&gMod.svc.timers);
  if (gMod.svc.epoll >= 0) tejNetEpollDestroy(gMod.svc.epoll);
  if (gMod.udp >= 0) tejNetSocketClose(gMod.udp);
  if (gMod.arp >= 0) tejNetSocketClose(gMod.arp);
  dhcp_service_reset(&gMod.svc);
  gMod.head = gMod.tail = nullptr;
  gMod.udp = gMod.arp = -1;
  gMod.thread = TejPthread{};
  gMod.threadParam = TejNetThreadParam{};
}

// Opens the sockets, epoll set and buffer, then starts the thread, with the lock held. `r` carries
// the first error through: each later step is skipped once it is negative, and closeModule()
// undoes the rest.
int32_t dhcp_initialize(int ifNumber, int stackSize, int priority) {
  // Marks the epoll set as not open, so that closeModule() does not destroy id 0 when a socket
  // fails first.
  gMod.svc.epoll = -1;
  int32_t r = 0;
  gMod.udp = tejNetSocket("TejNetDhcp", TEJ_NET_AF_INET, TEJ_NET_SOCK_DGRAM, 0);
  if (gMod.udp < 0) r = gMod.udp;
  if (r >= 0) {
    gMod.arp = tejNetSocket("TejNetDhcp", TEJ_NET_AF_INET, kSockArp, 0);
    if (gMod.arp < 0) r = gMod.arp;
  }
  if (r >= 0) {
    gMod.svc.epoll = tejNetEpollCreate("TejNetDhcp", 0);
    if (gMod.svc.epoll < 0) r = gMod.svc.epoll;
  }
  if (r >= 0) {
    gMod.svc.rbuf = dhcp_mb_alloc(nullptr, kDhcpRecvBuffer);
    if (!gMod.svc.rbuf) r = TEJ_NET_DHCP_ERROR_NO_MEMORY;
  }
  if (r >= 0) r = dhcp_set_int(gMod.udp, kSocketLevel, 0x200, 1);
  if (r >= 0 && ifNumber == TEJ_NET_IF_DBG0) r = dhcp_set_int(gMod.udp, kSocketLevel, 0x8000000, 1);
  if (r >= 0) r = dhcp_bind_any(gMod.udp, kDhcpClientPort);
  if (r >= 0) r = dhcp_set_int(gMod.udp, kSocketLevel, 0x20, 1);
  if (r >= 0) {
    const uint8_t ttl = 16;
    r = tejNetSetsockopt(gMod.udp, kIpLevel, 10, &ttl, 1);
  }
  if (r >= 0) r = dhcp_set_int(gMod.udp, kSocketLevel, 0x10000, 1);
  if (r >= 0) r = dhcp_set_int(gMod.udp, kSocketLevel, 0x1201, -1);
  if (r >= 0) r = dhcp_set_int(gMod.arp, kSocketLevel, 0x1201, -1);
  if (r >= 0) r = dhcp_set_int(gMod.udp, kSocketLevel, 0x100000, 1);
  if (r >= 0) r = dhcp_set_int(gMod.udp, kIpLevel, 20, 1);
  for (int32_t s : {gMod.udp, gMod.arp}) {
    if (r < 0) break;
    TejNetEpollEvent ev{};
    ev.events = TEJ_NET_EPOLLIN;
    ev.data = static_cast<uint32_t>(s);
    r = tejNetEpollControl(gMod.svc.epoll, TEJ_NET_EPOLL_CTL_ADD, s, &ev);
  }
  if (r >= 0) {
    // The handler must be in place before the thread starts. The thread parameters live in gMod so
    // that they outlast this call.
    gMod.svc.handle = handleDatagram;
    gMod.threadParam = TejNetThreadParam{dhcpc_dispatch, nullptr, priority, stackSize, 0};
    r = libnet_thread_create(&gMod.thread, &gMod.threadParam, "TejNetDhcp");
  }
  if (r < 0) {
    closeModule();
    return r;
  }
  gMod.svc.flags.fetch_or(kDhcpModInitialized);
  return 0;
}

// Ends the thread and frees the module; called with the lock held, returns with it held.
void dhcp_finalize() {
  // The flag comes before the abort, so the loop finds it set when it wakes. The lock is let go
  // for the join because the thread may need it to finish its current pass; holding it would hang
  // both.
  gMod.svc.flags.fetch_or(kDhcpModFinishing);
  tejNetEpollAbort(gMod.svc.epoll, 0);
  dhcp_unlock(&gMod.svc);
  libnet_thread_join(gMod.thread);
  dhcp_lock(&gMod.svc);
  closeModule();
}

Unit* findUnit(int ifNumber) {
  Unit* u = gMod.head;
  while (u && u->ifNumber != ifNumber) u = u->next;
  return u;
}

int unitCount() {
  int n = 0;
  for (Unit* u = gMod.head; u; u = u->next) ++n;
  return n;
}

// Creates the lock on first use, so this has to succeed before anything calls dhcp_lock().
bool moduleReady() {
  if (!libnet_is_initialized()) return false;
  if (!gMod.svc.lock) gMod.svc.lock = libnet_module_sync(0);
  return gMod.svc.lock != nullptr;
}

// Creates the unit and takes its first step, with the lock held. A result of 0 means that the
// search has begun; the outcome arrives through the callback. The memory must start cleared, since
// dhcp_init() cancels timers and tests the state straight away.
int32_t dhclient_start(int ifNumber, TejNetDhcpCallback callback, void* arg, TejNetDhcpStartParam* param) {
  const size_t hostLen = strnlen(param->hostName, sizeof param->hostName);
  const size_t vendorLen = strnlen(param->vendorClass, sizeof param->vendorClass);
  auto* u = static_cast<Unit*>(libnet_malloc_main(sizeof(Unit), TEJ_NET_MEM_CLEAR));
  if (!u) return TEJ_NET_DHCP_ERROR_NO_MEMORY;
  if (vendorLen == 0 && !(param->flags & TEJ_NET_DHCP_FLAG_NO_VENDOR)) {
    // Written into the caller's structure, so the caller sees the default vendor class after the
    // start.
    std::memcpy(param->vendorClass, kDefaultVendor, sizeof kDefaultVendor);
  }
  u->param = *param;
  u->param.hostName[sizeof u->param.hostName - 1] = '\0';
  u->param.vendorClass[sizeof u->param.vendorClass - 1] = '\0';
  u->hostLen = hostLen ? static_cast<int>(hostLen) + 1 : 0;
  const size_t sentVendor = strnlen(u->param.vendorClass, sizeof u->param.vendorClass);
  u->vendorLen = sentVendor ? static_cast<int>(sentVendor) + 1 : 0;
  u->ifNumber = ifNumber;
  u->callback = callback;
  u->callbackArg = arg;
  u->discoverBudget = kDiscoverBudgetStart;
  const int32_t r = dhcp_get_ifinfo(ifNumber, u->mac, &u->kernelIndex);
  if (r < 0) {
    libnet_free_main(u);
    return r;
  }
  // Linked first: the xid drawn by the INIT step differs from every unit's, its own included.
  dhcp_list_append(gMod.head, gMod.tail, u);
  dhcp_init(u);
  return 0;
}

// Start and stop take the module lock that a callback already holds (and stop may join the
// thread the callback runs on): from a callback they are refused instead of hanging.
bool refusedInCallback(const char* what) {
  if (!dhcp_in_callback_here()) return false;
  std::printf("[LIBNET] dhcp: %s refused inside a callback\n", what);
  std::fflush(stdout);
  return true;
}

template <typename T, typename F>
int32_t readInfo(int ifNumber, T* out, F&& fill) {
  if (!moduleReady() || !(gMod.svc.flags & kDhcpModInitialized)) return TEJ_NET_DHCP_ERROR_NOT_STARTED;
  if (ifNumber == TEJ_NET_IF_ALL || !out) return TEJ_NET_DHCP_ERROR_INVAL;
  // A callback already runs under the lock, so taking it again would hang. This is what lets
  // callbacks query the unit although start and stop are refused there.
  const bool locked = !dhcp_in_callback_here();
  if (locked) dhcp_lock(&gMod.svc);
  int32_t r = TEJ_NET_DHCP_ERROR_NOT_STARTED;
  // Tested again under the lock, because a stop may have ended the module since the first test.
  if (gMod.svc.flags & kDhcpModInitialized) {
    Unit* u = findUnit(ifNumber);
    r = TEJ_NET_DHCP_ERROR_NO_UNIT;
    if (u) {
      fill(u, out);
      r = 0;
    }
  }
  if (locked) dhcp_unlock(&gMod.svc);
  return r;
}

int32_t dhclient_stop(int ifNumber);

}  // namespace

int32_t tejNetDhcpStart(int ifNumber, TejNetDhcpCallback callback, void* arg, int stackSize, int priority,
                        TejNetDhcpStartParam* param) {
  if (!param || refusedInCallback("start")) return TEJ_NET_DHCP_ERROR_INVAL;
  if (!moduleReady()) return TEJ_NET_ERROR_NOT_INITIALIZED;
  if (ifNumber == TEJ_NET_IF_ALL || ifNumber < 0 || ifNumber >= TEJ_NET_IF_COUNT) return TEJ_NET_DHCP_ERROR_INVAL;
  const uint32_t both = TEJ_NET_DHCP_FLAG_AUTOIP_ONLY | TEJ_NET_DHCP_FLAG_AUTOIP_PARALLEL;
  // The two modes contradict each other: automatic addressing instead of DHCP, or beside it.
  if ((param->flags & both) == both) return TEJ_NET_DHCP_ERROR_INVAL;
  // The lengths count the NUL, which is sent too. A DHCP option's length is one byte, so 254
  // characters is the longest host name; the vendor class may have 14.
  if (strnlen(param->hostName, sizeof param->hostName) + 1 > 255) return TEJ_NET_DHCP_ERROR_HOSTNAME_TOO_LONG;
  if (strnlen(param->vendorClass, sizeof param->vendorClass) + 1 > 15) return TEJ_NET_DHCP_ERROR_VENDOR_TOO_LONG;
  dhcp_lock(&gMod.svc);
  // A unit already running keeps its configuration: nothing is touched before this check.
  if ((gMod.svc.flags & kDhcpModInitialized) && findUnit(ifNumber)) {
    dhcp_unlock(&gMod.svc);
    return TEJ_NET_DHCP_ERROR_RUNNING;
  }
  if (!(param->flags & TEJ_NET_DHCP_FLAG_KEEP_ROUTE_DNS)) {
    tejNetConfigDelDefaultRoute();
    writeDns(0, 0);
  }
  int32_t r = tejNetConfigDelIfaddr(ifNumber);
  // Stack size and priority take effect just for the start that creates the module; later units
  // share its thread.
  if (r >= 0 && !(gMod.svc.flags & kDhcpModInitialized)) r = dhcp_initialize(ifNumber, stackSize, priority);
  if (r >= 0 && !(param->flags & TEJ_NET_DHCP_FLAG_AUTOIP_ONLY)) {
    const TejNetInAddr zero{0};
    const TejNetInAddr all{0xFFFFFFFFu};
    r = tejNetConfigSetIfaddr(ifNumber, &zero, &all, &zero);
  }
  if (r >= 0) r = dhclient_start(ifNumber, callback, arg, param);
  // Ends a module that has no unit to serve, as when the first unit's start failed. When
  // dhcp_initialize() itself failed the flag is not set and everything has already been closed.
  if (r < 0 && (gMod.svc.flags & kDhcpModInitialized) && !gMod.head) dhcp_finalize();
  dhcp_unlock(&gMod.svc);
  return r;
}

int32_t tejNetDhcpStop(int ifNumber) {
  if (!moduleReady() || !(gMod.svc.flags & kDhcpModInitialized)) return TEJ_NET_DHCP_ERROR_NOT_STARTED;
  if (ifNumber == TEJ_NET_IF_ALL || refusedInCallback("stop")) return TEJ_NET_DHCP_ERROR_INVAL;
  return dhclient_stop(ifNumber);
}

namespace {

// Releases the interface's lease and removes its unit (the module with the last one); the
// units left.
int32_t dhclient_stop(int ifNumber) {
  dhcp_lock(&gMod.svc);
  Unit* u = (gMod.svc.flags & kDhcpModInitialized) ? findUnit(ifNumber) : nullptr;
  if (!u) {
    dhcp_unlock(&gMod.svc);
    return (gMod.svc.flags & kDhcpModInitialized) ? TEJ_NET_DHCP_ERROR_NO_UNIT : TEJ_NET_DHCP_ERROR_NOT_STARTED;
  }
  // A non-zero server means a lease is in force. The pause gives the datagram time to leave before
  // the address is removed; the lock stays held, so other calls wait that long.
  if (!(u->param.flags & TEJ_NET_DHCP_FLAG_NO_RELEASE) && u->bound.serverId != 0) {
    dhcp_snd_msg(u, {kDhcpRelease, u->xid, u->lease.addr, u->bound.serverId, 0, u->bound.serverId, false});
    libnet_usleep(500'000);
  }
  if (u->mrouteInstalled) {
    int installed = 0;
    for (Unit* o = gMod.head; o; o = o->next) installed += o->mrouteInstalled ? 1 : 0;
    // The multicast route is removed just by the last unit that has it marked, so stopping one
    // interface does not take it from another.
    if (installed == 1) {
      // curAddr is 0 without a lease, and the route then belongs to the automatic address.
      const TejNetInAddr a = inAddr(u->curAddr ? u->curAddr : u->autoAddr);
      tejNetConfigDelMRoute(&a);
      u->mrouteInstalled = false;
    }
  }
  tejNetConfigDelIfaddr(ifNumber);
  // The claimed address was added as an additional one, so it needs a removal of its own.
  if (u->autoState == TEJ_NET_AUTOIP_STATE_CLAIMED) tejNetConfigDelIfaddr(ifNumber);
  if (!(u->param.flags & TEJ_NET_DHCP_FLAG_KEEP_ROUTE_DNS)) {
    tejNetConfigDelDefaultRoute();
    writeDns(0, 0);
  }
  // Raised while the unit is still linked, so the callback can still query it.
  raise(u, TEJ_NET_DHCP_EVENT_STOPPED, 0);
  // From here to the unlink, everything that still points to the unit is undone before its memory
  // is freed; a timer left armed would run on freed memory.
  cancel(u->tMain);
  cancel(u->tT1);
  cancel(u->tT2);
  cancel(u->tArp);
  cancel(u->tAuto);
  dhcp_list_unlink(gMod.head, gMod.tail, u);
  libnet_free_main(u);
  // Counted before dhcp_finalize(), which lets go of the lock while it joins the thread.
  const int left = unitCount();
  if (left == 0) dhcp_finalize();
  dhcp_unlock(&gMod.svc);
  return left;
}

}  // namespace

// Copies the unit's state under the lock. Address and mask come out in host order, and they are 0
// while no lease is configured.
int32_t tejNetDhcpGetInfo(int ifNumber, TejNetDhcpInfo* info) {
  return readInfo(ifNumber, info, [](Unit* u, TejNetDhcpInfo* out) {
    *out = TejNetDhcpInfo{u->state, u->bound.lease, u->bound.serverId, u->curAddr, u->curMask};
  });
}

int32_t tejNetDhcpGetAutoipInfo(int ifNumber, TejNetDhcpAutoipInfo* info) {
  return readInfo(ifNumber, info, [](Unit* u, TejNetDhcpAutoipInfo* out) {
    *out = TejNetDhcpAutoipInfo{u->autoState, u->autoAddr, u->autoMask};
  });
}

// Parses a reply as the client does (for the fuzzer): header, cookie and options.
bool libnet_dhcp_client_parse(const uint8_t* data, size_t size) {
  dhcp_message m;
  return dhcp_parse(data, size, 2, &m);
}
