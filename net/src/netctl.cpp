// The connection controller's entry points: start and end, callbacks, state and
// information items, connect and disconnect requests, scans and their results, freeze
// and the process-exit notice. Requests reach the controller threads only through the
// contexts' event flags and fields written under the controller lock "TejNetCtlInt".
#include <cstdio>
#include <cstring>

#include "net/config.h"
#include "netctl_internal.h"

namespace {

// Thread stacks below this are raised to it: the host's C library and the sanitizers
// need more room than the console's own threads.

bool generalCondition(const NetCtlContext& c) {
  // While a retrying connection is between attempts this holds even in the disconnected state.
  // Without retry, the state must have left disconnected and the context must not be idle, so a
  // request just accepted does not count yet.
  return c.has(NETCTL_FLAG_RETRY) || (c.state.load() != TEJ_NET_CTL_STATE_DISCONNECTED && !c.has(NETCTL_FLAG_IDLE));
}

// Copies the whole text array, so out needs TEJ_NET_CTL_INFO_TEXT_SIZE bytes however short the
// address is. On failure out is not touched.
int32_t formatAddr(uint32_t addr, void* out) {
  TejNetInAddr a{addr};
  char text[TEJ_NET_CTL_INFO_TEXT_SIZE] = {};
  if (!tejNetInetNtop(TEJ_NET_AF_INET, &a, text, sizeof text)) return TEJ_NET_CTL_ERROR_ADDRESS;
  std::memcpy(out, text, sizeof text);
  return 0;
}

void putU32(void* out, uint32_t v) { std::memcpy(out, &v, 4); }

// Also works on a context that never started or failed halfway: each step depends on what was
// really created. The thread is joined before its event flag is deleted, so it cannot be left
// waiting on a flag that is gone.
void stopContext(NetCtlContext& c) {
  if (c.threadStarted) {
    tejNcSetEventFlag(c.eventFlag, NETCTL_EV_TERMINATE);
    tejNcPthreadJoin(c.thread, nullptr);
    c.threadStarted = false;
  }
  if (c.eventFlag > 0) tejNcDeleteEventFlag(c.eventFlag);
  c.eventFlag = 0;
}

// Runs before the context's thread exists, and leaves it idle, the condition in which a connect
// request is accepted. The scan buffers are not touched here, because startContext reuses them.
void resetContext(NetCtlContext& c, int32_t family) {
  c.family = family;
  c.threadStarted = false;
  c.eventFlag = 0;
  c.ifNumber = -1;
  c.state = TEJ_NET_CTL_STATE_DISCONNECTED;
  c.nextState = 0;
  c.event = 0;
  c.error = 0;
  c.scanResult = 0;
  c.savedError = 0;
  c.flags = NETCTL_FLAG_IDLE;
  c.requestType = 0;
  c.netFlag = 1;
  c.retryCount = 0;
  c.lastRetry = 0;
  c.scanning = false;
  std::memset(c.scanSsids, 0, sizeof c.scanSsids);
  c.scanCount = 0;
  std::memset(&c.scanOption, 0, sizeof c.scanOption);
  for (NetCtlScanSet& s : c.sets) {
    s.first = nullptr;
    s.count = 0;
    s.busy = false;
    s.scanTime = 0;
    s.accumulatedTime = 0;
  }
  c.hasHooks = false;
  std::memset(&c.hooks, 0, sizeof c.hooks);
  std::lock_guard<std::mutex> lock(c.infoMutex);
  std::memset(&c.settings, 0, sizeof c.settings);
  c.detectedSecurity = 0;
  std::memset(&c.key, 0, sizeof c.key);
  std::memset(c.mac, 0, sizeof c.mac);
  std::memset(c.joinedAp, 0, sizeof c.joinedAp);
  c.mtu = c.addr = c.netmask = c.gateway = c.dns1 = c.dns2 = 0;
  std::memset(c.addrText, 0, sizeof c.addrText);
}

// A failure at any step leaves threadStarted false and eventFlag 0, so a later stopContext on this
// context has nothing to undo.
int32_t startContext(NetCtlContext& c, int32_t family, int32_t stackSize, int32_t priority, const TejNetCtlHooks* hooks,
                     const char* name) {
  resetContext(c, family);
  c.priority = priority;
  if (hooks) {
    c.hooks = *hooks;
    c.hasHooks = true;
  }
  for (int i = 0; i < 3; ++i) {
    // Allocated on the first start only. Neither resetContext nor stopContext frees the buffers,
    // so a later start finds them and reuses them.
    if (!c.sets[i].buffer) c.sets[i].buffer = new uint8_t[NETCTL_SET_SIZES[i]]();
    c.sets[i].size = NETCTL_SET_SIZES[i];
  }
  int32_t id = 0;
  // This call reports success as 1, unlike the thread calls below, which report it as 0.
  if (tejNcCreateEventFlag(&id, name) != 1) return -1;
  c.eventFlag = id;
  TejPthreadAttr attr = nullptr;
  int32_t rc = tejNcPthreadAttrInit(&attr);
  if (rc == 0) {
    // The platform layer raises a stack below the host's minimum (a size of 0 included).
    rc = tejNcPthreadAttrSetstacksize(&attr, stackSize > 0 ? static_cast<size_t>(stackSize) : 0);
    // The priority is kept for the address modules' threads; the host runs every thread
    // at its normal priority.
    if (rc == 0) rc = tejNcPthreadCreate(&c.thread, &attr, _tej_net_ctl_thread, &c, name);
    tejNcPthreadAttrDestroy(&attr);
  }
  if (rc != 0) {
    tejNcDeleteEventFlag(c.eventFlag);
    // Zeroing the handle keeps stopContext from deleting the flag a second time when the failed
    // start is torn down.
    c.eventFlag = 0;
    return rc;
  }
  c.threadStarted = true;
  return 0;
}

// Results are not checked, so a loopback that cannot be set up does not make the start of the
// controller fail.
void loopback(bool up) {
  if (!up) {
    tejNetConfigDownInterface(TEJ_NET_IF_LO0);
    return;
  }
  tejNetConfigUpInterface(TEJ_NET_IF_LO0);
  TejNetInAddr addr{};
  TejNetInAddr mask{};
  tejNetInetPton(TEJ_NET_AF_INET, "127.0.0.1", &addr);
  tejNetInetPton(TEJ_NET_AF_INET, "255.0.0.0", &mask);
  tejNetConfigSetIfaddr(TEJ_NET_IF_LO0, &addr, nullptr, &mask);
}

void clearModuleFlags(NetCtl& n) {
  n.pppoeRunning = false;
  n.dhcpRunning = false;
  n.staticSet = false;
}

// Serves both the regular end and the unwinding of a failed _tej_net_ctl_init, so every handle is
// tested before use.
int32_t _tej_net_ctl_term() {
  NetCtl& n = netctl();
  // Retry is dropped before the disconnect is posted, the same order as in tejNetCtlDisconnectDak.
  n.inet.clear(NETCTL_FLAG_RETRY);
  if (n.inet.eventFlag > 0) tejNcSetEventFlag(n.inet.eventFlag, NETCTL_EV_DISCONNECT);
  stopContext(n.inet);
  stopContext(n.inet6);
  // Destroyed only after both threads are joined, since the controller threads take these locks.
  // Clearing the handles afterwards marks them as gone for another call.
  if (n.intMutex) tejNcPthreadMutexDestroy(&n.intMutex);
  if (n.callbackMutex) tejNcPthreadMutexDestroy(&n.callbackMutex);
  n.intMutex = nullptr;
  n.callbackMutex = nullptr;
  clearModuleFlags(n);
  loopback(false);
  _tej_net_ctl_porting_term();
  return 0;
}

int32_t _tej_net_ctl_init(int32_t stack4, int32_t prio4, int32_t stack6, int32_t prio6, const TejNetCtlHooks* hooks) {
  NetCtl& n = netctl();
  // Returns without the teardown below, as nothing else has been set up at this point.
  if (const int32_t rc = _tej_net_ctl_porting_init(); rc != 0) return rc;
  clearModuleFlags(n);
  // Callback registrations do not survive a restart; callers must register again after each start.
  std::memset(n.callbacks, 0, sizeof n.callbacks);
  n.upCount[0] = n.upCount[1] = 0;
  n.firstUser[0] = n.firstUser[1] = -1;
  loopback(true);
  // Each step runs only while rc is 0, so the code returned is that of the first failure and later
  // steps cannot replace it.
  int32_t rc = tejNcPthreadMutexInit(&n.intMutex, "TejNetCtlInt");
  if (rc == 0) rc = tejNcPthreadMutexInit(&n.callbackMutex, "TejNetCtlCallback");
  if (rc == 0) rc = startContext(n.inet, NETCTL_FAMILY_INET, stack4, prio4, hooks, "TejNetCtlInet");
  // The IPv6 context gets no hooks; the caller's hooks go to the IPv4 context alone.
  if (rc == 0) rc = startContext(n.inet6, NETCTL_FAMILY_INET6, stack6, prio6, nullptr, "TejNetCtlInet6");
  if (rc != 0) _tej_net_ctl_term();
  return rc;
}

// The connect request shared by the three connect entry points.
int32_t _tej_net_ctl_connect_req(int32_t type, const TejNetCtlSettings* given) {
  NetCtl& n = netctl();
  NetCtlContext& c = n.inet;
  netctl_lock();
  // Testing and clearing the idle flag under one lock lets only one of two simultaneous callers
  // through. A retrying connection counts as busy even if its idle flag is set.
  if (!c.has(NETCTL_FLAG_IDLE) || c.has(NETCTL_FLAG_RETRY)) {
    netctl_unlock();
    return TEJ_NET_CTL_ERROR_BUSY;
  }
  c.clear(NETCTL_FLAG_IDLE);
  // The lock is not held while settings are read and checked; the cleared idle flag alone keeps
  // other connect requests out meanwhile.
  netctl_unlock();
  TejNetCtlSettings s;
  int32_t rc = 0;
  if (type == NETCTL_REQ_CONF) {
    // Only this request type uses the caller's settings. The other two read the registry, and what
    // they read has to pass the same check.
    rc = _tej_net_ctl_check_setting(given);
    if (rc == 0) s = *given;
  } else {
    rc = _tej_net_ctl_get_setting_registry(&s);
    if (rc == 0) rc = _tej_net_ctl_check_setting(&s);
  }
  if (rc != 0) {
    netctl_lock();
    // Without this a rejected request would leave the context busy, and later connect requests
    // would be refused.
    c.set(NETCTL_FLAG_IDLE);
    netctl_unlock();
    return rc;
  }
  {
    std::lock_guard<std::mutex> lock(c.infoMutex);
    c.settings = s;
    // The join data blocks of a caller's settings are copied into the context, so the
    // caller's memory is never read after the request returns.
    TejNetCtlJoinData* blocks[2] = {&c.settings.joinData1, &c.settings.joinData2};
    for (int i = 0; i < 2; ++i) {
      TejNetCtlJoinData& b = *blocks[i];
      // The structure copy above brought the source's pointers along. A block that is not from a
      // caller, is null, or has a length outside 1 to TEJ_NET_CTL_JOIN_DATA_MAX is set to null and
      // 0 below, so no foreign pointer stays in the context.
      const bool use = type == NETCTL_REQ_CONF && b.data && b.length >= 1 && b.length <= TEJ_NET_CTL_JOIN_DATA_MAX;
      if (use) {
        // Each block has its own fixed part of the area: the first at offset 0, the second at
        // TEJ_NET_CTL_JOIN_DATA_MAX.
        uint8_t* area = c.joinArea + i * TEJ_NET_CTL_JOIN_DATA_MAX;
        std::memcpy(area, b.data, b.length);
        b.data = area;
      } else {
        b.data = nullptr;
        b.length = 0;
      }
    }
  }
  c.requestType = type;
  if (type == NETCTL_REQ_RETRY) c.set(NETCTL_FLAG_RETRY);
  // Posted last, because it wakes the controller thread, which must find the settings, type and
  // retry flag in place. The 0 returned means the request was accepted; the outcome shows later in
  // the state and the callbacks.
  tejNcSetEventFlag(c.eventFlag, NETCTL_EV_CONNECT);
  return 0;
}

int32_t getInfo(NetCtlContext& c, int32_t code, void* out) {
  // Tested before the connection state, so an unknown code is reported as unsupported even when
  // disconnected.
  const bool known = (code >= 1 && code <= 21) || code == TEJ_NET_CTL_INFO_WIFI_MODE;
  if (!known) return TEJ_NET_CTL_ERROR_INFO_UNSUPPORTED;
  if (!generalCondition(c)) return TEJ_NET_CTL_ERROR_INFO_UNAVAILABLE;
  // Loaded once so that the tests below all judge the same state, even if the controller thread
  // changes it meanwhile.
  const int32_t state = c.state.load();
  const bool linked = state == TEJ_NET_CTL_STATE_IPOBTAINING || state == TEJ_NET_CTL_STATE_IPOBTAINED;
  const bool obtained = c.has(NETCTL_FLAG_ADDR_OBTAINED);
  std::unique_lock<std::mutex> lock(c.infoMutex);
  const TejNetCtlSettings& s = c.settings;
  const bool wireless = s.device == TEJ_NET_CTL_DEVICE_WIRELESS;
  const bool aoss = s.wifiMode == TEJ_NET_CTL_WIFI_MODE_AOSS;
  switch (code) {
    case TEJ_NET_CTL_INFO_DEVICE:
      putU32(out, s.device);
      return 0;
    case TEJ_NET_CTL_INFO_ETHER_ADDR:
      if (!linked) return TEJ_NET_CTL_ERROR_INFO_UNAVAILABLE;
      std::memcpy(out, c.mac, 6);
      return 0;
    case TEJ_NET_CTL_INFO_MTU:
      // Items that depend on an address follow the address flag rather than the state, and answer
      // "not applicable" until it is set.
      if (!obtained) return TEJ_NET_CTL_ERROR_NOT_APPLICABLE;
      putU32(out, c.mtu);
      return 0;
    case TEJ_NET_CTL_INFO_LINK:
      putU32(out, c.has(NETCTL_FLAG_LINK_UP) ? 1 : 0);
      return 0;
    case TEJ_NET_CTL_INFO_BSSID:
    case TEJ_NET_CTL_INFO_CHANNEL:
      if (!linked) return TEJ_NET_CTL_ERROR_INFO_UNAVAILABLE;
      if (!wireless) return TEJ_NET_CTL_ERROR_NOT_APPLICABLE;
      if (code == TEJ_NET_CTL_INFO_BSSID) {
        // In the joined access point's data the six BSSID bytes sit at offset 40 and the channel
        // byte follows at 46.
        std::memcpy(out, c.joinedAp + 40, 6);
      } else {
        *static_cast<uint8_t*>(out) = c.joinedAp[46];
      }
      return 0;
    case TEJ_NET_CTL_INFO_SSID:
      // In AOSS mode the settings may hold no SSID yet; an empty one is then reported as not
      // applicable instead of being returned.
      if (!wireless || (aoss && s.ssid[0] == '\0')) return TEJ_NET_CTL_ERROR_NOT_APPLICABLE;
      std::memcpy(out, s.ssid, TEJ_NET_CTL_SSID_SIZE);
      // Ends the string even when the stored SSID fills the whole field.
      static_cast<char*>(out)[TEJ_NET_CTL_SSID_SIZE - 1] = '\0';
      return 0;
    case TEJ_NET_CTL_INFO_WIFI_SECURITY:
      if (!wireless || (aoss && s.security == 0)) return TEJ_NET_CTL_ERROR_NOT_APPLICABLE;
      // During connecting the configured security is returned; in any other state it is the
      // detected one.
      putU32(out, state == TEJ_NET_CTL_STATE_CONNECTING ? s.security : c.detectedSecurity);
      return 0;
    case TEJ_NET_CTL_INFO_RSSI:
    case TEJ_NET_CTL_INFO_RSSI_BYTE: {
      if (!wireless) return TEJ_NET_CTL_ERROR_NOT_APPLICABLE;
      if (!linked) return TEJ_NET_CTL_ERROR_INFO_UNAVAILABLE;
      lock.unlock();  // a driver request: not under the lock the controller thread takes
      uint8_t buf[16] = {};
      // A driver error goes to the caller unchanged, and out is not written.
      if (const int32_t rc = tejNetConfigWlanInfraGetRssiInfo(TEJ_NET_IF_WLAN0, buf); rc < 0) return rc;
      // The two items differ in width as well as place: four bytes from offset 8, or the single
      // byte at offset 12.
      if (code == TEJ_NET_CTL_INFO_RSSI) {
        std::memcpy(out, buf + 8, 4);
      } else {
        *static_cast<uint8_t*>(out) = buf[12];
      }
      return 0;
    }
    case TEJ_NET_CTL_INFO_IP_CONFIG:
      putU32(out, s.ipConfig);
      return 0;
    case TEJ_NET_CTL_INFO_DHCP_HOSTNAME:
      // Copies the full field, not just the text, so out must be as large as the field; the name
      // and proxy items below work the same way.
      std::memcpy(out, s.dhcpHostName, TEJ_NET_CTL_HOSTNAME_SIZE);
      return 0;
    case TEJ_NET_CTL_INFO_PPPOE_AUTH_NAME:
      std::memcpy(out, s.pppoeAuthName, TEJ_NET_CTL_AUTH_SIZE);
      return 0;
    case TEJ_NET_CTL_INFO_IP_ADDRESS:
    case TEJ_NET_CTL_INFO_NETMASK:
    case TEJ_NET_CTL_INFO_DEFAULT_ROUTE:
    case TEJ_NET_CTL_INFO_PRIMARY_DNS:
    case TEJ_NET_CTL_INFO_SECONDARY_DNS: {
      if (!obtained) return TEJ_NET_CTL_ERROR_NOT_APPLICABLE;
      const uint32_t values[5] = {c.addr, c.netmask, c.gateway, c.dns1, c.dns2};
      // Relies on the five codes being consecutive and in the order of the array: the default
      // route is two past the address, so index 2 picks the gateway.
      return formatAddr(values[code - TEJ_NET_CTL_INFO_IP_ADDRESS], out);
    }
    case TEJ_NET_CTL_INFO_HTTP_PROXY:
      putU32(out, s.httpProxy);
      return 0;
    case TEJ_NET_CTL_INFO_PROXY_SERVER:
      std::memcpy(out, s.proxyServer, TEJ_NET_CTL_PROXY_SIZE);
      return 0;
    case TEJ_NET_CTL_INFO_PROXY_PORT: {
      // This item is two bytes wide, unlike the four-byte numbers around it.
      const uint16_t port = static_cast<uint16_t>(s.proxyPort);
      std::memcpy(out, &port, 2);
      return 0;
    }
    case TEJ_NET_CTL_INFO_WIFI_MODE:
      putU32(out, s.wifiMode);
      return 0;
    default:
      return TEJ_NET_CTL_ERROR_INFO_UNSUPPORTED;
  }
}

// A failure is only printed; both callers carry on and release the freeze regardless.
void cleanUpInterfaces() {
  const int32_t rc = tejNetConfigCleanUpAllInterfaces();
  if (rc != 0) {
    std::printf("%s: tejNetConfigCleanUpAllInterfaces() failed. ret = 0x%x\n", "_tej_net_ctl_unfreeze_libnetctl",
                static_cast<unsigned>(rc));
    std::fflush(stdout);
  }
}

// Gate for the public entry points: the locks and event flags they use exist only between a
// successful start and the end.
bool ready() { return netctl().initialised.load(); }

}  // namespace

NetCtl& netctl() {
  // Created on first use and never deleted, so no destructor runs at process exit under a thread
  // that still uses it.
  static NetCtl* n = new NetCtl();
  return *n;
}

void netctl_lock() {
  NetCtl& n = netctl();
  tejNcPthreadMutexLock(&n.intMutex);
}

void netctl_unlock() {
  NetCtl& n = netctl();
  tejNcPthreadMutexUnlock(&n.intMutex);
}

void _tej_net_ctl_call_callback_with_arg(NetCtlContext* ctx, int32_t oldState, int32_t newState, int32_t event) {
  NetCtl& n = netctl();
  // Stays 0 for events other than a finished scan or an error, so callbacks get a code with those
  // two only.
  int32_t error = 0;
  if (event == TEJ_NET_CTL_EVENT_SCAN_DONE) error = ctx->scanResult;
  if (event == TEJ_NET_CTL_EVENT_ERROR) error = ctx->error;
  // Held for the whole round of callbacks, so registering or unregistering from another thread
  // waits until the round ends.
  if (tejNcPthreadMutexLock(&n.callbackMutex) != 0) return;
  if (event == TEJ_NET_CTL_EVENT_ERROR) {
    // While the latch is set, further errors are not printed, but the callbacks still receive
    // them.
    if (!n.errorLatch) {
      std::printf("\n*** network error happened: 0x%x ***\n", static_cast<unsigned>(error));
      std::fflush(stdout);
      n.errorLatch = true;
    }
  } else if (newState == TEJ_NET_CTL_STATE_IPOBTAINED && event == TEJ_NET_CTL_EVENT_IP_OBTAINED) {
    char text[TEJ_NET_CTL_INFO_TEXT_SIZE];
    {
      // The text is copied out so that the info lock is not held during printing or while
      // callbacks run.
      std::lock_guard<std::mutex> lock(ctx->infoMutex);
      std::memcpy(text, ctx->addrText, sizeof text);
    }
    if (text[0]) {
      std::printf("\n*** network ready. myaddr: %s ***\n", text);
      std::fflush(stdout);
    }
  }
  // Only the row of this context's family is called. The registration function below fills the
  // NETCTL_FAMILY_INET row, so its callbacks hear about the IPv4 context.
  for (const NetCtl::Slot& slot : n.callbacks[ctx->family]) {
    if (slot.fn) slot.fn(oldState, newState, event, error, 0, slot.arg);
  }
  tejNcPthreadMutexUnlock(&n.callbackMutex);
}

int32_t tejNetCtlInitDak(int32_t inetStackSize, int32_t inetPriority, int32_t inet6StackSize, int32_t inet6Priority,
                         const TejNetCtlHooks* hooks) {
  NetCtl& n = netctl();
  if (n.initialised) return TEJ_NET_CTL_ERROR_ALREADY_INITIALIZED;
  const int32_t rc = _tej_net_ctl_init(inetStackSize, inetPriority, inet6StackSize, inet6Priority, hooks);
  // Set only on success, so a failed start can simply be tried again.
  if (rc == 0) n.initialised = true;
  return rc;
}

int32_t tejNetCtlTermDak() {
  NetCtl& n = netctl();
  // Ending a controller that is not running counts as success.
  if (!n.initialised) return 0;
  _tej_net_ctl_term();
  n.initialised = false;
  return 0;
}

int32_t tejNetCtlRegisterCallbackDak(TejNetCtlStateCallback callback, int32_t arg, int32_t* id) {
  if (!ready()) return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
  if (!id) return TEJ_NET_CTL_ERROR_NULL;
  NetCtl& n = netctl();
  tejNcPthreadMutexLock(&n.callbackMutex);
  // This answer stands unless the loop finds a free slot, which is one whose function is null.
  int32_t rc = TEJ_NET_CTL_ERROR_CALLBACK_FULL;
  for (int i = 0; i < TEJ_NET_CTL_CALLBACK_SLOTS; ++i) {
    NetCtl::Slot& slot = n.callbacks[NETCTL_FAMILY_INET][i];
    if (slot.fn) continue;
    // The id is the slot's index, which lets unregistering go straight to the entry.
    slot.id = i;
    slot.fn = callback;
    slot.arg = arg;
    *id = i;
    rc = 0;
    break;
  }
  tejNcPthreadMutexUnlock(&n.callbackMutex);
  return rc;
}

int32_t tejNetCtlUnregisterCallbackDak(int32_t id) {
  if (!ready()) return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
  if (id < 0 || id >= TEJ_NET_CTL_CALLBACK_SLOTS) return TEJ_NET_CTL_ERROR_CALLBACK_ID;
  NetCtl& n = netctl();
  tejNcPthreadMutexLock(&n.callbackMutex);
  // Clearing the function is enough to free the slot. The next registration may receive the same
  // id, so an id must not be used after this; unregistering an empty slot changes nothing and
  // returns 0.
  n.callbacks[NETCTL_FAMILY_INET][id].fn = nullptr;
  tejNcPthreadMutexUnlock(&n.callbackMutex);
  return 0;
}

int32_t tejNetCtlGetStateDak(int32_t* state) {
  if (!ready()) return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
  if (!state) return TEJ_NET_CTL_ERROR_NULL;
  *state = netctl().inet.state.load();
  return 0;
}

int32_t tejNetCtlGetState(int32_t* state) {
  const int32_t rc = tejNetCtlGetStateDak(state);
  // States outside the range from connecting to address obtained are reported as 0;
  // tejNetCtlGetStateDak passes them on as they are.
  if (rc == 0 && (*state < TEJ_NET_CTL_STATE_CONNECTING || *state > TEJ_NET_CTL_STATE_IPOBTAINED)) *state = 0;
  return rc;
}

// The size of out depends on the code and is not checked: for example 1 byte for the channel, 2
// for the proxy port, 4 for the MTU and 6 for the Ethernet address.
int32_t tejNetCtlGetInfoDak(int32_t code, void* out) {
  if (!ready()) return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
  if (!out) return TEJ_NET_CTL_ERROR_NULL;
  return getInfo(netctl().inet, code, out);
}

int32_t tejNetCtlGetIfStatDak(TejNetCtlIfStat* stat) {
  if (!ready()) return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
  if (!stat) return TEJ_NET_CTL_ERROR_NULL;
  NetCtlContext& c = netctl().inet;
  if (!generalCondition(c)) return TEJ_NET_CTL_ERROR_INFO_UNAVAILABLE;
  const int32_t ifNumber = c.ifNumber.load();
  // The number is -1 after a reset, so there may be no interface to ask about even though a
  // connection is under way.
  if (ifNumber < 0) return TEJ_NET_CTL_ERROR_INFO_UNAVAILABLE;
  TejNetInterfaceRecord rec;
  std::memset(&rec, 0, sizeof rec);
  const int32_t rc = tejNetGetIfList(ifNumber, &rec, 1);
  // Returns before any field of stat is written, so a failed query leaves the caller's structure
  // as it was.
  if (rc < 0) return rc;
  {
    std::lock_guard<std::mutex> lock(c.infoMutex);
    stat->device = c.settings.device;
  }
  stat->txBytes = rec.tx[0];
  stat->rxBytes = rec.rx[0];
  return 0;
}

int32_t tejNetCtlGetNetFlagIntDak(uint32_t* flag) {
  if (!ready()) return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
  if (!flag) return TEJ_NET_CTL_ERROR_NULL;
  return _tej_net_ctl_get_net_flag_registry(flag);
}

int32_t tejNetCtlConnectDak() {
  if (!ready()) return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
  return _tej_net_ctl_connect_req(NETCTL_REQ_PLAIN, nullptr);
}

int32_t tejNetCtlConnectWithRetryDak() {
  if (!ready()) return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
  return _tej_net_ctl_connect_req(NETCTL_REQ_RETRY, nullptr);
}

int32_t tejNetCtlConnectConfDak(const TejNetCtlSettings* settings) {
  if (!ready()) return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
  if (!settings) return TEJ_NET_CTL_ERROR_NULL;
  return _tej_net_ctl_connect_req(NETCTL_REQ_CONF, settings);
}

int32_t tejNetCtlDisconnectDak() {
  if (!ready()) return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
  NetCtlContext& c = netctl().inet;
  netctl_lock();
  // Cleared before the event is posted, so the flag is already gone when the controller thread
  // wakes. The call does not wait for the connection to end.
  c.clear(NETCTL_FLAG_RETRY);
  netctl_unlock();
  tejNcSetEventFlag(c.eventFlag, NETCTL_EV_DISCONNECT);
  return 0;
}

int32_t tejNetCtlScanDak(const char (*ssids)[TEJ_NET_CTL_SSID_SIZE], int32_t count, const TejNetCtlScanOption* option) {
  if (!ready()) return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
  // The option may be left out, but if given its size field must match exactly.
  if (option && option->size != TEJ_NET_CTL_SCAN_OPTION_SIZE) return TEJ_NET_CTL_ERROR_SCAN_OPTION;
  return _tej_net_ctl_scan_req(ssids, count, option);
}

int32_t tejNetCtlGetScanInfoBssidDak(uint8_t (*bssids)[6], int32_t capacity) {
  if (!ready()) return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
  if (!bssids || capacity <= 0) return TEJ_NET_CTL_ERROR_NULL;
  // Reads the result set of the full scan; the SSID list variants below use the same helpers on
  // NETCTL_SET_LIST.
  return _tej_net_ctl_get_scan_info_bssid_80211(NETCTL_SET_FULL, bssids, capacity);
}

int32_t tejNetCtlGetScanInfoByBssidDak(const uint8_t* bssid, TejNetCtlScanInfo* info, void* ieBuffer,
                                       uint32_t* ieLength) {
  if (!ready()) return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
  if (!bssid || !info) return TEJ_NET_CTL_ERROR_NULL;
  return _tej_net_ctl_get_scan_info_by_bssid_80211(NETCTL_SET_FULL, bssid, info, ieBuffer, ieLength);
}

int32_t tejNetCtlGetScanInfoForSsidScanDak(TejNetCtlScanInfo* info, void* ieBuffer, uint32_t* ieLength) {
  if (!ready()) return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
  if (!info) return TEJ_NET_CTL_ERROR_NULL;
  return _tej_net_ctl_get_scan_info_for_ssid_scan_80211(info, ieBuffer, ieLength);
}

int32_t tejNetCtlGetScanInfoBssidForSsidListScanDak(uint8_t (*bssids)[6], int32_t capacity) {
  if (!ready()) return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
  if (!bssids || capacity <= 0) return TEJ_NET_CTL_ERROR_NULL;
  return _tej_net_ctl_get_scan_info_bssid_80211(NETCTL_SET_LIST, bssids, capacity);
}

int32_t tejNetCtlGetScanInfoForSsidListScanDak(const uint8_t* bssid, TejNetCtlScanInfo* info, void* ieBuffer,
                                               uint32_t* ieLength) {
  if (!ready()) return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
  if (!bssid || !info) return TEJ_NET_CTL_ERROR_NULL;
  return _tej_net_ctl_get_scan_info_by_bssid_80211(NETCTL_SET_LIST, bssid, info, ieBuffer, ieLength);
}

int32_t tejNetCtlFreezeLibnetctlDak(int32_t pid) {
  if (!ready()) return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
  // Only posts the request, so the connection may still be closing when the owner is recorded and
  // this function returns.
  tejNetCtlDisconnectDak();
  netctl_lock();
  netctl().freezeOwner = pid;
  netctl_unlock();
  return 0;
}

int32_t tejNetCtlUnfreezeLibnetctlDak() {
  if (!ready()) return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
  // Done before the controller lock is taken, for the lock order explained in
  // _tej_net_ctl_notify_process_exit.
  cleanUpInterfaces();
  netctl_lock();
  netctl().freezeOwner = -1;
  netctl_unlock();
  return 0;
}

int32_t tejNetCtlNotifyProcessExitDak(int32_t pid) {
  if (!ready()) return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
  return _tej_net_ctl_notify_process_exit(pid);
}

// A process that ended: its connections are given up, and its freeze with them.
int32_t _tej_net_ctl_notify_process_exit(int32_t pid) {
  // The value -1 marks an unused process entry and the absence of a freeze owner. Without this
  // test it would match every unused entry and, with no freeze in force, pass for the owner and
  // clean up the interfaces.
  if (pid == -1) return 0;
  NetCtl& n = netctl();
  netctl_lock();
  for (NetCtl::AppProcess& p : n.appProcessInfo) {
    if (p.pid != pid) continue;
    if (p.connected) tejNetCtlDisconnectDak();
    p.pid = -1;
    p.connected = 0;
  }
  // Decided under the lock and kept in a local, so the clean-up after the unlock does not depend
  // on a field that may have changed by then.
  const bool owner = pid == n.freezeOwner;
  if (owner) n.freezeOwner = -1;
  netctl_unlock();
  // Outside the controller lock: the interface list takes the network library's lock,
  // which the controller thread holds while it takes the controller lock.
  if (owner) cleanUpInterfaces();
  return 0;
}
