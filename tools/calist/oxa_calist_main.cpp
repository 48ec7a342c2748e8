// oxa-calist: the CA list of a host root, and leaf certificates under its roots.
//
//   oxa-calist HOST_ROOT                        writes the CA list, its digests and root keys
//   oxa-calist issue HOST_ROOT INDEX NAME OUTDIR
//       writes OUTDIR/cert.pem (a leaf for NAME as common name and DNS name, issued under
//       root INDEX 0-49, issuer by issuer, bit by bit) and OUTDIR/key.pem
// HOST_ROOT is an absolute path (a word such as "help" is refused, exit status 2). The CA
// list is written with the root's lock held: the root of a running process is refused,
// exit status 1.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "certgen.h"
#include "host/host_root.h"
#include "tool_cli/cli.h"

namespace {
constexpr char kUsage[] = "usage: oxa-calist HOST_ROOT | oxa-calist issue HOST_ROOT INDEX NAME OUTDIR\n";

bool absolute(const char* root) {
  if (root[0] == '/') return true;
  std::fprintf(stderr, "oxa-calist: HOST_ROOT must be an absolute path, not %s\n", root);
  return false;
}
}  // namespace

int main(int argc, char** argv) {
  oxa::cli::helpOnRequest(argc, argv, kUsage);
  if (oxa::cli::hasOption(argc, argv, 1)) return oxa::cli::badUsage(kUsage);
  std::string error;
  if (argc == 2) {
    if (!absolute(argv[1])) return 2;
    if (!host::hostroot::lockForWriting("oxa-calist", argv[1])) return 1;
    if (!oxa::certgen::writeCaList(argv[1], &error)) {
      std::fprintf(stderr, "oxa-calist: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  if (argc == 6 && std::string(argv[1]) == "issue") {
    if (!absolute(argv[2])) return 2;
    char* end = nullptr;
    const long index = std::strtol(argv[3], &end, 10);
    if (end == argv[3] || *end != '\0') {
      std::fprintf(stderr, "oxa-calist: bad root index %s\n", argv[3]);
      return 2;
    }
    if (!oxa::certgen::issueLeaf(argv[2], static_cast<int>(index), argv[4], argv[5], &error)) {
      std::fprintf(stderr, "oxa-calist: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  return oxa::cli::badUsage(kUsage);
}
