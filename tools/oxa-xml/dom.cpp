/*
 * Builds a text into a document, serializes it and puts the result through canonicalize, adding
 * top-level processing instructions around the root. Errors travel as one result code, and out may
 * already hold leading instructions when canonicalize fails, so it is meaningful only with code 0.
 */
#include "dom.h"

#include "canon.h"
#include "reading.h"
#include "xml/kvro_xml_to_d.h"

namespace oxa_xml_tool {

namespace {

// A top-level processing instruction as `canon` writes it: "<?target data?>", nothing
// for the XML declaration and for document type declarations.
void writeMeta(const kVroDoc& doc, kVroNodeId meta, std::string& out) {
  if (doc.GetNodeType(meta) != kVroKindPI) return;
  uint32_t n = 0;
  const char* t = doc.GetSkippedText(meta, &n);
  std::string whole(t != nullptr ? t : "", n);
  // Drops the closing "?>" if the text has it, so that "b c?>" splits into "b" and "c" and comes
  // out as "<?b c?>".
  if (whole.size() >= 2 && whole.compare(whole.size() - 2, 2, "?>") == 0) whole.resize(whole.size() - 2);
  auto [target, data] = splitPi(whole);
  if (target != "xml") out += "<?" + target + " " + data + "?>";
}

int32_t build(const std::string& text, std::string& out) {
  void* memory = kVroMemAlloc(sizeof(kVroXMLToD));
  if (memory == nullptr) return kvro_code::kNoMemory;
  // Placement new in engine memory: the destructor must be called by hand before kVroMemFree, as
  // below.
  auto* builder = new (memory) kVroXMLToD();
  kVResult r = builder->Initialize();
  // The same reading as `canon`: references resolved, all white space kept.
  builder->SkipIgnorableWhiteSpace(false);
  builder->SetResolveEntity(true);
  builder->SetResolveAttributeEntity(true);
  if (r == kvro_code::kOk) r = builder->Parse(text.data(), text.size(), true);
  // The document is taken out before the builder is destroyed; from here this function must delete
  // it.
  kVroDoc* doc = r == kvro_code::kOk ? builder->takeDocument() : nullptr;
  builder->Destroy();
  builder->~kVroXMLToD();
  kVroMemFree(memory);
  if (doc == nullptr) return r;

  char* written = nullptr;
  uint32_t size = 0;
  kVUtils writer;
  r = writer.kVToXML(doc, &written, &size, false);
  if (r == kvro_code::kOk) {
    for (kVroNodeId m = doc->GetXMLMeta(); m != 0; m = doc->GetNextMeta(m)) writeMeta(*doc, m, out);
    std::string root;
    r = canonicalize(std::string(written, size), root);
    out += root;
    for (kVroNodeId m = doc->GetEpilog(); m != 0; m = doc->GetNextMeta(m)) writeMeta(*doc, m, out);
  }
  kVroMemFree(written);
  kVroDoc::Delete(doc);
  return r;
}

}  // namespace

int32_t canonicalizeDocument(const std::string& text, std::string& out) {
  // Each successful increment is paired with one decrement, whatever build returns.
  int32_t r = tej::kVro::IncrementInstanceCount();
  if (r < 0) return r;
  r = build(text, out);
  tej::kVro::DecrementInstanceCount();
  return r;
}

}  // namespace oxa_xml_tool
