// Network set-up of the engine HTTP tests: the network library, the TLS and HTTP
// libraries and the engine's HTTP layer started once, a connection state that has an
// address, nginx and the scripted engine peer on loopback.
#pragma once

#include <cstdint>
#include <string>

#include "peers.h"

namespace zovi_test {

// Starts the libraries once per process, and the engine HTTP layer and a connection
// state with an address again whenever the engine's stop in another test ended them.
void startEngineHttp();

// The scripted peer of tests/engine_peer.py.
class EnginePeer {
 public:
  EnginePeer();
  bool ok() const { return port_ != 0; }
  std::string url(const std::string& path) const;

 private:
  uint16_t port_ = 0;
  oxa::test::Child child_;
};

// The byte pattern the scripted peer serves: byte i is (i * 7 + (i >> 8)) & 0xff.
std::string peerPattern(size_t size);
// A pseudo-random byte pattern for files.
std::string bytePattern(size_t size, uint32_t seed);

}  // namespace zovi_test
