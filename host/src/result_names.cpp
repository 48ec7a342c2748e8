#include "host/result_names.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace host::results {
namespace {

// A row that gives a number no meaning of its own: the base of a range of codes
// ("..._BASE") or a number the list keeps free ("RESERVED...").
bool noMeaning(const char* name) {
  const size_t n = std::strlen(name);
  return std::strncmp(name, "RESERVED", 8) == 0 || (n > 5 && std::strcmp(name + n - 5, "_BASE") == 0);
}

// Whether row i takes part in the printed name of its code.
bool counts(const Row* rows, size_t count, size_t i) {
  if (!noMeaning(rows[i].name)) return true;
  for (size_t j = 0; j < count; ++j) {
    if (rows[j].code == rows[i].code && !noMeaning(rows[j].name)) return false;
  }
  return true;
}

}  // namespace

const char* nameIn(const Row* rows, size_t count, int32_t code) {
  const char* first = nullptr;
  bool several = false;
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].code != code || !counts(rows, count, i)) continue;
    if (first == nullptr) {
      first = rows[i].name;
    } else if (std::strcmp(first, rows[i].name) != 0) {
      several = true;
    }
  }
  if (!several) return first;
  // The joined names, made once each; the map's strings never move.
  static std::mutex lock;
  static std::map<std::pair<const Row*, int32_t>, std::string>* joined =
      new std::map<std::pair<const Row*, int32_t>, std::string>();
  std::lock_guard<std::mutex> guard(lock);
  std::string& name = (*joined)[{rows, code}];
  if (name.empty()) {
    for (size_t i = 0; i < count; ++i) {
      if (rows[i].code != code || !counts(rows, count, i)) continue;
      const std::string one = rows[i].name;
      bool seen = false;
      for (size_t j = 0; j < i && !seen; ++j) {
        seen = rows[j].code == code && counts(rows, count, j) && one == rows[j].name;
      }
      if (seen) continue;
      if (!name.empty()) name += "_OR_";
      name += one;
    }
  }
  return name.c_str();
}

}  // namespace host::results
