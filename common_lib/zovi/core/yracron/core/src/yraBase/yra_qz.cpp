// The store's web API client and the engine's account utilities.
#include "yra/yra_qz.h"

#include <atomic>
#include <cstring>
#include <new>

#include "json/parser.h"
#include "json/result.h"
#include "net/net.h"
#include "platform/user_service.h"
#include "yra/yra_errors.h"
#include "yra/yra_http_url.h"
#include "yra/yra_primitives.h"
#include "yra/yra_ut.h"

namespace yra {

namespace {

constexpr int kModule = 0x1230;

// Only the pointer is stored, so a text given to setHostFormat must outlive every later getBaseUrl
// call.
std::atomic<const char*> g_hostFormat{YraQzWebApi::kDefaultHostFormat};

using tej::Json::Value;

tej::Json::String jsonText(const char* text) { return tej::Json::String(text); }
tej::Json::String jsonText(const yrastring& text) { return tej::Json::String(text.data(), text.size()); }
yrastring toText(const tej::Json::String& s) { return yrastring(s.data(), s.size()); }

// Byte source of the JSON parser over a response body, one block at a time.
class HttpDataProvider {
 public:
  HttpDataProvider(YraQzWebApi::Receive receive, void* context) : receive_(receive), context_(context) {}

  // Callback for the parser: 0 means out holds the next byte, a negative code means there is none.
  static int CBProvide(int& out, void* provider) { return static_cast<HttpDataProvider*>(provider)->next(out); }

  // True once the body ended after some value bytes: a cut reply, not an empty one.
  bool cutShort() const { return ended_ && content_; }

 private:
  int next(int& out) {
    if (read_ == filled_) {
      // The bound is tested only when a new block is needed, so the bytes taken can pass it by at
      // most one block less one byte.
      if (total_ >= YraQzWebApi::kMaxReplyBytes) {
        yraErrorLine(kModule, 2, "store reply above %u bytes\n", YraQzWebApi::kMaxReplyBytes);
        return result::kInvalidArgument;
      }
      uint32_t got = 0;
      const int32_t rc = receive_(context_, buffer_, sizeof(buffer_), &got);
      if (rc < 0) return rc;
      if (got == 0) {
        ended_ = true;
        // ParseReply recognises this -1 as the end of the body and then asks cutShort what kind of
        // end it was.
        return -1;
      }
      // A source that claims more than it was offered must not push read_ past the buffer.
      if (got > sizeof(buffer_)) got = sizeof(buffer_);
      total_ += got;
      filled_ = got;
      read_ = 0;
    }
    const unsigned char c = buffer_[read_++];
    // These four are the whitespace characters of JSON. A body made of nothing else still counts
    // as empty.
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') content_ = true;
    out = c;
    return 0;
  }

  YraQzWebApi::Receive receive_;
  void* context_;
  // Unsigned, so that bytes from 0x80 up reach the parser as positive values: 0xC3 becomes 195,
  // not a negative number that could pass for an error.
  unsigned char buffer_[YraQzWebApi::kBlockSize];
  uint32_t filled_ = 0;
  uint32_t read_ = 0;
  uint32_t total_ = 0;
  bool ended_ = false;
  bool content_ = false;
};

// Adapts a transaction to the Receive signature; ParseReply itself knows nothing of HTTP
// transactions and can read from another source.
int32_t receiveFrom(void* transaction, void* buffer, uint32_t size, uint32_t* got) {
  return static_cast<YraHttpTransaction*>(transaction)->receiveResponse(buffer, size, got);
}

// name=value pairs of a parameter object in member order, both percent-encoded.
yrastring buildQuery(const Value& parameters) {
  yrastring query;
  // Anything but an object gives no query, and Request then leaves the URL as it is.
  if (parameters.getType() != tej::Json::kValueTypeObject) return query;
  for (const auto& member : parameters.getObject()) {
    tej::Json::String value;
    member.second.toString(value);
    if (!query.empty()) query += "&";
    query += YraHttpUrl::encode(yrastring(member.first.data(), member.first.size()).c_str());
    query += "=";
    query += YraHttpUrl::encode(yrastring(value.data(), value.size()).c_str());
  }
  return query;
}

}  // namespace

YraQzWebApi::CreateParam::CreateParam(YraHttpClient* c, int32_t user, const YraCancel* token)
    : client(c != nullptr ? c : YraHttp::getSharedClient()), userId(user), cancel(token) {}

YraQzWebApi::YraQzWebApi(const CreateParam& param)
    : transaction_(*param.client), cancel_(param.cancel) {}

YraQzWebApi::~YraQzWebApi() = default;

// Null brings back the default format.
void YraQzWebApi::setHostFormat(const char* format) {
  g_hostFormat.store(format != nullptr ? format : kDefaultHostFormat);
}

// The first "%s" of the format is replaced by the environment name and a dot, or by nothing when
// the name is empty: "e1" puts "e1." there. The replacement is done by hand, so any other percent
// sign is kept as plain text.
yrastring YraQzWebApi::getBaseUrl() {
  const yrastring env = YraUT::getQzEnv();
  const yrastring prefix = env.empty() ? yrastring() : env + ".";
  yrastring host;
  const char* format = g_hostFormat.load();
  const char* mark = std::strstr(format, "%s");
  // Without a mark the format is the whole host and the environment has no influence.
  if (mark == nullptr) {
    host = format;
  } else {
    host.assign(format, static_cast<size_t>(mark - format));
    host += prefix;
    host += mark + 2;
  }
  return yrastring("https://") + host;
}

// POST sends the parameters as a JSON body; other methods put them in the query, and a null method
// means GET. Both ways end in ParseReply, which reads the response from the same transaction.
// Returns a negative code on failure.
int32_t YraQzWebApi::Request(Value& reply, const yrastring& path, const Value& parameters, const char* method) {
  try {
    yrastring url = getBaseUrl() + path;
    // The client has no token source: the bearer token is empty.
    const yrastring authorization("Bearer ");
    int32_t rc = 0;
    if (method != nullptr && std::strncmp(method, "POST", 4) == 0) {
      Value body(parameters);
      tej::Json::String text;
      rc = body.serialize(text);
      if (rc < 0) return rc;
      // The length announced here must equal the bytes given to sendRequest below. Each later step
      // runs only if the one before it returned 0, so rc keeps the first failure.
      rc = transaction_.create(url.c_str(), "POST", text.size(), cancel_);
      if (rc == 0) rc = transaction_.setRequestHeader("Authorization", authorization.c_str());
      if (rc == 0) rc = transaction_.setRequestHeader("Content-Type", "application/json; charset=utf-8");
      if (rc == 0) rc = transaction_.sendRequest(text.data(), static_cast<uint32_t>(text.size()));
    } else {
      const yrastring query = buildQuery(parameters);
      // A path may bring its own query, as the one in getEntitlement does; further pairs are then
      // joined with "&" instead of a second "?".
      if (!query.empty()) url += (url.find('?') == yrastring::npos ? "?" : "&") + query;
      rc = transaction_.create(url.c_str(), method != nullptr ? method : "GET", 0, cancel_);
      if (rc == 0) rc = transaction_.setRequestHeader("Authorization", authorization.c_str());
      if (rc == 0) rc = transaction_.sendRequest(nullptr, 0);
    }
    if (rc < 0) {
      yraErrorLine(kModule, 1, "store request failed %x\n", static_cast<unsigned>(rc));
      return rc;
    }
    int32_t status = 0;
    rc = transaction_.getStatusCode(status);
    if (rc < 0) return rc;
    return ParseReply(reply, status, &receiveFrom, &transaction_);
  } catch (const std::bad_alloc&) {
    return result::kNoMemory;
  } catch (const std::length_error&) {
    return result::kNoMemory;
  } catch (int) {
    // The JSON code's failures may arrive as a thrown int; they are turned into a return code
    // here, so callers need no handler for it.
    return tej::Json::kErrorNoMemory;
  }
}

// Parses the body before judging the status, so a store error with a JSON body still fills reply.
// Status 404 with a valid or empty body gives kHttpBadStatus, but with an unreadable body it gives
// the parser's error.
int32_t YraQzWebApi::ParseReply(Value& reply, int32_t status, Receive receive, void* context) {
  try {
    HttpDataProvider provider(receive, context);
    int32_t rc = tej::Json::Parser::parse(reply, &HttpDataProvider::CBProvide, &provider);
    if (rc == -1) {
      // The body ended before a whole value: nothing at all is an empty reply, a value cut
      // short is not one.
      rc = provider.cutShort() ? tej::Json::kErrorSyntax : 0;
    }
    if (rc < 0) {
      yraErrorLine(kModule, 3, "store reply unreadable %x (status %d)\n", static_cast<unsigned>(rc), status);
      return rc;
    }
    if (status >= 400) {
      yraErrorLine(kModule, 4, "store status %d\n", status);
      return result::kHttpBadStatus;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return result::kNoMemory;
  } catch (int) {
    return tej::Json::kErrorNoMemory;
  }
}

int32_t YraQzUtil::getQzEnv(yrastring& out) {
  out = YraUT::getQzEnv();
  return 0;
}

// Returns 0 without writing the token, so a caller must not take success as proof that the string
// was filled.
int32_t YraQzUtil::getToken(int32_t, yrastring&, const YraCancel*) { return 0; }
int32_t YraQzUtil::getToken(int32_t, int32_t, yrastring&, const YraCancel*) { return result::kInternal; }
int32_t YraQzUtil::getFbToken(int32_t, yrastring&, const YraCancel*) { return result::kInternal; }
int32_t YraQzUtil::getYtToken(int32_t, yrastring&, yrastring&, const YraCancel*) { return result::kInternal; }
int32_t YraQzUtil::getTwToken(int32_t, YraQzTwAuthInfo&, const YraCancel*) { return result::kInternal; }
int32_t YraQzUtil::getDebugToken(const yrastring&, yrastring&, const YraCancel*) { return result::kInternal; }
// As with the first getToken, 0 comes back and the country string keeps what it held.
int32_t YraQzUtil::getAccountCountry(int32_t, yrastring&) { return 0; }
int32_t YraQzUtil::getContainer(int32_t, const yrastring&, YraQzContainer&, const YraCancel*) {
  return result::kNotSupported;
}

// Gives the SHA-256 of the 8-byte account id as 64 lowercase hex digits. They are appended, so out
// must be empty on entry to hold the hash alone.
int32_t YraQzUtil::getAccountIdHash(int32_t user, yrastring& out) {
  uint64_t accountId = 0;
  int32_t rc = tejUserServiceGetQzAccountId(user, &accountId);
  if (rc < 0) return rc;
  // Hashing the id in network byte order gives the same text on little-endian and big-endian
  // hosts.
  const uint64_t big = tejNetHtonll(accountId);
  uint8_t digest[32];
  rc = YraSha256::Digest(&big, sizeof(big), digest);
  if (rc < 0) return rc;
  static const char kHex[] = "0123456789abcdef";
  for (uint8_t b : digest) {
    // High half first: 0xa7 gives "a" and then "7".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return 0;
}

namespace {
std::atomic<YraQzUtil::EntitlementSource> g_entitlementSource{nullptr};
}

// A source set here replaces the web request in getEntitlement; null brings the request back.
void YraQzUtil::setEntitlementSource(EntitlementSource source) { g_entitlementSource.store(source); }

int32_t YraQzUtil::getEntitlement(int32_t user, const yrastring& id, YraQzEntitlement& out, const YraCancel* cancel) {
  // The pointer is loaded once and the same copy is tested and called, so a concurrent reset to
  // null cannot slip in between. The source's result is returned unchanged.
  if (EntitlementSource source = g_entitlementSource.load()) return source(user, id, out, cancel);
  try {
    YraQzWebApi api(YraQzWebApi::CreateParam(nullptr, user, cancel));
    Value reply;
    // The id is one path segment: it is percent-encoded so it cannot change the path.
    const yrastring path = yrastring("/commerce/api/v100/users/me/internal_entitlements/") +
                           YraHttpUrl::encode(id.c_str()) + "?fields=game_meta";
    // The empty Value adds no query pairs, as the path already carries its own query.
    const int32_t rc = api.Get(reply, path, Value());
    if (rc < 0) return rc;
    readEntitlement(reply, out);
    return 0;
  } catch (const std::bad_alloc&) {
    return result::kNoMemory;
  } catch (int) {
    return tej::Json::kErrorNoMemory;
  }
}

// Type, id and product id are always overwritten. The package fields change only when an entry for
// kPlatform is found, and the name, icon and date only when game_meta is not null; otherwise they
// keep what out held before.
void YraQzUtil::readEntitlement(const Value& reply, YraQzEntitlement& out) {
  out.entitlementType = YraJsonUT::ToUInteger32(reply["entitlement_type"]);
  out.id = toText(reply["id"].getString());
  out.productId = toText(reply["product_id"].getString());
  const Value& attributes = reply["entitlement_attributes"];
  if (attributes.getType() == tej::Json::kValueTypeArray) {
    for (const Value& a : attributes.getArray()) {
      if (a.getType() == tej::Json::kValueTypeNull) continue;
      // The type is checked before the text is read, so an entry whose platform is not a string is
      // passed over.
      if (a["platform_id"].getType() != tej::Json::kValueTypeString) continue;
      if (toText(a["platform_id"].getString()) != kPlatform) continue;
      out.referencePackageUrl = toText(a["reference_package_url"].getString());
      out.packageFileSize = YraJsonUT::ToUInteger64(a["package_file_size"]);
      // The first matching entry wins; later ones for the same platform are ignored.
      break;
    }
  }
  const Value& meta = reply["game_meta"];
  if (meta.getType() != tej::Json::kValueTypeNull) {
    out.name = toText(meta["name"].getString());
    out.iconUrl = toText(meta["icon_url"].getString());
    out.playableDate = toText(meta["playable_date"].getString());
  }
}

int32_t YraQzUtil::getNotificationDetail(int32_t user, YraQzRemoteNotification& out, const yrastring& status,
                                         int32_t start, int32_t size, const YraCancel* cancel) {
  try {
    YraQzWebApi api(YraQzWebApi::CreateParam(nullptr, user, cancel));
    Value parameters(tej::Json::kValueTypeObject);
    // Refers to the object inside parameters, so the assignments below fill parameters itself. As
    // this is a GET, buildQuery turns them into the query.
    tej::Json::Object& members = *parameters.referObject();
    members[jsonText("platformString")] = Value(jsonText(kPlatform));
    members[jsonText("status")] = Value(jsonText(status));
    members[jsonText("start")] = Value(static_cast<long long>(start));
    members[jsonText("size")] = Value(static_cast<long long>(size));
    Value reply;
    const int32_t rc = api.Get(reply, yrastring("/commerce/api/v100/users/me/notification/download"), parameters);
    if (rc < 0) return rc;
    // The requested size is applied again to the reply, so a store that lists more than was asked
    // for cannot grow the result beyond it.
    readNotifications(reply, size, out);
    return rc;
  } catch (const std::bad_alloc&) {
    return result::kNoMemory;
  } catch (int) {
    return tej::Json::kErrorNoMemory;
  }
}

// Appends to out.notifications without clearing it, while start and totalResults are overwritten.
// totalResults is the store's own figure and need not match the number of entries added.
void YraQzUtil::readNotifications(const Value& reply, int32_t size, YraQzRemoteNotification& out) {
  out.start = YraJsonUT::ToUInteger32(reply["start"]);
  out.totalResults = YraJsonUT::ToUInteger32(reply["totalResults"]);
  const Value& list = reply["notifications"];
  if (list.getType() == tej::Json::kValueTypeArray) {
    int32_t taken = 0;
    for (const Value& n : list.getArray()) {
      // With size 2 and five entries listed, two are taken; a size of 0 or less takes none.
      if (taken >= size) break;
      YraQzRemoteNotification::Notification item;
      item.entitlementType = YraJsonUT::ToUInteger32(n["entitlementType"]);
      item.entitlementId = toText(n["entitlementId"].getString());
      item.trovexScenarioId = toText(n["trovexScenarioId"].getString());
      item.createdTime = toText(n["createdTime"].getString());
      out.notifications.push_back(std::move(item));
      ++taken;
    }
  }
}

// Posts an object whose "notifications" array holds a single entry. It is built from the inside
// out: the entry is complete before it joins the list, and the list before it joins the body.
int32_t YraQzUtil::updateNotificationStatus(int32_t user, const yrastring& status, const yrastring& entitlementId,
                                            YraQzRemoteDownloadReasonCode reason, const YraCancel* cancel) {
  try {
    YraQzWebApi api(YraQzWebApi::CreateParam(nullptr, user, cancel));
    Value entry(tej::Json::kValueTypeObject);
    tej::Json::Object& e = *entry.referObject();
    e[jsonText("status")] = Value(jsonText(status));
    e[jsonText("platformString")] = Value(jsonText(kPlatform));
    e[jsonText("entitlementId")] = Value(jsonText(entitlementId));
    // Reason 0 is left out altogether. Others are sent as text with at least two digits: 5 becomes
    // "05" and 12 stays "12".
    if (reason != 0) e[jsonText("reasonCode")] = Value(jsonText(YraUT::formatString("%02d", reason)));
    Value list(tej::Json::kValueTypeArray);
    list.referArray()->push_back(entry);
    Value body(tej::Json::kValueTypeObject);
    (*body.referObject())[jsonText("notifications")] = list;
    Value reply;
    const int32_t rc =
        api.Post(reply, yrastring("/commerce/api/v100/users/me/notification/download/status"), body);
    return rc < 0 ? rc : 0;
  } catch (const std::bad_alloc&) {
    return result::kNoMemory;
  } catch (int) {
    return tej::Json::kErrorNoMemory;
  }
}

// Turns the path segment just before the file name from "p" into "f", so /a/p/m.json becomes
// /a/f/m.json. It applies only to http and https URLs whose file suffix is json. Returns true only
// when url was rewritten; otherwise url is unchanged.
bool YraQzDebugUT::fakeFinalizedPackageManifest(yrastring& url) {
  try {
    YraHttpUriElement element;
    if (YraHttpUri::Parse(url.c_str(), element) != 0 || element.scheme.empty()) return false;
    if (element.scheme != "http" && element.scheme != "https") return false;
    const char* suffix = YraUT::getFileSuffix(element.path.c_str());
    if (suffix == nullptr || std::strcmp(suffix, "json") != 0) return false;
    yralist<yrastring> segments;
    YraUT::tokenize(segments, element.path, 0, '/');
    // The segment to change is the second from the end, so a path with fewer than two has none.
    if (segments.size() < 2) return false;
    auto second = std::prev(segments.end(), 2);
    if (*second != "p") return false;
    *second = "f";
    yrastring path;
    for (const yrastring& s : segments) {
      // The loop puts a slash before every segment, so an empty first one would make the path
      // start with two. Only that one is dropped; the address comparison tells it from empty
      // segments further on.
      if (s.empty() && &s == &segments.front()) continue;
      path += "/";
      path += s;
    }
    element.path = path;
    yrastring rebuilt;
    // Built into a separate string, so a failure here leaves the caller's URL untouched.
    if (YraHttpUri::Build(rebuilt, element) != 0) return false;
    url = rebuilt;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace yra
