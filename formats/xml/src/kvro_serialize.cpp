// The serializer: a document of either form back to XML text in one growing buffer of
// the engine memory.
//
// Texts and attribute values may come from outside (server data, file names), so they
// are escaped on the way out: '&', '<' and '>' in text; '&', '<', '"' and the white-space
// characters a reader would normalise in attribute values. Processing instructions,
// CDATA sections and comments get their markup back, which the store drops.
#include <cstring>

#include "kvro_frames.h"
#include "xml/kvro_utf8.h"
#include "xml/kvro_xml_to_d.h"

// Walks a document tree and writes it as XML into one buffer that grows on demand. kVToXML guesses
// a first size and writes the declaration, kV2XML visits the nodes with its own stack instead of
// recursion, writeLeaf handles what is not an element, and the output is appended through put.
// When put fails, the buffer is already freed and the text pointer is null, so callers stop at
// once and free nothing. pending_ remembers a start tag that still lacks its closing mark, so one
// kVUtils can serialize only one document at a time.
const char kVUtils::xmlDeclStr[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// The characters of the built-in entities by their type: amp, quot, lt, gt, apos.
const char kVUtilsEntityChrsRes[5] = {'&', '"', '<', '>', '\''};

namespace {

// Staying 64 below INT32_MAX leaves room to add the final zero without leaving the range of a
// signed 32-bit size.
constexpr uint32_t kMaxText = uint32_t(INT32_MAX) - 64;

bool endsWith(const char* text, uint32_t length, const char* tail, uint32_t tailLength) {
  // The length test comes first, so the subtraction cannot point before the start of a short text.
  return length >= tailLength && std::memcmp(text + length - tailLength, tail, tailLength) == 0;
}

}  // namespace

// Takes over the old buffer: it is freed on success and on failure, and only the returned pointer
// may be used afterwards. The new size is the double or the need, whichever is larger: 512 bytes
// with 500 used and 20 extra become 1024, with 3000 extra they become 3500. Where doubling would
// pass kMaxText, just the need is taken.
char* kVUtils::increaseBuf(char* text, uint32_t used, uint32_t extra, uint32_t* capacity) {
  // The sum is made in 64 bits because used plus extra could wrap in 32.
  uint64_t need = uint64_t(used) + extra;
  uint64_t grown = uint64_t(*capacity) * 2;
  if (grown < need) grown = need;
  if (grown > kMaxText) grown = need;
  if (need > kMaxText) {
    kVroMemFree(text);
    return nullptr;
  }
  auto* fresh = static_cast<char*>(kVroMemAlloc(size_t(grown)));
  if (fresh == nullptr) {
    kVroMemFree(text);
    return nullptr;
  }
  if (used > 0) std::memcpy(fresh, text, used);
  kVroMemFree(text);
  *capacity = uint32_t(grown);
  return fresh;
}

// Appends n bytes and keeps the text ended by a zero that used does not count. After a false
// result no other put may follow: the text is null while used and capacity keep their values,
// which is why callers chain their calls with &&.
bool kVUtils::put(const char* bytes, size_t n, char** text, uint32_t* used, uint32_t* capacity) {
  // Tested before the casts to 32 bits below, which would cut a larger n short.
  if (n > kMaxText) {
    kVroMemFree(*text);
    *text = nullptr;
    return false;
  }
  // Room for the bytes and the NUL.
  if (uint64_t(*used) + n + 1 > *capacity) {
    *text = increaseBuf(*text, *used, uint32_t(n + 1), capacity);
    if (*text == nullptr) return false;
  }
  if (n > 0) std::memcpy(*text + *used, bytes, n);
  *used += uint32_t(n);
  (*text)[*used] = 0;
  return true;
}

// Copies each run of plain bytes with one put and writes the replacement between runs: a<b goes
// out as a, the reference for the bracket, and b. start marks the first byte not yet written.
bool kVUtils::putEscaped(const char* bytes, size_t n, bool attribute, char** text, uint32_t* used,
                         uint32_t* capacity) {
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    const char* sub = nullptr;
    switch (bytes[i]) {
      case '&': sub = "&amp;"; break;
      case '<': sub = "&lt;"; break;
      // Escaping this in text keeps ]]> from appearing there, which XML forbids; inside a quoted
      // value it may stand as it is.
      case '>': sub = attribute ? nullptr : "&gt;"; break;
      case '"': sub = attribute ? "&quot;" : nullptr; break;
      // A reader turns a raw carriage return into a line feed, in text as well as in values, so it
      // is escaped in both.
      case '\r': sub = "&#13;"; break;
      case '\t': sub = attribute ? "&#9;" : nullptr; break;
      case '\n': sub = attribute ? "&#10;" : nullptr; break;
      default: break;
    }
    if (sub == nullptr) continue;
    if (!put(bytes + start, i - start, text, used, capacity)) return false;
    if (!put(sub, std::strlen(sub), text, used, capacity)) return false;
    start = i + 1;
  }
  return put(bytes + start, n - start, text, used, capacity);
}

// Ends the open start tag before anything is written inside its element.
bool kVUtils::closePending(char** text, uint32_t* used, uint32_t* capacity) {
  if (!pending_) return true;
  pending_ = false;
  return put(">", 1, text, used, capacity);
}

// Writes one node that is not an element. False means that put failed and the buffer is gone; a
// text node without text or a node of an unknown kind writes nothing and still gives true.
bool kVUtils::writeLeaf(const kVroDoc* doc, kVroNodeId node, char** text, uint32_t* used, uint32_t* capacity) {
  int32_t type = doc->GetNodeType(node);
  uint32_t n = 0;
  const char* t = nullptr;
  switch (type) {
    case kVroKindText:
      t = doc->GetText(node, &n);
      return t == nullptr || putEscaped(t, n, false, text, used, capacity);
    case kVroKindEntity: {
      int32_t et = doc->GetEntityType(node);
      // The table yields the character itself, which is then escaped for text: type 0 becomes a
      // reference again, while type 1 comes out as a plain quote, which needs no escape there.
      if (et >= 0 && et <= 4) {
        char c = kVUtilsEntityChrsRes[et];
        return putEscaped(&c, 1, false, text, used, capacity);
      }
      t = doc->GetEntity(node, &n);
      if (t == nullptr) return true;
      // An other named entity keeps its reference when its name is a name; anything
      // else is written as text.
      if (et == 5 && kVroUTF8Utils::IsValidXMLName(reinterpret_cast<const uint8_t*>(t), n)) {
        return put("&", 1, text, used, capacity) && put(t, n, text, used, capacity) &&
               put(";", 1, text, used, capacity);
      }
      if (et == 5) {
        // This name cannot form a reference, so the ampersand is escaped too, and a reader gets
        // ampersand, name and semicolon back as plain characters.
        return putEscaped("&", 1, false, text, used, capacity) && putEscaped(t, n, false, text, used, capacity) &&
               put(";", 1, text, used, capacity);
      }
      return putEscaped(t, n, false, text, used, capacity);
    }
    case kVroKindCdata: {
      t = doc->GetSkippedText(node, &n);
      if (t == nullptr) t = "";
      if (!put("<![CDATA[", 9, text, used, capacity)) return false;
      // "]]>" inside the text is split over two sections.
      uint32_t start = 0;
      for (uint32_t i = 0; i + 2 < n; ++i) {
        // The cut falls between the second bracket and the angle bracket. For a]]>b the match is
        // at i = 1: the first section gets a]], start becomes 3, and the second section gets >b.
        if (t[i] == ']' && t[i + 1] == ']' && t[i + 2] == '>') {
          if (!put(t + start, i + 2 - start, text, used, capacity) || !put("]]><![CDATA[", 12, text, used, capacity)) {
            return false;
          }
          start = i + 2;
        }
      }
      return put(t + start, n - start, text, used, capacity) && put("]]>", 3, text, used, capacity);
    }
    case kVroKindPI:
      t = doc->GetSkippedText(node, &n);
      if (t == nullptr) t = "";
      // The stored text may already end with the closing mark, and a second one would become stray
      // text after the instruction. Comments are handled the same way below.
      return put("<?", 2, text, used, capacity) && put(t, n, text, used, capacity) &&
             (endsWith(t, n, "?>", 2) || put("?>", 2, text, used, capacity));
    case kVroKindComment:
      t = doc->GetSkippedText(node, &n);
      if (t == nullptr) t = "";
      return put("<!--", 4, text, used, capacity) && put(t, n, text, used, capacity) &&
             (endsWith(t, n, "-->", 3) || put("-->", 3, text, used, capacity));
    case kVroKindDoctype:
      t = doc->GetSkippedText(node, &n);
      if (t == nullptr) return true;
      // Nothing is added after the stored text, so it has to bring its own leading space and
      // closing mark.
      return put("<!DOCTYPE", 9, text, used, capacity) && put(t, n, text, used, capacity);
    default:
      return true;
  }
}

// Writes the given node, its following siblings and all that lies below them. An element is pushed
// once its name and attributes are out, its children are taken one by one from the frame, and the
// pop writes the end tag. For a with one empty child b: a opens, the arrival of b completes the
// start tag of a, b ends in the short form, and a gets a full end tag.
kVResult kVUtils::kV2XML(const kVroDoc* doc, kVroNodeId node, char** text, uint32_t* used, uint32_t* capacity) {
  if (doc == nullptr || text == nullptr || *text == nullptr || used == nullptr || capacity == nullptr) {
    return kvro_code::kInvalidArgument;
  }
  // Frames: an element whose children are being written and the next child; the
  // bottom frame holds the given node and its siblings, with no element to close.
  struct Frame {
    kVroNodeId element;
    kVroNodeId next;
  };
  kVroFrameStack<Frame> frames;
  bool ok = true;
  frames.push({0, node});
  while (!frames.empty() && ok) {
    Frame& f = frames.top();
    if (f.next == 0) {
      kVroNodeId e = f.element;
      frames.pop();
      if (e == 0) continue;
      // Still pending means nothing was written since the start tag, so the element is empty and
      // takes the short form.
      if (pending_) {
        pending_ = false;
        ok = put("/>", 2, text, used, capacity);
      } else {
        uint32_t nl = 0;
        const char* name = doc->GetNodeName(e, &nl);
        ok = put("</", 2, text, used, capacity) && put(name, nl, text, used, capacity) &&
             put(">", 1, text, used, capacity);
      }
      continue;
    }
    kVroNodeId n = f.next;
    // Moved on before the node is handled, so the frame already names the next sibling when it
    // returns to the top, and f is not needed after the push below.
    f.next = doc->GetSibling(n);
    int32_t type = doc->GetNodeType(n);
    ok = closePending(text, used, capacity);
    if (!ok) break;
    if (type != kVroKindElement && type != kVroKindWElement) {
      ok = writeLeaf(doc, n, text, used, capacity);
      continue;
    }
    uint32_t nl = 0;
    const char* name = doc->GetNodeName(n, &nl);
    ok = put("<", 1, text, used, capacity) && put(name, nl, text, used, capacity);
    for (kVroNodeId a = doc->GetFirstAttr(n); a != 0 && ok; a = doc->GetNextAttr(a)) {
      uint32_t anl = 0, avl = 0;
      const char* an = doc->GetAttrName(a, &anl);
      const char* av = doc->GetAttrValue(a, &avl);
      // An attribute without a name is left out, while one without a value is written with an
      // empty value.
      if (an == nullptr) continue;
      ok = put(" ", 1, text, used, capacity) && put(an, anl, text, used, capacity) &&
           put("=\"", 2, text, used, capacity) && putEscaped(av != nullptr ? av : "", avl, true, text, used, capacity) &&
           put("\"", 1, text, used, capacity);
    }
    if (!ok) break;
    pending_ = true;
    if (!frames.push({n, doc->GetChild(n)})) {
      // The buffer is still alive here, unlike after a failed put, so it has to be freed by hand.
      kVroMemFree(*text);
      *text = nullptr;
      ok = false;
      break;
    }
  }
  pending_ = false;
  if (!ok) {
    *text = nullptr;
    // This is also the answer when the text would grow past kMaxText.
    return kvro_code::kNoMemory;
  }
  return kvro_code::kOk;
}

// Hands over a buffer from kVroMemAlloc, which the caller must release with kVroMemFree; size
// leaves out the final zero. When a later step fails, text stays null and nothing is left to free.
kVResult kVUtils::kVToXML(const kVroDoc* doc, char** text, uint32_t* size, bool withDeclaration) {
  if (doc == nullptr || text == nullptr) return kvro_code::kInvalidArgument;
  *text = nullptr;
  uint64_t s = uint64_t(doc->GetStructSize()) + doc->GetCharTableSize() + doc->GetElementTableSize() +
               doc->GetAttrTableSize();
  // The table sizes give just a first guess, and put enlarges the buffer when it is too small. A
  // sum of 300 gives 512 bytes, a sum of 368 gives 656.
  uint64_t capacity64 = s + 32 < 400 ? 512 : s + 288;
  if (capacity64 > kMaxText) capacity64 = kMaxText;
  uint32_t capacity = uint32_t(capacity64);
  char* buffer = static_cast<char*>(kVroMemAlloc(capacity));
  if (buffer == nullptr) return kvro_code::kNoMemory;
  buffer[0] = 0;
  uint32_t used = 0;
  pending_ = false;
  if (withDeclaration && !put(xmlDeclStr, kXmlDeclLength, &buffer, &used, &capacity)) return kvro_code::kNoMemory;
  kVroNodeId root = doc->GetRoot();
  if (root != 0) {
    kVResult r = kV2XML(doc, root, &buffer, &used, &capacity);
    if (r != kvro_code::kOk) return r;
  }
  *text = buffer;
  if (size != nullptr) *size = used;
  return kvro_code::kOk;
}
