/*
 * Redirects a descriptor of the process into a temporary file while the object lives, and lets the
 * caller read or wait for the output. The constructor saves a duplicate of the old descriptor; the
 * destructor puts it back and deletes the file.
 */
#include "host/output_capture.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace host {

namespace {

void flush(int fd) { std::fflush(fd == STDERR_FILENO ? stderr : stdout); }

}  // namespace

OutputCapture::OutputCapture(int fd) : fd_(fd) {
  flush(fd);
  char name[] = "/tmp/oxa_capture_XXXXXX";
  file_ = ::mkstemp(name);
  path_ = name;
  saved_ = ::dup(fd);
  ::dup2(file_, fd);
}

OutputCapture::~OutputCapture() {
  flush(fd_);
  ::dup2(saved_, fd_);
  ::close(saved_);
  ::close(file_);
  ::unlink(path_.c_str());
}

std::string OutputCapture::contents() const {
  flush(fd_);
  std::string all;
  char buf[4096];
  ssize_t n = 0;
  off_t at = 0;
  // The redirected descriptor shares its file offset with file_, so pread is used: it leaves the
  // position for writing where it is.
  while ((n = ::pread(file_, buf, sizeof buf, at)) > 0) {
    all.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return all;
}

bool OutputCapture::waitFor(const std::function<bool(const std::string&)>& done) const {
  // Sleeps 3000 times 10 ms, about 30 seconds, before one last look.
  for (int i = 0; i < 3000; ++i) {
    if (done(contents())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done(contents());
}

bool OutputCapture::waitForText(const std::string& text) const {
  return waitFor([&](const std::string& s) { return s.find(text) != std::string::npos; });
}

}  // namespace host
