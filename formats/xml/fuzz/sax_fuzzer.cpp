// Fuzz target: the SAX facade over random input cut into random chunks, with the
// parser's options and occasional save and resume of the document taken from the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "xml/kvro_sax.h"

namespace {

// Drives one parser with input-chosen chunk sizes while a handler reads every byte it is given and
// checks attribute lookup. Three control bytes come first: flags, generator seed and stop count.
// The loop feeds chunks until the data ends or a result other than the continue code arrives,
// sometimes parking the document to parse a tiny one in between.
class Handler : public tej::kVro::SAX::DocumentHandler {
 public:
  int startDocument(void*) override { return 0; }
  int startElement(void*, const char* name, int length, tej::kVro::AttributeList& attrs) override {
    touch(name, length);
    for (int i = 0; i < attrs.GetLength(); ++i) {
      const tej::kVro::Attr* a = attrs.GetAttribute(i);
      touch(a->GetName(), a->GetNameLength());
      touch(a->GetValue(), a->GetValueLength());
      // Names in one start tag are unique: the name finds this very attribute.
      const tej::kVro::Attr* byName = attrs.GetAttribute(a->GetName(), a->GetNameLength());
      // Comparing the name pointers, not the text, shows that the lookup returned this same
      // attribute and not an equal one.
      if (byName == nullptr || byName->GetName() != a->GetName()) __builtin_trap();
    }
    // Returns 1 only at the start tag numbered stopAt_; with stopAt_ at 0 the count never advances
    // and no tag stops.
    return stopAt_ != 0 && ++events_ == stopAt_;
  }
  int characters(void*, const char* text, int length) override {
    touch(text, length);
    return 0;
  }
  int characters(void*, const char* text, int length, int) override {
    touch(text, length);
    return 0;
  }
  int endElement(void*, const char* name, int length) override {
    touch(name, length);
    return 0;
  }
  int endDocument(void*) override { return 0; }
  int skippedText(void*, int, const char* text, int length) override {
    touch(text, length);
    return 0;
  }
  int entityData(void*, int, const char* text, int length) override {
    touch(text, length);
    return 0;
  }
  int fatalError(void*, int) override { return 0; }
  void stopAt(uint32_t n) { stopAt_ = n; }

 private:
  void touch(const char* p, int length) {
    if (length < 0) __builtin_trap();
    // Summing forces a real read of each byte, so a wrong pointer or length can show up under a
    // memory checker.
    for (int i = 0; i < length; ++i) sum_ += uint8_t(p[i]);
  }
  uint32_t sum_ = 0;
  uint32_t events_ = 0;
  uint32_t stopAt_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Three control bytes plus at least one document byte, so the loop below always runs.
  if (size < 4) return 0;
  uint8_t flags = data[0];
  uint8_t seed = data[1];
  uint8_t stop = data[2];
  data += 3;
  size -= 3;

  Handler handler;
  handler.stopAt(flags & 0x40 ? stop : 0);
  tej::kVro::SAX::Parser parser;
  if (parser.Initialize(nullptr) != 0) return 0;
  parser.SetResolveEntity(flags & 1);
  parser.SetResolveAttributeEntity(flags & 2);
  parser.SkipIgnorableWhiteSpace(flags & 4);
  if (flags & 8) {
    parser.SetHandler2(&handler);
  } else {
    parser.SetHandler(&handler);
  }

  // Chunk sizes from a small generator seeded by the input.
  uint32_t state = seed * 2654435761u + 1;
  size_t pos = 0;
  while (pos < size) {
    state = state * 1103515245u + 12345u;
    // Takes the generator's high bits, as its low bits repeat quickly; sizes run from 1 to 7 or
    // from 1 to 257.
    size_t n = 1 + (state >> 16) % ((flags & 0x10) ? 7 : 257);
    if (n > size - pos) n = size - pos;
    std::vector<char> chunk(data + pos, data + pos + n);  // exact-size copy: overreads show
    pos += n;
    int r = parser.Parse(chunk.data(), uint32_t(n), pos == size);
    if (r != 0x00851001) break;
    // Two state bits must both be zero, so about one chunk in four tries a save.
    if ((flags & 0x20) && (state & 0x300) == 0) {
      int slot = parser.SaveContext();
      if (slot >= 0) {
        parser.SetHandler(&handler);
        // The small document reports to the same handler, so its start tag also counts towards
        // stopAt_. Its result is ignored, but Resume must succeed before the outer document gets
        // its next chunk.
        parser.Parse("<x/>", 4, true);
        if (parser.Resume(uint32_t(slot)) != 0) __builtin_trap();
      }
    }
  }
  parser.Terminate();
  return 0;
}
