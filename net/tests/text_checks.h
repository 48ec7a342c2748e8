// Small text helpers of the network tests: substring checks and whole-file reads.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace oxa::test {

inline bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The whole file, or "" when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace oxa::test
