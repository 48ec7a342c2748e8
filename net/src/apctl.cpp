// The access-point controller: one thread "TejNetApctl" that runs the machine
// stopped -> apstarting -> lansetting -> started and back, fed by requests through its
// event flag and by interface events of the access-point interface.
#include "net/apctl.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "net/config.h"
#include "net/dhcp.h"
#include "net/event.h"
#include "net/net.h"
#include "netctl_porting.h"
#include "netctl_settings.h"
#include "platform/registry.h"

namespace {

constexpr int kApIf = TEJ_NET_IF_WLAN1;
constexpr int kWiredIf = TEJ_NET_IF_ETH0;
constexpr int kWirelessIf = TEJ_NET_IF_WLAN0;

// Context flags.
constexpr uint32_t kIdle = 0x01;
constexpr uint32_t kTerminating = 0x02;
constexpr uint32_t kRetry = 0x04;

// Event-flag bits.
constexpr uint64_t kStartBit = 0x01;
constexpr uint64_t kStopBit = 0x02;
constexpr uint64_t kFailureBit = 0x04;
constexpr uint64_t kTerminateBit = 0x10;
constexpr uint64_t kApOffBit = 0x20;
constexpr uint64_t kUpBit = 0x40;
constexpr uint64_t kDownBit = 0x80;
constexpr uint64_t kErrorBit = 0x100;
constexpr uint64_t kRestartBit = 0x200;

// The network library's interface event bits.
constexpr uint64_t kEvUp = 0x20000000;
constexpr uint64_t kEvDown = 0x40000000;
constexpr uint64_t kEvError = 0x04000000;
constexpr uint64_t kEvApFailure = 0x100;

// Request kinds handed to the interface-event callback.
constexpr int kKindWait = 0;
constexpr int kKindClearAll = 1;
constexpr int kKindClearUp = 2;
constexpr int kKindClearDown = 3;

// Every wait is sliced into steps of this length.
constexpr uint32_t kSliceUs = 100000;
// An interface up or down report is waited for at most this many slices (5 seconds).
constexpr int kIfWaitSlices = 50;
// Starts of the radio per attempt: the settings' channel, then channel 0 once.
constexpr int kApStartTries = 2;

// Retry pacing: from the sixth retry within one second on, each sleeps one second.
constexpr uint64_t kRetryWindowUs = 1000000;
constexpr uint32_t kRetryBurst = 6;

// Start block of the radio (offsets within the block, header included).
constexpr size_t kBlockSize = 276;
constexpr size_t kSecurityKindAt = 16;
constexpr size_t kWepKeySizeAt = 20;
constexpr size_t kWepKeysAt = 28;
constexpr size_t kWepKeySlot = 13;
constexpr size_t kWpaKeyAt = 80;
constexpr size_t kWpaKeyMax = 63;
constexpr size_t kWpaFormAt = 143;
constexpr size_t kDescriptionAt = 144;
constexpr size_t kDescriptionSize = 132;
constexpr size_t kSsidLengthAt = kDescriptionAt + 4;
constexpr size_t kSsidAt = kDescriptionAt + 8;
constexpr size_t kChannelAt = kDescriptionAt + 46;
// Within the description.
constexpr size_t kBssidIn = 40;
static_assert(kWepKeysAt + 4 * kWepKeySlot == kWpaKeyAt && kWpaKeyAt + kWpaKeyMax == kWpaFormAt &&
              kWpaFormAt + 1 == kDescriptionAt && kDescriptionAt + kDescriptionSize == kBlockSize);
constexpr size_t kChannelIn = 46;

struct Context {
  TejPthread thread{};
  bool threadRunning = false;
  int32_t priority = 0;
  int32_t eventFlag = 0;
  std::atomic<int32_t> state{0};
  int32_t event = 0;
  int32_t error = 0;
  uint32_t flags = 0;      // under gIntLock
  uint32_t startType = 0;  // 0 plain, 1 with retry, 2 caller's settings
  uint32_t retryCount = 0;
  uint64_t lastRetry = 0;
  uint32_t apFlag = 0;
  TejNetApctlSettings settings{};
  TejNetCtlPreparedKey key{};
  // What the information record shows, under gIntLock.
  uint8_t description[kDescriptionSize] = {};
  uint32_t address = 0;  // network order
  uint32_t netmask = 0;
  int32_t next = 0;
  int32_t nextEvent = 0;
};

// A request handed to the interface-event callback through the library's delivery.
struct WaitRecord {
  int kind;
  Context* ctx;
  uint64_t mask;
  uint64_t result;
};

struct CallbackSlot {
  int32_t id;
  TejNetApctlStateCallback function;
  int32_t arg;
};

std::atomic<bool> gInitialised{false};
TejPthreadMutex gIntLock = nullptr;
TejPthreadMutex gCallbackLock = nullptr;
CallbackSlot gCallbacks[TEJ_NET_APCTL_CALLBACK_SLOTS] = {};
std::atomic<bool> gDhcpServerStarted{false};
Context gCtx;

bool isWpa(uint32_t security) {
  return security >= TEJ_NET_CTL_SECURITY_WPA_PSK_TKIP && security <= TEJ_NET_CTL_SECURITY_WPA2_PSK_AES;
}

// The key rules of the access point: WEP 5 or 13 characters or 10 or 26 hexadecimal
// digits, WPA 8 to 63 characters or 64 hexadecimal digits. Converts into key when given.
int32_t _tej_net_apctl_set_wifi_setting(uint32_t security, const char* text, TejNetCtlPreparedKey* key) {
  const size_t len = strnlen(text, TEJ_NET_APCTL_KEY_SIZE);
  uint8_t* out = key ? key->key : nullptr;
  auto done = [&](int32_t rc, size_t bytes, uint8_t raw) {
    if (rc == 0 && key) {
      key->length = static_cast<uint32_t>(bytes);
      key->raw = raw;
    }
    return rc;
  };
  if (security == TEJ_NET_CTL_SECURITY_WEP) {
    if (len == 5 || len == 13) return done(_tej_net_set_str_key(out, text, len), len, 0);
    if (len == 10 || len == 26) return done(_tej_net_set_hex_key(out, text, len), len / 2, 1);
    return TEJ_NET_APCTL_ERROR_KEY_LENGTH;
  }
  if (isWpa(security)) {
    if (len >= 8 && len <= 63) return done(_tej_net_set_str_key(out, text, len), len, 0);
    if (len == 64) return done(_tej_net_set_hex_key(out, text, len), 32, 1);
    return TEJ_NET_APCTL_ERROR_KEY_LENGTH;
  }
  return TEJ_NET_APCTL_ERROR_SECURITY;
}

int32_t _tej_net_apctl_check_ssid_and_wifi_security(const TejNetApctlSettings* s) {
  if (strnlen(s->ssid, sizeof s->ssid) == 0) return TEJ_NET_APCTL_ERROR_EMPTY_SSID;
  if (strnlen(s->ssid, sizeof s->ssid) >= sizeof s->ssid) return TEJ_NET_APCTL_ERROR_EMPTY_SSID;
  if (s->security == TEJ_NET_CTL_SECURITY_NONE) return 0;
  return _tej_net_apctl_set_wifi_setting(s->security, s->key, nullptr);
}

int32_t readSettings(TejNetApctlSettings* s) {
  std::memset(s, 0, sizeof *s);
  s->security = TEJ_NET_CTL_SECURITY_WPA2_PSK_AES;
  s->dhcpServer = 1;
  int32_t rc = tejRegMgrGetStr(TEJ_NET_APCTL_REG_SSID, s->ssid, sizeof s->ssid);
  if (rc != 0) return rc;
  rc = tejRegMgrGetStr(TEJ_NET_APCTL_REG_KEY, s->key, sizeof s->key);
  if (rc != 0) return rc;
  int32_t channel = 0;
  rc = tejRegMgrGetInt(TEJ_NET_APCTL_REG_CHANNEL, &channel);
  if (rc != 0) return rc;
  s->channel = static_cast<uint8_t>(channel);
  return 0;
}

// The access-point flag: 1 when both registry integers are nonzero. A failed read leaves
// *flag alone and gives its code.
int32_t readApFlag(uint32_t* flag) {
  int32_t a = 0;
  int32_t b = 0;
  int32_t rc = tejRegMgrGetInt(TEJ_NET_APCTL_REG_FLAG_1, &a);
  if (rc == 0) rc = tejRegMgrGetInt(TEJ_NET_APCTL_REG_FLAG_2, &b);
  if (rc == 0) *flag = (a != 0 && b != 0) ? 1 : 0;
  return rc;
}

void lockInt() { tejNacPthreadMutexLock(&gIntLock); }
void unlockInt() { tejNacPthreadMutexUnlock(&gIntLock); }

void setFlags(Context* c, uint32_t set, uint32_t clear) {
  lockInt();
  c->flags = (c->flags & ~clear) | set;
  unlockInt();
}

uint32_t flagsOf(Context* c) {
  lockInt();
  const uint32_t f = c->flags;
  unlockInt();
  return f;
}

// ---- Interface events ---------------------------------------------------------------

uint64_t _tej_net_apctl_if_event_callback(int ifNumber, uint64_t events, void* /*arg*/, void* record) {
  auto* w = static_cast<WaitRecord*>(record);
  if (w == nullptr) return 0;
  switch (w->kind) {
    case kKindClearAll:
      return events & ~(kEvUp | kEvDown | kEvError);
    case kKindClearUp:
      return ifNumber == kApIf ? events & ~(kEvUp | kEvError) : events;
    case kKindClearDown:
      return ifNumber == kApIf ? events & ~(kEvDown | kEvError) : events;
    default:
      break;
  }
  if (ifNumber != kApIf) return 0;
  if (events & kEvError) {
    w->result |= kErrorBit;
    if (w->mask & kUpBit) {
      int32_t error = 0;
      if (tejNetEventCallbackGetError(ifNumber, &error, 0) == 0 && error < 0) w->ctx->error = error;
    }
  } else if (events & kEvUp) {
    w->result |= kUpBit;
  } else if (events & kEvDown) {
    w->result |= kDownBit;
  }
  if ((w->mask & kFailureBit) && (events & kEvApFailure)) {
    w->result |= kFailureBit;
    w->ctx->error = TEJ_NET_APCTL_ERROR_AP_FAILURE;
  }
  return 0;
}

void deliverEvents(Context* c, int kind, uint64_t mask, uint64_t* result, int timeoutUs) {
  WaitRecord w{kind, c, mask, 0};
  tejNetEventCallbackWaitCB(timeoutUs, &w, 0);
  if (result) *result |= w.result;
}

void clearEvents(Context* c, int kind) { deliverEvents(c, kind, 0, nullptr, 0); }

// Waits for any bit of mask from requests or interface events, in slices of 100 ms,
// re-reading the access-point flag after each slice. Returns the bits seen (0 when once
// is set and nothing came, or when the flag came back on in retry mode).
uint64_t _tej_net_apctl_wait_event(Context* c, uint64_t mask, bool once) {
  uint64_t result = 0;
  if ((mask & kTerminateBit) && (flagsOf(c) & kTerminating)) return kTerminateBit;
  for (;;) {
    uint64_t got = 0;
    const uint32_t slice = kSliceUs;
    if (tejNacWaitEventFlag(c->eventFlag, mask, &got, &slice) == 0) result |= got;
    deliverEvents(c, kKindWait, mask, &result, 0);
    uint32_t flag = c->apFlag;
    if (readApFlag(&flag) == 0 && flag != c->apFlag) {
      c->apFlag = flag;
      if (flag != 1) {
        result |= kApOffBit;
      } else if ((flagsOf(c) & kRetry) && (result & mask) == 0) {
        break;  // switched back on in retry mode: the caller retries at once
      }
    }
    if ((result & mask) != 0 || once) break;
  }
  result &= mask;
  if (result & kTerminateBit) setFlags(c, kTerminating, 0);
  return result;
}

// Waits for the interface's report (up or error, down or error) for a bounded time: a
// report that never comes must not hold the controller forever.
uint64_t waitInterface(Context* c, uint64_t mask) {
  uint64_t result = 0;
  for (int i = 0; i < kIfWaitSlices && result == 0; ++i) deliverEvents(c, kKindWait, mask, &result, kSliceUs);
  if (result == 0)
    std::printf("[TejNetApctl] no %s report of %s within %d ms\n", (mask & kUpBit) ? "up" : "down",
                tejNetGetIfName(kApIf), kIfWaitSlices * static_cast<int>(kSliceUs / 1000));
  return result;
}

// ---- Callbacks -----------------------------------------------------------------------

void dispatch(Context* c, int32_t oldState, int32_t newState, int32_t event) {
  const int32_t error = event == TEJ_NET_APCTL_EVENT_FAILURE ? c->error : 0;
  if (tejNacPthreadMutexLock(&gCallbackLock) != 0) return;
  for (const CallbackSlot& slot : gCallbacks) {
    if (slot.function) slot.function(oldState, newState, event, error, 0, slot.arg);
  }
  tejNacPthreadMutexUnlock(&gCallbackLock);
}

// ---- The access point ----------------------------------------------------------------

void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

void buildStartBlock(const Context* c, uint8_t* b) {
  std::memset(b, 0, kBlockSize);
  const TejNetApctlSettings& s = c->settings;
  uint32_t kind = 0;
  if (s.security == TEJ_NET_CTL_SECURITY_WEP) {
    kind = 1;
    put32(b + kWepKeySizeAt, c->key.length == 5 ? 1 : 2);
    for (size_t i = 0; i < 4; ++i) std::memcpy(b + kWepKeysAt + i * kWepKeySlot, c->key.key, kWepKeySlot);
  } else if (isWpa(s.security)) {
    kind = s.security <= TEJ_NET_CTL_SECURITY_WPA_PSK_AES ? 2 : 4;
    const size_t n = c->key.length < kWpaKeyMax ? c->key.length : kWpaKeyMax;
    std::memcpy(b + kWpaKeyAt, c->key.key, n);
    b[kWpaFormAt] = c->key.raw ? 2 : 1;
  }
  put32(b + kSecurityKindAt, kind);
  const size_t ssidLen = strnlen(s.ssid, 32);
  put32(b + kSsidLengthAt, static_cast<uint32_t>(ssidLen));
  std::memcpy(b + kSsidAt, s.ssid, ssidLen);
  b[kChannelAt] = s.channel;
}

int32_t _tej_net_apctl_start(Context* c) {
  uint32_t flag = 1;
  if (readApFlag(&flag) == 0 && flag == 0) return TEJ_NET_APCTL_ERROR_AP_OFF;
  clearEvents(c, kKindClearUp);
  tejNacClearEventFlag(c->eventFlag, ~(kUpBit | kErrorBit));
  int32_t rc = tejNetConfigUpInterface(kApIf);
  if (rc < 0) return rc;
  c->error = 0;
  const uint64_t up = waitInterface(c, kUpBit | kErrorBit);
  if ((up & kErrorBit) && c->error < 0) return c->error;
  if (c->settings.security != TEJ_NET_CTL_SECURITY_NONE) {
    TejNetCtlPreparedKey key{};
    rc = _tej_net_apctl_set_wifi_setting(c->settings.security, c->settings.key, &key);
    if (rc != 0) return rc;
    c->key = key;
  }
  uint8_t block[kBlockSize];
  buildStartBlock(c, block);
  // A driver that refuses the channel is asked once more with the channel left to it;
  // a second refusal ends this attempt (the retry mode paces further ones).
  for (int attempt = 1;; ++attempt) {
    rc = tejNetConfigWlanApStart(kApIf, block);
    if (rc != TEJ_NET_WLAN_ERROR_AP_REFUSED) break;
    if (attempt >= kApStartTries) {
      std::printf("[TejNetApctl] access point start refused by the driver %d times: 0x%08x\n", attempt,
                  static_cast<uint32_t>(rc));
      return rc;
    }
    buildStartBlock(c, block);
    block[kChannelAt] = 0;
  }
  if (rc < 0) return rc;
  lockInt();
  std::memcpy(c->description, block + kDescriptionAt, kDescriptionSize);
  unlockInt();
  return 0;
}

// Whether the interface is administratively up (a down request on a down interface
// reports nothing to wait for).
bool interfaceUp(int ifNumber) {
  TejNetInterfaceRecord rec{};
  return tejNetGetIfList(ifNumber, &rec, 1) == 1 && (rec.flags & TEJ_NET_IFF_UP) != 0;
}

void _tej_net_apctl_stop(Context* c) {
  tejNetConfigWlanApStop(kApIf);
  clearEvents(c, kKindClearDown);
  tejNacClearEventFlag(c->eventFlag, ~(kDownBit | kErrorBit));
  const bool wasUp = interfaceUp(kApIf);
  if (tejNetConfigDownInterface(kApIf) >= 0 && wasUp) waitInterface(c, kDownBit | kErrorBit);
}

void _tej_net_apctl_stop_all_submodules(Context* c) {
  if (gDhcpServerStarted.exchange(false)) tejNetDhcpdStop(kApIf);
  tejNetConfigDelIfaddr(kApIf);
  lockInt();
  const TejNetInAddr addr{c->address};
  c->address = 0;
  c->netmask = 0;
  std::memset(c->description, 0, sizeof c->description);
  unlockInt();
  if (addr.s_addr != 0) tejNetConfigDelMRoute(&addr);
}

// The first address of an interface; false when it has none or cannot be read.
bool firstAddress(int ifNumber, uint32_t* addr, uint32_t* mask) {
  TejNetInterfaceAddress entries[2] = {};
  if (tejNetConfigGetIfaddr(ifNumber, entries, 2) < 0) return false;
  *addr = entries[0].addr;
  *mask = entries[0].netmask;
  return *addr != 0 && *mask != 0;
}

int32_t _tej_net_apctl_set_ap_ip_address() {
  uint32_t clientAddr = 0;
  uint32_t clientMask = 0;
  if (!firstAddress(kWiredIf, &clientAddr, &clientMask)) firstAddress(kWirelessIf, &clientAddr, &clientMask);
  uint32_t address = TEJ_NET_APCTL_ADDRESS;
  const uint32_t mask = TEJ_NET_APCTL_NETMASK;
  if ((tejNetNtohl(clientAddr) & tejNetNtohl(clientMask)) == (address & mask)) address -= mask;
  const TejNetInAddr a{tejNetHtonl(address)};
  const TejNetInAddr m{tejNetHtonl(mask)};
  const int32_t rc = tejNetConfigSetIfaddr(kApIf, &a, nullptr, &m);
  if (rc == 0) {
    tejNetConfigAddMRoute(&a);
  } else {
    tejNetConfigDelIfaddr(kApIf);
  }
  return rc;
}

void ignoreDhcpdEvent(void*, int, int32_t) {}

int32_t _tej_net_apctl_start_dhcps(Context* c) {
  TejNetInterfaceAddress entries[2] = {};
  const int32_t rc = tejNetConfigGetIfaddr(kApIf, entries, 2);
  if (rc < 0) return rc;
  const TejNetDhcpdParam param{entries[0].addr, entries[0].netmask, 0, 0, 0, 0};
  const int32_t r = tejNetDhcpdStart(kApIf, ignoreDhcpdEvent, c, 4096, c->priority, &param);
  if (r == 0) gDhcpServerStarted = true;
  return r;
}

// Ends an access-point run: everything removed, back to stopped and idle.
void teardown(Context* c) {
  _tej_net_apctl_stop_all_submodules(c);
  _tej_net_apctl_stop(c);
  c->next = TEJ_NET_APCTL_STATE_STOPPED;
  setFlags(c, kIdle, 0);
}

void fail(Context* c, int32_t code) {
  c->next = TEJ_NET_APCTL_STATE_STOPPED;
  c->nextEvent = TEJ_NET_APCTL_EVENT_FAILURE;
  c->error = code;
  teardown(c);
}

// ---- States --------------------------------------------------------------------------

void paceRetry(Context* c) {
  uint64_t now = tejNacGetSystemTimeWide();
  if (now - c->lastRetry < kRetryWindowUs) {
    if (++c->retryCount >= kRetryBurst) {
      const uint32_t second = 1000000;
      TejNcSema sleeper;
      tejNacCreateSema(&sleeper);
      tejNacWaitSema(&sleeper, &second);
      tejNacDeleteSema(&sleeper);
      now = tejNacGetSystemTimeWide();
    }
  } else {
    c->retryCount = 0;
  }
  c->lastRetry = now;
}

void _tej_net_apctl_stopped(Context* c) {
  clearEvents(c, kKindClearAll);
  tejNacClearEventFlag(c->eventFlag, ~(kFailureBit | 0x08 | kApOffBit));
  c->error = 0;
  const bool retrying = (flagsOf(c) & kRetry) != 0;
  const uint64_t got =
      _tej_net_apctl_wait_event(c, kStartBit | kStopBit | kTerminateBit | kRestartBit, c->apFlag == 1 && retrying);
  if (got & kTerminateBit) return;
  if (got & kStopBit) {
    setFlags(c, kIdle, kRetry);
    c->next = TEJ_NET_APCTL_STATE_STOPPED;
    c->nextEvent = TEJ_NET_APCTL_EVENT_STOPPED;
    return;
  }
  if (got & kRestartBit) {
    c->next = TEJ_NET_APCTL_STATE_STOPPED;
    c->nextEvent = TEJ_NET_APCTL_EVENT_RESTART;
    setFlags(c, kIdle, 0);
    return;
  }
  if (got & kStartBit) {
    c->next = TEJ_NET_APCTL_STATE_APSTARTING;
    c->nextEvent = TEJ_NET_APCTL_EVENT_START_REQUEST;
    return;
  }
  if (c->apFlag == 1 && (flagsOf(c) & kRetry)) {
    // A registry read failure keeps the previous settings.
    TejNetApctlSettings fresh;
    if (readSettings(&fresh) == 0 && _tej_net_apctl_check_ssid_and_wifi_security(&fresh) == 0) {
      lockInt();
      c->settings = fresh;
      unlockInt();
    }
    paceRetry(c);
    c->next = TEJ_NET_APCTL_STATE_APSTARTING;
    c->nextEvent = TEJ_NET_APCTL_EVENT_RETRY;
  }
}

void _tej_net_apctl_apstarting(Context* c) {
  const int32_t rc = _tej_net_apctl_start(c);
  if (rc == 0) {
    c->next = TEJ_NET_APCTL_STATE_LANSETTING;
    c->nextEvent = TEJ_NET_APCTL_EVENT_RADIO_STARTED;
    return;
  }
  fail(c, rc);
}

void _tej_net_apctl_lansetting(Context* c) {
  int32_t rc = _tej_net_apctl_set_ap_ip_address();
  if (rc == 0 && c->settings.dhcpServer == 1) rc = _tej_net_apctl_start_dhcps(c);
  if (rc != 0) {
    fail(c, rc);
    return;
  }
  TejNetInterfaceAddress entries[2] = {};
  tejNetConfigGetIfaddr(kApIf, entries, 2);
  lockInt();
  c->address = entries[0].addr;
  c->netmask = entries[0].netmask;
  unlockInt();
  c->next = TEJ_NET_APCTL_STATE_STARTED;
  c->nextEvent = TEJ_NET_APCTL_EVENT_READY;
}

void _tej_net_apctl_started(Context* c) {
  const uint64_t got = _tej_net_apctl_wait_event(c, kStopBit | kFailureBit | kApOffBit | kRestartBit, false);
  if (got & kStopBit) {
    c->nextEvent = TEJ_NET_APCTL_EVENT_STOPPED;
  } else if (got & kApOffBit) {
    c->error = TEJ_NET_APCTL_ERROR_AP_OFF;
    c->nextEvent = TEJ_NET_APCTL_EVENT_FAILURE;
  } else if (got & kRestartBit) {
    c->nextEvent = TEJ_NET_APCTL_EVENT_RESTART;
  } else if (got & kFailureBit) {
    c->error = TEJ_NET_APCTL_ERROR_AP_FAILURE;
    c->nextEvent = TEJ_NET_APCTL_EVENT_FAILURE;
  }
  teardown(c);
}

using Handler = void (*)(Context*);
constexpr Handler fsm[] = {_tej_net_apctl_stopped, _tej_net_apctl_apstarting, _tej_net_apctl_lansetting,
                           _tej_net_apctl_started};

void* _tej_net_apctl_thread(void* arg) {
  auto* c = static_cast<Context*>(arg);
  uint32_t flag = 1;  // a failed read counts as on
  readApFlag(&flag);
  c->apFlag = flag;
  if (tejNetEventCallbackCreate(-1, _tej_net_apctl_if_event_callback, c, 0) < 0) return nullptr;
  if (tejNetEventCallbackCreate(kApIf, _tej_net_apctl_if_event_callback, c, 0) < 0) {
    tejNetEventCallbackDestroy(-1, 0);
    return nullptr;
  }
  for (;;) {
    const int32_t state = c->state.load();
    fsm[state](c);
    if (state == TEJ_NET_APCTL_STATE_STOPPED && (flagsOf(c) & kTerminating)) break;
    c->state.store(c->next);
    c->event = c->nextEvent;
    dispatch(c, state, c->next, c->nextEvent);
  }
  tejNetEventCallbackDestroy(kApIf, 0);
  tejNetEventCallbackDestroy(-1, 0);
  return nullptr;
}

// ---- Start and termination -----------------------------------------------------------

void terminate() {
  Context* c = &gCtx;
  if (c->eventFlag > 0) {
    tejNacSetEventFlag(c->eventFlag, kTerminateBit | kStopBit);
    if (c->threadRunning) tejNacPthreadJoin(c->thread, nullptr);
    c->threadRunning = false;
    tejNacDeleteEventFlag(c->eventFlag);
    c->eventFlag = 0;
  }
  if (gIntLock) tejNacPthreadMutexDestroy(&gIntLock);
  if (gCallbackLock) tejNacPthreadMutexDestroy(&gCallbackLock);
  gIntLock = nullptr;
  gCallbackLock = nullptr;
  gDhcpServerStarted = false;
  _tej_net_apctl_porting_term();
}

int32_t _tej_net_apctl_init(int32_t stackSize, int32_t priority) {
  int32_t rc = _tej_net_apctl_porting_init();
  if (rc != 0) return rc;
  gDhcpServerStarted = false;
  std::memset(gCallbacks, 0, sizeof gCallbacks);
  if ((rc = tejNacPthreadMutexInit(&gIntLock, "TejNetApctlInt")) != 0 ||
      (rc = tejNacPthreadMutexInit(&gCallbackLock, "TejNetApctlCallback")) != 0) {
    terminate();
    return rc;
  }
  Context* c = &gCtx;
  c->threadRunning = false;
  c->priority = priority;
  c->eventFlag = 0;
  c->state = 0;
  c->event = 0;
  c->error = 0;
  c->flags = kIdle;
  c->startType = 0;
  c->retryCount = 0;
  c->lastRetry = 0;
  c->apFlag = 0;
  c->settings = {};
  c->key = {};
  std::memset(c->description, 0, sizeof c->description);
  c->address = 0;
  c->netmask = 0;
  c->next = 0;
  c->nextEvent = 0;
  rc = tejNacCreateEventFlag(&c->eventFlag, "TejNetApctl");
  if (rc != 1) {
    c->eventFlag = 0;
    terminate();
    return rc;
  }
  TejPthreadAttr attr = nullptr;
  tejNacPthreadAttrInit(&attr);
  if (stackSize > 0) tejNacPthreadAttrSetstacksize(&attr, static_cast<size_t>(stackSize));
  sched_param param{};
  param.sched_priority = priority;
  tejNacPthreadAttrSetschedparam(&attr, &param);
  rc = tejNacPthreadCreate(&c->thread, &attr, _tej_net_apctl_thread, c, "TejNetApctl");
  tejNacPthreadAttrDestroy(&attr);
  c->threadRunning = rc == 0;
  if (rc != 0) {
    terminate();
    return rc;
  }
  return 0;
}

int32_t _tej_net_apctl_start_req(uint32_t type, const TejNetApctlSettings* caller) {
  Context* c = &gCtx;
  lockInt();
  if (!(c->flags & kIdle) || (c->flags & kRetry)) {
    unlockInt();
    return TEJ_NET_APCTL_ERROR_BUSY;
  }
  c->flags &= ~kIdle;
  unlockInt();
  TejNetApctlSettings s{};
  int32_t rc = 0;
  if (type == 2) {
    s = *caller;
  } else {
    rc = readSettings(&s);
  }
  if (rc == 0) rc = _tej_net_apctl_check_ssid_and_wifi_security(&s);
  if (rc != 0) {
    setFlags(c, kIdle, 0);
    return rc;
  }
  lockInt();
  c->settings = s;
  c->startType = type;
  if (type == 1) c->flags |= kRetry;
  unlockInt();
  tejNacSetEventFlag(c->eventFlag, kStartBit);
  return 0;
}

// The client network against the access point's: on a clash the access point's address
// goes and conflict is 1.
int32_t _tej_net_apctl_check_ip_addr_conflict(const TejNetInAddr* address, const TejNetInAddr* netmask,
                                              uint8_t* conflict) {
  *conflict = 0;
  uint32_t apAddr = 0;
  uint32_t apMask = 0;
  if (!firstAddress(kApIf, &apAddr, &apMask)) return 0;
  if ((apAddr & apMask) == (address->s_addr & netmask->s_addr)) {
    tejNetConfigDelIfaddr(kApIf);
    *conflict = 1;
  }
  return 0;
}

}  // namespace

int32_t tejNetApctlInitDak(int32_t stackSize, int32_t priority) {
  if (gInitialised) return TEJ_NET_APCTL_ERROR_ALREADY_INITIALIZED;
  const int32_t rc = _tej_net_apctl_init(stackSize, priority);
  if (rc == 0) gInitialised = true;
  return rc;
}

int32_t tejNetApctlTermDak() {
  if (!gInitialised) return 0;
  setFlags(&gCtx, 0, kRetry);
  tejNacSetEventFlag(gCtx.eventFlag, kStopBit);
  terminate();
  gInitialised = false;
  return 0;
}

int32_t tejNetApctlRegisterCallbackDak(TejNetApctlStateCallback callback, int32_t arg, int32_t* id) {
  if (!gInitialised) return TEJ_NET_APCTL_ERROR_NOT_INITIALIZED;
  if (id == nullptr) return TEJ_NET_APCTL_ERROR_NULL;
  tejNacPthreadMutexLock(&gCallbackLock);
  int32_t rc = TEJ_NET_APCTL_ERROR_CALLBACK_FULL;
  for (int32_t i = 0; i < TEJ_NET_APCTL_CALLBACK_SLOTS; ++i) {
    if (gCallbacks[i].function == nullptr) {
      gCallbacks[i] = {i, callback, arg};
      *id = i;
      rc = 0;
      break;
    }
  }
  tejNacPthreadMutexUnlock(&gCallbackLock);
  return rc;
}

int32_t tejNetApctlUnregisterCallbackDak(int32_t id) {
  if (!gInitialised) return TEJ_NET_APCTL_ERROR_NOT_INITIALIZED;
  if (id < 0 || id >= TEJ_NET_APCTL_CALLBACK_SLOTS) return TEJ_NET_APCTL_ERROR_CALLBACK_ID;
  tejNacPthreadMutexLock(&gCallbackLock);
  gCallbacks[id].function = nullptr;
  tejNacPthreadMutexUnlock(&gCallbackLock);
  return 0;
}

int32_t tejNetApctlGetStateDak(int32_t* state) {
  if (!gInitialised) return TEJ_NET_APCTL_ERROR_NOT_INITIALIZED;
  if (state == nullptr) return TEJ_NET_APCTL_ERROR_NULL;
  *state = gCtx.state.load();
  return 0;
}

int32_t tejNetApctlGetInfoDak(TejNetApctlInfo* info) {
  if (!gInitialised) return TEJ_NET_APCTL_ERROR_NOT_INITIALIZED;
  if (info == nullptr) return TEJ_NET_APCTL_ERROR_NULL;
  Context* c = &gCtx;
  lockInt();
  const int32_t state = c->state.load();
  const bool available = (c->flags & kRetry) || (state != TEJ_NET_APCTL_STATE_STOPPED && !(c->flags & kIdle));
  if (!available) {
    unlockInt();
    return TEJ_NET_APCTL_ERROR_INFO_UNAVAILABLE;
  }
  std::memset(info, 0, sizeof *info);
  std::memcpy(info->ssid, c->settings.ssid, sizeof info->ssid);
  info->security = c->settings.security;
  info->channel = 1;
  info->dhcpServer = 1;
  if (state >= TEJ_NET_APCTL_STATE_LANSETTING) {
    std::memcpy(info->bssid, c->description + kBssidIn, sizeof info->bssid);
    info->channel = c->description[kChannelIn];
  }
  const TejNetInAddr address{c->address};
  const TejNetInAddr netmask{c->netmask};
  if (state == TEJ_NET_APCTL_STATE_STARTED) {
    info->dhcpServer = c->settings.dhcpServer;
    tejNetInetNtop(TEJ_NET_AF_INET, &address, info->address, sizeof info->address);
    tejNetInetNtop(TEJ_NET_AF_INET, &netmask, info->netmask, sizeof info->netmask);
  }
  unlockInt();
  return 0;
}

int32_t tejNetApctlStartDak() {
  if (!gInitialised) return TEJ_NET_APCTL_ERROR_NOT_INITIALIZED;
  return _tej_net_apctl_start_req(0, nullptr);
}

int32_t tejNetApctlStartWithRetryDak() {
  if (!gInitialised) return TEJ_NET_APCTL_ERROR_NOT_INITIALIZED;
  return _tej_net_apctl_start_req(1, nullptr);
}

int32_t tejNetApctlStartConfDak(const TejNetApctlSettings* settings) {
  if (!gInitialised) return TEJ_NET_APCTL_ERROR_NOT_INITIALIZED;
  if (settings == nullptr) return TEJ_NET_APCTL_ERROR_NULL;
  return _tej_net_apctl_start_req(2, settings);
}

int32_t tejNetApctlStopDak() {
  if (!gInitialised) return TEJ_NET_APCTL_ERROR_NOT_INITIALIZED;
  setFlags(&gCtx, 0, kRetry);
  tejNacSetEventFlag(gCtx.eventFlag, kStopBit);
  return 0;
}

int32_t tejNetApctlRestartDak() {
  if (!gInitialised) return TEJ_NET_APCTL_ERROR_NOT_INITIALIZED;
  tejNacSetEventFlag(gCtx.eventFlag, kRestartBit);
  return 0;
}

int32_t tejNetApctlCheckIpAddrConflictDak(const TejNetInAddr* address, const TejNetInAddr* netmask,
                                          uint8_t* conflict) {
  if (!gInitialised) return TEJ_NET_APCTL_ERROR_NOT_INITIALIZED;
  if (address == nullptr || netmask == nullptr || conflict == nullptr) return TEJ_NET_APCTL_ERROR_NULL;
  return _tej_net_apctl_check_ip_addr_conflict(address, netmask, conflict);
}

