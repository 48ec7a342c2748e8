// The canonical form of a text built into a document: the XML-to-document builder makes
// a compact document, the serializer writes it back, and the written text goes through
// the same canonical writer as `canon`; processing instructions before and after the
// root element come from the document's top-level records.
#pragma once

#include <cstdint>
#include <string>

namespace oxa_xml_tool {

// Builds the document and writes its canonical form into out. Returns the engine's
// code on a build or write failure, else the canonical writer's code (0 on success).
int32_t canonicalizeDocument(const std::string& text, std::string& out);

}  // namespace oxa_xml_tool
