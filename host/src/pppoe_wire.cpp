/*
 * Translates between raw bytes and the PPPoE and PPP structures, in network byte order. The
 * parsers copy no payload: tags, info, data and option values point into the caller's buffer,
 * which must outlive them. Received bytes go through parseDiscovery, or through parseSession, then
 * parseControl, then parseOptions, each narrowing the range the next one may read. The builders
 * nest the other way: a controlPacket result can be the info of sessionFrame, and putTag fills the
 * list that discoveryPacket wraps.
 */
#include "pppoe_wire.h"

namespace host::net::pppoe {

uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t readU32(const uint8_t* p) {
  // The casts come before the shifts because a byte promotes to signed int, where a top byte of
  // 0x80 or more would reach the sign bit.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

const Tag* Discovery::find(uint16_t type) const {
  for (size_t i = 0; i < tagCount; ++i) {
    if (tags[i].type == type) return &tags[i];
  }
  return nullptr;
}

namespace {

// Header common to both frame types; the payload length from the header.
int parseHeader(const uint8_t* data, size_t size, size_t& payload) {
  if (!data || size < kPppoeHeader) return kParseShort;
  if (data[0] != 0x11) return kParseVersion;
  payload = readU16(data + 4);
  // The size check above keeps this subtraction from wrapping. Extra bytes are accepted, as short
  // Ethernet frames are padded: 46 bytes with a length field of 12 pass, and only those 12 are
  // parsed.
  if (payload > size - kPppoeHeader) return kParseShort;
  return kParseOk;
}

}  // namespace

int parseDiscovery(const uint8_t* data, size_t size, Discovery& out) {
  size_t payload = 0;
  if (const int r = parseHeader(data, size, payload); r != kParseOk) return r;
  out.code = data[1];
  out.session = readU16(data + 2);
  out.tagCount = 0;
  const uint8_t* p = data + kPppoeHeader;
  size_t left = payload;
  // One to three bytes left after the last tag are ignored, not treated as an error.
  while (left >= 4) {
    const uint16_t type = readU16(p);
    const uint16_t length = readU16(p + 2);
    if (length > left - 4) return kParseShort;
    // Tested before the tag count, so a full table followed by an end marker still parses.
    if (type == kTagEndOfList) break;
    if (out.tagCount == kMaxTags) return kParseTagCount;
    out.tags[out.tagCount++] = Tag{type, length, p + 4};
    p += 4 + length;
    left -= 4 + static_cast<size_t>(length);
  }
  return kParseOk;
}

int parseSession(const uint8_t* data, size_t size, SessionFrame& out) {
  size_t payload = 0;
  if (const int r = parseHeader(data, size, payload); r != kParseOk) return r;
  if (data[1] != 0) return kParseVersion;
  // The length field also counts the two protocol bytes; without them infoLength below would wrap.
  if (payload < 2) return kParseShort;
  out.session = readU16(data + 2);
  out.protocol = readU16(data + kPppoeHeader);
  out.info = data + kPppoeHeader + 2;
  out.infoLength = payload - 2;
  return kParseOk;
}

int parseControl(const uint8_t* info, size_t size, Control& out) {
  if (!info || size < kControlHeader) return kParseShort;
  const uint16_t length = readU16(info + 2);
  if (length < kControlHeader) return kParseBadLength;
  if (length > size) return kParseShort;
  out.code = info[0];
  out.id = info[1];
  out.data = info + kControlHeader;
  // The length field includes its own header: 10 means 6 bytes of data.
  out.dataLength = length - kControlHeader;
  return kParseOk;
}

bool parseOptions(const uint8_t* data, size_t size, std::vector<Option>& out) {
  out.clear();
  size_t pos = 0;
  while (pos < size) {
    if (size - pos < 2) return false;
    const uint8_t length = data[pos + 1];
    // A length of 0 would keep the loop in place forever, and 1 would make valueLength wrap. On
    // failure, out keeps the options read before the bad one.
    if (length < 2 || length > size - pos) return false;
    out.push_back(Option{data[pos], length, data + pos + 2});
    pos += length;
  }
  return true;
}

void putU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
  putU16(out, static_cast<uint16_t>(v >> 16));
  putU16(out, static_cast<uint16_t>(v));
}

void putTag(std::vector<uint8_t>& out, uint16_t type, const uint8_t* value, size_t length) {
  putU16(out, type);
  // The field holds 16 bits, so length must not exceed 65535.
  putU16(out, static_cast<uint16_t>(length));
  if (length) out.insert(out.end(), value, value + length);
}

std::vector<uint8_t> discoveryPacket(uint8_t code, uint16_t session, const std::vector<uint8_t>& tags) {
  std::vector<uint8_t> out{0x11, code};
  putU16(out, session);
  putU16(out, static_cast<uint16_t>(tags.size()));
  out.insert(out.end(), tags.begin(), tags.end());
  return out;
}

std::vector<uint8_t> sessionFrame(uint16_t session, uint16_t protocol, const uint8_t* info, size_t length) {
  std::vector<uint8_t> out{0x11, 0x00};
  putU16(out, session);
  // Counts the protocol field too: a 10-byte packet is announced as 12.
  putU16(out, static_cast<uint16_t>(length + 2));
  putU16(out, protocol);
  if (length) out.insert(out.end(), info, info + length);
  return out;
}

std::vector<uint8_t> controlPacket(uint8_t code, uint8_t id, const uint8_t* data, size_t length) {
  std::vector<uint8_t> out{code, id};
  putU16(out, static_cast<uint16_t>(length + kControlHeader));
  if (length) out.insert(out.end(), data, data + length);
  return out;
}

}  // namespace host::net::pppoe
