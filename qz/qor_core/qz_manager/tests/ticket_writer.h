// A small ticket writer for tests, from the format's atom rules: big-endian atoms of tag,
// length (16-bit, or 32-bit for the version 4.0 tags 0x0000, 0x3000 and 0x3010) and
// value; containers hold atoms; the compact entitlement list holds packed entries.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qzmgr {

using Bytes = std::vector<uint8_t>;

inline void putBe(Bytes& b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back((uint8_t)(v >> (8 * i)));
}

struct TicketWriter {
  int major;
  int minor;
  bool v40() const { return major == 4 && minor == 0; }

  Bytes atom(uint16_t tag, const Bytes& value) const {
    Bytes b;
    putBe(b, tag, 2);
    const bool len32 = v40() && (tag == 0x0000 || tag == 0x3000 || tag == 0x3010);
    putBe(b, value.size(), len32 ? 4 : 2);
    b.insert(b.end(), value.begin(), value.end());
    return b;
  }
  Bytes u32(uint32_t v) const {
    Bytes b;
    putBe(b, v, 4);
    return atom(0x0001, b);
  }
  Bytes u64(uint64_t v) const {
    Bytes b;
    putBe(b, v, 8);
    return atom(0x0002, b);
  }
  Bytes time(uint64_t ms) const {
    Bytes b;
    putBe(b, ms, 8);
    return atom(0x0007, b);
  }
  Bytes text(const std::string& s, size_t size) const {
    Bytes b(s.begin(), s.end());
    b.resize(size, 0);
    return atom(0x0004, b);
  }
  Bytes binary(const std::string& s, size_t size) const {
    Bytes b(s.begin(), s.end());
    b.resize(size, 0);
    return atom(0x0008, b);
  }
  Bytes date(uint16_t y, uint8_t m, uint8_t d) const {
    Bytes b;
    putBe(b, y, 2);
    b.push_back(m);
    b.push_back(d);
    return atom(0x3011, b);
  }
  static Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  }
  Bytes ticket(const Bytes& atoms) const {
    Bytes b = {(uint8_t)(major << 4), (uint8_t)minor, 0, 0};
    b.insert(b.end(), atoms.begin(), atoms.end());
    return b;
  }
};

// The parameters of a sample ticket.
struct TicketParams {
  uint64_t issuedMs = 1700000000000ull;
  uint64_t expireMs = 1700003600000ull;
  std::string onlineId = "ticket_user_0001";
  std::string prefix = "P";  // parameter 8: prefix of compact entitlement ids
};

// The body: indexes 0-10 (2.1) or 0-8, 11, 9, 10 (3.0 and 4.0).
inline Bytes ticketBody(const TicketWriter& w, const TicketParams& p) {
  Bytes first = TicketWriter::cat({w.binary("serial", 20), w.u32(7), w.time(p.issuedMs), w.time(p.expireMs),
                                   w.u64(0x1122334455667788ull), w.text(p.onlineId, 32), w.binary("reg", 4),
                                   w.text("ax", 4), w.binary(p.prefix, 24)});
  Bytes last = TicketWriter::cat({w.u32(9), w.time(p.issuedMs + 5)});
  if (w.major == 2) return TicketWriter::cat({first, last});
  return TicketWriter::cat({first, w.date(1990, 5, 17), last});
}

// A compact entry: flags (label length, second-time bit, type), label, times, counters.
inline Bytes compactEntry(const std::string& label, int type, bool second, uint64_t t1 = 100, uint64_t t2 = 200,
                          uint32_t c1 = 3, uint32_t c2 = 4) {
  Bytes b;
  const uint8_t len = label.size() == 32 ? 0 : (uint8_t)label.size();
  b.push_back((uint8_t)(len | (second ? 0x20 : 0) | (type << 6)));
  b.insert(b.end(), label.begin(), label.end());
  putBe(b, t1, 8);
  if (second) putBe(b, t2, 8);
  if (type == 1) {
    putBe(b, c1, 4);
    putBe(b, c2, 4);
  }
  return b;
}

}  // namespace qzmgr
