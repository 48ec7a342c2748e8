// PPP over Ethernet on the wire: the discovery and session headers, discovery tags, PPP
// control packets and their options. The parsers only look at bytes inside the given
// length; every length field is checked before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace host::net::pppoe {

constexpr uint16_t kEtherDiscovery = 0x8863;
constexpr uint16_t kEtherSession = 0x8864;

// Discovery codes.
constexpr uint8_t kPadi = 0x09;
constexpr uint8_t kPado = 0x07;
constexpr uint8_t kPadr = 0x19;
constexpr uint8_t kPads = 0x65;
constexpr uint8_t kPadt = 0xa7;

// Discovery tags.
constexpr uint16_t kTagEndOfList = 0x0000;
constexpr uint16_t kTagServiceName = 0x0101;
constexpr uint16_t kTagAcName = 0x0102;
constexpr uint16_t kTagHostUniq = 0x0103;
constexpr uint16_t kTagAcCookie = 0x0104;
constexpr uint16_t kTagRelaySessionId = 0x0110;
constexpr uint16_t kTagServiceNameError = 0x0201;
constexpr uint16_t kTagAcSystemError = 0x0202;
constexpr uint16_t kTagGenericError = 0x0203;

// PPP protocols.
constexpr uint16_t kProtoIp = 0x0021;
constexpr uint16_t kProtoIpcp = 0x8021;
constexpr uint16_t kProtoLcp = 0xc021;
constexpr uint16_t kProtoPap = 0xc023;
constexpr uint16_t kProtoChap = 0xc223;

// Header sizes.
constexpr size_t kPppoeHeader = 6;
constexpr size_t kControlHeader = 4;
constexpr size_t kMaxTags = 32;

struct Tag {
  uint16_t type = 0;
  uint16_t length = 0;
  const uint8_t* value = nullptr;
};

// A discovery packet (the Ethernet payload of type 0x8863).
struct Discovery {
  uint8_t code = 0;
  uint16_t session = 0;
  size_t tagCount = 0;
  Tag tags[kMaxTags];
  // The first tag of a type, or null.
  const Tag* find(uint16_t type) const;
};

// Parse results.
constexpr int kParseOk = 0;
constexpr int kParseShort = -1;     // shorter than its header or its length field
constexpr int kParseVersion = -2;   // version/type not 1/1, or a session frame with a nonzero code
constexpr int kParseTagCount = -3;  // more tags than kMaxTags
constexpr int kParseBadLength = -4;  // a packet or option length below its header

int parseDiscovery(const uint8_t* data, size_t size, Discovery& out);

// A session frame (type 0x8864): the PPP protocol and its information field.
struct SessionFrame {
  uint16_t session = 0;
  uint16_t protocol = 0;
  const uint8_t* info = nullptr;
  size_t infoLength = 0;
};
int parseSession(const uint8_t* data, size_t size, SessionFrame& out);

// A control packet of LCP, IPCP, PAP or CHAP: code, identifier and the data after the
// four-byte header (the length field bounds it; padding after it is dropped).
struct Control {
  uint8_t code = 0;
  uint8_t id = 0;
  const uint8_t* data = nullptr;
  size_t dataLength = 0;
};
int parseControl(const uint8_t* info, size_t size, Control& out);

// One configuration option (type, then the value after the two-byte option header).
struct Option {
  uint8_t type = 0;
  uint8_t length = 0;  // of the whole option
  const uint8_t* value = nullptr;
  size_t valueLength() const { return length - 2u; }
};
// Splits an option list; false when an option's length runs outside the list or lies
// below 2.
bool parseOptions(const uint8_t* data, size_t size, std::vector<Option>& out);

// Builders.
void putU16(std::vector<uint8_t>& out, uint16_t v);
void putU32(std::vector<uint8_t>& out, uint32_t v);  // v in host order, written big-endian
void putTag(std::vector<uint8_t>& out, uint16_t type, const uint8_t* value, size_t length);
// Discovery packet: header with the length filled in from the tags.
std::vector<uint8_t> discoveryPacket(uint8_t code, uint16_t session, const std::vector<uint8_t>& tags);
// Session frame carrying one PPP packet.
std::vector<uint8_t> sessionFrame(uint16_t session, uint16_t protocol, const uint8_t* info, size_t length);
// Control packet: code, id, length and data.
std::vector<uint8_t> controlPacket(uint8_t code, uint8_t id, const uint8_t* data, size_t length);

uint16_t readU16(const uint8_t* p);
uint32_t readU32(const uint8_t* p);

}  // namespace host::net::pppoe
