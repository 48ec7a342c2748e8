// Test support of the update service: the fake update server as a child process, and the
// registry of a temporary host root with the keys the checks read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/temp_root.h"
#include "settings_writer/settings_writer.h"

namespace updater_test {

// updater/tests/fake_update_server.py serving the files of dir on 127.0.0.1 at a free
// port; with certDir (cert.pem, key.pem) it speaks HTTPS. A peer of host::peers: it ends
// with the test however the test ends.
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

// A temporary folder served by the fake update server, with its request log.
class ServedFolder {
 public:
  ServedFolder();
  ~ServedFolder();
  ServedFolder(const ServedFolder&) = delete;
  ServedFolder& operator=(const ServedFolder&) = delete;
  const std::string& dir() const { return dir_; }
  int port() const { return server_ ? server_->port() : 0; }
  void publish(const std::string& name, const std::string& text) const;
  // The plain-HTTP address of a path on the server.
  std::string url(const std::string& path) const;
  // The log lines "METHOD PATH USER-AGENT", oldest first.
  std::vector<std::string> requests() const;
  void clearRequests() const;

 private:
  std::string dir_;
  FakeServer* server_ = nullptr;
};

// Writes the registry of root with a region code (none when negative), a list URL and
// more keys, and starts the registry module on it.
bool writeRegistry(const host::TempRoot& root, int32_t region, const std::string& url,
                   std::vector<oxa::settings::Entry> more, std::string* error);

}  // namespace updater_test
