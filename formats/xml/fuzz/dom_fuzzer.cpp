// Fuzz target: the XML-to-document builder over random input cut into chunks (options
// from the first byte), then the serializer on the compact document and on the same
// document made writable: both texts must be equal, and the SAX driver must accept
// what the serializer wrote.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "xml/kvro_xml_parser.h"
#include "xml/kvro_xml_to_d.h"

namespace {

// Turns one input into a parse, two writes and a reparse, and traps on any broken expectation so
// that the fuzzer records a crash. The builder fills a document chunk by chunk; once taken, the
// document belongs to this harness and outlives the builder's Destroy. Quiet answers 0 to every
// event, so the final check rests on the parser's result alone.
class Quiet : public kVroXMLProcessor {
 public:
  int32_t startDocument(void*) override { return 0; }
  int32_t startElement(void*, const char*, int32_t, kVroAttrList&) override { return 0; }
  int32_t characters(void*, const char*, int32_t) override { return 0; }
  int32_t endElement(void*, const char*, int32_t) override { return 0; }
  int32_t endDocument(void*) override { return 0; }
  int32_t skippedText(void*, int32_t, const char*, int32_t) override { return 0; }
  int32_t entityData(void*, int32_t, const char*, int32_t) override { return 0; }
  int32_t fatalError(void*, kVResult) override { return 0; }
};

std::string write(const kVroDoc* doc) {
  kVUtils writer;
  char* text = nullptr;
  uint32_t size = 0;
  // The writer hands back a buffer that the caller owns, so it is copied by size and then released
  // with kVroMemFree.
  if (writer.kVToXML(doc, &text, &size, false) != kvro_code::kOk) __builtin_trap();
  std::string out(text, size);
  kVroMemFree(text);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t options = data[0];
  ++data;
  --size;
  tej::kVro::IncrementInstanceCount();
  kVroXMLToD builder;
  builder.Initialize();
  builder.SkipIgnorableWhiteSpace(options & 1);
  builder.SetResolveEntity((options & 2) == 0);
  builder.SetResolveAttributeEntity((options & 2) == 0);
  // The upper six bits give chunks of 1 to 64 bytes; an options byte of 0x0D gives 3 + 1 = 4.
  size_t chunk = size_t(options >> 2) + 1;
  kVResult r = kvro_code::kOk;
  // The test for at == 0 lets an empty document still reach Parse once, with length 0 and the
  // last-chunk flag set.
  for (size_t at = 0; at < size || at == 0; at += chunk) {
    size_t n = size - at < chunk ? size - at : chunk;
    r = builder.Parse(data + at, n, at + n >= size);
    if (r != kvro_code::kMoreInput) break;
  }
  kVroDoc* doc = r == kvro_code::kOk ? builder.takeDocument() : nullptr;
  builder.Destroy();
  if (doc != nullptr) {
    std::string compact = write(doc);
    if (doc->SetWritable() == 0) __builtin_trap();
    if (write(doc) != compact) __builtin_trap();
    kVroDoc::Delete(doc);
    // The reparse resolves entities, so it runs only when the builder resolved them too.
    if ((options & 2) == 0) {
      Quiet quiet;
      kVroXMLParser parser;
      parser.Initialize();
      parser.SkipIgnorableWhiteSpace(false);
      parser.SetResolveEntity(true);
      parser.SetResolveAttributeEntity(true);
      parser.setProcessor(&quiet);
      if (parser.Parse(compact.data(), compact.size(), true) != kvro_code::kOk) __builtin_trap();
      parser.Destroy();
    }
  }
  tej::kVro::DecrementInstanceCount();
  return 0;
}
