#include "zovi_test_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/durable_io.h"
#include "host/fault.h"
#include "host/path.h"
#include "yra/yra_heap.h"
#include "yra/yra_param.h"

namespace zovi_test {

void startEngine() {
  static bool started = [] {
    yra::YraHeap::init(yra::YraHeap::kDefaultSize, yra::YraHeap::kName);
    yra::YraParamBase::init();
    return true;
  }();
  (void)started;
}

Root::Root() {
  startEngine();
  // Memory-backed when the machine has it: the crash tests sync thousands of times, and
  // what a power cut loses is simulated by the host layer, not left to the disk.
  char shm[] = "/dev/shm/oxa-zovi-test-XXXXXX";
  char tmp[] = "/tmp/oxa-zovi-test-XXXXXX";
  const char* made = mkdtemp(shm);
  if (made == nullptr) made = mkdtemp(tmp);
  if (made == nullptr) std::abort();
  path_ = made;
  host::setRoot(path_);
  host::fault::clear();
  host::dio::disarm();
  host::dio::clearFreeSpace();
  std::filesystem::create_directories(path_ + "/user/zovi/task");
}

Root::~Root() {
  host::dio::disarm();
  host::dio::trackUnsynced(false);
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string Root::read(const std::string& systemPath) const {
  std::ifstream in(local(systemPath), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Root::write(const std::string& systemPath, const std::string& bytes) const {
  std::filesystem::create_directories(std::filesystem::path(local(systemPath)).parent_path());
  std::ofstream out(local(systemPath), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zovi_test
