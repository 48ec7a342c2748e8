// The engine's SAX driver: parses an XML text that arrives in one or more chunks and
// reports it in document order to a kVroXMLProcessor. Character data and skipped text
// are never copied: pieces point into the caller's chunk and are valid only during the
// callback, as are names and the attribute list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xml/kvro_attr.h"
#include "xml/kvro_parser.h"
#include "xml/kvro_result.h"

// skippedText kinds: the even kind carries a piece cut by the end of a chunk, the odd
// kind the last piece of the construct.
enum kVroSkippedKind : int32_t {
  kVroSkippedDoctypePart = 4,
  kVroSkippedDoctype = 5,
  kVroSkippedPIPart = 6,
  kVroSkippedPI = 7,
  kVroSkippedCdataPart = 8,
  kVroSkippedCdata = 9,
  kVroSkippedCommentPart = 10,
  kVroSkippedComment = 11,
};

// entityData kinds.
enum kVroEntityDataKind : int32_t {
  kVroEntityDataOther = 5,       // a named reference other than the built-in ones
  kVroEntityDataUnresolved = 7,  // a reference that could not be resolved
};

// The processor interface; every callback returns 0 to go on, anything else to stop.
class kVroXMLProcessor {
 public:
  virtual ~kVroXMLProcessor() = default;
  virtual int32_t startDocument(void* userData) = 0;
  virtual int32_t startElement(void* userData, const char* name, int32_t nameLength, kVroAttrList& attrs) = 0;
  virtual int32_t characters(void* userData, const char* text, int32_t length) = 0;
  virtual int32_t endElement(void* userData, const char* name, int32_t nameLength) = 0;
  virtual int32_t endDocument(void* userData) = 0;
  virtual int32_t skippedText(void* userData, int32_t kind, const char* text, int32_t length) = 0;
  virtual int32_t entityData(void* userData, int32_t kind, const char* text, int32_t length) = 0;
  virtual int32_t dataType(void*, int32_t, void*, int32_t) { return 0; }
  virtual int32_t fatalError(void* userData, kVResult code) = 0;
  virtual int32_t characters(void*, const char*, int32_t, int32_t) { return 0; }
};

class kVroXMLParser : public kVroParser {
 public:
  kVResult Initialize();
  kVResult Destroy();
  kVResult Reset();
  // Parses one chunk: 0 when the document is complete, kMoreInput when more chunks are
  // expected, or the engine code of the error.
  kVResult Parse(const void* bytes, size_t length, bool final);
  // Suspends the document in progress into a free slot: 0 to 15, -1 when every slot is
  // in use (the document stays untouched), -2 when memory runs out.
  int32_t SaveContext();
  // Continues the suspended document of a slot: 0, or -1 when the slot is empty.
  int32_t Resume(uint32_t slot);
  void reportError(kVResult code);

  void setProcessor(kVroXMLProcessor* processor) { processor_ = processor; }
  kVroXMLProcessor* processor() const { return processor_; }
  void setUserData(void* userData) { userData_ = userData; }
  void* userData() const { return userData_; }
  void setPositionReporting(bool on) { positionReporting_ = on; }
  bool positionReporting() const { return positionReporting_; }

 private:
  struct Sink;
  friend struct Sink;

  void* userData_ = nullptr;
  kVroXMLProcessor* processor_ = nullptr;
  bool positionReporting_ = false;
};
