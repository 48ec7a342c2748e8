// Store listing writer: arbitrary text is parsed as a listing and, when every line
// parses, written into a store and listed again; every result must be a code, never a
// crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "host/path.h"
#include "yra/yra_heap.h"
#include "yra/yra_param.h"
#include "yra/yra_param_keys.h"

namespace {

// The scratch folder, memory-backed when the machine has it; kept for the whole process
// and removed at its exit.
const std::string& folder() {
  static const std::string* dir = [] {
    char shm[] = "/dev/shm/oxa-listing-fuzz-XXXXXX";
    char tmp[] = "/tmp/oxa-listing-fuzz-XXXXXX";
    const char* made = mkdtemp(shm);
    if (made == nullptr) made = mkdtemp(tmp);
    if (made == nullptr) std::abort();  // no scratch folder, nothing to run on
    auto* d = new std::string(made);
    host::setRoot(*d);
    std::atexit([] { std::filesystem::remove_all(folder()); });
    yra::YraHeap::init(yra::YraHeap::kDefaultSize, yra::YraHeap::kName);
    yra::YraParamBase::init();
    return d;
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = folder();
  std::filesystem::remove(dir + "/d0.pdb");
  std::filesystem::remove(dir + "/d1.pdb");
  std::filesystem::remove(dir + "/f0.pdb");
  size_t badLine = 0;
  const std::string_view listing(reinterpret_cast<const char*>(data), size);
  if (yra::writeParamStore(1, "/.", listing, &badLine) == 0) {
    std::string out;
    yra::dumpParamStore(1, "/.", &out);
  }
  return 0;
}
