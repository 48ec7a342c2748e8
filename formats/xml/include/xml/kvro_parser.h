// The resumable XML tokenizer shared by the engine's scanners (the SAX driver and the
// XML-to-document builder). It is fed chunk by chunk, keeps every partial construct
// (names, attributes, end-tag progress, references, the "<!" look-ahead, terminator
// progress) in its own fields between chunks, and can move the whole state of a
// document in progress into one of 16 slots and back.
//
// The input is UTF-8 or ASCII bytes. The tokenizer does no document type processing:
// a declaration is passed on as text; only the five built-in entities and character
// references are resolved, other named references are passed on by name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xml/kvro_attr.h"
#include "xml/kvro_mem.h"
#include "xml/kvro_result.h"

// Token codes.
enum kVroToken : int32_t {
  kVroTokenNone = 0,
  kVroTokenStartTag = 1,
  kVroTokenEndTag = 2,
  kVroTokenCharData = 3,
  kVroTokenDoctype = 4,
  kVroTokenPI = 6,
  kVroTokenCdata = 8,
  kVroTokenComment = 10,
  kVroTokenOtherDecl = 12,
  kVroTokenResume = 14,
  kVroTokenReference = 15,
};

// Scanner states.
enum kVroScanState : int32_t {
  kVroStateNothing = 0,
  kVroStateDoctype = 3,
  kVroStateElementName = 5,
  kVroStateNameRead = 7,
  kVroStateAttrName = 8,
  kVroStateEquals = 9,
  kVroStateQuote = 10,
  kVroStateAttrValue = 12,
  kVroStateTagEnd = 15,
  kVroStateEndTagName = 18,
  kVroStateEndTagGt = 19,
  kVroStateCharData = 21,
  kVroStateComment = 23,
  kVroStatePI = 25,
  kVroStateCdata = 27,
  kVroStateBetween = 29,
  kVroStateReference = 31,
};

// Entity types from isBuiltInEntity.
enum kVroEntityType : int32_t {
  kVroEntityAmp = 0,
  kVroEntityQuot = 1,
  kVroEntityLt = 2,
  kVroEntityGt = 3,
  kVroEntityApos = 4,
  kVroEntityOther = 5,
  kVroEntityCharRef = 6,
  kVroEntityBad = 7,
};

extern const char kVroEntityInstance[5];    // & " < > '
extern const int32_t kVroEntityStrSize[5];  // lengths of "&amp;" ... "&apos;"

struct kVroBuffer {
  uint8_t* data = nullptr;
  int32_t length = 0;
  int32_t capacity = 0;
};

// The stack of open element names. Each name is stored as its bytes, a terminating
// zero and its length (4 bytes), right after the name below it, in a chain of segments
// that double in size. A name that does not fit in the rest of its segment moves to the
// start of the next one. Segments are kept after a pop and never copied or moved, so a
// document of any depth costs one allocation per doubling and touches about six bytes
// per open element plus its name.
class kVroContextStack {
 public:
  kVResult Initialize();
  void Destroy();
  bool empty() const { return depth_ == 0; }
  int32_t depth() const { return depth_; }

  // The name being read for the next element (above the top): `startName` empties it,
  // `appendName` adds bytes (kNoMemory when it cannot grow), `name` shows it with its
  // terminating zero. It stays valid until the next `appendName`.
  void startName() {
    nameAt_ = nullptr;
    nameLength_ = 0;
  }
  kVResult appendName(const uint8_t* bytes, size_t n);
  const uint8_t* name() const { return nameAt_ != nullptr ? nameAt_ : kEmpty; }
  int32_t nameLength() const { return nameLength_; }
  // Makes the name being read the top (kNoMemory when no name could be placed).
  kVResult push();
  // Pushes a copy of a name.
  kVResult push(const uint8_t* name, int32_t length);
  // The top's name and length (null and 0 when empty); valid until the next appendName.
  const uint8_t* top(int32_t* length) const;
  // Drops the top; its name stays readable until the next appendName.
  void pop();

 private:
  static constexpr uint8_t kEmpty[1] = {0};
  static constexpr int32_t kMaxSegments = 48;
  struct Segment {
    uint8_t* data;
    size_t capacity;
    size_t leftAt;  // where the entries of this segment ended when the next one was begun
  };

  Segment segments_[kMaxSegments] = {};
  int32_t segmentCount_ = 0;
  int32_t depth_ = 0;
  int32_t topSegment_ = 0;  // the top entry (valid while depth_ > 0)
  size_t topEnd_ = 0;
  int32_t nameSegment_ = 0;  // the name being read
  size_t nameStart_ = 0;
  uint8_t* nameAt_ = nullptr;
  int32_t nameLength_ = 0;
};

// Everything that belongs to the document in progress; moved whole into a slot by
// saveContext.
struct kVroScanContext {
  int32_t state = kVroStateNothing;
  int32_t token = kVroTokenNone;
  int32_t prevToken = kVroTokenNone;
  bool tokenOpen = false;      // the current token's body is being scanned
  bool ltPending = false;      // '<' read, the token it opens not decided yet
  uint8_t lookahead[12] = {};  // '!' and the bytes seen after it
  int32_t lookaheadCount = 0;
  uint8_t dtdTerminator = '>';
  int32_t matchProgress = 0;  // bytes of "?>", "]]>" or "-->" matched
  const uint8_t* chunk = nullptr;
  size_t position = 0;
  size_t length = 0;
  bool final = false;
  bool rootSeen = false;
  uint8_t quote = 0;
  kVroBuffer entity;
  bool entityHash = false;  // the reference being collected started with '#'
  bool valueReference = false;  // getAttributeValueWithEntityRef is inside a reference
  bool emptyElement = false;
  bool newName = false;  // the next name byte starts a new element name
  int32_t etagProgress = 0;
  kVroContextStack stack;
  kVroAttrList* attrs = nullptr;
  kVroAttr* attr = nullptr;
  kVResult error = kvro_code::kOk;
  uint64_t chunkOffset = 0;     // bytes of the earlier chunks
  uint64_t referenceOffset = 0;  // input offset of the current reference's '&'
  bool documentStarted = false;
  int32_t bomProgress = 0;  // bytes of a byte-order mark matched at the document start
  bool bomDone = false;
};

// A saved document: the scan context and the owning scanner's own fields.
struct kVroThreadContextId {
  kVroScanContext scan;
  bool skipIgnorableWhiteSpace;
  bool resolveEntity;
  bool resolveAttributeEntity;
  void* owner[6];
  uint64_t ownerValue;
  bool ownerFlag;
};

// Buffer helpers of the tokenizer.
class kVroParserUtils {
 public:
  // Grows the buffer by amount bytes, or doubles it when amount is 0 (an empty buffer
  // starts from the entity buffer's size), keeping its contents; 0 or kNoMemory.
  static kVResult expandBuffer(kVroBuffer* buffer, int32_t amount);
};

class kVroParser {
 public:
  static constexpr int32_t kSlots = 16;
  static constexpr int32_t kMaxEntityName = 256;  // longest reference name collected
  static constexpr int32_t kEntityBufferSize = 20;

  kVResult Initialize();
  kVResult Reset();
  void clear();
  kVResult Destroy();
  void SkipIgnorableWhiteSpace(bool on) { skipWhite_ = on; }
  void SetResolveEntity(bool on) { resolveEntity_ = on; }
  void SetResolveAttributeEntity(bool on) { resolveAttributeEntity_ = on; }
  // The most attributes a start tag may carry (0: no limit). The attribute past the
  // limit fails the tag with kTooManyAttributes as it is read, before it is stored.
  void SetMaxAttributes(int32_t count) { maxAttributes_ = count < 0 ? 0 : count; }
  int32_t maxAttributes() const { return maxAttributes_; }
  bool skipsIgnorableWhiteSpace() const { return skipWhite_; }
  bool resolvesEntity() const { return resolveEntity_; }
  bool resolvesAttributeEntity() const { return resolveAttributeEntity_; }

  // Classifies a reference name held in the buffer (without '&' and ';'). A character
  // reference is converted in place to its UTF-8 text, the buffer's length becoming the
  // byte count. The buffer holds at least 5 bytes.
  static int32_t isBuiltInEntity(kVroBuffer* buffer);
  // Resolves the references inside a finished attribute value.
  static kVResult replaceAttributeEntityRef(kVroAttr* attr);

  // Moves the document in progress into a slot (the caller then resets), and back.
  kVroThreadContextId* saveContext(int32_t slot);
  int32_t restore(int32_t slot);
  int32_t freeSlot() const;
  kVroThreadContextId* slot(int32_t index) const {
    return index >= 0 && index < kSlots ? slots_[index] : nullptr;
  }
  void releaseSlot(int32_t index);

  const kVroScanContext& context() const { return ctx_; }

 protected:
  // Feeds a chunk: sets the input and handles a byte-order mark at the start of the
  // document. Returns false when the bytes at the start are a broken byte-order mark.
  bool setInput(const uint8_t* bytes, size_t length, bool final);

  // Token scanning; the scanners answer 1 when the construct is complete (or an error
  // was stored) and 0 when the chunk ran out.
  int32_t getNextToken();
  int32_t continueNextToken();
  bool isLegalToken() const;
  void beginToken();
  int32_t stagScan();
  // The steps of a start tag; each answers 1 when its part is complete (or an error was
  // stored) and 0 when the chunk ran out. The element name up to '/', '>' or white space:
  int32_t getElementName();
  // The attributes up to the end of the attribute part ('/' or '>', or no white space
  // after a value; the state is then kVroStateTagEnd):
  int32_t handleAttributes();
  // The attribute being read, continued from the state where the chunk left it until it
  // is in the list (the state is then kVroStateNameRead):
  int32_t handleChunkAttr();
  // The attribute's name up to '=' or white space (it may stay empty):
  int32_t getAttributeName();
  // The attribute's value up to the current quote character, which is consumed:
  int32_t getAttributeValue();
  // Consumes the byte when it is the next one: 1, else 0.
  int32_t skipNextChar(uint8_t byte);
  int32_t etagScan();
  int32_t characterScan(const uint8_t** piece, size_t* pieceLength);
  int32_t skipDTD(const uint8_t** piece, size_t* pieceLength);
  int32_t escapeText(const uint8_t** piece, size_t* pieceLength, uint8_t repeated, int32_t terminatorLength);
  int32_t entityScan();
  // Skips tab, line feed, carriage return and space; 1 when at least one byte was skipped.
  int32_t skipWhiteSpace() {
    size_t start = ctx_.position;
    while (ctx_.position < ctx_.length && (ctx_.chunk[ctx_.position] == ' ' || ctx_.chunk[ctx_.position] == '\n' ||
                                           ctx_.chunk[ctx_.position] == '\t' || ctx_.chunk[ctx_.position] == '\r')) {
      ++ctx_.position;
    }
    return ctx_.position > start ? 1 : 0;
  }
  kVResult finishAttribute();
  // An attribute value reader that resolves references while it reads (the scanners
  // read the whole value first and resolve it in replaceAttributeEntityRef): appends
  // the value's bytes up to the current quote character to the attribute, built-in
  // references as their character, character references as their UTF-8 text, other
  // named references as they were. 1 when the closing quote was consumed or an error
  // was stored (kBadReference, kEndInEntity, kNoMemory), 0 when the chunk ran out; a
  // reference cut by the chunk's end continues with the next chunk.
  int32_t getAttributeValueWithEntityRef(kVroAttr* attr);
  // The error for input that ended in the current state (0 when it may end there).
  kVResult endOfInputCode() const;

  // The main loop shared by the scanners; defined in kvro_parser_scan.h.
  template <class Sink>
  kVResult scanXML(Sink& sink);
  template <class Sink>
  kVResult fail(Sink& sink, kVResult code);

  kVroThreadContextId* slots_[kSlots] = {};
  bool skipWhite_ = true;
  bool resolveEntity_ = false;
  bool resolveAttributeEntity_ = false;
  int32_t maxAttributes_ = 0;
  kVroScanContext ctx_;

 private:
  static void clearContext(kVroScanContext& c);
};
