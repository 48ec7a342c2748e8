// Incremental XML reader for documents of a known shape, and the predefined-entity
// conversions. Each byte is handled once; a byte that ends a name or value is read again
// by the next state. A character cut by a chunk end is joined from at most 6 bytes kept in
// the context, so any chunking of a document gives the same events.
#include "updater/xml_pull.h"

#include <strings.h>

#include <cstring>

namespace {

namespace result = tej::Updater::result;

enum State : int32_t {
  kBetweenTags = 0,
  kStartName = 1,
  kInTag = 2,
  kText = 3,
  kEndName = 4,
  kAttrName = 5,
  kAttrValue = 6,
  kStopped = 7,  // a callback stopped the parse; the context is spent
};

// Value flags.
constexpr uint32_t kBegun = 1;      // a value has begun (attribute name: the name is complete)
constexpr uint32_t kQuoted = 2;     // inside quotes
constexpr uint32_t kTextFull = 4;   // the text reached its limit; the rest is dropped

constexpr uint32_t kMaxLength = kTejQzXmlBufferSize - 1;
constexpr size_t kMaxCharBytes = 6;

bool isSpace(uint8_t c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool isContinuation(uint8_t c) { return (c & 0xC0) == 0x80; }

struct Entity {
  const char* name;  // without '&', with ';'
  size_t length;     // with '&' and ';'
  char decoded;
};
// Ordered by length, so the first entity still possible is the shortest one.
constexpr Entity kEntities[] = {
    {"lt;", 4, '<'}, {"gt;", 4, '>'}, {"amp;", 5, '&'}, {"apos;", 6, '\''}, {"quot;", 6, '"'},
};

// Length of the UTF-8 sequence a lead byte starts, 0 for a byte that starts none.
size_t utf8Length(uint8_t c) {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF7) return 4;
  return 0;
}

// Classifies the first character of the input: its byte count, or 0 with *needed set when
// the input ends inside it.
size_t classify(const uint8_t* in, size_t len, size_t* needed, char* decodedEntity) {
  *needed = 0;
  *decodedEntity = 0;
  if (in[0] == '&') {
    for (const Entity& e : kEntities) {
      size_t have = len - 1 < e.length - 1 ? len - 1 : e.length - 1;
      if (std::memcmp(in + 1, e.name, have) != 0) continue;
      if (have == e.length - 1) {
        *decodedEntity = e.decoded;
        return e.length;
      }
      if (*needed == 0) *needed = e.length;  // shortest entity the input may still become
    }
    return *needed == 0 ? 1 : 0;
  }
  size_t seq = utf8Length(in[0]);
  if (seq == 0) return 1;
  for (size_t i = 1; i < seq && i < len; ++i) {
    if (!isContinuation(in[i])) return 1;  // a wrong continuation: one raw byte
  }
  if (len < seq) {
    *needed = seq;
    return 0;
  }
  return seq;
}

void clearBuffers(TejQzXmlParseContext* c) {
  c->name[0] = 0;
  c->value[0] = 0;
  c->nameLength = 0;
  c->valueLength = 0;
  c->valueFlags = 0;
}

void appendName(TejQzXmlParseContext* c, uint8_t b) {
  if (c->nameLength < kMaxLength) {
    c->name[c->nameLength++] = static_cast<char>(b);
    c->name[c->nameLength] = 0;
  }
}

void appendValue(TejQzXmlParseContext* c, const char* bytes, size_t n) {
  std::memcpy(c->value + c->valueLength, bytes, n);
  c->valueLength += static_cast<uint32_t>(n);
  c->value[c->valueLength] = 0;
}

const TejQzXmlElement& openElement(const TejQzXmlParseContext* c, uint32_t level) {
  return c->definition->levels[level][c->index[level]];
}

// Looks the name up among the entries of one level, ignoring case. Returns -1 when absent.
int32_t findElement(const TejQzXmlParseContext* c, uint32_t level) {
  const TejQzXmlElement* entries = c->definition->levels[level];
  for (int32_t i = 0; entries[i].name != nullptr && entries[i].name[0] != 0; ++i) {
    if (strncasecmp(entries[i].name, c->name, kTejQzXmlBufferSize) == 0) return i;
  }
  return -1;
}

// The parser proper: one step per byte, with a flag telling the loop to read it again.
class Parser {
 public:
  explicit Parser(TejQzXmlParseContext* c) : c_(c) {}

  int32_t run(const uint8_t* data, size_t len) {
    size_t pos = 0;
    while (pos < len) {
      if (c_->state == kText) {
        int32_t r = text(data, len, &pos);
        if (r != 0) return r;
        continue;
      }
      uint8_t b = data[pos];
      bool again = false;
      int32_t r = step(b, &again);
      if (r < 0) return r;
      if (!again) {
        c_->previousByte = b;
        ++pos;
      }
    }
    return 0;
  }

 private:
  int32_t send(int32_t event, uint32_t level, uint32_t index, const char* t1, const char* t2) {
    if (c_->callback == nullptr) return 0;
    int32_t r = c_->callback(c_, event, level, index, t1, t2, c_->user);
    if (r < 0) {
      c_->state = kStopped;
      c_->stopResult = r;
    }
    return r < 0 ? r : 0;
  }

  int32_t step(uint8_t b, bool* again) {
    switch (c_->state) {
      case kBetweenTags:
        if (b == '<') {
          c_->selfClosing = 0;
          clearBuffers(c_);
          c_->state = kStartName;
        }
        return 0;
      case kStartName:
        if (b == '/' && c_->nameLength == 0) {
          c_->state = kEndName;
          return 0;
        }
        return nameByte(b, again);
      case kEndName:
        return nameByte(b, again);
      case kInTag:
        return inTag(b, again);
      case kAttrName:
        return attrName(b, again);
      case kAttrValue:
        return attrValue(b, again);
      default:
        return 0;
    }
  }

  // Name bytes of a start or end tag.
  int32_t nameByte(uint8_t b, bool* again) {
    bool ender = isSpace(b) || b == '/' || b == '<' || b == '>';
    if (!ender) {
      appendName(c_, b);
      if (c_->nameLength < kMaxLength) return 0;
    } else {
      if (b == '/') c_->selfClosing = 1;
    }
    // The name is complete. In a start tag the ending byte is read again by the next state;
    // in an end tag it is consumed.
    if (c_->state == kStartName) {
      *again = ender;
      return startTag();
    }
    c_->state = kBetweenTags;
    return endTag();
  }

  int32_t startTag() {
    const TejQzXmlDefinition* d = c_->definition;
    if (c_->depth < d->levelCount) {
      int32_t i = findElement(c_, c_->depth);
      if (i >= 0) {
        c_->index[c_->depth] = static_cast<uint32_t>(i);
        c_->state = kInTag;
        return send(kTejQzXmlEventStart, c_->depth, static_cast<uint32_t>(i), d->levels[c_->depth][i].name, nullptr);
      }
    }
    // Not described, or deeper than described: skipped with its attributes.
    c_->state = kBetweenTags;
    return 0;
  }

  int32_t endTag() {
    uint32_t depth = c_->depth;
    if (depth == 0 || depth > c_->definition->levelCount) return 0;
    uint32_t level = depth - 1;
    const TejQzXmlElement& open = openElement(c_, level);
    if (c_->selfClosing == 0 && strncasecmp(open.name, c_->name, kTejQzXmlBufferSize) != 0) return 0;
    c_->depth = level;
    if (open.kind == kTejQzXmlKindText) {
      return send(kTejQzXmlEventTextEnd, level, c_->index[level], c_->value, c_->value);
    }
    return send(kTejQzXmlEventEnd, level, c_->index[level], nullptr, nullptr);
  }

  int32_t inTag(uint8_t b, bool* again) {
    if (isSpace(b) || b == '/') return 0;
    if (b == '>') {
      ++c_->depth;
      if (c_->previousByte == '/' || c_->selfClosing) {
        // Closed at once: the '>' is read again as the end of an empty end tag.
        c_->selfClosing = 1;
        clearBuffers(c_);
        c_->state = kEndName;
        *again = true;
        return 0;
      }
      if (openElement(c_, c_->depth - 1).kind == kTejQzXmlKindText) {
        clearBuffers(c_);
        c_->partialLength = 0;
        c_->state = kText;
      } else {
        c_->state = kBetweenTags;
      }
      return 0;
    }
    clearBuffers(c_);
    c_->state = kAttrName;
    *again = true;
    return 0;
  }

  int32_t sendAttribute() {
    c_->state = kInTag;
    // Values arrive escaped; callers get them decoded ("&amp;" in a URL is "&"). Decoding
    // only shortens, so the buffer always has room.
    char decoded[kTejQzXmlBufferSize];
    size_t n = 0;
    if (c_->valueLength > 0 &&
        tejQzUtilXmlUnescape(decoded, sizeof decoded, c_->value, c_->valueLength, &n) == 0) {
      std::memcpy(c_->value, decoded, n);
      c_->valueLength = static_cast<uint32_t>(n - 1);
    }
    uint32_t level = c_->depth;
    return send(kTejQzXmlEventAttribute, level, c_->index[level], c_->name, c_->value);
  }

  int32_t attrName(uint8_t b, bool* again) {
    if ((c_->valueFlags & kBegun) == 0) {
      if (!(isSpace(b) || b == '/' || b == '=' || b == '>')) {
        appendName(c_, b);
        if (c_->nameLength < kMaxLength) return 0;
        return sendAttribute();  // overlong: sent at once, the rest starts a new attribute
      }
      c_->valueFlags = kBegun;  // the name is complete; the ending byte is handled below
    }
    if (isSpace(b)) return 0;
    if (b == '/') {
      c_->selfClosing = 1;
      return 0;
    }
    if (b == '=') {
      c_->value[0] = 0;
      c_->valueLength = 0;
      c_->valueFlags = 0;
      c_->state = kAttrValue;
      return 0;
    }
    *again = true;  // a flag word: sent with an empty value, the byte read again
    return sendAttribute();
  }

  int32_t attrValue(uint8_t b, bool* again) {
    bool isQuote = b == '"' || b == '\'';
    if (c_->valueFlags & kQuoted) {
      if (isQuote) {
        c_->valueFlags &= ~kQuoted;
        return 0;
      }
    } else if (isQuote) {
      c_->valueFlags |= kQuoted | kBegun;
      return 0;
    } else if (isSpace(b)) {
      if ((c_->valueFlags & kBegun) == 0) return 0;
      return sendAttribute();
    } else if (b == '/' || b == '>') {
      if (b == '/') c_->selfClosing = 1;
      *again = true;
      return sendAttribute();
    }
    char ch = static_cast<char>(b);
    appendValue(c_, &ch, 1);
    c_->valueFlags |= kBegun;
    if (c_->valueLength >= kMaxLength) return sendAttribute();
    return 0;
  }

  // Element text: one character per call, joined with the bytes kept from the last chunk.
  int32_t text(const uint8_t* data, size_t len, size_t* pos) {
    uint8_t joined[kMaxCharBytes];
    size_t kept = c_->partialLength;
    size_t take = len - *pos;
    if (kept + take > kMaxCharBytes) take = kMaxCharBytes - kept;
    std::memcpy(joined, c_->partial, kept);
    std::memcpy(joined + kept, data + *pos, take);
    size_t avail = kept + take;

    char ch[8];
    size_t chLen = 0;
    size_t used = 0;
    int32_t r = tejQzUtilXmlGetOneChar(ch, sizeof ch, reinterpret_cast<const char*>(joined), avail, &chLen, &used);
    if (r == result::kXmlIncomplete) {
      // The chunk ends inside the character: keep what there is for the next chunk.
      std::memcpy(c_->partial, joined, avail);
      c_->partialLength = static_cast<uint32_t>(avail);
      *pos = len;
      return 0;
    }
    if (r != 0) {
      ch[0] = static_cast<char>(joined[0]);
      chLen = 1;
      used = 1;
    }
    // Bytes of the previous chunk come first; what this character left of them stays kept.
    if (used >= kept) {
      c_->partialLength = 0;
      *pos += used - kept;
    } else {
      std::memmove(c_->partial, c_->partial + used, kept - used);
      c_->partialLength = static_cast<uint32_t>(kept - used);
    }
    if (used == 1 && joined[0] == '<') {
      // End of the text: the text stays in the value buffer for the end tag.
      c_->name[0] = 0;
      c_->nameLength = 0;
      c_->selfClosing = 0;
      c_->valueFlags = 0;
      c_->previousByte = '<';
      c_->state = kStartName;
      return 0;
    }
    if ((c_->valueFlags & kTextFull) == 0) {
      if (c_->valueLength + chLen <= kMaxLength) {
        appendValue(c_, ch, chLen);
      } else {
        c_->valueFlags |= kTextFull;  // cut at 255 bytes; the rest up to '<' is dropped
      }
    }
    return 0;
  }

  TejQzXmlParseContext* c_;
};

}  // namespace

int32_t tejQzXmlParseInit(TejQzXmlParseContext* ctx, const TejQzXmlDefinition* definition,
                          TejQzXmlCallback callback, void* user) {
  if (ctx == nullptr) return result::kXmlInvalidArgument;
  std::memset(ctx, 0, sizeof *ctx);
  ctx->definition = definition;
  ctx->callback = callback;
  ctx->user = user;
  ctx->state = kBetweenTags;
  return 0;
}

int32_t tejQzXmlParse(TejQzXmlParseContext* ctx, const char* data, int64_t length) {
  if (length < 1) return 0;
  if (ctx == nullptr || data == nullptr) return result::kXmlInvalidArgument;
  if (ctx->state == kStopped) return ctx->stopResult;
  const TejQzXmlDefinition* d = ctx->definition;
  if (d == nullptr || d->levels == nullptr || d->levelCount > kTejQzXmlMaxLevels) return result::kXmlInvalidArgument;
  return Parser(ctx).run(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length));
}

int32_t tejQzUtilXmlGetOneChar(char* out, size_t outSize, const char* in, size_t inLength, size_t* outLength,
                               size_t* consumed) {
  if (in == nullptr || inLength == 0) return result::kXmlInvalidArgument;
  if (out == nullptr && outLength == nullptr) return result::kXmlInvalidArgument;
  const uint8_t* u = reinterpret_cast<const uint8_t*>(in);
  size_t needed = 0;
  char entity = 0;
  size_t n = classify(u, inLength, &needed, &entity);
  if (n == 0) {
    if (consumed != nullptr) *consumed = needed;
    return result::kXmlIncomplete;
  }
  size_t decodedLength = entity != 0 ? 1 : n;
  if (out != nullptr && decodedLength > outSize) return result::kXmlIncomplete;
  if (out != nullptr) {
    if (entity != 0) {
      out[0] = entity;
    } else {
      std::memcpy(out, in, n);
    }
  }
  if (outLength != nullptr) *outLength = decodedLength;
  if (consumed != nullptr) *consumed = n;
  return 0;
}

namespace {

// Writes bytes when there is an output, counting them either way; false when they do not
// fit together with the terminating NUL.
struct Writer {
  char* out;
  size_t size;
  size_t length = 0;
  bool put(const char* bytes, size_t n) {
    if (out != nullptr) {
      if (length + n + 1 > size) return false;
      std::memcpy(out + length, bytes, n);
    }
    length += n;
    return true;
  }
  int32_t finish(size_t* outLength) {
    if (out != nullptr) {
      if (length + 1 > size) return result::kXmlIncomplete;
      out[length] = 0;
    }
    if (outLength != nullptr) *outLength = length + 1;
    return 0;
  }
};

bool isForbiddenControl(uint8_t c) {
  return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
}

}  // namespace

int32_t tejQzUtilXmlEscape(char* out, size_t outSize, const char* in, size_t inLength, size_t* outLength) {
  if (in == nullptr || inLength == 0) return result::kXmlInvalidArgument;
  if (out == nullptr && outLength == nullptr) return result::kXmlInvalidArgument;
  const uint8_t* u = reinterpret_cast<const uint8_t*>(in);
  Writer w{out, outSize};
  for (size_t i = 0; i < inLength;) {
    uint8_t c = u[i];
    const char* entity = nullptr;
    switch (c) {
      case '"': entity = "&quot;"; break;
      case '&': entity = "&amp;"; break;
      case '\'': entity = "&apos;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      default: break;
    }
    size_t n = 1;
    bool ok;
    if (entity != nullptr) {
      ok = w.put(entity, std::strlen(entity));
    } else if (c < 0x80) {
      if (isForbiddenControl(c)) return result::kXmlBadCharacter;
      ok = w.put(in + i, 1);
    } else {
      n = utf8Length(c);
      if (n == 0 || i + n > inLength) return result::kXmlBadCharacter;
      for (size_t k = 1; k < n; ++k) {
        if (!isContinuation(u[i + k])) return result::kXmlBadCharacter;
      }
      ok = w.put(in + i, n);
    }
    if (!ok) return result::kXmlIncomplete;
    i += n;
  }
  return w.finish(outLength);
}

int32_t tejQzUtilXmlUnescape(char* out, size_t outSize, const char* in, size_t inLength, size_t* outLength) {
  if (in == nullptr || inLength == 0) return result::kXmlInvalidArgument;
  if (out == nullptr && outLength == nullptr) return result::kXmlInvalidArgument;
  Writer w{out, outSize};
  for (size_t i = 0; i < inLength;) {
    size_t n = 1;
    char c = in[i];
    if (c == '&') {
      for (const Entity& e : kEntities) {
        if (i + e.length <= inLength && std::memcmp(in + i + 1, e.name, e.length - 1) == 0) {
          c = e.decoded;
          n = e.length;
          break;
        }
      }
    }
    if (!w.put(&c, 1)) return result::kXmlIncomplete;
    i += n;
  }
  return w.finish(outLength);
}
