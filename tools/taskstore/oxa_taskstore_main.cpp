// oxa-taskstore dump DIR
//
// Prints every live key of the active parameter store in the task folder DIR (a folder
// of this machine holding d0.pdb, d1.pdb and f0.pdb): a first line "active d0" or
// "active d1", then "<key> <type> <value>" per key in file order. A damaged or missing
// store prints its result code as 0x%08x and exits 1.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/path.h"
#include "yra/yra_heap.h"
#include "yra/yra_param.h"
#include "yra/yra_param_keys.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "dump") != 0) {
    std::fprintf(stderr, "usage: oxa-taskstore dump DIR\n");
    return 2;
  }
  char real[PATH_MAX];
  if (realpath(argv[2], real) == nullptr) {
    std::fprintf(stderr, "oxa-taskstore: %s: no such folder\n", argv[2]);
    std::printf("0x%08x\n", 0xffffffffu);
    return 1;
  }
  // The folder itself stands for the system's root, so the store's paths land in it.
  host::setRoot(real);
  yra::YraHeap::init(yra::YraHeap::kDefaultSize, yra::YraHeap::kName);
  yra::YraParamBase::init();
  std::string out;
  int32_t rc = yra::dumpParamStore(0, "/.", &out);
  int status = 0;
  if (rc != 0) {
    std::printf("0x%08x\n", static_cast<uint32_t>(rc));
    status = 1;
  } else {
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  out = std::string();
  yra::YraParamBase::term();
  yra::YraHeap::term();
  return status;
}
