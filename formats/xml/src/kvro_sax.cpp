// The engine's SAX facade: parser, handler adapter, attribute lists and attributes.
#include "xml/kvro_sax.h"

#include <cstring>
#include <new>

namespace tej::kVro {

namespace {

// Wraps the engine's parser and attribute types for callers who work with handler callbacks and
// facade result codes. Input goes from Parser::Parse into the driver, whose callbacks reach a
// SaxDocumentHnadlerAdapter; that forwards them to the user's DocumentHandler and lends it the
// attributes as an AttributeList. A Parser must be initialised before a handler is set, and
// Terminate discards the handler's adapter together with the driver. Memory comes from several
// pairs that must not be mixed: Malloc with Free, kVroMemAlloc with kVroMemFree, and new with
// delete for the adapters.
constexpr int32_t kAttrBuffer = 128;

// Gives null when Malloc fails, so the owner has to check its pointer. The object is built by
// placement new, which is why destroyWithHook and not delete must end it.
template <class T>
T* makeWithHook() {
  void* p = Malloc(sizeof(T));
  if (p == nullptr) return nullptr;
  return new (p) T();
}

template <class T>
void destroyWithHook(T* object) {
  // Owners whose allocation failed pass null here from their destructors.
  if (object == nullptr) return;
  object->~T();
  Free(object);
}

}  // namespace

// ---- attributes ----

AttrImpl::~AttrImpl() {
  // Attr::Terminate sets both pointers to null after freeing them, so this destructor does not
  // free the same buffers again when it runs afterwards.
  kVroMemFree(name);
  kVroMemFree(value);
}

Attr::Attr() { impl_ = makeWithHook<AttrImpl>(); }

Attr::~Attr() {
  Terminate();
  destroyWithHook(impl_);
}

// Starts over with two empty buffers; earlier ones are released first, so a repeated call does not
// leak them.
int32_t Attr::Initialize() {
  if (impl_ == nullptr) return kvro_code::kSaxNotInitialized;
  Terminate();
  impl_->name = static_cast<char*>(kVroMemAlloc(kAttrBuffer));
  impl_->value = static_cast<char*>(kVroMemAlloc(kAttrBuffer));
  if (impl_->name == nullptr || impl_->value == nullptr) {
    // One of the two allocations may have worked; Terminate releases it and leaves no half-built
    // state.
    Terminate();
    return kvro_code::kSaxNoMemory;
  }
  impl_->name[0] = impl_->value[0] = 0;
  impl_->nameCapacity = impl_->valueCapacity = kAttrBuffer;
  return kvro_code::kSaxOk;
}

void Attr::Terminate() {
  if (impl_ == nullptr) return;
  kVroMemFree(impl_->name);
  kVroMemFree(impl_->value);
  impl_->name = impl_->value = nullptr;
  impl_->nameCapacity = impl_->valueCapacity = impl_->nameLength = impl_->valueLength = 0;
}

const char* Attr::GetName() const {
  // A view reads straight from the engine's attribute and copies nothing, so its text lasts only
  // as long as that attribute does.
  if (view_ != nullptr) return reinterpret_cast<const char*>(view_->name());
  return impl_ != nullptr ? impl_->name : nullptr;
}
int32_t Attr::GetNameLength() const {
  if (view_ != nullptr) return view_->nameLength();
  return impl_ != nullptr ? impl_->nameLength : 0;
}
const char* Attr::GetValue() const {
  if (view_ != nullptr) return reinterpret_cast<const char*>(view_->value());
  return impl_ != nullptr ? impl_->value : nullptr;
}
int32_t Attr::GetValueLength() const {
  if (view_ != nullptr) return view_->valueLength();
  return impl_ != nullptr ? impl_->valueLength : 0;
}

// Buffers double until the text fits; setName and setValue add a terminating zero.
int32_t Attr::put(char*& buffer, int32_t& capacity, int32_t& length, const char* bytes, int32_t n, bool replace) {
  if (n < 0 || (bytes == nullptr && n > 0)) return kvro_code::kSaxUnknownError;
  int64_t used = replace ? 0 : length;
  // Replacing starts at offset 0 and needs one more byte for the zero: 128 bytes of text need 129
  // and move a 128-byte buffer to 256. Appending 200 bytes to 100 needs 300 and moves it to 512.
  // No zero is added then, so appended text has to be read by its length.
  int64_t need = used + n + (replace ? 1 : 0);
  // The limit keeps the doubling within 32 bits: capacities are 128 times a power of two, and the
  // largest one reachable from here is 1073741824.
  if (need > INT32_MAX / 2) return kvro_code::kSaxNoMemory;
  if (buffer == nullptr || need > capacity) {
    int64_t cap = capacity > 0 ? capacity : kAttrBuffer;
    while (cap < need) cap *= 2;
    // The old buffer stays until the new one exists, so running out of memory leaves the previous
    // text and length as they were.
    auto* fresh = static_cast<char*>(kVroMemAlloc(size_t(cap)));
    if (fresh == nullptr) return kvro_code::kSaxNoMemory;
    if (buffer != nullptr && used > 0) std::memcpy(fresh, buffer, size_t(used));
    // The caller's bytes must not point into this buffer: the old block is given back before they
    // are copied below.
    kVroMemFree(buffer);
    buffer = fresh;
    capacity = int32_t(cap);
  }
  if (n > 0) std::memcpy(buffer + used, bytes, size_t(n));
  length = int32_t(used + n);
  if (replace) buffer[length] = 0;
  return kvro_code::kSaxOk;
}

int32_t Attr::setName(const char* bytes, int32_t length) {
  // Views refuse all four writers, since their text belongs to the engine's attribute.
  if (impl_ == nullptr || view_ != nullptr) return kvro_code::kSaxNotInitialized;
  return put(impl_->name, impl_->nameCapacity, impl_->nameLength, bytes, length, true);
}
int32_t Attr::setValue(const char* bytes, int32_t length) {
  if (impl_ == nullptr || view_ != nullptr) return kvro_code::kSaxNotInitialized;
  return put(impl_->value, impl_->valueCapacity, impl_->valueLength, bytes, length, true);
}
int32_t Attr::appendName(const char* bytes, int32_t length) {
  if (impl_ == nullptr || view_ != nullptr) return kvro_code::kSaxNotInitialized;
  return put(impl_->name, impl_->nameCapacity, impl_->nameLength, bytes, length, false);
}
int32_t Attr::appendValue(const char* bytes, int32_t length) {
  if (impl_ == nullptr || view_ != nullptr) return kvro_code::kSaxNotInitialized;
  return put(impl_->value, impl_->valueCapacity, impl_->valueLength, bytes, length, false);
}

// ---- attribute lists ----

AttributeListImpl::~AttributeListImpl() {
  // The views were built by placement new in raw memory, and each slot up to viewCapacity_ holds a
  // live object, so the destructors have to be called by hand.
  for (int32_t i = 0; i < viewCapacity_; ++i) views_[i].~Attr();
  kVroMemFree(views_);
  // A borrowed list stays with its lender. An own list is still set here only if
  // AttributeList::Terminate has not already deleted it and cleared the pointer.
  if (!reference && list != nullptr) kVroAttrList::Delete(list);
}

// Finds the facade's Attr for an engine attribute, with one slot per position, so several
// attributes of a list can be held at once. The array grows to fit the whole list at the first
// request: 20 attributes take it from 0 to 32 slots, and later requests on the unchanged list move
// nothing. A list that outgrows the array replaces it, which ends the pointers returned before.
const Attr* AttributeListImpl::view(const kVroAttr* attr) {
  if (attr == nullptr || list == nullptr) return nullptr;
  int32_t length = list->Length();
  if (length > viewCapacity_) {
    int32_t fresh = viewCapacity_ == 0 ? 16 : viewCapacity_;
    while (fresh < length) fresh *= 2;
    auto* grown = static_cast<Attr*>(kVroMemAlloc(sizeof(Attr) * size_t(fresh)));
    if (grown == nullptr) return nullptr;
    // Slots past the list's length are constructed too, because the destructor and the next growth
    // destroy viewCapacity_ objects. The old links are not carried over; the requested slot is set
    // anew below.
    for (int32_t i = 0; i < fresh; ++i) new (&grown[i]) Attr(static_cast<const kVroAttr*>(nullptr));
    for (int32_t i = 0; i < viewCapacity_; ++i) views_[i].~Attr();
    kVroMemFree(views_);
    views_ = grown;
    viewCapacity_ = fresh;
  }
  int32_t position = attr->position();
  if (position < 0 || position >= length) return nullptr;
  views_[position].view_ = attr;
  return &views_[position];
}

AttributeList::AttributeList() {
  impl_ = makeWithHook<AttributeListImpl>();
  // A failed Create leaves the list null, a state the other methods check for.
  if (impl_ != nullptr) impl_->list = kVroAttrList::Create();
}

AttributeList::AttributeList(kVroAttrList* borrowed) {
  impl_ = makeWithHook<AttributeListImpl>();
  if (impl_ != nullptr) {
    impl_->list = borrowed;
    // Keeps Terminate and the destructor from deleting a list that the caller owns.
    impl_->reference = true;
  }
}

AttributeList::~AttributeList() {
  // The adapter builds a short-lived AttributeList around an implementation it keeps for itself;
  // without this test the first element would destroy it.
  if (ownsImpl_) {
    Terminate();
    destroyWithHook(impl_);
  }
}

// Empties the list for reuse but cannot bring it back: after Terminate the list is null and the
// result is kSaxNotInitialized.
int32_t AttributeList::Initialize() {
  if (impl_ == nullptr || impl_->list == nullptr) return kvro_code::kSaxNotInitialized;
  impl_->list->Clear();
  return kvro_code::kSaxOk;
}

const Attr* AttributeList::GetAttribute(const char* name, int32_t length) const {
  if (impl_ == nullptr || impl_->list == nullptr || length < 0) return nullptr;
  return impl_->view(impl_->list->GetAttribute(name, size_t(length)));
}

const Attr* AttributeList::GetAttribute(int32_t index) const {
  if (impl_ == nullptr || impl_->list == nullptr) return nullptr;
  return impl_->view(impl_->list->GetAttribute(index));
}

int32_t AttributeList::GetLength() const {
  return impl_ != nullptr && impl_->list != nullptr ? impl_->list->Length() : 0;
}

int32_t AttributeList::AddAttribute(const char* name, const char* value) {
  if (impl_ == nullptr || impl_->list == nullptr) return kvro_code::kSaxNotInitialized;
  return kVResultToResult_t(impl_->list->AddAttribute(name, value));
}

void AttributeList::Clear() {
  if (impl_ != nullptr && impl_->list != nullptr) impl_->list->Clear();
}

void AttributeList::Terminate() {
  if (impl_ == nullptr) return;
  if (!impl_->reference && impl_->list != nullptr) kVroAttrList::Delete(impl_->list);
  impl_->list = nullptr;
}

namespace SAX {

// ---- handler adapter ----

SaxDocumentHnadlerAdapter::~SaxDocumentHnadlerAdapter() { destroyWithHook(borrowed_); }

int32_t SaxDocumentHnadlerAdapter::startDocument(void* userData) { return handler_->startDocument(userData); }

// Lends the engine's attributes to the handler for the length of the call. One AttributeListImpl
// is made at the first element and kept until the adapter dies, so its array of views is reused
// from element to element.
int32_t SaxDocumentHnadlerAdapter::startElement(void* userData, const char* name, int32_t nameLength,
                                                kVroAttrList& attrs) {
  if (borrowed_ == nullptr) {
    borrowed_ = makeWithHook<AttributeListImpl>();
    // The driver's Sink turns a nonzero result into kCallbackFailed, so lack of memory here looks
    // like a refusal by the handler.
    if (borrowed_ == nullptr) return -1;
    borrowed_->reference = true;
  }
  borrowed_->list = &attrs;
  AttributeList list(borrowed_, false);
  int32_t r = handler_->startElement(userData, name, nameLength, list);
  // The attributes belong to the engine, so the link must not outlast the callback; a handler has
  // to copy what it wants to keep.
  borrowed_->list = nullptr;
  return r;
}

int32_t SaxDocumentHnadlerAdapter::characters(void* userData, const char* text, int32_t length) {
  return handler_->characters(userData, text, length);
}

int32_t SaxDocumentHnadlerAdapter::endElement(void* userData, const char* name, int32_t nameLength) {
  return handler_->endElement(userData, name, nameLength);
}

int32_t SaxDocumentHnadlerAdapter::endDocument(void* userData) { return handler_->endDocument(userData); }

int32_t SaxDocumentHnadlerAdapter::skippedText(void* userData, int32_t kind, const char* text, int32_t length) {
  return handler_->skippedText(userData, kind, text, length);
}

int32_t SaxDocumentHnadlerAdapter::entityData(void* userData, int32_t kind, const char* text, int32_t length) {
  return handler_->entityData(userData, kind, text, length);
}

int32_t SaxDocumentHnadlerAdapter::fatalError(void* userData, kVResult code) {
  return handler_->fatalError(userData, kVResultToResult_t(code));
}

int32_t SaxDocumentHnadlerAdapter::characters(void* userData, const char* text, int32_t length, int32_t position) {
  return handler_->characters(userData, text, length, position);
}

// ---- parser ----

ParserImpl::ParserImpl() {
  // A constructor cannot return a failure, so a failed allocation leaves driver null for
  // Parser::Initialize to find.
  void* p = kVroMemAlloc(sizeof(kVroXMLParser));
  if (p != nullptr) driver = new (p) kVroXMLParser();
}

ParserImpl::~ParserImpl() {
  // The driver goes first because it holds a plain pointer to the adapter deleted below.
  if (driver != nullptr) {
    driver->~kVroXMLParser();
    kVroMemFree(driver);
    driver = nullptr;
  }
  delete adapter;
  adapter = nullptr;
  // Documents that were suspended and not resumed still have their adapters here.
  for (auto*& a : saved) {
    delete a;
    a = nullptr;
  }
}

Parser::~Parser() {
  if (impl_ != nullptr) Terminate();
}

// Builds a fresh driver; a second call first ends the old one along with its handler and suspended
// documents. The setters do nothing while there is no driver, so they have to be called after this
// and again after each new Initialize.
int Parser::Initialize(const InitParam* param) {
  if (impl_ != nullptr) Terminate();
  int32_t r = IncrementInstanceCount();
  if (r < 0) {
    DecrementInstanceCount();
    return r;
  }
  impl_ = makeWithHook<ParserImpl>();
  if (impl_ == nullptr) {
    // Give the engine user back: this parser never became initialised.
    DecrementInstanceCount();
    return kvro_code::kSaxNoMemory;
  }
  // impl_ stays set on this path, so Terminate or the destructor still gives back the instance
  // count taken above.
  if (impl_->driver == nullptr) return kvro_code::kSaxNotInitialized;
  if (param != nullptr) impl_->param = *param;
  return kVResultToResult_t(impl_->driver->Initialize());
}

// Swaps the adapter and tells the driver at once, since it would otherwise keep a pointer to the
// deleted one. This must not run inside a callback, because the adapter being deleted would still
// be executing. If the new adapter cannot be allocated, the driver gets null, as it does for a
// null handler, and Parse then has no processor to report to.
void Parser::installHandler(DocumentHandler* handler, bool positions) {
  delete impl_->adapter;
  impl_->adapter = handler != nullptr ? new (std::nothrow) SaxDocumentHnadlerAdapter(handler) : nullptr;
  impl_->driver->setProcessor(impl_->adapter);
  impl_->driver->setPositionReporting(positions);
}

void Parser::SetHandler(DocumentHandler* handler) {
  if (impl_ == nullptr || impl_->driver == nullptr) return;
  installHandler(handler, false);
}

int Parser::SetHandler2(DocumentHandler* handler) {
  if (impl_ == nullptr) return kvro_code::kSaxOk;
  if (impl_->driver == nullptr) return kvro_code::kSaxNotInitialized;
  installHandler(handler, true);
  return kvro_code::kSaxOk;
}

void Parser::SetUserData(void* userData) {
  if (impl_ != nullptr && impl_->driver != nullptr) impl_->driver->setUserData(userData);
}

int Parser::Parse(const char* bytes, uint32_t length, bool final) {
  if (impl_ == nullptr || impl_->driver == nullptr) return kvro_code::kSaxNotInitialized;
  kVResult r = impl_->driver->Parse(bytes, length, final);
  return kVResultToResult_t(r);
}

int Parser::Reset() {
  if (impl_ == nullptr || impl_->driver == nullptr) return kvro_code::kSaxNotInitialized;
  return kVResultToResult_t(impl_->driver->Reset());
}

// Suspends the current document and returns its slot, or a negative number when the driver could
// not. The driver's saved state still points to the adapter, so the adapter moves to the same slot
// number instead of being deleted.
int Parser::SaveContext() {
  if (impl_ == nullptr || impl_->driver == nullptr) return -1;
  int32_t slot = impl_->driver->SaveContext();
  if (slot >= 0 && slot < kVroParser::kSlots) {
    // The suspended document keeps its adapter; the next document needs a new handler.
    delete impl_->saved[slot];
    impl_->saved[slot] = impl_->adapter;
    impl_->adapter = nullptr;
  }
  return slot;
}

int Parser::Resume(uint32_t slot) {
  if (impl_ == nullptr || impl_->driver == nullptr) return kvro_code::kSaxNotInitialized;
  // Just the low byte selects the slot, so 0x102 means slot 2. The driver rejects numbers from
  // kSlots upward and empty slots, and that check also guards the index into saved below.
  uint32_t index = slot & 0xFF;
  if (impl_->driver->Resume(index) != 0) return kvro_code::kSaxBadSlot;
  // The driver now points to the saved adapter, so the current one can go; the document it served
  // is given up.
  delete impl_->adapter;
  impl_->adapter = impl_->saved[index];
  impl_->saved[index] = nullptr;
  return kvro_code::kSaxOk;
}

void Parser::SkipIgnorableWhiteSpace(bool on) {
  if (impl_ != nullptr && impl_->driver != nullptr) impl_->driver->SkipIgnorableWhiteSpace(on);
}

void Parser::SetMaxAttributes(int32_t count) {
  if (impl_ != nullptr && impl_->driver != nullptr) impl_->driver->SetMaxAttributes(count);
}

void Parser::SetResolveEntity(bool on) {
  if (impl_ != nullptr && impl_->driver != nullptr) impl_->driver->SetResolveEntity(on);
}

void Parser::SetResolveAttributeEntity(bool on) {
  if (impl_ != nullptr && impl_->driver != nullptr) impl_->driver->SetResolveAttributeEntity(on);
}

int Parser::Terminate() {
  if (impl_ == nullptr) return kvro_code::kSaxNotInitialized;
  int32_t r = kvro_code::kSaxOk;
  // Destroy needs a living driver, so it comes before destroyWithHook, which ends the driver and
  // the adapters. Its code is kept as the result, and the instance count drops last, once that
  // memory has been returned.
  if (impl_->driver != nullptr) r = kVResultToResult_t(impl_->driver->Destroy());
  destroyWithHook(impl_);
  impl_ = nullptr;
  DecrementInstanceCount();
  return r;
}

}  // namespace SAX
}  // namespace tej::kVro
