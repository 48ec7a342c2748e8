// The XML-to-document builder and its entry points for a whole text.
#include "xml/kvro_xml_to_d.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "host/path.h"
#include "kvro_parser_scan.h"

// ---- element context ----

kVResult kVroElementContext::Initialize() {
  // Empties the stack but says nothing to the caller about old entries, so run it only when the
  // stored parents are no longer needed.
  nodes_.clear();
  depth_ = 0;
  return kvro_code::kOk;
}

kVResult kVroElementContext::push(uint32_t node) {
  // Grows only when every slot is in use. A failed grow returns before depth_ moves, so depth_
  // still equals the number of stored parents.
  if (depth_ == nodes_.capacity && !nodes_.grow()) return kvro_code::kNoMemory;
  nodes_[depth_++] = node;
  return kvro_code::kOk;
}

// An empty stack gives 0, the value the builder uses for "no node", instead of reading below index
// 0.
uint32_t kVroElementContext::pop() { return depth_ > 0 ? nodes_[--depth_] : 0; }

void kVroElementContext::Destroy() {
  nodes_.release();
  depth_ = 0;
}

kVroElementContext* kVroElementContext::Create() {
  void* p = kVroMemAlloc(sizeof(kVroElementContext));
  if (p == nullptr) return nullptr;
  // The object is constructed in memory from kVroMemAlloc(), so it has to go back through Delete()
  // and kVroMemFree(), not through a delete expression.
  auto* c = new (p) kVroElementContext();
  if (c->Initialize() != kvro_code::kOk) {
    kVroMemFree(p);
    return nullptr;
  }
  return c;
}

void kVroElementContext::Delete(kVroElementContext* context) {
  if (context == nullptr) return;
  context->Destroy();
  kVroMemFree(context);
}

// ---- builder ----

// Turns complete tokens into append operations on the document.
struct kVroXMLToD::Sink {
  static constexpr bool kEmptyElementIsEndTag = true;
  kVroXMLToD& b;

  // Picks the code for an append that returned nothing useful. If the document recorded no
  // negative error, or recorded kTooLong, the answer is kNoMemory, so a failed append is never
  // passed on as success.
  kVResult failure() const {
    kVResult e = b.doc_->lastError();
    return e < 0 && e != kvro_code::kTooLong ? e : kvro_code::kNoMemory;
  }

  // The last argument is ignored, so an element without content also needs an endElement() call;
  // otherwise its parent would stay on the stack and later nodes would land inside it.
  kVResult startElement(const uint8_t* name, int32_t length, kVroAttrList* attrs, bool) {
    b.currentText_ = 0;
    uint32_t e = b.doc_->addElement(b.current_, name, uint32_t(length), attrs);
    if (e == 0) return failure();
    // The parent is pushed before current_ moves to the new element, because endElement() pops
    // exactly this value to return to it.
    if (b.context_->push(b.current_) != kvro_code::kOk) return kvro_code::kNoMemory;
    b.current_ = e;
    return kvro_code::kOk;
  }

  kVResult endElement(const uint8_t*, int32_t) {
    b.currentText_ = 0;
    if (b.doc_->updateAttribute() != kvro_code::kOk) return kvro_code::kNoMemory;
    b.current_ = b.context_->pop();
    return kvro_code::kOk;
  }

  // Joins consecutive pieces into one text node. currentText_ holds the entry index plus one, so 0
  // can mean "no open text": handle 5 appends to entry 4. The length is checked before it is
  // narrowed to uint32_t.
  kVResult text(const uint8_t* text, size_t length) {
    // Node 1 is treated as the document level. Text there is dropped without an error, so white
    // space around the root element does not stop the parse.
    if (length == 0 || b.current_ == 1) return kvro_code::kOk;
    if (length > kVroDoc::kMaxCharTable) return kvro_code::kTooLong;
    if (b.currentText_ != 0) {
      kVResult r = b.doc_->appendText(b.currentText_ - 1, text, uint32_t(length));
      return r == kvro_code::kOk ? r : failure();
    }
    b.currentText_ = b.doc_->addTextNode(b.current_, text, uint32_t(length));
    return b.currentText_ != 0 ? kvro_code::kOk : failure();
  }

  kVResult characters(const uint8_t* piece, size_t length, uint64_t) { return text(piece, length); }

  // The lowest bit of kind marks the last piece of a section and the other bits give its type:
  // kind 5 means type 4, last piece. Until that piece arrives, pendingText_ holds the entry being
  // filled, as index plus one.
  kVResult skippedText(int32_t kind, const uint8_t* piece, size_t length) {
    // Cleared before the early returns below, so even a dropped comment splits text: "a", a
    // comment, then "b" give two text nodes.
    b.currentText_ = 0;
    bool last = (kind & 1) != 0;
    int32_t base = kind & ~1;
    if (base == kVroSkippedCommentPart) return kvro_code::kOk;
    if (b.skipMarkup_) return kvro_code::kOk;
    if (length > kVroDoc::kMaxCharTable) return kvro_code::kTooLong;
    // An open entry takes the piece whatever its type, so the pieces of one section must arrive
    // without another section in between.
    if (b.pendingText_ != 0) {
      if (b.doc_->appendText(b.pendingText_ - 1, piece, uint32_t(length)) != kvro_code::kOk) return failure();
    } else if (base == kVroSkippedDoctypePart) {
      b.pendingText_ = b.doc_->addSkippedNode(piece, uint32_t(length), kVroKindDoctype);
    } else if (base == kVroSkippedPIPart) {
      b.pendingText_ = b.current_ == 1 ? b.doc_->addSkippedNode(piece, uint32_t(length), kVroKindPI)
                                       : b.doc_->addSkippedNode(b.current_, piece, uint32_t(length), kVroKindPI, -1);
    } else {
      b.pendingText_ = b.doc_->addSkippedNode(b.current_, piece, uint32_t(length), kVroKindCdata, -1);
    }
    if (b.pendingText_ == 0) return failure();
    if (last) {
      if (base == kVroSkippedCdataPart) {
        // The stored text of a CDATA section ends before its "]]>", wherever the chunks
        // cut the terminator.
        uint32_t entry = b.pendingText_ - 1;
        uint32_t stored = 0;
        const char* t = b.doc_->entryText(entry, &stored);
        // The check runs on the joined text, not on the last piece: "ab]" followed by "]>" is
        // stored as 5 bytes and cut to 2, leaving "ab".
        if (t != nullptr && stored >= 3 && std::memcmp(t + stored - 3, "]]>", 3) == 0) {
          b.doc_->truncateText(entry, stored - 3);
        }
      }
      // Without this the next section would be appended to the one that has just ended.
      b.pendingText_ = 0;
    }
    return kvro_code::kOk;
  }

  // A built-in entity joins the open text as a single character; other references become nodes of
  // their own, and one with an empty name is dropped. The open text ends in each case: "a", the lt
  // entity and "b" give the nodes "a<" and "b".
  kVResult reference(int32_t type, const uint8_t* name, int32_t length, uint64_t, uint64_t) {
    kVResult r = kvro_code::kOk;
    if (type <= kVroEntityApos) {
      const uint8_t one = uint8_t(kVroEntityInstance[type]);
      r = text(&one, 1);
    } else if (length > 0) {
      if (b.doc_->addSkippedNode(b.current_, name, uint32_t(length), kVroKindEntity, type) == 0) r = failure();
    }
    b.currentText_ = 0;
    return r;
  }

  void unresolvedReference(const uint8_t*, int32_t) {}

  void fatalError(kVResult code) {
    if (b.doc_ != nullptr) b.doc_->setLastError(code);
  }
};

// Overwrites doc_ and context_ without releasing them, so it belongs before the first parse, not
// on a builder that already holds a document.
kVResult kVroXMLToD::Initialize() {
  skipMarkup_ = false;
  doc_ = nullptr;
  current_ = 0;
  pendingText_ = currentText_ = 0;
  pendingKind_ = 0;
  context_ = nullptr;
  // The document takes at most this many attributes per element: a tag with more is
  // refused while it is read, not once all of them are collected.
  SetMaxAttributes(kVroDoc::kMaxAttributes);
  return kVroParser::Initialize();
}

// Clears both pointers after the release, so running it again, as Reset() followed by Destroy()
// does, frees nothing twice.
void kVroXMLToD::dropState() {
  kVroDoc::Delete(doc_);
  doc_ = nullptr;
  kVroElementContext::Delete(context_);
  context_ = nullptr;
  current_ = pendingText_ = currentText_ = 0;
}

kVResult kVroXMLToD::Destroy() {
  // Each slot filled by SaveContext() owns a document and an element stack. They are kept as plain
  // pointers, so they are cast back to their types and deleted here.
  for (int32_t i = 0; i < kSlots; ++i) {
    kVroThreadContextId* saved = slot(i);
    if (saved == nullptr) continue;
    kVroDoc::Delete(static_cast<kVroDoc*>(saved->owner[0]));
    kVroElementContext::Delete(static_cast<kVroElementContext*>(saved->owner[1]));
    saved->owner[0] = saved->owner[1] = nullptr;
  }
  kVroParser::Destroy();
  dropState();
  return kvro_code::kOk;
}

kVResult kVroXMLToD::Reset() {
  kVResult r = kVroParser::Reset();
  pendingText_ = currentText_ = 0;
  // The old document goes even when the base reset failed, so no caller can continue on a
  // half-reset builder.
  dropState();
  if (r != kvro_code::kOk) return r;
  doc_ = kVroDoc::Create(false);
  context_ = kVroElementContext::Create();
  // If just one of the two allocations worked, dropState() releases that one.
  if (doc_ == nullptr || context_ == nullptr) {
    dropState();
    return kvro_code::kNoMemory;
  }
  current_ = uint32_t(doc_->GetDocRoot());
  return kvro_code::kOk;
}

// Passes ownership to the caller. With doc_ cleared, a later Destroy() or Reset() cannot delete
// the document.
kVroDoc* kVroXMLToD::takeDocument() {
  kVroDoc* d = doc_;
  doc_ = nullptr;
  return d;
}

void kVroXMLToD::reportError(kVResult code) {
  ctx_.error = code;
  ctx_.tokenOpen = false;
  if (doc_ != nullptr) doc_->setLastError(code);
}

// Adds text at the current position by the same path as parsed text, so it joins an open text node
// and is dropped at document level.
kVResult kVroXMLToD::processCharData(const uint8_t* text, size_t length) {
  if (doc_ == nullptr) return kvro_code::kInvalidArgument;
  Sink sink{*this};
  return sink.text(text, length);
}

kVResult kVroXMLToD::Parse(const void* bytes, size_t length, bool final) {
  // Only a parse that stopped for more input is continued. In any other state Reset() discards the
  // document held so far and starts a new one.
  if (ctx_.error == kvro_code::kMoreInput && doc_ != nullptr) {
    ctx_.error = kvro_code::kOk;
  } else {
    kVResult r = Reset();
    if (r != kvro_code::kOk) return r;
  }
  // Null with length 0 counts as an empty chunk, which lets a caller end the text with a final
  // call that brings no bytes.
  if (bytes == nullptr) {
    if (length > 0) {
      reportError(kvro_code::kInvalidArgument);
      return kvro_code::kInvalidArgument;
    }
    bytes = "";
  }
  bool bomOk = setInput(static_cast<const uint8_t*>(bytes), length, final);
  ctx_.documentStarted = true;
  if (!bomOk) {
    reportError(kvro_code::kIllegalToken);
    return kvro_code::kIllegalToken;
  }
  Sink sink{*this};
  kVResult r = scanXML(sink);
  if (r == kvro_code::kMoreInput) {
    // Counts the bytes of finished chunks: after chunks of 100 and 40 bytes it has grown by 140.
    ctx_.chunkOffset += length;
    return r;
  }
  if (r != kvro_code::kOk) {
    reportError(r);
    return r;
  }
  // A missing root is an error only once the last chunk is in; before that it may still follow.
  if (final && !ctx_.rootSeen) {
    reportError(kvro_code::kNoRoot);
    return kvro_code::kNoRoot;
  }
  if (final && doc_->updateAttribute() != kvro_code::kOk) {
    reportError(kvro_code::kNoMemory);
    return kvro_code::kNoMemory;
  }
  if (final) doc_->setLastError(kvro_code::kOk);
  return kvro_code::kOk;
}

// Moves the parse in progress into a free slot and leaves the builder with a new, empty document.
// Returns the slot index, -1 if no slot is free, or -2 if saving or the reset fails.
int32_t kVroXMLToD::SaveContext() {
  int32_t index = freeSlot();
  if (index < 0) return -1;
  kVroThreadContextId* saved = saveContext(index);
  if (saved == nullptr) return -2;
  saved->owner[0] = doc_;
  saved->owner[1] = context_;
  saved->owner[2] = reinterpret_cast<void*>(uintptr_t(current_));
  saved->owner[3] = reinterpret_cast<void*>(uintptr_t(pendingText_));
  saved->owner[4] = reinterpret_cast<void*>(uintptr_t(currentText_));
  saved->ownerValue = uint64_t(uint32_t(pendingKind_));
  // The slot owns both objects now. They must be cleared before Reset(), whose dropState() would
  // otherwise delete what was just saved.
  doc_ = nullptr;
  context_ = nullptr;
  current_ = pendingText_ = currentText_ = 0;
  if (Reset() != kvro_code::kOk) return -2;
  return index;
}

int32_t kVroXMLToD::Resume(uint32_t index) {
  // The index is unsigned, so a -1 from SaveContext() arrives as 4294967295 and is refused here.
  if (index >= uint32_t(kSlots)) return -1;
  kVroThreadContextId* saved = slot(int32_t(index));
  if (saved == nullptr) return -1;
  // The document being built at this moment is discarded, not exchanged with the saved one.
  dropState();
  restore(int32_t(index));
  doc_ = static_cast<kVroDoc*>(saved->owner[0]);
  context_ = static_cast<kVroElementContext*>(saved->owner[1]);
  current_ = uint32_t(reinterpret_cast<uintptr_t>(saved->owner[2]));
  pendingText_ = uint32_t(reinterpret_cast<uintptr_t>(saved->owner[3]));
  currentText_ = uint32_t(reinterpret_cast<uintptr_t>(saved->owner[4]));
  pendingKind_ = int32_t(saved->ownerValue);
  // The builder owns the objects again, so the slot forgets them before it is released; Destroy()
  // would otherwise delete them a second time.
  saved->owner[0] = saved->owner[1] = nullptr;
  releaseSlot(int32_t(index));
  return 0;
}

// ---- whole texts ----

kVResult kVUtils::GetDocumentFromBuffer(const void* text, size_t length, kVroDoc** out) {
  if (text == nullptr || out == nullptr) return kvro_code::kInvalidArgument;
  *out = nullptr;
  void* p = kVroMemAlloc(sizeof(kVroXMLToD));
  if (p == nullptr) return kvro_code::kNoMemory;
  auto* builder = new (p) kVroXMLToD();
  kVResult r = builder->Initialize();
  // References are resolved, so that the document holds the characters themselves and
  // the serializer, which escapes what it writes, gives the same text back.
  builder->SetResolveEntity(true);
  builder->SetResolveAttributeEntity(true);
  if (r == kvro_code::kOk) r = builder->Parse(text, length, true);
  // The document is taken out before Destroy(), which deletes whatever the builder still holds.
  if (r == kvro_code::kOk) *out = builder->takeDocument();
  builder->Destroy();
  // The builder was constructed in allocated memory, so its destructor is called by hand before
  // that memory is freed.
  builder->~kVroXMLToD();
  kVroMemFree(p);
  return r;
}

kVResult kVUtils::GetDocument(const char* path, kVroDoc** out) {
  if (path == nullptr || out == nullptr) return kvro_code::kInvalidArgument;
  *out = nullptr;
  std::string mapped = host::map(path);
  FILE* f = std::fopen(mapped.c_str(), "rb");
  if (f == nullptr) return kvro_code::kNoMemory;
  // Stays in place unless the whole file was read, so a failed seek, size query or allocation and
  // a short read all return kNoMemory.
  kVResult r = kvro_code::kNoMemory;
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  // The largest accepted size is 2147483646 bytes. The extra byte in the allocation keeps the
  // request above zero for an empty file.
  if (size >= 0 && uint64_t(size) < uint64_t(INT32_MAX) && std::fseek(f, 0, SEEK_SET) == 0) {
    auto* buffer = static_cast<char*>(kVroMemAlloc(size_t(size) + 1));
    if (buffer != nullptr) {
      if (std::fread(buffer, 1, size_t(size), f) == size_t(size)) r = GetDocumentFromBuffer(buffer, size_t(size), out);
      // The buffer goes while *out lives on, so the document must hold its own copy of the text.
      kVroMemFree(buffer);
    }
  }
  std::fclose(f);
  return r;
}
