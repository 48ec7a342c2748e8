// What the network storages (Facebook, YouTube, Twitter) have in common: a service that
// is started once and finds its one storage by name; storages, folders and contents of
// one service type that refuse what a server account cannot do (stats, renames, reading,
// removing, sizes, creating or removing by path); contents that hold their API client on
// the manager's heap. The YouTube and Twitter storages are one folder that lists nothing,
// whose new contents are uploads that take their settings from a metadata record.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "json/value.h"
#include "storage/abstract_storage.h"
#include "storage/http_transaction.h"
#include "storage/result.h"

namespace AbstractStorage {

// Copies every field of a metadata record into a JSON object by its value type (a blob
// as the text "Invalid Type"; a field of any other type is not copied) and rebuilds the
// media type list from "content_type".
void CopyMetadataFields(const tejMetadataReaderWriter::Metadata& record, tej::Json::Object& target,
                        std::vector<uint32_t>& mimeTypes);
// Sets output's "content_length" to the number of metadata's (0 when it has none).
void PutContentLength(const tej::Json::Object& metadata, tejMetadataReaderWriter::Metadata& output);

// The client of an upload whose body is streamed after its request: it counts the bytes
// sent against the length the request announced.
class UploadApi : public OwnedTransaction {
 public:
  // name heads its log lines.
  explicit UploadApi(const char* name) : m_name(name) {}

  // 0 for no bytes; 0x809e0202 with no request open.
  int32_t SendContent(const void* data, int32_t size);

  uint64_t contentLength() const { return contentLength_; }
  uint64_t sentLength() const { return sentLength_; }

 protected:
  // Reads the reply of the open request and ends the transaction; it is ended as well
  // when there is no reply.
  int32_t receiveReply(int32_t& status, String& body);

  uint64_t contentLength_ = 0;
  uint64_t sentLength_ = 0;

 private:
  const char* m_name;
};

template <ServiceType kType, class StorageT>
class NetworkService : public Service {
 public:
  explicit NetworkService(const char* storageName) : m_storageName(storageName) {}
  int32_t Start() override { return startOnce(); }
  int32_t Stop() override { return stopOnce(); }
  int32_t SearchStorage() override { return searchOne(m_storageName); }
  ServiceType GetServiceType() const override { return kType; }
  std::shared_ptr<Storage> create_storage_instance(const String& name) override { return NewItem<StorageT>(name); }

 private:
  const char* m_storageName;
};

template <ServiceType kType>
class NetworkStorage : public Storage {
 public:
  using Storage::Storage;
  ServiceType GetService() const override { return kType; }
  int32_t GetStat(Stat*) const override { return result::kNotSupported; }
  int32_t GetStorageSize(int32_t*, int32_t*, int32_t*) override { return result::kNotSupported; }
  int32_t CreateRecursive(const String&, ItemType, std::shared_ptr<Item>*) override { return result::kNotSupported; }
  int32_t RemoveRecursive(const String&) override { return result::kNotSupported; }
  int32_t Serialize(std::shared_ptr<Content>, std::shared_ptr<Item>) override { return result::kNotSupported; }
  int32_t Deserialize(std::shared_ptr<Content>, std::shared_ptr<Item>*) override { return result::kNotSupported; }
};

template <ServiceType kType>
class NetworkFolder : public Folder {
 public:
  using Folder::Folder;
  ServiceType GetService() const override { return kType; }
  int32_t GetStat(Stat*) const override { return result::kNotSupported; }
  int32_t Remove(bool) override { return result::kNotSupported; }
  int32_t RemoveFolder(const String&, bool) override { return result::kNotSupported; }
  int32_t RemoveContent(const String&) override { return result::kNotSupported; }
};

// A content whose requests run through an ApiT of its own, allocated with it; without
// memory for the client every request fails.
template <ServiceType kType, class ApiT>
class NetworkContent : public Content {
 public:
  // The mode an upload opens with: write, create.
  static constexpr int32_t kUploadMode = kOpenWrite | kOpenCreate;

  explicit NetworkContent(const String& path) : Content(path) {
    void* memory = StorageManager::GetInstance()->Malloc(sizeof(ApiT));
    if (memory != nullptr) m_api = new (memory) ApiT();
  }
  ~NetworkContent() override {
    if (m_api == nullptr) return;
    m_api->~ApiT();
    StorageManager::GetInstance()->Free(m_api);
  }
  NetworkContent(const NetworkContent&) = delete;
  NetworkContent& operator=(const NetworkContent&) = delete;

  ServiceType GetService() const override { return kType; }
  int32_t GetStat(Stat*) const override { return result::kNotSupported; }
  int32_t Rename(const String&) override { return result::kNotSupported; }
  int32_t Read(void*, int32_t, int32_t*) override { return result::kNotSupported; }
  int32_t SeekByte(int64_t, int32_t, int64_t*) override { return result::kNotSupported; }
  int32_t SeekTime(int64_t, int64_t*) override { return result::kNotSupported; }
  int32_t Flush() override { return result::kNotSupported; }
  int32_t Remove() override { return result::kNotSupported; }

  bool holdsTransaction() const { return m_api != nullptr && m_api->holdsTransaction(); }

 protected:
  ApiT* m_api = nullptr;
};

// An upload: its settings are the fields of the metadata record last set, its bytes go
// to the API client's SendContent, and once uploaded it names what the server made of it.
template <ServiceType kType, class ApiT>
class UploadContent : public NetworkContent<kType, ApiT> {
 public:
  using NetworkContent<kType, ApiT>::kUploadMode;

  UploadContent(const String& path, bool uploaded) : NetworkContent<kType, ApiT>(path), m_uploaded(uploaded) {}

  uint64_t GetCapability() const override { return 0x0000000000006C0Aull; }
  int32_t SetMetadata(tejMetadataReaderWriter::Metadata* record) override {
    if (record == nullptr) return result::kInvalidArgument;
    CopyMetadataFields(*record, m_metadata, this->m_mimeTypes);
    return 0;
  }
  // Before the upload: its "content_length"; after it: what parseUploaded gives.
  int32_t ParseMetadata(tejMetadataReaderWriter::Metadata* /*input*/,
                        tejMetadataReaderWriter::Metadata* output) override {
    if (output == nullptr) return result::kInvalidArgument;
    if (!m_uploaded) {
      PutContentLength(m_metadata, *output);
      return 0;
    }
    parseUploaded(*output);
    return 0;
  }
  int32_t Write(const void* data, int32_t size, int32_t* count) override {
    const int32_t rc = this->m_api != nullptr ? this->m_api->SendContent(data, size) : result::kRequestFailed;
    if (count != nullptr) *count = rc == 0 ? size : 0;
    return rc;
  }

  bool uploaded() const { return m_uploaded; }
  const tej::Json::Object& metadata() const { return m_metadata; }

 protected:
  // 0 when an upload may open with mode: the mode is the upload mode, the content is not
  // uploaded yet and has its client.
  int32_t checkOpen(int32_t mode) const {
    if (mode != kUploadMode) return result::kInvalidArgument;
    if (m_uploaded) return result::kAlready;
    return this->m_api == nullptr ? result::kHttpSetup : 0;
  }
  // The fields of an uploaded content.
  virtual void parseUploaded(tejMetadataReaderWriter::Metadata& output) = 0;

  bool m_uploaded;
  tej::Json::Object m_metadata;
};

// The only folder of a storage, at its path: it lists nothing, takes no folders, and each
// new content in it is a ContentT upload.
template <ServiceType kType, class ContentT>
class UploadFolder : public NetworkFolder<kType> {
 public:
  using NetworkFolder<kType>::NetworkFolder;
  uint64_t GetCapability() const override { return 0x0000001000000000ull; }
  int32_t Open(ItemType) override { return result::kNotSupported; }
  int32_t Close() override { return result::kNotSupported; }
  int32_t NextItem(std::shared_ptr<Item>*) override { return result::kNotSupported; }
  int32_t NewFolder(const String&, std::shared_ptr<Folder>*) override { return result::kNotSupported; }
  int32_t NewContent(const String& /*name*/, std::shared_ptr<Content>* out) override {
    if (out == nullptr) return result::kInvalidArgument;
    *out = NewItem<ContentT>(this->m_path, false);
    return *out ? 0 : result::kHttpSetup;
  }
};

// A storage that is its one FolderT at FolderT::kPath: any other path is not found.
template <ServiceType kType, class FolderT>
class UploadStorage : public NetworkStorage<kType> {
 public:
  using NetworkStorage<kType>::NetworkStorage;
  uint64_t GetCapability() const override { return 0x0180000000000000ull; }
  int32_t GetRootFolder(std::shared_ptr<Folder>*) override { return result::kNotSupported; }
  bool IsExist(const String& /*path*/) override { return false; }
  int32_t GetContent(const String&, std::shared_ptr<Content>*) override { return result::kNotSupported; }
  int32_t GetItem(const String& path, std::shared_ptr<Item>* out) override { return onlyFolder(path, out); }
  int32_t GetForder(const String& path, std::shared_ptr<Folder>* out) override { return onlyFolder(path, out); }

 private:
  template <typename ItemT>
  static int32_t onlyFolder(const String& path, std::shared_ptr<ItemT>* out) {
    if (out == nullptr) return result::kInvalidArgument;
    out->reset();
    if (path != FolderT::kPath) return result::kNotFound;
    *out = NewItem<FolderT>(path);
    return *out ? 0 : result::kHttpSetup;
  }
};

}  // namespace AbstractStorage
