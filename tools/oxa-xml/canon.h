// Canonical XML from the SAX facade's events: no declaration, document type or
// comments; attributes sorted by name; CDATA sections as text; processing instructions
// as "<?target data?>"; '&', '<', '>', '"', tab, line feed and carriage return escaped in
// text and attribute values; every element written with a start and an end tag.
#pragma once

#include <cstdint>
#include <string>

namespace oxa_xml_tool {

// Parses the whole text and writes its canonical form into out. Returns the facade's
// result code (0 on success).
int32_t canonicalize(const std::string& text, std::string& out);

}  // namespace oxa_xml_tool
