// The device discovery service: a companion application on the local network finds the
// console with a search request on UDP port 987 and wakes it with a wake request. A search
// gets a fixed text answer (host id, host name, request port, protocol version, status
// "620 Server Standby") from a short-lived socket; a wake request that passes the
// settings and proves a registered user boots the main processor with wake cause 1 or 2
// and the user id as payload, and gets no answer.
//
// Wake requests are rate-bounded: per source address at most one checked request per
// kWakeSourceIntervalUs, and at most kWakeGlobalBudget checked requests in every
// kWakeGlobalWindowUs over all sources, so that nobody on the LAN can guess a 32-bit
// registration code at line rate. Dropped requests are counted and reported in a log line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/net_types.h"

// Account-manager results the service sees.
inline constexpr int32_t TEJ_DISCOVERY_ACCOUNT_ERROR_NOT_INITIALIZED = static_cast<int32_t>(0x80550002);  // manager not started
inline constexpr int32_t TEJ_DISCOVERY_ACCOUNT_ERROR_NO_SUCH_USER = static_cast<int32_t>(0x80550007);     // no such user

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
  static constexpr uint64_t kWakeGlobalWindowUs = 60'000'000;
  static constexpr uint32_t kWakeGlobalBudget = 20;
  static constexpr int kSourceSlots = 64;

  // Microseconds of a monotonic clock; the rate bound reads it.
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

  // Wake requests dropped by the rate bound so far.
  uint64_t droppedBySource() const { return droppedBySource_; }
  uint64_t droppedByBudget() const { return droppedByBudget_; }

 private:
  int32_t wake(const char* text, size_t size, const TejNetSockaddrIn& sender);
  // True when a wake request from this address may be checked now; counts and logs drops.
  bool admitWake(uint32_t addr);

  int32_t socket_ = -1;
  uint16_t port_ = kPort;
  char responseText_[kTextSize] = {};
  char hostId_[13] = {};
  char hostName_[65] = {};

  Clock clock_;
  struct SourceSlot {
    uint32_t addr = 0;
    uint64_t lastUs = 0;
    bool used = false;
  };
  SourceSlot sources_[kSourceSlots];
  uint64_t windowStartUs_ = 0;
  bool windowStarted_ = false;
  uint32_t windowCount_ = 0;
  uint64_t droppedBySource_ = 0;
  uint64_t droppedByBudget_ = 0;
  uint64_t lastDropLogUs_ = 0;
  bool dropLogged_ = false;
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
