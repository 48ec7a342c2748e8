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
#include "storage/network_storage.h"

namespace AbstractStorage {

// The resumable upload endpoint's host; a bearer token goes to https on this host only.
inline constexpr const char* kYoutubeUploadHost = "www.googleapis.com";

class YoutubeAPI : public UploadApi {
 public:
  // A 308 reply tells how much of the upload the server holds; it is no redirect.
  YoutubeAPI() : UploadApi("YoutubeAPI") { m_autoRedirect = false; }

  int32_t SetAccessToken(const char* token);
  // The media type the media and continuation requests carry.
  void SetContentType(const char* contentType) { contentType_ = contentType; }
  // The snippet document; the texts are JSON-escaped, a category id that is not a decimal
  // number goes in as a string.
  int32_t createUploadParamJson(const char* title, const char* description, const char* categoryId,
                                const char* tags, String& out);
  // Asks for an upload URL: 0 with the location, -1 when the reply names none, else a code.
  int32_t GetUploadLocation(const char* contentType, uint64_t contentLength, const char* title,
                            const char* description, const char* categoryId, const char* tags, String& location);
  int32_t Start(const char* location);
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

 private:
  String bearer() const { return String("Bearer ") + accessToken_; }

  String accessToken_;
  String contentType_;
};

class YoutubeContent : public UploadContent<kYoutube, YoutubeAPI> {
 public:
  using UploadContent::UploadContent;

  // The video's id from the last request's reply: 0; 0x809e0202 when the status is not
  // 200 or there is no "id" text; the JSON library's code when the body does not parse.
  static int32_t ParseUploadReply(int32_t status, const char* body, size_t size, std::string& id);

  // Saves the upload record, without the access token, into target (created 0600).
  int32_t writeExternal(std::shared_ptr<Content> target) override;
  int32_t readExternal(std::shared_ptr<Content> source) override;
  int32_t Open(int32_t mode, uint16_t permission) override;
  int32_t Close() override;
  int32_t SeekByte(int64_t offset, int32_t origin, int64_t* position) override;

 protected:
  void parseUploaded(tejMetadataReaderWriter::Metadata& output) override;
};

class YoutubeFolder : public UploadFolder<kYoutube, YoutubeContent> {
 public:
  static constexpr const char* kPath = "youtube:/me";
  using UploadFolder::UploadFolder;
};

class YoutubeStorage : public UploadStorage<kYoutube, YoutubeFolder> {
 public:
  using UploadStorage::UploadStorage;
  int32_t Serialize(std::shared_ptr<Content> target, std::shared_ptr<Item> item) override;
  int32_t Deserialize(std::shared_ptr<Content> source, std::shared_ptr<Item>* out) override;
};

class YoutubeService : public NetworkService<kYoutube, YoutubeStorage> {
 public:
  YoutubeService() : NetworkService("youtube:") {}
};

// The text of a content read whole, in pieces of at most 511 bytes.
int32_t ReadWholeContent(Content& source, String& text);

}  // namespace AbstractStorage
