// Fuzz target of the resolver's answer parser: any bytes as an answer to an A query and to
// a PTR query, and every offset as a compressed name. Nothing may read outside the
// message or loop.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // A copy of exactly the input's size, so that the sanitizers see any read past it.
  std::vector<uint8_t> msg(data, data + size);
  const int len = static_cast<int>(msg.size());
  char scratch[256];
  char hostname[64];
  TejNetInAddr addr{};
  for (int pass = 0; pass < 4; ++pass) {
    DnsAnswerRequest req{};
    req.name = (pass & 1) ? "7.2.0.192.in-addr.arpa" : "alpha.test";
    req.type = (pass & 1) ? kDnsTypePtr : kDnsTypeA;
    req.checkId = pass < 2;
    req.id = len >= 2 ? static_cast<uint16_t>(msg[0] << 8 | msg[1]) : 0;
    req.acceptTruncated = pass >= 2;
    req.addr = &addr;
    req.hostname = hostname;
    req.hostnameSize = sizeof hostname;
    req.scratch = scratch;
    req.scratchSize = sizeof scratch;
    int outcome = 0;
    dns_parse_answer(msg.data(), len, req, &outcome);
  }
  for (int off = 0; off < len && off < 64; ++off) {
    char name[256];
    dns_decode_name(msg.data(), len, off, name, sizeof name);
    dns_name_equals(msg.data(), len, off, "alpha.test");
  }
  return 0;
}
