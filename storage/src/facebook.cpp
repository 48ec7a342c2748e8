// The Facebook Graph client and the Facebook service, storage, folder and content.
#include "storage/facebook.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "http/http.h"
#include "json/parser.h"
#include "json_fields.h"
#include "storage/http_transaction.h"
#include "storage/oauth10a.h"
#include "storage/media_type.h"
#include "storage/result.h"

namespace AbstractStorage {
namespace {

// The multipart boundary is spelled out in three places: here, in kClosing and in StartUpload's
// Content-type header. A change to one has to be made in the other two, or the server cannot tell
// the parts apart.
constexpr const char* kBoundaryLine = "--AaB03x\r\n";
constexpr const char* kClosing = "\r\n--AaB03x--";
// Counts the bytes of kClosing without its NUL: 2 for the line break, 2 dashes, 6 for the boundary
// and 2 more dashes make 12. StartUpload adds this to the announced length and FinishUpload sends
// exactly that many.
constexpr size_t kClosingLength = 12;

String base(const char* host) { return String("https://") + host; }

// Percent-encoding of a query value through the HTTP library: sized first, then filled.
int32_t uriEscape(const String& in, const char* what, String& out) {
  size_t need = 0;
  int32_t rc = tejHttpUriEscape(nullptr, &need, 0, in.c_str());
  if (rc < 0) return rc;
  char* buffer = static_cast<char*>(StorageManager::GetInstance()->Malloc(need + 1));
  if (buffer == nullptr) {
    std::printf("[AbstractStorage:FacebookAPI]%s ERROR NOMEM (%s urlencode)\n", "StartUpload", what);
    return result::kHttpSetup;
  }
  rc = tejHttpUriEscape(buffer, &need, need + 1, in.c_str());
  if (rc < 0) {
    std::printf("[AbstractStorage:FacebookAPI]%s error tejHttpUriEscape (%#x)\n", "StartUpload",
                static_cast<unsigned>(rc));
    std::printf("------ [%d,%s]\n", static_cast<int>(need), in.c_str());
  } else {
    // Appends rather than assigns, so StartUpload can pass the very URL it is building; on an
    // error out stays as it was. Bounding strnlen by need + 1 keeps the copy inside the buffer
    // whether or not need counts the NUL.
    out += String(buffer, ::strnlen(buffer, need + 1));
  }
  StorageManager::GetInstance()->Free(buffer);
  return rc < 0 ? rc : 0;
}

// Without the encoding, an "&" or "=" inside an album's name would end the field early in
// CreateAlbum's form. StartUpload's query values go through uriEscape instead.
String formValue(const String& value) { return toString(OAuth10A::EscEncode(value.c_str())); }

String token(const tej::Json::Object& properties) { return toString(jsonString(properties, "access_token")); }

// One Graph object read and parsed: 0, the client's code, 0x809e0202 for a status other
// than 200, or the parser's code.
int32_t lookup(const String& token, const String& objectId, tej::Json::Value& object, bool* ok = nullptr) {
  FacebookAPI api;
  int32_t status = 0;
  String body;
  const int32_t rc = api.GetObjectProperties(token, objectId, status, body);
  // Reports the HTTP outcome alone: a 200 reply whose body does not parse sets ok to true although
  // lookup returns the parser's code. IsExist looks at nothing else.
  if (ok != nullptr) *ok = rc == 0 && status == 200;
  if (rc != 0) return rc;
  return FacebookAPI::ParseObjectReply(status, body.data(), body.size(), object);
}

// A member of null type counts as absent; any other value counts as present, even false. The
// folder and content tests below rest on this.
bool has(const tej::Json::Value& object, const char* name) {
  return object[name].getType() != tej::Json::kValueTypeNull;
}

void putNumber(tejMetadataReaderWriter::Metadata& out, const char* key, const tej::Json::Value& v) {
  Item::set_meta(out, key, static_cast<uint64_t>(jsonInteger(v)));
}

void putText(tejMetadataReaderWriter::Metadata& out, const char* key, const tej::Json::Value& v) {
  Item::set_meta(out, key, toString(jsonString(v)));
}

}  // namespace

// ---- FacebookAPI ----

int32_t FacebookAPI::run(const String& url, int32_t method, const HeaderMap& headers, const String& body,
                         int32_t& status, String& reply) {
  // One complete exchange: a fresh transaction is set up, used and torn down. A reply with an HTTP
  // error status still returns 0, so callers have to look at status themselves.
  int32_t rc = initHttp();
  if (rc != 0) return rc;
  rc = m_transaction->SendHttpRequest(url, method, headers, body.size());
  // The call is made for an empty body too, because SendHttpRequest merely creates the request; a
  // GET goes out through this call with null and 0.
  if (rc == 0) rc = m_transaction->SendData(body.empty() ? nullptr : body.data(), body.size());
  String headerText;
  if (rc == 0) rc = m_transaction->ReceiveResponse(headerText, status, reply);
  if (rc != 0) {
    // termHttp is not reached on this path, so the transaction has to be freed here. The detailed
    // code is replaced by kRequestFailed.
    endTransaction();
    return result::kRequestFailed;
  }
  return termHttp();
}

int32_t FacebookAPI::GetObjectProperties(const String& token, const String& objectPath, int32_t& status,
                                         String& body) {
  // objectPath is a plain id when it comes from lookup, or an id with an edge, such as
  // "123/albums", when it comes from FacebookFolder::list.
  const String url = base(kGraphApiHost) + "/" + objectPath + "?access_token=" + token;
  return run(url, TEJ_HTTP_METHOD_GET, HeaderMap{}, String(), status, body);
}

int32_t FacebookAPI::CreateAlbum(const String& token, const String& owner, const String& name,
                                 const String& message, const String& privacy, int32_t& status, String& body) {
  String url = base(kGraphApiHost) + "/" + owner + "/albums" + "?access_token=" + token;
  // An empty privacy leaves the parameter out altogether instead of sending an empty value.
  if (!privacy.empty()) url += "&privacy=" + formValue(privacy);
  HeaderMap headers;
  headers["Content-type"] = "application/x-www-form-urlencoded";
  // Name and message travel in the body, the token and privacy in the query. run announces the
  // size of this text as the content length, so it has to be complete and encoded before it is
  // handed over.
  const String form = "name=" + formValue(name) + "&message=" + formValue(message);
  return run(url, TEJ_HTTP_METHOD_POST, headers, form, status, body);
}

int32_t FacebookAPI::StartUpload(const String& token, const String& edge, const String& contentType,
                                 const String& fileName, int64_t fileSize, const String& title,
                                 const String& description, const String& privacy, uint64_t& totalLength) {
  // On success the transaction stays open: SendContent and then FinishUpload go on with it. Every
  // failure after this call ends it before returning.
  int32_t rc = initHttp();
  if (rc != 0) return rc;
  // This exact match decides three things: the host, whether the title is sent, and the name of
  // the text part. "me/videos" goes to the video host with a title; "123/photos" goes to the API
  // host without one.
  const bool video = edge == "me/videos";
  String url = base(video ? kGraphVideoHost : kGraphApiHost) + "/" + edge + "?access_token=" + token;
  if (video) {
    url += "&title=";
    rc = uriEscape(title, "title", url);
  }
  // Testing rc first keeps a failed title encoding from being overwritten by the result for
  // privacy.
  if (rc == 0 && !privacy.empty()) {
    url += "&privacy=";
    rc = uriEscape(privacy, "privacy", url);
  }
  if (rc != 0) {
    endTransaction();
    return rc;
  }
  // Holds the whole text part and the head of the file part. Its last empty line ends the part's
  // headers, so the next byte sent has to be the first byte of the file.
  const String preamble = String(kBoundaryLine) + "Content-Disposition: form-data; name=\"" +
                          (video ? "description" : "message") + "\"\r\n" + "\r\n" + description + "\r\n" +
                          kBoundaryLine + "Content-Disposition: post-data; name=\"source\"; filename=\"" + fileName +
                          "\"\r\n" + "Content-Type: " + contentType + "\r\n" +
                          "Content-Transfer-Encoding: binary\r\n" + "\r\n";
  // The length is announced before the file is sent, so the bytes later given to SendContent have
  // to add up to fileSize. A preamble of 300 bytes and a file of 1000 give 300 + 1000 + 12 = 1312;
  // a negative fileSize counts as 0.
  m_contentLength = preamble.size() + static_cast<uint64_t>(fileSize < 0 ? 0 : fileSize) + kClosingLength;
  HeaderMap headers;
  headers["Content-type"] = "multipart/form-data, boundary=AaB03x";
  rc = m_transaction->SendHttpRequest(url, TEJ_HTTP_METHOD_POST, headers, m_contentLength);
  if (rc == 0) rc = m_transaction->SendData(preamble.data(), preamble.size());
  if (rc != 0) {
    endTransaction();
    return result::kRequestFailed;
  }
  totalLength = m_contentLength;
  return 0;
}

int32_t FacebookAPI::SendContent(const void* data, int32_t length) {
  // There is no transaction before a successful StartUpload or after the upload has been ended.
  if (m_transaction == nullptr) return result::kRequestFailed;
  const int32_t rc = m_transaction->SendData(data, length < 0 ? 0 : static_cast<uint64_t>(length));
  if (rc < 0) {
    std::printf("[FacebookAPI]SendData() error: 0x%08X\n", static_cast<unsigned>(rc));
    // A failed piece leaves the transaction in place; FinishUpload or the next initHttp ends it.
    return rc;
  }
  return 0;
}

int32_t FacebookAPI::FinishUpload(int32_t& status, String& body) {
  if (m_transaction == nullptr) return result::kRequestFailed;
  String headers;
  // The closing text brings its own leading line break, so the caller sends the plain file bytes
  // and nothing after them.
  int32_t rc = m_transaction->SendData(kClosing, kClosingLength);
  if (rc == 0) rc = m_transaction->ReceiveResponse(headers, status, body);
  if (rc != 0) {
    endTransaction();
    return result::kRequestFailed;
  }
  return termHttp();
}

int32_t FacebookAPI::ParseObjectReply(int32_t status, const char* body, size_t size, tej::Json::Value& object) {
  // The parser takes a 32-bit size; a longer body is refused here because the cast below would cut
  // its length.
  if (status != 200 || body == nullptr || size > UINT32_MAX) return result::kRequestFailed;
  return tej::Json::Parser::parse(object, body, static_cast<uint32_t>(size));
}

// ---- FacebookStorage ----

int32_t FacebookStorage::SetMetadata(tejMetadataReaderWriter::Metadata* record) {
  // CopyMetadataFields also delivers media types, for which a storage has no use, so they go into
  // a local vector. A null record changes nothing and still succeeds.
  std::vector<uint32_t> unused;
  if (record != nullptr) CopyMetadataFields(*record, m_properties, unused);
  return 0;
}

int32_t FacebookStorage::GetRootFolder(std::shared_ptr<Folder>* out) {
  if (out == nullptr) return result::kInvalidArgument;
  *out = NewItem<FacebookFolder>(m_path + "/", true);
  return *out ? 0 : result::kHttpSetup;
}

// Counts the slashes but not a trailing one, so "x:/me" and "x:/me/" both give 1, "x:/" gives 0
// and "x:/me/123" gives 2. An empty path gives -1.
int32_t FacebookStorage::countPathDepth(const String& path) {
  if (path.empty()) return -1;
  int32_t n = 0;
  for (char c : path) n += c == '/' ? 1 : 0;
  return path.back() == '/' ? n - 1 : n;
}

bool FacebookStorage::IsExist(const String& path) {
  tej::Json::Value object;
  bool ok = false;
  // A failed request and a status other than 200 both answer false, so false does not prove that
  // the object is missing.
  lookup(token(m_properties), Item::GetName(path), object, &ok);
  return ok;
}

int32_t FacebookStorage::GetItem(const String& path, std::shared_ptr<Item>* out) {
  if (out == nullptr) return result::kInvalidArgument;
  tej::Json::Value object;
  const int32_t rc = lookup(token(m_properties), Item::GetName(path), object);
  if (rc != 0) return rc;
  // A path of depth 1 is a folder whatever the reply holds. Deeper down, the presence of
  // can_upload makes it one, even if its value is false.
  if (countPathDepth(path) == 1 || has(object, "can_upload")) {
    *out = NewItem<FacebookFolder>(path, true);
  } else {
    *out = NewItem<FacebookContent>(path, true);
  }
  return *out ? 0 : result::kHttpSetup;
}

int32_t FacebookStorage::GetForder(const String& path, std::shared_ptr<Folder>* out) {
  if (out == nullptr) return result::kInvalidArgument;
  tej::Json::Value object;
  const int32_t rc = lookup(token(m_properties), Item::GetName(path), object);
  if (rc != 0) return rc;
  // Either member marks a folder. GetContent applies the opposite test, so for the same reply
  // exactly one of the two calls accepts the object; the two conditions have to change together.
  if (!has(object, "gender") && !has(object, "can_upload")) return result::kItemNotFound;
  *out = NewItem<FacebookFolder>(path, true);
  return *out ? 0 : result::kHttpSetup;
}

int32_t FacebookStorage::GetContent(const String& path, std::shared_ptr<Content>* out) {
  if (out == nullptr) return result::kInvalidArgument;
  tej::Json::Value object;
  const int32_t rc = lookup(token(m_properties), Item::GetName(path), object);
  if (rc != 0) return rc;
  if (has(object, "gender") || has(object, "can_upload")) return result::kItemNotFound;
  *out = NewItem<FacebookContent>(path, true);
  return *out ? 0 : result::kHttpSetup;
}

// ---- FacebookFolder ----

FacebookFolder::FacebookFolder(const String& path, bool exists) : NetworkFolder(path), m_exists(exists) {}

int32_t FacebookFolder::SetMetadata(tejMetadataReaderWriter::Metadata* record) {
  std::vector<uint32_t> unused;
  if (record != nullptr) CopyMetadataFields(*record, m_properties, unused);
  return 0;
}

// Turns a folder made by NewFolder into a real album, using the title, description and privacy
// kept in m_properties.
int32_t FacebookFolder::create_album() {
  FacebookAPI api;
  int32_t status = 0;
  String body;
  // The album is always created under the user, whatever this folder's path names.
  const int32_t rc = api.CreateAlbum(token(m_properties), String("me"),
                                     toString(jsonString(m_properties, "title")),
                                     toString(jsonString(m_properties, "description")),
                                     toString(jsonString(m_properties, "privacy")), status, body);
  if (rc != 0) return result::kRequestFailed;
  std::string id;
  const int32_t parsed = ParseAlbumReply(status, body.data(), body.size(), id);
  if (parsed != 0) return parsed;
  if (id.empty()) return 0;
  // NewFolder gave this object its parent's path, so appending the id makes it the child's:
  // "x:/me/" and "123" become "x:/me/123". The slash has to be there already, as none is added
  // here.
  m_path += toString(id);
  m_exists = true;
  return 0;
}

int32_t FacebookFolder::ParseAlbumReply(int32_t status, const char* body, size_t size, std::string& id) {
  id.clear();
  if (status != 200) return result::kRequestFailed;
  if (body == nullptr || size > UINT32_MAX) return 0;
  tej::Json::Value reply;
  // A body that does not parse is not an error here; it leaves id empty, which create_album tests
  // for.
  if (tej::Json::Parser::parse(reply, body, static_cast<uint32_t>(size)) == 0) id = jsonString(reply["id"]);
  return 0;
}

bool FacebookFolder::ParseListReply(int32_t status, const char* body, size_t size, ItemType type,
                                    std::vector<FacebookFolderEntry>& entries) {
  // The result tells Open whether to go on to the next edge. A status other than 200 adds no
  // entries but lets the listing continue, while an oversized or unparsable body stops it.
  if (status != 200) return true;
  if (body == nullptr || size > UINT32_MAX) return false;
  tej::Json::Value reply;
  if (tej::Json::Parser::parse(reply, body, static_cast<uint32_t>(size)) != 0) return false;
  const tej::Json::Value& data = reply["data"];
  for (unsigned i = 0; i < data.count(); ++i) {
    String id = toString(jsonString(data[i]["id"]));
    // An id becomes one path component of the child: an empty one would name the folder
    // itself (a walk of the tree would never end), "/" or a dot name another place.
    if (id.empty() || id == "." || id == ".." || id.find('/') != String::npos) {
      std::printf("[AbstractStorage:FacebookFolder] list: entry %u with an unusable id skipped\n", i);
      continue;
    }
    // The type comes from the caller, not from the reply, because Open asks an edge for one kind
    // of item at a time.
    entries.push_back({std::move(id), type});
  }
  return true;
}

bool FacebookFolder::list(const String& token, const String& edge, ItemType type) {
  FacebookAPI api;
  int32_t status = 0;
  String body;
  // A failed request is treated like a status other than 200: this edge adds nothing and Open goes
  // on to the next.
  if (api.GetObjectProperties(token, edge, status, body) != 0) return true;
  return ParseListReply(status, body.data(), body.size(), type, m_entries);
}

int32_t FacebookFolder::Open(ItemType /*filter*/) {
  // A folder from NewFolder comes into being on the server at this point, not when the object is
  // made.
  if (!m_exists) {
    const int32_t rc = create_album();
    if (rc != 0) return rc;
  }
  m_entries.clear();
  // Has to be read after create_album, which extends m_path with the new album's id; read earlier,
  // it would name the parent.
  const String id = Item::GetName(m_path);
  const String tok = token(m_properties);
  // The order of these calls is the order in which NextItem hands out items: albums, photos, then
  // uploaded videos. A listing that stops early still returns 0 and keeps the entries gathered so
  // far.
  if (!list(tok, id + "/albums", kFolder)) return 0;
  if (!list(tok, id + "/photos", kContent)) return 0;
  list(tok, id + "/videos/uploaded", kContent);
  return 0;
}

int32_t FacebookFolder::Close() {
  // Open empties the entries but does not touch the cursor, so a second walk needs this Close
  // before it to start at the first entry.
  m_cursor = 0;
  m_entries.clear();
  return 0;
}

int32_t FacebookFolder::NextItem(std::shared_ptr<Item>* out) {
  if (out == nullptr) return result::kInvalidArgument;
  // This code is also the normal end of a walk, and the answer when nothing has been listed.
  if (m_cursor >= m_entries.size()) return result::kItemNotFound;
  const FacebookFolderEntry& e = m_entries[m_cursor];
  if (e.type == kFolder) {
    *out = NewItem<FacebookFolder>(m_path + e.id, true);
  } else {
    *out = NewItem<FacebookContent>(m_path + e.id, true);
  }
  ++m_cursor;
  return 0;
}

// The name is not used: the album's title comes from its metadata and its path from the id the
// server returns. Until create_album runs, the new object carries this folder's own path.
int32_t FacebookFolder::NewFolder(const String& /*name*/, std::shared_ptr<Folder>* out) {
  if (out == nullptr) return result::kInvalidArgument;
  *out = NewItem<FacebookFolder>(m_path, false);
  return *out ? 0 : result::kHttpSetup;
}

// The new content starts with this folder's path. Its Open takes the album id for a photo from
// that path, and its Close appends the id of the uploaded object.
int32_t FacebookFolder::NewContent(const String& /*name*/, std::shared_ptr<Content>* out) {
  if (out == nullptr) return result::kInvalidArgument;
  *out = NewItem<FacebookContent>(m_path, false);
  return *out ? 0 : result::kHttpSetup;
}

int32_t FacebookFolder::ParseMetadata(tejMetadataReaderWriter::Metadata* input,
                                      tejMetadataReaderWriter::Metadata* output) {
  // The path of a folder not yet created still names its parent, so a lookup would return the
  // parent's data.
  if (!m_exists) return result::kNotFound;
  if (output == nullptr) return result::kInvalidArgument;
  tej::Json::Value object;
  const int32_t rc = lookup(token(m_properties), Item::GetName(m_path), object);
  if (rc != 0) return rc;
  // key is the name in the output and member the one in the reply; inner, if set, reaches one
  // level deeper, so "from/id" reads object["from"]["id"].
  struct Field {
    const char* key;
    const char* member;
    const char* inner;
  };
  static const Field kFields[] = {
      {"title", "name", nullptr},         {"description", "description", nullptr},
      {"from/id", "from", "id"},          {"from/name", "from", "name"},
      {"create_time", "created_time", nullptr}, {"update_time", "updated_time", nullptr},
      {"cover_photo", "cover_photo", nullptr},  {"privacy", "privacy", nullptr},
      {"type", "type", nullptr},          {"can_upload", "can_upload", nullptr},
  };
  auto write = [&](const Field& f) {
    const tej::Json::Value& v = f.inner != nullptr ? object[f.member][f.inner] : object[f.member];
    if (std::strcmp(f.key, "can_upload") == 0) {
      // Written as the number 1 or 0; a missing or non-boolean member gives 0.
      set_meta(*output, f.key, uint64_t{v.getType() == tej::Json::kValueTypeBoolean && v.getBoolean() ? 1u : 0u});
    } else {
      putText(*output, f.key, v);
    }
  };
  if (input == nullptr) {
    for (const Field& f : kFields) write(f);
    return 0;
  }
  // The input serves as a list of wanted keys, and its values are not looked at. The loop ends at
  // the first index for which getField answers a negative code; keys outside the table are passed
  // over.
  for (int32_t i = 0;; ++i) {
    std::string key;
    tejMetadataReaderWriter::Value value;
    bool last = false;
    if (input->getField(i, key, value, last) < 0) break;
    for (const Field& f : kFields) {
      if (key == f.key) write(f);
    }
  }
  return 0;
}

// ---- FacebookContent ----

FacebookContent::FacebookContent(const String& path, bool exists) : NetworkContent(path), m_exists(exists) {}

int32_t FacebookContent::SetMetadata(tejMetadataReaderWriter::Metadata* record) {
  // Unlike the storage and the folder, a content keeps the media types, since Open chooses the
  // upload edge by the first one. It therefore has to be called before Open.
  if (record != nullptr) CopyMetadataFields(*record, m_properties, m_mimeTypes);
  return 0;
}

int32_t FacebookContent::Open(int32_t mode, uint16_t /*permission*/) {
  if (mode != kUploadMode) return result::kInvalidArgument;
  if (m_exists) return result::kAlready;
  if (m_api == nullptr) return result::kHttpSetup;
  // The upper 16 bits select the edge: 0x00040001 >> 16 is 4 and leads to "me/videos", 0x00020001
  // >> 16 is 2 and leads to photos. An empty list gives 0, which ends in kNotSupported.
  const uint32_t category = m_mimeTypes.empty() ? 0 : m_mimeTypes.front() >> 16;
  String edge;
  if (category == 4) {
    edge = "me/videos";
  } else if (category == 2) {
    // Before the upload the path is still that of the folder, so its name is the album to post
    // into. Videos go to the user's edge whatever the folder.
    edge = Item::GetName(m_path) + "/photos";
  } else {
    return result::kNotSupported;
  }
  uint64_t total = 0;
  const int32_t rc = m_api->StartUpload(
      token(m_properties), edge, toString(jsonString(m_properties, "content_type")),
      toString(jsonString(m_properties, "filename")), jsonInteger(m_properties, "filesize"),
      toString(jsonString(m_properties, "title")), toString(jsonString(m_properties, "description")),
      toString(jsonString(m_properties, "privacy")), total);
  if (rc < 0) {
    std::printf("[AbstractStorage:FacebookContent]%s StartUpload Error [%#x]\n", "Open", static_cast<unsigned>(rc));
    return rc;
  }
  // The total covers the multipart framing as well as the file, so it is larger than "filesize".
  // ParseMetadata reports it until the upload is closed.
  m_properties[tej::Json::String("content_length")] = tej::Json::Value(static_cast<unsigned long long>(total));
  return 0;
}

int32_t FacebookContent::Write(const void* data, int32_t size, int32_t* count) {
  const int32_t rc = m_api != nullptr ? m_api->SendContent(data, size) : result::kRequestFailed;
  if (rc < 0) {
    if (count != nullptr) *count = 0;
    std::printf("[AbstractStorage:FacebookContent]%s SendContent Error [%#x]\n", "Write", static_cast<unsigned>(rc));
    return rc;
  }
  // SendContent either succeeds for the whole piece or fails, so no partial count is reported.
  if (count != nullptr) *count = size;
  return 0;
}

int32_t FacebookContent::ParseUploadReply(int32_t status, const char* body, size_t size, std::string& id) {
  id.clear();
  if (status != 200 || body == nullptr || size > UINT32_MAX) return result::kRequestFailed;
  tej::Json::Value reply;
  if (tej::Json::Parser::parse(reply, body, static_cast<uint32_t>(size)) == 0) id = jsonString(reply["id"]);
  // A reply without the new object's id cannot name the upload: it is no success.
  return id.empty() ? result::kRequestFailed : 0;
}

int32_t FacebookContent::Close() {
  int32_t status = 0;
  String body;
  int32_t rc = m_api != nullptr ? m_api->FinishUpload(status, body) : result::kRequestFailed;
  std::string id;
  if (rc == 0) rc = ParseUploadReply(status, body.data(), body.size(), id);
  // The precise code and the HTTP status go to the log; the caller gets kRequestFailed for each
  // kind of failure.
  if (rc != 0) {
    std::printf("[AbstractStorage:FacebookContent]%s FinishUpload Error [%#x:%d]\n", "Close",
                static_cast<unsigned>(rc), status);
    return result::kRequestFailed;
  }
  // From here on the path names the uploaded object instead of its folder, and m_exists makes a
  // second Open answer kAlready.
  m_path += toString(id);
  m_exists = true;
  return 0;
}

int32_t FacebookContent::ParseMetadata(tejMetadataReaderWriter::Metadata* input,
                                       tejMetadataReaderWriter::Metadata* output) {
  if (output == nullptr) return result::kInvalidArgument;
  // Answered without a request, because the path does not name an uploaded object yet.
  if (!m_exists) {
    set_meta(*output, "content_length", static_cast<uint64_t>(jsonInteger(m_properties, "content_length")));
    return 0;
  }
  tej::Json::Value object;
  const int32_t rc = lookup(token(m_properties), Item::GetName(m_path), object);
  if (rc != 0) return rc;
  // Selecting single fields, as FacebookFolder does, is not offered here. The test comes after the
  // lookup, so a lookup error is returned first.
  if (input != nullptr) return result::kNotImplemented;
  // Pairs of output key and reply member. A null member marks the two values that sit one level
  // down, under "from".
  static const char* const kTexts[][2] = {
      {"title", "name"},           {"from/id", nullptr},       {"from/name", nullptr},
      {"create_time", "created_time"}, {"update_time", "updated_time"}, {"content_url", "source"},
      {"fb:picture", "picture"},   {"fb:source", "source"},
  };
  for (const auto& t : kTexts) {
    if (t[1] != nullptr) {
      putText(*output, t[0], object[t[1]]);
    } else {
      putText(*output, t[0], object["from"][std::strcmp(t[0], "from/id") == 0 ? "id" : "name"]);
    }
  }
  putNumber(*output, "height", object["height"]);
  putNumber(*output, "width", object["width"]);
  putText(*output, "fb:icon", object["icon"]);
  // The first name is an array in the reply, the second the member of its elements that holds the
  // URL.
  const std::pair<const char*, const char*> lists[] = {{"images", "source"}, {"format", "picture"}};
  for (const auto& [array, member] : lists) {
    const tej::Json::Value& items = object[array];
    for (unsigned i = 0; i < items.count(); ++i) {
      tej::Json::String h, w;
      items[i]["height"].toString(h);
      items[i]["width"].toString(w);
      // The size becomes part of the key: an element with height 480 and width 640 is stored under
      // "images_url/480/640".
      const std::string key = "images_url/" + std::string(h.data(), h.size()) + "/" + std::string(w.data(), w.size());
      putText(*output, key.c_str(), items[i][member]);
    }
  }
  return 0;
}

}  // namespace AbstractStorage
