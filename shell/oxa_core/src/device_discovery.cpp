// The device discovery service on UDP port 987 and its thread.
#include "oxa_core/device_discovery.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/clock.h"
#include "net/net.h"
#include "net/route.h"
#include "oxa_core/discovery_request.h"
#include "oxa_core/registration_slots.h"
#include "platform/boot.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "platform/user_service.h"
#include "qz_manager/dak.h"

namespace {

// Registry key of the name sent as host-name in search answers.
constexpr uint32_t kKeyHostName = 0x51e6241d;
// Wake requests are acted on only when both this switch and the next one read as not zero; clients
// of the VR type need the third as well.
constexpr uint32_t kKeyWakeSwitch1 = 0x1fa56e2d;
constexpr uint32_t kKeyWakeSwitch2 = 0xecd1e024;
constexpr uint32_t kKeyWakeSwitchVr = 0x6c457da1;

// The built-in account source: the process's account manager (before it is started every
// call answers "not initialised", so no user proves a wake request).
class ManagerAccounts : public DiscoveryAccounts {
 public:
  int32_t getOnlineIdInternal(int32_t userId, uint8_t* onlineId) override {
    TejQzOnlineId id{};
    const int32_t rc = tejQzManagerDakGetOnlineIdInternal(userId, &id);
    if (rc >= 0) std::memcpy(onlineId, &id, kOnlineIdSize);
    return rc;
  }
  // The text is a field of fixed size without a terminator of its own, so callers have to compare
  // it by length. On failure it is left untouched.
  int32_t getMAccountId(const uint8_t* onlineId, char* text) override {
    TejQzOnlineId id{};
    std::memcpy(&id, onlineId, kOnlineIdSize);
    TejQzMAccountId mAccountId{};
    const int32_t rc = tejQzManagerDakGetMAccountId(&id, &mAccountId);
    if (rc >= 0) std::memcpy(text, mAccountId.data, kMAccountIdSize);
    return rc;
  }
};
ManagerAccounts g_managerAccounts;
// Atomic because the service thread reads it during credential checks while another thread may
// exchange it. It does not become null: the setter puts the built-in source in place of a null
// pointer.
std::atomic<DiscoveryAccounts*> g_accounts{&g_managerAccounts};

// A monotonic clock, so that setting the system time neither opens nor blocks the rate bounds and
// deadlines computed from it.
uint64_t hostClockUs() { return host::clock::monotonicUs(); }

// The console's neighbour table, through the network library's address lookup (which
// pings an address it does not find, unless asked to look only).
class NeighbourTable : public discovery::Neighbours {
 public:
  // Gives the answer the table holds right now. With ping set, an unknown address is also asked
  // for, but its reply can only help a later call.
  bool known(uint32_t addr, bool ping) override {
    TejNetArpQuery query{};
    query.addr.s_addr = addr;
    return tejNetGetArpInfo(&query, ping ? TEJ_NET_ARP_NO_WAIT : TEJ_NET_ARP_LOOKUP_ONLY) > 0;
  }
};
NeighbourTable g_neighbourTable;

// Whether a registration slot holds the hardware address as its device.
bool registeredDevice(const uint8_t mac[6]) {
  for (const discovery::RegistrationSlot& slot : discovery::kRegistrationSlots) {
    uint8_t device[6] = {};
    // A slot whose device cannot be read is passed over; the remaining slots still count.
    if (tejRegMgrGetBin(slot.deviceKey, device, sizeof device) != 0) continue;
    if (std::memcmp(device, mac, sizeof device) == 0) return true;
  }
  return false;
}

// A registry integer that reads and is not zero.
bool switchOn(uint32_t key) {
  int32_t value = 0;
  return tejRegMgrGetInt(key, &value) == 0 && value != 0;
}

// Always leaves terminated text in out. Callers pass 16 bytes, enough for the longest IPv4 address
// of 15 characters and its terminator.
void addressText(uint32_t addr, char* out, size_t size) {
  TejNetInAddr in{};
  in.s_addr = addr;
  if (tejNetInetNtop(TEJ_NET_AF_INET, &in, out, size) == nullptr) std::snprintf(out, size, "?");
}

TejPthread g_thread{};
// Says that g_thread holds a handle that has not been detached yet.
bool g_threadStarted = false;

void* deviceDiscoveryServiceThread(void*) {
  const int32_t init = tejNetInit();
  // Another part of the process may have started the network library first, which is just as good
  // here.
  if (init != 0 && init != TEJ_NET_ERROR_ALREADY_STARTED) return nullptr;
  CompanionAppService service;
  const int32_t s = deviceDiscoveryOpenSocket();
  if (s < 0) {
    // Without a socket every receive would fail at once: end instead of spinning.
    std::printf("[TejDeviceDiscovery] socket failed (0x%x), service not running\n", static_cast<uint32_t>(s));
    return nullptr;
  }
  service.setSocket(s);
  for (;;) {
    if (service.serve() < 0) {
      // A receive that fails keeps failing on a broken socket: do not spin on it.
      host::clock::sleepUs(100'000);
    }
  }
  return nullptr;
}

}  // namespace

// Only the pointer is kept, so the object must live for as long as the service may run checks.
// Null brings back the built-in source.
void tejDeviceDiscoverySetAccounts(DiscoveryAccounts* accounts) {
  g_accounts.store(accounts != nullptr ? accounts : &g_managerAccounts);
}

CompanionAppService::CompanionAppService() : clock_(hostClockUs) {
  gate_.setNeighbours(&g_neighbourTable);
  port_ = kPort;
  // Set before the first early return: when the hardware address or the host name cannot be read,
  // the answer text stays an empty string instead of undefined bytes.
  responseText_[0] = '\0';
  uint8_t mac[6] = {};
  if (tejNetInit() != 0) return;
  const int32_t rc = tejNetGetMacAddress(mac, 0);
  // Called before the result is looked at, so that the initialisation above is paired with an end
  // on both paths.
  tejNetTerm();
  if (rc != 0) return;
  std::snprintf(hostId_, sizeof hostId_, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  if (tejRegMgrGetStr(kKeyHostName, hostName_, sizeof hostName_) != 0) return;
  // The text is built once here and sent unchanged for each search answered. The version's pattern
  // with 0, 2 and 2 gives "00", "02", "0", "02", "0", that is 00020020.
  std::snprintf(responseText_, sizeof responseText_,
                "HTTP/1.1 %s\nhost-id:%s\nhost-type:ZUK\nhost-name:%s\nhost-request-port:%d\n"
                "device-discovery-protocol-version:%02d%02d0%02d0\n",
                "620 Server Standby", hostId_, hostName_, kRequestPort, 0, 2, 2);
}

CompanionAppService::~CompanionAppService() {
  if (waitSet_ >= 0) tejNetEpollDestroy(waitSet_);
}

// One step of the service loop. With no check waiting it blocks in the receive. With checks
// waiting it waits for a datagram for one step only, so that their deadlines are noticed on a
// quiet network too.
int32_t CompanionAppService::serve() {
  if (checksWaiting() && waitSet_ == -1) {
    const int32_t set = tejNetEpollCreate("TejDeviceDiscovery", 0);
    TejNetEpollEvent readable{};
    readable.events = TEJ_NET_EPOLLIN;
    const int32_t rc = set < 0 ? set : tejNetEpollControl(set, TEJ_NET_EPOLL_CTL_ADD, socket_, &readable);
    // A value of -1 means that no set has been tried yet. A failure is stored as kNoWaitSet, and
    // serve then goes on with the plain receive.
    waitSet_ = rc < 0 ? kNoWaitSet : set;
    if (rc < 0) {
      // The set was made but the socket could not be added to it, so it has to be given back here;
      // waitSet_ does not hold it.
      if (set >= 0) tejNetEpollDestroy(set);
      std::printf("[TejDeviceDiscovery] no wait set (0x%x): waiting checks are decided with the next datagram\n",
                  static_cast<uint32_t>(rc));
      std::fflush(stdout);
    }
  }
  if (checksWaiting() && waitSet_ >= 0) {
    TejNetEpollEvent event{};
    // 0 means that the time ran out with no datagram. Any other result, an error included, goes on
    // to the receive.
    if (tejNetEpollWait(waitSet_, &event, 1, static_cast<int>(kWakeWaitStepUs)) == 0) {
      resolveWaiting();
      return 0;
    }
  }
  return response();
}

int CompanionAppService::getClientType(const char* text, size_t size) { return discovery::clientType(text, size); }

int CompanionAppService::getAuthType(const char* text, size_t size) { return discovery::authType(text, size); }

int32_t CompanionAppService::response() {
  // One byte longer than the receive may fill and zeroed beforehand, so that even a datagram of
  // full size ends with a terminator.
  char buf[kTextSize + 1] = {};
  TejNetSockaddrIn from{};
  TejNetIovec iov{buf, kTextSize};
  alignas(4) uint8_t control[64] = {};
  TejNetMsghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const int32_t n = tejNetRecvmsg(socket_, &msg, 0);
  // A flood of datagrams looks at the address table once per step, not once per datagram.
  if (checksWaiting() && clock_() >= nextLookUs_) resolveWaiting();
  // Comes after the look at the waiting checks, so that a failing receive does not hold them up.
  if (n < 0) return n;
  const size_t size = static_cast<size_t>(n);
  // Uses the control length as it stands after the receive, which covers only what was really
  // delivered.
  const uint32_t ifIndex = tejNetArrivalIfIndex(control, msg.msg_controllen);
  int32_t rc = 0;
  switch (discovery::requestKind(buf, size)) {
    case discovery::RequestKind::kSearch:
      rc = search(from, ifIndex);
      break;
    case discovery::RequestKind::kWake:
      rc = wake(buf, size, from, ifIndex);
      break;
    case discovery::RequestKind::kIgnored:
      break;
  }
  // Runs after the request, so drops that were counted without a line get their summary once the
  // allowance permits one.
  flushDropLogs(clock_());
  return rc;
}

int32_t CompanionAppService::search(const TejNetSockaddrIn& sender, uint32_t ifIndex) {
  const uint32_t addr = sender.sin_addr.s_addr;
  const uint64_t now = clock_();
  // An answer is ten times the size of the search: only hosts of the interface's own
  // subnet get one, so that a forged sender address cannot aim answers off the LAN.
  if (!onArrivalSubnet(addr, ifIndex)) {
    ++searchesRefused_;
    logSearchDrop(addr, now, "not from a subnet of the arrival interface", ifIndex);
    return 0;
  }
  // The slot holds the pace of this one sender. When there is none to be had, only the bound on
  // all answers applies.
  SearchSource* source = discovery::slotFor(searchSources_, kSearchSourceSlots, addr, now);
  if (source != nullptr && !source->pace.allows(now, kSearchSourceIntervalUs, kSearchSourceBurst)) {
    ++searchesDropped_;
    logSearchDrop(addr, now, "rate bound of the source", ifIndex);
    return 0;
  }
  if (!searchPace_.allows(now, kSearchIntervalUs, kSearchBurst)) {
    ++searchesDropped_;
    logSearchDrop(addr, now, "rate bound of all answers", ifIndex);
    return 0;
  }
  // Both allowances are taken only after both have agreed. A search refused by the overall bound
  // therefore costs its sender nothing.
  if (source != nullptr) source->pace.take(now, kSearchSourceIntervalUs);
  searchPace_.take(now, kSearchIntervalUs);
  return sendResponse(sender, responseText_);
}

// Handles a wake request from the switches to the decision. Refusals return 0 as well, because a
// negative result would make the service thread pause as after a failed receive.
int32_t CompanionAppService::wake(const char* text, size_t size, const TejNetSockaddrIn& sender, uint32_t ifIndex) {
  const int type = getClientType(text, size);
  if (!switchOn(kKeyWakeSwitch1) || !switchOn(kKeyWakeSwitch2)) return 0;
  if (type == discovery::kClientTypeVr && !switchOn(kKeyWakeSwitchVr)) return 0;

  const uint32_t addr = sender.sin_addr.s_addr;
  const uint64_t now = clock_();
  // The gate is asked before the credential is looked at, so a sender past its allowance causes no
  // registry, account or address lookups.
  const discovery::WakeAdmission admission = gate_.admit(addr, onArrivalSubnet(addr, ifIndex), now);
  if (!admission.admitted()) {
    ++(admission.drop == discovery::WakeDrop::kBySource ? droppedBySource_ : droppedByBudget_);
    logWakeDrop(addr, now, admission.drop, false);
    return 0;
  }
  const int32_t cause = type == discovery::kClientTypeVr || type == discovery::kClientTypeDr
                            ? TEJ_KERNEL_WAKE_CAUSE_COMPANION
                            : TEJ_KERNEL_WAKE_CAUSE_COMPANION_OTHER;
  int32_t userId = -1;
  // Asked not to wait: the service has one thread, and a pause for a ping would hold up all other
  // senders. An unknown hardware address comes back as kCheckNeedsAddress instead.
  const int32_t check = checkCredential(text, size, sender, &userId, false);
  if (check == kCheckNeedsAddress) {
    // userId is already set at this point, although the check is not finished, and is kept with
    // the waiting entry for the later decision.
    if (!startWaiting(addr, admission.group, userId, cause, now)) {
      ++droppedByBudget_;
      logWakeDrop(addr, now, discovery::WakeDrop::kNone, true);
      return 0;
    }
    // Counted against its group as a wrong guess until the sender's address proves a user.
    gate_.wrongGuess(addr, admission.group, now);
    return 0;
  }
  // A failure of the user list proves nothing either way.
  if (check != 0 && check != -1) return 0;
  return decide(addr, admission.group, check == 0, userId, cause, now);
}

// Ends a finished check. A proved user is reported to the gate and then handed with the cause to
// the kernel call that starts the main processor; a failed check is charged to the sender's group
// and wakes nothing.
int32_t CompanionAppService::decide(uint32_t addr, discovery::WakeGroup group, bool proved, int32_t userId,
                                    int32_t cause, uint64_t now) {
  if (!proved) {
    ++wrongGuesses_;
    gate_.wrongGuess(addr, group, now);
    return 0;
  }
  gate_.proved(addr, now);
  return tejKernelShutdownEx(TEJ_KERNEL_SHUTDOWN_BOOT_MAINSOC, cause, sizeof userId, &userId);
}

namespace {

// The waiting checks are kept apart for proven sources, the others of the subnet and the
// senders off it.
int waitingGroup(discovery::WakeGroup g) {
  // Gives 0 for proven sources, 2 for senders off the subnet and 1 for all others. Each number has
  // its own share of places, so one group cannot use up those of another.
  return g == discovery::WakeGroup::kProven ? 0 : g == discovery::WakeGroup::kOffSubnet ? 2 : 1;
}

}  // namespace

// Enters a check that lacks only the sender's hardware address. It is refused when the address
// already has a check waiting, when its group has kWakeWaitingChecks of them or when no entry is
// free.
bool CompanionAppService::startWaiting(uint32_t addr, discovery::WakeGroup group, int32_t userId, int32_t cause,
                                       uint64_t now) {
  int inGroup = 0;
  WaitingCheck* free = nullptr;
  // Goes through all entries even after a free one is found, because a check of the same address
  // or group may stand further on.
  for (WaitingCheck& w : waiting_) {
    if (!w.used) {
      if (free == nullptr) free = &w;
      continue;
    }
    if (w.addr == addr) return false;
    if (waitingGroup(w.group) == waitingGroup(group)) ++inGroup;
  }
  if (inGroup >= kWakeWaitingChecks || free == nullptr) return false;
  // The ping goes out now; its answer fills the address table while the check waits.
  TejNetArpQuery query{};
  query.addr.s_addr = addr;
  tejNetGetArpInfo(&query, TEJ_NET_ARP_NO_WAIT);
  *free = WaitingCheck{true, addr, group, userId, cause, now + kWakeAddressWaitUs};
  ++waitingCount_;
  return true;
}

// Looks once at each waiting check. It is finished when the address has become known or its time
// is up; otherwise it stays for the next look.
void CompanionAppService::resolveWaiting() {
  if (waitingCount_ == 0) return;
  const uint64_t now = clock_();
  // Sets the earliest time for the next look from response(), which may be called far more often
  // than once per step.
  nextLookUs_ = now + kWakeWaitStepUs;
  for (WaitingCheck& w : waiting_) {
    if (!w.used) continue;
    TejNetArpQuery query{};
    query.addr.s_addr = w.addr;
    // Looks only at the table, since startWaiting has already sent the ping.
    const bool known = tejNetGetArpInfo(&query, TEJ_NET_ARP_LOOKUP_ONLY) > 0;
    if (!known && now < w.untilUs) continue;
    // The entry is freed before the decision is made, so the values needed for it are copied
    // first.
    const WaitingCheck check = w;
    w = WaitingCheck{};
    --waitingCount_;
    // Only now is the hardware address compared with the registered devices; the credential itself
    // was matched when the check began.
    if (known && registeredDevice(query.mac)) {
      decide(check.addr, check.group, true, check.userId, check.cause, now);
    } else {
      // Only counted. Calling decide with a failed proof would charge the sender's group a second
      // time for the same request.
      ++wrongGuesses_;  // charged to its group when it started
    }
  }
}

// Tells whether addr is a usable host address in a subnet of the interface the datagram came in
// on. An unknown interface, index 0, gives false, and so does a failing interface list, since the
// loop then has nothing to go through.
bool CompanionAppService::onArrivalSubnet(uint32_t addr, uint32_t ifIndex) {
  if (ifIndex == 0) return false;
  const int32_t n = tejNetGetIfList(TEJ_NET_IF_ALL, interfaces_, kMaxInterfaces);
  const uint32_t host = tejNetNtohl(addr);
  for (int32_t i = 0; i < n; ++i) {
    const TejNetInterfaceRecord& rec = interfaces_[i];
    if (rec.index != ifIndex) continue;
    for (const TejNetInterfaceAddress& a : rec.addrs) {
      // Unused address entries are skipped, and the console's own address does not count as a
      // neighbour.
      if (a.addr == 0 || addr == a.addr) continue;
      // On a point-to-point link the netmask says nothing about who is reachable, so only the
      // address of the other end is accepted.
      if ((rec.flags & TEJ_NET_IFF_POINTOPOINT) != 0) {
        if (a.dstaddr != 0 && addr == a.dstaddr) return true;
        continue;
      }
      // Masks and addresses are compared in host byte order, so that the host part can be taken as
      // a number. With mask ffffff00 the host parts 1 to 254 pass, while 0 and 255, the network
      // and broadcast addresses, do not.
      const uint32_t mask = tejNetNtohl(a.netmask);
      if (((host ^ tejNetNtohl(a.addr)) & mask) != 0) continue;
      // A /31 or /32 has no network or broadcast address of its own.
      const uint32_t part = host & ~mask;
      if (mask >= 0xfffffffeu || (part != 0 && part != ~mask)) return true;
    }
    // The arrival interface has been found and none of its addresses fits, so the other records
    // need not be looked at.
    return false;
  }
  return false;
}

bool CompanionAppService::DropLog::takeLine(uint64_t now) {
  if (!lines.allows(now, kDropLogIntervalUs, kDropLogBurst)) return false;
  lines.take(now, kDropLogIntervalUs);
  return true;
}

// Asks for a line in the log. A refusal is counted in unlogged, and the next line that is printed
// reports the number.
bool CompanionAppService::DropLog::admit(uint64_t now) {
  if (takeLine(now)) return true;
  ++unlogged;
  return false;
}

// Explains one dropped wake request. Callers raise their drop counter first, so the totals printed
// include this request. With waiting set, the reason is the lack of a place for another check, and
// why is not looked at.
void CompanionAppService::logWakeDrop(uint32_t addr, uint64_t now, discovery::WakeDrop why, bool waiting) {
  if (!wakeLog_.admit(now)) return;
  char text[16];
  addressText(addr, text, sizeof text);
  std::printf("[TejDeviceDiscovery] wake request from %s dropped: ", text);
  using discovery::WakeDrop;
  using discovery::WakeGate;
  if (waiting) {
    std::printf("%d checks of its group of senders, or one of its own, wait for a hardware address",
                kWakeWaitingChecks);
  } else if (why == WakeDrop::kBySource) {
    std::printf("one check per %" PRIu64 " ms per source", kWakeSourceIntervalUs / 1000);
  } else if (why == WakeDrop::kProvenAllowance || why == WakeDrop::kOffSubnet) {
    const bool own = why == WakeDrop::kProvenAllowance;
    std::printf("wrong guesses past the allowance of %s (%u at once, then one per %" PRIu64 " ms)",
                own ? "the source" : "senders off the subnet", own ? WakeGate::kProvenBurst : WakeGate::kOffSubnetBurst,
                (own ? WakeGate::kProvenIntervalUs : WakeGate::kOffSubnetIntervalUs) / 1000);
  } else if (why == WakeDrop::kNeighbourAllowance) {
    std::printf("%u wrong guesses within %" PRIu64 " ms, and past the allowance of the address, which a host "
                "answers for (%u at once, then one per %" PRIu64 " ms)",
                kWakeGuessBudget, kWakeGuessWindowUs / 1000, WakeGate::kNeighbourBurst,
                WakeGate::kNeighbourIntervalUs / 1000);
  } else {
    std::printf("%u wrong guesses within %" PRIu64 " ms %s", kWakeGuessBudget, kWakeGuessWindowUs / 1000,
                why == WakeDrop::kGuesserBudget ? "and the source guessed wrong" : "from sources not remembered");
  }
  std::printf(" (dropped %" PRIu64 " by source, %" PRIu64 " by budget; %" PRIu64 " more since the last line)\n",
              droppedBySource_, droppedByBudget_, wakeLog_.unlogged);
  std::fflush(stdout);
  // The line just printed has reported these drops. If three were held back, it says 3 more, and
  // counting starts again at 0.
  wakeLog_.unlogged = 0;
}

void CompanionAppService::logSearchDrop(uint32_t addr, uint64_t now, const char* reason, uint32_t ifIndex) {
  if (!searchLog_.admit(now)) return;
  char text[16];
  addressText(addr, text, sizeof text);
  std::printf("[TejDeviceDiscovery] search from %s on interface %u not answered: %s (%" PRIu64
              " more since the last line)\n",
              text, ifIndex, reason, searchLog_.unlogged);
  std::fflush(stdout);
  searchLog_.unlogged = 0;
}

// Reports drops that no later line has covered. Without it, the count of a burst that ends would
// stay unseen until the next drop.
void CompanionAppService::flushDropLogs(uint64_t now) {
  struct {
    DropLog* log;
    const char* what;
  } logs[] = {{&wakeLog_, "wake requests"}, {&searchLog_, "searches"}};
  for (const auto& l : logs) {
    // The count is tested first, so that a log with nothing to report does not use up a line of
    // its allowance.
    if (l.log->unlogged == 0 || !l.log->takeLine(now)) continue;
    std::printf("[TejDeviceDiscovery] %" PRIu64 " %s dropped without a line of their own\n", l.log->unlogged,
                l.what);
    std::fflush(stdout);
    l.log->unlogged = 0;
  }
}

// The same check as in wake, except that it may block while the sender's hardware address is asked
// for, and so does not give kCheckNeedsAddress.
int32_t CompanionAppService::credentialCheck(const char* text, size_t size, const TejNetSockaddrIn& sender,
                                             int32_t* userId) {
  return checkCredential(text, size, sender, userId, true);
}

// Returns 0 with the user in userId when the sender is proved and -1 when it is not.
// kCheckNeedsAddress means that the account matched but the hardware address is still unknown.
// Other results come from a user list that could not be read.
int32_t CompanionAppService::checkCredential(const char* text, size_t size, const TejNetSockaddrIn& sender,
                                             int32_t* userId, bool wait) {
  const int auth = getAuthType(text, size);
  if (auth != discovery::kAuthTypeC && auth != discovery::kAuthTypeR) return -1;
  // Room for the longest credential and its terminator.
  char cred[discovery::kCredentialMax + 1];
  discovery::credential(text, size, cred);

  if (auth == discovery::kAuthTypeR) {
    // The digits form the code; no slot holding 0 (unset) ever matches.
    uint32_t code = 0;
    if (!discovery::parseRegistrationCode(cred, &code) || code == 0) return -1;
    for (const discovery::RegistrationSlot& slot : discovery::kRegistrationSlots) {
      int32_t stored = 0;
      // Slots that cannot be read or hold another code are passed over. The registry keeps the
      // code as a signed number, so it is compared as unsigned to match codes above the signed
      // range.
      if (tejRegMgrGetInt(slot.codeKey, &stored) != 0 || static_cast<uint32_t>(stored) != code) continue;
      int32_t user = -1;
      if (tejRegMgrGetInt(slot.userKey, &user) != 0) return -1;  // no user to wake
      *userId = user;
      return 0;
    }
    return -1;
  }

  // An empty credential proves nobody, also not a user without a secondary account id.
  if (cred[0] == '\0') return -1;
  int found = 0;
  int32_t user = -1;
  const int32_t rc = isRegisteredMAccountId(cred, &found, &user);
  // A user list that could not be read is passed on as its own result, so that wake does not count
  // it as a wrong guess.
  if (rc != 0) return rc;
  if (found == 0) return -1;
  // The sender's hardware address (pinging it once when unknown and waiting for the
  // answer, when asked to wait); without it no device matches.
  TejNetArpQuery query{};
  query.addr = sender.sin_addr;
  if (tejNetGetArpInfo(&query, wait ? 0 : TEJ_NET_ARP_LOOKUP_ONLY) <= 0) {
    // With wait set, the ping has already had its chance, so an address still unknown now is
    // final.
    if (wait) return -1;
    *userId = user;
    return kCheckNeedsAddress;
  }
  if (!registeredDevice(query.mac)) return -1;
  *userId = user;
  return 0;
}

// Looks for the registered user whose secondary account id equals the credential. The return value
// only tells whether the user list could be read; whether a user matched is in found, and userId
// is set only then.
int32_t CompanionAppService::isRegisteredMAccountId(const char credential[65], int* found, int32_t* userId) {
  TejUserServiceRegisteredUserIdList list{};
  const int32_t rc = tejUserServiceGetRegisteredUserIdList(&list);
  if (rc != 0) return rc;
  DiscoveryAccounts* accounts = g_accounts.load();
  for (const int32_t id : list.userId) {
    // -1 marks a place in the list without a user.
    if (id == -1) continue;
    // Both buffers are fresh and zeroed for each user, so that nothing of the previous one can
    // take part in the comparison.
    uint8_t onlineId[DiscoveryAccounts::kOnlineIdSize] = {};
    char text[DiscoveryAccounts::kMAccountIdSize] = {};
    if (accounts->getOnlineIdInternal(id, onlineId) != 0) continue;
    if (accounts->getMAccountId(onlineId, text) != 0) continue;
    if (std::memcmp(text, credential, sizeof text) == 0) {
      *found = 1;
      *userId = id;
      return 0;
    }
  }
  *found = 0;
  return 0;
}

// Gives the service's socket, or the negative error of its creation. The caller hands it on with
// setSocket.
int32_t deviceDiscoveryOpenSocket() {
  const int32_t s = tejNetSocket("DeviceDiscoveryService", TEJ_NET_AF_INET, TEJ_NET_SOCK_DGRAM, 0);
  if (s < 0) return s;
  TejNetSockaddrIn any{};
  any.sin_len = sizeof any;
  any.sin_family = TEJ_NET_AF_INET;
  any.sin_port = tejNetHtons(CompanionAppService::kPort);
  tejNetBind(s, reinterpret_cast<const TejNetSockaddr*>(&any), sizeof any);
  // Receives report the arrival interface: searches are answered only within its subnets.
  const int on = 1;
  tejNetSetsockopt(s, TEJ_NET_IPPROTO_IP, TEJ_NET_IP_RECVIF, &on, sizeof on);
  return s;
}

// Sends the text without its terminator from a socket of its own, opened for this one answer, so
// the service's receiving socket is not involved.
int32_t sendResponse(const TejNetSockaddrIn& destination, const char* text) {
  const int32_t s = tejNetSocket("sendResponse", TEJ_NET_AF_INET, TEJ_NET_SOCK_DGRAM, 0);
  if (s < 0) return s;
  tejNetSendto(s, text, std::strlen(text), 0, reinterpret_cast<const TejNetSockaddr*>(&destination),
               sizeof destination);
  return tejNetSocketClose(s);
}

void createUuid4(uint8_t uuid[16]) {
  std::srand(static_cast<unsigned>(host::clock::realtimeUs() / 1000));
  for (int i = 0; i < 8; ++i) {
    // The lowest 8 bits of each random number are dropped and the next 16 kept; eight such halves
    // fill the 16 bytes.
    const uint16_t half = static_cast<uint16_t>(std::rand() >> 8);
    std::memcpy(uuid + 2 * i, &half, sizeof half);
  }
  uint16_t field = 0;
  std::memcpy(&field, uuid + 6, sizeof field);
  // Puts the version number 4 into the top four bits and leaves the other twelve: abcd becomes
  // 4bcd. The field is read in the machine's byte order, so on a little-endian machine the 4 lands
  // in byte 7.
  field = static_cast<uint16_t>((field & 0x0fff) | 0x4000);
  std::memcpy(uuid + 6, &field, sizeof field);
  // Sets the two top bits to 10, the variant of standard UUIDs: ff becomes bf and 00 becomes 80.
  uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3f) | 0x80);
}

int32_t tejDeviceDiscoveryInitialize() {
  const int32_t rc =
      tejPthreadCreate(&g_thread, nullptr, deviceDiscoveryServiceThread, nullptr, "TejDeviceDiscoveryServiceThread");
  // Stays false when the thread could not be created, so that the terminate call does not detach a
  // handle that was never filled.
  g_threadStarted = rc == 0;
  return rc;
}

int32_t tejDeviceDiscoveryTerminate() {
  if (g_threadStarted) {
    // Detached and not joined: the service loop has no way out, so a join would not return while
    // it runs.
    tejPthreadDetach(g_thread);
    g_threadStarted = false;
  }
  return 0;
}
