// The Twitter storage: one storage "twitter:", one folder "twitter:/me", and contents that
// are status updates, with or without one media file. A content's Open starts the update
// request of its TwitterAPI client (signed with OAuth 1.0a), Write sends the media bytes,
// Close reads the reply and records the new status's id, time and media URL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "json/value.h"
#include "storage/abstract_storage.h"
#include "storage/http_transaction.h"
#include "storage/oauth10a.h"

namespace AbstractStorage {

// The host of the REST API 1.1 endpoint.
inline constexpr const char* kTwitterApiHost = "api.twitter.com";
inline constexpr const char* kTwitterBoundary = "ABS_TWITTER_API_MUTIPARTBOUNDARY";

class TwitterAPI : public OwnedTransaction {
 public:
  int32_t SetAuthParam(const char* consumerKey, const char* consumerSecret, const char* token,
                       const char* tokenSecret);
  // Opens the update request and sends everything before the media bytes; a size below 1
  // posts a text update. The content type is not used: the media part is always sent as
  // application/octet-stream.
  int32_t Start(const char* status, const char* fileName, const char* contentType, int64_t size);
  int32_t SendContent(const void* data, int32_t size);
  // Sends a multipart form's closing line, reads the reply and ends the transaction.
  int32_t Finish(int32_t& status, String& body);

  uint64_t contentLength() const { return contentLength_; }
  uint64_t sentLength() const { return sentLength_; }

 private:
  OAuth10A signer_;
  String requestUrl_;
  uint64_t contentLength_ = 0;
  uint64_t sentLength_ = 0;
};

class TwitterService : public Service {
 public:
  int32_t Start() override;
  int32_t Stop() override;
  int32_t SearchStorage() override;
  ServiceType GetServiceType() const override { return kTwitter; }
  std::shared_ptr<Storage> create_storage_instance(const String& name) override;
};

class TwitterStorage : public Storage {
 public:
  using Storage::Storage;
  uint64_t GetCapability() const override { return 0x0180000000000000ull; }
  int32_t GetStat(Stat* stat) const override;
  ServiceType GetService() const override { return kTwitter; }
  int32_t GetRootFolder(std::shared_ptr<Folder>* out) override;
  int32_t GetStorageSize(int32_t* a, int32_t* b, int32_t* c) override;
  int32_t CreateRecursive(const String& path, ItemType type, std::shared_ptr<Item>* out) override;
  int32_t RemoveRecursive(const String& path) override;
  bool IsExist(const String& /*path*/) override { return false; }
  int32_t GetItem(const String& path, std::shared_ptr<Item>* out) override;
  int32_t GetForder(const String& path, std::shared_ptr<Folder>* out) override;
  int32_t GetContent(const String& path, std::shared_ptr<Content>* out) override;
  int32_t Serialize(std::shared_ptr<Content> target, std::shared_ptr<Item> item) override;
  int32_t Deserialize(std::shared_ptr<Content> source, std::shared_ptr<Item>* out) override;
};

class TwitterFolder : public Folder {
 public:
  using Folder::Folder;
  uint64_t GetCapability() const override { return 0x0000001000000000ull; }
  int32_t GetStat(Stat* stat) const override;
  ServiceType GetService() const override { return kTwitter; }
  int32_t Open(ItemType filter) override;
  int32_t Close() override;
  int32_t NextItem(std::shared_ptr<Item>* out) override;
  int32_t Remove(bool recursive) override;
  int32_t NewFolder(const String& name, std::shared_ptr<Folder>* out) override;
  int32_t RemoveFolder(const String& name, bool recursive) override;
  int32_t NewContent(const String& name, std::shared_ptr<Content>* out) override;
  int32_t RemoveContent(const String& name) override;
};

class TwitterContent : public Content {
 public:
  TwitterContent(const String& path, bool uploaded);
  ~TwitterContent() override;

  // What a status update's reply names.
  struct StatusReply {
    std::string id;        // "id_str"
    std::string createdAt;  // "created_at"
    std::string mediaUrl;   // "entities.media[0].media_url"
  };
  // 0; 0x809e0202 when the status is not 200 or the reply is no object with a non-empty
  // "id_str" text; the JSON library's code when the body does not parse.
  static int32_t ParseStatusReply(int32_t status, const char* body, size_t size, StatusReply& out);

  int32_t writeExternal(std::shared_ptr<Content> target) override;
  int32_t readExternal(std::shared_ptr<Content> source) override;
  int32_t ParseMetadata(tejMetadataReaderWriter::Metadata* input, tejMetadataReaderWriter::Metadata* output) override;
  int32_t SetMetadata(tejMetadataReaderWriter::Metadata* record) override;
  uint64_t GetCapability() const override { return 0x0000000000006C0Aull; }
  int32_t GetStat(Stat* stat) const override;
  ServiceType GetService() const override { return kTwitter; }
  int32_t Rename(const String& newPath) override;
  int32_t Open(int32_t mode, uint16_t permission) override;
  int32_t Close() override;
  int32_t Read(void* buffer, int32_t size, int32_t* count) override;
  int32_t Write(const void* data, int32_t size, int32_t* count) override;
  int32_t SeekByte(int64_t offset, int32_t origin, int64_t* position) override;
  int32_t SeekTime(int64_t time, int64_t* position) override;
  int32_t Flush() override;
  int32_t Remove() override;

  bool uploaded() const { return uploaded_; }
  const tej::Json::Object& metadata() const { return metadata_; }

 private:
  bool uploaded_;
  tej::Json::Object metadata_;
  TwitterAPI* api_ = nullptr;
};

// Copies every field of a metadata record into a JSON object by its value type (a blob
// as the text "Invalid Type") and rebuilds the media type list from "content_type".
void CopyMetadataFields(const tejMetadataReaderWriter::Metadata& record, tej::Json::Object& target,
                        std::vector<uint32_t>& mimeTypes);

}  // namespace AbstractStorage
