// oxa-xml: inspection tool for the XML engine.
//   oxa-xml canon FILE   prints FILE in canonical XML, parsed through the SAX facade;
//                        on failure prints the result code with its name,
//                        "0x80850000 (NO_MEMORY)", and exits 1.
//   oxa-xml events FILE  prints the events of FILE one a line (see events.h); failures
//                        as for canon.
//   oxa-xml dom FILE     builds FILE into a document and prints its canonical form, in
//                        the format of canon (see dom.h); failures as for canon.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "canon.h"
#include "dom.h"
#include "events.h"
#include "result_names/result_names.h"
#include "tool_cli/cli.h"

namespace {

constexpr char kUsage[] =
    "usage: oxa-xml canon FILE\n       oxa-xml events FILE\n       oxa-xml dom FILE\n";

int usage() { return oxa::cli::badUsage(kUsage); }

bool readFile(const char* path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

using Writer = int32_t (*)(const std::string& text, std::string& out);

int run(Writer writer, const char* path) {
  std::string text;
  if (!readFile(path, text)) {
    std::fprintf(stderr, "oxa-xml: cannot read %s\n", path);
    return 2;
  }
  if (text.size() > 0xFFFFFFFFu) {
    std::fprintf(stderr, "oxa-xml: %s is too large\n", path);
    return 2;
  }
  std::string out;
  int32_t r = writer(text, out);
  if (r != 0) {
    std::printf("%s\n", oxa::results::describe(r, oxa::results::xml).c_str());
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  oxa::cli::helpOnRequest(argc, argv, kUsage);
  if (oxa::cli::hasOption(argc, argv, 1)) return usage();
  if (argc == 3 && std::strcmp(argv[1], "canon") == 0) return run(oxa_xml_tool::canonicalize, argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "events") == 0) return run(oxa_xml_tool::listEvents, argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "dom") == 0) return run(oxa_xml_tool::canonicalizeDocument, argv[2]);
  return usage();
}
