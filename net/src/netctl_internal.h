// The connection controller's inner parts: the two connection contexts (IPv4 and IPv6),
// each served by a thread that runs the state machine, the state shared by both
// contexts, and the functions that the interface, the state machine and the wireless
// side call of each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "net/netctl.h"
#include "netctl_porting.h"
#include "netctl_settings.h"

// Context families.
inline constexpr int32_t NETCTL_FAMILY_INET = 0;
inline constexpr int32_t NETCTL_FAMILY_INET6 = 1;

// Context flags.
inline constexpr uint32_t NETCTL_FLAG_IDLE = 0x01;
inline constexpr uint32_t NETCTL_FLAG_TERMINATING = 0x02;
inline constexpr uint32_t NETCTL_FLAG_LINK_UP = 0x04;
inline constexpr uint32_t NETCTL_FLAG_ADDR_OBTAINED = 0x08;
inline constexpr uint32_t NETCTL_FLAG_RECONNECTING = 0x10;
inline constexpr uint32_t NETCTL_FLAG_RETRY = 0x20;
inline constexpr uint32_t NETCTL_FLAG_ADDR_CONFLICT = 0x40;

// Event-flag bits of a context (and of wait results).
inline constexpr uint64_t NETCTL_EV_CONNECT = 0x01;
inline constexpr uint64_t NETCTL_EV_DISCONNECT = 0x02;
inline constexpr uint64_t NETCTL_EV_SCAN = 0x04;
inline constexpr uint64_t NETCTL_EV_LINK = 0x08;  // link event or address-module error
inline constexpr uint64_t NETCTL_EV_CONFIGURED = 0x10;
inline constexpr uint64_t NETCTL_EV_TERMINATE = 0x20;
inline constexpr uint64_t NETCTL_EV_NET_OFF = 0x80;
inline constexpr uint64_t NETCTL_EV_WLAN_UP = 0x100;
inline constexpr uint64_t NETCTL_EV_WLAN_DOWN = 0x200;
inline constexpr uint64_t NETCTL_EV_WLAN_ERROR = 0x400;
inline constexpr uint64_t NETCTL_EV_WIRED_UP = 0x800;
inline constexpr uint64_t NETCTL_EV_WIRED_DOWN = 0x1000;
inline constexpr uint64_t NETCTL_EV_WIRED_ERROR = 0x2000;

// Request types of a connect.
inline constexpr int32_t NETCTL_REQ_PLAIN = 0;
inline constexpr int32_t NETCTL_REQ_RETRY = 1;
inline constexpr int32_t NETCTL_REQ_CONF = 2;

// Scan result sets and their buffer sizes.
inline constexpr int NETCTL_SET_FULL = 0;
inline constexpr int NETCTL_SET_SSID = 1;
inline constexpr int NETCTL_SET_LIST = 2;
inline constexpr uint32_t NETCTL_SET_SIZES[3] = {35008, 4288, 35008};
inline constexpr uint32_t NETCTL_JOIN_RESULT_SIZE = 2240;
// The scan parameter block without its information elements.
inline constexpr uint32_t NETCTL_SCAN_BLOCK_SIZE = 444;

// The longest wait for an interface's up or down report (microseconds of the host clock).
inline constexpr uint64_t NETCTL_IF_WAIT_LIMIT_US = 5'000'000;
// One slice of every wait.
inline constexpr uint32_t NETCTL_WAIT_SLICE_US = 100'000;

struct NetCtlScanSet {
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  const uint8_t* first = nullptr;
  uint32_t count = 0;
  std::atomic<bool> busy{false};
  uint64_t scanTime = 0;
  uint64_t accumulatedTime = 0;
};

struct NetCtlContext {
  int32_t family = 0;
  TejPthread thread{};
  bool threadStarted = false;
  int32_t priority = 0;
  int32_t eventFlag = 0;
  std::atomic<int32_t> ifNumber{-1};
  std::atomic<int32_t> state{0};
  int32_t nextState = 0;
  int32_t event = 0;
  std::atomic<int32_t> error{0};
  std::atomic<int32_t> scanResult{0};
  int32_t savedError = 0;
  std::atomic<uint32_t> flags{0};
  int32_t requestType = 0;
  uint32_t netFlag = 1;
  uint32_t retryCount = 0;
  uint64_t lastRetry = 0;

  // Wireless scans (guarded by the controller lock where the callers' threads touch them).
  bool scanning = false;
  char scanSsids[TEJ_NET_CTL_SCAN_SSID_MAX][TEJ_NET_CTL_SSID_SIZE] = {};
  int32_t scanCount = 0;
  TejNetCtlScanOption scanOption{};
  uint8_t scanIe[TEJ_NET_CTL_SCAN_IE_MAX] = {};
  NetCtlScanSet sets[3];
  // The scan's parameter block and the join's block and reply, used by the context's own
  // thread one call at a time: no scan or join allocates memory. The join's two hold the
  // key while a join runs and are wiped after it.
  uint8_t scanBlock[NETCTL_SCAN_BLOCK_SIZE + TEJ_NET_CTL_SCAN_IE_MAX] = {};
  uint8_t joinBlock[NETCTL_JOIN_RESULT_SIZE] = {};
  uint8_t joinResult[NETCTL_JOIN_RESULT_SIZE] = {};

  uint8_t joinArea[2 * TEJ_NET_CTL_JOIN_DATA_MAX] = {};
  TejNetCtlHooks hooks{};
  bool hasHooks = false;

  // Items that callers read while the thread changes them: under infoMutex.
  std::mutex infoMutex;
  TejNetCtlSettings settings{};
  uint32_t detectedSecurity = 0;
  TejNetCtlPreparedKey key{};
  uint8_t mac[6] = {};
  uint8_t joinedAp[TEJ_NET_CTL_SCAN_ENTRY_SIZE] = {};
  uint32_t mtu = 0;
  uint32_t addr = 0, netmask = 0, gateway = 0, dns1 = 0, dns2 = 0;  // network order
  char addrText[TEJ_NET_CTL_INFO_TEXT_SIZE] = {};

  bool has(uint32_t f) const { return (flags.load() & f) != 0; }
  void set(uint32_t f) { flags.fetch_or(f); }
  void clear(uint32_t f) { flags.fetch_and(~f); }
};

// Everything the controller keeps between its start and its end.
struct NetCtl {
  std::atomic<bool> initialised{false};
  NetCtlContext inet;
  NetCtlContext inet6;
  TejPthreadMutex intMutex = nullptr;       // "TejNetCtlInt"
  TejPthreadMutex callbackMutex = nullptr;  // "TejNetCtlCallback"
  struct Slot {
    int32_t id;
    TejNetCtlStateCallback fn;
    int32_t arg;
  } callbacks[2][TEJ_NET_CTL_CALLBACK_SLOTS] = {};
  // Up counts and first users of the wired (0) and wireless (1) interfaces, changed
  // under the controller lock; the first users are also read by the interface-event
  // callback, which runs under the network library's lock and so takes no other.
  int32_t upCount[2] = {};
  std::atomic<int32_t> firstUser[2] = {-1, -1};
  int32_t freezeOwner = -1;
  struct AppProcess {
    int32_t pid;
    uint8_t connected;
  } appProcessInfo[8] = {};
  bool errorLatch = false;
  // Address modules running, written by the IPv4 thread only.
  std::atomic<bool> pppoeRunning{false}, dhcpRunning{false}, staticSet{false};
};

NetCtl& netctl();

// Requests handed to the interface-event callback through the library's event delivery.
enum WaitKind { kWait = 0, kClearAll = 1, kClearUp = 2, kClearDown = 3 };

struct WaitRecord {
  WaitKind kind;
  NetCtlContext* ctx;
  uint64_t mask;
  uint64_t* result;
  int ifNumber;  // kClearUp / kClearDown
  bool scan;     // a scan's wait: errors go to the scan-result field
};

// The interface-event callback registered for interfaces -1, 1 and 4; returns the
// event bits that stay pending in the library.
uint64_t _tej_net_ctl_if_event_callback(int ifNumber, uint64_t events, void* arg, void* waitRecord);

// Controller lock helpers.
void netctl_lock();
void netctl_unlock();

// State machine (its thread) and the callback dispatch.
void* _tej_net_ctl_thread(void* arg);
void _tej_net_ctl_call_callback_with_arg(NetCtlContext* ctx, int32_t oldState, int32_t newState, int32_t event);
// Waiting on the context's event flag while serving interface events.
void _tej_net_ctl_wait_event(NetCtlContext* ctx, uint64_t mask, bool once, uint64_t* result);
void _tej_net_ctl_poll_event(NetCtlContext* ctx, uint64_t mask, uint64_t* result);
// Interface up and down with the up counts; 0 or a negative code. scan: errors go to the
// scan-result field.
int32_t netctl_if_up(NetCtlContext* ctx, int ifNumber, bool scan);
int32_t netctl_if_down(NetCtlContext* ctx, int ifNumber, bool scan);
// Runs a pending scan request (between the steps of the state machine).
void netctl_serve_scan(NetCtlContext* ctx);

// The process-exit notice behind tejNetCtlNotifyProcessExitDak.
int32_t _tej_net_ctl_notify_process_exit(int32_t pid);

// Wireless side.
int32_t _tej_net_ctl_scan_req(const char (*ssids)[TEJ_NET_CTL_SSID_SIZE], int32_t count,
                              const TejNetCtlScanOption* option);
int32_t _tej_net_ctl_scan(NetCtlContext* ctx);
int32_t _tej_net_ctl_get_aoss_ap(NetCtlContext* ctx);
int32_t netctl_join(NetCtlContext* ctx);
uint32_t netctl_classify_security(const uint8_t* entry);
// The result-set readers: 0x80412199 while the set's scan fills it.
// Entry index of the set: 0, or 0x8041219f when the set holds no such entry.
int32_t _tej_net_ctl_get_scan_info_80211(int set, uint32_t index, TejNetCtlScanInfo* info, void* ieBuffer,
                                        uint32_t* ieLength);
int32_t _tej_net_ctl_get_scan_info_bssid_80211(int set, uint8_t (*bssids)[6], int32_t capacity);
int32_t _tej_net_ctl_get_scan_info_by_bssid_80211(int set, const uint8_t* bssid, TejNetCtlScanInfo* info,
                                                  void* ieBuffer, uint32_t* ieLength);
int32_t _tej_net_ctl_get_scan_info_for_ssid_scan_80211(TejNetCtlScanInfo* info, void* ieBuffer, uint32_t* ieLength);

// Little-endian field reads of driver records.
uint16_t netctl_le16(const uint8_t* p);
uint32_t netctl_le32(const uint8_t* p);
