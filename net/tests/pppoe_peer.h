// Access concentrators for the PPPoE tests and benchmark, started in the peer namespace:
// the scapy fixture pppoe_concentrator.py and rp-pppoe's pppoe-server.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "netns.h"

namespace oxa::test {

// The password the fixture expects unless told otherwise.
inline constexpr const char* kConcentratorPassword = "pw-Zq81x";

// Starts the fixture on "peer0" with the extra arguments and waits until it listens;
// its pid, or -1 when it did not come up.
pid_t startConcentrator(NetNs& ns, const std::vector<std::string>& extra);

// Starts pppoe-server on "peer0" (its PPP side replaced by a process that only sleeps:
// this machine has no kernel PPP) and waits until it listens; its pid, or -1.
pid_t startPppoeServer(NetNs& ns);

}  // namespace oxa::test
