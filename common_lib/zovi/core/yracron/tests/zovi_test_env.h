// Shared set-up of the engine tests: the engine heap, the store lock map and a fresh
// host root in a temporary folder with "/user/zovi/task".
#pragma once

#include <string>

namespace zovi_test {

// Creates the heap and lock map once per process.
void startEngine();

// A temporary host root (in /dev/shm when there is one) with /user/zovi/task; removed
// by the destructor.
class Root {
 public:
  Root();
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  const std::string& path() const { return path_; }
  // This machine's path of a system path.
  std::string local(const std::string& systemPath) const { return path_ + systemPath; }
  std::string read(const std::string& systemPath) const;
  void write(const std::string& systemPath, const std::string& bytes) const;

 private:
  std::string path_;
};

}  // namespace zovi_test
