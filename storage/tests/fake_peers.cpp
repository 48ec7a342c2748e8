/*
 * Builds the surroundings in which storage tests talk to local fake sites, and takes them down
 * again. Starting makes a temporary root with a CA list, one certificate per site and a hosts
 * file, then a network namespace, and last one Python server per site. Tests steer the running
 * servers and read what they received through small files in a shared directory. A failed step
 * leaves its reason in error and ends the start early, so callers check skip and error before they
 * use the servers.
 */
#include "fake_peers.h"

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "certgen.h"
#include "host/temp_root.h"
#include "http/http.h"
#include "netns.h"
#include "peers.h"
#include "platform/hash.h"
#include "storage/abstract_storage.h"
#include "tls/ssl.h"

namespace storage_test {

std::string sha256Hex(const std::string& data) {
  uint8_t d[32];
  tejSha256Digest(data.data(), data.size(), d);
  std::string hex;
  for (uint8_t b : d) {
    // Two digits and a terminator; the zero padding keeps a byte such as 0x0a at two characters.
    char t[3];
    std::snprintf(t, sizeof t, "%02x", b);
    hex += t;
  }
  return hex;
}

void* StorageHeap::allocate(size_t size, void*) {
  // The heap takes a 32-bit size, so a larger request gets null instead of a block of the
  // shortened size.
  return size > UINT32_MAX ? nullptr : heap_.tej_kiv_malloc(static_cast<uint32_t>(size));
}

void StorageHeap::deallocate(void* pointer, void*) { heap_.tej_kiv_free(pointer); }

void FakePeers::start(const char* tag, const std::vector<Site>& sites, const char* script,
                      const std::vector<std::string>& args) {
  ::signal(SIGPIPE, SIG_IGN);
  AbstractStorage::StorageManager::GetInstance();
  if (!oxa::test::namespacesAvailable()) {
    skip = true;
    return;
  }
  root_ = new host::TempRoot(false);
  const std::string r = root_->path();
  dir = r + "/run/" + tag;
  std::filesystem::create_directories(dir);
  std::string why;
  if (!oxa::certgen::writeCaList(r, &why)) {
    error = "CA list not made: " + why;
    return;
  }
  std::string hosts;
  for (const Site& site : sites) {
    if (!oxa::certgen::issueLeaf(r, 0, site.host, r + "/run/" + site.host, &why)) {
      error = "certificate not made: " + why;
      return;
    }
    hosts += std::string(site.address) + " " + site.host + "\n";
  }
  root_->writeFile("/etc/hosts", hosts);
  ns_ = new oxa::test::NetNs(tag);
  // The trailing true hides a failed address command, such as for an address already present, so a
  // nonzero result here means the command line itself could not be run.
  if (!ns_->ok() || ns_->run("ip addr add 127.0.0.2/8 dev lo 2>/dev/null; true") != 0) {
    error = "network namespace not created";
    return;
  }
  const std::string path = std::string(OXA_SOURCE_DIR) + "/storage/tests/" + script;
  for (const Site& site : sites) {
    std::vector<std::string> words = {"/usr/bin/python3", path, "--host", site.address,
                                      "--cert", r + "/run/" + site.host + "/cert.pem",
                                      "--key", r + "/run/" + site.host + "/key.pem", "--dir", dir};
    words.insert(words.end(), args.begin(), args.end());
    // These pointers refer into words, so they are collected only after its last insertion.
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    servers_.push_back(new oxa::test::Child());
    std::string line;
    if (!servers_.back()->start(argv.data(), &line) || line != "ready") {
      error = std::string("fake server ") + script + " did not start";
      return;
    }
  }
  tejSslGlobalInit();
  tejHttpGlobalInit();
}

// Takes things down in the reverse order of their creation: servers, namespace, root. The cleared
// pointers make a second call harmless, and a start that ended early can be stopped too.
void FakePeers::stop() {
  for (oxa::test::Child* s : servers_) delete s;
  servers_.clear();
  delete ns_;
  ns_ = nullptr;
  delete root_;
  root_ = nullptr;
}

void FakePeers::reset() const {
  setMode("ok");
  std::filesystem::remove(dir + "/requests.log");
  std::ofstream(dir + "/reset") << "1";  // the servers start again from their first state
}

// The temporary stream closes at the end of the statement, so the mode is on disk when the call
// returns.
void FakePeers::setMode(const std::string& m) const { std::ofstream(dir + "/mode") << m; }

std::vector<std::string> FakePeers::requests() const {
  std::vector<std::string> lines;
  // A log that does not exist yet gives an empty list, as right after reset.
  std::ifstream f(dir + "/requests.log");
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  return lines;
}

std::string FakePeers::rootPath() const { return root_ == nullptr ? std::string() : root_->path(); }

}  // namespace storage_test
