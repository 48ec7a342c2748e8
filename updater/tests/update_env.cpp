/*
 * Gives updater tests a local HTTP server and a prepared registry. ServedFolder owns a temporary
 * folder and the FakeServer child started on it; tests place files there and read back the request
 * log the folder holds. writeRegistry works apart from these: it puts the key store and registry
 * file in place, then starts the registry module.
 */
#include "update_env.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/keystore.h"
#include "host/peers.h"
#include "platform/registry.h"
#include "updater/registry_keys.h"

namespace updater_test {

FakeServer::FakeServer(const std::string& dir, const std::string& certDir) {
  const std::string script = std::string(OXA_SOURCE_DIR) + "/updater/tests/fake_update_server.py";
  host::peers::Spawn how;
  how.argv = {"/usr/bin/python3", script, dir};
  if (!certDir.empty()) how.argv.push_back(certDir);
  std::string line;
  pid_ = host::peers::startForFirstLine(how, &line);
  // The child's first line carries the port as text: "8080" gives 8080, an empty line gives 0.
  port_ = std::atoi(line.c_str());
}

FakeServer::~FakeServer() {
  if (pid_ > 0) host::peers::stop(pid_);
}

ServedFolder::ServedFolder() {
  dir_ = host::peers::makeTempFolder("oxa-update-server-");
  // Without a folder server_ stays null, so port() reports 0.
  if (dir_.empty()) return;
  server_ = new FakeServer(dir_);
}

ServedFolder::~ServedFolder() {
  // The child ends before its folder is removed, as it serves files from there.
  delete server_;
  host::peers::removeTempFolder(dir_);
}

void ServedFolder::publish(const std::string& name, const std::string& text) const {
  std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
}

std::string ServedFolder::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<std::string> ServedFolder::requests() const {
  std::vector<std::string> lines;
  // With no log file the loop reads nothing and the result is empty.
  std::ifstream f(dir_ + "/requests.log");
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  return lines;
}

void ServedFolder::clearRequests() const { std::remove((dir_ + "/requests.log").c_str()); }

bool writeRegistry(const host::TempRoot& root, int32_t region, const std::string& url,
                   std::vector<oxa::settings::Entry> more, std::string* error) {
  using oxa::settings::Entry;
  // Region 0 is still written; a negative one leaves the key out.
  if (region >= 0) more.push_back(Entry::integer(tej::Updater::kRegKeyRegionCode, region));
  more.push_back(Entry::string(tej::Updater::kRegKeyUpdateListUrl, url, 513));
  oxa::settings::Options options;
  std::vector<uint8_t> bytes;
  if (!oxa::settings::writeKeystore(host::keystore::path(), oxa::settings::defaultKeys())) {
    *error = "key store not written";
    return false;
  }
  if (!oxa::settings::build(more, options, oxa::settings::defaultKeys(), bytes, error)) return false;
  // The registry file lies on the partition seen as "/user".
  if (!root.writeFile("/dev/da0x13.crypt/settings/system.oxa",
                      std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    *error = "registry file not written";
    return false;
  }
  // Started last, once both files are in place.
  if (tejRegMgrModuleStart() != 0) {
    *error = "registry did not start";
    return false;
  }
  return true;
}

}  // namespace updater_test
