// The YouTube resumable upload client and the YouTube service, storage, folder and content.
#include "storage/youtube.h"

#include <cinttypes>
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

constexpr const char* kUploadPath = "/upload/youtube/v3/videos?uploadType=resumable&part=snippet";
// Truncation matters when a record is written over a longer one: without it the old tail would
// stay behind the new JSON.
constexpr int32_t kRecordMode = kOpenWrite | kOpenCreate | kOpenTruncate;
constexpr uint16_t kRecordPermission = 0600;

String number(uint64_t n) {
  // The largest 64-bit value has 20 digits, so 24 bytes hold it with its terminator.
  char t[24];
  std::snprintf(t, sizeof t, "%" PRIu64, n);
  return t;
}

// A JSON string literal of text.
String jsonQuoted(const char* text) {
  String out = "\"";
  // The bytes are read as unsigned so that those from 0x80 up, as in UTF-8 text, do not compare as
  // negative and fall into the control character branch. They pass through unchanged.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p == '"' || *p == '\\') {
      out += '\\';
      out += static_cast<char>(*p);
    } else if (*p < 0x20) {
      char t[8];
      std::snprintf(t, sizeof t, "\\u%04x", *p);
      out += t;
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out + "\"";
}

// Accepts digits only: an empty text, a sign or a space gives false. createUploadParamJson relies
// on this to write a number without quotes, and ParseResumeReply to check a range end before
// converting it.
bool decimal(const char* text) {
  if (*text == 0) return false;
  for (; *text != 0; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// The value of one response header field, or empty.
String headerField(const String& headers, const char* name) {
  const char* value = nullptr;
  size_t length = 0;
  if (tejHttpParseResponseHeader(headers.c_str(), headers.size(), name, &value, &length) < 0 || value == nullptr) {
    return String();
  }
  return String(value, length);
}

String text(const tej::Json::Object& metadata, const char* name) { return toString(jsonString(metadata, name)); }

}  // namespace

// ---- YoutubeAPI ----

int32_t YoutubeAPI::SetAccessToken(const char* token) {
  accessToken_ = token;
  return 0;
}

// Start and Resume ask this before they attach the bearer token, since the location comes from a
// server reply or from a saved record.
bool YoutubeAPI::IsUploadLocation(const String& location) {
  const String prefix = String("https://") + kYoutubeUploadHost;
  if (location.compare(0, prefix.size(), prefix) != 0) return false;
  // The host ends where the path begins; a longer host or user information is refused.
  return location.size() > prefix.size() && location[prefix.size()] == '/';
}

int32_t YoutubeAPI::createUploadParamJson(const char* title, const char* description, const char* categoryId,
                                          const char* tags, String& out) {
  // A category of digits goes in as a JSON number, so 22 is written bare, while other text is
  // quoted. The quoting keeps the body valid JSON when a title holds quotes or line breaks.
  out = "{\"snippet\": {\"title\": " + jsonQuoted(title) + ",\"description\": " + jsonQuoted(description) +
        ",\"tags\": [" + jsonQuoted(tags) + "],\"categoryId\":" +
        (decimal(categoryId) ? String(categoryId) : jsonQuoted(categoryId)) + "}}";
  return 0;
}

// Opens the resumable session: the video's description goes out as JSON, and the reply names the
// URL that takes the bytes. The media size and type travel in the X-Upload headers, because
// Content-Length and Content-Type describe the JSON body. This transaction is over on return;
// Start opens another one for the bytes.
int32_t YoutubeAPI::GetUploadLocation(const char* contentType, uint64_t contentLength, const char* title,
                                      const char* description, const char* categoryId, const char* tags,
                                      String& location) {
  const String url = String("https://") + kYoutubeUploadHost + kUploadPath;
  // Both values are kept for Start, which announces them in its PUT and has no parameters for
  // them.
  contentLength_ = contentLength;
  contentType_ = contentType;
  HeaderMap headers;
  headers["Authorization"] = bearer();
  headers["Content-Type"] = "application/json";
  headers["X-Upload-Content-Length"] = number(contentLength);
  headers["X-Upload-Content-Type"] = contentType_;
  String body;
  createUploadParamJson(title, description, categoryId, tags, body);
  int32_t rc = initHttp();
  if (rc != 0) {
    std::printf("%s:%d[%d]\n", "GetUploadLocation", 116, rc);
    return result::kRequestFailed;
  }
  rc = m_transaction->SendHttpRequest(url, TEJ_HTTP_METHOD_POST, headers, body.size());
  if (rc != 0) {
    std::printf("%s:%d[%d]\n", "GetUploadLocation", 123, rc);
    endTransaction();
    return result::kRequestFailed;
  }
  rc = m_transaction->SendData(body.data(), body.size());
  if (rc != 0) {
    std::printf("%s:%d[%d]\n", "GetUploadLocation", 131, rc);
    endTransaction();
    return result::kRequestFailed;
  }
  String replyHeaders, reply;
  int32_t status = 0;
  rc = m_transaction->ReceiveResponse(replyHeaders, status, reply);
  if (rc != 0 || status != 200) {
    std::printf("%s:%d[%d][%d]\n[\n%.*s\n]\n", "GetUploadLocation", 142, rc, status, LoggedLength(reply),
                reply.c_str());
    endTransaction();
    return result::kRequestFailed;
  }
  // The transaction ends whatever the reply held: a missing location must not leave it
  // holding a TLS context.
  endTransaction();
  if (ParseLocationReply(status, replyHeaders, location) != 0) {
    std::printf("%s:%d[%d]\n", "GetUploadLocation", 152, -1);
    return -1;
  }
  return 0;
}

int32_t YoutubeAPI::ParseLocationReply(int32_t status, const String& headers, String& location) {
  // Cleared before the checks, so a refused reply cannot leave an earlier location in the caller's
  // string.
  location.clear();
  if (status != 200) return result::kRequestFailed;
  location = headerField(headers, "Location");
  return location.empty() ? result::kRequestFailed : 0;
}

// Works out the next byte to send from the reply to Resume's probe. For "bytes=0-99" the text
// after the last hyphen is 99, so next is 100. A status other than 308 answers kAlready, because
// there is no open range to continue.
int32_t YoutubeAPI::ParseResumeReply(int32_t status, const String& headers, uint64_t contentLength,
                                     uint64_t& next) {
  next = 0;
  if (status != 308) return result::kAlready;
  // "bytes=0-N": the server holds bytes up to N; anything else counts as nothing held.
  const String range = headerField(headers, "Range");
  const size_t hyphen = range.rfind('-');
  // Nineteen digits at most keep the conversion below the 64-bit limit, so adding one cannot wrap
  // to 0.
  if (hyphen != String::npos && decimal(range.c_str() + hyphen + 1) && range.size() - hyphen - 1 <= 19) {
    next = std::strtoull(range.c_str() + hyphen + 1, nullptr, 10) + 1;
  }
  // A server holding every byte answers the probe with the video, not with 308.
  return next >= contentLength ? result::kRequestFailed : 0;
}

// Sends only the request head, with the length and type that GetUploadLocation stored, so that
// call has to come first. The media bytes follow on the open transaction.
int32_t YoutubeAPI::Start(const char* location) {
  // The bearer token goes to the upload host over https only.
  if (!IsUploadLocation(location)) return result::kRequestFailed;
  int32_t rc = initHttp();
  if (rc != 0) return rc;
  HeaderMap headers;
  headers["Authorization"] = bearer();
  headers["Content-Type"] = contentType_;
  rc = m_transaction->SendHttpRequest(location, TEJ_HTTP_METHOD_PUT, headers, contentLength_);
  if (rc != 0) {
    endTransaction();
    return rc;
  }
  // Close compares this count with contentLength_ to tell a complete upload from an interrupted
  // one.
  sentLength_ = 0;
  return 0;
}

int32_t YoutubeAPI::Finish(int32_t& status, String& body) {
  if (m_transaction == nullptr) return result::kRequestFailed;
  return receiveReply(status, body);
}

int32_t YoutubeAPI::Suspend() {
  // Without a transaction there is nothing to end, so this counts as success.
  if (m_transaction == nullptr) return 0;
  return termHttp();
}

// Makes two requests on one transaction: an empty PUT that asks how much the server holds, then
// the PUT that carries the rest. On success the transaction stays open for the remaining bytes and
// offset says where they begin; on failure offset stays -1. The token and the content type must be
// set beforehand, as SeekByte does.
int32_t YoutubeAPI::Resume(const String& location, int64_t& offset, uint64_t contentLength) {
  offset = -1;
  if (!IsUploadLocation(location)) return result::kRequestFailed;
  int32_t rc = initHttp();
  if (rc != 0) return rc;
  contentLength_ = contentLength;
  HeaderMap probe;
  probe["Authorization"] = bearer();
  // The asterisk stands in place of a byte range: it asks for the state of the upload and sends no
  // data.
  probe["Content-Range"] = "bytes */" + number(contentLength);
  rc = m_transaction->SendHttpRequest(location, TEJ_HTTP_METHOD_PUT, probe, 0);
  if (rc == 0) {
    // The empty send completes the bodyless request before the reply is read.
    rc = m_transaction->SendData(nullptr, 0);
    if (rc != 0) std::printf("[YoutubeAPI]SendData() error: 0x%08X\n", static_cast<unsigned>(rc));
  }
  String headers, body;
  int32_t status = 0;
  if (rc == 0) rc = m_transaction->ReceiveResponse(headers, status, body);
  if (rc != 0) {
    endTransaction();
    return result::kRequestFailed;
  }
  uint64_t next = 0;
  rc = ParseResumeReply(status, headers, contentLength, next);
  if (rc != 0) {
    if (status != 308) std::printf("[YOUTUBE UPLOAD RESUME]Stattus Can't Update --- httpres(%d)\n", status);
    endTransaction();
    return rc;
  }
  HeaderMap continuation;
  continuation["Authorization"] = bearer();
  // With 1000 bytes in total and 100 held, this reads "bytes 100-999/1000" and the request
  // announces 900 bytes. The range end is inclusive, hence the minus one.
  continuation["Content-Range"] =
      "bytes " + number(next) + "-" + number(contentLength - 1) + "/" + number(contentLength);
  continuation["Content-Type"] = contentType_;
  rc = m_transaction->SendHttpRequest(location, TEJ_HTTP_METHOD_PUT, continuation, contentLength - next);
  if (rc != 0) {
    endTransaction();
    return result::kRequestFailed;
  }
  offset = static_cast<int64_t>(next);
  // Counting starts at the bytes the server already holds, so that Close still compares against
  // the length of the whole file and not of the remainder.
  sentLength_ = next;
  return 0;
}

// ---- YoutubeStorage ----

int32_t YoutubeStorage::Serialize(std::shared_ptr<Content> target, std::shared_ptr<Item> item) {
  if (!item || !target) return result::kInvalidArgument;
  if (item->GetService() != kYoutube) return result::kAlready;
  if (item->GetType() != kContent) return result::kNotSupported;
  return item->writeExternal(target);
}

int32_t YoutubeStorage::Deserialize(std::shared_ptr<Content> source, std::shared_ptr<Item>* out) {
  if (!source || out == nullptr) return result::kInvalidArgument;
  String text;
  // The source is read here to check the record's service and type, and again by readExternal, so
  // it must give its content from the start each time it is opened.
  ReadWholeContent(*source, text);
  tej::Json::Value record;
  const int parsed = tej::Json::Parser::parse(record, text.data(), static_cast<uint32_t>(text.size()));
  if (parsed != 0) return parsed;
  // The default of -1 keeps a record without these fields from matching a real service or type.
  const long long service = jsonInteger(record["service"], -1);
  const long long type = jsonInteger(record["type"], -1);
  std::printf("service[%u]:item[%u]\n", static_cast<unsigned>(service), static_cast<unsigned>(type));
  if (service != kYoutube || type != kContent) return result::kNotSupported;
  auto content = NewItem<YoutubeContent>(String(), false);
  if (!content) return result::kHttpSetup;
  *out = content;
  // The caller's pointer is already set at this point, so the return code alone tells whether the
  // metadata was loaded.
  return content->readExternal(source);
}

// ---- YoutubeContent ----

int32_t ReadWholeContent(Content& source, String& text) {
  source.Open(kOpenRead, 0);
  char buffer[512];
  for (;;) {
    int32_t count = 0;
    // Each pass takes up to 511 bytes and appends them by count, so NUL bytes in the data are
    // kept. A read that gives no bytes ends the loop.
    if (source.Read(buffer, sizeof buffer - 1, &count) != 0 || count <= 0) break;
    text.append(buffer, static_cast<size_t>(count));
  }
  return source.Close();
}

// Two steps reach the server: GetUploadLocation obtains the session URL, then Start opens the PUT
// for the bytes. The metadata changes only after both succeeded.
int32_t YoutubeContent::Open(int32_t mode, uint16_t /*permission*/) {
  const int32_t check = checkOpen(mode);
  if (check != 0) return check;
  m_api->SetAccessToken(jsonString(m_metadata, "access_token").c_str());
  const long long size = jsonInteger(m_metadata, "filesize");
  String location;
  int32_t rc = m_api->GetUploadLocation(
      jsonString(m_metadata, "content_type").c_str(), static_cast<uint64_t>(size < 0 ? 0 : size),
      jsonString(m_metadata, "title").c_str(), jsonString(m_metadata, "description").c_str(),
      jsonString(m_metadata, "yt:categoryid").c_str(), jsonString(m_metadata, "yt:keyword").c_str(), location);
  if (rc != 0) {
    std::printf("***** %s:%d GetUploadLocation Fail[%d]\n", "Open", 84, rc);
    return rc;
  }
  rc = m_api->Start(location.c_str());
  if (rc != 0) {
    std::printf("***** %s:%d Start Fail[%d]\n", "Open", 91, rc);
    return rc;
  }
  // SeekByte needs this location and the length below to resume, and writeExternal saves them with
  // the rest of the metadata.
  putString(m_metadata, "upload_location", std::string(location.data(), location.size()));
  m_metadata[tej::Json::String("content_length")] = tej::Json::Value(size);
  return 0;
}

int32_t YoutubeContent::ParseUploadReply(int32_t status, const char* body, size_t size, std::string& id) {
  id.clear();
  if (status != 200 || body == nullptr || size > UINT32_MAX) return result::kRequestFailed;
  tej::Json::Value reply;
  const int parsed = tej::Json::Parser::parse(reply, body, static_cast<uint32_t>(size));
  if (parsed != 0) return parsed;
  // A reply without the video's id cannot name the upload: it is no success.
  id = jsonString(reply["id"]);
  return id.empty() ? result::kRequestFailed : 0;
}

// Decides by the byte count. With 400 of 1000 bytes sent, the connection is dropped and 0 is
// returned, yet m_uploaded is not set: the upload can be resumed later. Only when the whole length
// has gone out is the reply read and the video's id appended to the path.
int32_t YoutubeContent::Close() {
  if (m_api == nullptr) return result::kRequestFailed;
  if (m_api->sentLength() < m_api->contentLength()) {
    std::printf("[YOUTUBE UPLOAD] SUSPEND(%llu/%llu)\n", static_cast<unsigned long long>(m_api->sentLength()),
                static_cast<unsigned long long>(m_api->contentLength()));
    return m_api->Suspend() == 0 ? 0 : result::kRequestFailed;
  }
  int32_t status = 0;
  String body;
  const int32_t rc = m_api->Finish(status, body);
  if (rc != 0) return result::kRequestFailed;
  std::string id;
  const int32_t parsed = ParseUploadReply(status, body.data(), body.size(), id);
  if (parsed != 0) return parsed;
  m_path += toString(id);
  m_uploaded = true;
  return 0;
}

// Does not move freely: an offset of 0 from origin 1 is the one accepted call, and it means resume
// the upload. The position handed back is the first byte the server lacks, from which the caller
// has to continue writing.
int32_t YoutubeContent::SeekByte(int64_t offset, int32_t origin, int64_t* position) {
  if (offset != 0 || origin != 1) return result::kInvalidArgument;
  if (m_api == nullptr) return result::kHttpSetup;
  // A content restored by readExternal has not been through Open, so the client is given its token
  // and content type here before Resume uses them.
  m_api->SetAccessToken(jsonString(m_metadata, "access_token").c_str());
  m_api->SetContentType(jsonString(m_metadata, "content_type").c_str());
  int64_t next = -1;
  const long long length = jsonInteger(m_metadata, "content_length");
  const int32_t rc = m_api->Resume(text(m_metadata, "upload_location"), next,
                                  static_cast<uint64_t>(length < 0 ? 0 : length));
  if (rc != 0) return rc;
  if (position != nullptr) *position = next;
  return 0;
}

void YoutubeContent::parseUploaded(tejMetadataReaderWriter::Metadata& output) {
  for (const char* key : {"title", "description", "yt:categoryid", "yt:keyword", "content_url", "create_time"}) {
    set_meta(output, key, text(m_metadata, key));
  }
}

int32_t YoutubeContent::writeExternal(std::shared_ptr<Content> target) {
  if (!target) return result::kInvalidArgument;
  // The record names the upload; the access token stays out of it and comes with the
  // metadata of the content that resumes.
  tej::Json::Object saved = m_metadata;
  // The token is erased from a copy, so this content can go on using its own metadata.
  saved.erase(tej::Json::String("access_token"));
  tej::Json::Object record;
  // Deserialize checks service and type, and readExternal takes metadata, so these three keys must
  // stay the same on both sides.
  record[tej::Json::String("metadata")] = tej::Json::Value(saved);
  record[tej::Json::String("service")] = tej::Json::Value(static_cast<long long>(GetService()));
  record[tej::Json::String("type")] = tej::Json::Value(static_cast<long long>(GetType()));
  tej::Json::Value root(record);
  tej::Json::String out;
  const int serialized = root.serialize(out);
  if (serialized < 0) return serialized;
  int32_t rc = target->Open(kRecordMode, kRecordPermission);
  if (rc != 0) return rc;
  int32_t written = 0;
  rc = target->Write(out.data(), static_cast<int32_t>(out.size()), &written);
  // A failed write is answered with the target left open, as its caller holds it.
  if (rc != 0) return rc;
  return target->Close();
}

int32_t YoutubeContent::readExternal(std::shared_ptr<Content> source) {
  if (!source) return result::kInvalidArgument;
  String text;
  ReadWholeContent(*source, text);
  tej::Json::Value record;
  const int parsed = tej::Json::Parser::parse(record, text.data(), static_cast<uint32_t>(text.size()));
  if (parsed != 0) return parsed;
  const tej::Json::Value& saved = record["metadata"];
  // The metadata is replaced only after this check, so a malformed record leaves the present
  // values alone. The replacement is complete: nothing set earlier is merged in.
  if (saved.getType() != tej::Json::kValueTypeObject) return result::kNotSupported;
  m_metadata = saved.getObject();
  return 0;
}

}  // namespace AbstractStorage
