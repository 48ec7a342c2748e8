// The console's account set-up for tests that start the whole manager against the fake
// authorization server: the key store of the manager's clients, the user partition
// mounted as the booted console has it, and the oxa-account tool that writes users.
#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "account_files/account_files.h"
#include "core/token_steps.h"
#include "host/keystore.h"
#include "host/path.h"
#include "platform/mount.h"
#include "platform/registry.h"
#include "qzext/ids.h"
#include "settings_writer/settings_writer.h"

namespace qzmgr {

// One server answers for every account host of the platform domain "platform.test"; the
// manager's clients carry the secrets that server expects; the account files' digest key
// is the default one that oxa-mkroot writes. extra entries are added to these.
inline bool writeConsoleKeystore(const std::vector<host::keystore::Entry>& extra = {},
                                 const std::string& shellClientId = "00000000-0000-0000-0000-000000000000") {
  auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  std::vector<host::keystore::Entry> entries = {
      {TEJ_QZ_KEY_PLATFORM_DOMAIN, bytes("platform.test")},
      {"qz.host.auth", bytes("auth")},
      {"qz.host.ticket", bytes("auth")},
      {"qz.host.userinfo", bytes("auth")},
      {"qz.oauth.client_id", bytes("tool-client")},
      {"qz.oauth.client_secret", bytes("tool-secret")},
      {TEJ_QZ_MGR_KEY_DAK_CLIENT_ID, bytes(shellClientId)},
      {TEJ_QZ_MGR_KEY_DAK_CLIENT_SECRET, bytes("shell-secret-0001")},
      {TEJ_QZ_MGR_KEY_OXA_CLIENT_ID, bytes("1e7c2d90-5f3b-4e8a-b61d-0c9f3e7a5b18")},
      {TEJ_QZ_MGR_KEY_OXA_CLIENT_SECRET_DEVELOPMENT, bytes("oxa-dev-secret-02")},
      {TEJ_QZ_MGR_KEY_OXA_CLIENT_SECRET_PRODUCTION, bytes("oxa-prod-secret-03")},
      {oxa::account::kKeyName, oxa::account::defaultKey()}};
  entries.insert(entries.end(), extra.begin(), extra.end());
  return oxa::settings::writeKeystore(host::keystore::path(), oxa::settings::defaultKeys(), entries);
}

// The registry copied onto the user partition and that partition mounted on "/user" (the
// users' files are there); false when either fails.
inline bool mountUserPartition(const std::string& rootPath) {
  std::ifstream registry(host::map(TEJ_REGMGR_DB_PATH), std::ios::binary);
  const std::vector<uint8_t> settings((std::istreambuf_iterator<char>(registry)), std::istreambuf_iterator<char>());
  return !settings.empty() &&
         oxa::settings::writeFile(rootPath + TEJ_KERNEL_MNT_PART_USER + "/settings/system.oxa", settings) &&
         tejKernelMount("ufs", "/user", TEJ_KERNEL_MNT_PART_USER, MNT_RDONLY, nullptr) == 0;
}

// Runs oxa-account with args; its output and "exit <status>".
inline std::string runAccountTool(const std::string& args) {
  const std::string command = std::string(OXA_BINARY_DIR) + "/tools/oxa-account " + args + " 2>&1";
  std::string out;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    out += "exit " + std::to_string(WEXITSTATUS(::pclose(p))) + "\n";
  }
  return out;
}

}  // namespace qzmgr
