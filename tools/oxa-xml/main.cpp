// oxa-xml: inspection tool for the XML engine.
//   oxa-xml canon FILE   prints FILE in canonical XML, parsed through the SAX facade;
//                        on failure prints the result code as 0x%08x and exits 1.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "canon.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: oxa-xml canon FILE\n");
  return 2;
}

bool readFile(const char* path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

int canon(const char* path) {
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
  int32_t r = oxa_xml_tool::canonicalize(text, out);
  if (r != 0) {
    std::printf("0x%08x\n", uint32_t(r));
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "canon") == 0) return canon(argv[2]);
  return usage();
}
