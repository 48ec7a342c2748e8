// Token reply reader: the first two bytes choose the status and the framing (known
// length or read to the end) and the piece sizes; the rest is the reply body. Every
// output record must stay terminated and the result must be one the reader can give.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "auth_token_internal.h"
#include "host/keystore.h"
#include "host/path.h"
#include "platform/registry.h"
#include "settings_writer/settings_writer.h"

namespace {

std::string g_root;

// A host root with the default registry, so that expires_in reads a working network
// clock and replies can succeed; removed at exit.
void setUpRoot() {
  char tmpl[] = "/tmp/oxa-token-fuzz-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return;
  g_root = tmpl;
  host::setRoot(g_root);
  std::vector<uint8_t> bytes;
  std::string error;
  oxa::settings::Options options;
  if (oxa::settings::writeKeystore(host::keystore::path(), oxa::settings::defaultKeys(), {}) &&
      oxa::settings::build(oxa::settings::defaultSettings(), options, oxa::settings::defaultKeys(), bytes, &error) &&
      oxa::settings::writeFile(host::map(TEJ_REGMGR_DB_PATH), bytes)) {
    tejRegMgrModuleStart();
  }
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
  });
}

struct Feed {
  const uint8_t* data;
  size_t size;
  size_t pos;
  unsigned step;
};

int32_t readFeed(void* arg, void* buf, size_t size) {
  auto* f = static_cast<Feed*>(arg);
  size_t n = f->size - f->pos;
  if (n > size) n = size;
  if (n > f->step) n = f->step;
  memcpy(buf, f->data + f->pos, n);
  f->pos += n;
  return static_cast<int32_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool rooted = (setUpRoot(), true);
  (void)rooted;
  if (size < 2) return 0;
  static const int32_t statuses[] = {200, 201, 400, 401, 410, 500, 503, 302};
  const int32_t status = statuses[data[0] & 7];
  const bool lengthUnknown = (data[0] & 8) != 0;
  Feed feed{data + 2, size - 2, 0, static_cast<unsigned>(data[1]) + 1};

  TejQzAccessToken access, refresh;
  TejQzIdToken id;
  bool refreshSet = false;
  memset(&access, 0x55, sizeof access);
  memset(&refresh, 0x55, sizeof refresh);
  memset(&id, 0x55, sizeof id);
  TejQzAuthTokenGetTokenResponse response;
  memset(&response, 0, sizeof response);
  response.accessToken = &access;
  response.idToken = &id;
  response.refreshSet = &refreshSet;
  response.refreshToken = &refresh;
  const int32_t ret =
      tejQzAuthTokenGetTokenParse(nullptr, status, lengthUnknown, feed.size, &response, readFeed, &feed);
  if (ret == 0) {
    // A success holds a whole, terminated access token.
    if (memchr(access.token, '\0', sizeof access.token) == nullptr) abort();
  }
  if (refreshSet && memchr(refresh.token, '\0', sizeof refresh.token) == nullptr) abort();
  if (memchr(response.serverError.description, '\0', sizeof response.serverError.description) == nullptr) abort();
  if (ret > 0) abort();
  return 0;
}
