// Points a standard descriptor (standard output or standard error) at a temporary file
// for the life of the object, so that a test reads what the code under test prints, also
// from threads of its own, while it runs.
//
//   host::OutputCapture out(STDOUT_FILENO);
//   startWorker();
//   EXPECT_TRUE(out.waitForText("picked"));   // bounded: a broken worker fails, not hangs
#pragma once

#include <functional>
#include <string>

namespace host {

class OutputCapture {
 public:
  explicit OutputCapture(int fd);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Everything written so far.
  std::string contents() const;
  // Waits until the text satisfies the predicate, at most about 30 seconds of real time
  // (whatever the host clock's mode).
  bool waitFor(const std::function<bool(const std::string&)>& done) const;
  bool waitForText(const std::string& text) const;

 private:
  int fd_;
  int file_ = -1;
  int saved_ = -1;
  std::string path_;
};

}  // namespace host
