// The XML-to-document builder kVroXMLToD: turns an XML text, chunk by chunk, into a
// compact document (kVroDoc) with the tokenizer shared with the SAX driver and the
// document's append operations instead of callbacks. kVUtils holds the entry points for
// a whole text (GetDocumentFromBuffer, GetDocument) and the serializer that writes a
// document of either form back as XML text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xml/kvro_doc.h"
#include "xml/kvro_parser.h"
#include "xml/kvro_segments.h"

// The stack of enclosing elements while building: their nodes in segments that are never
// moved, so any depth costs one allocation per doubling and four bytes per open element.
class kVroElementContext {
 public:
  kVResult Initialize();
  kVResult push(uint32_t node);
  uint32_t pop();  // the stack must not be empty
  bool empty() const { return depth_ == 0; }
  void Destroy();

  static kVroElementContext* Create();  // engine memory; null when none
  static void Delete(kVroElementContext* context);

 private:
  kVroSegments<uint32_t> nodes_{};
  uint32_t depth_ = 0;
};

class kVroXMLToD : public kVroParser {
 public:
  kVResult Initialize();
  kVResult Destroy();
  kVResult Reset();
  // One chunk: 0 when the document is complete, kMoreInput when more chunks are
  // expected, else the engine code of the error (also the document's last error).
  kVResult Parse(const void* bytes, size_t length, bool final);
  int32_t SaveContext();
  int32_t Resume(uint32_t slot);
  void reportError(kVResult code);
  kVResult processCharData(const uint8_t* text, size_t length);

  kVroDoc* document() const { return doc_; }
  // Takes the finished document out of the builder (the caller destroys it).
  kVroDoc* takeDocument();

 private:
  struct Sink;
  friend struct Sink;
  void dropState();

  bool skipMarkup_ = false;
  kVroDoc* doc_ = nullptr;
  uint32_t current_ = 0;      // the node that receives the next children
  uint32_t pendingText_ = 0;  // entry + 1 of a construct whose text continues, or 0
  uint32_t currentText_ = 0;  // entry + 1 of the text the next character data extends, or 0
  int32_t pendingKind_ = 0;   // record kind of the pending construct
  kVroElementContext* context_ = nullptr;
};

// The characters the serializer writes for the built-in entities of types 0 to 4.
extern const char kVUtilsEntityChrsRes[5];

class kVUtils {
 public:
  static const char xmlDeclStr[];  // "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
  static constexpr uint32_t kXmlDeclLength = 39;

  kVUtils() = default;
  void Initialize() { pending_ = false; }
  void Destroy() {}

  // Writes the node, its following siblings and their descendants into the buffer
  // (text pointer, used length, capacity), growing it through the engine memory. 0, or
  // kNoMemory with the text pointer null (the old block freed).
  kVResult kV2XML(const kVroDoc* doc, kVroNodeId node, char** text, uint32_t* used, uint32_t* capacity);
  // The whole document from its root element, optionally after the XML declaration.
  // The size out receives the text's length.
  kVResult kVToXML(const kVroDoc* doc, char** text, uint32_t* size, bool withDeclaration);
  // A block holding the used bytes with room for `extra` more; geometric growth.
  static char* increaseBuf(char* text, uint32_t used, uint32_t extra, uint32_t* capacity);

  static kVResult GetDocumentFromBuffer(const void* text, size_t length, kVroDoc** out);
  static kVResult GetDocument(const char* path, kVroDoc** out);

 private:
  bool put(const char* bytes, size_t n, char** text, uint32_t* used, uint32_t* capacity);
  bool putEscaped(const char* bytes, size_t n, bool attribute, char** text, uint32_t* used, uint32_t* capacity);
  bool closePending(char** text, uint32_t* used, uint32_t* capacity);
  bool writeLeaf(const kVroDoc* doc, kVroNodeId node, char** text, uint32_t* used, uint32_t* capacity);

  bool pending_ = false;
};
