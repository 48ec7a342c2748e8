// What the tool's modes share: one way of reading a text through the SAX facade and
// the split of a processing instruction.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "xml/kvro_sax.h"

namespace oxa_xml_tool {

// Parses the whole text into the handler with references resolved and all white space
// kept. Returns the facade's result code (0 on success).
int32_t parseWith(tej::kVro::SAX::DocumentHandler& handler, const std::string& text);

// A processing instruction's text without the closing "?>", split into its target and
// its data; the white space between them belongs to neither.
std::pair<std::string, std::string> splitPi(const std::string& text);

}  // namespace oxa_xml_tool
