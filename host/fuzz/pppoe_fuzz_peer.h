// A PPPoE engine for the fuzz targets, brought into the state a target needs by a
// scripted concentrator; sent frames are dropped.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "pppoe_engine.h"

namespace oxa::fuzz {

using namespace host::net::pppoe;

class QuietPort : public Port {
 public:
  void send(const uint8_t*, uint16_t, const std::vector<uint8_t>& payload) override { last = payload; }
  void deliver(const uint8_t*, size_t) override {}
  void networkUp(uint32_t, uint32_t) override {}
  void networkDown() override {}
  void note(const std::string&) override {}
  uint32_t random() override { return seed = seed * 1103515245u + 12345u; }
  std::vector<uint8_t> last;
  uint32_t seed = 1;
};

inline const uint8_t kOwnMac[6] = {2, 0, 0, 0, 0, 1};
inline const uint8_t kAcMac[6] = {2, 0, 0, 0, 0, 2};

// The Host-Uniq tag of the last discovery packet the engine sent.
inline std::vector<uint8_t> hostUniqTag(const QuietPort& port) {
  Discovery d;
  std::vector<uint8_t> tag;
  if (parseDiscovery(port.last.data(), port.last.size(), d) == kParseOk) {
    if (const Tag* t = d.find(kTagHostUniq)) putTag(tag, t->type, t->value, t->length);
  }
  return tag;
}

// Answers the engine's PADI (and, with session, its PADR) like a concentrator.
inline void discover(Engine& engine, QuietPort& port, bool session) {
  engine.open(0);
  engine.discoveryFrame(kAcMac, nullptr, 0, 0);
  std::vector<uint8_t> pado = discoveryPacket(kPado, 0, hostUniqTag(port));
  engine.discoveryFrame(kAcMac, pado.data(), pado.size(), 0);
  if (!session) return;
  std::vector<uint8_t> pads = discoveryPacket(kPads, 0x1234, hostUniqTag(port));
  engine.discoveryFrame(kAcMac, pads.data(), pads.size(), 0);
}

}  // namespace oxa::fuzz
