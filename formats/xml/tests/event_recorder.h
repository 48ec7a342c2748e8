// Test support: a processor that records the SAX driver's callbacks as lines of text,
// joining the pieces of one text or one skipped construct so that streams from
// different chunkings compare equal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "xml/kvro_xml_parser.h"

class EventRecorder : public kVroXMLProcessor {
 public:
  int32_t startDocument(void*) override;
  int32_t startElement(void*, const char* name, int32_t length, kVroAttrList& attrs) override;
  int32_t characters(void*, const char* text, int32_t length) override;
  int32_t endElement(void*, const char* name, int32_t length) override;
  int32_t endDocument(void*) override;
  int32_t skippedText(void*, int32_t kind, const char* text, int32_t length) override;
  int32_t entityData(void*, int32_t kind, const char* text, int32_t length) override;
  int32_t fatalError(void*, kVResult code) override;
  int32_t characters(void*, const char* text, int32_t length, int32_t position) override;

  // The recorded lines: "start", "end", "<name a=\"v\" ...>", "</name>", "T:text",
  // "K<kind>:text" (odd kind; the even kind when the construct never closed),
  // "E<kind>:text", "F:0x........", "P<offset>:text" for positioned text.
  std::vector<std::string> events() const;
  std::string joined() const;
  // Every callback as it came, pieces not joined.
  const std::vector<std::string>& raw() const { return raw_; }
  void clear();
  // The callback of this ordinal (1-based, counting every callback) returns non-zero.
  void failAt(int32_t ordinal) { failAt_ = ordinal; }

 private:
  int32_t verdict();
  std::vector<std::string> raw_;
  int32_t calls_ = 0;
  int32_t failAt_ = 0;
};

// Parses text with a fresh driver fed in chunks of the given size (0: whole), saving
// and resuming the document between chunks when asked. Returns the recorded events
// followed by "=0x........" (the last Parse result).
struct ParseOptions {
  bool resolveEntity = true;
  bool resolveAttributeEntity = true;
  bool skipWhiteSpace = false;
  bool positions = false;
};
std::string parseEvents(const std::string& text, size_t chunk, bool saveResume, const ParseOptions& options);
