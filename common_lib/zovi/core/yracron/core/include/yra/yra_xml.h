// The engine's use of the XML library: one start of the library whose memory comes
// from the engine heap, a document builder and a SAX parser over it.
#pragma once

#include <cstdint>

#include "xml/tej_xml.h"
#include "xml/tej_xml_dom.h"

namespace yra {

class YraXml {
 public:
  // Starts the library for the engine once; a second call does nothing.
  static void init();
  // Stops it and frees the engine's initializer; documents and parsers go first.
  static void term();
  // The engine's initializer, null while not started.
  static const tej::Xml::Initializer* getInitializer();
};

class YraXmlDocBuilder {
 public:
  // A null initializer means the engine's.
  explicit YraXmlDocBuilder(const tej::Xml::Initializer* initializer = nullptr);
  ~YraXmlDocBuilder();
  YraXmlDocBuilder(const YraXmlDocBuilder&) = delete;
  YraXmlDocBuilder& operator=(const YraXmlDocBuilder&) = delete;

  tej::Xml::Dom::NodeId getDocRoot() const;
  tej::Xml::Dom::NodeId addElementChild(const tej::Xml::Dom::NodeId& parent, const tej::Xml::String& name,
                                        const tej::Xml::AttributeList* attributes, const tej::Xml::String* text);
  tej::Xml::Dom::NodeId createElement(const tej::Xml::String& name, const tej::Xml::AttributeList* attributes,
                                      const tej::Xml::String* text);
  tej::Xml::Dom::NodeId insertNode(const tej::Xml::Dom::NodeId& parent, const tej::Xml::Dom::NodeId& node,
                                   const tej::Xml::Dom::NodeId& reference);
  int setAttribute(const tej::Xml::Dom::NodeId& node, const char* name, const tej::Xml::String& value);
  int setText(const tej::Xml::Dom::NodeId& node, const tej::Xml::String& text);
  // Writes the document with the XML declaration first.
  int serialize(tej::Xml::String& out);
  int getStatus() const;

 private:
  tej::Xml::Dom::Document document_;
  const tej::Xml::Initializer* initializer_;
};

using YraXmlDocumentHandler = tej::Xml::Sax::DocumentHandler;

class YraXmlParser {
 public:
  // The handler must outlive the parser; a null initializer means the engine's.
  explicit YraXmlParser(YraXmlDocumentHandler& handler, const tej::Xml::Initializer* initializer = nullptr);
  ~YraXmlParser();
  YraXmlParser(const YraXmlParser&) = delete;
  YraXmlParser& operator=(const YraXmlParser&) = delete;

  int reset();
  void setResolveEntity(bool on);
  void setSkipIgnorableWhiteSpace(bool on);
  int parse(const char* data, uint32_t length, bool final);

 private:
  tej::Xml::Sax::Parser parser_;
  const tej::Xml::Initializer* initializer_;
};

}  // namespace yra
