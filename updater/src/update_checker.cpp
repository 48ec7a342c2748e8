/*
 * Downloads an XML update list, fills four record sets from it (system, systemEx, recovery and
 * force rules) and answers whether an update is offered or forced. ParseUpdateList picks the list
 * URL and hands it to fetch, which streams the body through the parser and then asks servers for
 * package sizes the list left out. The check and info calls work once that has succeeded; after a
 * skipped check the check calls report no update. Another thread may call Cancel, so the state and
 * the pointer to the running download are shared under one mutex.
 */
#include "updater/update_checker.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "host/clock.h"
#include "http/http.h"
#include "net/net.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "tls/ssl.h"
#include "updater/registry_keys.h"
#include "updater/result.h"
#include "updater/update_list_parser.h"

namespace tej::Updater::Checker {
namespace {

constexpr size_t kChunk = 512;
// The update list is a small XML document, and asking for a package's size is one HEAD:
// a server that sends more, or takes longer, is not serving an update list. The list and
// the size queries after it are over within two minutes together, however slowly the
// server sends (the list travels over plain HTTP: anyone on the path can slow it down),
// so a check never holds the disk longer.
constexpr uint64_t kMaxListSize = 1u << 20;  // after decoding
constexpr uint64_t kFetchTimeOutUs = 120'000'000;
// Room for 512 characters and the terminator. getUrl copies exactly this many bytes, so its
// caller's buffer must be at least this large.
constexpr size_t kUrlBuffer = 513;

// The region text of the default list URL for a region code.
const char* cdnRegionText(int32_t code, bool* known) {
  // Indexed by region code minus 385, so the order is fixed: code 388 gives index 3, "us". A new
  // code needs both a new entry here and a wider range check below. Codes outside the range fall
  // back to "jp" with known set to false, which lets the caller log them.
  static constexpr const char* kTexts[] = {"jp", "jp", "jp", "us", "eu", "kr", "uk", "mx",
                                           "au", "sa", "tw", "ru", "jp", "jp", "br"};
  *known = code >= 385 && code <= 399;
  return *known ? kTexts[code - 385] : "jp";
}

// A package URL must name an http or https server.
bool isPackageUrl(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) rest = url.substr(7);
  else if (url.starts_with("https://")) rest = url.substr(8);
  else return false;
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) authority = authority.substr(authority.rfind('@') + 1);
  // A bracketed IPv6 address contains colons of its own, so an authority starting with '[' is kept
  // whole. The npos test comes first so that front() is not called on an empty authority.
  std::string_view host = authority.substr(0, authority.rfind(':') == std::string_view::npos || authority.front() == '['
                                                  ? authority.size()
                                                  : authority.rfind(':'));
  if (host.empty()) return false;
  // A space, control character or DEL anywhere in the URL rejects it, not just one in the host
  // part.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  return true;
}

}  // namespace

// ---- Util -----------------------------------------------------------------------

int32_t Util::GetSdkVersion(uint32_t* out) {
  *out = TEJ_KERNEL_BUILD_SW_VERSION;
  return result::kOk;
}

int32_t Util::GetIduVersion(uint32_t* out) {
  *out = 0;
  return result::kOk;
}

// Only the value 1 counts as on. If the setting can't be read, out is false and the registry error
// is returned.
int32_t Util::CheckIduMode(bool* out) {
  *out = false;
  int32_t v = 0;
  if (int32_t r = tejRegMgrGetInt(kRegKeyKioskMode, &v); r != 0) return r;
  *out = v == 1;
  return result::kOk;
}

// With kiosk mode on, the answer is replaced: true only for version 0. With it off or unreadable,
// inOut keeps the value the caller put there, so callers must set it first.
int32_t Util::CheckIduUpdate(uint32_t version, bool* inOut) {
  int32_t v = 0;
  if (tejRegMgrGetInt(kRegKeyKioskMode, &v) == 0 && v == 1) *inOut = version == 0;
  return result::kOk;
}

int32_t Util::IsCex(bool* out) {
  int32_t code = 0;
  if (int32_t r = tejRegMgrGetInt(kRegKeyRegionCode, &code); r != 0) {
    std::printf("[ERROR]tejRegMgrGetInt() : %x\n", unsigned(r));
    *out = false;
    return r;
  }
  // 385 and 386 are the non-retail codes. An unknown code is logged and treated as non-retail too,
  // yet still returns kOk; only a failed registry read is an error.
  if (code == 385 || code == 386) {
    *out = false;
  } else if (code >= 387 && code <= 399) {
    *out = true;
  } else {
    std::printf("[ERROR]unknown vtcode : %x\n", unsigned(code));
    *out = false;
  }
  return result::kOk;
}

int32_t Util::GetRegion() {
  int32_t code = 0;
  return tejRegMgrGetInt(kRegKeyRegionCode, &code) == 0 ? code : 0;
}

// ---- Download -------------------------------------------------------------------

int32_t Download::Initialize(const char* url) {
  if (int32_t r = tejNetInit(); r < 0) return r;
  pool_ = tejNetPoolCreate("tej::Updater::Checker", 0x4000, 0);
  if (pool_ < 0) return pool_;
  // An https list or package address is fetched with the server verified against the
  // CA list; without a TLS context the client could not connect at all.
  if (url != nullptr && strncasecmp(url, "https://", 8) == 0) {
    tejSslGlobalInit();
    tls_ = tejSslInit(kTlsPoolSize);
    if (tls_ < 0) return tls_;
  }
  context_ = tejHttpInit(pool_, tls_ > 0 ? tls_ : 0, 0x20000);
  if (context_ < 0) return context_;
  template_ = tejHttpCreateTemplate(context_, kUserAgent, TEJ_HTTP_VERSION_1_1, 1);
  if (template_ < 0) return template_;
  return result::kOk;
}

int32_t Download::Connect(const char* url) {
  connection_ = tejHttpCreateConnectionWithURL(template_, url, 1);
  return connection_ < 0 ? connection_ : result::kOk;
}

// Allows one request at a time; the previous one must go through DestroyRequest first. HEAD is
// used when only the package size is wanted.
int32_t Download::CreateRequest(const char* url, bool get) {
  if (url == nullptr) return result::kInvalidArgument;
  if (request_ > 0) return result::kRequestState;
  int32_t id = tejHttpCreateRequestWithURL(connection_, get ? TEJ_HTTP_METHOD_GET : TEJ_HTTP_METHOD_HEAD, url, 0);
  if (id < 0) return id;
  // Stored before the options are set, because DestroyRequest works on this field and must be able
  // to release the request if an option fails.
  request_ = id;
  // What is left of the deadline; one that has passed ends the request at its first step.
  uint64_t total = kFetchTimeOutUs;
  if (deadline_ != 0) {
    const uint64_t now = host::clock::monotonicUs();
    // With 30 s of the 120 s used up, the request gets 90,000,000 microseconds. A passed deadline
    // gives 1 rather than wrapping around in the unsigned subtraction. A deadline of 0 means none
    // was set, and the full time applies.
    total = deadline_ > now ? deadline_ - now : 1;
  }
  int32_t r = tejHttpAddRequestHeader(request_, "Accept-Encoding", "gzip", TEJ_HTTP_HEADER_OVERWRITE);
  if (r >= 0) r = tejHttpSetTotalTimeOut(request_, total);
  if (r >= 0) r = tejHttpSetResponseBodyMaxSize(request_, kMaxListSize);
  if (r < 0) {
    DestroyRequest();
    return r;
  }
  return result::kOk;
}

int32_t Download::SendRequest() {
  if (request_ <= 0) return result::kRequestState;
  if (int32_t r = tejHttpSendRequest(request_, nullptr, 0); r < 0) return r;
  int32_t status = 0;
  if (int32_t r = tejHttpGetStatusCode(request_, &status); r < 0) return r;
  // Only 200 counts as success. 503 gets its own result so that callers can tell a busy service
  // from other HTTP failures.
  if (status == 200) return result::kOk;
  std::fprintf(stderr, "[UpdateChecker] tejHttpGetStatusCode() status code failed : %d\n", status);
  return status == 503 ? result::kServiceUnavailable : result::kHttpStatus;
}

// A count of 0 with kOk marks the end of the body. On an error count is left untouched.
int32_t Download::Recv(void* buffer, size_t size, size_t* count) {
  if (request_ <= 0) return result::kRequestState;
  int32_t n = tejHttpReadData(request_, buffer, size);
  if (n < 0) return n;
  *count = size_t(n);
  return result::kOk;
}

int32_t Download::GetContentLength(uint64_t* out) {
  if (request_ <= 0) return result::kRequestState;
  int32_t kind = 0;
  uint64_t length = 0;
  if (int32_t r = tejHttpGetResponseContentLength(request_, &kind, &length); r < 0) return r;
  if (kind == TEJ_HTTP_CONTENTLEN_CHUNKENC) return result::kChunkedNoLength;
  if (kind != TEJ_HTTP_CONTENTLEN_EXIST) return result::kNoContentLength;
  *out = length;
  return result::kOk;
}

// Ends the transfer but keeps the request handle, so DestroyRequest is still needed afterwards.
int32_t Download::Abort() {
  if (request_ <= 0) return result::kRequestState;
  return tejHttpAbortRequest(request_);
}

int32_t Download::DestroyRequest() {
  if (request_ <= 0) return result::kRequestState;
  int32_t r = tejHttpDeleteRequest(request_);
  request_ = 0;
  return r;
}

void Download::Disconnect() {
  if (connection_ > 0) tejHttpDeleteConnection(connection_);
  connection_ = 0;
}

// Releases in the reverse order of creation, since each handle was made from an earlier one. The
// checks and resets let it run after a partly failed Initialize, and make a second call do
// nothing.
void Download::Finalize() {
  if (request_ > 0) DestroyRequest();
  Disconnect();
  if (template_ > 0) tejHttpDeleteTemplate(template_);
  template_ = 0;
  if (context_ > 0) tejHttpTerm(context_);
  context_ = -1;
  if (tls_ > 0) tejSslTerm(tls_);
  tls_ = -1;
  if (pool_ > 0) {
    tejNetPoolDestroy(pool_);
    tejNetTerm();
  }
  pool_ = -1;
}

// ---- records --------------------------------------------------------------------

int32_t UpdateData::CheckXubSize(uint64_t deadlineUs) {
  if (!urlSet_) return result::kXubInvalid;
  if (!isPackageUrl(url_)) {
    std::printf("[ERROR]package URL is not an http(s) URL with a host\n");
    return result::kXubInvalid;
  }
  if (sizeSet_ && size_ != 0) return result::kOk;
  Download d;
  d.SetDeadline(deadlineUs);
  int32_t r = d.Initialize(url_.c_str());
  if (r == 0) r = d.Connect(url_.c_str());
  if (r == 0) r = d.CreateRequest(url_.c_str(), false);
  if (r == 0) r = d.SendRequest();
  uint64_t length = 0;
  if (r == 0) r = d.GetContentLength(&length);
  if (r == 0) SetSize(length);
  // Reached on success and failure alike, because any of the steps above may have left handles
  // open.
  d.Finalize();
  return r;
}

int32_t BaseXub::CheckXubSize(uint64_t deadlineUs) {
  if (entries_.empty()) return result::kXubInvalid;
  for (UpdateData& e : entries_) {
    if (int32_t r = e.CheckXubSize(deadlineUs); r != 0) return r;
  }
  return result::kOk;
}

// Retail units are offered only a version newer than the running one; non-retail units are offered
// any listed version except 0, even an older one.
int32_t BaseXub::CheckUpdate(bool* out) const {
  if (entries_.empty()) return result::kXubInvalid;
  uint32_t running = 0;
  bool retail = false;
  int32_t r = Util::GetSdkVersion(&running);
  if (r == 0) r = Util::IsCex(&retail);
  if (r != 0) {
    *out = false;
    return r;
  }
  bool offered = retail ? running < version_ : version_ != 0;
  *out = offered;
  // Called only for an offer: in kiosk mode it turns the offer to false, but for version 0 it
  // would turn a "no" into true.
  if (offered) Util::CheckIduUpdate(version_, out);
  return result::kOk;
}

int32_t BaseXub::CheckIduPermission(bool* out) const {
  *out = true;
  return Util::CheckIduUpdate(version_, out);
}

// Only the first entry is reported, though CheckXubSize goes through them all. A missing URL or
// size makes the record invalid.
int32_t BaseXub::firstEntry(std::string* url, uint64_t* size) const {
  if (entries_.empty() || entries_[0].GetUrl(url) != 0 || entries_[0].GetSize(size) != 0) return result::kXubInvalid;
  return result::kOk;
}

// Reads the entry before writing anything, so out is unchanged on failure. Labels and URLs too
// long for their fields are cut short but stay terminated.
int32_t BaseXub::fillInfo(const std::string& label, xubInfo_t* out) const {
  std::string url;
  uint64_t size = 0;
  if (firstEntry(&url, &size) != result::kOk) return result::kXubInvalid;
  std::snprintf(out->label, sizeof out->label, "%s", label.c_str());
  out->version = version_;
  std::snprintf(out->url, sizeof out->url, "%s", url.c_str());
  out->size = size;
  return result::kOk;
}

int32_t SystemXub::GetXubInfo(xubInfo_t* out) const {
  if (entries_.empty() || !label.set) {
    // Either message prints 0 truthfully: this branch is entered only with an entry count of 0 or
    // an unset label flag.
    std::printf(entries_.empty() ? "[ERROR]m_updateData.size() : %d\n" : "[ERROR]m_labelFlag   : %d\n", 0);
    return result::kXubInvalid;
  }
  return fillInfo(label.text, out);
}

int32_t RecoveryXub::GetXubInfo(xubInfo_t* out) const {
  // Only the system label is required. The other flags are logged to help diagnosis, but an unset
  // one does not reject the record.
  if (entries_.empty() || !systemLabel.set) {
    if (!entries_.empty()) {
      std::printf("[ERROR]m_preinstVersionFlag     : %d\n", int(preinstVersion.set));
      std::printf("[ERROR]m_systemLabelFlag        : %d\n", int(systemLabel.set));
      std::printf("[ERROR]m_systemExVersionFlag    : %d\n", int(systemExVersion.set));
      std::printf("[ERROR]m_systemExLabelFlag      : %d\n", int(systemExLabel.set));
      std::printf("[ERROR]m_systemExProdeuctIdFlag : %d\n", int(systemExProductId.set));
    }
    return result::kXubInvalid;
  }
  return fillInfo(systemLabel.text, out);
}

int32_t SystemExXub::GetXubInfo(xubExInfo_t* out) const {
  if (out == nullptr) return result::kBadParam;
  if (entries_.empty()) return result::kXubInvalid;
  if (!label.set || !productId.set) {
    std::printf("[ERROR]m_labelFlag      : %d\n", int(label.set));
    std::printf("[ERROR]m_prodeuctIdFlag : %d\n", int(productId.set));
    return result::kXubInvalid;
  }
  std::string url;
  uint64_t size = 0;
  if (firstEntry(&url, &size) != result::kOk) return result::kXubInvalid;
  std::snprintf(out->label, sizeof out->label, "%s", label.text.c_str());
  std::snprintf(out->url, sizeof out->url, "%s", url.c_str());
  std::snprintf(out->productId, sizeof out->productId, "%s", productId.text.c_str());
  out->size = size;
  return result::kOk;
}

// A verdict of 1 means the running version is below the required one; an equal version passes.
// Levels 1 and 2 use one system-wide minimum each, while levels 3 and 4 can also depend on the
// title.
int32_t ForceUpdate::CheckSystemUpdate(int32_t level, const char* titleId, int32_t* verdict) const {
  uint32_t v = 0;
  switch (level) {
    case 0:
      *verdict = 0;
      return result::kOk;
    case 1:
    case 2: {
      *verdict = 0;
      if (int32_t r = Util::GetSdkVersion(&v); r != 0) return r;
      *verdict = v < (level == 1 ? systemA_ : systemB_) ? 1 : 0;
      return result::kOk;
    }
    case 3:
    case 4: {
      // The system-wide minimum comes first and applies without a title. Example: running 900,
      // systemB_ 800 and a title entry with level3Version 950 and level4Version 850 give 1 at
      // level 3 and 0 at level 4.
      if (Util::GetSdkVersion(&v) == 0 && v < systemB_) {
        *verdict = 1;
        return result::kOk;
      }
      *verdict = 0;
      if (titleId == nullptr) return result::kOk;
      for (const TitleRequiredVersion& p : products_) {
        // At most 13 characters are compared, so anything after them in titleId is ignored. The
        // first match decides, and later entries for the same title are not looked at.
        if (std::strncmp(p.productId.c_str(), titleId, 13) != 0) continue;
        if (int32_t r = Util::GetSdkVersion(&v); r != 0) return r;
        *verdict = v < (level == 3 ? p.level3Version : p.level4Version) ? 1 : 0;
        return result::kOk;
      }
      return result::kOk;
    }
    case 5:
      // Level 5 needs the system record, which this class does not hold;
      // UpdateChecker::CheckForceSystemUpdate answers it before calling here.
      return result::kInvalidArgument;
    default:
      return result::kOk;
  }
}

// ---- UpdateChecker --------------------------------------------------------------

std::string defaultListUrl(const char* regionText) {
  char buffer[kUrlBuffer];
  std::snprintf(buffer, 512, "http://zuk-%s.update.oxanet.net/update/zuk/list/%s/zuk-updatelist.xml", regionText,
                regionText);
  return buffer;
}

UpdateChecker::UpdateChecker()
    : system_(std::make_unique<SystemXub>()),
      systemEx_(std::make_unique<SystemExXub>()),
      recovery_(std::make_unique<RecoveryXub>()),
      force_(std::make_unique<ForceUpdate>()) {}

// The default constructor runs first because copyFrom assigns into record objects that must
// already exist.
UpdateChecker::UpdateChecker(const UpdateChecker& other) : UpdateChecker() { copyFrom(other); }

UpdateChecker& UpdateChecker::operator=(const UpdateChecker& other) {
  if (this != &other) copyFrom(other);
  return *this;
}

// Copies the records themselves, so the two checkers share none of them. The state and the running
// download are not copied: they belong to the checker doing the fetch.
void UpdateChecker::copyFrom(const UpdateChecker& other) {
  parsed_ = other.parsed_;
  skipped_ = other.skipped_;
  reserved_ = other.reserved_;
  *system_ = *other.system_;
  *systemEx_ = *other.systemEx_;
  *recovery_ = *other.recovery_;
  *force_ = *other.force_;
}

int32_t UpdateChecker::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void UpdateChecker::changeState(int32_t state) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A cancellation sticks until the state returns to idle, so a late change to another state
  // cannot hide it from fetch.
  if (state_ != kCancelled || state == kIdle) state_ = state;
}

// Frees the old record objects, so raw pointers to them, such as those fetch gives the parser, do
// not outlive this call. The state is left alone.
void UpdateChecker::Reset() {
  parsed_ = skipped_ = reserved_ = false;
  system_ = std::make_unique<SystemXub>();
  systemEx_ = std::make_unique<SystemExXub>();
  recovery_ = std::make_unique<RecoveryXub>();
  force_ = std::make_unique<ForceUpdate>();
}

int32_t UpdateChecker::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != kParsing) return result::kRequestState;
  // Done under the lock, so fetch cannot clear the pointer and destroy the request in the middle
  // of the abort. A null pointer means the request is not published yet; the state set below then
  // stops fetch when it publishes it.
  if (download_ != nullptr) download_->Abort();
  state_ = kCancelled;
  return result::kOk;
}

// Applies to codes 385 and 386 only, which skip the check unless the registry holds a readable,
// nonzero permission. A failed region read gives 0 and does not skip.
bool UpdateChecker::doSkipUpdateCheck() {
  int32_t code = Util::GetRegion();
  if (code != 385 && code != 386) return false;
  int32_t allowed = 0;
  return tejRegMgrGetInt(kRegKeyNonRetailCheck, &allowed) != 0 || allowed == 0;
}

// strict refuses the non-retail codes, as the update list needs; the connection test passes false
// and gets a URL for them too. An unknown code is only logged and uses the fallback text.
int32_t UpdateChecker::getCdnUrl(char* buffer, size_t size, bool strict) {
  if (buffer == nullptr || size == 0) return result::kInvalidArgument;
  int32_t code = 0;
  if (int32_t r = tejRegMgrGetInt(kRegKeyRegionCode, &code); r != 0) {
    std::printf("[ERROR]tejRegMgrGetInt() : %x\n", unsigned(r));
    return r;
  }
  if (strict && (code == 385 || code == 386)) {
    std::printf("[ERROR]CDN URL vtcode : %x\n", unsigned(code));
    return result::kNonRetailRegion;
  }
  bool known = false;
  const char* text = cdnRegionText(code, &known);
  if (!known) std::printf("[ERROR]unknown vtcode : %x\n", unsigned(code));
  std::snprintf(buffer, size < 512 ? size : 512, "%s", defaultListUrl(text).c_str());
  return result::kOk;
}

int32_t UpdateChecker::getUrl(char* buffer) {
  char url[kUrlBuffer] = {};
  // The read result is kept, not acted on, until the region is known: a retail unit falls back to
  // the default URL, while a non-retail unit has no fallback and reports an error.
  int32_t read = tejRegMgrGetStr(kRegKeyUpdateListUrl, url, sizeof url);
  url[kUrlBuffer - 1] = '\0';
  bool retail = false;
  if (int32_t r = Util::IsCex(&retail); r != 0) return r;
  int32_t r = result::kOk;
  if (!retail) {
    if (read != 0) std::printf("[ERROR]tejRegMgrGetStr() failed : %x\n", unsigned(read));
    r = url[0] == '\0' ? result::kNoListUrl : read;
  } else if (read != 0 || url[0] == '\0') {
    // Clears whatever a failed read may have left before the default URL is written.
    std::memset(url, 0, sizeof url);
    r = getCdnUrl(url, sizeof url, true);
  }
  std::memcpy(buffer, url, kUrlBuffer);
  return r;
}

int32_t UpdateChecker::GetInternetConnectTestPath(char* buffer, size_t size) { return getCdnUrl(buffer, size, false); }

int32_t UpdateChecker::fetch(const char* url) {
  UpdateListParser parser;
  Download download;
  // One deadline covers the list and the size queries after it, so time spent on the list shortens
  // what they get.
  const uint64_t deadline = host::clock::monotonicUs() + kFetchTimeOutUs;
  download.SetDeadline(deadline);
  int32_t r = parser.Initialize(system_.get(), systemEx_.get(), recovery_.get(), force_.get());
  if (r == 0) r = download.Initialize(url);
  if (r == 0) r = download.Connect(url);
  if (r == 0) r = download.CreateRequest(url, true);
  if (r == 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      download_ = &download;
      // A Cancel that came before the pointer was published could not abort anything, so its state
      // is checked under the same lock.
      if (state_ == kCancelled) r = result::kCancelled;
    }
    if (r == 0) r = download.SendRequest();
    // Read the body to its end: pieces of a compressed body come in any size, so only a
    // read of nothing ends it.
    char chunk[kChunk];
    while (r == 0) {
      if (state() == kCancelled) {
        r = result::kCancelled;
        break;
      }
      size_t n = 0;
      r = download.Recv(chunk, sizeof chunk, &n);
      if (r != 0) break;
      // The empty last read is passed on as well, with the final flag set, so the parser learns
      // that the document has ended. A parser error ends the loop through its condition.
      r = parser.Parser(chunk, uint32_t(n), n == 0);
      if (n == 0) break;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The download is a local object, so the shared pointer must be cleared before the request
      // is destroyed; after this Cancel can no longer reach it.
      download_ = nullptr;
      // A send or receive ended by Cancel's abort is the cancellation, not a network failure.
      if (r < 0 && state_ == kCancelled) r = result::kCancelled;
    }
    download.DestroyRequest();
    if (r == 0) r = parser.GetResult();
    if (r == 0) {
      // parsed_ is set only after the document was accepted and the package sizes are settled, so
      // the query calls do not serve a half-checked list.
      if (state() == kCancelled) r = result::kCancelled;
      else if ((r = checkXubSize(deadline)) == 0) parsed_ = true;
    }
  }
  // Runs on every path through here and also clears a cancellation, so the next parse can start.
  changeState(kIdle);
  download.Disconnect();
  download.Finalize();
  int32_t fin = parser.Finalize();
  (void)fin;
  return r;
}

// A given URL is used as it is, without the registry or region rules. force bypasses only the
// non-retail skip.
int32_t UpdateChecker::ParseUpdateList(bool force, const char* url) {
  if (!system_ || !systemEx_ || !recovery_ || !force_) return result::kNoRecord;
  changeState(kParsing);
  if (!force && doSkipUpdateCheck()) {
    // Still a success: the check calls then answer "no update" instead of kNotParsed.
    skipped_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = kIdle;
    return result::kOk;
  }
  char buffer[1025] = {};
  int32_t r = result::kOk;
  if (url != nullptr) {
    std::snprintf(buffer, sizeof buffer, "%s", url);
  } else {
    r = getUrl(buffer);
  }
  if (r != 0) {
    changeState(kIdle);
    return r;
  }
  return fetch(buffer);
}

// The system record is required. For the other two, kXubInvalid is tolerated, which covers an
// empty record or a refused package URL, but a network or HTTP failure in their size queries fails
// the whole check.
int32_t UpdateChecker::checkXubSize(uint64_t deadlineUs) {
  if (system_->entries().empty()) {
    std::printf("[ERROR][UpdateChecker::%s] System XUB is invalid\n", "checkXubSize");
    return result::kXubInvalid;
  }
  if (int32_t r = system_->CheckXubSize(deadlineUs); r != 0) return r;
  if (int32_t r = systemEx_->CheckXubSize(deadlineUs); r != 0 && r != result::kXubInvalid) return r;
  if (int32_t r = recovery_->CheckXubSize(deadlineUs); r != 0 && r != result::kXubInvalid) return r;
  return result::kOk;
}

int32_t UpdateChecker::checkOver(const BaseXub* xub, bool* out) {
  if (xub == nullptr) return result::kNoRecord;
  // Tested before parsed_, because a skipped check has no parsed list and would otherwise be
  // reported as an error.
  if (skipped_) {
    *out = false;
    return result::kOk;
  }
  if (!parsed_) return result::kNotParsed;
  return xub->CheckUpdate(out);
}

int32_t UpdateChecker::CheckSystemUpdate(bool* out) { return checkOver(system_.get(), out); }
int32_t UpdateChecker::CheckRecoveryUpdate(bool* out) { return checkOver(recovery_.get(), out); }

int32_t UpdateChecker::GetSystemXubInfo(xubInfo_t* out) {
  if (!system_) return result::kNoRecord;
  if (!parsed_) return result::kNotParsed;
  return system_->GetXubInfo(out);
}

int32_t UpdateChecker::GetRecoveryXubInfo(xubInfo_t* out) {
  if (!recovery_) return result::kNoRecord;
  if (!parsed_) return result::kNotParsed;
  return recovery_->GetXubInfo(out);
}

int32_t UpdateChecker::CheckForceSystemUpdate(int32_t level, const char* titleId, int32_t* verdict) {
  if (!system_ || !force_) return result::kNoRecord;
  if (skipped_) {
    *verdict = 0;
    return result::kOk;
  }
  if (!parsed_) return result::kNotParsed;
  // Level 5 forces any update that is offered. CheckUpdate has already applied the kiosk rule, so
  // this path gives 0 or 1 and not 2.
  if (level == 5) {
    bool offered = false;
    int32_t r = system_->CheckUpdate(&offered);
    if (r >= 0) *verdict = offered ? 1 : 0;
    return r;
  }
  if (int32_t r = force_->CheckSystemUpdate(level, titleId, verdict); r < 0) return r;
  // A forced update becomes 2 when kiosk mode is on and the listed system version is not 0.
  // Verdict 0 needs no permission check.
  if (*verdict == 1) {
    bool permitted = true;
    system_->CheckIduPermission(&permitted);
    if (!permitted) *verdict = 2;
  }
  return result::kOk;
}

}  // namespace tej::Updater::Checker
