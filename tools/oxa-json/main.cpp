// oxa-json FILE (or - for standard input): parses the text with tej::Json::Parser and
// writes the value back with the library's writer to standard output, followed by a
// newline. On failure it prints the result code with its name, "0x80848101 (SYNTAX)",
// and exits with status 1; a file that cannot be read exits with status 2.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "json/json.h"
#include "result_names/result_names.h"
#include "tool_cli/cli.h"

namespace {

void printCode(int32_t r) { std::printf("%s\n", oxa::results::describe(r, oxa::results::json).c_str()); }

class MallocAllocator : public tej::Json::MemAllocator {
 public:
  void* allocate(uint32_t size, void*) override { return std::malloc(size == 0 ? 1 : size); }
  void deallocate(void* ptr, void*) override { std::free(ptr); }
};

bool readAll(std::FILE* f, std::string& out) {
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  return std::ferror(f) == 0;
}

int run(const char* name) {
  std::string text;
  if (std::strcmp(name, "-") == 0) {
    if (!readAll(stdin, text)) {
      std::fprintf(stderr, "oxa-json: cannot read standard input\n");
      return 2;
    }
  } else {
    std::FILE* f = std::fopen(name, "rb");
    if (f == nullptr) {
      std::fprintf(stderr, "oxa-json: cannot open %s\n", name);
      return 2;
    }
    bool ok = readAll(f, text);
    std::fclose(f);
    if (!ok) {
      std::fprintf(stderr, "oxa-json: cannot read %s\n", name);
      return 2;
    }
  }
  if (text.size() > UINT32_MAX) {
    std::fprintf(stderr, "oxa-json: %s is larger than 4 GiB\n", name);
    return 2;
  }

  tej::Json::Value value;
  int r = tej::Json::Parser::parse(value, text.data(), static_cast<uint32_t>(text.size()));
  if (r != 0) {
    printCode(r);
    return 1;
  }
  tej::Json::String out;
  r = value.serialize(out);
  if (r != 0) {
    printCode(r);
    return 1;
  }
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 2;
}

constexpr char kUsage[] = "usage: oxa-json FILE|-\n";

}  // namespace

int main(int argc, char** argv) {
  oxa::cli::helpOnRequest(argc, argv, kUsage);
  if (argc != 2 || oxa::cli::hasOption(argc, argv, 1)) return oxa::cli::badUsage(kUsage);
  MallocAllocator allocator;
  tej::Json::Initializer init;
  tej::Json::InitParameter param;
  param.allocator = &allocator;
  param.fileBufferSize = 512;
  int r = init.initialize(&param);
  if (r != 0) {
    printCode(r);
    return 1;
  }
  int status;
  try {
    status = run(argv[1]);
  } catch (int) {
    printCode(tej::Json::kErrorNoMemory);
    status = 1;
  }
  return status;
}
