// Discovery packets from the network: the parser, then the engine while it waits for an
// offer and for the session confirmation.
#include <cstddef>
#include <cstdint>

#include "pppoe_fuzz_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace oxa::fuzz;
  Discovery d;
  if (parseDiscovery(data, size, d) == kParseOk) {
    for (size_t i = 0; i < d.tagCount; ++i) {
      volatile uint8_t sink = d.tags[i].length ? d.tags[i].value[d.tags[i].length - 1] : 0;
      (void)sink;
    }
  }
  for (bool offered : {false, true}) {
    QuietPort port;
    Engine engine(port, kOwnMac);
    discover(engine, port, false);
    if (!offered) {
      QuietPort freshPort;
      Engine fresh(freshPort, kOwnMac);
      fresh.open(0);
      fresh.discoveryFrame(kAcMac, data, size, 0);
      fresh.timer(100'000'000);
      continue;
    }
    engine.discoveryFrame(kAcMac, data, size, 1);
    engine.timer(100'000'000);
  }
  return 0;
}
