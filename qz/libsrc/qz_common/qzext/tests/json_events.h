// Test support for the JSON event parser: filter tables and an event recorder.
#pragma once
#include <string>
#include <vector>

#include "json_any_name_def.h"
#include "qzext/json_parse.h"

namespace qztest {

// Records events as text lines, "event depth index [name] [type:text] arrayIndex".
struct EventLog {
  std::vector<std::string> lines;
  int failAt = -1;  // event count at which the callback returns -5
  static int callback(JsonParseInfo* info, int event, unsigned depth, unsigned index, const char* name,
                      const JsonValueElm* value, int arrayIndex, void* user);
};

// Parses text fed in pieces of the given size (0: whole) with the second entry pair when
// any is set; returns the first failure or 0.
int parseInPieces(const std::string& text, size_t piece, const JsonDef* def, bool any, EventLog* log,
                  JsonParseInfo* info = nullptr);

}  // namespace qztest
