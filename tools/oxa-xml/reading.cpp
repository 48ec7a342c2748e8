/*
 * Runs a whole text through the SAX parser under fixed settings, and cuts a processing instruction
 * at its first white space.
 */
#include "reading.h"

namespace oxa_xml_tool {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

int32_t parseWith(tej::kVro::SAX::DocumentHandler& handler, const std::string& text) {
  tej::kVro::SAX::Parser parser;
  int32_t r = parser.Initialize(nullptr);
  if (r < 0) return r;
  parser.SetResolveEntity(true);
  parser.SetResolveAttributeEntity(true);
  parser.SkipIgnorableWhiteSpace(false);
  // The handler is borrowed and must live until Parse returns.
  parser.SetHandler(&handler);
  r = parser.Parse(text.data(), uint32_t(text.size()), true);
  parser.Terminate();
  return r;
}

// "a  b c" gives "a" and "b c"; without white space the data is empty.
std::pair<std::string, std::string> splitPi(const std::string& text) {
  size_t t = 0;
  while (t < text.size() && !isSpace(text[t])) ++t;
  size_t d = t;
  while (d < text.size() && isSpace(text[d])) ++d;
  return {text.substr(0, t), text.substr(d)};
}

}  // namespace oxa_xml_tool
