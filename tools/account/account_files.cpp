/*
 * Builds the two fixed-size account records as byte vectors and checks such records again. Each
 * builder fills a zeroed buffer at fixed offsets and hands it to finish(), which adds the keyed
 * digest and, on request, one deliberate defect. checkFile() recomputes that digest, so it needs
 * the key the record was built with; readKey() fetches it from a host root. Nothing here writes to
 * disk.
 */
#include "account_files/account_files.h"

#include <cstdio>
#include <cstring>

#include "host/keystore.h"
#include "platform/hash.h"

namespace oxa::account {

namespace {

void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = (uint8_t)(v >> (8 * i));
}
void put64(std::vector<uint8_t>& b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = (uint8_t)(v >> (8 * i));
}
// Copies no terminator: text shorter than its field is ended by the buffer's zeros, and longer
// text is cut at maxChars. A two-letter country fills its field completely.
void putText(std::vector<uint8_t>& b, size_t off, const std::string& s, size_t maxChars) {
  std::memcpy(b.data() + off, s.data(), std::min(s.size(), maxChars));
}

std::string hexDigest(const uint8_t* data, size_t len, const std::vector<uint8_t>& key, bool upper) {
  uint8_t d[16];
  tejHmacMd5Digest(key.data(), key.size(), data, len, d);
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (uint8_t c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The order decides which check fails. The version is changed before the digest is computed, so
// that record still has a matching digest; the digest and size defects come afterwards.
std::vector<uint8_t> finish(std::vector<uint8_t> b, size_t digested, size_t digestOffset,
                            const std::vector<uint8_t>& key, Corrupt corrupt) {
  if (corrupt == Corrupt::kVersion) put32(b, 0, 2);
  std::string d = hexDigest(b.data(), digested, key, corrupt != Corrupt::kLowerDigest);
  // Turns '0' into '1' and any other character into '0', so the first character is certain to
  // differ.
  if (corrupt == Corrupt::kDigest) d[0] = d[0] == '0' ? '1' : '0';
  std::memcpy(b.data() + digestOffset, d.data(), 32);
  if (corrupt == Corrupt::kSize) b.push_back(0);
  return b;
}

}  // namespace

std::vector<uint8_t> defaultKey() {
  // The project's fixture key; a console's own key lives only in its key store.
  return {0x6f, 0x78, 0x61, 0x2d, 0x61, 0x63, 0x63, 0x6f, 0x75, 0x6e, 0x74, 0x2d, 0x6b, 0x65, 0x79, 0x31};
}

std::vector<uint8_t> buildAccountDat(const AccountFields& f, const std::vector<uint8_t>& key, Corrupt corrupt) {
  // The digest covers bytes 0 to 183 and its 32 characters sit at 192, which ends the record at
  // 224.
  std::vector<uint8_t> b(224, 0);
  put32(b, 0, 1);
  const size_t info = 8;
  put64(b, info + 0, f.accountId);
  putText(b, info + 8, f.mAccountId, 64);
  putText(b, info + 73, f.onlineId, 16);  // qzId handle
  putText(b, info + 93, f.domain, 2);     // opt bytes 0-1
  putText(b, info + 95, f.country, 2);    // opt bytes 2-3
  if (!f.onlineId.empty()) b[info + 101] = 1;
  putText(b, info + 109, f.country, 2);
  // Low byte first: 1990 is 0x07C6 and is stored as C6 07.
  b[info + 114] = (uint8_t)f.birthYear;
  b[info + 115] = (uint8_t)(f.birthYear >> 8);
  b[info + 116] = f.birthMonth;
  b[info + 117] = f.birthDay;
  b[info + 118] = f.subAccount ? 1 : 0;
  putText(b, 128, f.language, 5);
  return finish(std::move(b), 184, 192, key, corrupt);
}

std::vector<uint8_t> buildTokenDat(const TokenFields& f, const std::vector<uint8_t>& key, Corrupt corrupt) {
  std::vector<uint8_t> b(368, 0);
  put32(b, 0, 1);
  putText(b, 8, f.env, 16);
  // At most 255 characters from offset 32 leave byte 287 zero, so even the longest token stays
  // terminated.
  putText(b, 32, f.refreshToken, 255);
  return finish(std::move(b), 328, 336, key, corrupt);
}

Check checkFile(const std::vector<uint8_t>& bytes, size_t fileSize, size_t digested, size_t digestOffset,
                const std::vector<uint8_t>& key) {
  Check c;
  c.sizeOk = bytes.size() == fileSize;
  // The reads below have no bounds checks of their own and rely on this exit; the digest and
  // version then stay reported as bad.
  if (!c.sizeOk) return c;
  c.digestOk = hexDigest(bytes.data(), digested, key, true) ==
               std::string(reinterpret_cast<const char*>(bytes.data() + digestOffset), 32);
  c.versionOk = (bytes[0] | bytes[1] << 8 | bytes[2] << 16 | (uint32_t)bytes[3] << 24) == 1;
  return c;
}

std::string userFilePath(const std::string& hostRoot, int32_t userId, const char* name) {
  char dir[32];
  // The cast prints a negative id as its 32-bit pattern, so -1 gives "ffffffff" and 1 gives
  // "00000001".
  std::snprintf(dir, sizeof(dir), "%08x", (uint32_t)userId);
  return hostRoot + "/dev/da0x13.crypt/home/" + dir + "/qz/" + name;
}

std::vector<uint8_t> readKey(const std::string& hostRoot, std::string* error) {
  std::FILE* fp = std::fopen((hostRoot + "/run/keystore").c_str(), "rb");
  std::string text;
  if (fp != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), fp)) > 0) text.append(buf, n);
    std::fclose(fp);
  }
  std::vector<host::keystore::Entry> entries;
  if (fp == nullptr || host::keystore::parse(text, entries) != host::keystore::Status::kOk) {
    if (error) *error = hostRoot + "/run/keystore: cannot read the key store";
    return {};
  }
  for (const auto& e : entries) {
    // An entry with the right name but another size is passed over, and the search ends in the
    // error below.
    if (e.first == kKeyName && e.second.size() == kKeySize) return e.second;
  }
  if (error) *error = std::string("key store has no 16-byte ") + kKeyName;
  return {};
}

}  // namespace oxa::account
