/*
 * Writes a whole buffer despite short writes and signals, and creates a folder along with its
 * parents.
 */
#include "host/file_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace host {

// On false, part of the data may already be written.
bool writeAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// "/a/b" makes "/a", then "/a/b". Errors are ignored, as existing folders report one too.
void makeDirs(const std::string& dir) {
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    std::string partial = dir.substr(0, pos);
    if (!partial.empty()) ::mkdir(partial.c_str(), 0755);
  }
}

}  // namespace host
