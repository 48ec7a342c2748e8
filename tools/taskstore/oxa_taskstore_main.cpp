// oxa-taskstore dump DIR
// oxa-taskstore write DIR < LISTING
//
// dump prints every live key of the active parameter store in the task folder DIR (a
// folder of this machine holding d0.pdb, d1.pdb and f0.pdb): a first line "active d0"
// or "active d1", then "<key> <type> <value>" per key in file order. A damaged or
// missing store prints its result code with its name ("0x80990023 (PARAM_SHORT_IO)", the
// number alone where no list has it) and exits 1; a folder that does not exist prints
// "0xffffffff".
//
// write reads a listing of that form from standard input and writes it into the store of
// DIR (made when missing) in one transaction, each value as the type its line names, so
// task folders of any content can be made by hand. A line that does not parse prints
// "line N" and the code, and nothing is written; a failing store prints the code; both
// exit 1.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "host/path.h"
#include "result_names/result_names.h"
#include "yra/yra_heap.h"
#include "yra/yra_param.h"
#include "yra/yra_param_keys.h"
#include "tool_cli/cli.h"

namespace {

// A result code with its name, the engine's first.
void printCode(int32_t rc) { std::printf("%s\n", oxa::results::describe(rc, oxa::results::zovi).c_str()); }

constexpr char kUsage[] =
    "usage: oxa-taskstore dump DIR\n       oxa-taskstore write DIR < LISTING\n";

int usage() { return oxa::cli::badUsage(kUsage); }

int dump() {
  std::string out;
  const int32_t rc = yra::dumpParamStore(0, "/.", &out);
  if (rc != 0) {
    printCode(rc);
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int write() {
  const std::string listing((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  size_t badLine = 0;
  const int32_t rc = yra::writeParamStore(0, "/.", listing, &badLine);
  if (rc == 0) return 0;
  if (badLine != 0) std::printf("line %zu\n", badLine);
  printCode(rc);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  oxa::cli::helpOnRequest(argc, argv, kUsage);
  if (argc != 3 || oxa::cli::hasOption(argc, argv, 1)) return usage();
  const bool writing = std::strcmp(argv[1], "write") == 0;
  if (!writing && std::strcmp(argv[1], "dump") != 0) return usage();
  if (writing && ::mkdir(argv[2], 0700) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "oxa-taskstore: cannot create %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  char real[PATH_MAX];
  if (realpath(argv[2], real) == nullptr) {
    std::fprintf(stderr, "oxa-taskstore: %s: no such folder\n", argv[2]);
    printCode(-1);
    return 1;
  }
  // The folder itself stands for the system's root, so the store's paths land in it.
  host::setRoot(real);
  yra::YraHeap::init(yra::YraHeap::kDefaultSize, yra::YraHeap::kName);
  yra::YraParamBase::init();
  const int status = writing ? write() : dump();
  yra::YraParamBase::term();
  yra::YraHeap::term();
  return status;
}
