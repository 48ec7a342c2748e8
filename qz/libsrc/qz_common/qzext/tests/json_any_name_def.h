// A filter table for the JSON event parser's second entry pair that lists every member
// and element at every level (null-named member entries take any name): what the tests,
// the fuzz target and the benchmark give the parsers to see a whole document.
#pragma once

#include "qzext/json_parse.h"

namespace qztest {

inline const JsonDef* anyNameDef() {
  static const JsonDefElm level[] = {
      {JSON_DEF_KIND_MEMBER, nullptr, 1}, {JSON_DEF_KIND_ELEMENT, nullptr, 1}, {JSON_DEF_KIND_END, nullptr, 0}};
  static const JsonDefElm* const levels[JSON_MAX_DEPTH + 1] = {level, level, level, level, level, level,
                                                              level, level, level, level, level, level,
                                                              level, level, level, level, level};
  static const JsonDef def = {levels, JSON_MAX_DEPTH + 1};
  return &def;
}

}  // namespace qztest
