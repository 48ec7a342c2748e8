/*
 * Builds the status document of a set of chunks as an XML tree and writes it to a file. The loci
 * list gives one element per chunk, while the to-do list adds the requested locus to matching
 * chunks and supplies the order text of the scenario. Building stops at the first attribute that
 * fails. The tree is serialized before the file is opened, so an error up to that point leaves an
 * existing file as it was, although opening empties it.
 */
#include <fcntl.h>

#include <cstdio>

#include "kiv/local_file.h"
#include "yra/yra_errors.h"
#include "yra/yra_trovex.h"

namespace yra {

namespace {

// Decimal text of one value; the XML library escapes whatever it writes out.
template <class T>
yrastring decimal(const char* format, T value) {
  // The longest value, a 64-bit mask, takes 20 digits and the terminating zero, so 32 bytes are
  // enough.
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return yrastring(text);
}

int32_t setValue(YraXmlDocBuilder& b, const tej::Xml::Dom::NodeId& node, const char* name, const yrastring& value) {
  return b.setAttribute(node, name, tej::Xml::String(value.c_str()));
}

}  // namespace

int32_t YraTrovexStatusXmlDocBuilder::build(const char* path, const YraTrovexLocusList& loci,
                                            const YraTrovexToDoList& todo, uint64_t mask) {
  if (path == nullptr) return result::kTrovexInvalidArgument;
  const auto root = addElementChild(getDocRoot(), tej::Xml::String("vtproject"), nullptr, nullptr);
  int32_t rc = setValue(*this, root, "fmt", "trovex-status");
  if (rc == 0) rc = setValue(*this, root, "version", "1000");
  if (rc != 0) return rc;
  const auto status = addElementChild(root, tej::Xml::String("chunk_status"), nullptr, nullptr);
  rc = setValue(*this, status, "chunk_count", decimal("%u", static_cast<unsigned>(loci.size())));
  if (rc != 0) return rc;
  const auto chunks = addElementChild(status, tej::Xml::String("chunks"), nullptr, nullptr);
  rc = setValue(*this, chunks, "language_mask", decimal("%llu", static_cast<unsigned long long>(mask)));
  if (rc != 0) return rc;
  for (size_t id = 0; id < loci.size(); ++id) {
    const auto chunk = addElementChild(chunks, tej::Xml::String("chunk"), nullptr, nullptr);
    rc = setValue(*this, chunk, "id", decimal("%d", static_cast<int>(id)));
    if (rc == 0) rc = setValue(*this, chunk, "locus", decimal("%d", static_cast<int>(loci[id])));
    // The first to-do entry for this chunk decides req_locus; a chunk without an entry gets no
    // such attribute.
    for (const TejTrovexToDo& t : todo) {
      if (rc != 0 || t.chunkId != id) continue;
      rc = setValue(*this, chunk, "req_locus", decimal("%d", static_cast<int>(t.locus)));
      break;
    }
    if (rc != 0) return rc;
  }
  yrastring order;
  // Entries for chunks 3, 1 and 4 give "3 1 4", in list order and with no trailing space.
  for (const TejTrovexToDo& t : todo) {
    if (!order.empty()) order += ' ';
    order += decimal("%d", static_cast<int>(t.chunkId));
  }
  const auto scenarios = addElementChild(status, tej::Xml::String("scenarios"), nullptr, nullptr);
  const tej::Xml::String orderText(order.c_str());
  addElementChild(scenarios, tej::Xml::String("scenario"), nullptr, &orderText);
  tej::Xml::String text;
  rc = serialize(text);
  if (rc < 0) return rc;
  int32_t openResult = 0;
  // Never through a symbolic link, and readable by the engine only.
  kiv::common::SharedPtr<kiv::File> file =
      kiv::LocalFile::Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600, &openResult);
  // A missing file is an error even when openResult holds no negative code.
  if (!file) return openResult < 0 ? openResult : result::kInternal;
  const int32_t written = file->Write(text.ptr, static_cast<uint32_t>(text.length));
  // Closed before either result is examined, so a failed write does not leave the file open.
  const int32_t closed = file->Close();
  if (written < 0) return written;
  // A short write leaves a cut document: reported, not taken as success.
  if (static_cast<uint32_t>(written) != text.length) return result::kStreamShortWrite;
  return closed < 0 ? closed : 0;
}

}  // namespace yra
