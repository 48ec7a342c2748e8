// The JSON event parser and the JSON string decoding helpers.
#include <string.h>
#include <strings.h>

#include "qzext/json_parse.h"
#include "host/hex.h"

namespace {

const char JSON_RESERVED_WORD_TRUE[] = "true";
const char JSON_RESERVED_WORD_FALSE[] = "false";
const char JSON_RESERVED_WORD_NULL[] = "null";

const char* literalOf(int type) {
  switch (type) {
    case JSON_VALUE_TRUE:
      return JSON_RESERVED_WORD_TRUE;
    case JSON_VALUE_FALSE:
      return JSON_RESERVED_WORD_FALSE;
    default:
      return JSON_RESERVED_WORD_NULL;
  }
}

enum State {
  kBeforeRoot = 0,
  kObjectOpen = 1,
  kObjectClose = 2,
  kArrayOpen = 3,
  kArrayClose = 4,
  kMemberExpected = 5,
  kMemberName = 6,
  kAfterName = 7,
  kValueExpected = 8,
  kAfterValue = 9,
  kLiteral = 10,
  kNumber = 11,
  kStringValue = 12,
  kSkipping = 13,
};

// Reads the four hex digits at p (n bytes available): the value, -1 when a digit is not
// hexadecimal (count receives the leading hex digits), -2 when the input ends first.
int hex4(const uint8_t* p, size_t n, int* count) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    if (static_cast<size_t>(i) >= n) return -2;
    int h = host::hexDigit(p[i]);
    if (h < 0) {
      *count = i;
      return -1;
    }
    v = v << 4 | h;
  }
  *count = 4;
  return v;
}

size_t encodeUtf8(uint32_t cp, uint8_t* out) {
  if (cp < 0x80) {
    out[0] = static_cast<uint8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | cp >> 6);
    out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<uint8_t>(0xE0 | cp >> 12);
    out[1] = static_cast<uint8_t>(0x80 | (cp >> 6 & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<uint8_t>(0xF0 | cp >> 18);
  out[1] = static_cast<uint8_t>(0x80 | (cp >> 12 & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | (cp >> 6 & 0x3F));
  out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  return 4;
}

// The decoders below share one convention: true with the output bytes (0 to 4; 0 for a
// dropped escape) and the source length, or false when the input ends before the
// character does (srcLen then holds the bytes it needs).

bool decoded(size_t outLen, size_t srcLen, size_t* outLenOut, size_t* srcLenOut) {
  *outLenOut = outLen;
  *srcLenOut = srcLen;
  return true;
}

bool needMore(size_t srcLen, size_t* srcLenOut) {
  *srcLenOut = srcLen;
  return false;
}

bool takeByteAsIs(const uint8_t* p, uint8_t* out, size_t* outLen, size_t* srcLen) {
  out[0] = p[0];
  return decoded(1, 1, outLen, srcLen);
}

// The low half of a surrogate pair whose high half \uXXXX (value high) starts at p.
bool decodeSurrogatePair(const uint8_t* p, size_t n, int high, uint8_t* out, size_t* outLen, size_t* srcLen) {
  if (n < 8) {
    if (n == 7 && p[6] != '\\') return decoded(0, 6, outLen, srcLen);
    return needMore(n < 7 ? 7 : 8, srcLen);
  }
  if (p[6] != '\\' || p[7] != 'u') return decoded(0, 6, outLen, srcLen);
  int lowCount = 0;
  int low = hex4(p + 8, n - 8, &lowCount);
  if (low == -2) return needMore(12, srcLen);
  if (low < 0xDC00 || low > 0xDFFF) return decoded(0, 6, outLen, srcLen);
  uint32_t cp = 0x10000 + ((static_cast<uint32_t>(high) & 0x3FF) << 10 | (static_cast<uint32_t>(low) & 0x3FF));
  return decoded(encodeUtf8(cp, out), 12, outLen, srcLen);
}

// A \uXXXX escape at p.
bool decodeUnicodeEscape(const uint8_t* p, size_t n, uint8_t* out, size_t* outLen, size_t* srcLen) {
  int count = 0;
  int v = hex4(p + 2, n - 2, &count);
  if (v == -2) return needMore(6, srcLen);
  if (v == -1) return decoded(0, 2 + static_cast<size_t>(count), outLen, srcLen);
  if (v < 0xD800 || v > 0xDBFF) return decoded(encodeUtf8(static_cast<uint32_t>(v), out), 6, outLen, srcLen);
  // A high surrogate: a low surrogate escape must follow.
  return decodeSurrogatePair(p, n, v, out, outLen, srcLen);
}

// An escape at p (its backslash first).
bool decodeEscape(const uint8_t* p, size_t n, uint8_t* out, size_t* outLen, size_t* srcLen) {
  if (n < 2) return needMore(2, srcLen);
  uint8_t e = p[1];
  const char* from = "\"/\\bfnrt";
  const char* to = "\"/\\\b\f\n\r\t";
  if (const char* hit = e != 0 ? strchr(from, e) : nullptr) {
    out[0] = static_cast<uint8_t>(to[hit - from]);
    return decoded(1, 2, outLen, srcLen);
  }
  if (e != 'u') return takeByteAsIs(p, out, outLen, srcLen);
  return decodeUnicodeEscape(p, n, out, outLen, srcLen);
}

// A byte from 0x80 up at p: a whole UTF-8 sequence, or the byte alone when it does not
// lead one or a byte that follows does not continue it.
bool decodeUtf8(const uint8_t* p, size_t n, uint8_t* out, size_t* outLen, size_t* srcLen) {
  uint8_t b = p[0];
  size_t need = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
  } else if (b >= 0xF0 && b <= 0xF7) {
    need = 4;
  }
  if (need == 0) return takeByteAsIs(p, out, outLen, srcLen);
  for (size_t i = 1; i < need; ++i) {
    if (i >= n) return needMore(need, srcLen);
    if (p[i] < 0x80 || p[i] > 0xBF) return takeByteAsIs(p, out, outLen, srcLen);
  }
  memcpy(out, p, need);
  return decoded(need, need, outLen, srcLen);
}

// Decodes one character of string content from p (n > 0 bytes).
// An escape with a non-hexadecimal digit is dropped up to that digit; a high surrogate
// not followed by a low surrogate escape is dropped alone, and what follows is read
// normally (a closing quotation mark is never swallowed).
bool decodeOne(const uint8_t* p, size_t n, uint8_t* out, size_t* outLen, size_t* srcLen) {
  if (p[0] == '\\') return decodeEscape(p, n, out, outLen, srcLen);
  if (p[0] < 0x80) return takeByteAsIs(p, out, outLen, srcLen);
  return decodeUtf8(p, n, out, outLen, srcLen);
}

// One string character read from the input: the bytes taken from the piece and, when
// ready, the character's output bytes and its own source length.
struct CharRead {
  size_t taken = 0;
  bool ready = false;  // false: more input is needed
  uint8_t out[4];
  size_t outLen = 0;
  size_t srcLen = 0;
};

// Reads one string character at p (n bytes left in this piece), completing a character
// split across pieces through the context's pending buffer.
//
// Pending bytes are added one at a time and the character is decided as soon as it can
// be, so bytes held beyond a decided character are string content (a quotation mark
// that ends the string is always the last of them) and are read next.
CharRead _tejQzJsonParseUtf8CharProcess(JsonParseInfo* info, const uint8_t* p, size_t n) {
  CharRead r;
  if (info->pendingLength == 0) {
    size_t window = n < 12 ? n : 12;
    r.ready = decodeOne(p, window, r.out, &r.outLen, &r.srcLen);
    if (r.ready) {
      r.taken = r.srcLen;
      return r;
    }
    memcpy(info->pending, p, window);
    info->pendingLength = static_cast<int32_t>(window);
    info->neededLength = static_cast<int32_t>(r.srcLen - window);
    r.taken = window;
    return r;
  }
  for (;;) {
    size_t have = static_cast<size_t>(info->pendingLength);
    if (decodeOne(info->pending, have, r.out, &r.outLen, &r.srcLen)) {
      size_t surplus = have - r.srcLen;
      if (surplus > 0) memmove(info->pending, info->pending + r.srcLen, surplus);
      info->pendingLength = static_cast<int32_t>(surplus);
      info->neededLength = 0;
      r.ready = true;
      return r;
    }
    info->neededLength = static_cast<int32_t>(r.srcLen - have);
    if (r.taken == n || have == sizeof info->pending) return r;
    info->pending[info->pendingLength++] = p[r.taken++];
  }
}

// What a filter lookup asks for: the entry that starts the context (while nothing has
// opened yet), an array element, or an object member by its name.
enum class EntryKind { kStart, kElement, kMember };

struct Lookup {
  uint32_t level;
  EntryKind kind;
  const char* name;
  bool anyName;  // a member entry without a name takes any name
};

struct Entry {
  bool found = false;
  int32_t position = -1;
  int32_t child = 0;
};

// A child value of 1: the parser descends into the container; else it reports the
// container and steps over its content.
constexpr int32_t kDescend = 1;

bool entryHits(const JsonDefElm& e, const Lookup& q) {
  switch (q.kind) {
    case EntryKind::kStart:
      return e.name == nullptr;
    case EntryKind::kElement:
      return e.kind == JSON_DEF_KIND_ELEMENT;
    default:
      return e.kind == JSON_DEF_KIND_MEMBER &&
             (e.name != nullptr ? strncasecmp(e.name, q.name, JSON_NAME_SIZE) == 0 : q.anyName);
  }
}

// The filter check, shared by both entry pairs: the second pair's rule (a member entry
// without a name takes any name) comes with the lookup.
Entry _tejQzJsonParseDefCheck(const JsonDef* def, const Lookup& q) {
  if (def == nullptr || q.level >= def->levelCount || def->levels[q.level] == nullptr) return {};
  const JsonDefElm* e = def->levels[q.level];
  for (int i = 0; e[i].kind == JSON_DEF_KIND_MEMBER || e[i].kind == JSON_DEF_KIND_ELEMENT; ++i) {
    if (entryHits(e[i], q)) return {true, i, e[i].child};
  }
  return {};
}

// kind[] of a level: -1 for an object, else the index of the array's current element.
constexpr int32_t kObjectKind = -1;
constexpr int32_t kFirstElement = 0;

enum class Container { kObject, kArray };

bool inObject(const JsonParseInfo* info) { return info->kind[info->depth] == kObjectKind; }
bool matched(const JsonParseInfo* info) { return info->match == 1; }

// The lookup of what the current level holds: the starting entry first, then members or
// elements of the given kind.
Lookup lookupAt(const JsonParseInfo* info, uint32_t level, EntryKind kind) {
  return {level, info->first == 1 ? EntryKind::kStart : kind, info->name, info->anyName != 0};
}

// The filter check of a container that opens at the current depth: as a member by its
// name, or as an array element. The result is the context's match.
Entry checkContainer(JsonParseInfo* info) {
  const EntryKind kind = inObject(info) ? EntryKind::kMember : EntryKind::kElement;
  Entry e = _tejQzJsonParseDefCheck(info->def, lookupAt(info, info->depth, kind));
  info->match = e.found ? 1 : 0;
  return e;
}

int emitValue(JsonParseInfo* info) {
  uint32_t d = info->depth;
  bool member = inObject(info);
  return info->callback(info, JSON_EVENT_VALUE, d, static_cast<unsigned>(info->index[d]), member ? info->name : nullptr,
                        &info->value, member ? -1 : info->kind[d], info->user);
}

int emit(JsonParseInfo* info, int event, uint32_t d) {
  const char* name = event == JSON_EVENT_NAME ? info->name : nullptr;
  int arrayIndex = event == JSON_EVENT_NAME ? -1 : info->kind[d];
  return info->callback(info, event, d, static_cast<unsigned>(info->index[d]), name, nullptr, arrayIndex, info->user);
}

// Raises the depth for a container that opens.
int32_t raise(JsonParseInfo* info, Container c) {
  if (info->depth >= JSON_MAX_DEPTH) return TEJ_QZ_JSON_ERROR_TOO_DEEP;
  ++info->depth;
  info->kind[info->depth] = c == Container::kObject ? kObjectKind : kFirstElement;
  return 0;
}

// skipString: where the parser is in a string it steps over.
enum SkipString : int32_t { kOutsideString = 0, kInString = 1, kAfterBackslash = 2 };

// How a stepped-over container started: whether its start was reported, so that its end
// is reported too.
struct SkipStart {
  bool reported;
};

// Enters a container whose content is stepped over up to its end.
int32_t stepInto(JsonParseInfo* info, Container c, SkipStart start) {
  if (int32_t ret = raise(info, c); ret < 0) return ret;
  info->skipBase = info->depth;
  info->skipReported = start.reported ? 1 : 0;
  info->state = kSkipping;
  return 0;
}

// Steps over the content of a string that is not collected (a value of a member that is
// not listed, or anything inside a stepped-over container), up to and including its
// closing quotation mark.
const uint8_t* skipStringBytes(JsonParseInfo* info, const uint8_t* p, const uint8_t* end) {
  while (p < end) {
    uint8_t c = *p++;
    if (info->skipString == kAfterBackslash) {
      info->skipString = kInString;
    } else if (c == '\\') {
      info->skipString = kAfterBackslash;
    } else if (c == '"') {
      info->skipString = kOutsideString;
      break;
    }
  }
  return p;
}

bool isSpace(uint8_t c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

bool isNumberChar(uint8_t c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e';
}

// A name or a string value being collected, and the longest text its buffer takes.
struct TextBuffer {
  char* text;
  uint32_t limit;
};

// One feed: one function per parser state, run by a small loop over the piece. A step
// returns 0 to go on (having taken input or changed the state) or the feed's failure.
struct Machine {
  JsonParseInfo* info;
  const uint8_t* p;
  const uint8_t* end;

  // ---- The loop ----

  int32_t run() {
    while (p < end || heldBytes()) {
      if (skipSpace()) continue;
      if (int32_t ret = step(p < end ? *p : 0); ret < 0) return ret;
    }
    return 0;
  }

  // Bytes held after a character completed from the pending buffer are read even when
  // the piece is used up: they may close the string.
  bool heldBytes() const {
    return info->pendingLength > 0 && info->neededLength == 0 &&
           (info->state == kMemberName || info->state == kStringValue);
  }

  // White space has no meaning outside names, strings, numbers and literals.
  bool skipSpace() {
    if (p == end || !isSpace(*p) || info->skipString != kOutsideString) return false;
    switch (info->state) {
      case kMemberExpected:
      case kAfterName:
      case kValueExpected:
      case kAfterValue:
      case kSkipping:
      case kBeforeRoot:
        break;
      default:
        return false;
    }
    do {
      ++p;
    } while (p < end && isSpace(*p));
    return true;
  }

  int32_t step(uint8_t c) {
    switch (info->state) {
      case kBeforeRoot: return beforeRoot(c);
      case kObjectOpen: return objectOpen(c);
      case kObjectClose: return containerClose(c, Container::kObject);
      case kArrayOpen: return arrayOpen(c);
      case kArrayClose: return containerClose(c, Container::kArray);
      case kMemberExpected: return memberExpected(c);
      case kMemberName: return collectString({info->name, JSON_NAME_SIZE - 2});
      case kStringValue: return collectString({info->value.text, JSON_VALUE_TEXT_SIZE - 2});
      case kAfterName: return afterName(c);
      case kValueExpected: return valueExpected(c);
      case kAfterValue: return afterValue(c);
      case kLiteral: return literal(c);
      case kNumber: return number(c);
      case kSkipping: return skipping(c);
      default: return takeByte();
    }
  }

  int32_t takeByte() {
    ++p;
    return 0;
  }

  // A closing bracket of the container the parser is in.
  bool closesCurrent(uint8_t c) const { return (c == '}' && inObject(info)) || (c == ']' && !inObject(info)); }
  void toClose(uint8_t c) { info->state = c == '}' ? kObjectClose : kArrayClose; }

  // ---- The states ----

  int32_t beforeRoot(uint8_t c) {
    switch (c) {
      case '"':
        info->state = kMemberExpected;
        return 0;
      case '[':
        info->kind[info->depth] = kFirstElement;
        info->state = kArrayOpen;
        return 0;
      case '{':
        info->kind[info->depth] = kObjectKind;
        info->state = kObjectOpen;
        return 0;
      default:
        return takeByte();
    }
  }

  int32_t objectOpen(uint8_t c) {
    if (c != '{') return takeByte();
    const uint32_t d = info->depth;
    Entry e = checkContainer(info);
    int32_t ret = 0;
    if (e.found) {
      ret = openListedObject(d, e);
    } else if (d == 0) {
      info->state = kBeforeRoot;
    } else {
      ret = stepInto(info, Container::kObject, {.reported = false});
    }
    if (ret < 0) return ret;
    info->first = 0;
    return takeByte();
  }

  int32_t openListedObject(uint32_t d, const Entry& e) {
    if (d >= JSON_MAX_DEPTH) return TEJ_QZ_JSON_ERROR_TOO_DEEP;
    info->index[d] = e.position;
    info->child = e.child;
    if (int32_t ret = emit(info, JSON_EVENT_START_OBJECT, d); ret < 0) return ret;
    if (e.child != kDescend) return stepInto(info, Container::kObject, {.reported = true});
    raise(info, Container::kObject);
    info->state = kMemberExpected;
    return 0;
  }

  int32_t arrayOpen(uint8_t c) {
    if (c != '[') return takeByte();
    const uint32_t d = info->depth;
    Entry array = checkContainer(info);
    Entry element;
    if (array.found) {
      if (d >= JSON_MAX_DEPTH) return TEJ_QZ_JSON_ERROR_TOO_DEEP;
      info->index[d] = array.position;
      if (int32_t ret = emit(info, JSON_EVENT_START_ARRAY, d); ret < 0) return ret;
      element = elementEntry(d, array);
    }
    if (element.found) {
      raise(info, Container::kArray);
      info->index[info->depth] = element.position;
      info->state = kValueExpected;
    } else if (!array.found && d == 0) {
      info->state = kBeforeRoot;
    } else if (int32_t ret = stepInto(info, Container::kArray, {.reported = array.found}); ret < 0) {
      return ret;
    }
    info->first = 0;
    return takeByte();
  }

  // The entry of the elements of a listed array at depth d: at the two top levels the
  // array's own entry, deeper the element entry of the next level (then the match).
  Entry elementEntry(uint32_t d, const Entry& array) {
    if (d <= 1) return array;
    Entry e = _tejQzJsonParseDefCheck(info->def, lookupAt(info, d + 1, EntryKind::kElement));
    info->match = e.found ? 1 : 0;
    return e;
  }

  int32_t containerClose(uint8_t c, Container which) {
    const bool object = which == Container::kObject;
    if (c != (object ? '}' : ']')) return takeByte();
    if (matched(info) && info->depth > 0) {
      --info->depth;
      if (int32_t ret = emit(info, object ? JSON_EVENT_END_OBJECT : JSON_EVENT_END_ARRAY, info->depth); ret < 0) {
        return ret;
      }
    }
    info->state = info->depth > 0 ? kAfterValue : kBeforeRoot;
    return takeByte();
  }

  int32_t memberExpected(uint8_t c) {
    if (closesCurrent(c)) {
      toClose(c);
      return 0;
    }
    if (c == '"') {
      info->name[0] = '\0';
      info->length = 0;
      info->state = kMemberName;
    }
    return takeByte();
  }

  // A member name or a string value: plain runs are copied at once, anything else one
  // character at a time.
  int32_t collectString(TextBuffer buf) {
    if (info->pendingLength == 0) {
      const uint8_t* run = p;
      while (run < end && *run >= 0x20 && *run < 0x80 && *run != '"' && *run != '\\') ++run;
      if (run > p) {
        int32_t ret = append(buf, p, static_cast<size_t>(run - p));
        p = run;
        return ret;
      }
    }
    CharRead r = _tejQzJsonParseUtf8CharProcess(info, p, static_cast<size_t>(end - p));
    p += r.taken;
    if (!r.ready) return 0;
    if (r.srcLen == 1 && r.outLen == 1 && r.out[0] == '"') return endString(buf);
    return append(buf, r.out, r.outLen);
  }

  int32_t append(TextBuffer buf, const uint8_t* bytes, size_t n) {
    if (info->length + n > buf.limit) return TEJ_QZ_JSON_ERROR_TOO_LONG;
    memcpy(buf.text + info->length, bytes, n);
    info->length += static_cast<uint32_t>(n);
    return 0;
  }

  int32_t endString(TextBuffer buf) {
    buf.text[info->length] = '\0';
    if (info->state == kMemberName) {
      info->state = kAfterName;
      return 0;
    }
    if (int32_t ret = emitValue(info); ret < 0) return ret;
    info->state = kAfterValue;
    return 0;
  }

  int32_t afterName(uint8_t c) {
    if (c == ':') {
      const uint32_t d = info->depth;
      Entry e = _tejQzJsonParseDefCheck(info->def, lookupAt(info, d, EntryKind::kMember));
      info->match = e.found ? 1 : 0;
      if (e.found) {
        info->index[d] = e.position;
        info->child = e.child;
        if (int32_t ret = emit(info, JSON_EVENT_NAME, d); ret < 0) return ret;
        clearValue();
        info->state = kValueExpected;
      } else {
        info->state = kAfterValue;
      }
    }
    return takeByte();
  }

  void clearValue() {
    info->value.type = JSON_VALUE_NULL;
    info->value.text[0] = '\0';
  }

  int32_t valueExpected(uint8_t c) {
    if (c == '{' || c == '[') {
      info->state = c == '{' ? kObjectOpen : kArrayOpen;
      return 0;
    }
    if (closesCurrent(c)) {
      toClose(c);
      return 0;
    }
    startScalar(c);
    return takeByte();
  }

  void startScalar(uint8_t c) {
    if (c == 't' || c == 'f' || c == 'n') {
      info->value.type = c == 't' ? JSON_VALUE_TRUE : c == 'f' ? JSON_VALUE_FALSE : JSON_VALUE_NULL;
      info->length = 1;
      info->state = kLiteral;
    } else if ((c >= '0' && c <= '9') || c == '-') {
      info->value.type = JSON_VALUE_NUMBER;
      info->value.text[0] = static_cast<char>(c);
      info->length = 1;
      info->state = kNumber;
    } else if (c == '"') {
      info->value.type = JSON_VALUE_STRING;
      info->length = 0;
      info->state = kStringValue;
    }
  }

  // After a value, or in the value of a member that is not listed.
  int32_t afterValue(uint8_t c) {
    if (info->skipString != kOutsideString) {
      p = skipStringBytes(info, p, end);
      return 0;
    }
    if (closesCurrent(c)) {
      info->match = 1;
      toClose(c);
      return 0;
    }
    if (c == '"') {
      info->skipString = kInString;  // the string value of a member that is not listed
    } else if (c == ',') {
      nextMemberOrElement();
    } else if (c == '{' || c == '[') {
      Container which = c == '{' ? Container::kObject : Container::kArray;
      if (int32_t ret = stepInto(info, which, {.reported = false}); ret < 0) return ret;
    }
    return takeByte();
  }

  void nextMemberOrElement() {
    if (inObject(info)) {
      info->state = kMemberExpected;
      return;
    }
    clearValue();
    if (matched(info)) ++info->kind[info->depth];
    info->state = kValueExpected;
  }

  // A literal ends at its last letter; a letter that does not fit ends it unreported.
  int32_t literal(uint8_t c) {
    const char* word = literalOf(info->value.type);
    if (c != static_cast<uint8_t>(word[info->length])) {
      info->state = kAfterValue;
      return 0;
    }
    ++info->length;
    ++p;
    if (word[info->length] != '\0') return 0;
    if (int32_t ret = emitValue(info); ret < 0) return ret;
    info->state = kAfterValue;
    return 0;
  }

  // A number is taken as written and ends at the first byte that cannot be part of it.
  int32_t number(uint8_t c) {
    if (isNumberChar(c)) {
      for (; p < end && isNumberChar(*p); ++p) {
        if (info->length >= JSON_VALUE_TEXT_SIZE - 1) return TEJ_QZ_JSON_ERROR_TOO_LONG;
        info->value.text[info->length++] = static_cast<char>(*p);
      }
      return 0;
    }
    info->value.text[info->length] = '\0';
    if (int32_t ret = emitValue(info); ret < 0) return ret;
    info->state = kAfterValue;
    return 0;
  }

  // Inside a container whose content is stepped over: only strings and nesting count.
  int32_t skipping(uint8_t c) {
    if (info->skipString != kOutsideString) {
      p = skipStringBytes(info, p, end);
      return 0;
    }
    int32_t ret = 0;
    if (c == '"') {
      info->skipString = kInString;
    } else if (c == '{' || c == '[') {
      ret = raise(info, c == '{' ? Container::kObject : Container::kArray);
    } else if (info->depth > 0 && closesCurrent(c)) {
      ret = leaveSkipped(c);
    }
    if (ret < 0) return ret;
    return takeByte();
  }

  // A closing bracket in stepped-over content; the one that closes the stepped-over
  // container reports its end when its start was reported.
  int32_t leaveSkipped(uint8_t c) {
    --info->depth;
    if (info->depth >= info->skipBase) return 0;
    info->skipBase = 0;
    if (info->skipReported != 0) {
      info->skipReported = 0;
      if (int32_t ret = emit(info, c == '}' ? JSON_EVENT_END_OBJECT : JSON_EVENT_END_ARRAY, info->depth); ret < 0) {
        return ret;
      }
    }
    info->state = info->depth > 0 ? kAfterValue : kBeforeRoot;
    return 0;
  }
};

int32_t feed(JsonParseInfo* info, const char* text, int length) {
  if (info == nullptr || length < 1 || text == nullptr) return 0;
  // A failed feed leaves the whole state as the previous feed left it: the name and value
  // being collected and the per-level indexes included, not only the machine's scalars.
  const JsonParseInfo before = *info;
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  Machine m{info, p, p + length};
  int32_t ret = m.run();
  if (ret < 0) *info = before;
  return ret;
}

int32_t init(JsonParseInfo* info, const JsonDef* def, JsonParseCallback callback, void* user, int anyName) {
  if (info == nullptr) return TEJ_QZ_UTIL_ERROR_NULL;
  memset(info, 0, sizeof *info);
  info->def = def;
  info->callback = callback;
  info->user = user;
  info->first = 1;
  info->anyName = anyName;
  return 0;
}

}  // namespace

extern "C" {

int32_t tejQzJsonParseInit(JsonParseInfo* info, const JsonDef* def, JsonParseCallback callback, void* user) {
  return init(info, def, callback, user, 0);
}

int32_t tejQzJsonParse2Init(JsonParseInfo* info, const JsonDef* def, JsonParseCallback callback, void* user) {
  return init(info, def, callback, user, 1);
}

int32_t tejQzJsonParse(JsonParseInfo* info, const char* text, int length) { return feed(info, text, length); }

int32_t tejQzJsonParse2(JsonParseInfo* info, const char* text, int length) { return feed(info, text, length); }

int32_t tejQzUtilJsonGetOneChar(char* out, size_t outSize, const char* src, size_t srcLength, size_t* outLength,
                                size_t* sourceLength) {
  if (src == nullptr || srcLength == 0 || (out == nullptr && outLength == nullptr)) return TEJ_QZ_UTIL_ERROR_NULL;
  uint8_t bytes[4];
  size_t outLen = 0, srcLen = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(src);
  if (!decodeOne(p, srcLength < 12 ? srcLength : 12, bytes, &outLen, &srcLen)) {
    if (sourceLength != nullptr) *sourceLength = srcLen;
    return TEJ_QZ_UTIL_ERROR_SHORT;
  }
  if (out != nullptr) {
    if (outLen > outSize) return TEJ_QZ_UTIL_ERROR_SHORT;
    memcpy(out, bytes, outLen);
  }
  if (outLength != nullptr) *outLength = outLen;
  if (sourceLength != nullptr) *sourceLength = srcLen;
  return 0;
}

int32_t tejQzUtilJsonUnescape(char* out, size_t outSize, const char* src, int srcLength, size_t* neededSize) {
  if (src == nullptr || srcLength <= 0 || (out == nullptr && neededSize == nullptr)) return TEJ_QZ_UTIL_ERROR_NULL;
  const auto* p = reinterpret_cast<const uint8_t*>(src);
  size_t n = static_cast<size_t>(srcLength);
  size_t len = 0;
  int32_t lastConversion = 0;
  auto put = [&](const uint8_t* bytes, size_t count) {
    if (out != nullptr) {
      if (len + count + 1 > outSize) return false;
      memcpy(out + len, bytes, count);
    }
    len += count;
    return true;
  };
  for (size_t i = 0; i < n;) {
    uint8_t bytes[4];
    size_t count = 1;
    size_t step = 1;
    bytes[0] = p[i];
    if (p[i] == '\\' && i + 1 < n) {
      const char* from = "\"/\\bfnrt";
      const char* to = "\"/\\\b\f\n\r\t";
      const char* hit = p[i + 1] != 0 ? strchr(from, p[i + 1]) : nullptr;
      if (hit != nullptr) {
        bytes[0] = static_cast<uint8_t>(to[hit - from]);
        step = 2;
      } else if (p[i + 1] == 'u' && i + 6 <= n) {
        uint16_t v = 0;
        lastConversion = hexToDigit(src + i + 2, &v);
        if (lastConversion == 0) {
          uint16_t low = 0;
          if (v >= 0xD800 && v <= 0xDBFF && i + 12 <= n && p[i + 6] == '\\' && p[i + 7] == 'u' &&
              hexToDigit(src + i + 8, &low) == 0 && low >= 0xDC00 && low <= 0xDFFF) {
            uint32_t cp = 0x10000 + ((static_cast<uint32_t>(v) & 0x3FF) << 10 | (low & 0x3FF));
            count = encodeUtf8(cp, bytes);
            step = 12;
          } else {
            count = encodeUtf8(v, bytes);
            step = 6;
          }
        }
      }
    }
    if (!put(bytes, count)) return TEJ_QZ_UTIL_ERROR_SHORT;
    i += step;
  }
  size_t needed = len + 1;
  if (needed > outSize) return TEJ_QZ_UTIL_ERROR_SHORT;
  if (neededSize != nullptr) *neededSize = needed;
  if (out != nullptr) out[len] = '\0';
  return lastConversion;
}

int32_t hexToDigit(const char* p, uint16_t* out) {
  uint16_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = host::hexDigit(static_cast<uint8_t>(p[i]));
    if (h < 0) {
      *out = 0;
      return TEJ_QZ_UTIL_ERROR_SHORT;
    }
    v = static_cast<uint16_t>(v << 4 | h);
  }
  *out = v;
  return 0;
}

int32_t utf32ToUtf8(uint32_t codePoint, char* out) {
  if (codePoint > 0x1FFFFF) return TEJ_QZ_UTIL_ERROR_SHORT;
  uint8_t bytes[4];
  size_t n = encodeUtf8(codePoint, bytes);
  memcpy(out, bytes, n);
  out[n] = '\0';
  return static_cast<int32_t>(n);
}

}  // extern "C"
