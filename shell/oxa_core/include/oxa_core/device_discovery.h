// The device discovery service: a companion application on the local network finds the
// console with a search request on UDP port 987 and wakes it with a wake request. A search
// gets a fixed text answer (host id, host name, request port, protocol version, status
// "620 Server Standby") from a short-lived socket; a wake request that passes the
// settings and proves a registered user boots the main processor with wake cause 1 or 2
// and the user id as payload, and gets no answer.
//
// Wake requests are rate-bounded so that nobody on the LAN can guess a 32-bit
// registration code at line rate, while hosts that guess cannot lock the owner out: the
// bounds of discovery::WakeGate (oxa_core/wake_gate.h), kept apart for sources that proved
// a user, senders of the arrival interface's subnet, the addresses of those that a host
// answers for on the link (the neighbour table, through tejNetGetArpInfo) and senders off
// it.
// A request with auth type "C" needs the sender's hardware address. When the address table
// does not hold it, the sender is pinged once without waiting and the check waits, off the
// receive path, until the address shows up or kWakeAddressWaitUs have passed (then no
// device matches); at most kWakeWaitingChecks such checks wait at once per group of
// senders (proven sources, others of the subnet, senders off it), one per sender, and a
// request past that is dropped. Searches are answered meanwhile.
// Search answers go only to hosts of a subnet of the interface the search came in on,
// and are rate-bounded: per source kSearchSourceBurst at once, then one per
// kSearchSourceIntervalUs; over all sources kSearchBurst at once, then one per
// kSearchIntervalUs.
// Every dropped request is counted and logged: a line of its own while the log's bound
// (kDropLogBurst lines at once, then one per kDropLogIntervalUs) allows, else it is
// counted in the next line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/net_types.h"
#include "oxa_core/wake_gate.h"
#include "qz_manager/manager_errors.h"

// Account-manager results the service sees: the manager is not started; no such user.
inline constexpr int32_t TEJ_DISCOVERY_ACCOUNT_ERROR_NOT_INITIALIZED = TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
inline constexpr int32_t TEJ_DISCOVERY_ACCOUNT_ERROR_NO_SUCH_USER = TEJ_QZ_MGR_ERROR_NO_SUCH_USER;

// The account-manager calls made for auth type "C". The built-in source asks the process's
// account manager (tejQzManagerDakGetOnlineIdInternal, tejQzManagerDakGetMAccountId).
class DiscoveryAccounts {
 public:
  static constexpr size_t kOnlineIdSize = 20;
  static constexpr size_t kMAccountIdSize = 65;
  virtual ~DiscoveryAccounts() = default;
  // The online id of a local user, whether or not it is signed in.
  virtual int32_t getOnlineIdInternal(int32_t userId, uint8_t onlineId[kOnlineIdSize]) = 0;
  // The user's 65-byte secondary account id text.
  virtual int32_t getMAccountId(const uint8_t onlineId[kOnlineIdSize], char text[kMAccountIdSize]) = 0;
};

// Replaces the account source (nullptr: the built-in one). The object must outlive its use.
void tejDeviceDiscoverySetAccounts(DiscoveryAccounts* accounts);

class DeviceDiscoveryService {
 public:
  virtual ~DeviceDiscoveryService() = default;
  virtual int32_t response() = 0;
};

class CompanionAppService : public DeviceDiscoveryService {
 public:
  static constexpr uint16_t kPort = 987;
  static constexpr int kRequestPort = 997;
  static constexpr size_t kTextSize = 4096;
  static constexpr uint64_t kWakeSourceIntervalUs = discovery::WakeGate::kSourceIntervalUs;
  static constexpr uint64_t kWakeGuessWindowUs = discovery::WakeGate::kGuessWindowUs;
  static constexpr uint32_t kWakeGuessBudget = discovery::WakeGate::kGuessBudget;
  static constexpr uint64_t kWakeGuessMemoryUs = discovery::WakeGate::kGuessMemoryUs;
  static constexpr int kWakeSourceSlots = discovery::WakeGate::kSourceSlots;
  // The ping's wait for a sender's hardware address, the checks that may wait at once per
  // group of senders, and how often the service thread looks for the addresses meanwhile.
  static constexpr uint64_t kWakeAddressWaitUs = 3'000'000;
  static constexpr int kWakeWaitingChecks = 4;
  static constexpr uint64_t kWakeWaitStepUs = 100'000;
  static constexpr uint32_t kSearchSourceBurst = 4;
  static constexpr uint64_t kSearchSourceIntervalUs = 1'000'000;
  static constexpr uint32_t kSearchBurst = 20;
  static constexpr uint64_t kSearchIntervalUs = 100'000;
  static constexpr int kSearchSourceSlots = 32;
  static constexpr uint32_t kDropLogBurst = 10;
  static constexpr uint64_t kDropLogIntervalUs = 1'000'000;
  static constexpr int kMaxInterfaces = 16;

  // Microseconds of a monotonic clock; the rate bounds read it.
  using Clock = uint64_t (*)();

  // Gathers the identity (hardware address, host name) and builds the search answer;
  // an empty answer when either is not available.
  CompanionAppService();
  ~CompanionAppService() override;
  CompanionAppService(const CompanionAppService&) = delete;
  CompanionAppService& operator=(const CompanionAppService&) = delete;

  // Receives and handles one datagram on socket(): the receive failure, the result of the
  // answer or wake request, or 0 for an ignored or dropped one.
  int32_t response() override;
  // Whether checks wait for a sender's hardware address; decides those whose sender's
  // address is known by now or whose wait has ended (response() does so too, at most once
  // per kWakeWaitStepUs).
  bool checksWaiting() const { return waitingCount_ > 0; }
  void resolveWaiting();
  // One turn of the service thread: response(); while checks wait, it first waits at most
  // kWakeWaitStepUs for a datagram and, when none comes, decides what it can instead.
  int32_t serve();

  static int getClientType(const char* text, size_t size);
  static int getAuthType(const char* text, size_t size);
  // 0 when the request proves a registered user (writes its id), else -1 or a failure of
  // the user list.
  int32_t credentialCheck(const char* text, size_t size, const TejNetSockaddrIn& sender, int32_t* userId);
  // Finds the local user whose secondary account id equals the credential field.
  static int32_t isRegisteredMAccountId(const char credential[65], int* found, int32_t* userId);

  int socket() const { return socket_; }
  void setSocket(int s) { socket_ = s; }
  const char* responseText() const { return responseText_; }
  const char* hostId() const { return hostId_; }
  void setClock(Clock clock) { clock_ = clock; }

  // Requests dropped or refused so far, and wrong guesses checked (a check that waits for a
  // hardware address counts once it is decided).
  uint64_t droppedBySource() const { return droppedBySource_; }
  uint64_t droppedByBudget() const { return droppedByBudget_; }
  uint64_t wrongGuesses() const { return wrongGuesses_; }
  uint64_t searchesRefused() const { return searchesRefused_; }
  uint64_t searchesDropped() const { return searchesDropped_; }

 private:
  struct SearchSource {
    uint32_t addr = 0;
    bool used = false;
    uint64_t lastUs = 0;
    discovery::Pace pace;
    bool busy(uint64_t now) const { return pace.next > now; }
  };
  // A check of auth type "C" that waits for the sender's hardware address: the user its
  // account id named and the wake cause.
  struct WaitingCheck {
    bool used = false;
    uint32_t addr = 0;
    discovery::WakeGroup group = discovery::WakeGroup::kFresh;
    int32_t userId = -1;
    int32_t cause = 0;
    uint64_t untilUs = 0;
  };
  static constexpr int kWaitingGroups = 3;
  static constexpr int kWaitingSlots = kWaitingGroups * kWakeWaitingChecks;
  // Log lines about dropped requests, bounded; drops past the bound are counted for the
  // next line.
  struct DropLog {
    discovery::Pace lines;
    uint64_t unlogged = 0;
    // True when the bound allows a line now (and counts it).
    bool takeLine(uint64_t now);
    // True when this drop gets a line of its own (then `unlogged` holds the drops to
    // name in it); false when it was counted instead.
    bool admit(uint64_t now);
  };

  int32_t search(const TejNetSockaddrIn& sender, uint32_t ifIndex);
  int32_t wake(const char* text, size_t size, const TejNetSockaddrIn& sender, uint32_t ifIndex);
  // credentialCheck; without `wait` a "C" request whose sender's hardware address is not
  // in the table gives kCheckNeedsAddress (with the user its account id named).
  static constexpr int32_t kCheckNeedsAddress = 1;
  int32_t checkCredential(const char* text, size_t size, const TejNetSockaddrIn& sender, int32_t* userId, bool wait);
  // Starts a check that waits for the sender's hardware address; false when its group's
  // checks are all taken or the sender has one waiting already.
  bool startWaiting(uint32_t addr, discovery::WakeGroup group, int32_t userId, int32_t cause, uint64_t now);
  // A check decided: a wake of the user when the sender proved it, else a wrong guess.
  int32_t decide(uint32_t addr, discovery::WakeGroup group, bool proved, int32_t userId, int32_t cause, uint64_t now);
  // True when a host of a subnet of the interface (not the console, nor a network or
  // broadcast address) sent it.
  bool onArrivalSubnet(uint32_t addr, uint32_t ifIndex);
  // Why a wake request was dropped: a bound of the gate, or its group's waiting checks.
  void logWakeDrop(uint32_t addr, uint64_t now, discovery::WakeDrop why, bool waiting);
  void logSearchDrop(uint32_t addr, uint64_t now, const char* reason, uint32_t ifIndex);
  // A line for drops counted while the log's bound held them back, once it allows.
  void flushDropLogs(uint64_t now);

  int32_t socket_ = -1;
  uint16_t port_ = kPort;
  char responseText_[kTextSize] = {};
  char hostId_[13] = {};
  char hostName_[65] = {};

  Clock clock_;
  discovery::WakeGate gate_;
  WaitingCheck waiting_[kWaitingSlots];
  int waitingCount_ = 0;
  uint64_t nextLookUs_ = 0;
  // The wait set of serve() on the socket: -1 until made, kNoWaitSet when it cannot be.
  static constexpr int32_t kNoWaitSet = -2;
  int32_t waitSet_ = -1;
  SearchSource searchSources_[kSearchSourceSlots];
  discovery::Pace searchPace_;
  DropLog wakeLog_;
  DropLog searchLog_;
  TejNetInterfaceRecord interfaces_[kMaxInterfaces] = {};
  uint64_t droppedBySource_ = 0;
  uint64_t droppedByBudget_ = 0;
  uint64_t wrongGuesses_ = 0;
  uint64_t searchesRefused_ = 0;
  uint64_t searchesDropped_ = 0;
};

// Opens the service's UDP socket "DeviceDiscoveryService" bound to port 987 on every
// IPv4 address (a failed bind is not fatal); the descriptor or the socket failure.
int32_t deviceDiscoveryOpenSocket();

// Sends one answer datagram from a new UDP socket to the destination.
int32_t sendResponse(const TejNetSockaddrIn& destination, const char* text);

// A version-4 UUID from the system library's generator (not used by the service).
void createUuid4(uint8_t uuid[16]);

// Starts the service thread "TejDeviceDiscoveryServiceThread"; the creation result.
int32_t tejDeviceDiscoveryInitialize();
// Detaches the service thread, which keeps running; 0.
int32_t tejDeviceDiscoveryTerminate();
