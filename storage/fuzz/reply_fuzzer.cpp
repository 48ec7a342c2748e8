// Fuzz target: the upload replies of the three network services, as their contents judge
// them when closing. The first byte picks the service (low two bits: 0 Facebook, 1 Twitter,
// 2 YouTube, 3 all three) and the status (bit 2 set: 500, else 200); the rest is the body.
// A reply taken as success must name a non-empty id; a refused one leaves no id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_json.h"
#include "storage/facebook.h"
#include "storage/twitter.h"
#include "storage/youtube.h"

namespace {

using storage_fuzz::startJson;

void check(int32_t rc, const std::string& id) {
  if ((rc == 0) == id.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = startJson();
  if (!started || size == 0 || size > 1 << 16) return 0;
  const unsigned service = data[0] & 3u;
  const int32_t status = (data[0] & 4u) != 0 ? 500 : 200;
  const char* body = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  std::string id;
  if (service == 0 || service == 3) {
    const int32_t rc = AbstractStorage::FacebookContent::ParseUploadReply(status, body, length, id);
    check(rc, id);
  }
  if (service == 1 || service == 3) {
    AbstractStorage::TwitterContent::StatusReply reply;
    const int32_t rc = AbstractStorage::TwitterContent::ParseStatusReply(status, body, length, reply);
    check(rc, reply.id);
  }
  if (service == 2 || service == 3) {
    const int32_t rc = AbstractStorage::YoutubeContent::ParseUploadReply(status, body, length, id);
    check(rc, id);
  }
  if (status != 200 && !id.empty()) std::abort();
  return 0;
}
