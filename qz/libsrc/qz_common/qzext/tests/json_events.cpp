/*
 * Turns parser events into text lines and feeds a document to the JSON parser in pieces of a
 * chosen size. The log travels through the parser as the callback's user pointer and collects the
 * lines in event order.
 */
#include "json_events.h"

#include <stdio.h>

namespace qztest {

int EventLog::callback(JsonParseInfo*, int event, unsigned depth, unsigned index, const char* name,
                       const JsonValueElm* value, int arrayIndex, void* user) {
  auto* log = static_cast<EventLog*>(user);
  std::string line = std::to_string(event) + " " + std::to_string(depth) + " " + std::to_string(index);
  if (name != nullptr) line += " n=" + std::string(name);
  if (value != nullptr) line += " v" + std::to_string(value->type) + "=" + std::string(value->text);
  line += " a" + std::to_string(arrayIndex);
  log->lines.push_back(line);
  // The event is recorded before the failure: with failAt 2 the third event is logged and then
  // answered with -5.
  if (log->failAt >= 0 && static_cast<int>(log->lines.size()) > log->failAt) return -5;
  return 0;
}

int parseInPieces(const std::string& text, size_t piece, const JsonDef* def, bool any, EventLog* log,
                  JsonParseInfo* info) {
  JsonParseInfo local;
  if (info == nullptr) info = &local;
  if (any) {
    tejQzJsonParse2Init(info, def, EventLog::callback, log);
  } else {
    tejQzJsonParseInit(info, def, EventLog::callback, log);
  }
  // Keeps the step above zero; empty text skips the loop and returns 0.
  if (piece == 0) piece = text.size() > 0 ? text.size() : 1;
  for (size_t off = 0; off < text.size(); off += piece) {
    size_t n = text.size() - off < piece ? text.size() - off : piece;
    int ret = any ? tejQzJsonParse2(info, text.data() + off, static_cast<int>(n))
                  : tejQzJsonParse(info, text.data() + off, static_cast<int>(n));
    if (ret < 0) return ret;
  }
  return 0;
}

}  // namespace qztest
