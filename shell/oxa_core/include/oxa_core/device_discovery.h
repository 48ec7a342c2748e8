// The device discovery service: a companion application on the local network finds the
// console with a search request on UDP port 987 and wakes it with a wake request. A search
// gets a fixed text answer (host id, host name, request port, protocol version, status
// "620 Server Standby") from a short-lived socket; a wake request that passes the
// settings and proves a registered user boots the main processor with wake cause 1 or 2
// and the user id as payload, and gets no answer.
//
// Wake requests are rate-bounded so that nobody on the LAN can guess a 32-bit
// registration code at line rate, while hosts that guess cannot lock the owner out:
// - every source gets at most one checked request per kWakeSourceIntervalUs;
// - a checked request that proves nobody is a wrong guess, and its source counts as
//   guessing for kWakeGuessMemoryUs after it (a request that proves a user clears that);
// - once kWakeGuessBudget wrong guesses of all sources together fall within the last
//   kWakeGuessWindowUs, requests of guessing sources are dropped unchecked; a source
//   with no wrong guess on record is still checked;
// - sources are remembered in kWakeSourceSlots slots; a slot is taken over only when its
//   source is past its interval, not guessing and has not proven a user within
//   kWakeProvenMemoryUs. A source that finds no slot counts as guessing, so a host that
//   keeps changing its address gets at most one guess past the budget per slot and
//   guess memory.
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
#include <memory>

#include "net/net_types.h"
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
  static constexpr uint64_t kWakeSourceIntervalUs = 3'000'000;
  static constexpr uint64_t kWakeGuessWindowUs = 60'000'000;
  static constexpr uint32_t kWakeGuessBudget = 20;
  static constexpr uint64_t kWakeGuessMemoryUs = 600'000'000;
  static constexpr uint64_t kWakeProvenMemoryUs = 86'400'000'000;
  // Sources remembered (a guess memory per source). Enough for every host of a /23, so that
  // a flood of forged senders is remembered as guessing and leaves fresh sources alone.
  static constexpr int kWakeSourceSlots = 512;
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
  ~CompanionAppService() override = default;

  // Receives and handles one datagram on socket(): the receive failure, the result of the
  // answer or wake request, or 0 for an ignored or dropped one.
  int32_t response() override;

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

  // Requests dropped or refused so far, and wrong guesses checked.
  uint64_t droppedBySource() const { return droppedBySource_; }
  uint64_t droppedByBudget() const { return droppedByBudget_; }
  uint64_t wrongGuesses() const { return wrongGuesses_; }
  uint64_t searchesRefused() const { return searchesRefused_; }
  uint64_t searchesDropped() const { return searchesDropped_; }

 private:
  // A rate bound: `burst` events at once, then one per `interval`. `next` is the time the
  // next event would be due at the steady rate.
  struct Pace {
    uint64_t next = 0;
    bool allows(uint64_t now, uint64_t interval, uint32_t burst) const { return next <= now + (burst - 1) * interval; }
    void take(uint64_t now, uint64_t interval) { next = (next > now ? next : now) + interval; }
  };
  struct WakeSource {
    uint32_t addr = 0;
    bool used = false;
    uint64_t lastUs = 0;
    uint64_t nextCheckUs = 0;
    uint64_t guessingUntilUs = 0;
    uint64_t provenUntilUs = 0;
    bool busy(uint64_t now) const { return nextCheckUs > now || guessingUntilUs > now || provenUntilUs > now; }
  };
  struct SearchSource {
    uint32_t addr = 0;
    bool used = false;
    uint64_t lastUs = 0;
    Pace pace;
    bool busy(uint64_t now) const { return pace.next > now; }
  };
  // At most kWakeGuessBudget wrong guesses within kWakeGuessWindowUs.
  struct GuessBudget {
    uint64_t times[kWakeGuessBudget] = {};  // the latest wrong guesses, oldest at next
    uint32_t next = 0;
    uint32_t kept = 0;
    bool left(uint64_t now) const { return kept < kWakeGuessBudget || now - times[next] >= kWakeGuessWindowUs; }
    void take(uint64_t now) {
      times[next] = now;
      next = (next + 1) % kWakeGuessBudget;
      if (kept < kWakeGuessBudget) ++kept;
    }
  };
  // Log lines about dropped requests, bounded; drops past the bound are counted for the
  // next line.
  struct DropLog {
    Pace lines;
    uint64_t unlogged = 0;
    // True when the bound allows a line now (and counts it).
    bool takeLine(uint64_t now);
    // True when this drop gets a line of its own (then `unlogged` holds the drops to
    // name in it); false when it was counted instead.
    bool admit(uint64_t now);
  };

  int32_t search(const TejNetSockaddrIn& sender, uint32_t ifIndex);
  int32_t wake(const char* text, size_t size, const TejNetSockaddrIn& sender);
  // The slot of a source: its own, else a free or reusable one (least recently used)
  // taken over for it, else nullptr.
  template <typename Slot>
  static Slot* slotFor(Slot* slots, size_t count, uint32_t addr, uint64_t now);
  // True when a host of a subnet of the interface (not the console, nor a network or
  // broadcast address) sent it.
  bool onArrivalSubnet(uint32_t addr, uint32_t ifIndex);
  // Why a wake request was dropped.
  enum class WakeDrop { kBySource, kGuesser, kStranger };
  void logWakeDrop(uint32_t addr, uint64_t now, WakeDrop why);
  void logSearchDrop(uint32_t addr, uint64_t now, const char* reason, uint32_t ifIndex);
  // A line for drops counted while the log's bound held them back, once it allows.
  void flushDropLogs(uint64_t now);

  int32_t socket_ = -1;
  uint16_t port_ = kPort;
  char responseText_[kTextSize] = {};
  char hostId_[13] = {};
  char hostName_[65] = {};

  Clock clock_;
  // On the heap: the service object lives on its thread's stack.
  std::unique_ptr<WakeSource[]> wakeSources_{new WakeSource[kWakeSourceSlots]};
  // Wrong guesses of remembered sources; guessers are checked only while it has room.
  GuessBudget guessBudget_;
  // Checks of sources that find no slot: a budget of their own, so that the guessers'
  // flood never decides about a source that has not guessed wrong as far as is known.
  GuessBudget strangerBudget_;
  SearchSource searchSources_[kSearchSourceSlots];
  Pace searchPace_;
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
