// The fuzz targets' scratch host root: memory-backed when the machine has it, with the
// engine's heap and parameter store started on it; kept for the whole process and removed
// at its exit.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "host/path.h"
#include "yra/yra_heap.h"
#include "yra/yra_param.h"

namespace fuzzscratch {

inline const std::string*& slot() {
  static const std::string* dir = nullptr;
  return dir;
}

// The folder, made at the first call; tag names it ("oxa-<tag>-fuzz-XXXXXX").
inline const std::string& folder(const char* tag) {
  static const std::string* dir = [tag] {
    char shm[128];
    char tmp[128];
    std::snprintf(shm, sizeof shm, "/dev/shm/oxa-%s-fuzz-XXXXXX", tag);
    std::snprintf(tmp, sizeof tmp, "/tmp/oxa-%s-fuzz-XXXXXX", tag);
    const char* made = mkdtemp(shm);
    if (made == nullptr) made = mkdtemp(tmp);
    if (made == nullptr) std::abort();  // no scratch folder, nothing to run on
    auto* d = new std::string(made);
    slot() = d;
    host::setRoot(*d);
    std::atexit([] { std::filesystem::remove_all(*slot()); });
    yra::YraHeap::init(yra::YraHeap::kDefaultSize, yra::YraHeap::kName);
    yra::YraParamBase::init();
    return d;
  }();
  return *dir;
}

// Writes bytes to a file of this machine (created or cut); a failure leaves it short.
inline void putFile(const std::string& path, const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  if (size != 0 && ::write(fd, data, size) < 0) size = 0;
  ::close(fd);
}

}  // namespace fuzzscratch
