// The Twitter API client and the Twitter service, storage, folder and content.
#include "storage/twitter.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "http/http.h"
#include "json/parser.h"
#include "json_fields.h"
#include "storage/http_transaction.h"
#include "storage/media_type.h"
#include "storage/result.h"

namespace AbstractStorage {
namespace {

constexpr const char* kTextPath = "/1.1/statuses/update.json";
constexpr const char* kMediaPath = "/1.1/statuses/update_with_media.json";
constexpr const char* kFolderPath = "twitter:/me";
constexpr int32_t kUploadMode = 0x201;

String url(const char* path) {
  const std::string u = std::string("https://") + kTwitterApiHost + path;
  return String(u.data(), u.size());
}

String closingLine() { return String("\r\n--") + kTwitterBoundary + "--"; }


}  // namespace

// ---- TwitterAPI ----

int32_t TwitterAPI::SetAuthParam(const char* consumerKey, const char* consumerSecret, const char* token,
                                 const char* tokenSecret) {
  signer_.Init(consumerKey, consumerSecret, token, tokenSecret);
  return 0;
}

int32_t TwitterAPI::Start(const char* status, const char* fileName, const char* /*contentType*/, int64_t size) {
  int32_t rc = initHttp();
  if (rc != 0) return rc;
  sentLength_ = 0;
  HeaderMap headers;
  String first;  // the form body, or the multipart head
  if (size < 1) {
    requestUrl_ = url(kTextPath);
    const OAuth10A::Params params = {{"status", status}};
    headers["Authorization"] = toString(signer_.GetAuthorizeHeader("POST", requestUrl_.c_str(), params));
    headers["Accept"] = "*/*";
    headers["Content-Type"] = "application/x-www-form-urlencoded";
    for (const auto& [name, value] : params) {
      if (!first.empty()) first += "&";
      first += toString(OAuth10A::FormEncode(name.c_str()) + "=" + OAuth10A::FormEncode(value.c_str()));
    }
    contentLength_ = first.size();
  } else {
    requestUrl_ = url(kMediaPath);
    first = String("--") + kTwitterBoundary + "\r\n" + "Content-Disposition: form-data; name=\"status\"\r\n\r\n" +
            status + "\r\n--" + kTwitterBoundary + "\r\n" + "Content-Type: application/octet-stream\r\n" +
            "Content-Disposition: form-data; name=\"media[]\"; filename=\"" + fileName + "\"\r\n\r\n";
    headers["Authorization"] = toString(signer_.GetAuthorizeHeader("POST", requestUrl_.c_str(), {}));
    headers["Content-Type"] = String("multipart/form-data; boundary=") + kTwitterBoundary;
    contentLength_ = first.size() + static_cast<uint64_t>(size) + closingLine().size();
  }
  rc = m_transaction->SendHttpRequest(requestUrl_, TEJ_HTTP_METHOD_POST, headers, contentLength_);
  if (rc == 0) rc = m_transaction->SendData(first.data(), first.size());
  if (rc != 0) {
    endTransaction();
    return rc;
  }
  return 0;
}

int32_t TwitterAPI::SendContent(const void* data, int32_t size) {
  if (m_transaction == nullptr) return result::kRequestFailed;
  if (size <= 0) return 0;
  const int32_t rc = m_transaction->SendData(data, static_cast<uint64_t>(size));
  if (rc != 0) {
    std::printf("[TwitterAPI]SendData() error: 0x%08X\n", static_cast<unsigned>(rc));
    return rc;
  }
  sentLength_ += static_cast<uint64_t>(size);
  return 0;
}

int32_t TwitterAPI::Finish(int32_t& status, String& body) {
  if (m_transaction == nullptr) return result::kRequestFailed;
  if (requestUrl_ == url(kMediaPath)) {
    const String closing = closingLine();
    const int32_t rc = m_transaction->SendData(closing.data(), closing.size());
    if (rc != 0) {
      // The request is lost; its transaction is ended so that it holds no TLS context.
      endTransaction();
      return rc;
    }
  }
  String headers;
  const int32_t rc = m_transaction->ReceiveResponse(headers, status, body);
  if (rc != 0) {
    std::printf("ERROR:[ReceiveResponse](0x%08x)\n", static_cast<unsigned>(rc));
    endTransaction();
    return rc;
  }
  return termHttp();
}

// ---- TwitterService ----

int32_t TwitterService::Start() { return startOnce(); }
int32_t TwitterService::Stop() { return stopOnce(); }
int32_t TwitterService::SearchStorage() { return searchOne("twitter:"); }

std::shared_ptr<Storage> TwitterService::create_storage_instance(const String& name) {
  return NewItem<TwitterStorage>(name);
}

// ---- TwitterStorage ----

int32_t TwitterStorage::GetStat(Stat*) const { return result::kNotSupported; }
int32_t TwitterStorage::GetRootFolder(std::shared_ptr<Folder>*) { return result::kNotSupported; }
int32_t TwitterStorage::GetStorageSize(int32_t*, int32_t*, int32_t*) { return result::kNotSupported; }
int32_t TwitterStorage::CreateRecursive(const String&, ItemType, std::shared_ptr<Item>*) {
  return result::kNotSupported;
}
int32_t TwitterStorage::RemoveRecursive(const String&) { return result::kNotSupported; }
int32_t TwitterStorage::GetContent(const String&, std::shared_ptr<Content>*) { return result::kNotSupported; }
int32_t TwitterStorage::Serialize(std::shared_ptr<Content>, std::shared_ptr<Item>) { return result::kNotSupported; }
int32_t TwitterStorage::Deserialize(std::shared_ptr<Content>, std::shared_ptr<Item>*) { return result::kNotSupported; }

int32_t TwitterStorage::GetForder(const String& path, std::shared_ptr<Folder>* out) {
  return GetOnlyFolder<TwitterFolder>(path, kFolderPath, out);
}

int32_t TwitterStorage::GetItem(const String& path, std::shared_ptr<Item>* out) {
  return GetOnlyFolder<TwitterFolder>(path, kFolderPath, out);
}

// ---- TwitterFolder ----

int32_t TwitterFolder::GetStat(Stat*) const { return result::kNotSupported; }
int32_t TwitterFolder::Open(ItemType) { return result::kNotSupported; }
int32_t TwitterFolder::Close() { return result::kNotSupported; }
int32_t TwitterFolder::NextItem(std::shared_ptr<Item>*) { return result::kNotSupported; }
int32_t TwitterFolder::Remove(bool) { return result::kNotSupported; }
int32_t TwitterFolder::NewFolder(const String&, std::shared_ptr<Folder>*) { return result::kNotSupported; }
int32_t TwitterFolder::RemoveFolder(const String&, bool) { return result::kNotSupported; }
int32_t TwitterFolder::RemoveContent(const String&) { return result::kNotSupported; }

int32_t TwitterFolder::NewContent(const String& /*name*/, std::shared_ptr<Content>* out) {
  if (out == nullptr) return result::kInvalidArgument;
  *out = NewItem<TwitterContent>(m_path, false);
  return *out ? 0 : result::kHttpSetup;
}

// ---- TwitterContent ----

void CopyMetadataFields(const tejMetadataReaderWriter::Metadata& record, tej::Json::Object& target,
                        std::vector<uint32_t>& mimeTypes) {
  using tejMetadataReaderWriter::Value;
  for (int32_t index = 0;; ++index) {
    std::string key;
    Value value;
    bool last = false;
    if (record.getField(index, key, value, last) < 0) break;
    tej::Json::Value& slot = target[tej::Json::String(key.data(), key.size())];
    switch (value.m_type) {
      case tejMetadataReaderWriter::kUInt64: slot = tej::Json::Value(static_cast<long long>(value.m_data.u)); break;
      case tejMetadataReaderWriter::kDouble: slot = tej::Json::Value(value.m_data.d); break;
      case tejMetadataReaderWriter::kText: {
        const char* text = static_cast<const char*>(value.m_data.p);
        const size_t size = text == nullptr || value.m_size < 0 ? 0 : static_cast<size_t>(value.m_size);
        slot = tej::Json::Value(tej::Json::String(text == nullptr ? "" : text, ::strnlen(text ? text : "", size)));
        break;
      }
      case tejMetadataReaderWriter::kBlob: slot = tej::Json::Value(tej::Json::String("Invalid Type")); break;
      default: target.erase(tej::Json::String(key.data(), key.size())); break;
    }
    if (key == "content_type") {
      mimeTypes.clear();
      uint32_t id = 0;
      if (tejMediaType::getInt(jsonString(target, "content_type"), id) == 0) mimeTypes.push_back(id);
    }
  }
}

TwitterContent::TwitterContent(const String& path, bool uploaded) : Content(path), uploaded_(uploaded) {
  void* memory = StorageManager::GetInstance()->Malloc(sizeof(TwitterAPI));
  if (memory != nullptr) api_ = new (memory) TwitterAPI();
}

TwitterContent::~TwitterContent() {
  if (api_ == nullptr) return;
  api_->~TwitterAPI();
  StorageManager::GetInstance()->Free(api_);
}

int32_t TwitterContent::writeExternal(std::shared_ptr<Content>) { return result::kNotSupported; }
int32_t TwitterContent::readExternal(std::shared_ptr<Content>) { return result::kNotSupported; }
int32_t TwitterContent::GetStat(Stat*) const { return result::kNotSupported; }
int32_t TwitterContent::Rename(const String&) { return result::kNotSupported; }
int32_t TwitterContent::Read(void*, int32_t, int32_t*) { return result::kNotSupported; }
int32_t TwitterContent::SeekByte(int64_t, int32_t, int64_t*) { return result::kNotSupported; }
int32_t TwitterContent::SeekTime(int64_t, int64_t*) { return result::kNotSupported; }
int32_t TwitterContent::Flush() { return result::kNotSupported; }
int32_t TwitterContent::Remove() { return result::kNotSupported; }

int32_t TwitterContent::SetMetadata(tejMetadataReaderWriter::Metadata* record) {
  if (record == nullptr) return result::kInvalidArgument;
  CopyMetadataFields(*record, metadata_, m_mimeTypes);
  return 0;
}

int32_t TwitterContent::ParseMetadata(tejMetadataReaderWriter::Metadata* /*input*/,
                                      tejMetadataReaderWriter::Metadata* output) {
  if (output == nullptr) return result::kInvalidArgument;
  if (!uploaded_) {
    set_meta(*output, "content_length", static_cast<uint64_t>(jsonInteger(metadata_, "content_length")));
    return 0;
  }
  set_meta(*output, "description", toString(jsonString(metadata_, "description")));
  set_meta(*output, "create_time", toString(jsonString(metadata_, "create_time")));
  set_meta(*output, "content_url", toString(jsonString(metadata_, "countent_url")));
  return 0;
}

int32_t TwitterContent::Open(int32_t mode, uint16_t /*permission*/) {
  if (mode != kUploadMode) return result::kInvalidArgument;
  if (uploaded_) return result::kAlready;
  if (api_ == nullptr) return result::kHttpSetup;
  api_->SetAuthParam(jsonString(metadata_, "oauth10_consumer_key").c_str(),
                     jsonString(metadata_, "oauth10_consumer_secret").c_str(),
                     jsonString(metadata_, "oauth10_token").c_str(),
                     jsonString(metadata_, "oauth10_token_secret").c_str());
  // The whole 64-bit size: a media file of 4 GiB or more is not taken for a text update.
  const int32_t rc =
      api_->Start(jsonString(metadata_, "description").c_str(), jsonString(metadata_, "filename").c_str(),
                  jsonString(metadata_, "content_type").c_str(), jsonInteger(metadata_, "filesize"));
  if (rc != 0) {
    std::printf("***** %s:%d Start Fail[%d]\n", "Open", 83, rc);
    return rc;
  }
  metadata_[tej::Json::String("content_length")] = tej::Json::Value(static_cast<long long>(api_->contentLength()));
  return 0;
}

int32_t TwitterContent::Write(const void* data, int32_t size, int32_t* count) {
  if (api_ == nullptr) return result::kRequestFailed;
  const int32_t rc = api_->SendContent(data, size);
  if (count != nullptr) *count = rc == 0 ? size : 0;
  return rc;
}

int32_t TwitterContent::ParseStatusReply(int32_t status, const char* body, size_t size, StatusReply& out) {
  out = StatusReply();
  if (status != 200 || body == nullptr || size > UINT32_MAX) return result::kRequestFailed;
  tej::Json::Value reply;
  const int parsed = tej::Json::Parser::parse(reply, body, static_cast<uint32_t>(size));
  if (parsed != 0) return parsed;
  // A reply without the new status's id is no success: the upload could not be named.
  const tej::Json::Value& id = reply["id_str"];
  if (reply.getType() != tej::Json::kValueTypeObject || id.getType() != tej::Json::kValueTypeString ||
      id.getString().empty()) {
    return result::kRequestFailed;
  }
  out.id = jsonString(id);
  out.createdAt = jsonString(reply["created_at"]);
  out.mediaUrl = jsonString(reply["entities"]["media"][0]["media_url"]);
  return 0;
}

int32_t TwitterContent::Close() {
  if (api_ == nullptr) return result::kRequestFailed;
  int32_t status = 0;
  String body;
  const int32_t rc = api_->Finish(status, body);
  if (rc != 0 || status != 200) {
    std::printf("%s:%d Finish Fail[%d][%d]\n", "Close", 122, rc, status);
    std::printf("-----> [\n%.*s\n]\n", LoggedLength(body), body.c_str());
    return result::kRequestFailed;
  }
  StatusReply reply;
  const int32_t parsed = ParseStatusReply(status, body.data(), body.size(), reply);
  if (parsed != 0) {
    if (parsed == result::kRequestFailed) std::printf("%s:%d reply without id_str\n", "Close", 122);
    return parsed;
  }
  m_path += String(reply.id.data(), reply.id.size());
  putString(metadata_, "create_time", reply.createdAt);
  putString(metadata_, "countent_url", reply.mediaUrl);
  uploaded_ = true;
  return 0;
}

}  // namespace AbstractStorage
