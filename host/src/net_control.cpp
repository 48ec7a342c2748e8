// Network control requests of the console kernel: the kernel's DNS server record, the
// random seed, network memory figures, event socket registration, resolver descriptor
// attachment, bandwidth-control records, and the Ethernet and wireless driver requests.
#include <net/if.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <utility>

#include "host/net_guard.h"
#include "net_internal.h"

namespace host::net {
namespace detail {

// Takes the commands that linkControl does not answer itself.
int radioControl(const char* linuxName, uint32_t command, void* buffer, uint32_t length);

namespace {

// Guards the state behind kernelDns and bandwidth. Both return references, so the lock has to be
// held for as long as the result is used.
std::mutex gControlMutex;

// The server pair as last set. changed is raised when a set brings a different pair and cleared by
// the next read, so one reader sees it once.
struct KernelDns {
  uint32_t primary = 0;
  uint32_t secondary = 0;
  bool changed = false;
};
KernelDns& kernelDns() {
  static KernelDns d;
  return d;
}

// Records are kept as raw bytes. Policies must hold exactly 160 bytes and the others 32, because
// the reads copy those sizes without looking at the vector's length.
struct Bandwidth {
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> policies;  // (process, index)
  std::vector<uint8_t> defaults = std::vector<uint8_t>(32, 0);
  std::map<int, std::vector<uint8_t>> interfaces;
};
Bandwidth& bandwidth() {
  static auto* b = new Bandwidth();
  return *b;
}

// The figures reported for the kernel's network memory (a Linux kernel has no such fixed
// pool; the values stand for an idle one).
constexpr int32_t kNetMemoryFree = 4 * 1024 * 1024;

// Zero and negative indexes are turned away before the cast would make large positive ones of
// them.
bool interfaceExists(int kernelIndex) {
  char name[IF_NAMESIZE];
  return kernelIndex > 0 && ::if_indextoname(static_cast<unsigned>(kernelIndex), name) != nullptr;
}

// The first four bytes name the socket whatever the code, so an unknown descriptor gives -9 before
// the code is looked at.
int eventControl(int kernelIndex, int code, void* buf, int len) {
  if (!buf || len < 8) return -22;
  int32_t sock = 0;
  std::memcpy(&sock, buf, 4);
  auto e = lookup(sock);
  if (!e) return -9;
  switch (code) {
    case 0x20000003:
      // -1 is accepted without a check, as it names no single interface.
      if (kernelIndex != -1 && !interfaceExists(kernelIndex)) return -6;
      return eventRegister(*e, kernelIndex);
    case 0x20000007:
      return eventUnregister(*e);
    case 0x10000002:
      if (len < 32) return -22;
      return eventFetch(*e, buf);
    // Among the codes netControl passes on, only 0x20000005 ends up here.
    default:
      if (len < 32) return -22;
      return eventAcknowledge(*e, buf);
  }
}

// Stores and returns bandwidth records; nothing in this function acts on traffic. The caller has
// made sure that buf is not null.
int bandwidthControl(int kernelIndex, int code, void* buf, int len) {
  std::lock_guard<std::mutex> lock(gControlMutex);
  Bandwidth& b = bandwidth();
  auto* r = static_cast<uint8_t*>(buf);
  switch (code) {
    case 0x10000012:
    case 0x20000012: {
      if (len < 160) return -22;
      uint32_t index = 0;
      uint32_t pid = 0;
      std::memcpy(&index, r + 8, 4);
      std::memcpy(&pid, r + 144, 4);
      if (index > 19) return -22;
      const auto key = std::make_pair(pid, index);
      if (code == 0x20000012) {
        b.policies[key].assign(r, r + 160);
        return 0;
      }
      // A policy that was never set is no error: the caller gets a zeroed record that still has
      // its index and process number. The latter lies in the cleared range, so it is written back
      // below.
      auto it = b.policies.find(key);
      std::memset(r + 12, 0, 160 - 12);  // keeps option number, flags and index as given
      if (it != b.policies.end()) std::memcpy(r, it->second.data(), 160);
      std::memcpy(r + 8, &index, 4);
      std::memcpy(r + 144, &pid, 4);
      return 0;
    }
    case 0x10000025:
      if (len < 32) return -22;
      std::memcpy(r, b.defaults.data(), 32);
      return 0;
    case 0x20000025:
      if (len < 32) return -22;
      b.defaults.assign(r, r + 32);
      return 0;
    case 0x10000027:
    case 0x20000027: {
      if (len < 32) return -22;
      if (!interfaceExists(kernelIndex)) return -6;
      if (code == 0x20000027) {
        b.interfaces[kernelIndex].assign(r, r + 32);
        return 0;
      }
      // find is used because operator[] would insert an empty vector, from which 32 bytes could
      // not be copied.
      auto it = b.interfaces.find(kernelIndex);
      if (it == b.interfaces.end()) {
        std::memset(r, 0, 32);
      } else {
        std::memcpy(r, it->second.data(), 32);
      }
      return 0;
    }
    case 0x10000026: {
      if (len < 136) return -22;
      std::memset(r, 0, 136);
      const uint32_t self = static_cast<uint32_t>(::getpid());
      uint32_t n = 0;
      std::vector<uint32_t> seen;
      // Lists each process once, leaving out process 0: policies (7,0), (7,3) and (9,1) give 7, 9
      // and a count of 2. The limit of 32 fills the 128 bytes before the caller's own number and
      // the count.
      for (auto& [key, rec] : b.policies) {
        if (key.first == 0) continue;
        bool dup = false;
        for (uint32_t s : seen) dup = dup || s == key.first;
        if (dup || n >= 32) continue;
        seen.push_back(key.first);
        std::memcpy(r + 4 * n, &key.first, 4);
        ++n;
      }
      if (n == 0) {  // the calling process is always listed
        std::memcpy(r, &self, 4);
        n = 1;
      }
      std::memcpy(r + 128, &self, 4);
      std::memcpy(r + 132, &n, 4);
      return 0;
    }
    default:
      return -45;
  }
}

}  // namespace

// The record holds the name, then the command at byte 16, a length at 20 and, at 24, the address
// of a separate buffer where results go.
int linkControl(void* arg) {
  auto* rec = static_cast<uint8_t*>(arg);
  char sname[16] = {};
  std::memcpy(sname, rec, 15);
  char lname[16];
  toLinuxIfName(sname, lname);
  uint32_t command = 0;
  uint32_t length = 0;
  void* buffer = nullptr;
  std::memcpy(&command, rec + 16, 4);
  std::memcpy(&length, rec + 20, 4);
  std::memcpy(&buffer, rec + 24, sizeof buffer);
  if (length && !buffer) return -22;
  const unsigned index = ::if_nametoindex(lname);
  // Bits 16 to 23 choose the driver: both 0x40200001 and 0x60200001 give 0x20.
  const uint32_t area = (command >> 16) & 0xFF;
  if (area == 0x20) {  // Ethernet
    if (index == 0) return -6;
    if (command == 0x40200001) {
      if (length < 4) return -22;
      std::vector<LinkInfo> links;
      if (const int r = readLinks(links); r < 0) return r;
      uint32_t mode = 0;
      for (auto& l : links) {
        // mode stays 0 if the interface has gone from the table since its index was looked up.
        if (static_cast<unsigned>(l.index) == index) mode = l.carrier ? 0x3 : 0x0;
      }
      std::memcpy(buffer, &mode, 4);
      return 0;
    }
    if (command == 0x60200001) {
      if (const int g = configurationAllowed("Ethernet link mode"); g < 0) return g;
      return length < 4 ? -22 : 0;  // a virtual link has no modes to choose from
    }
    return -45;
  }
  if (area == 0x28) return -45;  // no PHY registers behind a virtual link
  return radioControl(lname, command, buffer, length);
}

}  // namespace detail

using namespace detail;

// Entry point for the control codes. A null buf passes the first check when len is 0, so each case
// that uses the buffer tests len or buf itself.
int netControl(int kernelIndex, int code, void* buf, int len) {
  if (len < 0 || (len > 0 && !buf)) return -22;
  switch (code) {
    case 1: {
      if (len < 16) return -22;
      auto* w = static_cast<int32_t*>(buf);
      w[0] = kNetMemoryFree;
      w[1] = kNetMemoryFree;
      w[2] = 0;
      w[3] = 0;
      return 0;
    }
    case 2: {
      if (len < 40) return -22;
      std::lock_guard<std::mutex> lock(gControlMutex);
      KernelDns& d = kernelDns();
      auto* r = static_cast<uint8_t*>(buf);
      std::memset(r, 0, 40);
      std::memcpy(r, &d.primary, 4);
      std::memcpy(r + 4, &d.secondary, 4);
      const uint32_t flags = d.changed ? 1 : 0;
      std::memcpy(r + 8, &flags, 4);
      // Reading takes the change mark with it, under the same lock as the copy.
      d.changed = false;
      return 0;
    }
    case 0x20000002: {
      if (len < 40) return -22;
      std::lock_guard<std::mutex> lock(gControlMutex);
      KernelDns& d = kernelDns();
      uint32_t p = 0;
      uint32_t s = 0;
      std::memcpy(&p, buf, 4);
      std::memcpy(&s, static_cast<uint8_t*>(buf) + 4, 4);
      // Compared before the new pair is stored. Setting the same pair again does not clear a mark
      // that is still unread.
      if (p != d.primary || s != d.secondary) d.changed = true;
      d.primary = p;
      d.secondary = s;
      return 0;
    }
    case 20: {
      if (len < 4) return -22;
      if (::getrandom(buf, 4, 0) != 4) return negErrno();
      return 0;
    }
    case 0x20000003:
    case 0x20000007:
    case 0x10000002:
    case 0x20000005:
      return eventControl(kernelIndex, code, buf, len);
    case 0x20000024: {
      if (len < 12) return -22;
      int32_t rec[3];
      std::memcpy(rec, buf, sizeof rec);
      return resolverAttach(rec[0], rec[1], rec[2]);
    }
    case 0x20000010:
      if (!interfaceExists(kernelIndex)) return -6;
      return eventPostLinkState(kernelIndex);
    case 0x10000012:
    case 0x20000012:
    case 0x10000025:
    case 0x20000025:
    case 0x10000027:
    case 0x20000027:
    case 0x10000026:
      // Needed for a null buf with len 0, since the handler builds on a valid pointer.
      if (!buf) return -22;
      return bandwidthControl(kernelIndex, code, buf, len);
    default:
      return -45;
  }
}

}  // namespace host::net
