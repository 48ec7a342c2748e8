/*
 * Starts one of two concentrators through NetNs::spawnPeer, so the namespace object stops it
 * later, and returns once it is ready or the wait runs out. The fixture shows readiness by
 * creating a file, the server by its open packet socket.
 */
#include "pppoe_peer.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

namespace oxa::test {
namespace {

std::atomic<int> gCounter{0};

std::string scratch(const char* kind) {
  return "/tmp/oxa_pppoe_" + std::to_string(::getpid()) + "_" + std::to_string(gCounter++) + kind;
}

// Waits until a packet socket for PPPoE discovery is open in the peer namespace.
bool discoveryListening(NetNs& ns) {
  for (int i = 0; i < 3000; ++i) {
    // The protocol column is in hex, and 8863 is the EtherType of PPPoE discovery.
    if (ns.output("cat /proc/net/packet", true).find(" 8863 ") != std::string::npos) return true;
    usleep(10'000);
  }
  return false;
}

}  // namespace

pid_t startConcentrator(NetNs& ns, const std::vector<std::string>& extra) {
  const std::string base = scratch("");
  const std::string ready = base + ".ready";
  // A stale file of this name would end the wait below at once.
  std::filesystem::remove(ready);
  ns.removeWhenGone(base + ".log");
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(OXA_SOURCE_DIR) + "/net/tests/pppoe_concentrator.py",
                                   "--iface", "peer0", "--ready", ready, "--log", base + ".log",
                                   "--password", kConcentratorPassword};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const pid_t pid = ns.spawnPeer(argv);
  // At most 3000 polls 10 ms apart, about 30 seconds.
  for (int i = 0; i < 3000 && !std::filesystem::exists(ready); ++i) usleep(10'000);
  const bool up = std::filesystem::exists(ready);
  std::filesystem::remove(ready);
  return up ? pid : -1;
}

pid_t startPppoeServer(NetNs& ns) {
  const std::string stand = scratch(".pppd");
  const std::string make = "printf '#!/bin/sh\\nexec sleep 600\\n' > " + stand + " && chmod +x " + stand;
  // Registered before the script is written, so a partly written one is removed too.
  ns.removeWhenGone(stand);
  if (std::system(make.c_str()) != 0) return -1;
  const pid_t pid = ns.spawnPeer({"/usr/sbin/pppoe-server", "-F", "-I", "peer0", "-C", "oxa-rp-ac", "-L", "10.66.0.1",
                                  "-R", "10.66.0.2", "-q", stand});
  return discoveryListening(ns) ? pid : -1;
}

}  // namespace oxa::test
