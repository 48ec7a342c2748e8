// oxa-pkg: synthetic game packages and their inspection.
//
//   oxa-pkg make OUT --content-id ID --size BYTES [--chunks N] [--scenarios N]
//                [--type 0x1a|0x1b|0x1c] [--kind2]
//   oxa-pkg info FILE
//   oxa-pkg bitmap FILE
//
// info and bitmap read through the engine's own readers (the file's folder becomes the
// host root), so what they print is what the engine sees. A package info cannot read
// prints the engine's result code with its name, "0x80990004 (INVALID_ARGUMENT)" (the
// number alone where no list has it), and exits 1.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/path.h"
#include "pkg_writer.h"
#include "result_names/result_names.h"
#include "yra/yra_heap.h"
#include "yra/yra_pkg_info.h"
#include "yra/yra_reader.h"
#include "yra/yra_trovex_bitmap.h"
#include "yra/yra_trovex_chunk.h"
#include "tool_cli/cli.h"

namespace {

constexpr char kUsage[] =
    "usage: oxa-pkg make OUT --content-id ID --size BYTES [--chunks N] [--scenarios N] "
    "[--type 0x1a|0x1b|0x1c] [--kind2]\n"
    "       oxa-pkg info FILE\n"
    "       oxa-pkg bitmap FILE\n";

int usage() { return oxa::cli::badUsage(kUsage); }

// Reads a whole argument as an unsigned number and touches out only on success, so a caller's
// default survives a refused text. A null text is refused too, which lets make pass the missing
// value after a last option straight in.
bool number(const char* text, uint64_t& out) {
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 takes the prefix into account: "0x1a" and "26" both give 26, while "010" gives 8.
  // Overflow shows up in errno, which is why it is cleared first, and trailing characters such as
  // the "k" in "64k" leave end short of the terminator.
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0') return false;
  out = v;
  return true;
}

// Checks the options, lays out an even chunk table and writes the package. Returns 2 for numbers
// out of range and 1 when the file cannot be written.
int make(int argc, char** argv) {
  if (argc < 3) return usage();
  const char* out = argv[2];
  pkgwriter::Package p;
  uint64_t size = 0, chunks = 1, scenarios = 1, type = 0x1A;
  bool haveId = false, haveSize = false;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    // Null when the option is the last argument; options that need a value then fall through to
    // the usage message. An option that takes its value skips it with ++i.
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--kind2") {
      p.kind2 = true;
    } else if (a == "--content-id" && v != nullptr) {
      p.contentId = v;
      haveId = true;
      ++i;
    } else if (a == "--size" && number(v, size)) {
      haveSize = true;
      ++i;
    } else if (a == "--chunks" && number(v, chunks)) {
      ++i;
    } else if (a == "--scenarios" && number(v, scenarios)) {
      ++i;
    } else if (a == "--type" && number(v, type)) {
      ++i;
    } else {
      return usage();
    }
  }
  // The id field of the header runs from 0x40 to 0x70, which is 48 bytes; buildHead would cut a
  // longer id short without notice.
  if (!haveId || !haveSize || p.contentId.size() > 48) return usage();
  // At least one byte a chunk keeps the even step above zero. The upper limit on chunks also keeps
  // the ids within the 16 bits the table gives them.
  if (chunks < 1 || chunks > 1000 || scenarios < 1 || scenarios > 32 || size < chunks ||
      (type != 0x1A && type != 0x1B && type != 0x1C) || size > (1ull << 48)) {
    std::fprintf(stderr, "oxa-pkg: chunks 1-1000, scenarios 1-32, size at least one byte a chunk, type 0x1a-0x1c\n");
    return 2;
  }
  p.contentType = static_cast<uint32_t>(type);
  p.imageSize = size;
  // The table must divide the same size that goes into imageSize. With size 10 and 3 chunks the
  // step is 3: the chunks start at 0, 3 and 6, and the last takes the remaining 4 bytes.
  p.table = pkgwriter::buildTable(pkgwriter::evenTable(size, static_cast<uint32_t>(chunks),
                                                       static_cast<uint32_t>(scenarios)));
  const bool ok = pkgwriter::writePackageFile(out, p);
  if (!ok) {
    std::fprintf(stderr, "oxa-pkg: %s: cannot be written\n", out);
    return 1;
  }
  return 0;
}

// The file's folder becomes the host root; the answer is the file's system path.
std::string rootAt(const char* file) {
  char real[PATH_MAX];
  // The resolved path is absolute, so it has a slash to split at; the empty answer is left to mean
  // failure.
  if (realpath(file, real) == nullptr) return "";
  std::string path(real);
  const size_t slash = path.rfind('/');
  // "/a/b.pkg" sets the root "/a" and returns "/b.pkg". A file directly under "/" needs the
  // special case, since the part before its slash is empty.
  host::setRoot(slash == 0 ? "/" : path.substr(0, slash));
  return path.substr(slash);
}

void printHex(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) std::printf("%02x", bytes[i]);
  std::printf("\n");
}

// Gathers everything before printing, so a failure at any step prints just the result code and no
// partial listing. rc carries the first error past the later steps.
int info(const char* file) {
  const std::string path = rootAt(file);
  if (path.empty()) {
    std::fprintf(stderr, "oxa-pkg: %s: no such file\n", file);
    return 1;
  }
  yra::YraFileReader reader(path.c_str(), nullptr);
  yra::YraPkgInformation pkg;
  int32_t rc = yra::YraQzResolver::GetPkgInfo(reader, pkg);
  TejQzDrmContentInfo content{};
  yra::YraTrovexChunkResolver table;
  if (rc == 0) {
    // The content type and the entry count come from the header itself.
    yra::YraBuffer head;
    // Filled in by the read and handed on as the header's length, in place of the size of the
    // buffer.
    uint64_t count = 0;
    rc = head.resize(yra::pkg::kHeaderReadSize);
    if (rc == 0) rc = reader.readOffset(head, 0, &count);
    if (rc == 0) rc = subcontainer::set_content_info(&content, head.data(), static_cast<uint32_t>(count));
  }
  // A package without a chunk table is no error: the table object stays as constructed and its
  // counts are printed from that.
  if (rc == 0 && pkg.trovex.present) rc = table.Load(reader, pkg.trovex.offset, pkg.trovex.size);
  if (rc != 0) {
    std::printf("%s\n", oxa::results::describe(rc, oxa::results::zovi).c_str());
    return 1;
  }
  std::printf("content_id %s\n", pkg.contentId.text().c_str());
  std::printf("content_type 0x%x\n", content.contentType);
  std::printf("package_size %llu\n", static_cast<unsigned long long>(pkg.packageSize));
  std::printf("image_offset %llu\n", static_cast<unsigned long long>(pkg.imageOffset));
  std::printf("image_size %llu\n", static_cast<unsigned long long>(pkg.imageSize));
  std::printf("entries %u\n", content.entryCount);
  std::printf("chunks %u\n", table.getChunkCount());
  std::printf("micro_chunks %u\n", table.getMchunkCount());
  std::printf("scenarios %u\n", table.getScenarioCount());
  std::printf("digest ");
  printHex(pkg.packageDigest, sizeof pkg.packageDigest);
  return 0;
}

// The counts are printed whatever the digest check says; only a bad digest makes the exit code 1.
int bitmap(const char* file) {
  const std::string path = rootAt(file);
  if (path.empty()) {
    std::fprintf(stderr, "oxa-pkg: %s: no such file\n", file);
    return 1;
  }
  const yra::YraTrovexBitmapFileState state = yra::inspectTrovexBitmapFile(path.c_str());
  std::printf("blocks %llu\n", static_cast<unsigned long long>(state.blocks));
  std::printf("set %llu\n", static_cast<unsigned long long>(state.set));
  // A nonzero result means "bad" whatever mainResult holds. With result 0, mainResult decides
  // between "ok" and "backup".
  std::printf("digest %s\n", state.result != 0 ? "bad" : state.mainResult == 0 ? "ok" : "backup");
  return state.result != 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  oxa::cli::helpOnRequest(argc, argv, kUsage);
  // The command and its file are never options.
  if (argc < 3 || oxa::cli::hasOption(3, argv, 1)) return usage();
  // The heap is set up before any command runs, and only after the arguments have passed the first
  // check. Passing 3 as the count above limits that check to the command and its file, leaving the
  // options of make to its own loop.
  if (yra::YraHeap::init(yra::YraHeap::kDefaultSize, yra::YraHeap::kName) != 0) return 1;
  const std::string command = argv[1];
  if (command == "make") return make(argc, argv);
  if (command == "info" && argc == 3) return info(argv[2]);
  if (command == "bitmap" && argc == 3) return bitmap(argv[2]);
  return usage();
}
