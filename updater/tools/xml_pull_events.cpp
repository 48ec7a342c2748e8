// Prints the events of the incremental XML reader for documents read from standard input
// (separated by NUL bytes), each fed whole and then in pieces of every size given as an
// argument, with the version-file shape as definition. One line per event: event, level,
// index and both texts in hexadecimal ("-" for none); a line "end" after each pass. Used by
// the differential test against expat.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "updater/xml_pull.h"
#include "../tests/xml_pull_shape.h"

namespace {

using xml_pull_shape::kDefinition;

void printHex(const char* t) {
  if (t == nullptr) {
    std::fputs(" -", stdout);
    return;
  }
  std::fputs(" x", stdout);
  for (; *t != 0; ++t) std::printf("%02x", static_cast<unsigned char>(*t));
}

int32_t print(TejQzXmlParseContext*, int32_t event, uint32_t level, uint32_t index, const char* t1, const char* t2,
              void*) {
  std::printf("%d %u %u", event, level, index);
  printHex(t1);
  printHex(t2);
  std::putchar('\n');
  return 0;
}

void run(const std::string& doc, size_t piece) {
  if (piece == 0) piece = doc.size() == 0 ? 1 : doc.size();
  TejQzXmlParseContext ctx;
  tejQzXmlParseInit(&ctx, &kDefinition, print, nullptr);
  for (size_t pos = 0; pos < doc.size(); pos += piece) {
    size_t n = doc.size() - pos < piece ? doc.size() - pos : piece;
    if (tejQzXmlParse(&ctx, doc.data() + pos, static_cast<int64_t>(n)) != 0) break;
  }
  std::puts("end");
}

}  // namespace

int main(int argc, char** argv) {
  std::string all((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  size_t start = 0;
  while (start < all.size()) {
    size_t stop = all.find('\0', start);
    if (stop == std::string::npos) stop = all.size();
    std::string doc = all.substr(start, stop - start);
    run(doc, 0);
    for (int i = 1; i < argc; ++i) run(doc, std::strtoul(argv[i], nullptr, 10));
    start = stop + 1;
  }
  return 0;
}
