/*
 * Wraps the tej::Xml library for the engine: one process-wide library setup, a document builder
 * and a chunk-fed parser. YraXml::init comes first, because builders and parsers made without
 * their own initializer borrow the shared one. They keep only a pointer to it, so they must be
 * gone before YraXml::term deletes it. Each one initializes its library object in the constructor
 * and terminates it in the destructor, and the calls between forward to that object and return its
 * result.
 */
#include "yra/yra_xml.h"

#include <new>

#include "yra/yra_heap.h"

namespace yra {
namespace {

// Memory of every document and parser the engine makes comes from the engine heap.
class DefaultXmlAllocator : public tej::Xml::MemAllocator {
 public:
  void* allocate(uint32_t size, void*) override { return YraHeap::malloc(size); }
  void deallocate(void* pointer, void*) override { YraHeap::free(pointer); }
};

// Keeps the initializer and its allocator in one heap object, so the allocator's address stays
// valid from init until term.
struct EngineXml {
  tej::Xml::Initializer initializer;
  DefaultXmlAllocator allocator;
};

EngineXml* g_xml = nullptr;

// A caller's own initializer wins; null falls back to the engine's, which is itself null before
// init and after term.
const tej::Xml::Initializer* orEngine(const tej::Xml::Initializer* initializer) {
  return initializer != nullptr ? initializer : YraXml::getInitializer();
}

}  // namespace

void YraXml::init() {
  if (g_xml != nullptr) return;
  // Created before the parameter is filled, since both the allocator and userData pointers point
  // into this object.
  g_xml = new EngineXml();
  tej::Xml::InitParameter parameter;
  parameter.allocator = &g_xml->allocator;
  parameter.userData = g_xml;
  g_xml->initializer.initialize(&parameter);
}

void YraXml::term() {
  if (g_xml == nullptr) return;
  // The library is terminated while the allocator it was given still exists; deleting first would
  // leave it a dangling pointer.
  g_xml->initializer.terminate();
  delete g_xml;
  // Back to null, so a second term does nothing and a later init starts afresh.
  g_xml = nullptr;
}

const tej::Xml::Initializer* YraXml::getInitializer() { return g_xml != nullptr ? &g_xml->initializer : nullptr; }

YraXmlDocBuilder::YraXmlDocBuilder(const tej::Xml::Initializer* initializer) : initializer_(orEngine(initializer)) {
  document_.initialize(initializer_);
}

YraXmlDocBuilder::~YraXmlDocBuilder() { document_.terminate(); }

tej::Xml::Dom::NodeId YraXmlDocBuilder::getDocRoot() const { return document_.getDocRoot(); }

tej::Xml::Dom::NodeId YraXmlDocBuilder::addElementChild(const tej::Xml::Dom::NodeId& parent,
                                                        const tej::Xml::String& name,
                                                        const tej::Xml::AttributeList* attributes,
                                                        const tej::Xml::String* text) {
  return document_.addElementChild(parent, &name, attributes, text);
}

tej::Xml::Dom::NodeId YraXmlDocBuilder::createElement(const tej::Xml::String& name,
                                                      const tej::Xml::AttributeList* attributes,
                                                      const tej::Xml::String* text) {
  return document_.createElement(&name, attributes, text);
}

tej::Xml::Dom::NodeId YraXmlDocBuilder::insertNode(const tej::Xml::Dom::NodeId& parent,
                                                   const tej::Xml::Dom::NodeId& node,
                                                   const tej::Xml::Dom::NodeId& reference) {
  // The library takes the reference node before the new one, the reverse of this method's own
  // order.
  return document_.insertNode(parent, reference, node);
}

int YraXmlDocBuilder::setAttribute(const tej::Xml::Dom::NodeId& node, const char* name,
                                   const tej::Xml::String& value) {
  return document_.setAttribute(node, name, &value);
}

int YraXmlDocBuilder::setText(const tej::Xml::Dom::NodeId& node, const tej::Xml::String& text) {
  return document_.setText(node, &text);
}

int YraXmlDocBuilder::serialize(tej::Xml::String& out) {
  tej::Xml::SerializeParameter parameter;
  parameter.words[0] = 1;
  return document_.serialize(&parameter, &out);
}

int YraXmlDocBuilder::getStatus() const { return document_.getStatus(); }

YraXmlParser::YraXmlParser(YraXmlDocumentHandler& handler, const tej::Xml::Initializer* initializer)
    : initializer_(orEngine(initializer)) {
  parser_.initialize(initializer_);
  // The handler is passed by address and never deleted here, so it stays the caller's and must
  // outlive the parsing.
  parser_.setDocumentHandler(&handler);
}

YraXmlParser::~YraXmlParser() { parser_.terminate(); }

int YraXmlParser::reset() { return parser_.reset(); }
void YraXmlParser::setResolveEntity(bool on) { parser_.setResolveEntity(on); }
void YraXmlParser::setSkipIgnorableWhiteSpace(bool on) { parser_.setSkipIgnorableWhiteSpace(on); }

int YraXmlParser::parse(const char* data, uint32_t length, bool final) {
  const tej::Xml::String chunk(data, length);
  return parser_.parse(&chunk, final);
}

}  // namespace yra
