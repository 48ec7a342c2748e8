// oxa-mkroot: creates a complete default host root.
//
//   oxa-mkroot DIR
//
// DIR/dev/da0x13.crypt      contents of "/user": settings/system.oxa (scrambled), home/<user>,
//                           the transfer engine's empty folders zovi/task and zovi/trash
// DIR/dev/da0x14.crypt      contents of "/oxa_user"
// DIR/user, DIR/oxa_user    empty mount points
// DIR/system_tmp, DIR/system_data/priv/home/<user>, DIR/run/mainsoc
// DIR/etc/resolv.conf       nameserver 127.0.0.1
// DIR/run/keystore          the host key store (registry keys, account-file digest key)
// DIR/oxa_dak/common/cert    the CA list, its digests and the test roots' keys (oxa-calist)
// Existing files of these names are replaced; nothing else in DIR is touched. The root's
// lock is held while they are written: the root of a running process is refused (exit
// status 1), with nothing written.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "account_files/account_files.h"
#include "certgen.h"
#include "host/host_root.h"
#include "settings_writer/settings_writer.h"
#include "tool_cli/cli.h"

namespace {

bool makeDirs(const std::string& path) {
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string dir = pos == std::string::npos ? path : path.substr(0, pos);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "oxa-mkroot: cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
      return false;
    }
    if (pos == std::string::npos) return true;
  }
}

bool writeText(const std::string& path, const std::string& text) {
  if (!oxa::settings::writeFile(path, std::vector<uint8_t>(text.begin(), text.end()))) {
    std::fprintf(stderr, "oxa-mkroot: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

std::string hex8(int32_t id) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%08x", static_cast<uint32_t>(id));
  return buf;
}

constexpr char kUsage[] = "usage: oxa-mkroot DIR\n";

}  // namespace

int main(int argc, char** argv) {
  oxa::cli::helpOnRequest(argc, argv, kUsage);
  if (argc != 2 || argv[1][0] == '\0' || oxa::cli::hasOption(argc, argv, 1)) return oxa::cli::badUsage(kUsage);
  std::string dir = argv[1];
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.front() != '/') {
    std::fprintf(stderr, "oxa-mkroot: DIR must be an absolute path\n");
    return 2;
  }
  if (!makeDirs(dir + "/run") || !host::hostroot::lockForWriting("oxa-mkroot", dir)) return 1;
  const std::string userPart = dir + "/dev/da0x13.crypt";
  const std::string oxaUserPart = dir + "/dev/da0x14.crypt";

  std::vector<std::string> dirs = {userPart + "/settings", oxaUserPart,          dir + "/user",
                                   dir + "/oxa_user",      dir + "/system_tmp", dir + "/system_data/priv/home",
                                   dir + "/run/mainsoc",   dir + "/etc",        userPart + "/home",
                                   // "/user" is mounted read-only here: the transfer engine
                                   // finds its folders made, as the main system leaves them.
                                   userPart + "/zovi/task", userPart + "/zovi/trash"};
  for (int32_t id : oxa::settings::defaultUserIds()) {
    dirs.push_back(userPart + "/home/" + hex8(id));
    dirs.push_back(dir + "/system_data/priv/home/" + hex8(id));
  }
  for (const std::string& d : dirs) {
    if (!makeDirs(d)) return 1;
  }

  if (!writeText(dir + "/etc/resolv.conf", "nameserver 127.0.0.1\n")) return 1;

  const oxa::settings::Keys keys = oxa::settings::defaultKeys();
  if (!oxa::settings::writeKeystore(dir + "/run/keystore", keys,
                                    {{oxa::account::kKeyName, oxa::account::defaultKey()}})) {
    std::fprintf(stderr, "oxa-mkroot: cannot write %s/run/keystore: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }

  std::vector<uint8_t> db;
  std::string error;
  if (!oxa::settings::build(oxa::settings::defaultSettings(), oxa::settings::Options{}, keys, db, &error)) {
    std::fprintf(stderr, "oxa-mkroot: %s\n", error.c_str());
    return 1;
  }
  if (!oxa::settings::writeFile(userPart + "/settings/system.oxa", db)) {
    std::fprintf(stderr, "oxa-mkroot: cannot write the settings database: %s\n", std::strerror(errno));
    return 1;
  }
  if (!oxa::certgen::writeCaList(dir, &error)) {
    std::fprintf(stderr, "oxa-mkroot: %s\n", error.c_str());
    return 1;
  }
  std::printf("oxa-mkroot: host root ready at %s\n", dir.c_str());
  return 0;
}
