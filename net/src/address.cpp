// IPv4 address text, byte order and the interface list with the library's fixed
// interface numbering.
#include <cstdio>
#include <cstring>

#include "host/hex.h"
#include "libnet.h"

namespace {

const char* const kIfNames[TEJ_NET_IF_COUNT] = {"lo0",  "eth0", "eth1", "dbg0",   "wlan0",
                                                "wlan1", "gbe0", "bt0",  "phone0", "pppoe0"};

constexpr int kMaxRecords = 10;

bool isEndChar(char c) { return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Reads the kernel's records (at most 10) into a main-area buffer.
int32_t readRecords(TejNetInterfaceRecord** out) {
  auto* buf = static_cast<TejNetInterfaceRecord*>(
      libnet_malloc_main(static_cast<int>(sizeof(TejNetInterfaceRecord)) * kMaxRecords, TEJ_NET_MEM_CLEAR));
  if (!buf) return TEJ_NET_ERROR_NO_MEMORY;
  const int32_t n = libnet_syscall([&] { return static_cast<long>(host::net::getIfList(buf, kMaxRecords)); });
  if (n < 0) {
    libnet_free_main(buf);
    return n;
  }
  *out = buf;
  return n;
}

}  // namespace

int32_t libnet_inet_pton(const char* text, TejNetInAddr* addr, bool lenient) {
  if (!isDigit(text[0])) return 0;
  uint64_t parts[4] = {};
  int count = 0;
  const char* p = text;
  for (;;) {
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
      base = 16;
      p += 2;
    } else if (p[0] == '0' && p[1] >= '0' && p[1] <= '8') {
      base = 8;
      p += 1;
    }
    if (base != 10 && !lenient) return 0;
    uint64_t value = 0;
    for (;;) {
      int d;
      if (base == 16) {
        d = host::hexDigit(*p);
      } else {
        d = isDigit(*p) ? *p - '0' : -1;
        if (base == 8 && d >= 8) return 0;
      }
      if (d < 0) break;
      value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      if (value > 0xFFFFFFFFull) return 0;
      ++p;
    }
    if (*p == '.') {
      if (count >= 3) return 0;
      parts[count++] = value;
      ++p;
      if (!isDigit(*p)) return 0;
      continue;
    }
    if (!isEndChar(*p)) return 0;
    parts[count++] = value;
    break;
  }
  uint32_t result = 0;
  if (!lenient && count != 4) return 0;
  for (int i = 0; i < count - 1; ++i) {
    if (parts[i] > 255) return 0;
  }
  switch (count) {
    case 1:
      result = static_cast<uint32_t>(parts[0]);
      break;
    case 2:
      if (parts[1] >= (1u << 24)) return 0;
      result = static_cast<uint32_t>(parts[0] << 24 | parts[1]);
      break;
    case 3:
      if (parts[2] >= (1u << 16)) return 0;
      result = static_cast<uint32_t>(parts[0] << 24 | parts[1] << 16 | parts[2]);
      break;
    default:
      if (parts[3] > 255) return 0;
      result = static_cast<uint32_t>(parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3]);
      break;
  }
  addr->s_addr = tejNetHtonl(result);
  return 1;
}

char* tejNetInetNtop(int family, const TejNetInAddr* addr, char* buf, size_t size) {
  if (family != TEJ_NET_AF_INET) {
    libnet_set_errno(47);
    return nullptr;
  }
  if (!addr || !buf) {
    libnet_set_errno(28);
    return nullptr;
  }
  const auto* b = reinterpret_cast<const uint8_t*>(&addr->s_addr);
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  if (n <= 0 || static_cast<size_t>(n) >= size) {
    libnet_set_errno(28);
    return nullptr;
  }
  std::memcpy(buf, text, static_cast<size_t>(n) + 1);
  return buf;
}

static int32_t ptonCommon(int family, const char* text, TejNetInAddr* addr, bool lenient) {
  if (!text) {
    libnet_set_errno(22);
    return TEJ_NET_ERROR_INVAL;
  }
  if (family != TEJ_NET_AF_INET) {
    libnet_set_errno(47);
    return TEJ_NET_ERROR_AFNOSUPPORT;
  }
  if (!addr) {
    libnet_set_errno(22);
    return TEJ_NET_ERROR_INVAL;
  }
  return libnet_inet_pton(text, addr, lenient);
}

int32_t tejNetInetPton(int family, const char* text, TejNetInAddr* addr) {
  return ptonCommon(family, text, addr, false);
}

int32_t tejNetInetPtonEx(int family, const char* text, TejNetInAddr* addr) {
  return ptonCommon(family, text, addr, true);
}

uint16_t tejNetHtons(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
uint16_t tejNetNtohs(uint16_t v) { return tejNetHtons(v); }
uint32_t tejNetHtonl(uint32_t v) { return __builtin_bswap32(v); }
uint32_t tejNetNtohl(uint32_t v) { return __builtin_bswap32(v); }
uint64_t tejNetHtonll(uint64_t v) { return __builtin_bswap64(v); }
uint64_t tejNetNtohll(uint64_t v) { return __builtin_bswap64(v); }

// ---- Interface list ------------------------------------------------------------------

const char* tejNetGetIfName(int ifNumber) {
  if (ifNumber < 0 || ifNumber >= TEJ_NET_IF_COUNT) {
    libnet_set_errno(22);
    return "";
  }
  return kIfNames[ifNumber];
}

int32_t libnet_get_if_record(int ifNumber, TejNetInterfaceRecord* rec) {
  if (ifNumber < 0 || ifNumber >= TEJ_NET_IF_COUNT) return TEJ_NET_ERROR_INVAL;
  TejNetInterfaceRecord* buf = nullptr;
  const int32_t n = readRecords(&buf);
  if (n < 0) return n;
  int32_t found = 0;
  char want[16] = {};
  std::strncpy(want, kIfNames[ifNumber], sizeof want - 1);
  for (int i = 0; i < n; ++i) {
    if (std::memcmp(buf[i].name, want, 16) == 0) {
      if (rec) std::memcpy(rec, &buf[i], sizeof *rec);
      found = 1;
      break;
    }
  }
  libnet_free_main(buf);
  return found;
}

int32_t tejNetGetNameToIndex(int ifNumber) {
  return libnet_guarded([&]() -> int32_t {
    if (ifNumber == -1) return TEJ_NET_ERROR_INVAL;
    TejNetInterfaceRecord rec;
    const int32_t found = libnet_get_if_record(ifNumber, &rec);
    if (found < 0) return found;
    return found ? static_cast<int32_t>(rec.index) : TEJ_NET_ERROR_NO_INTERFACE;
  });
}

int32_t tejNetGetIfList(int ifNumber, TejNetInterfaceRecord* records, int count) {
  return libnet_guarded([&]() -> int32_t {
    if (ifNumber == -1) {
      if (count < 0 || (!records && count != 0)) return TEJ_NET_ERROR_INVAL;
      return libnet_syscall([&] { return static_cast<long>(host::net::getIfList(records, count)); });
    }
    if (!((records == nullptr && count == 0) || (records != nullptr && count == 1))) return TEJ_NET_ERROR_INVAL;
    return libnet_get_if_record(ifNumber, records);
  });
}

int32_t tejNetGetIfListOnce(int ifNumber, TejNetInterfaceCounters* counters, int count) {
  return libnet_guarded([&]() -> int32_t {
    if (count != 1 || !counters || ifNumber == -1 || ifNumber < 0 || ifNumber >= TEJ_NET_IF_COUNT) {
      return TEJ_NET_ERROR_INVAL;
    }
    TejNetInterfaceRecord rec;
    std::memset(&rec, 0, sizeof rec);
    const int32_t found = libnet_get_if_record(ifNumber, &rec);
    if (found < 0) return found;
    if (found == 0) std::memset(&rec, 0, sizeof rec);
    TejNetInterfaceCounters& base = libnet_if_baseline()[ifNumber];
    if (rec.flags & TEJ_NET_IFF_COUNTERS_RESET) std::memset(&base, 0, sizeof base);
    for (int i = 0; i < 8; ++i) {
      counters->counters[i] = rec.tx[i] - base.counters[i];
      counters->counters[8 + i] = rec.rx[i] - base.counters[8 + i];
      base.counters[i] = rec.tx[i];
      base.counters[8 + i] = rec.rx[i];
    }
    counters->upTime = rec.upTime - base.upTime;
    base.upTime = rec.upTime;
    return 0;
  });
}

int32_t tejNetGetIfnameNumList(int* numbers, int capacity, int mode) {
  return libnet_guarded([&]() -> int32_t {
    if (!numbers || capacity < 1 || mode > 1 || mode < 0) return TEJ_NET_ERROR_INVAL;
    TejNetInterfaceRecord* buf = nullptr;
    const int32_t n = readRecords(&buf);
    if (n < 0) return n;
    int count = 0;
    const int first = mode == 0 ? 1 : 0;
    const int last = mode == 0 ? 8 : 9;
    for (int i = 0; i < n && count < capacity; ++i) {
      for (int num = first; num <= last; ++num) {
        char want[16] = {};
        std::strncpy(want, kIfNames[num], sizeof want - 1);
        if (std::memcmp(buf[i].name, want, 16) == 0) {
          numbers[count++] = num;
          break;
        }
      }
    }
    libnet_free_main(buf);
    return count;
  });
}
