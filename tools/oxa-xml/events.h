// The SAX facade's events as lines of text, one event a line:
//   (name            start of an element, followed by its attributes in order as
//   Aname value      one line each
//   )name            end of an element
//   -text            character data (CDATA sections included), pieces joined
//   ?target data     processing instruction (the XML declaration too)
//   !text            comment
//   &name            reference to an entity other than the built-in ones
// Backslash, line feed, carriage return and tab are written as \\, \n, \r and \t.
#pragma once

#include <cstdint>
#include <string>

namespace oxa_xml_tool {

// Parses the whole text and writes its events into out. Returns the facade's result
// code (0 on success).
int32_t listEvents(const std::string& text, std::string& out);

}  // namespace oxa_xml_tool
