// Fuzz target of the connection controller's scan-result readers: the wireless driver's
// result buffer as any bytes. Input: the entry count the driver reports, the offset of
// the first entry, then the buffer. Every reader, the AOSS choice and the security
// classification walk it; nothing may read outside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "netctl_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] { return tejNcPthreadMutexInit(&netctl().intMutex, "NetCtlScanFuzz") == 0; }();
  if (!ready || size < 3 || size > 40000) return 0;
  // A copy of exactly the buffer's size, so that the sanitizers see any read past it.
  std::vector<uint8_t> buf(data + 3, data + size);
  NetCtlContext& c = netctl().inet;
  const size_t first = (static_cast<size_t>(data[1]) << 8 | data[2]) % (buf.size() + 1);
  for (NetCtlScanSet& s : c.sets) {
    s.buffer = buf.data();
    s.size = static_cast<uint32_t>(buf.size());
    s.first = buf.data() + first;
    s.count = data[0];
  }
  uint8_t bssids[8][6];
  for (int set : {NETCTL_SET_FULL, NETCTL_SET_LIST}) {
    const int32_t n = _tej_net_ctl_get_scan_info_bssid_80211(set, bssids, 8);
    for (int32_t i = 0; i < n; ++i) {
      TejNetCtlScanInfo info;
      uint8_t ie[300];
      uint32_t ieLength = sizeof ie;
      _tej_net_ctl_get_scan_info_by_bssid_80211(set, bssids[i], &info, ie, &ieLength);
    }
  }
  TejNetCtlScanInfo info;
  uint8_t ie[64];
  uint32_t ieLength = sizeof ie;
  _tej_net_ctl_get_scan_info_for_ssid_scan_80211(&info, ie, &ieLength);
  {
    std::lock_guard<std::mutex> lock(c.infoMutex);
    std::memset(&c.settings, 0, sizeof c.settings);
    std::strcpy(c.settings.aoss[0].ssid, "aoss-wep");
    std::strcpy(c.settings.aoss[3].ssid, "AOSS");
    std::memset(c.settings.aoss[2].ssid, 'x', sizeof c.settings.aoss[2].ssid);  // unterminated
  }
  _tej_net_ctl_get_aoss_ap(&c);
  for (NetCtlScanSet& s : c.sets) {
    s.buffer = nullptr;
    s.first = nullptr;
    s.count = 0;
  }
  return 0;
}
