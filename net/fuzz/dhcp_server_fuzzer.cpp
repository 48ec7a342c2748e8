// Fuzz target of the DHCP server's message check: any bytes as a received message. Nothing
// may read outside the message.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dhcp_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // A copy of exactly the input's size, so that the sanitizers see any read past it.
  std::vector<uint8_t> msg(data, data + size);
  libnet_dhcp_server_parse(msg.data(), msg.size());
  return 0;
}
