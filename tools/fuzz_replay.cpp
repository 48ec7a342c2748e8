// Replays inputs through a fuzz entry point, so fuzz targets also run as ordinary
// regression tests without libFuzzer. Each argument is a file, a directory (every file
// below it) or a zip archive of inputs ("*.zip": every file entry in it, stored or
// deflated, its CRC checked). A missing path is skipped; a damaged archive fails the run.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

Bytes readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void runInput(const Bytes& bytes) {
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

uint32_t le16(const uint8_t* p) { return p[0] | (p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

constexpr uint32_t kEndOfDirectory = 0x06054b50;
constexpr uint32_t kDirectoryEntry = 0x02014b50;
constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr size_t kEndSize = 22, kEntrySize = 46, kLocalSize = 30;

bool inflateRaw(const uint8_t* in, size_t inSize, Bytes& out) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  z.next_in = const_cast<uint8_t*>(in);
  z.avail_in = static_cast<uInt>(inSize);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  bool ok = rc == Z_STREAM_END && z.total_out == out.size();
  inflateEnd(&z);
  return ok;
}

// Reads one entry's data (local header at `offset`) into `out`.
bool readEntry(const Bytes& zip, const uint8_t* entry, Bytes& out) {
  uint32_t method = le16(entry + 10), crc = le32(entry + 16);
  uint32_t packed = le32(entry + 20), size = le32(entry + 24);
  uint32_t offset = le32(entry + 42);
  if (offset > zip.size() || zip.size() - offset < kLocalSize) return false;
  const uint8_t* local = zip.data() + offset;
  if (le32(local) != kLocalHeader) return false;
  size_t start = offset + kLocalSize + le16(local + 26) + le16(local + 28);
  if (start > zip.size() || zip.size() - start < packed) return false;
  out.assign(size, 0);
  if (method == 0) {
    if (packed != size) return false;
    if (size) std::memcpy(out.data(), zip.data() + start, size);
  } else if (method != 8 || !inflateRaw(zip.data() + start, packed, out)) {
    return false;
  }
  return crc32(0, out.data(), static_cast<uInt>(out.size())) == crc;
}

// Replays every file entry of a zip archive; -1 when the archive is damaged.
long replayZip(const std::filesystem::path& p) {
  Bytes zip = readFile(p);
  if (zip.size() < kEndSize) return -1;
  // The end record sits in the last 22 bytes plus an archive comment of at most 64 KiB.
  size_t end = zip.size() - kEndSize, stop = end > 0xffff ? end - 0xffff : 0;
  while (le32(zip.data() + end) != kEndOfDirectory) {
    if (end == stop) return -1;
    --end;
  }
  uint32_t entries = le16(zip.data() + end + 10), pos = le32(zip.data() + end + 16);
  long count = 0;
  Bytes input;
  for (uint32_t i = 0; i < entries; ++i) {
    if (pos > zip.size() || zip.size() - pos < kEntrySize) return -1;
    const uint8_t* entry = zip.data() + pos;
    if (le32(entry) != kDirectoryEntry) return -1;
    size_t nameLen = le16(entry + 28);
    size_t next = pos + kEntrySize + nameLen + le16(entry + 30) + le16(entry + 32);
    if (next > zip.size()) return -1;
    std::string name(reinterpret_cast<const char*>(entry + kEntrySize), nameLen);
    if (name.empty() || name.back() != '/') {
      if (!readEntry(zip, entry, input)) {
        std::fprintf(stderr, "%s: damaged entry %s\n", p.c_str(), name.c_str());
        return -1;
      }
      runInput(input);
      ++count;
    }
    pos = static_cast<uint32_t>(next);
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  long count = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) { runInput(readFile(e.path())); ++count; }
      }
    } else if (!std::filesystem::exists(p, ec)) {
      continue;
    } else if (p.extension() == ".zip") {
      long n = replayZip(p);
      if (n < 0) {
        std::fprintf(stderr, "%s: not a readable zip archive\n", p.c_str());
        return 1;
      }
      count += n;
    } else {
      runInput(readFile(p));
      ++count;
    }
  }
  std::printf("replayed %ld inputs\n", count);
  return 0;
}
