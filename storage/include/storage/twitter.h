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
#include "storage/network_storage.h"
#include "storage/oauth10a.h"

namespace AbstractStorage {

// The host of the REST API 1.1 endpoint.
inline constexpr const char* kTwitterApiHost = "api.twitter.com";
inline constexpr const char* kTwitterBoundary = "ABS_TWITTER_API_MUTIPARTBOUNDARY";

class TwitterAPI : public UploadApi {
 public:
  TwitterAPI() : UploadApi("TwitterAPI") {}
  int32_t SetAuthParam(const char* consumerKey, const char* consumerSecret, const char* token,
                       const char* tokenSecret);
  // Opens the update request and sends everything before the media bytes; a size below 1
  // posts a text update. The content type is not used: the media part is always sent as
  // application/octet-stream.
  int32_t Start(const char* status, const char* fileName, const char* contentType, int64_t size);
  // Sends a multipart form's closing line, reads the reply and ends the transaction. A
  // closing line that does not go out answers -1 and keeps the transaction.
  int32_t Finish(int32_t& status, String& body);

 private:
  OAuth10A signer_;
  String requestUrl_;
};

class TwitterContent : public UploadContent<kTwitter, TwitterAPI> {
 public:
  using UploadContent::UploadContent;

  // What a status update's reply names.
  struct StatusReply {
    std::string id;        // "id_str"
    std::string createdAt;  // "created_at"
    std::string mediaUrl;   // "entities.media[0].media_url"
  };
  // 0; 0x809e0202 when the status is not 200 or the reply is no object with a non-empty
  // "id_str" text; the JSON library's code when the body does not parse.
  static int32_t ParseStatusReply(int32_t status, const char* body, size_t size, StatusReply& out);

  int32_t Open(int32_t mode, uint16_t permission) override;
  int32_t Close() override;

 protected:
  void parseUploaded(tejMetadataReaderWriter::Metadata& output) override;
};

class TwitterFolder : public UploadFolder<kTwitter, TwitterContent> {
 public:
  static constexpr const char* kPath = "twitter:/me";
  using UploadFolder::UploadFolder;
};

using TwitterStorage = UploadStorage<kTwitter, TwitterFolder>;

class TwitterService : public NetworkService<kTwitter, TwitterStorage> {
 public:
  TwitterService() : NetworkService("twitter:") {}
};

}  // namespace AbstractStorage
