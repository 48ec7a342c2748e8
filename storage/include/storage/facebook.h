// The Facebook storage: one storage "facebook:" whose folders stand for the user and the
// photo albums and whose contents are photos and videos, all named by Graph object ids.
// Every server access goes through FacebookAPI, which runs one Graph request at a time
// over its own HTTP transaction; a photo or video upload is one streamed multipart POST.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "json/value.h"
#include "storage/abstract_storage.h"
#include "storage/http_transaction.h"
#include "storage/network_storage.h"

namespace AbstractStorage {

// Both reached over HTTPS on the default port.
inline constexpr const char* kGraphApiHost = "graph.facebook.com";
inline constexpr const char* kGraphVideoHost = "graph-video.facebook.com";

class FacebookAPI : public OwnedTransaction {
 public:
  int32_t GetObjectProperties(const String& token, const String& objectPath, int32_t& status, String& body);
  // Name, message and privacy are form- and query-encoded.
  int32_t CreateAlbum(const String& token, const String& owner, const String& name, const String& message,
                      const String& privacy, int32_t& status, String& body);
  int32_t StartUpload(const String& token, const String& edge, const String& contentType, const String& fileName,
                      int64_t fileSize, const String& title, const String& description, const String& privacy,
                      uint64_t& totalLength);
  int32_t SendContent(const void* data, int32_t length);
  int32_t FinishUpload(int32_t& status, String& body);

  // One Graph object from a lookup's reply: 0, 0x809e0202 when the status is not 200, or
  // the JSON library's code when the body does not parse.
  static int32_t ParseObjectReply(int32_t status, const char* body, size_t size, tej::Json::Value& object);

 private:
  // Send, receive, end: the frame of the one-call requests.
  int32_t run(const String& url, int32_t method, const HeaderMap& headers, const String& body, int32_t& status,
              String& reply);

  uint64_t m_contentLength = 0;
};

class FacebookStorage : public NetworkStorage<kFacebook> {
 public:
  using NetworkStorage::NetworkStorage;
  int32_t SetMetadata(tejMetadataReaderWriter::Metadata* record) override;
  uint64_t GetCapability() const override { return 0x03C4000000000008ull; }
  int32_t GetRootFolder(std::shared_ptr<Folder>* out) override;
  bool IsExist(const String& path) override;
  int32_t GetItem(const String& path, std::shared_ptr<Item>* out) override;
  int32_t GetForder(const String& path, std::shared_ptr<Folder>* out) override;
  int32_t GetContent(const String& path, std::shared_ptr<Content>* out) override;

  // The number of "/" in the path, less one for a trailing "/"; -1 for an empty path.
  static int32_t countPathDepth(const String& path);

 private:
  tej::Json::Object m_properties;
};

struct FacebookFolderEntry {
  String id;
  ItemType type;
};

class FacebookFolder : public NetworkFolder<kFacebook> {
 public:
  FacebookFolder(const String& path, bool exists);

  // Appends to entries, as type, the "id" of every element of an edge listing's "data"
  // array. False when the body does not parse (the listing stops there); a status other
  // than 200 appends nothing and lets the listing go on to the next edge.
  static bool ParseListReply(int32_t status, const char* body, size_t size, ItemType type,
                             std::vector<FacebookFolderEntry>& entries);
  // The new album's id from an album creation's reply: 0x809e0202 when the status is not
  // 200; otherwise 0, with an empty id when the body does not parse or names no "id".
  static int32_t ParseAlbumReply(int32_t status, const char* body, size_t size, std::string& id);
  int32_t ParseMetadata(tejMetadataReaderWriter::Metadata* input, tejMetadataReaderWriter::Metadata* output) override;
  int32_t SetMetadata(tejMetadataReaderWriter::Metadata* record) override;
  uint64_t GetCapability() const override { return 0x0000003FC000007Eull; }
  int32_t Open(ItemType filter) override;
  int32_t Close() override;
  int32_t NextItem(std::shared_ptr<Item>* out) override;
  int32_t NewFolder(const String& name, std::shared_ptr<Folder>* out) override;
  int32_t NewContent(const String& name, std::shared_ptr<Content>* out) override;

  bool exists() const { return m_exists; }

 private:
  int32_t create_album();
  // Appends the ids of one edge's "data" array; false when the reply did not parse.
  bool list(const String& token, const String& edge, ItemType type);

  bool m_exists;
  uint32_t m_cursor = 0;
  tej::Json::Object m_properties;
  std::vector<FacebookFolderEntry> m_entries;
};

class FacebookContent : public NetworkContent<kFacebook, FacebookAPI> {
 public:
  FacebookContent(const String& path, bool exists);

  // The new object's id from an upload's reply: 0, or 0x809e0202 when the status is not
  // 200 or the body is not JSON with a non-empty "id" text.
  static int32_t ParseUploadReply(int32_t status, const char* body, size_t size, std::string& id);

  int32_t ParseMetadata(tejMetadataReaderWriter::Metadata* input, tejMetadataReaderWriter::Metadata* output) override;
  int32_t SetMetadata(tejMetadataReaderWriter::Metadata* record) override;
  uint64_t GetCapability() const override { return 0x0000000000037C5Aull; }
  int32_t Open(int32_t mode, uint16_t permission) override;
  int32_t Close() override;
  int32_t Write(const void* data, int32_t size, int32_t* count) override;

  bool exists() const { return m_exists; }

 private:
  bool m_exists;
  tej::Json::Object m_properties;
};

class FacebookService : public NetworkService<kFacebook, FacebookStorage> {
 public:
  FacebookService() : NetworkService("facebook:") {}
};

}  // namespace AbstractStorage
