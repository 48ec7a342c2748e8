// The resumable XML tokenizer: token recognition, the token scanners, reference
// classification, and saving and restoring a document in progress.
#include "xml/kvro_parser.h"

#include <cstring>
#include <new>

#include "kvro_copy.h"
#include "xml/kvro_utf8.h"

const char kVroEntityInstance[5] = {'&', '"', '<', '>', '\''};
// Lengths as written, with '&' and ';', in the order of kVroEntityInstance: 5 for amp, 6 for quot,
// 4 for lt and gt, 6 for apos.
const int32_t kVroEntityStrSize[5] = {5, 6, 4, 4, 6};

namespace {

constexpr uint8_t kBom[3] = {0xEF, 0xBB, 0xBF};

// Name buffers of the open-element stack start small: every level of nesting keeps one,
// and deep documents should not cost much more memory than their own size.
constexpr int32_t kInitialName = 32;

// Bytes that end an element name ('/', '>', white space) and an attribute name ('=',
// white space).
struct StopTables {
  bool elementName[256];
  bool attributeName[256];
};

// Built at compile time, so the name loops need one lookup per byte. '/' and '>' do not stop an
// attribute name; handleAttributes tests for them before a name starts.
constexpr StopTables buildStops() {
  StopTables t{};
  const uint8_t ws[] = {'\t', '\n', '\r', ' '};
  for (uint8_t c : ws) t.elementName[c] = t.attributeName[c] = true;
  t.elementName[int('/')] = t.elementName[int('>')] = true;
  t.attributeName[int('=')] = true;
  return t;
}

constexpr StopTables kStops = buildStops();


}  // namespace

// ---- context stack ----

kVResult kVroContextStack::Initialize() {
  *this = kVroContextStack{};
  return kvro_code::kOk;
}

void kVroContextStack::Destroy() {
  // Initialize forgets the segments without freeing them, so the freeing has to come first.
  for (int32_t i = 0; i < segmentCount_; ++i) kVroMemFree(segments_[i].data);
  Initialize();
}

namespace {
constexpr size_t kEntryExtra = 5;  // terminating zero and the 4-byte length

uint32_t entryLength(const uint8_t* end) {
  uint32_t length;
  std::memcpy(&length, end - 4, 4);
  return length;
}
}  // namespace

// Adds a piece to the name in progress. An entry is the name, a zero and the 4-byte length, so
// "item" takes 9 bytes; room for the whole entry is secured here, and push() writes the length
// without a test.
kVResult kVroContextStack::appendName(const uint8_t* bytes, size_t n) {
  if (nameAt_ == nullptr) {
    // A new name starts right after the top's entry.
    nameSegment_ = depth_ > 0 ? topSegment_ : 0;
    nameStart_ = depth_ > 0 ? topEnd_ : 0;
    nameLength_ = 0;
  }
  if (n > size_t(INT32_MAX / 2) - size_t(nameLength_)) return kvro_code::kNoMemory;
  size_t entry = size_t(nameLength_) + n + kEntryExtra;
  Segment* seg = nameSegment_ < segmentCount_ ? &segments_[nameSegment_] : nullptr;
  if (seg == nullptr || nameStart_ + entry > seg->capacity) {
    // The name goes to the start of a segment of its own when it does not fit behind
    // the top: a fresh one, or the next one (whose entries were all popped); the segment
    // it started in keeps where its entries end, for the pop that comes back to it.
    int32_t target = nameSegment_;
    // The first segment normally has 32 * 8 = 256 bytes. With the top ending at 250, a 10-byte
    // name needs 15 and would reach 265, so it moves to segment 1 and leftAt keeps 250.
    if (seg != nullptr && nameStart_ > 0) {
      seg->leftAt = nameStart_;
      target = nameSegment_ + 1;
    }
    if (target >= kMaxSegments) return kvro_code::kNoMemory;
    Segment* to = target < segmentCount_ ? &segments_[target] : nullptr;
    if (to == nullptr || entry > to->capacity) {
      size_t capacity = target > 0 ? segments_[target - 1].capacity * 2 : kInitialName * 8;
      if (to != nullptr && to->capacity * 2 > capacity) capacity = to->capacity * 2;
      while (capacity < entry) capacity *= 2;
      auto* data = static_cast<uint8_t*>(kVroMemAlloc(capacity));
      if (data == nullptr) return kvro_code::kNoMemory;
      // nameAt_ may point into the very segment being replaced, so the copy comes before the free.
      // No live entry is lost, since the name starts at offset 0 or the segment's entries were
      // popped.
      if (nameLength_ > 0) std::memcpy(data, nameAt_, size_t(nameLength_));
      if (to != nullptr) kVroMemFree(to->data);
      segments_[target] = Segment{data, capacity, 0};
      if (target >= segmentCount_) segmentCount_ = target + 1;
    } else if (nameLength_ > 0) {
      std::memmove(to->data, nameAt_, size_t(nameLength_));
    }
    nameSegment_ = target;
    nameStart_ = 0;
  }
  nameAt_ = segments_[nameSegment_].data + nameStart_;
  if (n > 0) std::memcpy(nameAt_ + nameLength_, bytes, n);
  nameLength_ += int32_t(n);
  nameAt_[nameLength_] = 0;
  return kvro_code::kOk;
}

// Turns the name in progress, or an empty one if there is none, into the top entry. Clearing
// nameAt_ makes the next appendName start behind it.
kVResult kVroContextStack::push() {
  if (nameAt_ == nullptr && appendName(nullptr, 0) != kvro_code::kOk) return kvro_code::kNoMemory;
  uint32_t length = uint32_t(nameLength_);
  std::memcpy(nameAt_ + nameLength_ + 1, &length, 4);
  topSegment_ = nameSegment_;
  topEnd_ = nameStart_ + size_t(nameLength_) + kEntryExtra;
  ++depth_;
  nameAt_ = nullptr;
  nameLength_ = 0;
  return kvro_code::kOk;
}

kVResult kVroContextStack::push(const uint8_t* name, int32_t length) {
  startName();
  if (appendName(name, size_t(length)) != kvro_code::kOk) return kvro_code::kNoMemory;
  return push();
}

// The result points into the segment and holds until the entry is popped or the stack destroyed,
// because appendName replaces just segments without a live entry.
const uint8_t* kVroContextStack::top(int32_t* length) const {
  if (depth_ == 0) {
    *length = 0;
    return nullptr;
  }
  const uint8_t* end = segments_[topSegment_].data + topEnd_;
  *length = int32_t(entryLength(end));
  return end - kEntryExtra - size_t(*length);
}

void kVroContextStack::pop() {
  if (depth_ == 0) return;
  --depth_;
  if (depth_ == 0) return;
  const uint8_t* end = segments_[topSegment_].data + topEnd_;
  // An entry "ab" that ends at 7 starts at 7 - 5 - 2 = 0. Start 0 with entries still below means
  // that the next one lies in the segment before.
  size_t start = topEnd_ - kEntryExtra - entryLength(end);
  if (start == 0) {
    // The entry below ends where its segment was left.
    --topSegment_;
    start = segments_[topSegment_].leftAt;
  }
  topEnd_ = start;
}

// ---- life cycle ----

void kVroParser::clearContext(kVroScanContext& c) {
  // An attribute in progress has not been added to the list yet, so it is released separately,
  // while the list still exists.
  if (c.attrs != nullptr) {
    c.attrs->releaseAttrObject(c.attr);
    kVroAttrList::Delete(c.attrs);
  } else if (c.attr != nullptr) {
    c.attr->Destroy();
    kVroMemFree(c.attr);
  }
  c.attrs = nullptr;
  c.attr = nullptr;
  c.stack.Destroy();
  kVroMemFree(c.entity.data);
  c.entity = kVroBuffer{};
  c.valueReference = false;
}

void kVroParser::clear() { clearContext(ctx_); }

// Overwrites ctx_ and slots_ without releasing them, so it is for a new parser or one that Destroy
// has emptied.
kVResult kVroParser::Initialize() {
  ctx_ = kVroScanContext{};
  skipWhite_ = true;
  resolveEntity_ = false;
  resolveAttributeEntity_ = false;
  for (auto& s : slots_) s = nullptr;
  return Reset();
}

// Starts a new document; the settings and the saved slots stay. After kNoMemory the half-built
// context can still be released by clear().
kVResult kVroParser::Reset() {
  clear();
  ctx_ = kVroScanContext{};
  ctx_.entity.data = static_cast<uint8_t*>(kVroMemAlloc(kEntityBufferSize));
  ctx_.entity.capacity = ctx_.entity.data != nullptr ? kEntityBufferSize : 0;
  ctx_.attrs = kVroAttrList::Create();
  ctx_.stack.Initialize();
  if (ctx_.entity.data == nullptr || ctx_.attrs == nullptr) return kvro_code::kNoMemory;
  return kvro_code::kOk;
}

kVResult kVroParser::Destroy() {
  clear();
  ctx_ = kVroScanContext{};
  for (int32_t i = 0; i < kSlots; ++i) {
    if (slots_[i] != nullptr) {
      clearContext(slots_[i]->scan);
      kVroMemFree(slots_[i]);
      slots_[i] = nullptr;
    }
  }
  return kvro_code::kOk;
}

int32_t kVroParser::freeSlot() const {
  for (int32_t i = 0; i < kSlots; ++i) {
    if (slots_[i] == nullptr) return i;
  }
  return -1;
}

// Moves the document in progress into an empty slot by a shallow copy. Afterwards ctx_ has neither
// entity buffer nor attribute list, so Reset or restore must come before more scanning.
kVroThreadContextId* kVroParser::saveContext(int32_t slot) {
  if (slot < 0 || slot >= kSlots || slots_[slot] != nullptr) return nullptr;
  void* p = kVroMemAlloc(sizeof(kVroThreadContextId));
  if (p == nullptr) return nullptr;
  auto* saved = new (p) kVroThreadContextId{};
  saved->scan = ctx_;
  saved->skipIgnorableWhiteSpace = skipWhite_;
  saved->resolveEntity = resolveEntity_;
  saved->resolveAttributeEntity = resolveAttributeEntity_;
  // Unread bytes are not kept: after a restore the caller has to pass them to setInput again.
  saved->scan.chunk = nullptr;
  saved->scan.position = saved->scan.length = 0;
  ctx_ = kVroScanContext{};  // the slot owns the buffers, stack and list now
  slots_[slot] = saved;
  return saved;
}

int32_t kVroParser::restore(int32_t slot) {
  kVroThreadContextId* saved = this->slot(slot);
  if (saved == nullptr) return -1;
  // The current document is dropped. The slot gives up its buffers but stays taken, so saveContext
  // refuses it until it is released.
  clear();
  ctx_ = saved->scan;
  saved->scan = kVroScanContext{};
  skipWhite_ = saved->skipIgnorableWhiteSpace;
  resolveEntity_ = saved->resolveEntity;
  resolveAttributeEntity_ = saved->resolveAttributeEntity;
  return 0;
}

void kVroParser::releaseSlot(int32_t index) {
  if (index < 0 || index >= kSlots || slots_[index] == nullptr) return;
  clearContext(slots_[index]->scan);
  kVroMemFree(slots_[index]);
  slots_[index] = nullptr;
}

// ---- input ----

bool kVroParser::setInput(const uint8_t* bytes, size_t length, bool final) {
  kVroScanContext& s = ctx_;
  // The bytes are not copied, so they must stay valid while the chunk is scanned and while
  // returned pieces point into it.
  s.chunk = bytes;
  s.position = 0;
  s.length = length;
  s.final = final;
  // Only the start of the document may carry a byte-order mark; it may arrive split
  // over several chunks.
  while (!s.bomDone && s.position < s.length) {
    // A different first byte means there is no mark. A difference after one or two matching bytes
    // is an error, while EF in one chunk and BB BF in the next still make a whole mark.
    if (s.chunk[s.position] != kBom[s.bomProgress]) {
      s.bomDone = true;
      if (s.bomProgress > 0) return false;
      break;
    }
    ++s.position;
    if (++s.bomProgress == 3) s.bomDone = true;
  }
  if (!s.bomDone && final && s.bomProgress > 0) return false;
  return true;
}


// ---- tokens ----





// ---- start tags ----

kVResult kVroParser::finishAttribute() {
  kVroScanContext& s = ctx_;
  kVroAttr* a = s.attr;
  if (resolveAttributeEntity_) {
    kVResult r = replaceAttributeEntityRef(a);
    if (r != kvro_code::kOk) return r;
  }
  // Keep both texts NUL-terminated for the callee's convenience.
  if (a->terminate() != kvro_code::kOk) return kvro_code::kNoMemory;
  // Cleared before the add: handleAttributes reads a null attr as finished, and clearContext must
  // not release what was handed to the list.
  s.attr = nullptr;
  if (s.attrs->addAttribute(a) != 0) return kvro_code::kDuplicateAttribute;
  return kvro_code::kOk;
}

// 0 means either another byte or the end of the chunk; callers that must tell them apart test the
// position first.
int32_t kVroParser::skipNextChar(uint8_t byte) {
  kVroScanContext& s = ctx_;
  if (s.position >= s.length || s.chunk[s.position] != byte) return 0;
  ++s.position;
  return 1;
}

int32_t kVroParser::getElementName() {
  kVroScanContext& s = ctx_;
  // The entry is begun once per name; when "item" arrives as "it" and "em", the second call just
  // appends.
  if (s.newName) {
    s.stack.startName();
    s.newName = false;
  }
  size_t start = s.position;
  while (s.position < s.length && !kStops.elementName[s.chunk[s.position]]) ++s.position;
  if (s.stack.appendName(s.chunk + start, s.position - start) != kvro_code::kOk) {
    s.error = kvro_code::kNoMemory;
    return 1;
  }
  return s.position < s.length ? 1 : 0;
}

int32_t kVroParser::getAttributeName() {
  kVroScanContext& s = ctx_;
  size_t start = s.position;
  while (s.position < s.length && !kStops.attributeName[s.chunk[s.position]]) ++s.position;
  if (s.attr->appendName(s.chunk + start, s.position - start) != kvro_code::kOk) {
    s.error = kvro_code::kNoMemory;
    return 1;
  }
  return s.position < s.length ? 1 : 0;
}

int32_t kVroParser::getAttributeValue() {
  kVroScanContext& s = ctx_;
  const uint8_t* from = s.chunk + s.position;
  size_t left = s.length - s.position;
  // The text up to the matching quote is stored as it stands, '&' and the other quote character
  // included. finishAttribute resolves references later, if that is switched on.
  const void* q = std::memchr(from, s.quote, left);
  size_t n = q != nullptr ? size_t(static_cast<const uint8_t*>(q) - from) : left;
  if (s.attr->appendValue(from, n) != kvro_code::kOk) {
    s.error = kvro_code::kNoMemory;
    return 1;
  }
  s.position += n;
  return skipNextChar(s.quote);
}

int32_t kVroParser::handleChunkAttr() {
  kVroScanContext& s = ctx_;
  // The state advances as soon as a part is complete, so a call with the next chunk goes on where
  // this one stopped.
  for (;;) {
    switch (s.state) {
      case kVroStateAttrName:
        if (getAttributeName() == 0) return 0;
        if (s.error != kvro_code::kOk) return 1;
        s.state = kVroStateEquals;
        break;
      case kVroStateEquals:
        skipWhiteSpace();
        // Tested before skipNextChar, whose 0 would otherwise turn the end of a chunk into
        // kEqExpected.
        if (s.position >= s.length) return 0;
        if (skipNextChar('=') == 0) {
          s.error = kvro_code::kEqExpected;
          return 1;
        }
        s.state = kVroStateQuote;
        break;
      case kVroStateQuote: {
        skipWhiteSpace();
        if (s.position >= s.length) return 0;
        const uint8_t c = s.chunk[s.position];
        if (skipNextChar('"') == 0 && skipNextChar('\'') == 0) {
          s.error = kvro_code::kBadQuote;
          return 1;
        }
        s.quote = c;
        s.state = kVroStateAttrValue;
        break;
      }
      case kVroStateAttrValue: {
        if (getAttributeValue() == 0) return 0;
        if (s.error != kvro_code::kOk) return 1;
        kVResult r = finishAttribute();
        if (r != kvro_code::kOk) {
          s.error = r;
          return 1;
        }
        s.state = kVroStateNameRead;
        return 1;
      }
      default:
        return 1;
    }
  }
}

int32_t kVroParser::handleAttributes() {
  kVroScanContext& s = ctx_;
  for (;;) {
    if (s.attr != nullptr) {
      if (handleChunkAttr() == 0) return 0;
      if (s.error != kvro_code::kOk || s.attr != nullptr) return 1;
    }
    if (s.state == kVroStateNameRead) {
      // After the name or a value: white space opens another attribute, anything else
      // ends the attribute part.
      if (s.position >= s.length) return 0;
      if (skipWhiteSpace() == 0) {
        s.state = kVroStateTagEnd;
        return 1;
      }
      // Records that white space was seen. If the chunk ends right behind it, the next call
      // arrives with this state and a null attr and goes on below; in kVroStateNameRead it would
      // find no white space before the next name and end the attributes.
      s.state = kVroStateAttrName;
    }
    skipWhiteSpace();
    if (s.position >= s.length) return 0;
    uint8_t c = s.chunk[s.position];
    if (c == '/' || c == '>') {
      s.state = kVroStateTagEnd;
      return 1;
    }
    // One attribute past the limit ends the tag before any of it is stored.
    if (maxAttributes_ > 0 && s.attrs->Length() >= maxAttributes_) {
      s.error = kvro_code::kTooManyAttributes;
      return 1;
    }
    s.attr = s.attrs->getAttrObject();
    if (s.attr == nullptr) {
      s.error = kvro_code::kNoMemory;
      return 1;
    }
    s.state = kVroStateAttrName;
  }
}

// Reads a start tag from its name to the '>'. When the attributes end, handleAttributes has moved
// the state to kVroStateTagEnd and the loop takes that case. Whether a '/' was seen is left in
// emptyElement.
int32_t kVroParser::stagScan() {
  kVroScanContext& s = ctx_;
  for (;;) {
    switch (s.state) {
      case kVroStateElementName:
        if (getElementName() == 0) return 0;
        if (s.error != kvro_code::kOk) return 1;
        s.state = kVroStateNameRead;
        break;
      case kVroStateNameRead:
      case kVroStateAttrName:
      case kVroStateEquals:
      case kVroStateQuote:
      case kVroStateAttrValue:
        if (handleAttributes() == 0) return 0;
        if (s.error != kvro_code::kOk) return 1;
        break;
      case kVroStateTagEnd:
        // emptyElement remembers a '/' that ended the last chunk. Once it is set no white space is
        // skipped, so '/' and '>' have to be adjacent.
        if (!s.emptyElement) {
          skipWhiteSpace();
          if (skipNextChar('/') != 0) s.emptyElement = true;
        }
        if (s.position >= s.length) return 0;
        if (skipNextChar('>') == 0) {
          s.error = kvro_code::kGtExpected;
          return 1;
        }
        return 1;
      default:
        return 1;
    }
  }
}

// ---- end tags ----

int32_t kVroParser::etagScan() {
  kVroScanContext& s = ctx_;
  if (s.state == kVroStateEndTagName) {
    int32_t length;
    const uint8_t* name = s.stack.top(&length);
    if (name == nullptr) {
      s.error = kvro_code::kTagMismatch;
      return 1;
    }
    // The name is compared in place, piece by piece. For "item" with just "it" left in the chunk,
    // want is 4 and n is 2; the progress becomes 2 and the next call compares "em".
    size_t want = size_t(length - s.etagProgress);
    size_t have = s.length - s.position;
    size_t n = want < have ? want : have;
    if (n > 0 && !kVroEqual(s.chunk + s.position, name + s.etagProgress, n)) {
      s.error = kvro_code::kTagMismatch;
      return 1;
    }
    s.position += n;
    s.etagProgress += int32_t(n);
    if (n < want) return 0;
    // Only as many bytes as the open name has were compared: "items" against "item" gets this far
    // and fails below at the 's' with kGtExpected. The entry stays on the stack; popping it is up
    // to the caller.
    s.state = kVroStateEndTagGt;
  }
  skipWhiteSpace();
  if (s.position >= s.length) return 0;
  if (s.chunk[s.position] != '>') {
    s.error = kvro_code::kGtExpected;
    return 1;
  }
  ++s.position;
  return 1;
}

// ---- character data, declarations, markup sections ----

int32_t kVroParser::characterScan(const uint8_t** piece, size_t* pieceLength) {
  // The piece points into the chunk and may be empty. The delimiter stays unread, and 0 means that
  // the text may go on in the next chunk.
  kVroScanContext& s = ctx_;
  const uint8_t* from = s.chunk + s.position;
  size_t left = s.length - s.position;
  const void* lt = std::memchr(from, '<', left);
  size_t n = lt != nullptr ? size_t(static_cast<const uint8_t*>(lt) - from) : left;
  bool delimited = lt != nullptr;
  if (resolveEntity_) {
    // Searched only in front of the '<', so the nearer delimiter wins. With resolveEntity_ off,
    // '&' is ordinary text.
    const void* amp = std::memchr(from, '&', n);
    if (amp != nullptr) {
      n = size_t(static_cast<const uint8_t*>(amp) - from);
      delimited = true;
    }
  }
  *piece = from;
  *pieceLength = n;
  s.position += n;
  return delimited ? 1 : 0;
}

int32_t kVroParser::skipDTD(const uint8_t** piece, size_t* pieceLength) {
  kVroScanContext& s = ctx_;
  size_t start = s.position;
  int32_t done = 0;
  while (s.position < s.length) {
    uint8_t c = s.chunk[s.position++];
    // Between '[' and ']' a '>' belongs to the inner declarations, so the awaited byte becomes
    // ']'. The ']' itself does not end the scan but switches back to '>'. The awaited byte is kept
    // in ctx_, so this works across chunks.
    if (c == '[') {
      s.dtdTerminator = ']';
    } else if (c == ']') {
      s.dtdTerminator = '>';
    } else if (c == s.dtdTerminator) {
      done = 1;
      break;
    }
  }
  *piece = s.chunk + start;
  *pieceLength = s.position - start;
  return done;
}

// The terminators "?>", "]]>" and "-->" are a repeated byte followed by '>'; a run of
// the repeated byte longer than needed keeps the match (three '-' before '>' end a
// comment).
int32_t kVroParser::escapeText(const uint8_t** piece, size_t* pieceLength, uint8_t repeated,
                               int32_t terminatorLength) {
  kVroScanContext& s = ctx_;
  size_t start = s.position;
  int32_t done = 0;
  int32_t p = s.matchProgress;
  while (s.position < s.length) {
    uint8_t c = s.chunk[s.position++];
    // For "]]]>" with terminatorLength 3, p goes 1, 2, 2 and the '>' then ends the scan. The
    // terminator is part of the returned text; split over two chunks, it is spread over two
    // pieces, with matchProgress carrying the count.
    if (c == '>' && p == terminatorLength - 1) {
      done = 1;
      p = 0;
      break;
    }
    if (c == repeated) {
      if (p < terminatorLength - 1) ++p;
    } else {
      p = 0;
    }
  }
  s.matchProgress = p;
  *piece = s.chunk + start;
  *pieceLength = s.position - start;
  return done;
}

// ---- references ----

kVResult kVroParserUtils::expandBuffer(kVroBuffer* buffer, int32_t amount) {
  // An empty buffer counts as kEntityBufferSize, so a first call with amount 50 gives that plus
  // 50; amount 0 doubles. On failure the buffer is left as it was.
  int64_t cap = buffer->capacity > 0 ? buffer->capacity : kVroParser::kEntityBufferSize;
  int64_t fresh = amount > 0 ? cap + amount : cap * 2;
  if (fresh > INT32_MAX / 2) return kvro_code::kNoMemory;
  auto* p = static_cast<uint8_t*>(kVroMemAlloc(size_t(fresh)));
  if (p == nullptr) return kvro_code::kNoMemory;
  if (buffer->data != nullptr && buffer->length > 0) std::memcpy(p, buffer->data, size_t(buffer->length));
  kVroMemFree(buffer->data);
  buffer->data = p;
  buffer->capacity = int32_t(fresh);
  return kvro_code::kOk;
}

int32_t kVroParser::entityScan() {
  kVroScanContext& s = ctx_;
  kVroBuffer& b = s.entity;
  const uint8_t* from = s.chunk + s.position;
  size_t left = s.length - s.position;
  // Collect up to the ';', but never more than kMaxEntityName bytes of name.
  size_t room = size_t(kMaxEntityName - b.length);
  // One byte more than the room, so that the ';' behind a name of full length is still seen: with
  // room 3, a ';' at index 3 ends the name. b.length must not exceed kMaxEntityName, or room would
  // wrap.
  size_t window = left < room + 1 ? left : room + 1;
  const void* semi = std::memchr(from, ';', window);
  size_t n = semi != nullptr ? size_t(static_cast<const uint8_t*>(semi) - from) : window;
  if (semi == nullptr && n > room) n = room;
  if (int64_t(b.length) + int64_t(n) + 1 > b.capacity) {
    while (int64_t(b.length) + int64_t(n) + 1 > b.capacity) {
      if (kVroParserUtils::expandBuffer(&b, 0) != kvro_code::kOk) {
        s.error = kvro_code::kNoMemory;
        return 1;
      }
    }
  }
  std::memcpy(b.data + b.length, from, n);
  b.length += int32_t(n);
  b.data[b.length] = 0;
  s.position += n;
  if (semi != nullptr) {
    ++s.position;
    return 1;
  }
  // A full name at the very end of the chunk is no error yet, as the next byte may be the ';'.
  if (b.length >= kMaxEntityName && s.position < s.length) {
    // Too long to be a reference name.
    s.error = kvro_code::kBadReference;
    return 1;
  }
  return 0;
}

// Classifies the text between '&' and ';'. A character reference is replaced in the buffer by the
// character it names, so "#65" and "#x41" both become "A" with length 1. An unknown name is
// kVroEntityOther and is left to the caller.
int32_t kVroParser::isBuiltInEntity(kVroBuffer* buffer) {
  const uint8_t* n = buffer->data;
  int32_t len = buffer->length;
  switch (len) {
    case 2:
      if (n[0] == 'l' && n[1] == 't') return kVroEntityLt;
      if (n[0] == 'g' && n[1] == 't') return kVroEntityGt;
      break;
    case 3:
      if (std::memcmp(n, "amp", 3) == 0) return kVroEntityAmp;
      break;
    case 4:
      if (std::memcmp(n, "quot", 4) == 0) return kVroEntityQuot;
      if (std::memcmp(n, "apos", 4) == 0) return kVroEntityApos;
      break;
    default:
      break;
  }
  if (len == 0 || n[0] != '#') return kVroEntityOther;
  uint32_t value = 0;
  kVResult r;
  if (len >= 2 && n[1] == 'x') {
    r = kVroUTF8Utils::GetHexInteger(&value, n + 2, size_t(len - 2));
  } else {
    r = kVroUTF8Utils::GetDecimalInteger(&value, n + 1, size_t(len - 1));
  }
  if (r != kvro_code::kOk) return kVroEntityBad;
  int32_t out = 0;
  if (kVroUTF8Utils::ResolveCharRef(value, buffer->data, &out) != kvro_code::kOk) {
    buffer->length = 0;
    return kVroEntityBad;
  }
  buffer->length = out;
  return kVroEntityCharRef;
}

namespace {

// The text a classified reference stands for in an attribute value; false for a bad one.
bool referenceText(int32_t type, const kVroBuffer& name, uint8_t* one, const uint8_t** piece, int32_t* length) {
  // The codes from 0 to kVroEntityApos index kVroEntityInstance, so the two orders must agree. The
  // byte goes into the caller's variable because piece has to stay valid after the return.
  if (type >= 0 && type <= kVroEntityApos) {
    *one = uint8_t(kVroEntityInstance[type]);
    *piece = one;
    *length = 1;
    return true;
  }
  if (type == kVroEntityCharRef) {
    *piece = name.data;
    *length = name.length;
    return true;
  }
  return false;
}

}  // namespace

kVResult kVroParser::replaceAttributeEntityRef(kVroAttr* attr) {
  const uint8_t* v = attr->value();
  int32_t len = attr->valueLength();
  if (len <= 0 || std::memchr(v, '&', size_t(len)) == nullptr) return kvro_code::kOk;
  // The new text is built aside, because v points into the attribute, which is left alone until
  // setValue at the end. Errors leave the loop through result, so both buffers are freed below.
  kVroBuffer out;
  kVroBuffer name;
  kVResult result = kvro_code::kOk;
  if (kVroParserUtils::expandBuffer(&out, len + 1) != kvro_code::kOk || kVroParserUtils::expandBuffer(&name, 0) != kvro_code::kOk) {
    result = kvro_code::kNoMemory;
  }
  int32_t i = 0;
  while (result == kvro_code::kOk && i < len) {
    // Each round copies the plain text up to an '&' and then one reference. In a 6-byte value made
    // of "a", a reference to lt and "b", the '&' is at 1 and the ';' at 4; "a" and '<' are written
    // and i ends at 5.
    const void* amp = std::memchr(v + i, '&', size_t(len - i));
    int32_t plain = amp != nullptr ? int32_t(static_cast<const uint8_t*>(amp) - (v + i)) : len - i;
    while (out.length + plain + 1 > out.capacity) {
      if (kVroParserUtils::expandBuffer(&out, plain + 20) != kvro_code::kOk) {
        result = kvro_code::kNoMemory;
        break;
      }
    }
    if (result != kvro_code::kOk) break;
    std::memcpy(out.data + out.length, v + i, size_t(plain));
    out.length += plain;
    i += plain;
    if (i >= len) break;
    ++i;  // '&'
    const void* semi = std::memchr(v + i, ';', size_t(len - i));
    if (semi == nullptr) {
      // With more than kMaxEntityName bytes left, the name is too long already; with fewer, the
      // value ended inside a reference.
      result = (len - i) > kMaxEntityName ? kvro_code::kBadReference : kvro_code::kEndInEntity;
      break;
    }
    int32_t nameLength = int32_t(static_cast<const uint8_t*>(semi) - (v + i));
    if (nameLength > kMaxEntityName) {
      result = kvro_code::kBadReference;
      break;
    }
    name.length = 0;
    while (nameLength + 1 > name.capacity) {
      if (kVroParserUtils::expandBuffer(&name, 0) != kvro_code::kOk) {
        result = kvro_code::kNoMemory;
        break;
      }
    }
    if (result != kvro_code::kOk) break;
    std::memcpy(name.data, v + i, size_t(nameLength));
    name.length = nameLength;
    name.data[nameLength] = 0;
    int32_t type = isBuiltInEntity(&name);
    const uint8_t* piece;
    int32_t pieceLength;
    uint8_t one;
    if (type == kVroEntityOther) {
      piece = v + i - 1;  // '&', the name and ';' as they were
      pieceLength = nameLength + 2;
    } else if (!referenceText(type, name, &one, &piece, &pieceLength)) {
      result = kvro_code::kBadReference;
      break;
    }
    while (out.length + pieceLength + 1 > out.capacity) {
      if (kVroParserUtils::expandBuffer(&out, pieceLength + 20) != kvro_code::kOk) {
        result = kvro_code::kNoMemory;
        break;
      }
    }
    if (result != kvro_code::kOk) break;
    std::memcpy(out.data + out.length, piece, size_t(pieceLength));
    out.length += pieceLength;
    i += nameLength + 1;
  }
  if (result == kvro_code::kOk && attr->setValue(out.data, size_t(out.length)) != kvro_code::kOk) {
    result = kvro_code::kNoMemory;
  }
  kVroMemFree(out.data);
  kVroMemFree(name.data);
  return result;
}

// Resolves references while reading, without a second pass. 0 means the chunk ran out;
// valueReference and the name so far in ctx_.entity carry a split reference over. 1 means the
// closing quote was read or ctx_.error is set.
int32_t kVroParser::getAttributeValueWithEntityRef(kVroAttr* attr) {
  kVroScanContext& s = ctx_;
  kVroBuffer& b = s.entity;
  auto stop = [&](kVResult code) {
    s.error = code;
    s.valueReference = false;
    return 1;
  };
  while (s.position < s.length) {
    const uint8_t* from = s.chunk + s.position;
    size_t left = s.length - s.position;
    if (!s.valueReference) {
      size_t n = 0;
      while (n < left && from[n] != s.quote && from[n] != '&') ++n;
      if (attr->appendValue(from, n) != kvro_code::kOk) return stop(kvro_code::kNoMemory);
      s.position += n;
      if (n == left) return 0;
      ++s.position;
      if (from[n] == s.quote) return 1;
      s.valueReference = true;  // '&'
      b.length = 0;
      continue;
    }
    size_t n = 0;
    while (n < left && from[n] != ';' && from[n] != s.quote) ++n;
    if (int64_t(b.length) + int64_t(n) > kMaxEntityName) return stop(kvro_code::kBadReference);
    // Room for the name, its zero and 4 spare bytes, as isBuiltInEntity puts a resolved character
    // into the same buffer.
    while (int64_t(b.length) + int64_t(n) + 5 > b.capacity) {
      if (kVroParserUtils::expandBuffer(&b, 0) != kvro_code::kOk) return stop(kvro_code::kNoMemory);
    }
    std::memcpy(b.data + b.length, from, n);
    b.length += int32_t(n);
    b.data[b.length] = 0;
    s.position += n;
    if (n == left) return 0;
    if (from[n] == s.quote) return stop(kvro_code::kEndInEntity);
    ++s.position;  // ';'
    s.valueReference = false;
    int32_t type = isBuiltInEntity(&b);
    uint8_t one = 0;
    const uint8_t* piece = nullptr;
    int32_t pieceLength = 0;
    kVResult r = kvro_code::kOk;
    if (type == kVroEntityOther) {
      // Kept as written: '&', the name, ';'.
      uint8_t amp = '&', semi = ';';
      if (attr->appendValue(&amp, 1) != kvro_code::kOk || attr->appendValue(b.data, size_t(b.length)) != kvro_code::kOk ||
          attr->appendValue(&semi, 1) != kvro_code::kOk) {
        r = kvro_code::kNoMemory;
      }
    } else if (!referenceText(type, b, &one, &piece, &pieceLength)) {
      r = kvro_code::kBadReference;
    } else if (attr->appendValue(piece, size_t(pieceLength)) != kvro_code::kOk) {
      r = kvro_code::kNoMemory;
    }
    b.length = 0;
    if (r != kvro_code::kOk) return stop(r);
  }
  return 0;
}

kVResult kVroParser::endOfInputCode() const {
  const kVroScanContext& s = ctx_;
  // Meant for when the input is used up. Between tokens it may end only with no element open.
  if (!s.tokenOpen) return s.stack.empty() ? kvro_code::kOk : kvro_code::kUnexpectedEnd;
  switch (s.state) {
    case kVroStateDoctype:
      return kvro_code::kEndInDoctype;
    case kVroStatePI:
      return kvro_code::kEndInPi;
    case kVroStateCdata:
      return kvro_code::kEndInCdata;
    case kVroStateComment:
      return kvro_code::kEndInComment;
    case kVroStateReference:
      return kvro_code::kEndInEntity;
    case kVroStateCharData:
      // Character data has no end mark of its own, so text still open outside the elements is a
      // normal end.
      return s.stack.empty() ? kvro_code::kOk : kvro_code::kUnexpectedEnd;
    default:
      return kvro_code::kUnexpectedEnd;  // inside a start or end tag
  }
}
