// What the network storages share: the upload client's body and reply, and metadata
// records copied into JSON properties.
#include "storage/network_storage.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "json_fields.h"
#include "storage/media_type.h"
#include "storage/result.h"

namespace AbstractStorage {

// Sends upload bodies over a transaction, takes the reply, and moves fields between metadata
// records and JSON objects. SendContent may be called repeatedly, adding each accepted piece to
// sentLength_, before receiveReply collects the status and body. CopyMetadataFields and
// PutContentLength keep no state: they work on the objects passed in.
int32_t UploadApi::SendContent(const void* data, int32_t size) {
  if (m_transaction == nullptr) return result::kRequestFailed;
  if (size <= 0) return 0;
  const int32_t rc = m_transaction->SendData(data, static_cast<uint64_t>(size));
  if (rc != 0) {
    std::printf("[%s]SendData() error: 0x%08X\n", m_name, static_cast<unsigned>(rc));
    return rc;
  }
  sentLength_ += static_cast<uint64_t>(size);
  return 0;
}

int32_t UploadApi::receiveReply(int32_t& status, String& body) {
  String headers;
  const int32_t rc = m_transaction->ReceiveResponse(headers, status, body);
  if (rc != 0) {
    std::printf("ERROR:[ReceiveResponse](0x%08x)\n", static_cast<unsigned>(rc));
    endTransaction();
    return rc;
  }
  // The result is now that of termHttp(), so a reply that arrived can still come back with an
  // error.
  return termHttp();
}

void CopyMetadataFields(const tejMetadataReaderWriter::Metadata& record, tej::Json::Object& target,
                        std::vector<uint32_t>& mimeTypes) {
  using tejMetadataReaderWriter::Value;
  for (int32_t index = 0;; ++index) {
    std::string key;
    Value value;
    bool last = false;
    // Fields are numbered from 0 and a negative result ends the walk; last is not consulted.
    if (record.getField(index, key, value, last) < 0) break;
    const tej::Json::String name(key.data(), key.size());
    switch (value.m_type) {
      case tejMetadataReaderWriter::kUInt64:
        target[name] = tej::Json::Value(static_cast<long long>(value.m_data.u));
        break;
      case tejMetadataReaderWriter::kDouble: target[name] = tej::Json::Value(value.m_data.d); break;
      case tejMetadataReaderWriter::kText: {
        const char* text = value.m_data.p != nullptr ? static_cast<const char*>(value.m_data.p) : "";
        // A negative size counts as 0, and strnlen stops at the first zero byte or at the size:
        // "ab" with size 8 copies 2 characters.
        const size_t size = value.m_size < 0 ? 0 : static_cast<size_t>(value.m_size);
        target[name] = tej::Json::Value(tej::Json::String(text, ::strnlen(text, size)));
        break;
      }
      case tejMetadataReaderWriter::kBlob: target[name] = tej::Json::Value(tej::Json::String("Invalid Type")); break;
      // A field of any other type is not copied: a member of that name keeps its value.
      default: break;
    }
    // The type is read back from target after the copy; a name that getInt rejects leaves
    // mimeTypes empty, since the old list was already cleared.
    if (key == "content_type") {
      mimeTypes.clear();
      uint32_t id = 0;
      if (tejMediaType::getInt(jsonString(target, "content_type"), id) == 0) mimeTypes.push_back(id);
    }
  }
}

void PutContentLength(const tej::Json::Object& metadata, tejMetadataReaderWriter::Metadata& output) {
  Item::set_meta(output, "content_length", static_cast<uint64_t>(jsonInteger(metadata, "content_length")));
}

}  // namespace AbstractStorage
