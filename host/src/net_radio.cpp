// The simulated wireless driver. A radio description under the host root,
// "/etc/oxa_radio.conf", lists the access points in range, one a line:
//
//   ap SSID BSSID CHANNEL SECURITY SIGNAL KEY PEER_NETNS PEER_IFNAME [aoss]
//   adhoc SSID BSSID CHANNEL SECURITY SIGNAL KEY PEER_NETNS PEER_IFNAME
//
// SECURITY is none, wep, wpa or wpa2; KEY is "-" for none. A WPA key is a passphrase (a
// join's raw 32 key bytes match the key derived from it and the SSID with PBKDF2, as
// IEEE 802.11i does) or 64 hexadecimal digits (the raw key itself); "aoss" marks an access point
// that takes part in the automatic-security selection (entry type 1); PEER_NETNS and PEER_IFNAME name
// the far end of the station's link (a veth pair whose near end is the station interface).
// A join with the right key brings the far end up, so the station gets a real link (and
// DHCP can run over it); leaving takes it down again. Without a description there is no
// wireless device.
//
// An "adhoc" line is an ad-hoc network in range: the ad-hoc join (the 276-byte block:
// security kind at 16, WEP key size code at 20 and keys at 28, WPA key at 80 and its form
// at 143, the network's description from 144 with the SSID length at 148, the SSID at 152
// and the channel at 190) and the ad-hoc scan join (the infrastructure join's first 184
// bytes) join it like an access point; an ad-hoc create starts a network of the
// station's own, with no far end. Wake-on-WLAN data (and the emulated form's 84 bytes)
// set on a station are kept and read back by the information commands: after the header
// a u32 1 while set, a u32 length, then the data. Ad-hoc requests are noted in
// "adhoc.log".
//
// The access point runs on the interface it is started on (a veth end whose far end is a
// station namespace). A line
//
//   ap_refuse CHANNEL...      (or: ap_refuse all)
//
// makes the driver refuse access-point starts on those channels (0 included) with its
// channel refusal, as a driver does for channels its country setting forbids.
//
// Every request is noted in "/run/radio/requests.log" of the host root: the command, the
// buffer length of the control record and the buffer's header {input, output}. The
// fixed-size commands take a buffer of exactly their size, header included; any other
// length is refused (-22), except a write without data (a clear).
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "host/net_answer_errors.h"
#include "host/net_guard.h"
#include "host/path.h"
#include "net_internal.h"

namespace host::net::detail {
namespace {

constexpr size_t kEntrySize = 132;

struct AccessPoint {
  std::string ssid;
  uint8_t bssid[6] = {};
  int channel = 1;
  std::string security;  // none, wep, wpa, wpa2
  int signal = -50;
  std::string key;
  std::string peerNs;
  std::string peerIf;
  bool aoss = false;
  bool adhoc = false;
};

std::mutex gRadioMutex;
std::map<std::string, std::string> gJoined;  // station interface -> SSID
std::map<std::string, std::string> gAdhoc;   // station interface -> ad-hoc SSID
std::map<uint32_t, std::map<std::string, std::vector<uint8_t>>> gKept;  // command -> station -> data

bool parseBssid(const std::string& text, uint8_t out[6]) {
  unsigned b[6];
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) return false;
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(b[i]);
  return true;
}

// Channels the access point may not use (-1: every channel).
struct Refusals {
  std::vector<int> channels;
  bool refuses(int channel) const {
    for (int c : channels) {
      if (c == -1 || c == channel) return true;
    }
    return false;
  }
};

bool readRadio(std::vector<AccessPoint>& aps, Refusals* refusals = nullptr) {
  std::ifstream f(host::map("/etc/oxa_radio.conf"));
  if (!f) return false;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string word;
    AccessPoint ap;
    std::string bssid;
    if (!(in >> word)) continue;
    if (word == "ap_refuse") {
      for (std::string c; refusals && in >> c;) refusals->channels.push_back(c == "all" ? -1 : std::atoi(c.c_str()));
      continue;
    }
    if (word != "ap" && word != "adhoc") continue;
    ap.adhoc = word == "adhoc";
    if (!(in >> ap.ssid >> bssid >> ap.channel >> ap.security >> ap.signal >> ap.key >> ap.peerNs >> ap.peerIf)) continue;
    if (ap.ssid.size() > 32 || !parseBssid(bssid, ap.bssid)) continue;
    if (ap.key == "-") ap.key.clear();
    std::string flag;
    if (in >> flag) ap.aoss = flag == "aoss";
    aps.push_back(ap);
  }
  return true;
}

void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void writeEntry(uint8_t* e, const AccessPoint& ap) {
  std::memset(e, 0, kEntrySize);
  put16(e, kEntrySize);
  put32(e + 4, static_cast<uint32_t>(ap.ssid.size()));
  std::memcpy(e + 8, ap.ssid.data(), ap.ssid.size());
  std::memcpy(e + 40, ap.bssid, 6);
  e[46] = static_cast<uint8_t>(ap.channel);
  e[47] = ap.aoss ? 1 : 0;
  if (ap.security != "none") e[48] = 0x10;
  if (ap.adhoc) e[48] |= 0x02;  // IBSS
  put16(e + 50, static_cast<uint16_t>(static_cast<int16_t>(ap.signal)));
  put16(e + 52, static_cast<uint16_t>(100 + ap.signal > 0 ? 100 + ap.signal : 0));
  if (ap.security == "wpa") {
    put32(e + 92, 1);
    e[96] = 0x4;
    e[97] = 0x4;
    e[98] = 0x2;
  } else if (ap.security == "wpa2") {
    put32(e + 104, 1);
    e[108] = 0x8;
    e[109] = 0x8;
    e[110] = 0x2;
  }
}

// Brings the far end of the station's link up or down inside its namespace.
int setPeerLink(const AccessPoint& ap, bool up) {
  const std::string path = "/var/run/netns/" + ap.peerNs;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -6;
  int result = 0;
  std::thread worker([&] {
    if (::setns(fd, CLONE_NEWNET) != 0) {
      result = -1;
      return;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, ap.peerIf.c_str(), IFNAMSIZ - 1);
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
      result = -6;
    } else {
      ifr.ifr_flags = static_cast<short>(up ? (ifr.ifr_flags | IFF_UP) : (ifr.ifr_flags & ~IFF_UP));
      if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) result = -1;
    }
    if (s >= 0) ::close(s);
  });
  worker.join();
  ::close(fd);
  return result;
}

// The key a join offers, from either request layout.
struct OfferedKey {
  uint32_t kind = 0;  // 0 none, 1 WEP, 2 and 4 WPA
  size_t wepLength = 0;
  const uint8_t* wep = nullptr;
  uint8_t form = 0;  // WPA: 1 passphrase, 2 raw key
  const uint8_t* wpa = nullptr;
};

// The infrastructure join's layout (also the ad-hoc scan join's).
OfferedKey joinKey(const uint8_t* p) {
  return {get32(p + 52), get32(p + 56) == 1 ? 5u : 13u, p + 64, p[179], p + 116};
}

// The 276-byte ad-hoc block's layout.
OfferedKey blockKey(const uint8_t* b) {
  return {get32(b + 16), get32(b + 20) == 1 ? 5u : 13u, b + 28, b[143], b + 80};
}

// The raw WPA key of a passphrase: PBKDF2 with HMAC-SHA1, the SSID as salt, 4096 rounds.
bool derivedKey(const AccessPoint& ap, uint8_t out[32]) {
  return PKCS5_PBKDF2_HMAC_SHA1(ap.key.data(), static_cast<int>(ap.key.size()),
                                reinterpret_cast<const unsigned char*>(ap.ssid.data()),
                                static_cast<int>(ap.ssid.size()), 4096, 32, out) == 1;
}

bool rawKeyMatches(const AccessPoint& ap, const uint8_t* raw) {
  uint8_t want[32] = {};
  if (ap.key.size() == 64) {  // the raw key itself, as hexadecimal digits
    for (size_t i = 0; i < 32; ++i) {
      unsigned byte = 0;
      if (std::sscanf(ap.key.c_str() + 2 * i, "%2x", &byte) != 1) return false;
      want[i] = static_cast<uint8_t>(byte);
    }
  } else if (ap.key.size() < 8 || ap.key.size() > 63 || !derivedKey(ap, want)) {
    return false;
  }
  return std::memcmp(raw, want, sizeof want) == 0;
}

bool keyMatches(const AccessPoint& ap, const OfferedKey& k) {
  if (ap.security == "none") return k.kind == 0;
  if (ap.security == "wep") {
    return k.kind == 1 && ap.key.size() == k.wepLength && std::memcmp(k.wep, ap.key.data(), k.wepLength) == 0;
  }
  if (k.kind != 2 && k.kind != 4) return false;
  if (k.form == 1) {
    const size_t len = strnlen(reinterpret_cast<const char*>(k.wpa), 63);
    return ap.key.size() == len && std::memcmp(k.wpa, ap.key.data(), len) == 0;
  }
  return k.form == 2 && rawKeyMatches(ap, k.wpa);
}

// Whether a scan block (at the head of the buffer) asks for this access point: every
// access point for an empty SSID list, else only the listed SSIDs.
bool scanWants(const uint8_t* buf, uint32_t length, const AccessPoint& ap) {
  if (length < 400) return true;
  const uint32_t count = std::min<uint32_t>(buf[29], 10);
  if (count == 0) return true;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* slot = buf + 36 + 36 * i;
    const uint32_t len = std::min<uint32_t>(get32(slot), 32);
    if (ap.ssid.size() == len && std::memcmp(ap.ssid.data(), slot + 4, len) == 0) return true;
  }
  return false;
}

// Appends a line to one of the radio's logs under "/run/radio" of the host root.
std::ofstream radioLog(const char* name) {
  std::error_code ec;
  const std::string dir = host::map("/run/radio");
  std::filesystem::create_directories(dir, ec);
  return std::ofstream(dir + "/" + name, std::ios::app);
}

// Notes every join request in "joins.log" ("join" when it completed, "refused" when
// not): the SSID, the security kind, the WEP authentication and the join data blocks the
// station sent (bits and lengths).
void logJoin(const char* outcome, const std::string& ssid, const uint8_t* p) {
  std::ofstream f = radioLog("joins.log");
  f << outcome << " " << ssid << " kind=" << get32(p + 52) << " auth=" << get32(p + 48) << " data=" << int(p[8] & 0x3)
    << " len1=" << get32(p + 184) << " len2=" << get32(p + 188) << " option=" << int(p[180]) << "\n";
}

int32_t join(const char* station, uint8_t* buf, uint32_t room) {
  if (room < 8 + kEntrySize || get32(buf) < 192) return -22;
  if (const int g = configurationAllowed("wireless join"); g < 0) return g;
  std::vector<AccessPoint> aps;
  readRadio(aps);
  const uint32_t ssidLen = std::min<uint32_t>(get32(buf + 12), 32);
  const std::string ssid(reinterpret_cast<const char*>(buf + 16), ssidLen);
  for (const AccessPoint& ap : aps) {
    if (ap.ssid != ssid) continue;
    if (ap.adhoc) continue;
    if (!keyMatches(ap, joinKey(buf))) {
      logJoin("refused", ssid, buf);
      return ap.security == "wep" ? kWlanWepAuthFailed : kWlanJoinFailed;
    }
    if (setPeerLink(ap, true) != 0) {
      logJoin("refused", ssid, buf);
      return kWlanJoinFailed;
    }
    {
      std::lock_guard<std::mutex> lock(gRadioMutex);
      gJoined[station] = ap.ssid;
    }
    logJoin("join", ap.ssid, buf);  // before the answer overwrites the request
    writeEntry(buf + 8, ap);
    return 0;
  }
  logJoin("refused", ssid, buf);
  return kWlanJoinFailed;
}

// Forgets the network a station is in; false when it is in none.
bool takeNetwork(std::map<std::string, std::string>& networks, const char* station, std::string* ssid) {
  std::lock_guard<std::mutex> lock(gRadioMutex);
  auto it = networks.find(station);
  if (it == networks.end()) return false;
  *ssid = it->second;
  networks.erase(it);
  return true;
}

int32_t leave(const char* station) {
  std::string ssid;
  if (!takeNetwork(gJoined, station, &ssid)) return 0;
  std::vector<AccessPoint> aps;
  readRadio(aps);
  for (const AccessPoint& ap : aps) {
    if (ap.ssid == ssid) setPeerLink(ap, false);
  }
  return 0;
}

// ---- Ad-hoc networks and kept data ----------------------------------------------------

constexpr size_t kBlockDescription = 144;  // in the 276-byte start and ad-hoc blocks

void logAdhoc(const char* what, const std::string& ssid) { radioLog("adhoc.log") << what << " " << ssid << "\n"; }

std::string ssidOf(const uint8_t* lengthField) {
  return std::string(reinterpret_cast<const char*>(lengthField + 4), std::min<uint32_t>(get32(lengthField), 32));
}

// Joins the station to an ad-hoc network of the description (its far end comes up) and
// writes the network's entry; the join's refusal otherwise.
int32_t joinAdhoc(const char* station, const std::vector<AccessPoint>& aps, const std::string& ssid,
                  const OfferedKey& key, uint8_t* entry) {
  if (const int g = configurationAllowed("ad-hoc join"); g < 0) return g;
  for (const AccessPoint& ap : aps) {
    if (!ap.adhoc || ap.ssid != ssid) continue;
    if (!keyMatches(ap, key) || setPeerLink(ap, true) != 0) {
      logAdhoc("refused", ssid);
      return ap.security == "wep" ? kWlanWepAuthFailed : kWlanJoinFailed;
    }
    {
      std::lock_guard<std::mutex> lock(gRadioMutex);
      gAdhoc[station] = ssid;
    }
    logAdhoc("join", ssid);
    writeEntry(entry, ap);
    return 0;
  }
  logAdhoc("refused", ssid);
  return kWlanJoinFailed;
}

// A network of the station's own: no far end, the station's hardware address as BSSID.
int32_t createAdhoc(const char* station, uint8_t* buf) {
  if (const int g = configurationAllowed("ad-hoc create"); g < 0) return g;
  uint8_t* d = buf + kBlockDescription;
  AccessPoint own;
  own.ssid = ssidOf(d + 4);
  own.channel = d[46] == 0 ? 11 : d[46];
  own.security = get32(buf + 16) == 0 ? "none" : get32(buf + 16) == 1 ? "wep" : "wpa2";
  own.signal = 0;
  own.adhoc = true;
  std::vector<LinkInfo> links;
  readLinks(links);
  for (const LinkInfo& l : links) {
    if (l.name == station && l.hasMac) std::memcpy(own.bssid, l.mac, 6);
  }
  {
    std::lock_guard<std::mutex> lock(gRadioMutex);
    gAdhoc[station] = own.ssid;
  }
  logAdhoc("create", own.ssid);
  writeEntry(d, own);
  return 0;
}

int32_t leaveAdhoc(const char* station, const std::vector<AccessPoint>& aps) {
  std::string ssid;
  if (!takeNetwork(gAdhoc, station, &ssid)) return 0;
  for (const AccessPoint& ap : aps) {
    if (ap.adhoc && ap.ssid == ssid) setPeerLink(ap, false);
  }
  logAdhoc("leave", ssid);
  return 0;
}

// Keeps the data after the header of a write command (a write without data clears it).
int32_t keep(uint32_t command, const char* station, const uint8_t* buf, uint32_t length) {
  std::lock_guard<std::mutex> lock(gRadioMutex);
  if (length <= 8) {
    gKept[command].erase(station);
  } else {
    gKept[command][station].assign(buf + 8, buf + length);
  }
  return 0;
}

// Reads back what a write command kept: after the header a u32 1 while set, the length
// and the data (as much as the buffer holds).
int32_t readKept(uint32_t command, const char* station, uint8_t* buf, uint32_t length) {
  std::memset(buf + 8, 0, length - 8);
  std::lock_guard<std::mutex> lock(gRadioMutex);
  auto it = gKept[command].find(station);
  if (it == gKept[command].end()) return 0;
  const std::vector<uint8_t>& data = it->second;
  const size_t n = std::min<size_t>(data.size(), length - 16);
  put32(buf + 8, 1);
  put32(buf + 12, static_cast<uint32_t>(data.size()));
  std::memcpy(buf + 16, data.data(), n);
  return 0;
}

// Starts the access point on the interface: the 276-byte start block carries the SSID
// (length at 148, text at 152) and the channel (190) in its description; on success the
// description is that of the running access point (the interface's MAC as BSSID).
int32_t startAccessPoint(const char* linuxName, uint8_t* buf, uint32_t length, const Refusals& refusals) {
  constexpr uint32_t kBlock = 276;
  if (length < kBlock) return -22;
  if (const int g = configurationAllowed("access point start"); g < 0) return g;
  uint8_t* d = buf + kBlockDescription;
  const int channel = d[46];
  if (refusals.refuses(channel)) return kWlanApRefused;
  AccessPoint ap;
  ap.ssid.assign(reinterpret_cast<const char*>(d + 8), std::min<uint32_t>(get32(d + 4), 32));
  ap.channel = channel == 0 ? 6 : channel;
  ap.security = get32(buf + 16) == 0 ? "none" : get32(buf + 16) == 1 ? "wep" : get32(buf + 16) == 2 ? "wpa" : "wpa2";
  ap.signal = 0;
  std::vector<LinkInfo> links;
  readLinks(links);
  for (const LinkInfo& l : links) {
    if (l.name == linuxName && l.hasMac) std::memcpy(ap.bssid, l.mac, 6);
  }
  writeEntry(d, ap);
  return 0;
}

// Buffer sizes of the fixed-size commands, header included; 0 for the others.
uint32_t fixedSize(uint32_t command) {
  switch (command) {
    case 0x40100001:  // device configuration, read and write
    case 0x60100001:
    case 0x60180002:  // antenna
      return 12;
    case 0x40110001:  // signal
      return 16;
    case 0x40180001:  // device information
      return 56;
    case 0x50120001:  // ad-hoc join and create
    case 0x50120003:
    case 0x50140001:  // access-point start
      return 276;
    case 0x40120003:  // wake-on-WLAN information
      return 4236;
    case 0x60120004:  // emulated wake-on-WLAN, write and read
      return 92;
    case 0x40120004:
      return 372;
    default:
      return 0;
  }
}

void logRequest(uint32_t command, const uint8_t* buf, uint32_t length) {
  char line[96];
  const uint32_t in = buf && length >= 8 ? get32(buf) : 0;
  const uint32_t out = buf && length >= 8 ? get32(buf + 4) : 0;
  std::snprintf(line, sizeof line, "command=0x%08x length=%u in=%u out=%u\n", command, length, in, out);
  radioLog("requests.log") << line;
}

}  // namespace

int radioControl(const char* linuxName, uint32_t command, void* buffer, uint32_t length) {
  std::vector<AccessPoint> aps;
  Refusals refusals;
  if (!readRadio(aps, &refusals) || ::if_nametoindex(linuxName) == 0) return -6;  // no wireless device
  auto* buf = static_cast<uint8_t*>(buffer);
  logRequest(command, buf, length);
  const uint32_t size = fixedSize(command);
  const bool clear = length == 0 && (command & (1u << 29));  // a write without data clears
  if (size != 0 && !clear && (length != size || !buf)) return -22;
  switch (command) {
    case 0x40100001:  // device configuration
      std::memset(buf + 8, 0, 4);
      return 0;
    case 0x60100001:
    case 0x60180002:
      return 0;  // settings the simulation has no use for
    case 0x60120002:  // extra information element
    case 0x60120003:  // wake-on-WLAN, set and clear
    case 0x60120004:  // its emulated form
      return keep(command, linuxName, buf, length);
    case 0x40120003:
      return readKept(0x60120003, linuxName, buf, length);
    case 0x40120004:
      return readKept(0x60120004, linuxName, buf, length);
    case 0x50120001:  // ad-hoc join
      return joinAdhoc(linuxName, aps, ssidOf(buf + kBlockDescription + 4), blockKey(buf), buf + kBlockDescription);
    case 0x50120003:
      return createAdhoc(linuxName, buf);
    case 0x50120002:
      return leaveAdhoc(linuxName, aps);
    case 0x50120004:  // ad-hoc scan join: the result after the header
      if (!buf || length < 184 || get32(buf) < 184) return -22;
      return joinAdhoc(linuxName, aps, ssidOf(buf + 12), joinKey(buf), buf + 8);
    case 0x50100001:    // scan
    case 0x50100004: {  // background scan query
      if (length < 12) return -22;
      uint32_t count = 0;
      size_t pos = 12;
      // The entries overwrite the scan block: choose the access points first.
      std::vector<const AccessPoint*> found;
      for (const AccessPoint& ap : aps) {
        if (command != 0x50100001 || scanWants(buf, length, ap)) found.push_back(&ap);
      }
      for (const AccessPoint* app : found) {
        const AccessPoint& ap = *app;
        if (pos + kEntrySize > length) break;
        writeEntry(buf + pos, ap);
        pos += kEntrySize;
        ++count;
      }
      put32(buf + 8, count);
      if (command == 0x50100001) radioLog("scans.log") << "scan found=" << count << "\n";
      return 0;
    }
    case 0x50100002:
    case 0x50100003:
      return 0;
    case 0x50110001:
      return join(linuxName, buf, length);
    case 0x50110002:
      return leave(linuxName);
    case 0x40110001: {  // signal of the joined access point
      std::memset(buf + 8, 0, 8);
      std::lock_guard<std::mutex> lock(gRadioMutex);
      auto it = gJoined.find(linuxName);
      if (it == gJoined.end()) return 0;
      for (const AccessPoint& ap : aps) {
        if (ap.ssid == it->second) put32(buf + 8, static_cast<uint32_t>(ap.signal));
      }
      return 0;
    }
    case 0x40180001:  // device information
      std::memset(buf + 8, 0, 48);
      return 0;
    case 0x50140001:
      return startAccessPoint(linuxName, buf, length, refusals);
    case 0x50140002:
      return 0;
    default:
      return -45;
  }
}

}  // namespace host::net::detail

namespace host::net {

int radioReportAccessPointFailure(const char* linuxName) {
  constexpr uint64_t kApFailure = 0x100;
  const unsigned index = ::if_nametoindex(linuxName);
  if (index == 0) return -6;
  return detail::postDriverEvent(static_cast<int>(index), kApFailure);
}

}  // namespace host::net
