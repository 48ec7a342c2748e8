// The JSON event parser and the JSON string decoding helpers.
#include <string.h>
#include <strings.h>

#include "qzext/json_parse.h"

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

int hexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the four hex digits at p (n bytes available): the value, -1 when a digit is not
// hexadecimal (count receives the leading hex digits), -2 when the input ends first.
int hex4(const uint8_t* p, size_t n, int* count) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    if (static_cast<size_t>(i) >= n) return -2;
    int h = hexValue(p[i]);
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

// Decodes one character of string content from p (n > 0 bytes). Returns true with the
// output bytes (0 to 4; 0 for a dropped escape) and the source length, or false when the
// input ends before the character does (srcLen then holds the bytes it needs).
// An escape with a non-hexadecimal digit is dropped up to that digit; a high surrogate
// not followed by a low surrogate escape is dropped alone, and what follows is read
// normally (a closing quotation mark is never swallowed).
bool decodeOne(const uint8_t* p, size_t n, uint8_t* out, size_t* outLen, size_t* srcLen) {
  uint8_t b = p[0];
  if (b < 0x80 && b != '\\') {
    out[0] = b;
    *outLen = 1;
    *srcLen = 1;
    return true;
  }
  if (b == '\\') {
    if (n < 2) {
      *srcLen = 2;
      return false;
    }
    uint8_t e = p[1];
    const char* from = "\"/\\bfnrt";
    const char* to = "\"/\\\b\f\n\r\t";
    if (const char* hit = e != 0 ? strchr(from, e) : nullptr) {
      out[0] = static_cast<uint8_t>(to[hit - from]);
      *outLen = 1;
      *srcLen = 2;
      return true;
    }
    if (e != 'u') {
      out[0] = '\\';
      *outLen = 1;
      *srcLen = 1;
      return true;
    }
    int count = 0;
    int v = hex4(p + 2, n - 2, &count);
    if (v == -2) {
      *srcLen = 6;
      return false;
    }
    if (v == -1) {
      *outLen = 0;
      *srcLen = 2 + static_cast<size_t>(count);
      return true;
    }
    if (v < 0xD800 || v > 0xDBFF) {
      *outLen = encodeUtf8(static_cast<uint32_t>(v), out);
      *srcLen = 6;
      return true;
    }
    // A high surrogate: a low surrogate escape must follow.
    if (n < 8) {
      *srcLen = n < 7 ? 7 : 8;
      if (n == 7 && p[6] != '\\') {
        *outLen = 0;
        *srcLen = 6;
        return true;
      }
      return false;
    }
    if (p[6] != '\\' || p[7] != 'u') {
      *outLen = 0;
      *srcLen = 6;
      return true;
    }
    int lowCount = 0;
    int low = hex4(p + 8, n - 8, &lowCount);
    if (low == -2) {
      *srcLen = 12;
      return false;
    }
    if (low < 0xDC00 || low > 0xDFFF) {
      *outLen = 0;
      *srcLen = 6;
      return true;
    }
    uint32_t cp = 0x10000 + ((static_cast<uint32_t>(v) & 0x3FF) << 10 | (static_cast<uint32_t>(low) & 0x3FF));
    *outLen = encodeUtf8(cp, out);
    *srcLen = 12;
    return true;
  }
  size_t need = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
  } else if (b >= 0xF0 && b <= 0xF7) {
    need = 4;
  }
  if (need == 0) {
    out[0] = b;
    *outLen = 1;
    *srcLen = 1;
    return true;
  }
  for (size_t i = 1; i < need; ++i) {
    if (i >= n) {
      *srcLen = need;
      return false;
    }
    if (p[i] < 0x80 || p[i] > 0xBF) {
      out[0] = b;
      *outLen = 1;
      *srcLen = 1;
      return true;
    }
  }
  memcpy(out, p, need);
  *outLen = need;
  *srcLen = need;
  return true;
}

// Reads one string character at p (n bytes left in this piece), completing a character
// split across pieces through the context's pending buffer. Returns the input bytes
// taken; *ready is true when out holds a character (outLen bytes; srcLen its own source
// length) and false when more input is needed.
//
// Pending bytes are added one at a time and the character is decided as soon as it can
// be, so bytes held beyond a decided character are string content (a quotation mark
// that ends the string is always the last of them) and are read next.
size_t readChar(JsonParseInfo* info, const uint8_t* p, size_t n, uint8_t* out, size_t* outLen, size_t* srcLen,
                bool* ready) {
  if (info->pendingLength == 0) {
    size_t window = n < 12 ? n : 12;
    if (decodeOne(p, window, out, outLen, srcLen)) {
      *ready = true;
      return *srcLen;
    }
    memcpy(info->pending, p, window);
    info->pendingLength = static_cast<int32_t>(window);
    info->neededLength = static_cast<int32_t>(*srcLen - window);
    *ready = false;
    return window;
  }
  size_t taken = 0;
  for (;;) {
    size_t have = static_cast<size_t>(info->pendingLength);
    if (decodeOne(info->pending, have, out, outLen, srcLen)) {
      size_t surplus = have - *srcLen;
      if (surplus > 0) memmove(info->pending, info->pending + *srcLen, surplus);
      info->pendingLength = static_cast<int32_t>(surplus);
      info->neededLength = 0;
      *ready = true;
      return taken;
    }
    info->neededLength = static_cast<int32_t>(*srcLen - have);
    if (taken == n || have == sizeof info->pending) {
      *ready = false;
      return taken;
    }
    info->pending[info->pendingLength++] = p[taken++];
  }
}

int defCheck(const JsonDef* def, uint32_t level, int first, int type, const char* name, int* position, int* child,
             bool anyName) {
  *position = -1;
  *child = 0;
  if (def == nullptr || level >= def->levelCount || def->levels[level] == nullptr) return 0;
  const JsonDefElm* e = def->levels[level];
  for (int i = 0; e[i].kind == JSON_DEF_KIND_MEMBER || e[i].kind == JSON_DEF_KIND_ELEMENT; ++i) {
    bool hit;
    if (first == 1) {
      hit = e[i].name == nullptr;
    } else if (type == 2) {
      hit = e[i].kind == JSON_DEF_KIND_ELEMENT;
    } else {
      hit = e[i].kind == JSON_DEF_KIND_MEMBER &&
            (e[i].name != nullptr ? strncasecmp(e[i].name, name, JSON_NAME_SIZE) == 0 : anyName);
    }
    if (hit) {
      *position = i;
      *child = e[i].child;
      return 1;
    }
  }
  return 0;
}

bool inObject(const JsonParseInfo* info) { return info->kind[info->depth] == -1; }

// The filter check of a container that opens at the current depth: as a member by its
// name, or as an array element.
int checkContainer(JsonParseInfo* info, int* pos, int* child, bool anyName) {
  uint32_t d = info->depth;
  return defCheck(info->def, d, info->first, info->kind[d] == -1 ? 1 : 2, info->name, pos, child, anyName);
}

int emitValue(JsonParseInfo* info) {
  uint32_t d = info->depth;
  bool member = info->kind[d] == -1;
  return info->callback(info, JSON_EVENT_VALUE, d, static_cast<unsigned>(info->index[d]), member ? info->name : nullptr,
                        &info->value, member ? -1 : info->kind[d], info->user);
}

int emit(JsonParseInfo* info, int event, uint32_t d) {
  const char* name = event == JSON_EVENT_NAME ? info->name : nullptr;
  int arrayIndex = event == JSON_EVENT_NAME ? -1 : info->kind[d];
  return info->callback(info, event, d, static_cast<unsigned>(info->index[d]), name, nullptr, arrayIndex, info->user);
}

// Raises the depth for a container that opens (kind -1 object, 0 array).
int raise(JsonParseInfo* info, int kind) {
  if (info->depth >= JSON_MAX_DEPTH) return TEJ_QZ_JSON_ERROR_TOO_DEEP;
  ++info->depth;
  info->kind[info->depth] = kind;
  return 0;
}

// Steps over the content of a string that is not collected (a value of a member that is
// not listed, or anything inside a stepped-over container), up to and including its
// closing quotation mark.
const uint8_t* skipStringBytes(JsonParseInfo* info, const uint8_t* p, const uint8_t* end) {
  while (p < end) {
    uint8_t c = *p++;
    if (info->skipString == 2) {
      info->skipString = 1;
    } else if (c == '\\') {
      info->skipString = 2;
    } else if (c == '"') {
      info->skipString = 0;
      break;
    }
  }
  return p;
}

int32_t feed(JsonParseInfo* info, const char* text, int length) {
  if (info == nullptr || length < 1 || text == nullptr) return 0;
  // A failed feed leaves the whole state as the previous feed left it: the name and value
  // being collected and the per-level indexes included, not only the machine's scalars.
  const JsonParseInfo before = *info;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* end = p + length;
  const bool anyName = info->anyName != 0;
  int32_t ret = 0;
  auto fail = [&](int32_t code) {
    *info = before;
    return code;
  };

  // Bytes held after a character completed from the pending buffer are read even when
  // the piece is used up: they may close the string.
  auto heldBytes = [info] {
    return info->pendingLength > 0 && info->neededLength == 0 &&
           (info->state == kMemberName || info->state == kStringValue);
  };
  while (p < end || heldBytes()) {
    uint8_t c = p < end ? *p : 0;
    // White space has no meaning outside names, strings, numbers and literals.
    if ((c == ' ' || c == '\n' || c == '\r' || c == '\t') && info->skipString == 0 &&
        (info->state == kMemberExpected || info->state == kAfterName || info->state == kValueExpected ||
         info->state == kAfterValue || info->state == kSkipping || info->state == kBeforeRoot)) {
      do {
        ++p;
      } while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'));
      continue;
    }
    switch (info->state) {
      case kBeforeRoot:
        if (c == '"') {
          info->state = kMemberExpected;
          continue;
        }
        if (c == '[') {
          info->kind[info->depth] = 0;
          info->state = kArrayOpen;
          continue;
        }
        if (c == '{') {
          info->kind[info->depth] = -1;
          info->state = kObjectOpen;
          continue;
        }
        ++p;
        break;

      case kObjectOpen: {
        if (c != '{') {
          ++p;
          break;
        }
        uint32_t d = info->depth;
        int pos, child;
        info->match = checkContainer(info, &pos, &child, anyName);
        if (info->match == 1) {
          if (d >= JSON_MAX_DEPTH) return fail(TEJ_QZ_JSON_ERROR_TOO_DEEP);
          info->index[d] = pos;
          info->child = child;
          if ((ret = emit(info, JSON_EVENT_START_OBJECT, d)) < 0) return fail(ret);
          raise(info, -1);
          if (child == 1) {
            info->state = kMemberExpected;
          } else {
            info->skipBase = info->depth;
            info->skipReported = 1;
            info->state = kSkipping;
          }
        } else if (d == 0) {
          info->state = kBeforeRoot;
        } else {
          if ((ret = raise(info, -1)) < 0) return fail(ret);
          info->skipBase = info->depth;
          info->skipReported = 0;
          info->state = kSkipping;
        }
        info->first = 0;
        ++p;
        break;
      }

      case kObjectClose:
      case kArrayClose: {
        bool object = info->state == kObjectClose;
        if (c != (object ? '}' : ']')) {
          ++p;
          break;
        }
        if (info->match == 1 && info->depth > 0) {
          --info->depth;
          if ((ret = emit(info, object ? JSON_EVENT_END_OBJECT : JSON_EVENT_END_ARRAY, info->depth)) < 0) {
            return fail(ret);
          }
        }
        info->state = info->depth > 0 ? kAfterValue : kBeforeRoot;
        ++p;
        break;
      }

      case kArrayOpen: {
        if (c != '[') {
          ++p;
          break;
        }
        uint32_t d = info->depth;
        int pos, child;
        info->match = checkContainer(info, &pos, &child, anyName);
        const bool arrayMatched = info->match == 1;
        bool found = false;
        int elementPos = -1;
        if (arrayMatched) {
          if (d >= JSON_MAX_DEPTH) return fail(TEJ_QZ_JSON_ERROR_TOO_DEEP);
          info->index[d] = pos;
          if ((ret = emit(info, JSON_EVENT_START_ARRAY, d)) < 0) return fail(ret);
          if (d <= 1) {
            found = true;
            elementPos = pos;
          } else {
            int elementChild;
            info->match = defCheck(info->def, d + 1, info->first, 2, info->name, &elementPos, &elementChild, anyName);
            found = info->match == 1;
          }
        }
        if (found) {
          raise(info, 0);
          info->index[info->depth] = elementPos;
          info->state = kValueExpected;
        } else if (!arrayMatched && d == 0) {
          info->state = kBeforeRoot;
        } else {
          if ((ret = raise(info, 0)) < 0) return fail(ret);
          info->skipBase = info->depth;
          info->skipReported = arrayMatched ? 1 : 0;
          info->state = kSkipping;
        }
        info->first = 0;
        ++p;
        break;
      }

      case kMemberExpected:
        if (c == '}' && inObject(info)) {
          info->state = kObjectClose;
          continue;
        }
        if (c == ']' && !inObject(info)) {
          info->state = kArrayClose;
          continue;
        }
        if (c == '"') {
          info->name[0] = '\0';
          info->length = 0;
          info->state = kMemberName;
        }
        ++p;
        break;

      case kMemberName:
      case kStringValue: {
        bool isName = info->state == kMemberName;
        char* buf = isName ? info->name : info->value.text;
        uint32_t limit = isName ? JSON_NAME_SIZE - 2 : JSON_VALUE_TEXT_SIZE - 2;
        // Plain runs are copied at once.
        if (info->pendingLength == 0) {
          const uint8_t* run = p;
          while (run < end && *run >= 0x20 && *run < 0x80 && *run != '"' && *run != '\\') ++run;
          size_t n = static_cast<size_t>(run - p);
          if (n > 0) {
            if (info->length + n > limit) return fail(TEJ_QZ_JSON_ERROR_TOO_LONG);
            memcpy(buf + info->length, p, n);
            info->length += static_cast<uint32_t>(n);
            p = run;
            continue;
          }
        }
        uint8_t out[4];
        size_t outLen = 0, srcLen = 0;
        bool ready = false;
        size_t taken = readChar(info, p, static_cast<size_t>(end - p), out, &outLen, &srcLen, &ready);
        p += taken;
        if (!ready) break;
        if (srcLen == 1 && outLen == 1 && out[0] == '"') {
          buf[info->length] = '\0';
          if (isName) {
            info->state = kAfterName;
          } else {
            if ((ret = emitValue(info)) < 0) return fail(ret);
            info->state = kAfterValue;
          }
          break;
        }
        if (info->length + outLen > limit) return fail(TEJ_QZ_JSON_ERROR_TOO_LONG);
        memcpy(buf + info->length, out, outLen);
        info->length += static_cast<uint32_t>(outLen);
        break;
      }

      case kAfterName:
        if (c == ':') {
          uint32_t d = info->depth;
          int pos, child;
          info->match = defCheck(info->def, d, info->first, 1, info->name, &pos, &child, anyName);
          if (info->match == 1) {
            info->index[d] = pos;
            info->child = child;
            if ((ret = emit(info, JSON_EVENT_NAME, d)) < 0) return fail(ret);
            info->value.type = JSON_VALUE_NULL;
            info->value.text[0] = '\0';
            info->state = kValueExpected;
          } else {
            info->state = kAfterValue;
          }
        }
        ++p;
        break;

      case kValueExpected:
        if (c == '{') {
          info->state = kObjectOpen;
          continue;
        }
        if (c == '[') {
          info->state = kArrayOpen;
          continue;
        }
        if (c == '}' && inObject(info)) {
          info->state = kObjectClose;
          continue;
        }
        if (c == ']' && !inObject(info)) {
          info->state = kArrayClose;
          continue;
        }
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
        ++p;
        break;

      case kAfterValue:
        if (info->skipString != 0) {
          p = skipStringBytes(info, p, end);
          break;
        }
        if (c == '"') {
          info->skipString = 1;  // the string value of a member that is not listed
        } else if (c == ',') {
          if (inObject(info)) {
            info->state = kMemberExpected;
          } else {
            info->value.type = JSON_VALUE_NULL;
            info->value.text[0] = '\0';
            if (info->match == 1) ++info->kind[info->depth];
            info->state = kValueExpected;
          }
        } else if (c == '}' && inObject(info)) {
          info->match = 1;
          info->state = kObjectClose;
          continue;
        } else if (c == ']' && !inObject(info)) {
          info->match = 1;
          info->state = kArrayClose;
          continue;
        } else if (c == '{' || c == '[') {
          if ((ret = raise(info, c == '{' ? -1 : 0)) < 0) return fail(ret);
          info->skipBase = info->depth;
          info->skipReported = 0;
          info->state = kSkipping;
        }
        ++p;
        break;

      case kLiteral: {
        const char* word = literalOf(info->value.type);
        if (c != static_cast<uint8_t>(word[info->length])) {
          info->state = kAfterValue;
          continue;
        }
        ++info->length;
        ++p;
        if (word[info->length] == '\0') {
          if ((ret = emitValue(info)) < 0) return fail(ret);
          info->state = kAfterValue;
        }
        break;
      }

      case kNumber:
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e') {
          do {
            if (info->length >= JSON_VALUE_TEXT_SIZE - 1) return fail(TEJ_QZ_JSON_ERROR_TOO_LONG);
            info->value.text[info->length++] = static_cast<char>(*p++);
          } while (p < end && ((*p >= '0' && *p <= '9') || *p == '+' || *p == '-' || *p == '.' || *p == 'E' ||
                               *p == 'e'));
          break;
        }
        info->value.text[info->length] = '\0';
        if ((ret = emitValue(info)) < 0) return fail(ret);
        info->state = kAfterValue;
        break;

      case kSkipping:
        if (info->skipString != 0) {
          p = skipStringBytes(info, p, end);
          break;
        }
        if (c == '"') {
          info->skipString = 1;
        } else if (c == '{' || c == '[') {
          if ((ret = raise(info, c == '{' ? -1 : 0)) < 0) return fail(ret);
        } else if (info->depth > 0 && ((c == '}' && inObject(info)) || (c == ']' && !inObject(info)))) {
          --info->depth;
          if (info->depth < info->skipBase) {
            info->skipBase = 0;
            if (info->skipReported != 0) {
              info->skipReported = 0;
              if ((ret = emit(info, c == '}' ? JSON_EVENT_END_OBJECT : JSON_EVENT_END_ARRAY, info->depth)) < 0) {
                return fail(ret);
              }
            }
            info->state = info->depth > 0 ? kAfterValue : kBeforeRoot;
          }
        }
        ++p;
        break;

      default:
        ++p;
        break;
    }
  }
  return 0;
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

const JsonDef* tejQzJsonAllMembersDef() {
  static const JsonDefElm level[] = {{JSON_DEF_KIND_MEMBER, nullptr, 1}, {JSON_DEF_KIND_ELEMENT, nullptr, 1}, {0, nullptr, 0}};
  static const JsonDefElm* const levels[JSON_MAX_DEPTH + 1] = {level, level, level, level, level, level,
                                                              level, level, level, level, level, level,
                                                              level, level, level, level, level};
  static const JsonDef def = {levels, JSON_MAX_DEPTH + 1};
  return &def;
}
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
    int h = hexValue(static_cast<uint8_t>(p[i]));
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
