// The engine's SAX driver: chunk handling, callbacks and suspended documents.
#include "xml/kvro_xml_parser.h"

#include "kvro_parser_scan.h"

namespace {

// Drives a parse that takes its input in chunks: Parse scans each chunk with a Sink, which turns
// tokens into calls on processor_. ctx_.error carries the state between calls: kMoreInput means
// the document goes on with the next chunk, and any other value makes the next Parse reset first.
// The processor has to be set after Initialize, which clears it. SaveContext parks a document in a
// slot together with its processor and user data, and Resume brings them back.
constexpr size_t kMaxPiece = size_t(INT32_MAX);

}  // namespace

// Turns complete tokens into processor callbacks.
struct kVroXMLParser::Sink {
  static constexpr bool kEmptyElementIsEndTag = false;
  kVroXMLParser& p;

  // Any nonzero callback result becomes the same code, so the handler's own number is lost.
  static kVResult verdict(int32_t callbackResult) {
    return callbackResult == 0 ? kvro_code::kOk : kvro_code::kCallbackFailed;
  }

  kVResult startElement(const uint8_t* name, int32_t length, kVroAttrList* attrs, bool) {
    return verdict(p.processor_->startElement(p.userData_, reinterpret_cast<const char*>(name), length, *attrs));
  }

  kVResult endElement(const uint8_t* name, int32_t length) {
    return verdict(p.processor_->endElement(p.userData_, reinterpret_cast<const char*>(name), length));
  }

  // Runs at least once, so empty text still gives one callback. Cuts are made by byte count:
  // 2147483658 bytes arrive as 2147483647 and then 11.
  kVResult text(const uint8_t* text, size_t length, uint64_t offset) {
    const char* t = reinterpret_cast<const char*>(text);
    // Pieces longer than an int can count arrive in several calls.
    do {
      size_t n = length < kMaxPiece ? length : kMaxPiece;
      int32_t r = p.positionReporting_ ? p.processor_->characters(p.userData_, t, int32_t(n), int32_t(offset))
                                       : p.processor_->characters(p.userData_, t, int32_t(n));
      if (r != 0) return kvro_code::kCallbackFailed;
      t += n;
      offset += n;
      length -= n;
    } while (length > 0);
    return kvro_code::kOk;
  }

  kVResult characters(const uint8_t* piece, size_t length, uint64_t offset) { return text(piece, length, offset); }

  // Pieces before the last go out with the lowest bit of kind cleared, and the last keeps kind as
  // given: a kind of 3 cut into three pieces arrives as 2, 2 and 3.
  kVResult skippedText(int32_t kind, const uint8_t* piece, size_t length) {
    const char* t = reinterpret_cast<const char*>(piece);
    while (length > kMaxPiece) {
      if (p.processor_->skippedText(p.userData_, kind & ~1, t, int32_t(kMaxPiece)) != 0) {
        return kvro_code::kCallbackFailed;
      }
      t += kMaxPiece;
      length -= kMaxPiece;
    }
    return verdict(p.processor_->skippedText(p.userData_, kind, t, int32_t(length)));
  }

  // Built-in entities and character references are delivered as ordinary text, the first with the
  // offset of the ampersand, the second with the offset of the end. Other names go to entityData.
  kVResult reference(int32_t type, const uint8_t* name, int32_t length, uint64_t ampOffset, uint64_t endOffset) {
    if (type <= kVroEntityApos) {
      // This byte lives on the stack, so the processor must copy it if it is needed after the
      // call.
      const uint8_t one = uint8_t(kVroEntityInstance[type]);
      return text(&one, 1, ampOffset);
    }
    if (type == kVroEntityCharRef) return text(name, size_t(length), endOffset);
    if (length == 0) return kvro_code::kOk;
    return verdict(p.processor_->entityData(p.userData_, kVroEntityDataOther, reinterpret_cast<const char*>(name), length));
  }

  // The callback's result is dropped, so a handler cannot stop the parse from here.
  void unresolvedReference(const uint8_t* name, int32_t length) {
    if (length > 0) {
      p.processor_->entityData(p.userData_, kVroEntityDataUnresolved, reinterpret_cast<const char*>(name), length);
    }
  }

  void fatalError(kVResult code) { p.processor_->fatalError(p.userData_, code); }
};

kVResult kVroXMLParser::Initialize() {
  userData_ = nullptr;
  processor_ = nullptr;
  positionReporting_ = false;
  return kVroParser::Initialize();
}

kVResult kVroXMLParser::Destroy() { return kVroParser::Destroy(); }

kVResult kVroXMLParser::Reset() { return kVroParser::Reset(); }

// Storing the code makes the next Parse start afresh. The result of fatalError is not looked at,
// as the document has already failed.
void kVroXMLParser::reportError(kVResult code) {
  ctx_.error = code;
  ctx_.tokenOpen = false;
  if (processor_ != nullptr) processor_->fatalError(userData_, code);
}

kVResult kVroXMLParser::Parse(const void* bytes, size_t length, bool final) {
  if (ctx_.error == kvro_code::kMoreInput) {
    ctx_.error = kvro_code::kOk;
  } else {
    kVResult r = Reset();
    if (r != kvro_code::kOk) return r;
  }
  if (processor_ == nullptr) return kvro_code::kNoProcessor;
  if (bytes == nullptr) {
    if (length > 0) {
      reportError(kvro_code::kInvalidArgument);
      return kvro_code::kInvalidArgument;
    }
    // An empty last chunk may come with a null pointer; the input still gets a real address.
    bytes = "";
  }
  bool bomOk = setInput(static_cast<const uint8_t*>(bytes), length, final);
  // Done before bomOk is looked at, so the processor sees startDocument before the error about a
  // broken mark.
  if (!ctx_.documentStarted) {
    ctx_.documentStarted = true;
    if (processor_->startDocument(userData_) != 0) {
      reportError(kvro_code::kCallbackFailed);
      return kvro_code::kCallbackFailed;
    }
  }
  if (!bomOk) {
    // The bytes of a byte-order mark that breaks off are character data before the
    // root element.
    reportError(kvro_code::kIllegalToken);
    return kvro_code::kIllegalToken;
  }
  Sink sink{*this};
  kVResult r = scanXML(sink);
  if (r == kvro_code::kMoreInput) {
    // Offsets in the next chunk go on from here: chunks of 100 and 50 bytes advance it by 150.
    ctx_.chunkOffset += length;
    return r;
  }
  if (r != kvro_code::kOk || !final) return r;
  // Input that ends without a root element, such as a single empty final chunk, is an error and
  // gets no endDocument.
  if (!ctx_.rootSeen) {
    reportError(kvro_code::kNoRoot);
    return kvro_code::kNoRoot;
  }
  if (processor_->endDocument(userData_) != 0) {
    reportError(kvro_code::kCallbackFailed);
    return kvro_code::kCallbackFailed;
  }
  return kvro_code::kOk;
}

// Returns the slot, -1 when none is free, or -2 when saving or the reset after it fails.
int32_t kVroXMLParser::SaveContext() {
  int32_t slot = freeSlot();
  if (slot < 0) return -1;
  kVroThreadContextId* saved = saveContext(slot);
  if (saved == nullptr) return -2;
  saved->owner[0] = processor_;
  saved->owner[1] = userData_;
  saved->ownerFlag = positionReporting_;
  // Cleared so that the next document cannot report to the suspended one's processor; until a new
  // one is set, Parse returns kNoProcessor.
  processor_ = nullptr;
  userData_ = nullptr;
  if (Reset() != kvro_code::kOk) return -2;
  return slot;
}

int32_t kVroXMLParser::Resume(uint32_t index) {
  if (index >= uint32_t(kSlots)) return -1;
  kVroThreadContextId* saved = slot(int32_t(index));
  if (saved == nullptr) return -1;
  restore(int32_t(index));
  processor_ = static_cast<kVroXMLProcessor*>(saved->owner[0]);
  userData_ = saved->owner[1];
  positionReporting_ = saved->ownerFlag;
  // Released only after the owner fields have been read from it.
  releaseSlot(int32_t(index));
  return 0;
}
