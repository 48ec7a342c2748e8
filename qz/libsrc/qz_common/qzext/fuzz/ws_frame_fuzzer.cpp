// Fuzz target of the websocket frame reader: the input after its first three bytes is read
// whole and again in pieces whose sizes come from the first two bytes, with a stream buffer
// and destination sized by the third; both runs must report the same events. The same
// bytes then go through the control-frame test of a chunk and, frame by frame, through
// the single-field readers, which must stay within them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "websocket/ws_internal.h"

namespace {

using TejQzWebSocket::CtrlFrame;
using TejQzWebSocket::UtilStream;

void* fuzzMalloc(size_t n, void*) { return malloc(n); }
void fuzzFree(void* p, void*) { free(p); }

std::string readAll(const uint8_t* data, size_t size, size_t pieceA, size_t pieceB, uint32_t streamSize,
                    uint32_t capacity) {
  TejQzAllocator alloc{fuzzMalloc, nullptr, fuzzFree, nullptr};
  UtilStream stream(&alloc, streamSize, nullptr);
  if (stream.Init() != 0) abort();
  std::string events;
  std::vector<uint8_t> dst(capacity + 1);
  size_t off = 0;
  bool flip = false;
  while (off < size) {
    const size_t n = std::min(flip ? pieceB : pieceA, size - off);
    flip = !flip;
    const int32_t a = stream.ReceivedData(data + off, static_cast<uint32_t>(n));
    off += n;
    if (a < 0) return events + "append-error\n";
    for (;;) {
      CtrlFrame ctrl;
      TejQzWebSocketMessageType type = 0;
      uint32_t length = 0;
      const int32_t r = stream.ReadFrame(&ctrl, capacity, dst.data(), &type, &length);
      if (r == UtilStream::kNeedMore) break;
      if (r < 0) return events + "error " + std::to_string(r) + "\n";
      if (r == UtilStream::kControl) {
        if (ctrl.length > 125) abort();
        events += "ctrl " + std::to_string(ctrl.opcode) + " " +
                  std::string(reinterpret_cast<char*>(ctrl.payload), ctrl.length) + "\n";
      } else {
        if (length > capacity) abort();
        events += "msg " + std::to_string(type) + " " + std::string(reinterpret_cast<char*>(dst.data()), length) + "\n";
      }
    }
  }
  return events;
}

// Reads every field of each frame of data with the single-field readers, as far as the
// frames go.
void readFields(const uint8_t* data, uint32_t size, uint32_t capacity) {
  TejQzAllocator alloc{fuzzMalloc, nullptr, fuzzFree, nullptr};
  UtilStream stream(&alloc, 0, nullptr);
  int32_t isCtrl = 0;
  CtrlFrame ctrl;
  if (stream.GetCtrlFrame(data, size, &isCtrl, &ctrl) == 0 && isCtrl == 1 && ctrl.length > 125) abort();
  std::vector<uint8_t> dst(capacity);
  uint32_t pos = 0;
  while (pos < size) {
    int32_t fin = 0;
    int32_t masked = 0;
    int32_t code = 0;
    uint8_t rsv[3];
    TejQzWebSocket::Opcode opcode;
    uint64_t length = 0;
    uint8_t key[4] = {};
    if (UtilStream::frameFin(data, size, pos, &fin) != 0 || UtilStream::frameOpcode(data, size, pos, &opcode) != 0 ||
        UtilStream::frameRsv(data, size, pos, &rsv[0], &rsv[1], &rsv[2]) != 0) {
      abort();  // pos lies within the data
    }
    if (UtilStream::frameMaskBit(data, size, pos, &masked) != 0) return;
    if (UtilStream::framePayloadLength(data, size, pos, &length, &code) != 0) return;
    if (masked && UtilStream::frameMaskKey(data, size, pos, length, code, key) != 0) return;
    int32_t keyWord = 0;
    memcpy(&keyWord, key, 4);
    uint32_t out = 0;
    const int32_t r = stream.framePayloadData(data, size, pos, length, code, masked, keyWord, dst.data(), capacity, &out);
    if ((r == 0 && out != length) || (r != 0 && out != 0)) abort();
    if (UtilStream::getFrameHead(1, data, size, &pos) != 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t pieceA = data[0] % 37 + 1;
  const size_t pieceB = data[1] % 211 + 1;
  // Large enough for every input up to the fuzzer's usual length, so that neither run
  // meets the buffer's limit and both must agree exactly.
  const uint32_t streamSize = 4096 + (data[2] & 0x0f) * 1024;
  const uint32_t capacity = 64u << (data[2] >> 4 & 0x7);
  data += 3;
  size -= 3;
  const std::string whole = readAll(data, size, size ? size : 1, size ? size : 1, streamSize, capacity);
  const std::string pieces = readAll(data, size, pieceA, pieceB, streamSize, capacity);
  if (size <= 4096 && whole != pieces) abort();
  readFields(data, static_cast<uint32_t>(size), capacity);
  return 0;
}
