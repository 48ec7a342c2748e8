// A host root of the test's own under /tmp, removed again at the end of the test.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/path.h"

class ScratchRoot {
 public:
  ScratchRoot() {
    char pattern[] = "/tmp/kiv-test-XXXXXX";
    char* dir = mkdtemp(pattern);
    if (dir != nullptr) root_ = dir;
    host::setRoot(root_);
  }
  ~ScratchRoot() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  // The host path of a system path.
  std::string host(const std::string& systemPath) const { return root_ + systemPath; }
  const std::string& root() const { return root_; }

  void mkdir(const std::string& systemPath) const { std::filesystem::create_directories(host(systemPath)); }
  // Writes a file, making the directories on the way.
  void write(const std::string& systemPath, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(host(systemPath)).parent_path());
    std::ofstream(host(systemPath), std::ios::binary) << content;
  }
  std::string read(const std::string& systemPath) const {
    std::ifstream in(host(systemPath), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool exists(const std::string& systemPath) const {
    struct stat st;
    return lstat(host(systemPath).c_str(), &st) == 0;
  }

 private:
  std::string root_;
};
