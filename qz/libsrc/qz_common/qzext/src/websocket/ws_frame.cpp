// The websocket frames: the client frame composer and the reader of received frames.
#include <cstring>

#include "host/system.h"
#include "qzext/qz_errors.h"
#include "ws_internal.h"

namespace TejQzWebSocket {

int32_t randomBytes(void* out, int n) {
  // A negative count must be stopped before the cast, which would turn it into a huge size.
  if (n < 0) return TEJ_QZ_WS_ERROR_NO_STATE;
  return host::randomBytes(out, static_cast<size_t>(n)) == 0 ? 0 : TEJ_QZ_WS_ERROR_NO_STATE;
}

namespace {

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(const uint8_t* p, uint32_t n) {
  uint32_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // The lead byte fixes how many bytes follow, and low and high bound the first of them. That
    // second byte is where overlong forms (after E0 and F0), surrogates (after ED) and values
    // above U+10FFFF (after F4) show. E2 82 AC passes: two bytes follow, 82 lies in 80 to BF, AC
    // is a continuation byte, and i moves on by 3.
    uint32_t extra = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // A character cut off at the end makes the text invalid. i is below n here, so the subtraction
    // cannot wrap.
    if (n - i - 1 < extra) return false;
    if (p[i + 1] < low || p[i + 1] > high) return false;
    for (uint32_t k = 2; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

// Reads n bytes, high byte first: 01 00 gives 256. n may be at most 8, or the first bytes are
// shifted out.
uint64_t readBig(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// ---- Composer ---------------------------------------------------------------------------------

int32_t UtilMsgComposer::CreateFrame(Net*, uint8_t* buf, uint32_t size, Opcode opcode, const uint8_t* payload,
                                     uint32_t n, uint32_t* outSize) {
  if (buf == nullptr || outSize == nullptr || (n > 0 && payload == nullptr)) return TEJ_QZ_WS_ERROR_INVALID;
  // Room for the largest header is demanded even when the payload needs a small one. Subtracting
  // instead of adding keeps a large n from wrapping the sum.
  if (size < n || size - n < kFrameHeaderMax) return TEJ_QZ_WS_ERROR_NO_MEMORY;
  uint32_t pos = 0;
  // The top bit marks the frame as final, so each message leaves here as one frame.
  buf[pos++] = static_cast<uint8_t>(0x80 | (opcode & 0x0f));
  // The length takes one of three forms, each with the mask bit 0x80 set: up to 125 directly, 126
  // plus two bytes, or 127 plus eight. For n = 200 the bytes are FE 00 C8; with the first byte and
  // the 4-byte key the payload starts at 8, and outSize is 208.
  if (n <= 125) {
    buf[pos++] = static_cast<uint8_t>(0x80 | n);
  } else if (n <= 0xffff) {
    buf[pos++] = 0xfe;
    buf[pos++] = static_cast<uint8_t>(n >> 8);
    buf[pos++] = static_cast<uint8_t>(n);
  } else {
    buf[pos++] = 0xff;
    const uint64_t len = n;
    for (int i = 7; i >= 0; --i) buf[pos++] = static_cast<uint8_t>(len >> (8 * i));
  }
  uint8_t keyBytes[4];
  if (const int32_t r = randomBytes(keyBytes, sizeof keyBytes); r < 0) return r;
  std::memcpy(buf + pos, keyBytes, 4);
  pos += 4;
  int32_t key = 0;
  // The key passes through an integer by memcpy in both directions, so its bytes keep their order
  // on any machine and match those just written to the frame.
  std::memcpy(&key, keyBytes, 4);
  maskData(buf + pos, payload, n, key);
  *outSize = pos + n;
  return 0;
}

int32_t UtilMsgComposer::maskData(uint8_t* dst, const uint8_t* src, uint32_t n, int32_t key) {
  return UtilStream::MaskData(dst, src, n, key);
}

// ---- Stream -------------------------------------------------------------------------------------

int32_t UtilStream::Init() {
  if (m_size == 0) m_size = kDefaultStreamSize;
  if (m_allocator == nullptr) return TEJ_QZ_WS_ERROR_NO_MEMORY;
  m_buf = static_cast<uint8_t*>(m_allocator->malloc(m_size, m_allocator->user));
  if (m_buf == nullptr) {
    // With the allocator cleared, a later Term finds nothing to free.
    m_allocator = nullptr;
    return TEJ_QZ_WS_ERROR_NO_MEMORY;
  }
  return 0;
}

int32_t UtilStream::Term() {
  if (m_allocator != nullptr && m_buf != nullptr) m_allocator->free(m_buf, m_allocator->user);
  m_allocator = nullptr;
  m_buf = nullptr;
  return 0;
}

// Works through eight bytes at a time with the key laid out twice, then finishes byte by byte. The
// first loop stops at a multiple of 8, so i & 3 picks the right key byte in the tail: with n = 13,
// one wide step covers 0 to 7 and bytes 8 to 12 start again at k[0]. Running it again with the
// same key restores the data.
int32_t UtilStream::MaskData(uint8_t* dst, const uint8_t* src, uint32_t n, int32_t key) {
  uint8_t k[8];
  std::memcpy(k, &key, 4);
  std::memcpy(k + 4, &key, 4);
  uint64_t wide = 0;
  std::memcpy(&wide, k, 8);
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = 0;
    std::memcpy(&v, src + i, 8);
    v ^= wide;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ k[i & 3];
  return 0;
}

int32_t UtilStream::MaskDataBytewise(uint8_t* dst, const uint8_t* src, uint32_t n, int32_t key) {
  uint8_t k[4];
  std::memcpy(k, &key, 4);
  for (uint32_t i = 0; i < n; ++i) dst[i] = src[i] ^ k[i & 3];
  return 0;
}

int32_t UtilStream::ClearBuffer() {
  m_head = m_fill = m_scan = 0;
  m_msgLength = 0;
  m_msgOpcode = 0;
  m_partial = 0;
  return 0;
}

int32_t UtilStream::ReceivedData(const uint8_t* chunk, uint32_t n) {
  if (n == 0 || chunk == nullptr) return TEJ_QZ_WS_ERROR_STATE;
  if (m_buf == nullptr) return TEJ_QZ_WS_ERROR_NO_MEMORY;
  // Bytes already read are dropped just when the space is needed. With size 100, head 40, fill 90
  // and 30 new bytes, 50 bytes move to the front and fill becomes 50, then 80. m_scan counts from
  // m_head, so the move leaves it valid.
  if (n > m_size - m_fill && m_head > 0) {
    std::memmove(m_buf, m_buf + m_head, m_fill - m_head);
    m_fill -= m_head;
    m_head = 0;
  }
  // If the chunk still does not fit, none of it is taken and the unread bytes stay as they were.
  if (n > m_size - m_fill) return TEJ_QZ_WS_ERROR_NO_MEMORY;
  std::memcpy(m_buf + m_fill, chunk, n);
  m_fill += n;
  return 0;
}

// ---- Frame fields ----

namespace {

// Bytes of the extended length that follow the two header bytes for a length code.
uint32_t extendedLength(int32_t code) { return code == 126 ? 2 : code == 127 ? 8 : 0; }

}  // namespace

int32_t UtilStream::frameFin(const uint8_t* data, uint32_t n, uint32_t pos, int32_t* out) {
  if (pos >= n) return TEJ_QZ_WS_ERROR_NO_MEMORY;
  *out = (data[pos] & 0x80) != 0;
  return 0;
}

int32_t UtilStream::frameRsv(const uint8_t* data, uint32_t n, uint32_t pos, uint8_t* r1, uint8_t* r2, uint8_t* r3) {
  if (pos >= n) return TEJ_QZ_WS_ERROR_NO_MEMORY;
  *r1 = (data[pos] >> 6) & 1;
  *r2 = (data[pos] >> 5) & 1;
  *r3 = (data[pos] >> 4) & 1;
  return 0;
}

int32_t UtilStream::frameOpcode(const uint8_t* data, uint32_t n, uint32_t pos, Opcode* out) {
  if (pos >= n) return TEJ_QZ_WS_ERROR_NO_MEMORY;
  *out = static_cast<Opcode>(data[pos] & 0x0f);
  return 0;
}

int32_t UtilStream::frameMaskBit(const uint8_t* data, uint32_t n, uint32_t pos, int32_t* out) {
  if (pos >= n || n - pos < 2) return TEJ_QZ_WS_ERROR_NO_MEMORY;
  *out = (data[pos + 1] & 0x80) != 0;
  return 0;
}

// Gives both the length and the 7-bit code it came from, because the code tells later steps how
// long the header is. 7E 01 00 gives code 126 and length 256. It fails while the extended length
// has not fully arrived.
int32_t UtilStream::framePayloadLength(const uint8_t* data, uint32_t n, uint32_t pos, uint64_t* out, int32_t* code) {
  if (pos >= n || n - pos < 2) return TEJ_QZ_WS_ERROR_NO_MEMORY;
  const int32_t c = data[pos + 1] & 0x7f;
  const uint32_t ext = extendedLength(c);
  if (n - pos - 2 < ext) return TEJ_QZ_WS_ERROR_NO_MEMORY;
  *out = ext == 0 ? static_cast<uint64_t>(c) : readBig(data + pos + 2, static_cast<int>(ext));
  if (code != nullptr) *code = c;
  return 0;
}

int32_t UtilStream::frameMaskKey(const uint8_t* data, uint32_t n, uint32_t pos, uint64_t, int32_t code,
                                 uint8_t key[4]) {
  // The offset is kept in 64 bits so that a large pos cannot wrap past the check below.
  const uint64_t at = uint64_t{pos} + 2 + extendedLength(code);
  if (at + 4 > n) return TEJ_QZ_WS_ERROR_NO_MEMORY;
  std::memcpy(key, data + at, 4);
  return 0;
}

// Three outcomes: negative when the payload exceeds the room, 1 when its bytes have not all
// arrived, 0 when it was copied. Nothing is written to dst in the first two.
int32_t UtilStream::framePayloadData(const uint8_t* data, uint32_t n, uint32_t pos, uint64_t length, int32_t code,
                                     int32_t masked, int32_t key, uint8_t* dst, uint32_t room, uint32_t* out) {
  *out = 0;
  if (length > UINT32_MAX || length > room) return TEJ_QZ_WS_ERROR_NO_MEMORY;
  const uint64_t at = uint64_t{pos} + 2 + extendedLength(code) + (masked ? 4 : 0);
  if (at + length > n) return 1;
  const uint32_t len = static_cast<uint32_t>(length);
  if (masked) {
    MaskData(dst, data + at, len, key);
  } else if (len > 0) {
    std::memcpy(dst, data + at, len);
  }
  m_partial = 0;
  *out = len;
  return 0;
}

int32_t UtilStream::skipFrame(const uint8_t* data, uint32_t n, uint32_t* pos) {
  uint64_t length = 0;
  int32_t code = 0;
  int32_t masked = 0;
  if (const int32_t r = framePayloadLength(data, n, *pos, &length, &code); r < 0) return r;
  frameMaskBit(data, n, *pos, &masked);
  // Only the low 32 bits of a 64-bit length count; a next frame beyond 32 bits of offset
  // cannot lie in any buffer.
  const uint64_t next = uint64_t{*pos} + 2 + extendedLength(code) + (masked ? 4 : 0) + (length & UINT32_MAX);
  if (next > UINT32_MAX) return TEJ_QZ_WS_ERROR_NO_MEMORY;
  *pos = static_cast<uint32_t>(next);
  return 0;
}

// Moves pos over count frames; with a count of 0 it resets pos to the start instead.
int32_t UtilStream::getFrameHead(uint32_t count, const uint8_t* data, uint32_t n, uint32_t* pos) {
  if (count == 0) *pos = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (const int32_t r = skipFrame(data, n, pos); r < 0) return r;
  }
  return 0;
}

// ---- Stream reading ----

int UtilStream::parseHeader(const uint8_t* p, uint32_t avail, Header* h) {
  int32_t fin = 0;
  int32_t masked = 0;
  Opcode opcode = OPCODE_NONE;
  // Returning 0 means more bytes are needed. Once this call succeeds two header bytes are known to
  // be there, so the results of the next three calls need no check.
  if (framePayloadLength(p, avail, 0, &h->payloadLength, &h->code) < 0) return 0;
  frameFin(p, avail, 0, &fin);
  frameOpcode(p, avail, 0, &opcode);
  frameMaskBit(p, avail, 0, &masked);
  h->key = 0;
  if (masked) {
    uint8_t key[4];
    if (frameMaskKey(p, avail, 0, h->payloadLength, h->code, key) < 0) return 0;
    std::memcpy(&h->key, key, 4);
  }
  h->fin = fin != 0;
  h->opcode = opcode;
  h->masked = masked != 0;
  h->reserved = (p[0] & 0x70) != 0;
  // For an unmasked frame with code 126 this is 2 + 2 = 4 bytes.
  h->headerLength = 2 + extendedLength(h->code) + (masked ? 4 : 0);
  return 1;
}

// Takes a control frame out of the buffer. At the head it is enough to move m_head; between the
// fragments of an open message the later bytes are moved down so the fragments stay adjacent. With
// head 0, fill 30 and 6 bytes removed at 10, bytes 16 to 29 move to 10 and fill becomes 24.
void UtilStream::removeBytes(uint32_t offset, uint32_t n) {
  if (offset == m_head) {
    m_head += n;
  } else {
    std::memmove(m_buf + offset, m_buf + offset + n, m_fill - offset - n);
    m_fill -= n;
  }
  if (m_head == m_fill) m_head = m_fill = 0;
}

bool UtilStream::HasWholeFrame() const {
  if (m_buf == nullptr) return false;
  const uint32_t off = m_head + m_scan;
  Header h;
  if (!parseHeader(m_buf + off, m_fill - off, &h)) return false;
  // The header is known to be present, so the subtraction cannot wrap, and a huge announced length
  // is compared without being added to anything.
  return h.payloadLength <= m_fill - off - h.headerLength;
}

// Walks the buffered frames from m_head + m_scan. A control frame is taken out and returned as
// soon as it is met, even inside a fragmented message. Data frames are stepped over until the
// final one has arrived, and then the message is copied as a whole. With kNeedMore the scan state
// is kept, so the next call goes on at the unfinished frame.
int32_t UtilStream::ReadFrame(CtrlFrame* ctrl, uint32_t capacity, uint8_t* dst, TejQzWebSocketMessageType* type,
                              uint32_t* length) {
  if (ctrl == nullptr || type == nullptr || length == nullptr || (capacity > 0 && dst == nullptr)) {
    return TEJ_QZ_WS_ERROR_INVALID;
  }
  ctrl->opcode = OPCODE_NONE;
  if (m_buf == nullptr) return TEJ_QZ_WS_ERROR_NO_MEMORY;
  for (;;) {
    const uint32_t off = m_head + m_scan;
    const uint32_t avail = m_fill - off;
    Header h;
    if (!parseHeader(m_buf + off, avail, &h)) {
      // A partly received frame is noted here because parseCtrlFrame must not read the next chunk
      // as a header.
      m_partial = avail > 0;
      return kNeedMore;
    }
    const int32_t op = h.opcode;
    if ((op >= 3 && op <= 7) || op >= 11) return TEJ_QZ_WS_ERROR_PROTOCOL;
    // A server never masks its frames (RFC 6455 5.1), and no extension is ever negotiated,
    // so a reserved bit is never set (5.2): either fails the connection.
    if (h.masked || h.reserved) return TEJ_QZ_WS_ERROR_PROTOCOL;
    if (op >= OPCODE_CLOSE) {
      // Control frames are whole and short (RFC 6455 5.5).
      if (!h.fin || h.payloadLength > kControlPayloadMax) return TEJ_QZ_WS_ERROR_PROTOCOL;
      uint32_t len = 0;
      if (framePayloadData(m_buf, m_fill, off, h.payloadLength, h.code, h.masked, h.key, ctrl->payload,
                           sizeof ctrl->payload, &len) != 0) {
        m_partial = 1;
        return kNeedMore;
      }
      ctrl->opcode = static_cast<Opcode>(op);
      ctrl->length = len;
      removeBytes(off, h.headerLength + len);
      return kControl;
    }
    // A continuation needs an open message, and a new text or binary frame must not arrive while
    // one is open; both breaches make the two sides differ.
    if ((op == OPCODE_CONTINUATION) != (m_msgOpcode != 0)) return TEJ_QZ_WS_ERROR_PROTOCOL;
    // The message's frames must fit the buffer together.
    if (h.payloadLength > m_size || h.headerLength + h.payloadLength > m_size - m_scan) {
      return TEJ_QZ_WS_ERROR_NO_MEMORY;
    }
    const uint32_t frameLength = h.headerLength + static_cast<uint32_t>(h.payloadLength);
    if (avail < frameLength) {
      m_partial = 1;
      return kNeedMore;
    }
    // The type comes from the first frame, since continuations carry opcode 0.
    if (m_msgOpcode == 0) m_msgOpcode = op;
    m_scan += frameLength;
    // This counts payload bytes, while m_scan also counts headers: unmasked fragments of 5 and 3
    // bytes give a length of 8 and a scan of 7 + 5 = 12.
    m_msgLength += h.payloadLength;
    m_partial = 0;
    if (!h.fin) continue;

    const uint64_t total = m_msgLength;
    const int32_t msgOpcode = m_msgOpcode;
    const uint32_t end = m_head + m_scan;
    // The scan state is cleared before the size check so that a later call walks the same message
    // again from m_head.
    m_scan = 0;
    m_msgLength = 0;
    m_msgOpcode = 0;
    // Too small a destination leaves the message buffered for a later call.
    if (total > capacity) return TEJ_QZ_WS_ERROR_NO_MEMORY;
    uint32_t cursor = 0;
    // Each step copies one payload behind the last and moves pos past that frame, which leaves the
    // headers out of the result.
    for (uint32_t pos = m_head; pos < end;) cursor += parseMsgFrame(&pos, end, dst + cursor, capacity - cursor);
    m_head = end;
    if (m_head == m_fill) m_head = m_fill = 0;
    // A text message is UTF-8 as a whole (its frames may cut a character); one that is
    // not fails the connection (RFC 6455 8.1).
    if (msgOpcode == OPCODE_TEXT && !validUtf8(dst, cursor)) return TEJ_QZ_WS_ERROR_PROTOCOL;
    *type = msgOpcode == OPCODE_TEXT ? TEJ_QZ_WEBSOCKET_MESSAGE_TEXT : TEJ_QZ_WEBSOCKET_MESSAGE_BINARY;
    *length = cursor;
    // The terminator is added when there is room for it and is not counted in length, so callers
    // must go by length.
    if (*type == TEJ_QZ_WEBSOCKET_MESSAGE_TEXT && cursor < capacity) dst[cursor] = 0;
    return kMessage;
  }
}

// Meant for frames that ReadFrame has already found whole and that fit the room, which is why the
// results of both calls are not checked.
uint32_t UtilStream::parseMsgFrame(uint32_t* pos, uint32_t end, uint8_t* dst, uint32_t room) {
  Header f;
  parseHeader(m_buf + *pos, end - *pos, &f);
  uint32_t n = 0;
  framePayloadData(m_buf, end, *pos, f.payloadLength, f.code, f.masked, f.key, dst, room, &n);
  *pos += f.headerLength + n;
  return n;
}

// Returns 0 once a message or a close payload has been delivered and 1 when more bytes are needed.
// An empty buffer is an error, not a wait.
int32_t UtilStream::GetMessage(uint32_t capacity, uint8_t* dst, TejQzWebSocketMessageType* type, uint32_t* length) {
  if (Buffered() == 0) return TEJ_QZ_WS_ERROR_STATE;
  for (;;) {
    // A close payload larger than the destination stays buffered, as a message does.
    Header h;
    const uint32_t off = m_head + m_scan;
    if (parseHeader(m_buf + off, m_fill - off, &h) && h.opcode == OPCODE_CLOSE && h.payloadLength > capacity &&
        h.payloadLength <= kControlPayloadMax) {
      return TEJ_QZ_WS_ERROR_NO_MEMORY;
    }
    CtrlFrame ctrl;
    const int32_t r = ReadFrame(&ctrl, capacity, dst, type, length);
    if (r < 0) return r;
    if (r == kMessage) return 0;
    if (r == kNeedMore) return 1;
    // Other control frames, pings and pongs, have been taken out of the buffer by ReadFrame and
    // are dropped here.
    if (ctrl.opcode != OPCODE_CLOSE) continue;
    if (ctrl.length > 0) std::memcpy(dst, ctrl.payload, ctrl.length);
    *length = ctrl.length;
    return 0;
  }
}

// Looks for a control frame at the start of a raw chunk without storing the chunk in the stream's
// buffer.
int32_t UtilStream::GetCtrlFrame(const uint8_t* chunk, uint32_t n, int32_t* isCtrl, CtrlFrame* ctrl) {
  if (isCtrl == nullptr || ctrl == nullptr) return TEJ_QZ_WS_ERROR_INVALID;
  *isCtrl = 0;
  ctrl->opcode = OPCODE_NONE;
  if (chunk == nullptr || n == 0) return TEJ_QZ_WS_ERROR_STATE;
  return parseCtrlFrame(0, chunk, n, isCtrl, ctrl);
}

int32_t UtilStream::parseCtrlFrame(uint32_t skip, const uint8_t* data, uint32_t n, int32_t* isCtrl, CtrlFrame* ctrl) {
  // A chunk that continues a cut frame starts with payload bytes, not with a header.
  if (m_partial) return 0;
  uint32_t pos = 0;
  if (const int32_t r = getFrameHead(skip, data, n, &pos); r < 0) return r;
  // The skipped frames reach to the end of the chunk or beyond it, so no header is left to look
  // at.
  if (pos >= n) return 0;
  int32_t fin = 0;
  Opcode opcode = OPCODE_NONE;
  frameFin(data, n, pos, &fin);
  frameOpcode(data, n, pos, &opcode);
  if (!fin) return 0;
  // The opcode is reported for a final data frame too; isCtrl tells whether a control frame was
  // really read.
  ctrl->opcode = opcode;
  if (opcode < OPCODE_CLOSE) return 0;
  Header h;
  if (!parseHeader(data + pos, n - pos, &h)) return TEJ_QZ_WS_ERROR_NO_MEMORY;
  if (h.payloadLength > kControlPayloadMax) return TEJ_QZ_WS_ERROR_NO_MEMORY;
  uint32_t len = 0;
  const int32_t r = framePayloadData(data, n, pos, h.payloadLength, h.code, h.masked, h.key, ctrl->payload,
                                     sizeof ctrl->payload, &len);
  // The payload has not fully arrived, so isCtrl stays 0 and the chunk is not reported as a
  // control frame.
  if (r != 0) return 0;
  ctrl->length = len;
  *isCtrl = 1;
  return 0;
}

}  // namespace TejQzWebSocket
