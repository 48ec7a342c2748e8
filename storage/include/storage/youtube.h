// The YouTube storage: one storage "youtube:", one folder "youtube:/me", and contents that
// are video uploads over the resumable upload protocol. A content closed before all bytes
// are written leaves its upload suspended on the server; the storage's Serialize saves it
// as a small JSON record (without the access token) and Deserialize restores it, after
// which SeekByte(0, 1) asks the server where to go on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "json/value.h"
#include "storage/abstract_storage.h"
#include "storage/http_transaction.h"

namespace AbstractStorage {

// The resumable upload endpoint's host; a bearer token goes to https on this host only.
inline constexpr const char* kYoutubeUploadHost = "www.googleapis.com";

class YoutubeAPI : public OwnedTransaction {
 public:
  // A 308 reply tells how much of the upload the server holds; it is no redirect.
  YoutubeAPI() { m_autoRedirect = false; }

  int32_t SetAccessToken(const char* token);
  // The media type the media and continuation requests carry.
  void SetContentType(const char* contentType) { contentType_ = contentType; }
  // The snippet document; the texts are JSON-escaped, a category id that is not a decimal
  // number goes in as a string.
  int32_t createUploadParamJson(const char* title, const char* description, const char* categoryId,
                                const char* tags, String& out);
  int32_t GetUploadLocation(const char* contentType, uint64_t contentLength, const char* title,
                            const char* description, const char* categoryId, const char* tags, String& location);
  int32_t Start(const char* location);
  int32_t SendContent(const void* data, int32_t size);
  int32_t Finish(int32_t& status, String& body);
  int32_t Suspend();
  int32_t Resume(const String& location, int64_t& offset, uint64_t contentLength);

  // True for an https URL whose host is exactly the upload host.
  static bool IsUploadLocation(const String& location);
  // The upload's location from the reply to the session request (its status and header
  // text): 0, or 0x809e0202 when the status is not 200 or there is no Location field.
  static int32_t ParseLocationReply(int32_t status, const String& headers, String& location);
  // Where a suspended upload goes on, from the reply to the resume probe: 0 with next the
  // first byte the server lacks ("Range: bytes=0-N" gives N + 1; no such field gives 0);
  // 0x809e0003 when the status is not 308 (the upload is no longer open); 0x809e0202 when
  // the server holds all contentLength bytes.
  static int32_t ParseResumeReply(int32_t status, const String& headers, uint64_t contentLength, uint64_t& next);

  uint64_t contentLength() const { return contentLength_; }
  uint64_t sentLength() const { return sentLength_; }

 private:
  String bearer() const { return String("Bearer ") + accessToken_; }

  String accessToken_;
  String contentType_;
  uint64_t contentLength_ = 0;
  uint64_t sentLength_ = 0;
};

class YoutubeService : public Service {
 public:
  int32_t Start() override;
  int32_t Stop() override;
  int32_t SearchStorage() override;
  ServiceType GetServiceType() const override { return kYoutube; }
  std::shared_ptr<Storage> create_storage_instance(const String& name) override;
};

class YoutubeStorage : public Storage {
 public:
  using Storage::Storage;
  uint64_t GetCapability() const override { return 0x0180000000000000ull; }
  int32_t GetStat(Stat* stat) const override;
  ServiceType GetService() const override { return kYoutube; }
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

class YoutubeFolder : public Folder {
 public:
  using Folder::Folder;
  uint64_t GetCapability() const override { return 0x0000001000000000ull; }
  int32_t GetStat(Stat* stat) const override;
  ServiceType GetService() const override { return kYoutube; }
  int32_t Open(ItemType filter) override;
  int32_t Close() override;
  int32_t NextItem(std::shared_ptr<Item>* out) override;
  int32_t Remove(bool recursive) override;
  int32_t NewFolder(const String& name, std::shared_ptr<Folder>* out) override;
  int32_t RemoveFolder(const String& name, bool recursive) override;
  int32_t NewContent(const String& name, std::shared_ptr<Content>* out) override;
  int32_t RemoveContent(const String& name) override;
};

class YoutubeContent : public Content {
 public:
  YoutubeContent(const String& path, bool uploaded);
  ~YoutubeContent() override;

  // The video's id from the last request's reply: 0; 0x809e0202 when the status is not
  // 200 or there is no "id" text; the JSON library's code when the body does not parse.
  static int32_t ParseUploadReply(int32_t status, const char* body, size_t size, std::string& id);

  // Saves the upload record, without the access token, into target (created 0600).
  int32_t writeExternal(std::shared_ptr<Content> target) override;
  int32_t readExternal(std::shared_ptr<Content> source) override;
  int32_t ParseMetadata(tejMetadataReaderWriter::Metadata* input, tejMetadataReaderWriter::Metadata* output) override;
  int32_t SetMetadata(tejMetadataReaderWriter::Metadata* record) override;
  uint64_t GetCapability() const override { return 0x0000000000006C0Aull; }
  int32_t GetStat(Stat* stat) const override;
  ServiceType GetService() const override { return kYoutube; }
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
  bool holdsTransaction() const { return api_ != nullptr && api_->holdsTransaction(); }
  const tej::Json::Object& metadata() const { return metadata_; }

 private:
  bool uploaded_;
  tej::Json::Object metadata_;
  YoutubeAPI* api_ = nullptr;
};

// The text of a content read whole, in pieces of at most 511 bytes.
int32_t ReadWholeContent(Content& source, String& text);

}  // namespace AbstractStorage
