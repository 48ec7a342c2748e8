// PPP frames of an established session: the input is a sequence of frames, each led by
// a two-byte length, fed to the engine with the clock moving a second between frames
// (LCP, authentication, IPCP, echo and the protocol rejects all run).
#include <cstddef>
#include <cstdint>

#include "pppoe_fuzz_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace oxa::fuzz;
  SessionFrame f;
  parseSession(data, size, f);
  Control c;
  if (size > 8) parseControl(data + 8, size - 8, c);
  QuietPort port;
  Engine engine(port, kOwnMac);
  engine.setCredentials("user", "secret");
  engine.setDnsRequest(3);
  discover(engine, port, true);
  uint64_t now = 0;
  size_t pos = 0;
  while (pos + 2 <= size) {
    const size_t length = static_cast<size_t>(data[pos] << 8 | data[pos + 1]) % 1600;
    pos += 2;
    const size_t take = length < size - pos ? length : size - pos;
    // Each frame goes in with a valid PPPoE session header, so the PPP layers see it.
    std::vector<uint8_t> frame = sessionFrame(0x1234, 0, nullptr, 0);
    frame.resize(6);
    frame.insert(frame.end(), data + pos, data + pos + take);
    frame[4] = static_cast<uint8_t>(take >> 8);
    frame[5] = static_cast<uint8_t>(take);
    engine.sessionFrame(kAcMac, frame.data(), frame.size(), now);
    const uint8_t ip[20] = {0x45};
    engine.sendIp(ip, sizeof ip);
    now += 1'000'000;
    engine.timer(now);
    pos += take;
  }
  engine.close(now);
  engine.timer(now + 10'000'000);
  return 0;
}
