// The Twitter API client and the Twitter service, storage, folder and content.
#include "storage/twitter.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "http/http.h"
#include "json/parser.h"
#include "json_fields.h"
#include "storage/http_transaction.h"
#include "storage/result.h"

namespace AbstractStorage {
namespace {

constexpr const char* kTextPath = "/1.1/statuses/update.json";
constexpr const char* kMediaPath = "/1.1/statuses/update_with_media.json";

String url(const char* path) {
  const std::string u = std::string("https://") + kTwitterApiHost + path;
  return String(u.data(), u.size());
}

// The leading CRLF ends the file data, so the media bytes need no line break of their own. Start
// counts this line into the content length and Finish sends it, so both must use the same text.
String closingLine() { return String("\r\n--") + kTwitterBoundary + "--"; }


}  // namespace

// ---- TwitterAPI ----

int32_t TwitterAPI::SetAuthParam(const char* consumerKey, const char* consumerSecret, const char* token,
                                 const char* tokenSecret) {
  signer_.Init(consumerKey, consumerSecret, token, tokenSecret);
  return 0;
}

// Picks the request by size: below 1 it is a form-encoded text update, otherwise a multipart
// upload. Only the form body or the multipart head goes out here; the media bytes are expected
// between this call and Finish. When sending the request or this first part fails, the transaction
// is ended before the code is returned.
int32_t TwitterAPI::Start(const char* status, const char* fileName, const char* /*contentType*/, int64_t size) {
  int32_t rc = initHttp();
  if (rc != 0) return rc;
  sentLength_ = 0;
  HeaderMap headers;
  String first;  // the form body, or the multipart head
  if (size < 1) {
    requestUrl_ = url(kTextPath);
    // One parameter list feeds both the signature and the body. OAuth 1.0a signs form parameters,
    // so a body that differed from the signed list would not match its signature.
    const OAuth10A::Params params = {{"status", status}};
    headers["Authorization"] = toString(signer_.GetAuthorizeHeader("POST", requestUrl_.c_str(), params));
    headers["Accept"] = "*/*";
    headers["Content-Type"] = "application/x-www-form-urlencoded";
    for (const auto& [name, value] : params) {
      // The separator goes in only when a pair is already there, so a single parameter gives no
      // leading ampersand.
      if (!first.empty()) first += "&";
      first += toString(OAuth10A::FormEncode(name.c_str()) + "=" + OAuth10A::FormEncode(value.c_str()));
    }
    contentLength_ = first.size();
  } else {
    requestUrl_ = url(kMediaPath);
    first = String("--") + kTwitterBoundary + "\r\n" + "Content-Disposition: form-data; name=\"status\"\r\n\r\n" +
            status + "\r\n--" + kTwitterBoundary + "\r\n" + "Content-Type: application/octet-stream\r\n" +
            "Content-Disposition: form-data; name=\"media[]\"; filename=\"" + fileName + "\"\r\n\r\n";
    // The parameter list is empty because OAuth 1.0a leaves the parts of a multipart body out of
    // the signature.
    headers["Authorization"] = toString(signer_.GetAuthorizeHeader("POST", requestUrl_.c_str(), {}));
    headers["Content-Type"] = String("multipart/form-data; boundary=") + kTwitterBoundary;
    // The announced length covers the head, the media and the closing line. With a 200-byte head
    // and 1000 media bytes it is 1200 plus the closing line, so exactly size media bytes have to
    // go out before Finish.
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

int32_t TwitterAPI::Finish(int32_t& status, String& body) {
  if (m_transaction == nullptr) return result::kRequestFailed;
  // The URL that Start left behind tells the two kinds of request apart: a text update was sent
  // whole by Start and has no closing line.
  if (requestUrl_ == url(kMediaPath)) {
    const String closing = closingLine();
    // A closing line that does not go out answers -1 and keeps the transaction: the next
    // Start or the client's end terminates it.
    if (m_transaction->SendData(closing.data(), closing.size()) != 0) return -1;
  }
  return receiveReply(status, body);
}

// ---- TwitterContent ----

void TwitterContent::parseUploaded(tejMetadataReaderWriter::Metadata& output) {
  set_meta(output, "description", toString(jsonString(m_metadata, "description")));
  set_meta(output, "create_time", toString(jsonString(m_metadata, "create_time")));
  // This key has to be spelled as in Close, which stores the media URL under it; the output names
  // it content_url.
  set_meta(output, "content_url", toString(jsonString(m_metadata, "countent_url")));
}

int32_t TwitterContent::Open(int32_t mode, uint16_t /*permission*/) {
  const int32_t check = checkOpen(mode);
  if (check != 0) return check;
  m_api->SetAuthParam(jsonString(m_metadata, "oauth10_consumer_key").c_str(),
                     jsonString(m_metadata, "oauth10_consumer_secret").c_str(),
                     jsonString(m_metadata, "oauth10_token").c_str(),
                     jsonString(m_metadata, "oauth10_token_secret").c_str());
  // The whole 64-bit size: a media file of 4 GiB or more is not taken for a text update.
  const int32_t rc =
      m_api->Start(jsonString(m_metadata, "description").c_str(), jsonString(m_metadata, "filename").c_str(),
                  jsonString(m_metadata, "content_type").c_str(), jsonInteger(m_metadata, "filesize"));
  if (rc != 0) {
    std::printf("***** %s:%d Start Fail[%d]\n", "Open", 83, rc);
    return rc;
  }
  m_metadata[tej::Json::String("content_length")] = tej::Json::Value(static_cast<long long>(m_api->contentLength()));
  return 0;
}

int32_t TwitterContent::ParseStatusReply(int32_t status, const char* body, size_t size, StatusReply& out) {
  // Clearing first keeps the values of an earlier reply out of a failed parse.
  out = StatusReply();
  // The parser takes a 32-bit length, so a larger size is refused before the cast could shorten
  // it.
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

// The path, the metadata and m_uploaded change only after the reply has been parsed, so a failed
// close leaves them as they were. The new status's id is appended to what m_path already holds.
int32_t TwitterContent::Close() {
  if (m_api == nullptr) return result::kRequestFailed;
  int32_t status = 0;
  String body;
  const int32_t rc = m_api->Finish(status, body);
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
  putString(m_metadata, "create_time", reply.createdAt);
  putString(m_metadata, "countent_url", reply.mediaUrl);
  m_uploaded = true;
  return 0;
}

}  // namespace AbstractStorage
