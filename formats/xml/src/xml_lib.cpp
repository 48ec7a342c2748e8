// The XML library's set-up, memory, result codes, attribute objects and SAX parser.
#include <cstring>

#include "object_impl.h"
#include "xml/tej_xml.h"

namespace tej::Xml {

namespace {

// Stays 0 or 1: initialize refuses to start while it is 1, so one Initializer at a time can run in
// the process, whichever object made the call.
int32_t s_startedCount = 0;
// The hook given to the engine at start. Its memory comes from the starting Initializer's
// allocator, so terminate has to return it there while that allocator is still known.
MemAllocatorAdapter* s_adapter = nullptr;

}  // namespace

// ---- result codes ----

int32_t kVResultToResultType(int32_t code) {
  struct Row {
    kVResult engine;
    int32_t library;
  };
  // Two engine codes may share one library code: kBadCharacter and kIllegalToken both come out as
  // kIllegalToken. Rows pair names that need not agree, as with kReserved06 and kReserved05, so a
  // new engine code needs its own row or it is reported as kUnknown.
  static constexpr Row kTable[] = {
      {kvro_code::kOk, result::kOk},
      {kvro_code::kAlreadyInitialized, result::kAlreadyInitialized},
      {kvro_code::kMoreInput, result::kMoreInput},
      {kvro_code::kCallbackFailed, result::kCallbackStopped},
      {kvro_code::kNoMemory, result::kNoMemory},
      {kvro_code::kReserved01, result::kNotInitialized},
      {kvro_code::kInvalidArgument, result::kInvalidArgument},
      {kvro_code::kNotProvided, result::kNotProvided},
      {kvro_code::kReserved06, result::kReserved05},
      {kvro_code::kReserved07, result::kReserved06},
      {kvro_code::kReserved08, result::kReserved07},
      {kvro_code::kUnexpectedEnd, result::kUnexpectedEnd},
      {kvro_code::kBadReference, result::kBadReference},
      {kvro_code::kTagMismatch, result::kTagMismatch},
      {kvro_code::kIllegalToken, result::kIllegalToken},
      {kvro_code::kBadCharacter, result::kIllegalToken},
      {kvro_code::kBadDecimal, result::kBadDecimal},
      {kvro_code::kBadHex, result::kBadHex},
      {kvro_code::kGtExpected, result::kGtExpected},
      {kvro_code::kEqExpected, result::kEqExpected},
      {kvro_code::kEndInEntity, result::kEndInEntity},
      {kvro_code::kBadQuote, result::kBadQuote},
      {kvro_code::kEndInComment, result::kEndInComment},
      {kvro_code::kEndInCdata, result::kEndInCdata},
      {kvro_code::kEndInDoctype, result::kEndInDoctype},
      {kvro_code::kBadUtf8Width, result::kBadUtf8Width},
      {kvro_code::kNoProcessor, result::kNoProcessor},
      {kvro_code::kEndInPi, result::kEndInPi},
      {kvro_code::kSecondRoot, result::kSecondRoot},
      {kvro_code::kNoRoot, result::kNoRoot},
      {kvro_code::kDuplicateAttribute, result::kDuplicateAttribute},
      {kvro_code::kTooLong, result::kNoList},
      {kvro_code::kNodeNotFound, result::kNodeNotFound},
      {kvro_code::kReadOnly, result::kReadOnly},
      {kvro_code::kElementTableFull, result::kElementTableFull},
      {kvro_code::kAttributeTableFull, result::kAttributeTableFull},
      {kvro_code::kTooManyAttributes, result::kTooManyAttributes},
      {kvro_code::kNoEntityType, result::kNoEntityType},
      {kvro_code::kWrongNodeKind, result::kWrongNodeKind},
  };
  for (const Row& r : kTable) {
    if (code == r.engine) return r.library;
  }
  return result::kUnknown;
}

// ---- allocator ----

void* MemAllocatorAdapter::Malloc(size_t size, void* userData) {
  // The library's allocator takes a 32-bit size. Without this test a request for 4294967296 bytes
  // would be cut to 0 and could return a block far too small for the engine.
  if (size > UINT32_MAX) return nullptr;
  return allocator_->allocate(uint32_t(size), userData);
}

void MemAllocatorAdapter::Free(void* pointer, void* userData) {
  // Null is dropped here, so the caller's allocator never has to deal with it when the engine
  // frees nothing.
  if (pointer != nullptr) allocator_->deallocate(pointer, userData);
}

// ---- start and stop ----

int32_t Initializer::startedCount() { return s_startedCount; }

// Copies the caller's parameter block, then builds the adapter, and only then lets the engine
// allocate through it. Both blocks come from the caller's allocator. A non-null parameter_ marks
// this object as started, even when the engine's own start fails, so another initialize needs a
// terminate first.
int Initializer::initialize(const InitParameter* parameter) {
  if (parameter_ != nullptr) return result::kAlreadyInitialized;
  if (parameter == nullptr || parameter->allocator == nullptr) return result::kInvalidArgument;
  if (s_startedCount >= 1) return result::kAlreadyInitialized;
  MemAllocator* a = parameter->allocator;
  void* copy = a->allocate(uint32_t(sizeof(InitParameter)), parameter->userData);
  if (copy == nullptr) return result::kNoMemory;
  parameter_ = new (copy) InitParameter(*parameter);
  void* memory = a->allocate(uint32_t(sizeof(MemAllocatorAdapter)), parameter->userData);
  // The copy made above is the only thing to undo here: the engine has not yet been told about any
  // allocator.
  if (memory == nullptr) {
    parameter_ = nullptr;
    a->deallocate(copy, parameter->userData);
    return result::kNoMemory;
  }
  s_adapter = new (memory) MemAllocatorAdapter(a);
  tej::kVro::SetAllocator(s_adapter, parameter->userData);
  // The engine's start result goes to the caller as it is; after a failure the adapter
  // stays installed until terminate releases it.
  int32_t r = tej::kVro::IncrementInstanceCount();
  // Only a non-negative engine result counts as a start. After a failure the count stays 0 while
  // parameter_ stays set.
  if (r >= 0) s_startedCount = 1;
  return r;
}

// Undoes initialize in reverse: the engine stops first, while its allocator hook still works, then
// the adapter goes, and the parameter copy last.
int Initializer::terminate() {
  if (parameter_ == nullptr) return result::kNotInitialized;
  tej::kVro::DecrementInstanceCount();
  if (s_startedCount > 0) --s_startedCount;
  InitParameter* p = parameter_;
  // The allocator and its user data are read out first because p holds them and is itself freed
  // through them at the end.
  MemAllocator* a = p->allocator;
  void* userData = p->userData;
  if (s_adapter != nullptr) {
    // The engine's hook must not keep pointing at the adapter released here.
    if (tej::kVro::GetCurrentAllocator() == s_adapter) {
      tej::kVro::SetAllocator(nullptr, nullptr);
      tej::kVro::DestroyDefaultAllocator();
    }
    // The adapter was built by placement new, so its destructor is called by hand before the raw
    // memory goes back.
    s_adapter->~MemAllocatorAdapter();
    a->deallocate(s_adapter, userData);
    s_adapter = nullptr;
  }
  parameter_ = nullptr;
  a->deallocate(p, userData);
  return result::kOk;
}

Initializer::~Initializer() {
  if (parameter_ != nullptr) terminate();
}

// ---- texts ----

String::String(const char* text) : ptr(text), length(text != nullptr ? uint32_t(std::strlen(text)) : 0) {}
// Keeps the given pointer and measures the text once, so the text must outlive this object and
// keep its length. Null gives length 0 without reaching strlen.
SimpleData::SimpleData(const char* text) : ptr(text), length(text != nullptr ? uint32_t(std::strlen(text)) : 0) {}

// ---- objects ----

void* Object::allocate(uint32_t size) const {
  const InitParameter* p = getInitializerImpl();
  return p != nullptr ? p->allocator->allocate(size, p->userData) : nullptr;
}

// Does nothing for null or when the initializer has no parameters any more; cleanup code such as
// that in addAttribute relies on the null case.
void Object::deallocate(void* pointer) const {
  const InitParameter* p = getInitializerImpl();
  if (p != nullptr && pointer != nullptr) p->allocator->deallocate(pointer, p->userData);
}

void Object::destroy(Object* object) {
  if (object == nullptr) return;
  // Read before the destructor runs, because the way to the initializer is part of the object
  // being destroyed.
  const InitParameter* p = object->getInitializerImpl();
  // With several bases, the Object part may not sit at the address the allocator returned. The
  // cast finds the start of the complete object, and it must come before the destructor, while the
  // dynamic type is still intact.
  void* start = dynamic_cast<void*>(object);  // the whole object, whatever base this is
  object->~Object();
  // Without a started initializer the memory cannot be given back: the caller broke
  // the rule that objects end before their initializer.
  if (p != nullptr) p->allocator->deallocate(start, p->userData);
}

// ---- growable buffer ----

VarAllocBuffer::~VarAllocBuffer() { clear(); }

// Gives a fresh block and does not keep the old content. The old block is freed first, so when the
// new allocation fails the buffer is empty with capacity 0.
int VarAllocBuffer::reserve(uint32_t n) {
  if (getInitializerImpl() == nullptr) return result::kNotInitialized;
  deallocate(data_);
  data_ = nullptr;
  used_ = capacity_ = 0;
  data_ = static_cast<char*>(allocate(n));
  if (data_ == nullptr) return result::kNoMemory;
  capacity_ = n;
  return result::kOk;
}

// Never grows the buffer: reserve must have made room, including one byte for the zero if asked
// for. With capacity 8 and terminate set, 7 bytes fit and 8 are refused.
int VarAllocBuffer::copy(const void* bytes, uint32_t n, bool terminate) {
  if (data_ == nullptr) return result::kNotInitialized;
  // The sum is taken in 64 bits: in 32 bits, n = 4294967295 plus the zero would wrap to 0 and pass
  // the test.
  if (bytes == nullptr || uint64_t(n) + (terminate ? 1 : 0) > capacity_) return result::kInvalidArgument;
  // memmove allows the source to lie inside this same buffer.
  if (n > 0) std::memmove(data_, bytes, n);
  if (terminate) data_[n] = 0;
  // The terminating zero is not counted in used_.
  used_ = n;
  return result::kOk;
}

// Forgets the block in every case. If the initializer has stopped, the memory cannot be returned
// and the result says so, but the fields are still reset, so a later call finds nothing to free.
int VarAllocBuffer::clear() {
  int r = result::kOk;
  if (data_ != nullptr) {
    if (getInitializerImpl() == nullptr) {
      r = result::kNotInitialized;
    } else {
      deallocate(data_);
    }
  }
  data_ = nullptr;
  used_ = capacity_ = 0;
  return r;
}

// ---- attributes ----

Attr::~Attr() { terminate(); }

namespace {

// A copy of another attribute's object; null without memory.
AttrImpl* copyOf(const AttrImpl& other) {
  AttrImpl* impl = Object::create<AttrImpl>(other.initializer());
  // A half-made copy is destroyed, so callers see either a complete attribute or null.
  if (impl != nullptr && impl->copy(other) != result::kOk) {
    Object::destroy(impl);
    impl = nullptr;
  }
  return impl;
}

}  // namespace

// A constructor has no result code, so a failed copy shows only as a null impl_.
Attr::Attr(const Attr& other) {
  if (other.isAvailable()) impl_ = copyOf(*other.impl_);
}

Attr& Attr::operator=(const Attr& other) {
  // Without this test, assigning an attribute to itself would release the source before it is
  // copied.
  if (this == &other) return *this;
  terminate();
  if (other.isAvailable()) impl_ = copyOf(*other.impl_);
  return *this;
}

int Attr::initialize(const Initializer* initializer) {
  if (impl_ != nullptr) return result::kAlreadyInitialized;
  if (initializer == nullptr || !initializer->isStarted()) return result::kNotInitialized;
  return initializeImpl(initializer, impl_);
}

int Attr::terminate() { return terminateImpl(impl_); }

// The name comes with an explicit length, so callers should not count on a terminating zero. With
// no engine attribute the answer is a default String, not an error.
String Attr::getName() const {
  const kVroAttr* a = engine();
  if (a == nullptr) return String();
  return String(reinterpret_cast<const char*>(a->name()), uint32_t(a->nameLength()));
}

String Attr::getValue() const {
  const kVroAttr* a = engine();
  if (a == nullptr) return String();
  return String(reinterpret_cast<const char*>(a->value()), uint32_t(a->valueLength()));
}

int Attr::setName(const String& name) {
  // Tested before availability, so an empty name on an object that was never initialized gives
  // kInvalidArgument; addAttribute checks in the other order.
  if (name.empty()) return result::kInvalidArgument;
  if (!isAvailable()) return result::kNotInitialized;
  return kVResultToResultType(impl_->getImpl()->setName(name.ptr, name.length));
}

int Attr::setValue(const String& value) {
  // Empty values are refused here, although a list can hold them; attrFrom therefore sets its
  // values directly on the engine's attribute.
  if (value.empty()) return result::kInvalidArgument;
  if (!isAvailable()) return result::kNotInitialized;
  return kVResultToResultType(impl_->getImpl()->setValue(value.ptr, value.length));
}

AttributeListImpl::~AttributeListImpl() {
  // The reference flag decides ownership: a referenced list belongs to the engine or to another
  // object and must not be deleted here.
  if (list != nullptr && !reference) kVroAttrList::Delete(list);
  list = nullptr;
}

AttributeList::~AttributeList() {
  // startElement wraps the adapter's shared implementation object in a temporary list with
  // ownsImpl_ false; releasing it here would break the next start tag.
  if (ownsImpl_) terminate();
}

// A list that owns its engine list gets a deep copy. A reference copy shares the same engine list
// and is good only while that list exists. When memory runs out the copy has no engine list, or no
// implementation at all.
AttributeList::AttributeList(const AttributeList& other) {
  if (other.impl_ == nullptr) return;
  impl_ = Object::create<AttributeListImpl>(other.impl_->initializer());
  if (impl_ == nullptr || other.impl_->list == nullptr) return;
  if (other.impl_->reference) {
    impl_->list = other.impl_->list;
    impl_->reference = true;
    return;
  }
  void* memory = kVroMemAlloc(sizeof(kVroAttrList));
  if (memory == nullptr) return;
  auto* list = new (memory) kVroAttrList();
  if (list->Initialize(*other.impl_->list) != kvro_code::kOk) {
    // Initialize may have failed halfway, so the new list is deleted instead of being handed over
    // partly filled.
    kVroAttrList::Delete(list);
    return;
  }
  impl_->list = list;
}

int AttributeList::initialize(const Initializer* initializer) {
  if (impl_ != nullptr) return result::kAlreadyInitialized;
  if (initializer == nullptr || !initializer->isStarted()) return result::kNoMemory;
  impl_ = Object::create<AttributeListImpl>(initializer);
  if (impl_ == nullptr) return result::kNoMemory;
  impl_->list = kVroAttrList::Create();
  if (impl_->list == nullptr) {
    // Without an engine list the object goes back to its uninitialized state, so initialize can be
    // tried again.
    Object::destroy(impl_);
    impl_ = nullptr;
    return result::kNoMemory;
  }
  return result::kOk;
}

int AttributeList::terminate() {
  if (impl_ != nullptr) Object::destroy(impl_);
  impl_ = nullptr;
  return result::kOk;
}

uint32_t AttributeList::getLength() const { return isAvailable() ? uint32_t(impl_->list->Length()) : 0; }

// Builds a separate Attr on the list's initializer. A null engine attribute, which is how a failed
// lookup arrives here, gives an unavailable Attr, and so does any failure on the way.
Attr AttributeList::attrFrom(const kVroAttr* a) const {
  Attr out;
  if (a == nullptr) return out;
  if (out.initialize(impl_->initializer()) != result::kOk) return out;
  String name(reinterpret_cast<const char*>(a->name()), uint32_t(a->nameLength()));
  String value(reinterpret_cast<const char*>(a->value()), uint32_t(a->valueLength()));
  auto* engine = const_cast<kVroAttr*>(out.engine());
  if (engine->setName(name.ptr, name.length) != kvro_code::kOk ||
      engine->setValue(value.ptr != nullptr ? value.ptr : "", value.length) != kvro_code::kOk) {
    out.terminate();
  }
  return out;
}

Attr AttributeList::getAttribute(const String& name) const {
  if (!isAvailable() || name.empty()) return Attr();
  return attrFrom(impl_->list->GetAttribute(name.ptr, name.length));
}

Attr AttributeList::getAttribute(uint32_t index) const {
  // The range is checked while the index is still unsigned; 4294967295 would otherwise turn into
  // -1 in the cast below.
  if (!isAvailable() || index >= getLength()) return Attr();
  return attrFrom(impl_->list->GetAttribute(int32_t(index)));
}

int AttributeList::addAttribute(const String& name, const String& value) {
  if (!isAvailable()) return result::kNotInitialized;
  if (name.empty() || value.empty()) return result::kInvalidArgument;
  // Names are cut to 128 bytes; both texts are passed zero-terminated, so they are
  // copied when the byte at their length is not a zero.
  uint32_t nameLength = name.length > 128 ? 128 : name.length;
  // Both copies are made on every call, each with one byte more for the zero. A name of 130 bytes
  // is cut to 128 and takes a block of 129.
  void* nameCopy = impl_->allocate(nameLength + 1);
  void* valueCopy = impl_->allocate(value.length + 1);
  int r = result::kNoMemory;
  if (nameCopy != nullptr && valueCopy != nullptr) {
    std::memcpy(nameCopy, name.ptr, nameLength);
    static_cast<char*>(nameCopy)[nameLength] = 0;
    std::memcpy(valueCopy, value.ptr, value.length);
    static_cast<char*>(valueCopy)[value.length] = 0;
    r = kVResultToResultType(
        impl_->list->AddAttribute(static_cast<const char*>(nameCopy), static_cast<const char*>(valueCopy)));
  }
  // Reached on success and failure alike; if only one allocation worked, the null one is ignored
  // by deallocate.
  impl_->deallocate(nameCopy);
  impl_->deallocate(valueCopy);
  return r;
}

void AttributeList::clear() {
  if (isAvailable()) impl_->list->Clear();
}

// ---- SAX ----

namespace Sax {

SaxDocumentHnadlerAdapter::~SaxDocumentHnadlerAdapter() {
  // Frees only the wrapper: its reference flag keeps the engine's list out of the destructor.
  if (borrowed_ != nullptr) Object::destroy(borrowed_);
}

int32_t SaxDocumentHnadlerAdapter::startDocument(void* userData) { return handler_->startDocument(userData); }

// Lends the engine's list to the handler for the length of one callback. The strings and the list
// live on this stack frame, so a handler must copy what it wants to keep. The handler's result
// goes back to the engine unchanged.
int32_t SaxDocumentHnadlerAdapter::startElement(void* userData, const char* name, int32_t nameLength,
                                                kVroAttrList& attrs) {
  borrowed_->list = &attrs;
  AttributeList list(borrowed_, false);
  String n(name, uint32_t(nameLength));
  int32_t r = handler_->startElement(userData, &n, &list);
  // The engine's list is not ours after the callback, so the shared wrapper must not go on
  // pointing at it.
  borrowed_->list = nullptr;
  return r;
}

int32_t SaxDocumentHnadlerAdapter::characters(void* userData, const char* text, int32_t length) {
  String t(text, uint32_t(length));
  return handler_->characters(userData, &t);
}

int32_t SaxDocumentHnadlerAdapter::endElement(void* userData, const char* name, int32_t nameLength) {
  String n(name, uint32_t(nameLength));
  return handler_->endElement(userData, &n);
}

int32_t SaxDocumentHnadlerAdapter::endDocument(void* userData) { return handler_->endDocument(userData); }

int32_t SaxDocumentHnadlerAdapter::skippedText(void* userData, int32_t kind, const char* text, int32_t length) {
  String t(text, uint32_t(length));
  return handler_->skippedText(userData, kind, &t);
}

int32_t SaxDocumentHnadlerAdapter::entityData(void* userData, int32_t kind, const char* text, int32_t length) {
  String t(text, uint32_t(length));
  return handler_->entityData(userData, kind, &t);
}

int32_t SaxDocumentHnadlerAdapter::fatalError(void* userData, kVResult code) {
  // The one callback whose data is translated: handlers see library codes, as the callers of parse
  // do.
  return handler_->fatalError(userData, kVResultToResultType(code));
}

ParserImplCore::~ParserImplCore() {
  if (adapter != nullptr) Object::destroy(adapter);
  adapter = nullptr;
  if (driver != nullptr) {
    driver->Destroy();
    // The driver was made by placement new in memory from this object's allocator, so it is ended
    // by hand and freed through deallocate, which needs the initializer to be still running.
    driver->~kVroXMLParser();
    deallocate(driver);
    driver = nullptr;
  }
}

int ParserImplCore::SaveContext() { return driver != nullptr ? driver->SaveContext() : -1; }

// Only the low 8 bits of the slot are used, so 259 means slot 3. Any negative engine answer
// becomes kInvalidArgument.
int ParserImplCore::Resume(uint32_t slot) {
  if (driver == nullptr) return result::kNotInitialized;
  return driver->Resume(slot & 0xFF) < 0 ? result::kInvalidArgument : result::kOk;
}

// The driver stays in place even when its own Initialize fails. Parser::initialize uses this to
// tell missing memory, where driver is null, from an engine error.
int ParserImplCore::initialize() {
  void* memory = allocate(uint32_t(sizeof(kVroXMLParser)));
  if (memory == nullptr) return result::kNoMemory;
  driver = new (memory) kVroXMLParser();
  return kVResultToResultType(driver->Initialize());
}

Parser::~Parser() {
  if (record_ != nullptr) terminate();
}

// Stores record_ only once its core exists, so the other methods may use record_->core without
// testing it. If the driver exists but reports an error, the record is kept and the caller must
// terminate before trying again.
int Parser::initialize(const Initializer* initializer) {
  if (record_ != nullptr) return result::kAlreadyInitialized;
  const InitParameter* p = initializer != nullptr ? initializer->getParameter() : nullptr;
  if (p == nullptr) return result::kNotInitialized;
  void* memory = p->allocator->allocate(uint32_t(sizeof(Record)), p->userData);
  if (memory == nullptr) return result::kNoMemory;
  auto* record = new (memory) Record{initializer, nullptr};
  record->core = Object::create<ParserImplCore>(initializer);
  if (record->core == nullptr) {
    p->allocator->deallocate(memory, p->userData);
    return result::kNoMemory;
  }
  record_ = record;
  int r = record->core->initialize();
  if (record->core->driver == nullptr) {
    terminate();
    return result::kNoMemory;
  }
  return r;
}

// Replaces the adapter between engine and handler; null just removes it. Nothing is returned, and
// if memory runs out the driver is left without a processor.
void Parser::setDocumentHandler(DocumentHandler* handler) {
  if (record_ == nullptr || record_->core->driver == nullptr) return;
  ParserImplCore* core = record_->core;
  if (core->adapter != nullptr) Object::destroy(core->adapter);
  core->adapter = nullptr;
  core->driver->setProcessor(nullptr);
  if (handler == nullptr) return;
  core->adapter = Object::create<SaxDocumentHnadlerAdapter>(record_->initializer, handler);
  if (core->adapter == nullptr) return;
  // The list handed to every start tag borrows the engine's list; made once here.
  core->adapter->borrowed_ = Object::create<AttributeListImpl>(record_->initializer);
  // An adapter without this wrapper is not installed, because startElement writes through it
  // unchecked.
  if (core->adapter->borrowed_ == nullptr) {
    Object::destroy(core->adapter);
    core->adapter = nullptr;
    return;
  }
  core->adapter->borrowed_->reference = true;
  core->driver->setProcessor(core->adapter);
  // The adapter overrides only the characters callback without a position.
  core->driver->setPositionReporting(false);
}

void Parser::setUserData(void* userData) {
  if (record_ != nullptr && record_->core->driver != nullptr) record_->core->driver->setUserData(userData);
}

int Parser::parse(const String* chunk, bool final) {
  if (record_ == nullptr || record_->core->driver == nullptr) return result::kNotInitialized;
  // An empty chunk is refused even with final set, so the end cannot be announced on its own:
  // final has to come with the last bytes of text.
  if (chunk == nullptr || chunk->ptr == nullptr || chunk->length == 0) return result::kInvalidArgument;
  return kVResultToResultType(record_->core->driver->Parse(chunk->ptr, chunk->length, final));
}

int Parser::reset() {
  if (record_ == nullptr || record_->core->driver == nullptr) return result::kNotInitialized;
  return kVResultToResultType(record_->core->driver->Reset());
}

void Parser::setSkipIgnorableWhiteSpace(bool on) {
  if (record_ != nullptr && record_->core->driver != nullptr) record_->core->driver->SkipIgnorableWhiteSpace(on);
}

// One switch for two engine settings, entities in text and in attribute values, so they cannot
// differ through this class.
void Parser::setResolveEntity(bool on) {
  if (record_ == nullptr || record_->core->driver == nullptr) return;
  record_->core->driver->SetResolveEntity(on);
  record_->core->driver->SetResolveAttributeEntity(on);
}

// Clears record_ first, then reports the driver's Destroy result, not that of the later releases.
// The initializer is read through the record, so it must still exist at this point.
int Parser::terminate() {
  if (record_ == nullptr) return result::kNotInitialized;
  Record* record = record_;
  record_ = nullptr;
  const InitParameter* p = record->initializer->getParameter();
  int r = result::kOk;
  if (record->core != nullptr) {
    if (record->core->driver != nullptr) r = kVResultToResultType(record->core->driver->Destroy());
    Object::destroy(record->core);
  }
  if (p != nullptr) p->allocator->deallocate(record, p->userData);
  return r;
}

}  // namespace Sax
}  // namespace tej::Xml
