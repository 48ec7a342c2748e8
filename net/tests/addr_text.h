// IPv4 addresses of the library from and to dotted text, for tests.
#pragma once

#include <string>

#include "net/net.h"

namespace oxa::test {

inline TejNetInAddr ip(const char* text) {
  TejNetInAddr a{};
  tejNetInetPton(TEJ_NET_AF_INET, text, &a);
  return a;
}

inline std::string text(TejNetInAddr a) {
  char buf[16];
  tejNetInetNtop(TEJ_NET_AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace oxa::test
