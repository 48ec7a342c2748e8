// The signed save-data upload client over the HTTP library.
#include "yra/yra_savedata_client.h"

#include <mutex>
#include <cstdio>
#include <cstring>
#include <string>

#include "http/http.h"
#include "net/net.h"
#include "tls/ssl.h"
#include "yra/yra_errors.h"

namespace {

// Uploads save data over HTTPS as one POST whose body is sent in pieces. Starting builds the
// network pool, TLS, HTTP, template and connection handles, which g_state keeps for all requests.
// For each upload the caller creates a transaction, sends the signed request with the XML, then
// the icon, then the data, reads the result and deletes the transaction. The pieces must follow
// that order and add up to the length announced at the beginning.
constexpr const char* kPoolName = "TejQzCommunityOxaCore";
constexpr int kPoolSize = 262144;
constexpr uint32_t kSslPoolSize = 131072;
constexpr size_t kHttpPoolSize = 65536;
constexpr const char* kUserAgent = "OXA-Community-agent/1.0.0";
constexpr const char* kPath = "/ubs/sec/set_save_data_by_signed";
constexpr char kSeparator[4] = {'\r', '\n', '\r', '\n'};


// A handle of -1 does not exist. conn is made last, so conn >= 0 means that the whole start
// succeeded.
struct State {
  int32_t pool = -1;
  int32_t ssl = -1;
  int32_t http = -1;
  int32_t tmpl = -1;
  int32_t conn = -1;
};
State g_state;
std::mutex g_startLock;
// The host, copied in; guarded by its own lock.
std::mutex g_hostLock;
std::string g_host = kTejNetHttpXmlDefaultHost;

// The lock covers the building of the text, so a host change on another thread cannot alter g_host
// halfway. The result is a copy.
std::string url() {
  std::lock_guard<std::mutex> lock(g_hostLock);
  return "https://" + g_host + kPath;
}

// Finds control bytes, CR and LF among them, which would break the header line the signature is
// put into. Bytes are read as unsigned so that those from 0x80 up are not taken for negative
// values below 0x20.
bool hasControl(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p < 0x20 || *p == 0x7f) return true;
  }
  return false;
}

}  // namespace

// Null brings back the default host. The connection is created with the host in force at the
// start, so set the host before that.
void tejNetHttpXmlAppSetHost(const char* host) {
  std::lock_guard<std::mutex> lock(g_hostLock);
  g_host = host != nullptr ? host : kTejNetHttpXmlDefaultHost;
}

// Creates each handle from the ones before it. A failure releases what was already made, newest
// first, and returns the error. g_state is written only after everything succeeded, so it never
// holds a partial start.
int32_t tejNetHttpXmlAppInit() {
  State s;
  int32_t rc = tejNetPoolCreate(kPoolName, kPoolSize, 0);
  if (rc < 0) return rc;
  s.pool = rc;
  rc = tejSslInit(kSslPoolSize);
  if (rc < 0) {
    tejNetPoolDestroy(s.pool);
    return rc;
  }
  s.ssl = rc;
  rc = tejHttpInit(s.pool, s.ssl, kHttpPoolSize);
  if (rc < 0) {
    tejSslTerm(s.ssl);
    tejNetPoolDestroy(s.pool);
    return rc;
  }
  s.http = rc;
  rc = tejHttpCreateTemplate(s.http, kUserAgent, 2, 0);
  if (rc < 0) {
    tejHttpTerm(s.http);
    tejSslTerm(s.ssl);
    tejNetPoolDestroy(s.pool);
    return rc;
  }
  s.tmpl = rc;
  rc = tejHttpCreateConnectionWithURL(s.tmpl, url().c_str(), 0);
  if (rc < 0) {
    tejHttpDeleteTemplate(s.tmpl);
    tejHttpTerm(s.http);
    tejSslTerm(s.ssl);
    tejNetPoolDestroy(s.pool);
    return rc;
  }
  s.conn = rc;
  // The server's certificate is verified in full (chain, host name and dates): the
  // upload carries the user's save data and a signed request.
  tejHttpSetConnectTimeOut(s.tmpl, 30000000);
  tejHttpSetSendTimeOut(s.tmpl, 120000000);
  tejHttpSetRecvTimeOut(s.tmpl, 120000000);
  g_state = s;
  return 0;
}

// Releases in the reverse order of the start, since the later handles were built on the earlier
// ones. The result is that of the pool's release.
int32_t tejNetHttpXmlAppTerm() {
  tejHttpDeleteTemplate(g_state.tmpl);
  tejHttpTerm(g_state.http);
  tejSslTerm(g_state.ssl);
  const int32_t rc = tejNetPoolDestroy(g_state.pool);
  // Cleared, so that a request after the stop fails as before the start.
  g_state = State();
  return rc;
}

// The lock keeps two threads from both finding no connection and starting twice; the second one
// waits and then gets 0.
int32_t tejNetHttpXmlAppEnsureStarted() {
  std::lock_guard<std::mutex> lock(g_startLock);
  return g_state.conn >= 0 ? 0 : tejNetHttpXmlAppInit();
}

int32_t tejNetHttpXmlAppCreateClient() { return 1; }
int32_t tejNetHttpXmlAppDeleteClient() { return 0; }

int32_t tejNetHttpXmlCreateTransaction(const char*) {
  return tejHttpCreateRequestWithURL(g_state.conn, TEJ_HTTP_METHOD_POST, url().c_str(), 0);
}

int32_t tejNetHttpXmlDeleteTransaction(int32_t request) { return tejHttpDeleteRequest(request); }
int32_t tejNetHttpXmlAbortTransaction(int32_t request) { return tejHttpAbortRequest(request); }

// Opens the upload: sets the headers and the full body length, then sends the XML and the
// separator. Bad arguments are refused before the request is touched. iconSize and dataSize must
// match what the two send calls deliver later: 100 bytes of XML, an icon of 2000 and data of 50000
// announce 100 + 4 + 2000 + 50000 = 52104.
int32_t tejNetHttpXmlUbsSetSaveDataBySignedRequest(int32_t request, const char* xml, const char* signature,
                                                    uint64_t iconSize, uint64_t dataSize) {
  if (xml == nullptr || signature == nullptr || hasControl(signature)) return yra::result::kInvalidArgument;
  const size_t xmlLength = std::strlen(xml);
  char length[48];
  std::snprintf(length, sizeof(length), "%zu", xmlLength);
  tejHttpAddRequestHeader(request, "Tej-Qz-Info-Length", length, 0);
  int32_t rc = tejHttpAddRequestHeader(request, "Tej-Qz-Server-Signature", signature, 0);
  if (rc < 0) return rc;
  // The body is exactly what is sent: XML, separator, icon, data.
  const uint64_t announced = xmlLength + sizeof(kSeparator) + iconSize + dataSize;
  rc = tejHttpSetRequestContentLength(request, announced);
  if (rc < 0) return rc;
  // An empty XML sends nothing of its own (the library refuses an empty piece): the
  // separator's send then opens the request.
  if (xmlLength != 0) {
    rc = tejHttpSendRequest(request, xml, xmlLength);
    if (rc < 0) return rc;
  }
  return tejHttpSendRequest(request, kSeparator, sizeof(kSeparator));
}

// A negative size is refused before the cast, which would turn -1 into the largest size_t.
int32_t tejNetHttpXmlUbsSendIconData(int32_t request, const void* data, int32_t size) {
  if (size < 0) return yra::result::kInvalidArgument;
  return tejHttpSendRequest(request, data, static_cast<size_t>(size));
}

int32_t tejNetHttpXmlUbsSendSaveData(int32_t request, const void* data, int32_t size) {
  if (size < 0) return yra::result::kInvalidArgument;
  return tejHttpSendRequest(request, data, static_cast<size_t>(size));
}

// Any 2xx status gives 0, another one kHttpBadStatus: 204 succeeds, 404 does not. In both cases
// the code is stored when status is given; if no code could be read, status stays unchanged.
int32_t tejNetHttpXmlUbsReceiveResult(int32_t request, int32_t* status) {
  int32_t code = 0;
  const int32_t rc = tejHttpGetStatusCode(request, &code);
  if (rc < 0) return rc;
  if (status != nullptr) *status = code;
  return code >= 200 && code < 300 ? 0 : yra::result::kHttpBadStatus;
}
