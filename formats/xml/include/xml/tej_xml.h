// tej::Xml: the public interface of the XML library over the engine kVro.
//
// This header holds what every part shares: starting and stopping the library
// (Initializer with its InitParameter), the allocator interface the caller implements
// (MemAllocator) and its adapter to the engine's allocator hook, the handle and
// implementation bases of the interface objects, the growable byte buffer, the text
// reference String, the translation of engine codes into the library's (xml/xml_errors.h);
// then the attribute objects (Attr, AttributeList) and the SAX parser (Sax::Parser with
// the caller's Sax::DocumentHandler). The document interface is in xml/tej_xml_dom.h.
//
// One initializer can be started per process at a time; every interface object is made
// with a started initializer, allocates through the caller's allocator, and must be
// terminated or destroyed before the initializer is terminated. No locks: the library
// is used by one thread at a time.
#pragma once

#include <cstdint>
#include <new>
#include <utility>

#include "xml/kvro_attr.h"
#include "xml/kvro_mem.h"
#include "xml/kvro_xml_parser.h"
#include "xml/xml_errors.h"

namespace tej::Xml {

// Translates an engine code (kVResult) into the library's code.
int32_t kVResultToResultType(int32_t engineCode);

// The allocator the caller implements.
class MemAllocator {
 public:
  MemAllocator() = default;
  virtual ~MemAllocator() = default;
  virtual void* allocate(uint32_t size, void* userData) = 0;
  virtual void deallocate(void* pointer, void* userData) = 0;
};

// Six words: the allocator, its user data, and four words kept but not read.
struct InitParameter {
  MemAllocator* allocator = nullptr;
  void* userData = nullptr;
  uint32_t reserved[4] = {0, 0, 0, 0};
};

// The engine's allocator hook over the caller's allocator.
class MemAllocatorAdapter : public tej::kVro::MemAllocator {
 public:
  explicit MemAllocatorAdapter(tej::Xml::MemAllocator* allocator) : allocator_(allocator) {}
  ~MemAllocatorAdapter() override = default;
  void* Malloc(size_t size, void* userData) override;
  void Free(void* pointer, void* userData) override;

 private:
  tej::Xml::MemAllocator* allocator_;
};

class Initializer {
 public:
  Initializer() = default;
  ~Initializer();
  Initializer(const Initializer&) = delete;
  Initializer& operator=(const Initializer&) = delete;

  // 0; the positive 0x00850003 when this or another initializer is started; 0x80850003
  // without a parameter or allocator; 0x80850001 when the caller's allocator has no room
  // for the parameter copy or the adapter; the engine's start result as the engine gives
  // it (0x80851000 when its memory manager cannot be had), after which the adapter stays
  // installed and no start is counted until terminate releases it.
  int initialize(const InitParameter* parameter);
  int terminate();
  // The library's copy of the parameter; null while this object has not started it.
  const InitParameter* getParameter() const { return parameter_; }
  bool isStarted() const { return parameter_ != nullptr; }

  static int32_t startedCount();

 private:
  InitParameter* parameter_ = nullptr;
};

// Text as pointer and length; never owns, copies or frees the text.
struct String {
  const char* ptr = nullptr;
  uint32_t length = 0;
  String() = default;
  String(const char* p, uint32_t n) : ptr(p), length(n) {}
  String(const char* text);  // NOLINT: zero-terminated text
  bool empty() const { return ptr == nullptr || length == 0; }
};

struct SimpleData {
  const char* ptr = nullptr;
  uint32_t length = 0;
  SimpleData() = default;
  SimpleData(const char* p, uint32_t n) : ptr(p), length(n) {}
  SimpleData(const char* text);  // NOLINT
};

// Base of every implementation object: remembers the initializer it was made with and
// allocates through that initializer's allocator.
class Object {
 public:
  explicit Object(const Initializer* initializer) : initializer_(initializer) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // The initializer's parameter copy; null without an initializer or when it is not started.
  const InitParameter* getInitializerImpl() const {
    return initializer_ != nullptr ? initializer_->getParameter() : nullptr;
  }
  const Initializer* initializer() const { return initializer_; }
  void* allocate(uint32_t size) const;
  void deallocate(void* pointer) const;

  // An object of type T from the initializer's allocator; null when there is no started
  // initializer or no memory.
  template <class T, class... Args>
  static T* create(const Initializer* initializer, Args&&... args) {
    const InitParameter* p = initializer != nullptr ? initializer->getParameter() : nullptr;
    if (p == nullptr) return nullptr;
    void* memory = p->allocator->allocate(uint32_t(sizeof(T)), p->userData);
    if (memory == nullptr) return nullptr;
    return new (memory) T(initializer, std::forward<Args>(args)...);
  }
  // Destroys an object made by create and gives its memory back.
  static void destroy(Object* object);

 protected:
  const Initializer* initializer_;
};

// Engine object management for the handles below.
template <class E>
struct EngineTraits;

// The handle-and-implementation base: the engine object (owned or borrowed), the last
// error and the reference flag.
template <class E>
class ImplBase : public Object {
 public:
  explicit ImplBase(const Initializer* initializer) : Object(initializer) {}
  ~ImplBase() override { release(); }

  int initialize() {
    if (impl_ == nullptr && initializeCore() != result::kOk) return result::kNoMemory;
    return kVResultToResultType(EngineTraits<E>::init(impl_));
  }
  int initializeCore() {
    if (impl_ != nullptr) return result::kAlreadyInitialized;
    void* memory = kVroMemAlloc(sizeof(E));
    if (memory == nullptr) return result::kNoMemory;
    impl_ = new (memory) E();
    reference_ = false;
    return result::kOk;
  }
  int terminate() {
    if (impl_ == nullptr) return result::kNotInitialized;
    release();
    return result::kOk;
  }
  void setReference(const ImplBase& other) { setReference(other.impl_); }
  void setReference(E* engine) {
    release();
    impl_ = engine;
    reference_ = true;
  }
  void set(E* engine) {
    release();
    impl_ = engine;
  }
  E* getImpl() const { return impl_; }
  E** getImplRef() { return &impl_; }
  bool isAvailable() const { return impl_ != nullptr; }
  bool isReference() const { return reference_; }
  void setLastError(int32_t code) { lastError_ = code; }
  int32_t getLastError() const { return lastError_; }

 protected:
  void release() {
    if (impl_ != nullptr && !reference_) {
      EngineTraits<E>::destroy(impl_);
      impl_->~E();
      kVroMemFree(impl_);
    }
    impl_ = nullptr;
  }

  E* impl_ = nullptr;
  int32_t lastError_ = 0;
  bool reference_ = false;
};

template <class E>
class ImplBaseCopyable : public ImplBase<E> {
 public:
  explicit ImplBaseCopyable(const Initializer* initializer) : ImplBase<E>(initializer) {}
  int copy(const ImplBase<E>& other) { return copy(other.getImpl()); }
  int copy(const E* other) {
    this->release();
    if (other == nullptr) return result::kNotInitialized;
    void* memory = kVroMemAlloc(sizeof(E));
    if (memory == nullptr) return result::kNoMemory;
    this->impl_ = new (memory) E();
    this->reference_ = false;
    int32_t r = EngineTraits<E>::copyInit(this->impl_, *other);
    return kVResultToResultType(r);
  }
};

template <>
struct EngineTraits<kVroAttr> {
  static int32_t init(kVroAttr* a) { return a->Initialize(); }
  static void destroy(kVroAttr* a) { a->Destroy(); }
  static int32_t copyInit(kVroAttr* a, const kVroAttr& other) { return a->Initialize(other); }
};

// A growable byte buffer from the initializer's allocator.
class VarAllocBuffer : public Object {
 public:
  explicit VarAllocBuffer(const Initializer* initializer) : Object(initializer) {}
  ~VarAllocBuffer() override;
  int reserve(uint32_t n);
  int copy(const void* bytes, uint32_t n, bool terminate);
  int copyStr(const char* text, uint32_t n) { return copy(text, n, true); }
  int copyStr(const String& text) { return copy(text.ptr, text.length, true); }
  int clear();
  int terminate() { return clear(); }
  char* data() const { return data_; }
  uint32_t size() const { return used_; }
  uint32_t capacity() const { return capacity_; }

 private:
  char* data_ = nullptr;
  uint32_t used_ = 0;
  uint32_t capacity_ = 0;
};

namespace Sax {
class SaxDocumentHnadlerAdapter;
}  // namespace Sax

// ---- attributes ----

class AttrImpl : public ImplBaseCopyable<kVroAttr> {
 public:
  explicit AttrImpl(const Initializer* initializer) : ImplBaseCopyable<kVroAttr>(initializer) {}
};

class Attr {
 public:
  Attr() = default;
  ~Attr();
  Attr(const Attr& other);
  Attr& operator=(const Attr& other);

  int initialize(const Initializer* initializer);
  int terminate();
  String getName() const;
  String getValue() const;
  int setName(const String& name);
  int setValue(const String& value);
  bool isAvailable() const { return impl_ != nullptr && impl_->isAvailable(); }
  const kVroAttr* engine() const { return impl_ != nullptr ? impl_->getImpl() : nullptr; }

 private:
  AttrImpl* impl_ = nullptr;
};

class AttributeListImpl : public Object {
 public:
  explicit AttributeListImpl(const Initializer* initializer) : Object(initializer) {}
  ~AttributeListImpl() override;
  kVroAttrList* list = nullptr;
  bool reference = false;
};

class AttributeList {
 public:
  AttributeList() = default;
  ~AttributeList();
  AttributeList(const AttributeList& other);
  AttributeList& operator=(const AttributeList&) = delete;

  int initialize(const Initializer* initializer);
  int terminate();
  uint32_t getLength() const;
  Attr getAttribute(const String& name) const;
  Attr getAttribute(uint32_t index) const;
  int addAttribute(const String& name, const String& value);
  void clear();
  bool isAvailable() const { return impl_ != nullptr && impl_->list != nullptr; }
  // The engine list (null without one).
  const kVroAttrList* engine() const { return impl_ != nullptr ? impl_->list : nullptr; }

 private:
  friend class Sax::SaxDocumentHnadlerAdapter;
  AttributeList(AttributeListImpl* impl, bool owns) : impl_(impl), ownsImpl_(owns) {}
  Attr attrFrom(const kVroAttr* attr) const;
  AttributeListImpl* impl_ = nullptr;
  bool ownsImpl_ = true;
};

// ---- SAX ----

namespace Sax {

class DocumentHandler {
 public:
  virtual ~DocumentHandler() = default;
  virtual int startDocument(void* userData) = 0;
  virtual int startElement(void* userData, const String* name, const AttributeList* attributes) = 0;
  virtual int characters(void* userData, const String* text) = 0;
  virtual int endElement(void* userData, const String* name) = 0;
  virtual int endDocument(void* userData) = 0;
  virtual int skippedText(void* userData, int kind, const String* text) = 0;
  virtual int entityData(void* userData, int kind, const String* text) = 0;
  virtual int fatalError(void* userData, int code) = 0;
};

class SaxDocumentHnadlerAdapter : public kVroXMLProcessor, public Object {
 public:
  SaxDocumentHnadlerAdapter(const Initializer* initializer, DocumentHandler* handler)
      : Object(initializer), handler_(handler) {}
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
  int32_t characters(void*, const char*, int32_t, int32_t) override { return 0; }

 private:
  friend class Parser;
  DocumentHandler* handler_;
  AttributeListImpl* borrowed_ = nullptr;  // lent to the handler at every start tag
};

class ParserImplCore : public Object {
 public:
  explicit ParserImplCore(const Initializer* initializer) : Object(initializer) {}
  ~ParserImplCore() override;
  int initialize();
  int SaveContext();
  int Resume(uint32_t slot);

  kVroXMLParser* driver = nullptr;
  SaxDocumentHnadlerAdapter* adapter = nullptr;
};

class Parser {
 public:
  Parser() = default;
  virtual ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  int initialize(const Initializer* initializer);
  void setDocumentHandler(DocumentHandler* handler);
  void setUserData(void* userData);
  int parse(const String* chunk, bool final);
  int reset();
  void setSkipIgnorableWhiteSpace(bool on);
  void setResolveEntity(bool on);
  int terminate();
  bool isInitialized() const { return record_ != nullptr; }

 private:
  struct Record {
    const Initializer* initializer;
    ParserImplCore* core;
  };
  Record* record_ = nullptr;
};

}  // namespace Sax
}  // namespace tej::Xml
