// Fuzz target of the registry loader and reads: the input is the settings database file.
// A scrambled input is unscrambled with the project's keys from a key store written
// once into a private host root.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/keystore.h"
#include "host/path.h"
#include "platform/registry.h"
#include "settings_writer/settings_writer.h"

namespace {

std::string g_rootDir;

void removeRoot() {
  std::error_code ec;
  std::filesystem::remove_all(g_rootDir, ec);
}

std::string setUp() {
  char tmpl[] = "/tmp/oxa-registry-fuzz-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) std::abort();
  g_rootDir = dir;
  std::atexit(removeRoot);
  host::setRoot(dir);
  if (!oxa::settings::writeKeystore(host::keystore::path(), oxa::settings::defaultKeys())) std::abort();
  return host::map(TEJ_REGMGR_DB_PATH);
}

void readEverything() {
  uint32_t count = 0;
  if (regMgrGetKeyCount(&count) != 0) return;
  static char text[70000];
  static uint8_t bin[70000];
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t key = 0;
    uint16_t type = 0;
    uint16_t size = 0;
    if (regMgrGetKeyEntry(i, &key, &type, &size) != 0) std::abort();
    int32_t v = 0;
    tejRegMgrGetInt(key, &v);
    tejRegMgrGetStr(key, text, size);
    tejRegMgrGetStr(key, text, static_cast<size_t>(size) + 1);
    tejRegMgrGetBin(key, bin, size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dbPath = setUp();
  if (!oxa::settings::writeFile(dbPath, std::vector<uint8_t>(data, data + size))) std::abort();
  // The module logs every step to standard output; keep the fuzzer's output readable.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, STDOUT_FILENO);
  tejRegMgrModuleStart();
  readEverything();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(devNull);
  return 0;
}
