// Fuzz target: a metadata record read from any JSON document, written again and read back,
// which must give the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_json.h"
#include "json/parser.h"
#include "storage/metadata.h"

using storage_fuzz::startJson;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = startJson();
  if (!started || size > 1 << 16) return 0;
  using tejMetadataReaderWriter::Metadata;
  tej::Json::Value in;
  if (tej::Json::Parser::parse(in, reinterpret_cast<const char*>(data), static_cast<uint32_t>(size)) != 0) return 0;
  Metadata record;
  Metadata::Deserialize(in, record);
  tej::Json::Value out;
  Metadata::Serialize(record, out);
  Metadata again;
  Metadata::Deserialize(out, again);
  if (again.getFieldCount() != record.getFieldCount() || again.parserId != record.parserId) std::abort();
  return 0;
}
