// Test helpers: a C record holding a text (zeroed, at most its size minus one characters)
// and the bytes of a string for key store entries.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qzmgr {

template <typename T>
T record(const std::string& text) {
  T r;
  std::memset(&r, 0, sizeof(r));
  std::memcpy(reinterpret_cast<char*>(&r), text.data(), std::min(text.size(), sizeof(r) - 1));
  return r;
}

inline std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace qzmgr
