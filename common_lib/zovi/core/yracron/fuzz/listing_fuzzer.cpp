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
#include "scratch_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = fuzzscratch::folder("listing");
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
