/*
 * Keeps named byte strings in a text file, one "name = hex" line each, and reads them back. A
 * lookup reads the whole file at path(), parses all of it and then picks the name, so one
 * malformed line fails the lookup of every name. Nothing is cached: each lookup sees the file as
 * it is at that moment. Writing goes the other way, from entries to text to a temporary file that
 * is renamed over the target.
 */
#include "host/keystore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "host/file_io.h"
#include "host/hex.h"
#include "host/path.h"

namespace host::keystore {
namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isNameChar(c)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Turns two digits into one byte, high digit first: "2f" gives 2 * 16 + 15 = 47. Empty text and an
// odd digit count are refused; after a bad digit, out still holds the bytes decoded before it.
bool parseHex(std::string_view hex, std::vector<uint8_t>& out) {
  out.clear();
  if (hex.empty() || hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = host::hexDigit(hex[i]);
    const int lo = host::hexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

bool readWhole(const std::string& file, std::string& text) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      // A signal interrupted the read before any data came; try again.
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // A key store is a few lines; anything this large is not one.
    if (text.size() > (1u << 20)) {
      ::close(fd);
      // Set after close, which could otherwise overwrite it.
      errno = EFBIG;
      return false;
    }
  }
  ::close(fd);
  return true;
}

}  // namespace

const char* describe(Status status) {
  switch (status) {
    case Status::kOk:
      return "ok";
    case Status::kNoStore:
      return "key store missing or unreadable";
    case Status::kBadFormat:
      return "key store malformed";
    case Status::kNoKey:
      return "key missing from key store";
    case Status::kBadLength:
      return "key has the wrong length";
  }
  return "unknown";
}

std::string path() { return root() + "/run/keystore"; }

// Blank lines and lines starting with # are skipped but still counted, so badLine is the 1-based
// line in the file. It is written only on failure, and out is then empty. Duplicate names are all
// kept, in file order.
Status parse(std::string_view text, std::vector<Entry>& out, size_t* badLine) {
  out.clear();
  size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a final newline nl is npos and nl + 1 would wrap to 0, so the loop would never end.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    std::vector<uint8_t> value;
    if (eq == std::string_view::npos || !validName(trim(line.substr(0, eq))) ||
        !parseHex(trim(line.substr(eq + 1)), value)) {
      if (badLine != nullptr) *badLine = lineNo;
      out.clear();
      return Status::kBadFormat;
    }
    out.emplace_back(std::string(trim(line.substr(0, eq))), std::move(value));
  }
  return Status::kOk;
}

std::string format(const std::vector<Entry>& entries) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (const Entry& e : entries) {
    text += e.first;
    text += " = ";
    for (uint8_t b : e.second) {
      text += kHex[b >> 4];
      text += kHex[b & 15];
    }
    text += '\n';
  }
  return text;
}

Status get(std::string_view name, std::vector<uint8_t>& out) {
  out.clear();
  std::string text;
  if (!readWhole(path(), text)) return Status::kNoStore;
  std::vector<Entry> entries;
  const Status st = parse(text, entries);
  if (st != Status::kOk) return st;
  // The last line of a name wins, as in any settings file read top to bottom.
  bool found = false;
  for (Entry& e : entries) {
    if (e.first == name) {
      // Keeps going after a match so that a later duplicate overwrites this value.
      out = std::move(e.second);
      found = true;
    }
  }
  return found ? Status::kOk : Status::kNoKey;
}

// The caller provides room for len bytes. They are written only on success: a 15-byte key asked
// for with len 16 gives kBadLength and leaves out as it was.
Status getExact(std::string_view name, uint8_t* out, size_t len) {
  std::vector<uint8_t> value;
  const Status st = get(name, value);
  if (st != Status::kOk) return st;
  if (value.size() != len) return Status::kBadLength;
  for (size_t i = 0; i < len; ++i) out[i] = value[i];
  return Status::kOk;
}

bool write(const std::string& hostPath, const std::vector<Entry>& entries) {
  // Checked before the disk is touched: parse would reject such a name or an empty value, and with
  // it the whole file.
  for (const Entry& e : entries) {
    if (!validName(e.first) || e.second.empty()) {
      errno = EINVAL;
      return false;
    }
  }
  const std::string text = "# Host key store: name = hex bytes\n" + format(entries);
  const std::string tmp = hostPath + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (!host::writeAll(fd, text.data(), text.size())) {
    const int saved = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = saved;
    return false;
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  const bool synced = ::fsync(fd) == 0;
  // Taken before close can change errno; it matters only when fsync failed. A close error replaces
  // it.
  int saved = errno;
  const bool closed = ::close(fd) == 0;
  if (!closed) saved = errno;
  if (!synced || !closed) {
    ::unlink(tmp.c_str());
    errno = saved;
    return false;
  }
  // Both names are in the same directory, so the rename swaps the file in one step and readers see
  // either the old store or the new one.
  if (::rename(tmp.c_str(), hostPath.c_str()) != 0) {
    saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return false;
  }
  return true;
}

}  // namespace host::keystore
