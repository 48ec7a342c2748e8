// Store web API replies over arbitrary bytes: the reply parser fed in blocks of varying
// size, then the entitlement and notification readers over what it parsed. Every result
// must be a code, never a crash, a hang or more notifications than asked for.
//
// Input: byte 0 = the largest block the source hands out at once (1 to 256), byte 1 bit 0
// = a 404 status; the rest is the reply body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_json.h"
#include "json/value.h"
#include "yra/yra_heap.h"
#include "yra/yra_qz.h"

namespace {

struct Body {
  const uint8_t* data;
  size_t size;
  size_t at;
  uint32_t block;
};

int32_t receive(void* context, void* buffer, uint32_t size, uint32_t* got) {
  Body& b = *static_cast<Body*>(context);
  size_t n = b.size - b.at;
  if (n > size) n = size;
  if (n > b.block) n = b.block;
  std::memcpy(buffer, b.data + b.at, n);
  b.at += n;
  *got = static_cast<uint32_t>(n);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzzjson::start() || size < 2 || size > 65536) return 0;
  Body body{data + 2, size - 2, 0, static_cast<uint32_t>(data[0]) + 1};
  const int32_t status = (data[1] & 1) != 0 ? 404 : 200;
  tej::Json::Value reply;
  const int32_t rc = yra::YraQzWebApi::ParseReply(reply, status, &receive, &body);
  if (rc > 0 || (rc == 0 && status == 404)) std::abort();
  yra::YraQzEntitlement entitlement;
  yra::YraQzUtil::readEntitlement(reply, entitlement);
  for (int32_t want : {0, 2}) {
    yra::YraQzRemoteNotification notifications;
    yra::YraQzUtil::readNotifications(reply, want, notifications);
    if (notifications.notifications.size() > static_cast<size_t>(want)) std::abort();
  }
  return 0;
}
