// Fuzz target: every reply the three network services parse. The first byte picks the
// reply and its status; the rest is the reply's body, or its header text for the YouTube
// session and resume replies.
//   bits 3-5, the reply: 0 the upload replies, as their contents judge them when closing
//     (low two bits: 0 Facebook, 1 Twitter, 2 YouTube, 3 all three); 1 a Facebook Graph
//     lookup; 2 a Facebook edge listing; 3 a Facebook album creation; 4 the YouTube upload
//     session's Location; 5 the YouTube resume probe's Range (low two bits pick the
//     upload's length: 0, 1, 1 MiB or the largest); 6 and 7 every reply above.
//   the status: 308 when bit 6 is set, else 500 when bit 2 is set, else 200.
// A reply taken as success must have had the status its parser asks for and must name
// what it is read for; a refused one leaves nothing behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_json.h"
#include "storage/facebook.h"
#include "storage/twitter.h"
#include "storage/youtube.h"

namespace {

using namespace AbstractStorage;
using storage_fuzz::startJson;

void require(bool condition) {
  if (!condition) std::abort();
}

void check(int32_t rc, const std::string& id) { require((rc == 0) != id.empty()); }

void uploadReplies(unsigned service, int32_t status, const char* body, size_t length) {
  std::string id;
  if (service == 0 || service == 3) {
    check(FacebookContent::ParseUploadReply(status, body, length, id), id);
  }
  if (service == 1 || service == 3) {
    TwitterContent::StatusReply reply;
    check(TwitterContent::ParseStatusReply(status, body, length, reply), reply.id);
  }
  if (service == 2 || service == 3) {
    check(YoutubeContent::ParseUploadReply(status, body, length, id), id);
  }
  require(status == 200 || id.empty());
}

void graphLookup(int32_t status, const char* body, size_t length) {
  tej::Json::Value object;
  require(FacebookAPI::ParseObjectReply(status, body, length, object) != 0 || status == 200);
}

void graphListing(int32_t status, const char* body, size_t length) {
  std::vector<FacebookFolderEntry> entries;
  const bool goOn = FacebookFolder::ParseListReply(status, body, length, kContent, entries);
  require(goOn || entries.empty());
  require(status == 200 || (goOn && entries.empty()));
  require(entries.size() <= length);
  for (const FacebookFolderEntry& e : entries) require(e.type == kContent);
}

void albumCreation(int32_t status, const char* body, size_t length) {
  std::string id;
  const int32_t rc = FacebookFolder::ParseAlbumReply(status, body, length, id);
  require((rc == 0) == (status == 200));
  require(rc == 0 || id.empty());
}

void uploadLocation(int32_t status, const String& headers) {
  String location;
  const int32_t rc = YoutubeAPI::ParseLocationReply(status, headers, location);
  require(rc != 0 || (status == 200 && !location.empty()));
  require(location.size() <= headers.size());
}

void resumeProbe(unsigned lengthPick, int32_t status, const String& headers) {
  static const uint64_t kLengths[] = {0, 1, uint64_t{1} << 20, UINT64_MAX};
  const uint64_t contentLength = kLengths[lengthPick];
  uint64_t next = 0;
  const int32_t rc = YoutubeAPI::ParseResumeReply(status, headers, contentLength, next);
  require(rc != 0 || (status == 308 && next < contentLength));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = startJson();
  if (!started || size == 0 || size > 1 << 16) return 0;
  const unsigned low = data[0] & 3u;
  const unsigned reply = (data[0] >> 3) & 7u;
  const int32_t status = (data[0] & 0x40u) != 0 ? 308 : (data[0] & 4u) != 0 ? 500 : 200;
  const char* body = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  const bool all = reply >= 6;
  if (reply == 0 || all) uploadReplies(all ? 3 : low, status, body, length);
  if (reply == 1 || all) graphLookup(status, body, length);
  if (reply == 2 || all) graphListing(status, body, length);
  if (reply == 3 || all) albumCreation(status, body, length);
  if (reply == 4 || reply == 5 || all) {
    const String headers(body, length);
    if (reply == 4 || all) uploadLocation(status, headers);
    if (reply == 5 || all) resumeProbe(low, status, headers);
  }
  return 0;
}
