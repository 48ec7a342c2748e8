// The wireless side of the connection controller: scans on request and their results,
// the AOSS choice of the access point, the join with the prepared key and the security
// classification of an access point's scan entry. Scan entries come from the driver:
// every walk checks each entry's length against the result buffer before reading it.
#include <cstring>

#include "net/config.h"
#include "netctl_internal.h"

namespace {

// Fixed parts of the driver's blocks; the variable data follows them.
constexpr size_t kScanBlockSize = NETCTL_SCAN_BLOCK_SIZE;
// The two data lengths at 184 and 188 are the last fixed words, so the fixed part ends at 184 + 2
// * 4 = 192 and the data starts there.
constexpr size_t kJoinBlockSize = 192;
// The SSID slots (36 bytes each from byte 36) end before the words at 400.
static_assert(36 + TEJ_NET_CTL_SCAN_SSID_MAX * (4 + 32) <= 400);
// The join block with both data blocks at their largest fits the driver's result buffer.
static_assert(kJoinBlockSize + 2 * TEJ_NET_CTL_JOIN_DATA_MAX <= NETCTL_JOIN_RESULT_SIZE);

void putLe32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

NetCtlScanSet& setOf(NetCtlContext* ctx, int set) { return ctx->sets[set]; }

// The entry at index i of a result set, or null when the set holds no such entry inside
// its buffer.
const uint8_t* entryAt(const NetCtlScanSet& s, uint32_t index) {
  // The walk restarts at the first entry on every call, because an entry's place is known only
  // from the lengths of those before it. A set that has not been filled gives null.
  if (!s.first || !s.buffer) return nullptr;
  const uint8_t* end = s.buffer + s.size;
  const uint8_t* p = s.first;
  for (uint32_t i = 0; i < s.count; ++i) {
    // The start pointer comes from the driver too, so both ends are compared. The fixed part must
    // fit before even the length at its start is read.
    if (p < s.buffer || p + TEJ_NET_CTL_SCAN_ENTRY_SIZE > end) return nullptr;
    const uint16_t length = netctl_le16(p);
    // A length below the fixed size is refused: 0 would keep the walk on the same entry. Callers
    // may therefore read the whole fixed part of an entry they get without checking again.
    if (length < TEJ_NET_CTL_SCAN_ENTRY_SIZE || p + length > end) return nullptr;
    if (i == index) return p;
    p += length;
  }
  return nullptr;
}

// Gives the number of entries that can really be reached, which is below s.count when the walk
// meets a bad length. Indexes below the result give a non-null entry as long as the set is
// unchanged.
uint32_t entryCount(const NetCtlScanSet& s) {
  uint32_t n = 0;
  while (n < s.count && entryAt(s, n)) ++n;
  return n;
}

// _tej_net_ctl_scan holds the flag up while the driver fills the set's buffer; a reader that comes
// in that time gets the busy code instead of entries.
int32_t checkNotBusy(const NetCtlScanSet& s) {
  netctl_lock();
  const bool busy = s.busy;
  netctl_unlock();
  return busy ? TEJ_NET_CTL_ERROR_SCAN_BUSY : 0;
}


// Builds the driver's scan block from the list and the stored options; its size.
size_t buildScanBlock(const NetCtlContext* ctx, uint8_t* block) {
  std::memset(block, 0, kScanBlockSize + TEJ_NET_CTL_SCAN_IE_MAX);
  const TejNetCtlScanOption& o = ctx->scanOption;
  uint32_t bits = 0;
  uint32_t ieLength = 0;
  if (o.flags & TEJ_NET_CTL_SCAN_OPTION_WORDS) {
    bits |= 0x2;
    std::memcpy(block + 408, o.words, sizeof o.words);
  }
  // The pointer in the option serves only as a sign that data exists. The bytes come from scanIe,
  // the copy that _tej_net_ctl_scan_req made, since the caller's buffer may be gone by now.
  if ((o.flags & TEJ_NET_CTL_SCAN_OPTION_IE) && o.ieData && o.ieLength >= 1 && o.ieLength <= TEJ_NET_CTL_SCAN_IE_MAX) {
    bits |= 0x1;
    ieLength = o.ieLength;
    std::memcpy(block + kScanBlockSize, ctx->scanIe, ieLength);
  }
  putLe32(block + 8, bits);
  block[12] = 1;
  for (int ch = 0; ch < 14; ++ch) block[14 + ch] = static_cast<uint8_t>(ch + 1);
  block[28] = 1;
  block[29] = static_cast<uint8_t>(ctx->scanCount);
  // Each slot is a length word followed by 32 bytes of text: slot 0 has them at 36 and 40, slot 1
  // at 72 and 76. A full 32-character SSID has no terminator, so the length word is what delimits
  // it.
  for (int i = 0; i < ctx->scanCount; ++i) {
    const size_t len = strnlen(ctx->scanSsids[i], 32);
    putLe32(block + 36 + 36 * i, static_cast<uint32_t>(len));
    std::memcpy(block + 40 + 36 * i, ctx->scanSsids[i], len);
  }
  putLe32(block + 400, 100);
  putLe32(block + 404, 100);
  putLe32(block + 440, ieLength);
  return kScanBlockSize + ieLength;
}

// Builds the join block for one attempt; its size.
size_t buildJoinBlock(const TejNetCtlSettings& s, const TejNetCtlPreparedKey& key, uint32_t wepAuth, uint8_t* block) {
  // The block is built anew for each driver call, so clearing it all keeps data of the previous
  // pass out of the fields that this pass leaves unset.
  std::memset(block, 0, NETCTL_JOIN_RESULT_SIZE);
  const size_t ssidLength = strnlen(s.ssid, 32);
  putLe32(block + 12, static_cast<uint32_t>(ssidLength));
  std::memcpy(block + 16, s.ssid, ssidLength);
  putLe32(block + 48, wepAuth);
  if (s.security >= TEJ_NET_CTL_SECURITY_WPA_PSK && s.security <= TEJ_NET_CTL_SECURITY_WPA2_PSK_AES) {
    putLe32(block + 52, 2);
    // At most 63 bytes fit between 116 and the mark at 179. A passphrase can use them all; a raw
    // key needs only 32, and the mark (2 for raw, 1 for text) tells the two apart.
    std::memcpy(block + 116, key.key, key.length > 63 ? 63 : key.length);
    block[179] = key.raw ? 2 : 1;
  } else if (s.security == TEJ_NET_CTL_SECURITY_WEP) {
    putLe32(block + 52, 1);
    putLe32(block + 56, key.length == 5 ? 1 : 2);
    const size_t n = key.length > 13 ? 13 : key.length;
    // The same key goes into all four slots, so it matches whichever slot is used. They fill 64 to
    // 115 (4 * 13 bytes) and end where the WPA key field begins.
    for (int slot = 0; slot < 4; ++slot) std::memcpy(block + 64 + 13 * slot, key.key, n);
  }
  block[180] = s.joinOption;
  // Join data blocks of 1 to 1024 bytes are sent (the connect request accepts exactly
  // that range, so none is ever dropped on the way).
  size_t size = kJoinBlockSize;
  // The data blocks are packed without a gap. With 10 and 20 bytes they start at 192 and 202 and
  // the size is 222; if only the second is present, it starts at 192 and byte 8 gets just bit 0x2.
  const TejNetCtlJoinData* blocks[2] = {&s.joinData1, &s.joinData2};
  for (int i = 0; i < 2; ++i) {
    const TejNetCtlJoinData& d = *blocks[i];
    if (!d.data || d.length < 1 || d.length > TEJ_NET_CTL_JOIN_DATA_MAX) continue;
    block[8] |= static_cast<uint8_t>(1 << i);
    putLe32(block + 184 + 4 * i, d.length);
    std::memcpy(block + size, d.data, d.length);
    size += d.length;
  }
  return size;
}

}  // namespace

uint16_t netctl_le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t netctl_le32(const uint8_t* p) {
  // Each byte is widened before its shift; p[3] << 24 on a promoted int could reach the sign bit.
  // Reading bytewise also works at any alignment, which entries of varying length need.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// The parts at 104 and 92 are looked at only when the word there is 1, the WPA2 part first, so an
// access point that offers both counts as WPA2. With bit 0x10 set but neither part present, the
// result is WEP.
uint32_t netctl_classify_security(const uint8_t* e) {
  if (!(e[48] & 0x10)) return TEJ_NET_CTL_SECURITY_NONE;
  auto classify = [](uint8_t group, uint8_t pairwise, uint8_t keyMgmt, uint32_t aes, uint32_t tkip) -> uint32_t {
    // AES is tested before TKIP: pairwise 0xc with key management 0x2 gives the AES code. Without
    // bit 0x2 in keyMgmt neither applies, and the group bits decide between WEP and unsupported.
    if ((pairwise & 0x8) && (keyMgmt & 0x2)) return aes;
    if ((pairwise & 0x4) && (keyMgmt & 0x2)) return tkip;
    if (group & 0x3) return TEJ_NET_CTL_SECURITY_WEP;
    return TEJ_NET_CTL_SECURITY_UNSUPPORTED;
  };
  if (netctl_le32(e + 104) == 1) {
    return classify(e[108], e[109], e[110], TEJ_NET_CTL_SECURITY_WPA2_PSK_AES, TEJ_NET_CTL_SECURITY_WPA2_PSK_TKIP);
  }
  if (netctl_le32(e + 92) == 1) {
    return classify(e[96], e[97], e[98], TEJ_NET_CTL_SECURITY_WPA_PSK_AES, TEJ_NET_CTL_SECURITY_WPA_PSK_TKIP);
  }
  return TEJ_NET_CTL_SECURITY_WEP;
}

int32_t _tej_net_ctl_scan_req(const char (*ssids)[TEJ_NET_CTL_SSID_SIZE], int32_t count,
                              const TejNetCtlScanOption* option) {
  if (count > TEJ_NET_CTL_SCAN_SSID_MAX) return TEJ_NET_CTL_ERROR_SCAN_SSIDS;
  if (count < 0 || (count > 0 && !ssids)) return TEJ_NET_CTL_ERROR_NULL;
  for (int i = 0; i < count; ++i) {
    if (strnlen(ssids[i], 32) == 0) return TEJ_NET_CTL_ERROR_EMPTY_SSID;
  }
  NetCtlContext& c = netctl().inet;
  netctl_lock();
  // A running scan reads the list and the options without the lock, so they must not change until
  // it has cleared the scanning mark.
  if (c.scanning) {
    netctl_unlock();
    return TEJ_NET_CTL_ERROR_BUSY;
  }
  std::memset(c.scanSsids, 0, sizeof c.scanSsids);
  for (int i = 0; i < count; ++i) std::memcpy(c.scanSsids[i], ssids[i], strnlen(ssids[i], 32));
  c.scanCount = count;
  // With a null option, the one stored by an earlier request stays in force.
  if (option) {
    c.scanOption = *option;
    const bool ie = (option->flags & TEJ_NET_CTL_SCAN_OPTION_IE) && option->ieData && option->ieLength >= 1 &&
                    option->ieLength <= TEJ_NET_CTL_SCAN_IE_MAX;
    if (ie) {
      std::memcpy(c.scanIe, option->ieData, option->ieLength);
      c.scanOption.ieData = c.scanIe;
    } else {
      // Never keep the caller's pointer: the data would be read after the call returns.
      c.scanOption.flags &= ~TEJ_NET_CTL_SCAN_OPTION_IE;
      c.scanOption.ieData = nullptr;
      c.scanOption.ieLength = 0;
    }
  }
  netctl_unlock();
  // Success means that the request was stored and signalled, not that a scan has run.
  tejNcSetEventFlag(c.eventFlag, NETCTL_EV_SCAN);
  return 0;
}

int32_t _tej_net_ctl_scan(NetCtlContext* ctx) {
  // Starts at 1, so that a failed registry read counts as network use being on; only a flag that
  // was read as 0 stops the scan.
  uint32_t flag = 1;
  if (_tej_net_ctl_get_net_flag_registry(&flag) == 0 && flag == 0) return TEJ_NET_CTL_ERROR_NET_OFF;
  netctl_lock();
  if (ctx->scanning) {
    netctl_unlock();
    return TEJ_NET_CTL_ERROR_BUSY;
  }
  ctx->scanning = true;
  netctl_unlock();
  // Each kind of scan has its own result set: no SSID fills the full set, one SSID the set read by
  // _tej_net_ctl_get_scan_info_for_ssid_scan_80211, two or more the list set. Results of one kind
  // thus survive a scan of another.
  const int set = ctx->scanCount == 0 ? NETCTL_SET_FULL : ctx->scanCount == 1 ? NETCTL_SET_SSID : NETCTL_SET_LIST;
  NetCtlScanSet& s = setOf(ctx, set);
  ctx->scanResult = 0;
  int32_t rc = netctl_if_up(ctx, TEJ_NET_IF_WLAN0, true);
  if (rc == 0) {
    uint8_t* const block = ctx->scanBlock;
    const size_t size = buildScanBlock(ctx, block);
    netctl_lock();
    s.busy = true;
    netctl_unlock();
    void* entries = nullptr;
    uint32_t count = 0;
    rc = tejNetConfigWlanScan(TEJ_NET_IF_WLAN0, block, static_cast<uint32_t>(size), s.buffer, s.size, &entries, &count);
    netctl_lock();
    if (rc >= 0) {
      rc = 0;
      s.first = static_cast<const uint8_t*>(entries);
      s.count = count;
      s.scanTime = s.accumulatedTime = tejNcGetSystemTimeWide();
    } else {
      // The driver may have written over the buffer before it failed, so the old entries are
      // dropped too: with a count of 0, entryAt finds nothing.
      s.count = 0;
    }
    s.busy = false;
    netctl_unlock();
  }
  // Runs also when bringing the interface up failed. The scanning mark is cleared only after it,
  // so a new request cannot start in between.
  netctl_if_down(ctx, TEJ_NET_IF_WLAN0, true);
  netctl_lock();
  ctx->scanning = false;
  netctl_unlock();
  return rc;
}

// Entry index of a result set: its scan information and, when asked, its information
// elements.
int32_t _tej_net_ctl_get_scan_info_80211(int set, uint32_t index, TejNetCtlScanInfo* info, void* ieBuffer,
                                        uint32_t* ieLength) {
  const NetCtlScanSet& s = setOf(&netctl().inet, set);
  if (const int32_t rc = checkNotBusy(s); rc != 0) return rc;
  const uint8_t* e = entryAt(s, index);
  if (!e) return TEJ_NET_CTL_ERROR_NO_SCAN_RESULT;
  std::memset(info, 0, sizeof *info);
  info->scanTime = s.scanTime;
  std::memcpy(info->bssid, e + 40, 6);
  std::memcpy(info->ssid, e + 8, 32);
  const uint32_t ssidLength = netctl_le32(e + 4);
  info->ssidLength = ssidLength > TEJ_NET_CTL_SSID_SIZE ? TEJ_NET_CTL_SSID_SIZE : ssidLength;
  info->security = netctl_classify_security(e);
  // The unsigned value is reinterpreted as signed: 0xffc4 becomes -60.
  info->signal = static_cast<int16_t>(netctl_le16(e + 50));
  info->signal2 = netctl_le16(e + 52);
  info->channel = e[46];
  info->accumulatedTime = s.accumulatedTime;
  // *ieLength is the buffer's capacity on entry and the number of bytes copied on return. When the
  // elements are not asked for, it is left as it was.
  if (ieBuffer && ieLength && *ieLength != 0) {
    // The element length is the driver's; never copy past the entry.
    uint32_t n = netctl_le16(e + 2);
    // Cannot wrap below zero, since entryAt refuses entries shorter than the fixed part. With 200
    // bytes claimed, 150 in the entry and a buffer of 100, 100 are copied.
    const uint32_t room = netctl_le16(e) - static_cast<uint32_t>(TEJ_NET_CTL_SCAN_ENTRY_SIZE);
    if (n > room) n = room;
    if (n > *ieLength) n = *ieLength;
    std::memcpy(ieBuffer, e + TEJ_NET_CTL_SCAN_ENTRY_SIZE, n);
    *ieLength = n;
  }
  return 0;
}

int32_t _tej_net_ctl_get_scan_info_bssid_80211(int set, uint8_t (*bssids)[6], int32_t capacity) {
  const NetCtlScanSet& s = setOf(&netctl().inet, set);
  if (const int32_t rc = checkNotBusy(s); rc != 0) return rc;
  uint32_t n = entryCount(s);
  if (static_cast<uint32_t>(capacity) < n) n = static_cast<uint32_t>(capacity);
  for (uint32_t i = 0; i < n; ++i) std::memcpy(bssids[i], entryAt(s, i) + 40, 6);
  return static_cast<int32_t>(n);
}

int32_t _tej_net_ctl_get_scan_info_by_bssid_80211(int set, const uint8_t* bssid, TejNetCtlScanInfo* info,
                                                  void* ieBuffer, uint32_t* ieLength) {
  const NetCtlScanSet& s = setOf(&netctl().inet, set);
  if (const int32_t rc = checkNotBusy(s); rc != 0) return rc;
  // The first entry with this BSSID wins; a later duplicate is not reported. The loop ends at the
  // null that entryAt gives behind the last usable entry.
  for (uint32_t i = 0; const uint8_t* e = entryAt(s, i); ++i) {
    if (std::memcmp(e + 40, bssid, 6) == 0) return _tej_net_ctl_get_scan_info_80211(set, i, info, ieBuffer, ieLength);
  }
  return TEJ_NET_CTL_ERROR_NO_BSSID;
}

int32_t _tej_net_ctl_get_scan_info_for_ssid_scan_80211(TejNetCtlScanInfo* info, void* ieBuffer, uint32_t* ieLength) {
  return _tej_net_ctl_get_scan_info_80211(NETCTL_SET_SSID, 0, info, ieBuffer, ieLength);
}

int32_t _tej_net_ctl_get_aoss_ap(NetCtlContext* ctx) {
  const NetCtlScanSet& s = setOf(ctx, NETCTL_SET_FULL);
  static constexpr uint32_t kPairSecurity[TEJ_NET_CTL_AOSS_PAIRS] = {
      TEJ_NET_CTL_SECURITY_WEP, TEJ_NET_CTL_SECURITY_WEP, TEJ_NET_CTL_SECURITY_WPA_PSK_TKIP,
      TEJ_NET_CTL_SECURITY_WPA_PSK_AES};
  std::lock_guard<std::mutex> lock(ctx->infoMutex);
  TejNetCtlSettings& st = ctx->settings;
  // Scan order comes first: the first entry that matches any pair is taken. Only within one entry
  // do the pairs compete, from the last to the first, so AES goes before TKIP and TKIP before the
  // two WEP pairs.
  for (uint32_t i = 0; const uint8_t* e = entryAt(s, i); ++i) {
    if (e[47] != 1) continue;
    uint32_t ssidLength = netctl_le32(e + 4);
    if (ssidLength > 32) ssidLength = 32;
    for (int pair = TEJ_NET_CTL_AOSS_PAIRS - 1; pair >= 0; --pair) {
      TejNetCtlAossPair& p = st.aoss[pair];
      p.ssid[TEJ_NET_CTL_SSID_SIZE - 1] = '\0';
      const size_t length = std::strlen(p.ssid);
      // Comparing the lengths first keeps a stored "home" from matching an access point called
      // "home2". Empty pairs are skipped, or they would match an entry with a hidden, empty SSID.
      if (length == 0 || length != ssidLength || std::memcmp(p.ssid, e + 8, length) != 0) continue;
      // The choice overwrites the SSID, security and key in the context's settings, which is where
      // netctl_join takes them from.
      std::memcpy(st.ssid, p.ssid, TEJ_NET_CTL_SSID_SIZE);
      st.security = kPairSecurity[pair];
      std::memcpy(st.key, p.key, TEJ_NET_CTL_KEY_SIZE - 1);
      st.key[TEJ_NET_CTL_KEY_SIZE - 1] = '\0';
      return 0;
    }
  }
  return TEJ_NET_CTL_ERROR_NO_AOSS_AP;
}

int32_t netctl_join(NetCtlContext* ctx) {
  TejNetCtlSettings s;
  TejNetCtlPreparedKey key;
  {
    // The join works on copies, so the mutex is not held while the driver is joining.
    std::lock_guard<std::mutex> lock(ctx->infoMutex);
    s = ctx->settings;
    key = ctx->key;
  }
  if (const int32_t rc = _tej_net_ctl_set_wifi_setting(&s, &key); rc != 0) return rc;
  {
    std::lock_guard<std::mutex> lock(ctx->infoMutex);
    ctx->key = key;
  }
  // The context's join buffers: the block holds the key and the driver's reply starts with
  // a copy of it, so both are wiped however the join ends.
  struct Wipe {
    NetCtlContext* ctx;
    ~Wipe() {
      explicit_bzero(ctx->joinBlock, sizeof ctx->joinBlock);
      explicit_bzero(ctx->joinResult, sizeof ctx->joinResult);
    }
  } wipe{ctx};
  uint8_t* const block = ctx->joinBlock;
  uint8_t* const result = ctx->joinResult;
  int32_t rc = TEJ_NET_WLAN_ERROR_JOIN_FAILED;
  // Only JOIN_FAILED leads to another attempt, four in all; other errors end the join at once.
  for (int attempt = 0; attempt < 4; ++attempt) {
    uint32_t wepAuth = 0;
    void* joined = nullptr;
    for (;;) {
      buildJoinBlock(s, key, wepAuth, block);
      rc = tejNetConfigWlanInfraScanJoin(TEJ_NET_IF_WLAN0, block, result, NETCTL_JOIN_RESULT_SIZE, &joined);
      // The test of wepAuth limits the switch to one per attempt. If shared-key authentication is
      // refused as well, the loop ends and that error is returned below.
      if (rc == TEJ_NET_WLAN_ERROR_WEP_AUTH && s.security == TEJ_NET_CTL_SECURITY_WEP && wepAuth == 0) {
        wepAuth = 1;  // once more with shared-key authentication; not counted as an attempt
        continue;
      }
      break;
    }
    if (rc >= 0 && joined) {
      const auto* e = static_cast<const uint8_t*>(joined);
      std::lock_guard<std::mutex> lock(ctx->infoMutex);
      // The security is taken from the entry that was actually joined, so it can differ from the
      // one in the settings.
      ctx->detectedSecurity = netctl_classify_security(e);
      std::memcpy(ctx->joinedAp, e, TEJ_NET_CTL_SCAN_ENTRY_SIZE);
      return 0;
    }
    if (rc >= 0) return TEJ_NET_WLAN_ERROR_JOIN_FAILED;  // a success without the joined entry
    if (rc != TEJ_NET_WLAN_ERROR_JOIN_FAILED) return rc;
    uint64_t r = 0;
    // A disconnect request or a network flag turned off is noticed here, between attempts, and not
    // during a driver call.
    _tej_net_ctl_poll_event(ctx, NETCTL_EV_DISCONNECT, &r);
    if (r & NETCTL_EV_DISCONNECT) return TEJ_NET_CTL_ERROR_ABORTED;
    uint32_t flag = 1;
    if (_tej_net_ctl_get_net_flag_registry(&flag) == 0 && flag == 0) return TEJ_NET_CTL_ERROR_NET_OFF;
  }
  return rc;
}
