/*
 * Brings up the network, TLS and HTTP layers for tests, runs a scripted peer as a child process
 * and makes repeatable test bytes. startEngineHttp does its one-time part in a static initialiser
 * and looks at the rest again on each call. EnginePeer takes its port from the line the child
 * hands back, and ok() and url() rest on that port.
 */
#include "engine_net_env.h"

#include <unistd.h>

#include <cstdlib>

#include "net/net.h"
#include "tls/ssl.h"
#include "yra/yra_http.h"
#include "yra/yra_ut.h"
#include "zovi_test_env.h"

namespace zovi_test {
namespace {

int32_t addressObtained(int32_t* state) {
  *state = yra::util::YraNetCheck::kStateIpObtained;
  return 0;
}

}  // namespace

void startEngineHttp() {
  static bool started = [] {
    startEngine();
    tejNetInit();
    tejSslGlobalInit();
    return true;
  }();
  (void)started;
  // The engine's start and stop in other tests of the process set and end these.
  yra::util::YraNetCheck::setStateQuery(&addressObtained);
  if (yra::YraHttp::getHttpContextId() == -1) (void)yra::YraHttp::init(-1, -1);
}

EnginePeer::EnginePeer() {
  const std::string script = std::string(OXA_SOURCE_DIR) + "/common_lib/zovi/core/yracron/tests/engine_peer.py";
  const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "/usr/local/bin/python3";
  const char* argv[] = {python, script.c_str(), nullptr};
  std::string line;
  if (!child_.start(argv, &line)) return;
  port_ = static_cast<uint16_t>(std::atoi(line.c_str()));
  // Port 0 stands for failure, so a peer that does not come to listen also makes ok() false.
  if (port_ != 0 && !oxa::test::waitListening(port_)) port_ = 0;
}

std::string EnginePeer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string peerPattern(size_t size) {
  std::string s(size, '\0');
  // The shifted term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256
  // is (1792 + 1) & 0xff = 1.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + (i >> 8)) & 0xff);
  return s;
}

std::string bytePattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    // The high byte is taken because the low bits of such a generator repeat after short cycles.
    s[i] = static_cast<char>(seed >> 24);
  }
  return s;
}

}  // namespace zovi_test
