// The DHCP server for the network the console serves as an access point: fixed 60-second
// leases, at most 16 clients, one thread ("TejNetDhcpd") with its own socket.
#include <cstdio>
#include <cstring>

#include "dhcp_common.h"
#include "net/config.h"
#include "net/dhcp.h"

namespace {

// Answers DHCP requests arriving on one interface, with all state in the single global gSrv.
// tejNetDhcpdStart opens the socket and starts the thread; each datagram then passes through
// handleDatagram to dhcpd_rcv, which finds or creates the client's record and acts on its state
// and the message type. A record reserves its address for as long as it exists, and its timer
// removes it when an offer or lease runs out. The service loop holds the lock during all of this.
// tejNetDhcpdStop ends and joins the thread before anything is released.
constexpr int kSocketLevel = 0xFFFF;
constexpr int kIpLevel = 0;
constexpr int kMaxClients = 16;
constexpr uint32_t kLeaseTime = 60;
constexpr uint64_t kOfferLifeMs = 10'000;
constexpr uint16_t kBroadcastFlag = 0x8000;

// A record starts as kNew, becomes kOffered with its first OFFER and kBound with its first ACK. It
// never steps back: it is destroyed and a later message creates a new one.
enum ClientState : uint32_t { kNew = 1, kOffered = 2, kBound = 3 };

// The links must be called next and prev for the shared list templates. The timer pointer is the
// entry that will remove this record.
struct Client {
  Client* next;
  Client* prev;
  dhcp_timer* timer;
  uint32_t state;
  uint32_t addr;  // host order
  uint32_t xid;
  uint8_t hw[6];
};

// A sock of zero or more is what marks the server as running. Addresses are converted to host
// order once at start, so subnet arithmetic works on them directly.
struct Server {
  dhcp_service svc;
  int32_t sock;
  Client* head;
  Client* tail;
  int ifNumber;
  uint32_t addr, mask, router, dns1, dns2, first;  // host order
  uint8_t mac[6];
  int count;
  int limit;
  uint32_t leaseTime;
  TejPthread thread;
  uint32_t kernelIndex;
  TejNetDhcpCallback callback;
  void* callbackArg;
  TejNetThreadParam threadParam;
};

// The values are positional, so a member added in the middle of Server shifts those after it. The
// -1 is the closed socket that lets the first start proceed.
Server gSrv = {{}, -1, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, {}, 0, 0, 0, {}, 0, nullptr, nullptr, {}};

// The wake-up routine of a timer takes no argument, so this binds it to the server's service.
void wakeThread() { dhcp_wake(&gSrv.svc); }

TejNetInAddr inAddr(uint32_t hostOrder) { return TejNetInAddr{tejNetHtonl(hostOrder)}; }

// The request's view: where replies go and what the client asked for.
struct Request {
  const dhcp_message* msg;
  // The address from the client identifier when one was sent, otherwise the one in chaddr.
  uint8_t hw[6];
  uint32_t want;
  bool broadcast;
};

// Pass firing as true only from the timer routine: dhcp_timeprocess has by then moved the entry to
// the free list, so there is nothing to cancel. The record is freed here, so c must not be used
// afterwards.
void destroy_client(Client* c, bool firing) {
  --gSrv.count;
  const TejNetInAddr a = inAddr(c->addr);
  tejNetConfigDelArp(c->hw, &a);
  dhcp_list_unlink(gSrv.head, gSrv.tail, c);
  if (!firing) dhcp_timecan(&gSrv.svc.timers, c->timer);
  libnet_free_main(c);
}

// Serves unanswered offers and expired leases alike; only the delay given to the timer differs.
void clientExpired(void* arg) {
  auto* c = static_cast<Client*>(arg);
  c->timer = nullptr;
  destroy_client(c, true);
}

void rearm(Client* c, uint64_t ms) {
  // Cancelling first returns the old entry to the free list, where dhcp_timeout can pick it up
  // again. It also ensures that a record has no second timer pending, which would fire on freed
  // memory.
  c->timer = dhcp_timecan(&gSrv.svc.timers, c->timer);
  c->timer = dhcp_timeout(&gSrv.svc.timers, clientExpired, c, ms, wakeThread);
}

bool held(uint32_t addr) {
  for (Client* c = gSrv.head; c; c = c->next) {
    if (c->addr == addr) return true;
  }
  return false;
}

// The lowest free address from the server address + 1 upwards, wrapping inside the
// subnet; never the server's own, the network or the broadcast address. 0 when none.
uint32_t get_ip_lease_addr() {
  const uint32_t network = gSrv.addr & gSrv.mask;
  const uint32_t broadcast = network | ~gSrv.mask;
  // A 24-bit mask gives size 255, and the loop makes 256 tries, enough to cover the subnet once
  // from any starting point.
  const uint32_t size = ~gSrv.mask;  // host addresses are 1 .. size - 1
  uint32_t candidate = gSrv.first;
  for (uint32_t i = 0; i <= size; ++i, ++candidate) {
    // With the server at host number 254 the search starts at 255, which is skipped as broadcast;
    // the next value leaves the subnet and is set back to host number 1.
    if ((candidate & gSrv.mask) != network) candidate = network + 1;
    if (candidate == gSrv.addr || candidate == network || candidate == broadcast) continue;
    if (!held(candidate)) return candidate;
  }
  return 0;
}

Client* create_client(const uint8_t* hw) {
  // Checked first, so a full table costs no address search. A null result makes dhcpd_rcv drop the
  // message without an answer.
  if (gSrv.count >= gSrv.limit) return nullptr;
  const uint32_t addr = get_ip_lease_addr();
  if (addr == 0) return nullptr;
  auto* c = static_cast<Client*>(libnet_malloc_main(sizeof(Client), TEJ_NET_MEM_CLEAR));
  if (!c) return nullptr;
  std::memcpy(c->hw, hw, 6);
  c->state = kNew;
  c->addr = addr;
  // Even a record that never gets an OFFER, such as one created by a stray REQUEST, expires after
  // ten seconds and frees its slot.
  c->timer = dhcp_timeout(&gSrv.svc.timers, clientExpired, c, kOfferLifeMs, wakeThread);
  dhcp_list_append(gSrv.head, gSrv.tail, c);
  ++gSrv.count;
  return c;
}

// Runs on the service thread with the lock held, as sends happen while a datagram is handled.
// Event 0 goes with the error code.
void reportSendFailure(int32_t error) { dhcp_callback(&gSrv.svc, gSrv.callback, gSrv.callbackArg, 0, error); }

// To port 68 of dest; a failure is reported to the server's callback.
void udp_snd(const uint8_t* data, int len, uint32_t dest) {
  const int32_t r = dhcp_send_to(gSrv.sock, data, len, dest, kDhcpClientPort);
  if (r < 0) reportSendFailure(r);
}

// Builds and sends every reply. The transaction id comes from the record, so dhcpd_rcv must have
// stored the current one first. If no buffer can be had, the reply is dropped without a callback.
void dhcp_snd_msg(const Client* c, uint8_t type, uint32_t yiaddr, bool broadcast, uint32_t want, bool leaseTimes) {
  dhcp_mbuf* mb = dhcp_mb_alloc(nullptr, kDhcpMaxMessage);
  if (!mb) return;
  dhcp_writer w;
  dhcp_write_header(&w, mb->begin, 2, c->xid, broadcast ? kBroadcastFlag : 0, 0, yiaddr, gSrv.addr, c->hw);
  dhcp_put_u8(&w, 53, type);
  dhcp_put_u32(&w, 54, gSrv.addr);
  if (type != kDhcpNak) {
    dhcp_put_u32(&w, 51, gSrv.leaseTime);
    if (leaseTimes) {
      // For a lease of 60 seconds the renewal time is 30 and the rebinding time 45 + 7 = 52, seven
      // eighths in integer arithmetic.
      dhcp_put_u32(&w, 58, gSrv.leaseTime / 2);
      dhcp_put_u32(&w, 59, gSrv.leaseTime * 3 / 4 + gSrv.leaseTime / 8);
    }
    if (want & kDhcpWantMask) dhcp_put_u32(&w, 1, gSrv.mask);
    if (want & kDhcpWantRouter) dhcp_put_u32(&w, 3, gSrv.router);
    // A second DNS server is sent only together with a first one. dhcp_put_option copies bytes as
    // they are, so both are put in network order here.
    if ((want & kDhcpWantDns) && gSrv.dns1 != 0) {
      uint8_t dns[8];
      const uint32_t d1 = tejNetHtonl(gSrv.dns1);
      const uint32_t d2 = tejNetHtonl(gSrv.dns2);
      std::memcpy(dns, &d1, 4);
      std::memcpy(dns + 4, &d2, 4);
      dhcp_put_option(&w, 6, dns, gSrv.dns2 != 0 ? 8 : 4);
    }
  }
  const int p = w.pos - kDhcpHeaderSize;  // cookie and options before the end option
  dhcp_finish(&w, 0);
  // The length is computed here and the result of dhcp_finish is not used, only its end option. A
  // full OFFER with two DNS servers has p = 4 + 49 = 53, which gives 236 + 64 = 300. A NAK has p =
  // 13 and 260 bytes, raised to 300. The added bytes are zeros from dhcp_write_header.
  int len = kDhcpHeaderSize + ((p + 10 + 3) & ~3);
  if (len < 300) len = 300;
  if (len > kDhcpMaxMessage) len = kDhcpMaxMessage;
  // A unicast reply goes to the address being assigned, which the client may not have configured
  // yet and so cannot answer ARP for. This is why dhcpd_offer enters the pair in the ARP table
  // first.
  udp_snd(mb->begin, len, broadcast ? 0xFFFFFFFFu : yiaddr);
  dhcp_mb_free(mb);
}

void dhcpd_offer(Client* c, const Request& q) {
  // Every OFFER puts the entry in place again (its result is not needed: the OFFER goes out
  // either way), so one removed since the last OFFER is back before the unicast answer.
  const TejNetInAddr a = inAddr(c->addr);
  (void)tejNetConfigAddArp(c->hw, &a);
  dhcp_snd_msg(c, kDhcpOffer, c->addr, q.broadcast, q.want, true);
  // Each OFFER starts a fresh ten seconds, including one sent to a bound client.
  rearm(c, kOfferLifeMs);
}

void dhcpd_request_ack(Client* c, const Request& q) {
  dhcp_snd_msg(c, kDhcpAck, c->addr, q.broadcast, q.want, false);
  // Every ACK, first or renewal, restarts the full lease: 60 * 1000 = 60000 ms.
  rearm(c, uint64_t{gSrv.leaseTime} * 1000);
}

// Has to be broadcast, since yiaddr is 0 and would leave no destination. The timer is not touched,
// so the record still expires on its earlier schedule.
void dhcpd_request_nack(Client* c) { dhcp_snd_msg(c, kDhcpNak, 0, true, 0, false); }

bool fromUs(const dhcp_message& m) { return m.hasServerId && m.serverId == gSrv.addr; }

// Handles a REQUEST from a client without an offer on record, as after a server restart. One that
// names a server or already uses an address is refused, so that it starts over. One that came
// through a relay, or asks for an address inside this subnet, gets no answer; one asking for an
// address of another subnet is refused.
void onNewRequest(Client* c, const dhcp_message& m) {
  if (m.hasServerId || m.ciaddr != 0) return dhcpd_request_nack(c);
  if (m.giaddr != 0) return;
  if (!m.hasRequested) return dhcpd_request_nack(c);
  if (((m.requested ^ gSrv.addr) & gSrv.mask) == 0) return;
  dhcpd_request_nack(c);
}

// The client record of a hardware address, or null.
Client* find_dcp(const uint8_t* hw) {
  Client* c = gSrv.head;
  while (c && std::memcmp(c->hw, hw, 6) != 0) c = c->next;
  return c;
}

void dhcpd_rcv(const uint8_t* data, size_t size) {
  dhcp_message m;
  if (!dhcp_parse(data, size, 0, &m)) return;
  // Ignores messages carrying the server's own hardware address, so it never leases an address to
  // itself.
  if (std::memcmp(m.chaddr, gSrv.mac, 6) == 0) return;
  Request q{&m, {}, kDhcpWantAll, (m.flags & kBroadcastFlag) != 0};
  std::memcpy(q.hw, m.chaddr, 6);
  // Without a usable parameter list the client is sent all four kinds of option.
  if (m.hasParams) q.want = m.params;
  if (m.hasClientId) {
    if (std::memcmp(m.clientId, gSrv.mac, 6) == 0) return;
    std::memcpy(q.hw, m.clientId, 6);
  }
  Client* c = find_dcp(m.chaddr);
  if (!c) c = create_client(m.chaddr);
  if (!c) return;
  // Stored before the switch, because the replies sent from there echo it.
  c->xid = m.xid;
  const bool sameHw = std::memcmp(q.hw, c->hw, 6) == 0;
  switch (c->state) {
    case kNew:
      if (m.type == kDhcpDiscover) {
        std::memcpy(c->hw, q.hw, 6);
        dhcpd_offer(c, q);
        c->state = kOffered;
      } else if (m.type == kDhcpRequest) {
        onNewRequest(c, m);
      }
      break;
    case kOffered:
      if (m.type == kDhcpDiscover) {
        dhcpd_offer(c, q);
      } else if (m.type == kDhcpRequest && m.hasRequested && m.requested == c->addr && fromUs(m)) {
        // The REQUEST must name both this address and this server. One that accepts another
        // server's offer gets no answer, and the record goes when the offer timer fires.
        dhcpd_request_ack(c, q);
        c->state = kBound;
      }
      break;
    case kBound:
      if (m.type == kDhcpDiscover) {
        // The state stays kBound while the timer drops to ten seconds, so a client that does not
        // follow up with a REQUEST loses its record.
        dhcpd_offer(c, q);
      } else if (m.type == kDhcpRequest) {
        // Missing options count as a match, because a renewing client sends neither a server
        // identifier nor a requested address. Values that are present must agree.
        if ((!m.hasServerId || m.serverId == gSrv.addr) && sameHw && (!m.hasRequested || m.requested == c->addr)) {
          dhcpd_request_ack(c, q);
        }
      } else if (m.type == kDhcpDecline || m.type == kDhcpNak || m.type == kDhcpRelease) {
        // A DECLINE names its address in option 50 with ciaddr 0; a RELEASE in ciaddr.
        const bool names = m.ciaddr == c->addr || (m.type == kDhcpDecline && m.hasRequested && m.requested == c->addr);
        // All three checks must hold before the record goes. Its address can then be given to the
        // next client at once.
        if (fromUs(m) && sameHw && names) destroy_client(c, false);
      }
      break;
    default:
      break;
  }
}

void handleDatagram(void*, int fd, const uint8_t* data, size_t size, uint32_t arrivalIndex) {
  // The socket is bound to every local address, so requests from other interfaces can reach it and
  // are dropped by kernel index.
  if (fd != gSrv.sock || arrivalIndex != gSrv.kernelIndex) return;
  dhcpd_rcv(data, size);
}

void dhcpd_dispatch(void*) { dhcp_service_loop(&gSrv.svc); }

// Call only when no service thread runs: after the join, or when set-up failed before the thread
// existed. Clients go first because destroying them cancels timers in the list that is freed next.
// The service reset comes after the buffer and epoll descriptor are released, since it overwrites
// both handles.
void releaseServer() {
  while (gSrv.head) destroy_client(gSrv.head, false);
  dhcp_timefree(&gSrv.svc.timers);
  if (gSrv.svc.rbuf) dhcp_mb_free(gSrv.svc.rbuf);
  if (gSrv.svc.epoll >= 0) tejNetEpollDestroy(gSrv.svc.epoll);
  if (gSrv.sock >= 0) tejNetSocketClose(gSrv.sock);
  dhcp_service_reset(&gSrv.svc);
  gSrv.sock = -1;
  gSrv.head = gSrv.tail = nullptr;
  gSrv.ifNumber = 0;
  gSrv.addr = gSrv.mask = gSrv.router = gSrv.dns1 = gSrv.dns2 = gSrv.first = 0;
  std::memset(gSrv.mac, 0, sizeof gSrv.mac);
  gSrv.count = gSrv.limit = 0;
  gSrv.leaseTime = 0;
  gSrv.thread = TejPthread{};
  gSrv.kernelIndex = 0;
  gSrv.callback = nullptr;
  gSrv.callbackArg = nullptr;
  gSrv.threadParam = TejNetThreadParam{};
}

// Ends the service thread and releases every client and the server's resources.
void dhcpd_stop() {
  // The lock is released before the join, as the thread needs it to see the finishing flag. The
  // abort ends a wait that may have no timeout, and releasing waits for the join because the
  // thread uses the buffer, socket and clients until then.
  dhcp_lock(&gSrv.svc);
  gSrv.svc.flags.fetch_or(kDhcpModFinishing);
  dhcp_unlock(&gSrv.svc);
  tejNetEpollAbort(gSrv.svc.epoll, 0);
  libnet_thread_join(gSrv.thread);
  releaseServer();
}

int32_t dhcpd_initialize(int ifNumber, TejNetDhcpCallback callback, void* arg, int stackSize, int priority,
                        const TejNetDhcpdParam* p) {
  std::memset(&gSrv.svc.timers, 0, sizeof gSrv.svc.timers);
  // Set before any step can fail, because releaseServer destroys any descriptor of zero or more
  // and zero is the value a fresh gSrv holds.
  gSrv.svc.epoll = -1;
  gSrv.ifNumber = ifNumber;
  gSrv.addr = tejNetNtohl(p->serverAddr);
  gSrv.mask = tejNetNtohl(p->mask);
  gSrv.router = tejNetNtohl(p->router);
  gSrv.dns1 = tejNetNtohl(p->primaryDns);
  gSrv.dns2 = tejNetNtohl(p->secondaryDns);
  gSrv.first = gSrv.addr + 1;
  // Values outside 1 to 16 select 16, so both 0 and 17 give the full table.
  gSrv.limit = (p->clientLimit >= 1 && p->clientLimit <= kMaxClients) ? p->clientLimit : kMaxClients;
  gSrv.leaseTime = kLeaseTime;
  gSrv.callback = callback;
  gSrv.callbackArg = arg;
  // From here on r carries the first error and each later step is skipped once it is negative. The
  // order matters where a step uses an earlier result, such as the kernel index for the outgoing
  // interface.
  int32_t r = tejNetSocket("TejNetDhcpd", TEJ_NET_AF_INET, TEJ_NET_SOCK_DGRAM, 0);
  gSrv.sock = r;
  if (r >= 0) r = dhcp_set_int(gSrv.sock, kSocketLevel, 0x20, 1);
  if (r >= 0) r = dhcp_set_int(gSrv.sock, kSocketLevel, 0x10000, 1);
  if (r >= 0) {
    // Passed as a single byte, whereas dhcp_set_int would pass a whole int.
    const uint8_t ttl = 16;
    r = tejNetSetsockopt(gSrv.sock, kIpLevel, 10, &ttl, 1);
  }
  if (r >= 0) r = dhcp_set_int(gSrv.sock, kIpLevel, 20, 1);
  if (r >= 0) r = dhcp_get_ifinfo(ifNumber, gSrv.mac, &gSrv.kernelIndex);
  if (r >= 0) r = dhcp_set_out_interface(gSrv.sock, gSrv.kernelIndex);
  if (r >= 0) r = dhcp_bind_any(gSrv.sock, kDhcpServerPort);
  if (r >= 0) {
    gSrv.svc.epoll = tejNetEpollCreate("TejNetDhcpd", 0);
    if (gSrv.svc.epoll < 0) r = gSrv.svc.epoll;
  }
  if (r >= 0) {
    gSrv.svc.rbuf = dhcp_mb_alloc(nullptr, kDhcpRecvBuffer);
    if (!gSrv.svc.rbuf) r = TEJ_NET_DHCP_ERROR_NO_MEMORY;
  }
  if (r >= 0) {
    TejNetEpollEvent ev{};
    ev.events = TEJ_NET_EPOLLIN;
    // The service loop reads this value back as the descriptor to receive from.
    ev.data = static_cast<uint32_t>(gSrv.sock);
    r = tejNetEpollControl(gSrv.svc.epoll, TEJ_NET_EPOLL_CTL_ADD, gSrv.sock, &ev);
  }
  if (r >= 0) {
    // Set before the thread is created, since it may receive a datagram at once.
    gSrv.svc.handle = handleDatagram;
    gSrv.threadParam = TejNetThreadParam{dhcpd_dispatch, &gSrv, priority, stackSize, 0};
    r = libnet_thread_create(&gSrv.thread, &gSrv.threadParam, "TejNetDhcpd");
  }
  // Every failed step ends here, and releaseServer copes with whatever subset was acquired. The
  // caller gets one common code; the specific one is only printed.
  if (r < 0) {
    std::printf("[LIBNET] dhcpd: set-up failed (0x%x)\n", static_cast<unsigned>(r));
    std::fflush(stdout);
    releaseServer();
    return TEJ_NET_DHCPD_ERROR_SETUP;
  }
  // Set last, so tejNetDhcpdStop refuses to act on a server whose set-up has not completed.
  gSrv.svc.flags.fetch_or(kDhcpModInitialized);
  return 0;
}

}  // namespace

int32_t tejNetDhcpdStart(int ifNumber, TejNetDhcpCallback callback, void* arg, int stackSize, int priority,
                         const TejNetDhcpdParam* param) {
  if (!param || (ifNumber != TEJ_NET_IF_ETH0 && ifNumber != TEJ_NET_IF_WLAN0 && ifNumber != TEJ_NET_IF_WLAN1)) {
    return TEJ_NET_DHCP_ERROR_INVAL;
  }
  if (!libnet_is_initialized()) return TEJ_NET_ERROR_NOT_INITIALIZED;
  // One server exists per process, so a second start fails even for another interface.
  if (gSrv.sock >= 0) return TEJ_NET_DHCP_ERROR_RUNNING;
  // Obtained before set-up because the new thread locks at once. dhcp_service_reset leaves the
  // pointer in place.
  gSrv.svc.lock = libnet_module_sync(1);
  if (!gSrv.svc.lock) return TEJ_NET_ERROR_NOT_INITIALIZED;
  return dhcpd_initialize(ifNumber, callback, arg, stackSize, priority, param);
}

int32_t tejNetDhcpdStop(int ifNumber) {
  if (gSrv.sock < 0 || !(gSrv.svc.flags & kDhcpModInitialized)) return TEJ_NET_DHCP_ERROR_NOT_STARTED;
  // The interface must be the one given at start.
  if (ifNumber != gSrv.ifNumber) return TEJ_NET_DHCP_ERROR_NO_UNIT;
  if (dhcp_in_callback_here()) return TEJ_NET_DHCP_ERROR_INVAL;  // would join its own thread
  dhcpd_stop();
  return 0;
}

// Parses a request as the server does (for the fuzzer).
bool libnet_dhcp_server_parse(const uint8_t* data, size_t size) {
  dhcp_message m;
  // Only the verdict is returned, and an op of 0 accepts either message direction, just as
  // dhcpd_rcv does.
  return dhcp_parse(data, size, 0, &m);
}
