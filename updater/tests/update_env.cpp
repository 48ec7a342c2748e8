#include "update_env.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/keystore.h"
#include "platform/registry.h"
#include "updater/registry_keys.h"

namespace updater_test {

FakeServer::FakeServer(const std::string& dir, const std::string& certDir) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  const std::string script = std::string(OXA_SOURCE_DIR) + "/updater/tests/fake_update_server.py";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<const char*> argv{"/usr/bin/python3", script.c_str(), dir.c_str()};
    if (!certDir.empty()) argv.push_back(certDir.c_str());
    argv.push_back(nullptr);
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string line;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(fds[0]);
  port_ = std::atoi(line.c_str());
}

FakeServer::~FakeServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

ServedFolder::ServedFolder() {
  char tmpl[] = "/tmp/oxa-update-server-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  server_ = new FakeServer(dir_);
}

ServedFolder::~ServedFolder() {
  delete server_;
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

void ServedFolder::publish(const std::string& name, const std::string& text) const {
  std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
}

std::string ServedFolder::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<std::string> ServedFolder::requests() const {
  std::vector<std::string> lines;
  std::ifstream f(dir_ + "/requests.log");
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  return lines;
}

void ServedFolder::clearRequests() const { std::remove((dir_ + "/requests.log").c_str()); }

bool writeRegistry(const host::TempRoot& root, int32_t region, const std::string& url,
                   std::vector<oxa::settings::Entry> more, std::string* error) {
  using oxa::settings::Entry;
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
  if (tejRegMgrModuleStart() != 0) {
    *error = "registry did not start";
    return false;
  }
  return true;
}

}  // namespace updater_test
