// Names of the registry keys the system reads, for people reading a dump: the
// connection controller's and the access point's keys from the network library's own
// constants, the other fixed keys of the process by their use.
#pragma once

#include <cstdint>

namespace oxa::registry {

// The name of key ("wired.ip_config: 0 DHCP, 1 static, 2 PPPoE"), or null when the
// system reads no key of that id (or only as a per-user slot).
const char* keyName(uint32_t key);

}  // namespace oxa::registry
