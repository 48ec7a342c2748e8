// The engine's SAX facade tej::kVro::SAX: a thin SAX interface straight on the engine's
// driver. Memory comes from the engine's allocator hook; names and texts reach the
// handler as pointers with lengths, attributes as views on the engine's own attribute
// objects. Results are the facade codes (kvro_code::kSax*).
#pragma once

#include <cstdint>

#include "xml/kvro_attr.h"
#include "xml/kvro_mem.h"
#include "xml/kvro_result.h"
#include "xml/kvro_xml_parser.h"

namespace tej::kVro {

namespace SAX {
class SaxDocumentHnadlerAdapter;
}  // namespace SAX

// Two words stored by Initialize and never read.
struct InitParam {
  uint32_t word0 = 0;
  uint32_t word1 = 0;
};

// The stored copy of an attribute that is not a view.
class AttrImpl : public Object {
 public:
  ~AttrImpl() override;
  char* name = nullptr;
  char* value = nullptr;
  int32_t nameCapacity = 0;
  int32_t valueCapacity = 0;
  int32_t nameLength = 0;
  int32_t valueLength = 0;
};

// An attribute: a view on an engine attribute (what GetAttribute returns) or an object
// with a stored copy of its own.
class Attr {
 public:
  Attr();
  explicit Attr(const kVroAttr* view) : view_(view) {}
  virtual ~Attr();
  Attr(const Attr&) = delete;
  Attr& operator=(const Attr&) = delete;

  int32_t Initialize();
  void Terminate();
  const char* GetName() const;
  int32_t GetNameLength() const;
  const char* GetValue() const;
  int32_t GetValueLength() const;
  int32_t setName(const char* bytes, int32_t length);
  int32_t setValue(const char* bytes, int32_t length);
  int32_t appendName(const char* bytes, int32_t length);
  int32_t appendValue(const char* bytes, int32_t length);

 private:
  friend class AttributeListImpl;
  static int32_t put(char*& buffer, int32_t& capacity, int32_t& length, const char* bytes, int32_t n, bool replace);

  const kVroAttr* view_ = nullptr;
  AttrImpl* impl_ = nullptr;
};

class AttributeListImpl : public Object {
 public:
  ~AttributeListImpl() override;
  // The view on one of the list's attributes, kept at its position; views stay where
  // they are while the list does not grow, so views handed out earlier remain valid.
  const Attr* view(const kVroAttr* attr);

  kVroAttrList* list = nullptr;
  bool reference = false;

 private:
  Attr* views_ = nullptr;
  int32_t viewCapacity_ = 0;
};

class AttributeList {
 public:
  AttributeList();
  explicit AttributeList(kVroAttrList* borrowed);
  virtual ~AttributeList();
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;

  int32_t Initialize();
  const Attr* GetAttribute(const char* name, int32_t length) const;
  const Attr* GetAttribute(int32_t index) const;
  int32_t GetLength() const;
  int32_t AddAttribute(const char* name, const char* value);
  void Clear();
  void Terminate();

 private:
  friend class SAX::SaxDocumentHnadlerAdapter;
  AttributeList(AttributeListImpl* impl, bool ownsImpl) : impl_(impl), ownsImpl_(ownsImpl) {}

  AttributeListImpl* impl_ = nullptr;
  bool ownsImpl_ = true;
};

namespace SAX {

class DocumentHandler {
 public:
  virtual ~DocumentHandler() = default;
  virtual int startDocument(void* userData) = 0;
  virtual int startElement(void* userData, const char* name, int nameLength, AttributeList& attributes) = 0;
  virtual int characters(void* userData, const char* text, int length) = 0;
  virtual int endElement(void* userData, const char* name, int nameLength) = 0;
  virtual int endDocument(void* userData) = 0;
  virtual int skippedText(void* userData, int kind, const char* text, int length) = 0;
  virtual int entityData(void* userData, int kind, const char* text, int length) = 0;
  virtual int dataType(void*, int, void*, int) { return 0; }
  virtual int fatalError(void* userData, int code) = 0;
  virtual int characters(void*, const char*, int, int) { return 0; }
};

// Passes the driver's callbacks to the user's handler.
class SaxDocumentHnadlerAdapter : public kVroXMLProcessor {
 public:
  explicit SaxDocumentHnadlerAdapter(DocumentHandler* handler) : handler_(handler) {}
  ~SaxDocumentHnadlerAdapter() override;
  int32_t startDocument(void* userData) override;
  int32_t startElement(void* userData, const char* name, int32_t nameLength, kVroAttrList& attrs) override;
  int32_t characters(void* userData, const char* text, int32_t length) override;
  int32_t endElement(void* userData, const char* name, int32_t nameLength) override;
  int32_t endDocument(void* userData) override;
  int32_t skippedText(void* userData, int32_t kind, const char* text, int32_t length) override;
  int32_t entityData(void* userData, int32_t kind, const char* text, int32_t length) override;
  int32_t dataType(void*, int32_t, void*, int32_t) override { return 0; }
  int32_t fatalError(void* userData, kVResult code) override;
  int32_t characters(void* userData, const char* text, int32_t length, int32_t position) override;

 private:
  DocumentHandler* handler_;
  AttributeListImpl* borrowed_ = nullptr;  // reused for every start tag
};

class ParserImpl : public Object {
 public:
  ParserImpl();
  ~ParserImpl() override;
  kVroXMLParser* driver = nullptr;
  InitParam param;
  SaxDocumentHnadlerAdapter* adapter = nullptr;
  // Adapters of suspended documents, by slot: they stay alive until the document is
  // resumed or the parser ends, whatever handler is set in between.
  SaxDocumentHnadlerAdapter* saved[kVroParser::kSlots] = {};
};

class Parser {
 public:
  Parser() = default;
  virtual ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  int Initialize(const InitParam* param = nullptr);
  void SetHandler(DocumentHandler* handler);
  int SetHandler2(DocumentHandler* handler);
  void SetUserData(void* userData);
  int Parse(const char* bytes, uint32_t length, bool final);
  int Reset();
  int SaveContext();
  int Resume(uint32_t slot);
  void SkipIgnorableWhiteSpace(bool on);
  void SetResolveEntity(bool on);
  void SetResolveAttributeEntity(bool on);
  // The most attributes a start tag may carry (0, the default: no limit); a tag with more
  // ends the parse as it is read, with the facade code of kTooManyAttributes.
  void SetMaxAttributes(int32_t count);
  int Terminate();
  bool isInitialized() const { return impl_ != nullptr; }

 private:
  void installHandler(DocumentHandler* handler, bool positions);

  ParserImpl* impl_ = nullptr;
};

}  // namespace SAX
}  // namespace tej::kVro
