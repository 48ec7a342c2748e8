// PPPoE control: sets up the platform's PPPoE interface over an Ethernet interface, then
// a thread polls the link once a second, configures the address, default route, DNS
// servers and multicast route when it comes up, and cleans up when it ends or is stopped.
#include <atomic>
#include <cstring>
#include <new>

#include "host/net_sys.h"
#include "libnet.h"
#include "net/config.h"
#include "net/dns.h"
#include "net/pppoe.h"

namespace {

using namespace host::net::ioc;


constexpr uint32_t kFlagInCallback = 0x2;
constexpr uint32_t kFlagStop = 0x4;
constexpr uint32_t kPhaseDead = 0;
constexpr uint32_t kPhaseAuthenticate = 3;
// The first poll comes at once and the others a second apart, so the eleventh in the
// authentication phase means about ten seconds there.
constexpr int kAuthenticatePolls = 11;
constexpr int kPollUs = 1'000'000;

struct IfRequest {
  char name[16];
  uint32_t value;
  uint8_t pad[12];
};
// The request code itself carries the record's length, so a change of layout that alters the size
// must fail here and not in the platform's call.
static_assert(sizeof(IfRequest) == 32 && sizeof(IfRequest) == paramLength(kIfCreate));

struct ValueRequest {
  char name[16];
  uint32_t value;
};
static_assert(sizeof(ValueRequest) == 20 && sizeof(ValueRequest) == paramLength(kPppoeSetOption) &&
              sizeof(ValueRequest) == paramLength(kPppoeGetPhase));

struct DnsRequest {
  char name[16];
  uint32_t servers[2];
};
static_assert(sizeof(DnsRequest) == 24 && sizeof(DnsRequest) == paramLength(kPppoeGetDns));

struct AttachRequest {
  char name[16];
  char ether[16];
  uint8_t pad[16];
};
static_assert(sizeof(AttachRequest) == 48 && sizeof(AttachRequest) == paramLength(kPppoeAttach));

struct ErrorTagRequest {
  char name[16];
  uint32_t tag;
  char text[256];
};
static_assert(sizeof(ErrorTagRequest) == 276 && sizeof(ErrorTagRequest) == paramLength(kPppoeGetErrorTag));

// The name and the secret travel by reference (native pointers, one after the other).
// The alignment pads the record to the 64 bytes that the request code carries, also
// where a pointer has 32 bits.
struct alignas(16) AuthRequest {
  char name[16];
  uint32_t zero[2];
  uint32_t userLength;
  uint32_t passwordLength;
  uint8_t pad[16];
  const char* user;
  const char* password;
};
static_assert(offsetof(AuthRequest, userLength) == 24 && offsetof(AuthRequest, user) == 48);
static_assert(sizeof(AuthRequest) == paramLength(kPppoeSetAuth));

// State of the one PPPoE link. tejNetPppoeStart creates it; it then stays alive until
// tejNetPppoeStop has joined the thread, also when the link has ended by itself long before.
struct Control {
  int etherIf;
  int pppoeIf;
  TejNetPppoeCallback callback;
  void* arg;
  TejNetPppoeParam param;
  TejNetThreadParam threadParam;
  TejPthread thread;
  int32_t socket;
  // Atomic because tejNetPppoeStop sets the stop bit from another thread while the watch polls it.
  std::atomic<uint32_t> flags{0};
};

// Non-null from just before the thread is created until the stop has finished; this is what
// refuses a second start.
std::atomic<Control*> gControl{nullptr};

// The writes go through a volatile pointer, so the compiler cannot drop them as dead stores ahead
// of a delete.
void wipe(void* p, size_t n) {
  volatile auto* b = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) b[i] = 0;
}

// Every request starts here. Clearing the whole record zeroes the padding, lengths and pointers,
// and it leaves the name terminated, since at most size - 1 characters are copied.
template <typename Record>
void named(Record& rec, int ifNumber) {
  std::memset(&rec, 0, sizeof rec);
  std::strncpy(rec.name, tejNetGetIfName(ifNumber), sizeof rec.name - 1);
}

int32_t request(const Control& c, unsigned long code, void* rec) { return tejNetIoctl(c.socket, code, rec); }

// *value is written only when the request succeeds.
int32_t readValue(const Control& c, unsigned long code, uint32_t* value) {
  ValueRequest rec;
  named(rec, c.pppoeIf);
  const int32_t r = request(c, code, &rec);
  if (r >= 0) *value = rec.value;
  return r;
}

int32_t setValue(const Control& c, unsigned long code, uint32_t value) {
  ValueRequest rec;
  named(rec, c.pppoeIf);
  rec.value = value;
  return request(c, code, &rec);
}

void destroyInterface(const Control& c) {
  IfRequest rec;
  named(rec, c.pppoeIf);
  request(c, kIfDestroy, &rec);
}

// Sets the interface up on the platform's side: attach, MTU, authentication, options.
int32_t configure(Control& c) {
  AttachRequest attach;
  named(attach, c.pppoeIf);
  std::strncpy(attach.ether, tejNetGetIfName(c.etherIf), sizeof attach.ether - 1);
  if (request(c, kPppoeAttach, &attach) < 0) return TEJ_NET_PPPOE_ERROR_ATTACH;
  // An MTU outside the range, such as 0, is no error: the interface just keeps the one it has.
  if (c.param.mtu >= 1 && c.param.mtu <= TEJ_NET_PPPOE_MTU_MAX) {
    IfRequest mtu;
    named(mtu, c.pppoeIf);
    mtu.value = static_cast<uint32_t>(c.param.mtu);
    if (request(c, kSetIfMtu, &mtu) < 0) return TEJ_NET_PPPOE_ERROR_ATTACH;
  }
  AuthRequest auth;
  named(auth, c.pppoeIf);
  const size_t userLength = ::strnlen(c.param.userName, sizeof c.param.userName - 1);
  const size_t passwordLength = ::strnlen(c.param.password, sizeof c.param.password - 1);
  // The length is capped at size - 1, so the index stays inside the field. The terminator has to
  // be there because the lengths sent below include it: "user" is sent as 5 bytes.
  c.param.userName[userLength] = '\0';
  c.param.password[passwordLength] = '\0';
  // An empty name or password is sent as a null pointer with length 0, as named() left them.
  if (userLength) {
    auth.userLength = static_cast<uint32_t>(userLength + 1);
    auth.user = c.param.userName;
  }
  if (passwordLength) {
    auth.passwordLength = static_cast<uint32_t>(passwordLength + 1);
    auth.password = c.param.password;
  }
  const int32_t authResult = request(c, kPppoeSetAuth, &auth);
  // The platform keeps its own copy: the secret is not held here any longer.
  wipe(c.param.password, sizeof c.param.password);
  if (authResult < 0) return TEJ_NET_PPPOE_ERROR_AUTH;
  if (setValue(c, kPppoeSetOption, 1) < 0) return TEJ_NET_PPPOE_ERROR_AUTH;
  // With static DNS servers the peer is not asked for any; configureLink tests the same flag to
  // decide where the servers come from.
  if (!(c.param.flags & TEJ_NET_PPPOE_STATIC_DNS) && setValue(c, kPppoeAskDns, 3) < 0) {
    return TEJ_NET_PPPOE_ERROR_ASK_DNS;
  }
  return 0;
}

// The reason of a failed link, from the discovery and authentication states.
int32_t pppoe_set_errno(const Control& c) {
  // The discovery state gives a provisional code, which an authentication state of 2, 3 or 4
  // replaces: discovery 3 with authentication 2 returns AUTH_2. An authentication state above 4
  // returns 0 whatever discovery said.
  uint32_t state = 0;
  if (readValue(c, kPppoeGetDiscoveryState, &state) < 0) return TEJ_NET_PPPOE_ERROR_READ_DISCOVERY;
  int32_t code = 0;
  switch (state) {
    case 0:
      code = TEJ_NET_PPPOE_ERROR_DISCOVERY_0;
      break;
    case 1:
      code = TEJ_NET_PPPOE_ERROR_DISCOVERY_1;
      break;
    case 3:
      code = TEJ_NET_PPPOE_ERROR_DISCOVERY_3;
      break;
    case 6:
      code = TEJ_NET_PPPOE_ERROR_DISCOVERY_6;
      break;
    // In these two states the reason is in the error tag that was received; a tag other than the
    // three below leaves the code at 0.
    case 2:
    case 4: {
      ErrorTagRequest rec;
      named(rec, c.pppoeIf);
      if (request(c, kPppoeGetErrorTag, &rec) < 0) return TEJ_NET_PPPOE_ERROR_READ_TAG;
      if (rec.tag == 0x0201) code = TEJ_NET_PPPOE_ERROR_SERVICE_NAME;
      if (rec.tag == 0x0202) code = TEJ_NET_PPPOE_ERROR_AC_SYSTEM;
      if (rec.tag == 0x0203) code = TEJ_NET_PPPOE_ERROR_GENERIC;
      break;
    }
    default:
      break;
  }
  uint32_t auth = 0;
  if (readValue(c, kPppoeGetAuthState, &auth) < 0) return TEJ_NET_PPPOE_ERROR_READ_STATE;
  switch (auth) {
    case 0:
    case 1:
      return code;
    case 2:
      return TEJ_NET_PPPOE_ERROR_AUTH_2;
    case 3:
      return TEJ_NET_PPPOE_ERROR_AUTH_3;
    case 4:
      return TEJ_NET_PPPOE_ERROR_AUTH_4;
    default:
      return 0;
  }
}

void raise(Control& c, int32_t event, int32_t error) {
  // The callback runs on the calling thread, here the link thread, so polling and cleanup wait
  // until it returns.
  c.flags.fetch_or(kFlagInCallback);
  if (c.callback) c.callback(c.arg, event, error);
  c.flags.fetch_and(~kFlagInCallback);
}

bool stopRequested(const Control& c) { return (c.flags.load() & kFlagStop) != 0; }

// How the watch ended: a stop request, or a failure with its code (which can be 0 when
// the states name no reason).
struct Outcome {
  bool failed;
  int32_t code;
};
constexpr Outcome kStopped{false, 0};
Outcome failure(int32_t code) { return Outcome{true, code}; }

// Waits for the address; true when it is set (entry filled), else the outcome.
bool awaitAddress(Control& c, TejNetInterfaceAddress* entry, Outcome* outcome) {
  uint32_t phase = 0;
  int authenticatePolls = 0;
  if (readValue(c, kPppoeGetPhase, &phase) < 0) {
    *outcome = failure(TEJ_NET_PPPOE_ERROR_READ_STATE);
    return false;
  }
  for (;;) {
    // The counter goes up only on polls in the authentication phase, thanks to the short circuit,
    // and is not reset when the phase changes.
    if ((phase == kPhaseAuthenticate && ++authenticatePolls >= kAuthenticatePolls) || phase == kPhaseDead) {
      *outcome = failure(pppoe_set_errno(c));
      return false;
    }
    const int32_t r = tejNetConfigGetIfaddr(c.pppoeIf, entry, 1);
    if (r < 0) {
      *outcome = failure(r);
      return false;
    }
    // The address is tested before the stop flag. An address that arrives together with a stop
    // request is therefore still configured and reported as up, and watchLink sees the stop
    // afterwards.
    if (entry->addr != 0) return true;
    if (stopRequested(c)) {
      *outcome = kStopped;
      return false;
    }
    tejNetUsleep(kPollUs);
    if (readValue(c, kPppoeGetPhase, &phase) < 0) {
      *outcome = failure(TEJ_NET_PPPOE_ERROR_READ_STATE);
      return false;
    }
  }
}

// Default route, DNS servers and multicast route of a link that came up.
int32_t configureLink(Control& c, const TejNetInterfaceAddress& entry) {
  // The other end of the link serves as the gateway of the default route.
  const TejNetInAddr peer{entry.dstaddr};
  int32_t r = tejNetConfigSetDefaultRoute(&peer);
  if (r < 0) return r;
  TejNetDnsServers dns{};
  if (c.param.flags & TEJ_NET_PPPOE_STATIC_DNS) {
    dns.primary = c.param.primaryDns;
    dns.secondary = c.param.secondaryDns;
  } else {
    DnsRequest rec;
    named(rec, c.pppoeIf);
    if (request(c, kPppoeGetDns, &rec) < 0) return TEJ_NET_PPPOE_ERROR_READ_DNS;
    dns.primary.s_addr = rec.servers[0];
    dns.secondary.s_addr = rec.servers[1];
  }
  r = tejNetSetDnsInfoToKernel(&dns, 0);
  if (r < 0) return r;
  const TejNetInAddr local{entry.addr};
  // The result is ignored: a link without the multicast route still counts as up.
  tejNetConfigAddMRoute(&local);
  return 0;
}

// The link watch, from the unnumbered address to the end of the link.
Outcome watchLink(Control& c, TejNetInAddr* lastAddress) {
  const TejNetInAddr zero{0};
  const TejNetInAddr unnumberedPeer{tejNetHtonl(1)};
  int32_t r = tejNetConfigSetIfaddr(c.pppoeIf, &zero, &unnumberedPeer, nullptr);
  if (r < 0) return failure(r);
  TejNetInterfaceAddress entry{};
  Outcome outcome = kStopped;
  if (!awaitAddress(c, &entry, &outcome)) return outcome;
  // Recorded before the link is configured, so that the cleanup knows the address even if a later
  // step fails.
  lastAddress->s_addr = entry.addr;
  r = configureLink(c, entry);
  if (r < 0) return failure(r);
  raise(c, TEJ_NET_PPPOE_EVENT_UP, 0);
  for (;;) {
    uint32_t phase = 0;
    if (readValue(c, kPppoeGetPhase, &phase) < 0) return failure(TEJ_NET_PPPOE_ERROR_READ_STATE);
    // The phase is checked before the stop flag, so a link found dead is reported as failed even
    // when a stop was also requested.
    if (phase == kPhaseDead) return failure(pppoe_set_errno(c));
    if (stopRequested(c)) return kStopped;
    tejNetUsleep(kPollUs);
  }
}

void pppoe_thread(void* arg) {
  Control& c = *static_cast<Control*>(arg);
  TejNetInAddr lastAddress{0};
  const Outcome outcome = watchLink(c, &lastAddress);
  // A failure raises FAILED before the cleanup and ENDED after it, both with the same code. After
  // a stop only ENDED comes, with code 0.
  if (outcome.failed) raise(c, TEJ_NET_PPPOE_EVENT_FAILED, outcome.code);
  // The cleanup is the same for every outcome, also when the link never came up, so the results of
  // its calls are not looked at.
  tejNetConfigDownInterface(c.pppoeIf);
  tejNetUsleep(kPollUs);
  tejNetConfigDelIfaddr(c.pppoeIf);
  // Only a route this link installed: "through 0.0.0.0" would name every interface's.
  if (lastAddress.s_addr != 0) tejNetConfigDelMRoute(&lastAddress);
  tejNetConfigDelDefaultRoute();
  // An empty server list replaces the servers that the link had set.
  const TejNetDnsServers none{};
  tejNetSetDnsInfoToKernel(&none, 0);
  raise(c, TEJ_NET_PPPOE_EVENT_ENDED, outcome.code);
}

void release(Control* c) {
  wipe(&c->param, sizeof c->param);
  delete c;
}

}  // namespace

int32_t tejNetPppoeStart(int etherIf, int pppoeIf, TejNetPppoeCallback callback, void* arg, int stackSize,
                         int priority, const TejNetPppoeParam* param) {
  if (gControl.load()) return TEJ_NET_PPPOE_ERROR_ALREADY;
  if (!param) return TEJ_NET_ERROR_INVAL;
  auto* c = new (std::nothrow) Control();
  if (!c) return TEJ_NET_ERROR_NO_MEMORY;
  c->etherIf = etherIf;
  c->pppoeIf = pppoeIf;
  c->callback = callback;
  c->arg = arg;
  std::memcpy(&c->param, param, sizeof c->param);
  // The socket carries no data; it is only the handle for the interface's control requests.
  c->socket = tejNetSocket("TejNetPppoe", TEJ_NET_AF_INET, TEJ_NET_SOCK_DGRAM, 0);
  if (c->socket < 0) {
    release(c);
    return TEJ_NET_PPPOE_ERROR_SOCKET;
  }
  IfRequest create;
  named(create, pppoeIf);
  if (request(*c, kIfCreate, &create) < 0) {
    tejNetSocketClose(c->socket);
    release(c);
    return TEJ_NET_PPPOE_ERROR_CREATE;
  }
  int32_t r = configure(*c);
  if (r == 0) {
    c->threadParam = TejNetThreadParam{pppoe_thread, c, priority, stackSize, 0};
    gControl.store(c);
    r = tejNetThreadCreate(&c->thread, &c->threadParam, "TejNetPppoe");
  }
  // Reached with an error from configure or from the thread's creation. The interface exists in
  // both cases, so it is destroyed before the socket that the request needs is closed.
  if (r != 0) {
    gControl.store(nullptr);
    destroyInterface(*c);
    tejNetSocketClose(c->socket);
    release(c);
  }
  return r;
}

int32_t tejNetPppoeStop(int ifNumber) {
  (void)ifNumber;
  Control* c = gControl.load();
  if (!c) return TEJ_NET_PPPOE_ERROR_NO_CONTROL;
  // The thread notices the flag at its next poll, up to a second later, and then runs its cleanup
  // with another second's pause, so the join below blocks for that long.
  c->flags.fetch_or(kFlagStop);
  tejNetThreadJoin(c->thread);
  // Only after the join, because the thread's cleanup still uses the interface and the control.
  // gControl is cleared after the interface is gone, so a new start cannot meet the old one.
  destroyInterface(*c);
  tejNetSocketClose(c->socket);
  gControl.store(nullptr);
  release(c);
  return 0;
}
