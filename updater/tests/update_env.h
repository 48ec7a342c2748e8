// Test support of the update service: the fake update server as a child process, and the
// registry of a temporary host root with the keys the checks read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/temp_root.h"
#include "settings_writer/settings_writer.h"

namespace updater_test {

// updater/tests/fake_update_server.py serving the files of dir on 127.0.0.1 at a free
// port; with certDir (cert.pem, key.pem) it speaks HTTPS. Only this child is stopped.
class FakeServer {
 public:
  explicit FakeServer(const std::string& dir, const std::string& certDir = "");
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Writes the registry of root with a region code, a list URL and more keys, and starts
// the registry module on it.
bool writeRegistry(const host::TempRoot& root, int32_t region, const std::string& url,
                   std::vector<oxa::settings::Entry> more, std::string* error);

}  // namespace updater_test
