// oxa-resolve NAME       resolves NAME to its IPv4 address
// oxa-resolve -x ADDRESS finds the name of an IPv4 address
//
// Through the network library's resolver, with the servers of the host root's
// "/etc/resolv.conf". Prints the address or the name; on failure prints the result code
// with its name, "0x80410102 (NOENT)", and exits non-zero.
#include <cstdio>
#include <cstring>

#include "net/dns.h"
#include "net/net.h"
#include "result_names/result_names.h"
#include "tool_cli/cli.h"

namespace {

int fail(int32_t code) {
  std::printf("%s\n", oxa::results::describe(code, oxa::results::net).c_str());
  return 1;
}

constexpr char kUsage[] =
    "usage: oxa-resolve NAME | oxa-resolve -x ADDRESS\n";

int usage() { return oxa::cli::badUsage(kUsage); }

}  // namespace

int main(int argc, char** argv) {
  oxa::cli::helpOnRequest(argc, argv, kUsage);
  const bool reverse = argc == 3 && std::strcmp(argv[1], "-x") == 0;
  if (!(argc == 2 && argv[1][0] != '-') && !reverse) return usage();
  int32_t r = tejNetInit();
  if (r < 0) return fail(r);
  const int32_t pool = tejNetPoolCreate("OxaResolve", 8192, 0);
  if (pool < 0) return fail(pool);
  const int32_t id = tejNetResolverCreate("OxaResolve", pool, 0);
  if (id < 0) return fail(id);
  int status = 0;
  if (reverse) {
    TejNetInAddr addr{};
    r = tejNetInetPton(TEJ_NET_AF_INET, argv[2], &addr);
    if (r != 1) {
      status = fail(r < 0 ? r : TEJ_NET_ERROR_INVAL);
    } else {
      char name[256] = {};
      r = tejNetResolverStartAton(id, &addr, name, sizeof name, 0, 0, 0);
      status = r < 0 ? fail(r) : (std::printf("%s\n", name), 0);
    }
  } else {
    TejNetInAddr addr{};
    r = tejNetResolverStartNtoa(id, argv[1], &addr, 0, 0, 0);
    if (r < 0) {
      status = fail(r);
    } else {
      char text[16];
      tejNetInetNtop(TEJ_NET_AF_INET, &addr, text, sizeof text);
      std::printf("%s\n", text);
    }
  }
  tejNetResolverDestroy(id);
  tejNetPoolDestroy(pool);
  return status;
}
