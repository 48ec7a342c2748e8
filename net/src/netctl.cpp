// Connection controller entry points (being filled in).
#include "net/netctl.h"

int32_t tejNetCtlInitDak(int32_t inetStackSize, int32_t inetPriority, int32_t inet6StackSize, int32_t inet6Priority, const TejNetCtlHooks* hooks) {
  (void)inetStackSize;
  (void)inetPriority;
  (void)inet6StackSize;
  (void)inet6Priority;
  (void)hooks;
  return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
}

int32_t tejNetCtlTermDak() {
  return 0;
}

int32_t tejNetCtlRegisterCallbackDak(TejNetCtlStateCallback callback, int32_t arg, int32_t* id) {
  (void)callback;
  (void)arg;
  (void)id;
  return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
}

int32_t tejNetCtlUnregisterCallbackDak(int32_t id) {
  (void)id;
  return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
}

int32_t tejNetCtlGetStateDak(int32_t* state) {
  (void)state;
  return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
}

int32_t tejNetCtlGetState(int32_t* state) {
  (void)state;
  return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
}

int32_t tejNetCtlGetInfoDak(int32_t code, void* out) {
  (void)code;
  (void)out;
  return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
}

int32_t tejNetCtlGetIfStatDak(TejNetCtlIfStat* stat) {
  (void)stat;
  return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
}

int32_t tejNetCtlGetNetFlagIntDak(uint32_t* flag) {
  (void)flag;
  return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
}

int32_t tejNetCtlConnectDak() {
  return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
}

int32_t tejNetCtlConnectWithRetryDak() {
  return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
}

int32_t tejNetCtlConnectConfDak(const TejNetCtlSettings* settings) {
  (void)settings;
  return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
}

int32_t tejNetCtlDisconnectDak() {
  return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
}

int32_t tejNetCtlScanDak(const char (*ssids)[TEJ_NET_CTL_SSID_SIZE], int32_t count, const TejNetCtlScanOption* option) {
  (void)ssids;
  (void)count;
  (void)option;
  return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
}

int32_t tejNetCtlGetScanInfoBssidDak(uint8_t (*bssids)[6], int32_t capacity) {
  (void)bssids;
  (void)capacity;
  return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
}

int32_t tejNetCtlGetScanInfoByBssidDak(const uint8_t* bssid, TejNetCtlScanInfo* info, void* ieBuffer, uint32_t* ieLength) {
  (void)bssid;
  (void)info;
  (void)ieBuffer;
  (void)ieLength;
  return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
}

int32_t tejNetCtlGetScanInfoForSsidScanDak(TejNetCtlScanInfo* info, void* ieBuffer, uint32_t* ieLength) {
  (void)info;
  (void)ieBuffer;
  (void)ieLength;
  return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
}

int32_t tejNetCtlGetScanInfoBssidForSsidListScanDak(uint8_t (*bssids)[6], int32_t capacity) {
  (void)bssids;
  (void)capacity;
  return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
}

int32_t tejNetCtlGetScanInfoForSsidListScanDak(const uint8_t* bssid, TejNetCtlScanInfo* info, void* ieBuffer, uint32_t* ieLength) {
  (void)bssid;
  (void)info;
  (void)ieBuffer;
  (void)ieLength;
  return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
}

int32_t tejNetCtlFreezeLibnetctlDak(int32_t pid) {
  (void)pid;
  return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
}

int32_t tejNetCtlUnfreezeLibnetctlDak() {
  return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
}

int32_t tejNetCtlNotifyProcessExitDak(int32_t pid) {
  (void)pid;
  return TEJ_NET_CTL_ERROR_NOT_INITIALIZED;
}
