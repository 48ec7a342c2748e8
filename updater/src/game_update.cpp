// The title-update version check: request set-up, the HTTPS exchange, the version-file
// state machine and the result.
#include "updater/game_update.h"

#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "game_update_reader.h"
#include "host/hex.h"
#include "host/keystore.h"
#include "http/http.h"
#include "net/net.h"
#include "platform/hash.h"
#include "platform/registry.h"
#include "tls/ssl.h"
#include "updater/xml_pull.h"

namespace result = tej::Updater::result;

namespace {

// Largest single read from the connection. The receive buffer is one byte longer, for the
// terminator written after each read.
constexpr size_t kReadChunk = 2048;
constexpr uint64_t kMaxFileSize = 65536;  // a version file must stay below this
constexpr uint64_t kVersionFileTimeOutUs = 120'000'000;  // the whole exchange of one version file
// Server checks: chain, host name, issuer (our own issuer only) and both validity dates.
constexpr uint32_t kHttpsOptions = 0x525 | TEJ_SSL_VERIFY_NOT_AFTER | TEJ_SSL_VERIFY_NOT_BEFORE;

// A handle goes from Ready to Running to Done. An abort during the run passes through Aborted,
// which the running thread itself turns into Done. None is the zeroed state before set-up finishes
// and again after termination.
enum State : int32_t { kStateNone = 0, kStateReady = 1, kStateRunning = 2, kStateAborted = 3, kStateDone = 4 };

// Names the element that is open at the moment. onStart and onEnd make the moves, and an event
// that does not fit the current state is an error.
enum ParseState : int32_t {
  kOutside = 0,
  kInTitlePatch = 1,
  kInTag = 2,
  kInPackage = 3,
  kInHybrid = 4,
  kInParamSfo = 5,
  kInTitle = 6,
  kInTitleLang = 7,
  kInChangeInfo = 8,
  kInChangeInfoLang = 9,
};

// Attribute flags of the parse block.
enum : uint32_t {
  kAttrTitleId = 0x1,
  kAttrName = 0x2,
  kAttrMandatory = 0x4,
  kAttrVersion = 0x8,
  kAttrSize = 0x10,
  kAttrDigest = 0x20,
  kAttrManifestUrl = 0x80,
  kAttrContentId = 0x100,
  kAttrSystemVer = 0x200,
  kAttrType = 0x400,
  kAttrUrlGeneric = 0x800,
  kAttrUrlLang = 0x1000,
  kAttrHybridSize = 0x2000,
  kAttrHybridDigest = 0x4000,
  kAttrHybridManifest = 0x8000,
  kAttrHybridContentId = 0x10000,
  kAttrTitleGeneric = 0x20000,
  kAttrTitleLang = 0x40000,
  // kAttrSystemVer is not required: a package without it keeps the value 0, which never raises the
  // required system version.
  kPackageRequired = kAttrVersion | kAttrSize | kAttrDigest | kAttrManifestUrl | kAttrContentId | kAttrType,
  // The mask 0x7f8 spans kAttrVersion (0x8) to kAttrType (0x400). packageEnd clears these bits so
  // that the next package has to bring its own attributes.
  kPackageFlags = 0x7f8 | kAttrTitleGeneric | kAttrTitleLang,
  kHybridFlags = kAttrHybridSize | kAttrHybridDigest | kAttrHybridManifest | kAttrHybridContentId,
};

// Element positions in the document definition: (level, index).
enum Element {
  kTitlePatch,
  kTag,
  kPackage,
  kHybrid,
  kParamSfo,
  kChangeInfo,
  kChangeInfoLang,
  kTitle,
  kTitleLang,
  kOther
};

// The positions must match the level tables filled by parseInit; reordering one side alone would
// assign events to the wrong elements. Any other position gives kOther, which the handlers reject.
Element elementOf(uint32_t level, uint32_t index) {
  switch (level) {
    case 0:
      return index == 0 ? kTitlePatch : kOther;
    case 1:
      return index == 0 ? kTag : kOther;
    case 2:
      return index == 0 ? kPackage : kOther;
    case 3: {
      constexpr Element kLevel3[] = {kHybrid, kParamSfo, kChangeInfo, kChangeInfoLang};
      return index < 4 ? kLevel3[index] : kOther;
    }
    case 4:
      return index == 0 ? kTitle : index == 1 ? kTitleLang : kOther;
    default:
      return kOther;
  }
}

struct Version {
  uint16_t major;
  uint16_t minor;
  // Puts major above minor so that plain integer comparison orders versions: 01.23 gives 65536 +
  // 23 = 65559, above any 00.xx. A key of 0 is used throughout as "no version".
  uint32_t key() const { return (uint32_t(major) << 16) | minor; }
};

// Serves both as the package being parsed and as a node of the result list. Listed nodes come from
// the caller's allocFunc and are released with freeFunc. It is cleared with memset, so it must
// stay plain data.
struct PackageRecord {
  PackageRecord* next;
  Version version;
  uint64_t size;
  uint8_t digest[32];
  char manifestUrl[256];
  char changeInfoUrl[256];
  char contentId[48];
  uint32_t type;
  char titleName[128];
  uint32_t systemVer;
};

// The candidate for replacing the whole package list by one download. Its version is taken from
// the package element that encloses it, not from an attribute of its own.
struct Hybrid {
  Version version;
  uint64_t size;
  uint8_t digest[32];
  char manifestUrl[256];
  char contentId[48];
};

// Copies text cut to the destination's size, always terminated.
template <size_t N>
void copyText(char (&dst)[N], const char* src) {
  std::snprintf(dst, N, "%s", src ? src : "");
}

// An empty text is not a number. Signs, blanks and points are refused as well.
bool allDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

bool parseDecimal(const char* s, uint64_t max, uint64_t* out) {
  if (!allDigits(s)) return false;
  uint64_t v = 0;
  for (; *s; ++s) {
    const uint64_t d = uint64_t(*s - '0');
    // Tests before multiplying, so v never wraps. With a max of 255, the text 256 stops at v = 25
    // and d = 6, because (255 - 6) / 10 = 24; the text 255 passes, because (255 - 5) / 10 = 25.
    if (v > (max - d) / 10) return false;  // would not fit
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// Takes exactly 64 hex characters for 32 bytes, so "1f" gives 1 * 16 + 15 = 31. When a bad
// character turns up, the bytes before it have already been written.
bool parseDigest(const char* s, uint8_t* out) {
  if (std::strlen(s) != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    const int hi = host::hexDigit(s[2 * i]);
    const int lo = host::hexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = uint8_t(hi * 16 + lo);
  }
  return true;
}

bool sameContentId(const char* a, const char* b) { return strncasecmp(a, b, 48) == 0; }

// ---- porting layer ----

int32_t tejNetPthreadMutexInit(pthread_mutex_t* mutex, const char* /*name*/) {
  pthread_mutexattr_t attr;
  // The pthread functions return positive error numbers. They are negated here and in the wrappers
  // below, so that failures are negative like the other codes in this code.
  if (int r = pthread_mutexattr_init(&attr); r != 0) return -r;
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  const int r = pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return -r;
}
int32_t tejNetPthreadMutexDestroy(pthread_mutex_t* mutex) { return -pthread_mutex_destroy(mutex); }
int32_t tejNetPthreadMutexLock(pthread_mutex_t* mutex) { return -pthread_mutex_lock(mutex); }
int32_t tejNetPthreadMutexUnlock(pthread_mutex_t* mutex) { return -pthread_mutex_unlock(mutex); }

int32_t tejNetRegMgrGetSystemLanguage(int32_t* v) { return tejRegMgrGetInt(kTejGameUpdateRegSystemLanguage, v); }
// The sizes passed in these getters are fixed: callers must supply buffers of at least 17, 256 and
// 65 characters, as the HTTP block's fields and setupProxy do.
int32_t tejNetRegMgrGetQzEnv(char* buf) { return tejRegMgrGetStr(kTejGameUpdateRegQzEnv, buf, 17); }
int32_t tejNetRegMgrGetQzTestPatch(int32_t* v) { return tejRegMgrGetInt(kTejGameUpdateRegTestPatch, v); }
int32_t tejNetRegMgrGetQzTppsProxyFlag(int32_t* v) { return tejRegMgrGetInt(kTejGameUpdateRegProxyFlag, v); }
int32_t tejNetRegMgrGetQzTppsProxySvr(char* buf) { return tejRegMgrGetStr(kTejGameUpdateRegProxyServer, buf, 256); }
int32_t tejNetRegMgrGetQzTppsProxyPort(int32_t* v) { return tejRegMgrGetInt(kTejGameUpdateRegProxyPort, v); }
int32_t tejNetRegMgrGetQzTppsProxyUser(char* buf) { return tejRegMgrGetStr(kTejGameUpdateRegProxyUser, buf, 65); }
int32_t tejNetRegMgrGetQzTppsProxyPwd(char* buf) { return tejRegMgrGetStr(kTejGameUpdateRegProxyPassword, buf, 65); }
int32_t tejNetRegMgrGetFakeFinalized(int32_t* v) { return tejRegMgrGetInt(kTejGameUpdateRegFakeFinalized, v); }

}  // namespace

// Holds the caller's values, the run state and the collected result. The mutex guards state and
// abortPending, which other threads change through abort and terminate while a run is under way.
struct TejGameUpdateContext {
  pthread_mutex_t mutex;
  TejGameUpdateAllocFunc allocFunc;
  TejGameUpdateFreeFunc freeFunc;
  int32_t state;
  // An abort that came while the context was set up but its run had not begun: the run
  // then ends at once instead of starting the exchange.
  bool abortPending;
  uint32_t mode;
  char urlTitleId[13];
  // Stays 0 when the caller gives no version, so that any package version above 0 counts as newer.
  Version installed;
  uint32_t systemVersion;
  char contentId[48];
  char tagName[17];
  uint32_t flags;
  // Highest version among the accepted packages; 0 means that no update was found.
  Version latest;
  uint32_t requiredSystemVersion;
  uint32_t packageCount;
  // Kept in ascending version order, so the last node is the newest package. Owned by the context.
  PackageRecord* packages;
  char titleId[13];
  uint32_t userData;
};

// Ids of -1 mean "not created", which lets the clean-up functions run after a set-up that stopped
// at any step.
struct TejGameUpdateHttp {
  int32_t pool;
  int32_t ssl;
  int32_t http;
  int32_t tmpl;
  int32_t connection;
  int32_t request;
  int32_t statusCode;
  uint64_t contentLength;
  char buffer[kReadChunk + 1];
  char proxyUser[65];
  char proxyPassword[65];
  char environment[17];
  char url[256];
};

// Survives from one received chunk to the next, since an element may be split between reads. The
// XML definition points into this same block, so the block must not be copied or moved once
// parseInit has run.
struct TejGameUpdateParse {
  TejQzXmlParseContext xml;
  int32_t state;
  uint32_t attrFlags;
  PackageRecord package;
  Hybrid hybrid;
  bool hybridSelected;
  // The language element names of this handle ("title_NN", "change_info_NN") and the
  // document definition that points at them: each check has its own.
  char titleLangName[12];
  char changeInfoLangName[18];
  TejQzXmlElement level0[2];
  TejQzXmlElement level1[2];
  TejQzXmlElement level2[2];
  TejQzXmlElement level3[5];
  TejQzXmlElement level4[3];
  const TejQzXmlElement* levels[5];
  TejQzXmlDefinition definition;
};

namespace {

// Writes through a volatile pointer, so the compiler cannot drop the clearing of memory that is
// not read again.
void wipe(void* p, size_t n) {
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  while (n--) *b++ = 0;
}

// ---- HTTP ----

void GameUpdateHttpInit(TejGameUpdateHandleInternal* h) {
  TejGameUpdateHttp* x = h->http;
  std::memset(x, 0, sizeof *x);
  // Zeroed memory is not enough: the clean-up treats a pool id of 0 as a live pool.
  x->pool = x->ssl = x->http = x->tmpl = x->connection = x->request = -1;
}

// Answers the proxy's challenge with the proxy credentials. A challenge of the server
// itself gets nothing: the proxy password is for the proxy only.
int32_t httpAuthCallback(int32_t, TejHttpAuthType type, const char*, char* username, char* password, int32_t, uint8_t**,
                         size_t*, int32_t*, void* userArg) {
  if (type != TEJ_HTTP_AUTH_PROXY_BASIC && type != TEJ_HTTP_AUTH_PROXY_DIGEST) return -1;
  const TejGameUpdateHttp* x = static_cast<const TejGameUpdateHttp*>(userArg);
  // Copies 64 characters and sets the terminator at index 64, so both destination buffers must
  // hold 65 bytes.
  std::memcpy(username, x->proxyUser, 64);
  username[64] = '\0';
  std::memcpy(password, x->proxyPassword, 64);
  password[64] = '\0';
  return 0;
}

// Takes things down in the reverse order of creation, as each layer was built on the one below it.
// Everything is reset to -1, which makes a second call harmless and lets a half-finished set-up
// use it. Ending the network library is tied to the pool, because both start together.
void GameUpdateHttpDeleteTemplate(TejGameUpdateHandleInternal* h) {
  TejGameUpdateHttp* x = h->http;
  if (x->tmpl > 0) tejHttpDeleteTemplate(x->tmpl);
  if (x->http > 0) tejHttpTerm(x->http);
  if (x->ssl > 0) tejSslTerm(x->ssl);
  if (x->pool >= 0) {
    tejNetPoolDestroy(x->pool);
    tejNetTerm();
  }
  x->tmpl = x->http = x->ssl = x->pool = -1;
}

// The proxy is optional: with the flag off or a missing or invalid setting, the function returns
// without it and the check goes on directly. The port is limited to 1..65535 before it is narrowed
// to 16 bits.
void setupProxy(TejGameUpdateHttp* x) {
  int32_t flag = 0;
  if (tejNetRegMgrGetQzTppsProxyFlag(&flag) != 0 || flag == 0) return;
  char server[256] = {};
  if (tejNetRegMgrGetQzTppsProxySvr(server) != 0 || server[0] == '\0') return;
  int32_t port = 0;
  if (tejNetRegMgrGetQzTppsProxyPort(&port) != 0 || port < 1 || port > 65535) return;
  // If either credential cannot be read, both are erased and no proxy is set, so that a
  // half-filled pair does not stay in memory.
  if (tejNetRegMgrGetQzTppsProxyUser(x->proxyUser) != 0 || tejNetRegMgrGetQzTppsProxyPwd(x->proxyPassword) != 0) {
    wipe(x->proxyUser, sizeof x->proxyUser);
    wipe(x->proxyPassword, sizeof x->proxyPassword);
    return;
  }
  if (tejHttpSetProxy(x->tmpl, 1, 0, server, uint16_t(port)) < 0) return;
  // The callback keeps x as its argument, so the HTTP block must outlive the template. The
  // terminate and undo paths delete the template before they free the block.
  tejHttpSetAuthInfoCallback(x->tmpl, httpAuthCallback, x);
}

// Builds network, pool, TLS context, HTTP context and template, each needing the ones before it. A
// failed id is reset to -1 and the clean-up then removes just the layers already made.
int32_t GameUpdateHttpCreateTemplate(TejGameUpdateHandleInternal* h) {
  TejGameUpdateHttp* x = h->http;
  int32_t r = tejNetInit();
  if (r < 0) return r;
  x->pool = tejNetPoolCreate("TejGameUpdate", 16384, 0);
  if (x->pool < 0) {
    r = x->pool;
    x->pool = -1;
    // Called directly, because GameUpdateHttpDeleteTemplate ends the network library only when
    // there is a pool.
    tejNetTerm();
    return r;
  }
  // The TLS library's table is started once per process (a second call does nothing);
  // without it no TLS context can be made and every check would fail.
  tejSslGlobalInit();
  x->ssl = tejSslInit(131072);
  if (x->ssl < 0) {
    r = x->ssl;
    x->ssl = -1;
    GameUpdateHttpDeleteTemplate(h);
    return r;
  }
  x->http = tejHttpInit(x->pool, x->ssl, 32768);
  if (x->http < 0) {
    r = x->http;
    x->http = -1;
    GameUpdateHttpDeleteTemplate(h);
    return r;
  }
  x->tmpl = tejHttpCreateTemplate(x->http, "ZUKGameUpdate/1.00", TEJ_HTTP_VERSION_1_1, 1);
  if (x->tmpl < 0) {
    r = x->tmpl;
    x->tmpl = -1;
    GameUpdateHttpDeleteTemplate(h);
    return r;
  }
  tejHttpSetConnectTimeOut(x->tmpl, 30u * 1000000u);
  tejHttpSetRecvTimeOut(x->tmpl, 60u * 1000000u);
  tejHttpSetSendTimeOut(x->tmpl, 60u * 1000000u);
  tejHttpRemoveRequestHeader(x->tmpl, "Accept");
  tejHttpRemoveRequestHeader(x->tmpl, "Accept-Encoding");
  tejHttpRemoveRequestHeader(x->tmpl, "Accept-Charset");
  // The server must be ours, and its certificates within their validity dates.
  tejHttpsEnableOptionPrivate(x->tmpl, kHttpsOptions);
  setupProxy(x);
  return 0;
}

// The request goes before the connection it was made on. Both ids are then reset, so a repeated
// call does nothing.
void GameUpdateHttpTerminateTransaction(TejGameUpdateHandleInternal* h) {
  TejGameUpdateHttp* x = h->http;
  if (x->request > 0) tejHttpDeleteRequest(x->request);
  if (x->connection > 0) tejHttpDeleteConnection(x->connection);
  x->request = x->connection = -1;
}

// The version-file server: "tpatch-<environment>.<platform domain>".
int32_t versionFileHost(const char* environment, char* out, size_t size) {
  std::vector<uint8_t> domain;
  if (host::keystore::get(kTejGameUpdateKeyDomain, domain) != host::keystore::Status::kOk || domain.empty()) {
    std::printf("[ERROR][TejGameUpdate] no platform domain in the key store\n");
    return result::kGameUpdateNoKey;
  }
  // The key store returns raw bytes without a terminator, so the precision limits how many are
  // printed.
  const int n = std::snprintf(out, size, "%s%s.%.*s", kTejGameUpdateHostPrefix, environment, int(domain.size()),
                              reinterpret_cast<const char*>(domain.data()));
  // A host name that does not fit is refused, not shortened: a cut name would address another
  // host.
  return n > 0 && size_t(n) < size ? 0 : result::kGameUpdateNoKey;
}

// Needs the template. Failures before the connection exists have nothing to undo here; later ones
// remove the request and connection and leave the template to the caller.
int32_t GameUpdateHttpPrepareTransaction(TejGameUpdateHandleInternal* h) {
  TejGameUpdateContext* c = h->context;
  TejGameUpdateHttp* x = h->http;
  if (int32_t r = tejNetRegMgrGetQzEnv(x->environment); r != 0) return r;
  bool fakeFinalized = false;
  // Only in this environment is the registry flag consulted. When it is 1, the file name ends in
  // "-f-ver.xml" instead of "-ver.xml".
  if (strcasecmp(x->environment, "prod-qa") == 0) {
    int32_t v = 0;
    fakeFinalized = tejNetRegMgrGetFakeFinalized(&v) == 0 && v == 1;
  }
  uint8_t key[32];
  if (host::keystore::getExact(kTejGameUpdateKeyHmac, key, sizeof key) != host::keystore::Status::kOk) {
    std::printf("[ERROR][TejGameUpdate] no version-file path key in the key store\n");
    return result::kGameUpdateNoKey;
  }
  char hmac[65];
  int32_t r = GameUpdateGetHmacSha256Str(key, sizeof key, x->environment, c->urlTitleId, hmac, sizeof hmac);
  // The key is erased before the result is looked at, so it is gone on the error path too.
  wipe(key, sizeof key);
  if (r != 0) return r;
  char host[256];
  if (r = versionFileHost(x->environment, host, sizeof host); r != 0) return r;
  // The title id appears twice, as a directory and in the file name, with the 64 hex digits
  // between them. For environment E and title T the path is /plo/E/T/, the digits, then
  // /T-ver.xml.
  const int n = std::snprintf(x->url, sizeof x->url, "https://%s/plo/%s/%s/%s/%s%s", host, x->environment,
                              c->urlTitleId, hmac, c->urlTitleId, fakeFinalized ? "-f-ver.xml" : "-ver.xml");
  if (n < 0 || size_t(n) >= sizeof x->url)
    std::printf("[ERROR][TejGameUpdate] version-file URL cut to 255 characters\n");
  const int32_t conn = tejHttpCreateConnectionWithURL(x->tmpl, x->url, 0);
  if (conn < 0) return conn;
  x->connection = conn;
  const int32_t req = tejHttpCreateRequestWithURL(conn, TEJ_HTTP_METHOD_GET, x->url, 0);
  if (req < 0) {
    GameUpdateHttpTerminateTransaction(h);
    return req;
  }
  x->request = req;
  // The file is small: the exchange is bounded in time and the body in size after
  // decoding, whatever the server sends.
  r = tejHttpSetTotalTimeOut(req, kVersionFileTimeOutUs);
  // The limit is one below kMaxFileSize, in step with the length check of the run: 65535 bytes are
  // accepted, 65536 are not.
  if (r >= 0) r = tejHttpSetResponseBodyMaxSize(req, kMaxFileSize - 1);
  if (r < 0) {
    GameUpdateHttpTerminateTransaction(h);
    return r;
  }
  return 0;
}

void GameUpdateHttpAbortTransaction(TejGameUpdateHandleInternal* h) {
  // Without a request there is nothing to stop. Callers hold the context mutex.
  if (h->http->request > 0) tejHttpAbortRequest(h->http->request);
}

// ---- version file ----

int32_t TejGameUpdateVersionFileCallback(TejQzXmlParseContext*, int32_t event, uint32_t level, uint32_t index,
                                         const char* text1, const char* text2, void* user);

// Prepares the parser for one language. Anything outside 0..99 becomes 1, since the element names
// carry two digits: language 1 looks for title_01 and change_info_01. An entry with an empty name
// and kind 0 closes each level, and the order of the others must agree with elementOf.
int32_t parseInit(TejGameUpdateHandleInternal* h, int32_t language) {
  TejGameUpdateParse* p = h->parse;
  if (language < 0 || language > 99) language = 1;
  std::snprintf(p->titleLangName, sizeof p->titleLangName, "title_%02d", int(language));
  std::snprintf(p->changeInfoLangName, sizeof p->changeInfoLangName, "change_info_%02d", int(language));
  p->level0[0] = {"titlepatch", kTejQzXmlKindElement};
  p->level0[1] = {"", 0};
  p->level1[0] = {"tag", kTejQzXmlKindElement};
  p->level1[1] = {"", 0};
  p->level2[0] = {"package", kTejQzXmlKindElement};
  p->level2[1] = {"", 0};
  p->level3[0] = {"hybrid_package", kTejQzXmlKindElement};
  p->level3[1] = {"paramsfo", kTejQzXmlKindElement};
  p->level3[2] = {"change_info", kTejQzXmlKindElement};
  p->level3[3] = {p->changeInfoLangName, kTejQzXmlKindElement};
  p->level3[4] = {"", 0};
  // Titles are declared as text elements. Their end event is the one that brings the collected
  // text to onEnd.
  p->level4[0] = {"title", kTejQzXmlKindText};
  p->level4[1] = {p->titleLangName, kTejQzXmlKindText};
  p->level4[2] = {"", 0};
  p->levels[0] = p->level0;
  p->levels[1] = p->level1;
  p->levels[2] = p->level2;
  p->levels[3] = p->level3;
  p->levels[4] = p->level4;
  p->definition = {p->levels, 5};
  p->state = kOutside;
  return tejQzXmlParseInit(&p->xml, &p->definition, TejGameUpdateVersionFileCallback, h);
}

int32_t GameUpdateVersionFileParseInit(TejGameUpdateHandleInternal* h) {
  int32_t language = 1;
  // A failed read may have left anything in the variable, so the default is set again.
  if (tejNetRegMgrGetSystemLanguage(&language) != 0) language = 1;
  return parseInit(h, language);
}

int32_t GameUpdateVersionFileParse(TejGameUpdateHandleInternal* h, const char* data, size_t length) {
  return tejQzXmlParse(&h->parse->xml, data, int64_t(length));
}

void freePackages(TejGameUpdateContext* c) {
  for (PackageRecord* n = c->packages; n != nullptr;) {
    // The link is read before the node is freed, as the node may not be touched afterwards.
    PackageRecord* next = n->next;
    c->freeFunc(n);
    n = next;
  }
  c->packages = nullptr;
}

// Decides whether the hybrid package replaces the collected list. It must have the caller's
// content id and the latest accepted version, and be no larger than all listed packages together.
// Packages of 300 and 500 give way to a hybrid of 600 or 800, but not to one of 900. In the other
// cases the list stays and 0 is returned.
int32_t GameUpdateVersionFileParseTerm(TejGameUpdateHandleInternal* h) {
  TejGameUpdateContext* c = h->context;
  const Hybrid& y = h->parse->hybrid;
  if (y.version.key() == 0 || !sameContentId(y.contentId, c->contentId) || y.version.key() != c->latest.key()) return 0;
  uint64_t sum = 0;
  const PackageRecord* same = nullptr;
  for (const PackageRecord* n = c->packages; n != nullptr; n = n->next) {
    sum += n->size;
    if (n->version.key() == y.version.key()) same = n;
  }
  if (same == nullptr || sum < y.size) return 0;
  // The new node is made before the list is freed, because it starts as a copy of a listed record
  // and takes title, change information and system version from it. If memory runs out the list is
  // still intact.
  auto* node = static_cast<PackageRecord*>(c->allocFunc(sizeof(PackageRecord)));
  if (node == nullptr) return result::kGameUpdateNoMemory;
  *node = *same;
  node->next = nullptr;
  node->size = y.size;
  std::memcpy(node->digest, y.digest, sizeof node->digest);
  copyText(node->manifestUrl, y.manifestUrl);
  copyText(node->contentId, y.contentId);
  node->type = kTejGameUpdateTypeCumulative;
  freePackages(c);
  c->packages = node;
  c->packageCount = 1;
  return 0;
}

// Inserts a copy of the finished package in ascending version order.
int32_t addPackage(TejGameUpdateContext* c, const PackageRecord& pkg) {
  // The caller holds the mutex. The node is a copy, so the parser can reuse its own record for the
  // next package.
  auto* node = static_cast<PackageRecord*>(c->allocFunc(sizeof(PackageRecord)));
  if (node == nullptr) return result::kGameUpdateNoMemory;
  *node = pkg;
  // Walks along the link fields, not the nodes, so that inserting at the head needs no special
  // case. With 01.02 and 01.05 listed, 01.03 stops at the link that leads to 01.05.
  PackageRecord** at = &c->packages;
  while (*at != nullptr && (*at)->version.key() < pkg.version.key()) at = &(*at)->next;
  if (*at != nullptr && (*at)->version.key() == pkg.version.key()) {
    c->freeFunc(node);
    std::printf("[ERROR][TejGameUpdate] two packages of version %02u.%02u\n", pkg.version.major, pkg.version.minor);
    return result::kGameUpdateBadAttribute;
  }
  node->next = *at;
  *at = node;
  return 0;
}

// Closes a package: checks that the required attributes came, takes it over if it is of use, and
// resets the parse block for the next one.
int32_t packageEnd(TejGameUpdateHandleInternal* h) {
  TejGameUpdateContext* c = h->context;
  TejGameUpdateParse* p = h->parse;
  if ((p->attrFlags & kPackageRequired) != kPackageRequired) {
    std::printf("[ERROR][TejGameUpdate] package lacks attributes (flags %#x)\n", unsigned(p->attrFlags));
    return result::kGameUpdateBadAttribute;
  }
  const PackageRecord& pkg = p->package;
  // Packages at or below the installed version, or for another content id, are passed over without
  // an error. They raise neither the latest version nor the required system version.
  if (pkg.version.key() > c->installed.key() && sameContentId(pkg.contentId, c->contentId)) {
    if (pkg.version.key() > c->latest.key()) c->latest = pkg.version;
    if (pkg.systemVer > c->requiredSystemVersion) c->requiredSystemVersion = pkg.systemVer;
    tejNetPthreadMutexLock(&c->mutex);
    const int32_t r = addPackage(c, pkg);
    tejNetPthreadMutexUnlock(&c->mutex);
    if (r != 0) return r;
  }
  // Skipped packages are counted here too; fillResult therefore counts the list itself.
  ++c->packageCount;
  std::memset(&p->package, 0, sizeof p->package);
  p->attrFlags &= ~uint32_t(kPackageFlags);
  p->state = kInTag;
  return 0;
}

int32_t badAttribute(const char* name, const char* value) {
  std::printf("[ERROR][TejGameUpdate] malformed attribute %s=\"%.64s\"\n", name, value);
  return result::kGameUpdateBadAttribute;
}

// Each recognised attribute is checked, stored and flagged for the completeness test in
// packageEnd. Unknown names are ignored, whereas a bad value for version, size, digest, system_ver
// or type ends the parse with an error.
int32_t packageAttribute(TejGameUpdateParse* p, const char* name, const char* value) {
  PackageRecord& pkg = p->package;
  if (strcasecmp(name, "version") == 0) {
    if (GameUpdateParseVersionStr(value, &pkg.version.major, &pkg.version.minor, kTejGameUpdateVersionForm5) != 0) {
      return badAttribute(name, value);
    }
    p->attrFlags |= kAttrVersion;
  } else if (strcasecmp(name, "size") == 0) {
    if (!parseDecimal(value, UINT64_MAX, &pkg.size)) return badAttribute(name, value);
    p->attrFlags |= kAttrSize;
  } else if (strcasecmp(name, "digest") == 0) {
    if (!parseDigest(value, pkg.digest)) return badAttribute(name, value);
    p->attrFlags |= kAttrDigest;
  } else if (strcasecmp(name, "manifest_url") == 0) {
    copyText(pkg.manifestUrl, value);
    p->attrFlags |= kAttrManifestUrl;
  } else if (strcasecmp(name, "content_id") == 0) {
    copyText(pkg.contentId, value);
    p->attrFlags |= kAttrContentId;
  } else if (strcasecmp(name, "system_ver") == 0) {
    uint64_t v = 0;
    // Parsed as 64 bits but limited to UINT32_MAX, so the narrowing below loses nothing.
    if (!parseDecimal(value, UINT32_MAX, &v)) return badAttribute(name, value);
    pkg.systemVer = uint32_t(v);
    p->attrFlags |= kAttrSystemVer;
  } else if (strcasecmp(name, "type") == 0) {
    if (strcasecmp(value, "cumulative") == 0) {
      pkg.type = kTejGameUpdateTypeCumulative;
    } else if (strcasecmp(value, "incremental") == 0) {
      pkg.type = kTejGameUpdateTypeIncremental;
    } else {
      return badAttribute(name, value);
    }
    p->attrFlags |= kAttrType;
  }
  return 0;
}

// The values of a hybrid package are read only while it is the selected one; a digest
// must have its 64 characters in either case.
int32_t hybridAttribute(TejGameUpdateParse* p, const char* name, const char* value) {
  Hybrid& y = p->hybrid;
  // Flags are set for an unselected hybrid as well, because onEnd demands all four attributes of
  // every hybrid package.
  const bool keep = p->hybridSelected;
  if (strcasecmp(name, "size") == 0) {
    if (keep && !parseDecimal(value, UINT64_MAX, &y.size)) return badAttribute(name, value);
    p->attrFlags |= kAttrHybridSize;
  } else if (strcasecmp(name, "digest") == 0) {
    if (std::strlen(value) != 64 || (keep && !parseDigest(value, y.digest))) return badAttribute(name, value);
    p->attrFlags |= kAttrHybridDigest;
  } else if (strcasecmp(name, "manifest_url") == 0) {
    if (keep) copyText(y.manifestUrl, value);
    p->attrFlags |= kAttrHybridManifest;
  } else if (strcasecmp(name, "content_id") == 0) {
    if (keep) copyText(y.contentId, value);
    p->attrFlags |= kAttrHybridContentId;
  }
  return 0;
}

int32_t outOfPlace(const char* what, int32_t state) {
  std::printf("[ERROR][TejGameUpdate] %s out of place (state %d)\n", what, int(state));
  return result::kGameUpdateBadElement;
}

// The table lists each known element once, with the one state in which it may open. kOther has no
// row, so an unknown element falls through to the error at the end.
int32_t onStart(TejGameUpdateParse* p, Element e) {
  struct Move {
    Element element;
    int32_t from;
    int32_t to;
  };
  static constexpr Move kMoves[] = {
      {kTitlePatch, kOutside, kInTitlePatch},   {kTag, kInTitlePatch, kInTag},
      {kPackage, kInTag, kInPackage},           {kParamSfo, kInPackage, kInParamSfo},
      {kChangeInfo, kInPackage, kInChangeInfo}, {kChangeInfoLang, kInPackage, kInChangeInfoLang},
      {kTitle, kInParamSfo, kInTitle},          {kTitleLang, kInParamSfo, kInTitleLang},
      {kHybrid, kInPackage, kInHybrid},
  };
  for (const Move& m : kMoves) {
    if (m.element != e) continue;
    if (p->state != m.from) return outOfPlace("element start", p->state);
    p->state = m.to;
    // Clears what an earlier package may have left, such as a title or a URL, before the
    // attributes of this one arrive.
    if (e == kPackage) std::memset(&p->package, 0, sizeof p->package);
    if (e == kHybrid) {
      // Keeps only the hybrid of the highest package version. The enclosing package's version is
      // already known here, because attributes precede child elements in XML. If hybrids come
      // under 01.02, 01.05 and 01.03, the second replaces the first and the third is ignored.
      if (p->package.version.key() > p->hybrid.version.key()) {
        std::memset(&p->hybrid, 0, sizeof p->hybrid);
        p->hybrid.version = p->package.version;
        p->hybridSelected = true;
      } else {
        p->hybridSelected = false;
      }
    }
    return 0;
  }
  return outOfPlace("element start", p->state);
}

// Each case first checks that its own element is the open one, then returns to the parent's state.
// A break means a mismatch and leads to the error at the bottom.
int32_t onEnd(TejGameUpdateHandleInternal* h, Element e, const char* text) {
  TejGameUpdateParse* p = h->parse;
  PackageRecord& pkg = p->package;
  switch (e) {
    case kTitlePatch:
      if (p->state != kInTitlePatch) break;
      if ((p->attrFlags & kAttrTitleId) == 0) return badAttribute("titleid", "");
      p->state = kOutside;
      return 0;
    case kTag:
      if (p->state != kInTag) break;
      if ((p->attrFlags & kAttrName) == 0) return badAttribute("name", "");
      p->state = kInTitlePatch;
      return 0;
    case kPackage:
      if (p->state != kInPackage) break;
      return packageEnd(h);
    case kHybrid:
      if (p->state != kInHybrid) break;
      if ((p->attrFlags & kHybridFlags) != kHybridFlags) return badAttribute("hybrid_package", "");
      p->attrFlags &= ~uint32_t(kHybridFlags);
      p->hybridSelected = false;
      p->state = kInPackage;
      return 0;
    case kParamSfo:
      if (p->state != kInParamSfo) break;
      p->state = kInPackage;
      return 0;
    case kChangeInfo:
      if (p->state != kInChangeInfo) break;
      p->state = kInPackage;
      return 0;
    case kChangeInfoLang:
      if (p->state != kInChangeInfoLang) break;
      p->state = kInPackage;
      return 0;
    case kTitle:
      if (p->state != kInTitle) break;
      // The general title is only a fallback: it is not stored once the title in the system
      // language has been seen.
      if (text != nullptr && (p->attrFlags & kAttrTitleLang) == 0) {
        copyText(pkg.titleName, text);
        p->attrFlags |= kAttrTitleGeneric;
      }
      p->state = kInParamSfo;
      return 0;
    case kTitleLang:
      if (p->state != kInTitleLang) break;
      if (text != nullptr) {
        copyText(pkg.titleName, text);
        // The language title overwrites the general one, so the outcome does not depend on which
        // of the two comes first.
        p->attrFlags = (p->attrFlags & ~uint32_t(kAttrTitleGeneric)) | kAttrTitleLang;
      }
      p->state = kInParamSfo;
      return 0;
    case kOther:
      break;
  }
  return outOfPlace("element end", p->state);
}

int32_t onAttribute(TejGameUpdateHandleInternal* h, Element e, const char* name, const char* value) {
  TejGameUpdateContext* c = h->context;
  TejGameUpdateParse* p = h->parse;
  // Indexed by Element, so its order must follow that enumeration; the last entry stands for
  // kOther.
  constexpr int32_t kStateOf[] = {kInTitlePatch,     kInTag,   kInPackage,   kInHybrid, kInParamSfo, kInChangeInfo,
                                  kInChangeInfoLang, kInTitle, kInTitleLang, -1};
  // Attributes of these three elements carry nothing that is used here, and are accepted whatever
  // the state.
  if (e == kParamSfo || e == kTitle || e == kTitleLang) return 0;
  if (e == kOther || p->state != kStateOf[e]) return outOfPlace("attribute", p->state);
  switch (e) {
    case kTitlePatch:
      if (strcasecmp(name, "titleid") == 0) p->attrFlags |= kAttrTitleId;
      return 0;
    case kTag:
      if (strcasecmp(name, "name") == 0) {
        copyText(c->tagName, value);
        p->attrFlags |= kAttrName;
      } else if (strcasecmp(name, "mandatory") == 0 && strcasecmp(value, "true") == 0) {
        c->flags |= kTejGameUpdateFlagAbsentOrMandatory | kTejGameUpdateFlagMandatory;
        p->attrFlags |= kAttrMandatory;
      }
      return 0;
    case kPackage:
      return packageAttribute(p, name, value);
    case kHybrid:
      return hybridAttribute(p, name, value);
    case kChangeInfo:
      if (strcasecmp(name, "url") == 0) {
        // A language-specific URL that was already read is not replaced by the general one.
        if ((p->attrFlags & kAttrUrlLang) == 0) copyText(p->package.changeInfoUrl, value);
        p->attrFlags |= kAttrUrlGeneric;
      }
      return 0;
    case kChangeInfoLang:
      if (strcasecmp(name, "url") == 0) {
        copyText(p->package.changeInfoUrl, value);
        p->attrFlags |= kAttrUrlLang;
      }
      return 0;
    default:
      return 0;
  }
}

int32_t TejGameUpdateVersionFileCallback(TejQzXmlParseContext*, int32_t event, uint32_t level, uint32_t index,
                                         const char* text1, const char* text2, void* user) {
  auto* h = static_cast<TejGameUpdateHandleInternal*>(user);
  // Level and index are turned into an element once, so the handlers need not know the layout of
  // the definition.
  const Element e = elementOf(level, index);
  switch (event) {
    case kTejQzXmlEventStart:
      return onStart(h->parse, e);
    case kTejQzXmlEventEnd:
      return onEnd(h, e, nullptr);
    case kTejQzXmlEventTextEnd:
      // Empty text is passed on as null. An empty language title therefore does not wipe out a
      // general title read earlier.
      return onEnd(h, e, text1 != nullptr && text1[0] != '\0' ? text1 : nullptr);
    case kTejQzXmlEventAttribute:
      return onAttribute(h, e, text1 ? text1 : "", text2 ? text2 : "");
    default:
      return 0;
  }
}

// Sends the request and feeds the body to the parser chunk by chunk, without holding the context
// mutex, so that another thread can abort the exchange. The request must have been prepared and
// the parser initialised.
int32_t GameUpdateHttpRunTransaction(TejGameUpdateHandleInternal* h) {
  TejGameUpdateContext* c = h->context;
  TejGameUpdateHttp* x = h->http;
  if (int32_t r = tejHttpSendRequest(x->request, nullptr, 0); r < 0) return r;
  if (int32_t r = tejHttpGetStatusCode(x->request, &x->statusCode); r < 0) return r;
  switch (x->statusCode) {
    case 403:
    case 404:
    case 500:
    case 501:
    case 503:
      // No version file for this title.
      x->contentLength = 0;
      // This is a success, not an error: with no package read, latest stays 0 and the result says
      // that there is no update, with the flag giving the reason.
      c->flags |= kTejGameUpdateFlagAbsentOrMandatory | kTejGameUpdateFlagFileAbsent;
      return 0;
    case 200:
      break;
    default:
      std::printf("[ERROR][TejGameUpdate] unexpected status %d\n", int(x->statusCode));
      return result::kGameUpdateBadResponse;
  }
  int32_t kind = 0;
  uint64_t length = 0;
  if (int32_t r = tejHttpGetResponseContentLength(x->request, &kind, &length); r < 0) return r;
  if (kind != TEJ_HTTP_CONTENTLEN_EXIST) return 0;
  if (length >= kMaxFileSize) {
    std::printf("[ERROR][TejGameUpdate] version file of %llu bytes refused\n",
                static_cast<unsigned long long>(length));
    return result::kGameUpdateBadResponse;
  }
  x->contentLength = length;
  uint64_t received = 0;
  while (received < length) {
    // Never asks for more than is still due. A body of 5000 bytes needs at least three reads, of
    // 2048, 2048 and 904 bytes; a shorter read just makes the loop run again.
    const size_t want = size_t(length - received < kReadChunk ? length - received : kReadChunk);
    const int32_t n = tejHttpReadData(x->request, x->buffer, want);
    if (n < 0) return n;
    if (n == 0) {
      // The connection ended before the announced length.
      std::printf("[ERROR][TejGameUpdate] version file ended after %llu of %llu bytes\n",
                  static_cast<unsigned long long>(received), static_cast<unsigned long long>(length));
      return result::kGameUpdateTruncated;
    }
    received += uint64_t(n);
    // Fits even after a full read, because the buffer has kReadChunk + 1 bytes.
    x->buffer[n] = '\0';
    if (int32_t r = GameUpdateVersionFileParse(h, x->buffer, size_t(n)); r != 0) return r;
  }
  // Reached only once every announced byte has been parsed, so the hybrid choice is made on the
  // complete package list.
  return GameUpdateVersionFileParseTerm(h);
}

// freeFunc is a separate argument because the context that stores it is among the blocks freed
// here. After a partly failed allocation the function is also called with null pointers.
void releaseBlocks(TejGameUpdateHandleInternal* h, TejGameUpdateFreeFunc freeFunc) {
  if (h->http != nullptr) {
    // The credentials are erased before the block goes back to the caller's allocator.
    wipe(h->http->proxyUser, sizeof h->http->proxyUser);
    wipe(h->http->proxyPassword, sizeof h->http->proxyPassword);
  }
  freeFunc(h->parse);
  freeFunc(h->http);
  freeFunc(h->context);
  h->context = nullptr;
  h->http = nullptr;
  h->parse = nullptr;
}

// Zeroing gives the state kStateNone, empty texts and an empty package list from the start.
void* allocZeroed(TejGameUpdateAllocFunc allocFunc, size_t size) {
  void* p = allocFunc(size);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

}  // namespace

int32_t GameUpdateGetHmacSha256Str(const uint8_t* key, size_t keyLength, const char* environment, const char* titleId,
                                   char* out, size_t outSize) {
  // 32 digest bytes become 64 hex digits plus the terminator, hence the minimum of 65.
  if (key == nullptr || environment == nullptr || titleId == nullptr || out == nullptr || outSize < 65) {
    return result::kGameUpdateInvalidArgument;
  }
  char text[17 + 1 + 30];
  // The precisions cap the text at 16 + 1 + 29 = 46 characters, which fits the 48-byte buffer, so
  // n is also the true length to hash.
  const int n = std::snprintf(text, sizeof text, "%.16s_%.29s", environment, titleId);
  uint8_t digest[32];
  if (int32_t r = tejHmacSha256Digest(key, keyLength, text, size_t(n), digest); r != 0) return r;
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < 32; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  out[64] = '\0';
  return 0;
}

// The length selects the form, and only forms allowed in the mask are tried: 4 characters for
// "1.05", 5 for "01.05", 7 for "01.0512". The outputs are written only after every character has
// been checked.
int32_t GameUpdateParseVersionStr(const char* text, uint16_t* major, uint16_t* minor, uint32_t forms) {
  if (text == nullptr || major == nullptr || minor == nullptr) return result::kGameUpdateInvalidArgument;
  const size_t len = std::strlen(text);
  uint32_t form = 0;
  if (len == 5 && (forms & kTejGameUpdateVersionForm5)) form = kTejGameUpdateVersionForm5;
  if (len == 7 && (forms & kTejGameUpdateVersionForm7)) form = kTejGameUpdateVersionForm7;
  if (len == 4 && (forms & kTejGameUpdateVersionForm4)) form = kTejGameUpdateVersionForm4;
  if (form == 0) return result::kGameUpdateInvalidArgument;
  auto digit = [&](size_t i) { return text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1; };
  for (size_t i = 0; i < len; ++i) {
    // The point stands at index 1 in the 4-character form and at index 2 in the other two.
    const bool dot = (form == kTejGameUpdateVersionForm4) ? i == 1 : i == 2;
    if (dot ? text[i] != '.' : digit(i) < 0) return result::kGameUpdateInvalidArgument;
  }
  size_t pos = 0;
  if (form == kTejGameUpdateVersionForm4) {
    *major = uint16_t(digit(0));
    pos = 2;
  } else {
    *major = uint16_t(10 * digit(0) + digit(1));
    pos = 3;
  }
  uint32_t m = uint32_t(10 * digit(pos) + digit(pos + 1));
  // When the 7-character form is allowed, every minor is brought to four digits so that the forms
  // compare with each other: "01.05" gives 500 and "01.0512" gives 512. With only the 5-character
  // form allowed, "01.05" gives 5. The largest value, 9999, fits 16 bits.
  if (forms & kTejGameUpdateVersionForm7) {
    m *= 100;
    if (form == kTejGameUpdateVersionForm7) m += uint32_t(10 * digit(pos + 2) + digit(pos + 3));
  }
  *minor = uint16_t(m);
  return 0;
}

namespace {

// Steps shared by the check and the offline reader: the three blocks, the caller's
// values and the mutex. On failure nothing is left allocated.
int32_t initBlocks(const TejGameUpdateInitParamInternal* param, TejGameUpdateHandleInternal* handle) {
  if (param == nullptr || handle == nullptr) return result::kGameUpdateInvalidArgument;
  // Cleared before anything can fail, so that a handle whose set-up failed has a null context,
  // which the other entry points report.
  handle->context = nullptr;
  handle->http = nullptr;
  handle->parse = nullptr;
  if (param->allocFunc == nullptr || param->freeFunc == nullptr) return result::kGameUpdateInvalidArgument;
  handle->context = static_cast<TejGameUpdateContext*>(allocZeroed(param->allocFunc, sizeof(TejGameUpdateContext)));
  handle->http = static_cast<TejGameUpdateHttp*>(allocZeroed(param->allocFunc, sizeof(TejGameUpdateHttp)));
  handle->parse = static_cast<TejGameUpdateParse*>(allocZeroed(param->allocFunc, sizeof(TejGameUpdateParse)));
  if (handle->context == nullptr || handle->http == nullptr || handle->parse == nullptr) {
    releaseBlocks(handle, param->freeFunc);
    return result::kGameUpdateNoMemory;
  }
  TejGameUpdateContext* c = handle->context;
  c->allocFunc = param->allocFunc;
  c->freeFunc = param->freeFunc;
  int32_t r = 0;
  if (param->reserved != 0) r = result::kGameUpdateInvalidArgument;
  if (r == 0) {
    // The second title id, if given, is used for the request path only; the context keeps the
    // first as titleId.
    copyText(c->urlTitleId, param->titleId2[0] != '\0' ? param->titleId2 : param->titleId);
    std::memcpy(c->titleId, param->titleId, sizeof c->titleId);
    c->titleId[12] = '\0';
    std::memcpy(c->contentId, param->contentId, sizeof c->contentId);
    c->contentId[47] = '\0';
    c->systemVersion = param->systemVersion;
    c->userData = param->userData;
    char version[6];
    std::memcpy(version, param->appVersion, sizeof version);
    version[5] = '\0';
    // An empty version is allowed and leaves installed at 0. A non-empty one must have the form
    // "NN.NN", otherwise the set-up fails.
    if (version[0] != '\0') {
      r = GameUpdateParseVersionStr(version, &c->installed.major, &c->installed.minor, kTejGameUpdateVersionForm5);
    }
  }
  // The last step that can fail. Up to here releasing the blocks is enough, while after it
  // undoBlocks must destroy the mutex as well.
  if (r == 0) r = tejNetPthreadMutexInit(&c->mutex, "TejGameUpdate");
  if (r != 0) {
    releaseBlocks(handle, param->freeFunc);
    return r;
  }
  GameUpdateHttpInit(handle);
  return 0;
}

void undoBlocks(TejGameUpdateHandleInternal* handle) {
  TejGameUpdateContext* c = handle->context;
  // The mutex lies inside the context, so it is destroyed before that block is freed.
  tejNetPthreadMutexDestroy(&c->mutex);
  releaseBlocks(handle, c->freeFunc);
}

// Fills the result from the context after the version file was read.
void fillResult(TejGameUpdateContext* c, TejGameUpdateResultInternal* out) {
  tejNetPthreadMutexLock(&c->mutex);
  copyText(out->tagName, c->tagName);
  out->flags = c->flags;
  // The system requirement comes first: if it is not met, the status says so and no latest version
  // is written, even though packages were found.
  if (c->requiredSystemVersion > c->systemVersion) {
    out->status = kTejGameUpdateStatusNeedSystem;
    out->requiredSystemVersion = c->requiredSystemVersion;
  } else if (c->latest.key() == 0) {
    out->status = kTejGameUpdateStatusNone;
  } else {
    out->status = kTejGameUpdateStatusAvailable;
    std::snprintf(out->latestVersion, sizeof out->latestVersion, "%02u.%02u", unsigned(c->latest.major % 100),
                  unsigned(c->latest.minor % 100));
    out->requiredSystemVersion = c->requiredSystemVersion;
    uint32_t count = 0;
    const PackageRecord* last = nullptr;
    // Counts the nodes and keeps the last one. As the list is ascending, title and change
    // information come from the newest package.
    for (const PackageRecord* n = c->packages; n != nullptr; n = n->next, ++count) last = n;
    out->packageCount = count;
    if (last != nullptr) {
      copyText(out->titleName, last->titleName);
      copyText(out->changeInfoUrl, last->changeInfoUrl);
    }
  }
  tejNetPthreadMutexUnlock(&c->mutex);
}

}  // namespace

// On success the handle is ready for one run. Each failure undoes just the steps already taken,
// from the innermost outwards, and leaves a handle with a null context.
int32_t tejGameUpdateInitInternal(const TejGameUpdateInitParamInternal* param, TejGameUpdateHandleInternal* handle) {
  int32_t r = initBlocks(param, handle);
  if (r != 0) return r;
  if (r = GameUpdateHttpCreateTemplate(handle); r == 0) {
    if (r = GameUpdateHttpPrepareTransaction(handle); r == 0) {
      if (r = GameUpdateVersionFileParseInit(handle); r == 0) {
        handle->context->state = kStateReady;
        handle->context->abortPending = false;
        return 0;
      }
      GameUpdateHttpTerminateTransaction(handle);
    }
    GameUpdateHttpDeleteTemplate(handle);
  }
  undoBlocks(handle);
  return r;
}

// Sets up the same blocks and parser without any network step, for text supplied by the caller.
// Open is followed by any number of feeds and one finish. The language is passed in instead of
// being read from the registry.
int32_t GameUpdateReaderOpen(const TejGameUpdateInitParamInternal* param, int32_t language,
                             TejGameUpdateHandleInternal* handle) {
  int32_t r = initBlocks(param, handle);
  if (r != 0) return r;
  if (r = parseInit(handle, language); r != 0) {
    undoBlocks(handle);
    return r;
  }
  handle->context->state = kStateReady;
  handle->context->abortPending = false;
  return 0;
}

int32_t GameUpdateReaderFeed(TejGameUpdateHandleInternal* handle, const char* data, size_t length) {
  // Feeding is possible only before GameUpdateReaderFinish, which moves the state to Done.
  if (handle == nullptr || handle->context == nullptr || handle->context->state != kStateReady) {
    return result::kGameUpdateInvalidArgument;
  }
  return GameUpdateVersionFileParse(handle, data, length);
}

// The result is filled only if the closing step succeeds. The handle is finished either way, so a
// second call is refused.
int32_t GameUpdateReaderFinish(TejGameUpdateHandleInternal* handle, TejGameUpdateResultInternal* out) {
  if (handle == nullptr || out == nullptr || handle->context == nullptr || handle->context->state != kStateReady) {
    return result::kGameUpdateInvalidArgument;
  }
  int32_t r = GameUpdateVersionFileParseTerm(handle);
  if (r == 0) fillResult(handle->context, out);
  handle->context->state = kStateDone;
  return r;
}

// Performs the check once per handle. The mutex is held only to change the state and not during
// the exchange, otherwise abort and terminate would have to wait for the network.
int32_t tejGameUpdateRunInternal(TejGameUpdateHandleInternal* handle, TejGameUpdateResultInternal* out) {
  if (handle == nullptr || out == nullptr) return result::kGameUpdateInvalidArgument;
  TejGameUpdateContext* c = handle->context;
  if (c == nullptr) return result::kGameUpdateNoContext;
  tejNetPthreadMutexLock(&c->mutex);
  const int32_t state = c->state;
  if (state == kStateRunning || state == kStateAborted || state == kStateDone || state == kStateNone) {
    tejNetPthreadMutexUnlock(&c->mutex);
    // A repeated call after the end returns 0 and leaves out untouched.
    if (state == kStateDone) return 0;
    return state == kStateNone ? result::kGameUpdateNotInitialized : result::kGameUpdateBusy;
  }
  // An abort that arrived before the run is honoured here. Going straight to Done lets a later
  // terminate proceed without waiting.
  if (c->abortPending) {
    c->state = kStateDone;
    tejNetPthreadMutexUnlock(&c->mutex);
    return result::kGameUpdateAborted;
  }
  c->state = kStateRunning;
  tejNetPthreadMutexUnlock(&c->mutex);

  int32_t r = 0;
  int32_t testPatch = 0;
  // With this registry setting on, the server is not contacted: the result reports version 00.00
  // as available and the package list stays empty.
  if (tejNetRegMgrGetQzTestPatch(&testPatch) == 0 && testPatch != 0) {
    out->status = kTejGameUpdateStatusAvailable;
    copyText(out->latestVersion, "00.00");
    out->flags = kTejGameUpdateFlagAbsentOrMandatory | kTejGameUpdateFlagTestPatch;
  } else if (r = GameUpdateHttpRunTransaction(handle); r == 0) {
    fillResult(c, out);
  }

  tejNetPthreadMutexLock(&c->mutex);
  // Read under the lock together with the change to Done, so an abort is either seen here or finds
  // the run finished. It takes precedence over r, which after an abort may be just the error of
  // the broken-off request.
  const bool aborted = c->state == kStateAborted;
  c->state = kStateDone;
  tejNetPthreadMutexUnlock(&c->mutex);
  return aborted ? result::kGameUpdateAborted : r;
}

// Packages are numbered from 0 in ascending version order, and can be read only once the handle
// has reached Done.
int32_t tejGameUpdateGetPkgInfoInternal(TejGameUpdateHandleInternal* handle, int32_t index, TejGameUpdatePkgInfo* out) {
  if (handle == nullptr || out == nullptr) return result::kGameUpdateInvalidArgument;
  TejGameUpdateContext* c = handle->context;
  if (c == nullptr) return result::kGameUpdateNoContext;
  tejNetPthreadMutexLock(&c->mutex);
  int32_t r = 0;
  if (c->state == kStateNone) {
    r = result::kGameUpdateNotInitialized;
  } else if (c->state != kStateDone || index < 0) {
    r = result::kGameUpdateNoResult;
  } else {
    const PackageRecord* n = c->packages;
    for (int32_t i = 0; n != nullptr && i < index; ++i) n = n->next;
    // An index past the end gives the same code as a negative one.
    if (n == nullptr) {
      r = result::kGameUpdateNoResult;
    } else {
      out->size = n->size;
      std::memcpy(out->digest, n->digest, sizeof out->digest);
      copyText(out->manifestUrl, n->manifestUrl);
      out->type = n->type;
    }
  }
  tejNetPthreadMutexUnlock(&c->mutex);
  return r;
}

int32_t tejGameUpdateAbortInternal(TejGameUpdateHandleInternal* handle) {
  if (handle == nullptr) return result::kGameUpdateInvalidArgument;
  TejGameUpdateContext* c = handle->context;
  if (c == nullptr) return result::kGameUpdateNoContext;
  tejNetPthreadMutexLock(&c->mutex);
  if (c->state == kStateRunning) {
    // Stopping the request and marking the state happen under one lock, so the run cannot reach
    // Done in between. The state tells the run to report the abort.
    GameUpdateHttpAbortTransaction(handle);
    c->state = kStateAborted;
  } else if (c->state == kStateReady) {
    // No request is in progress yet, so the wish is only noted for the coming run. In the
    // remaining states the call changes nothing and still returns 0.
    c->abortPending = true;
  }
  tejNetPthreadMutexUnlock(&c->mutex);
  return 0;
}

// Stops a run if there is one, waits for it to end, and then releases everything. Afterwards the
// context pointer is null, so another call reports kGameUpdateNoContext.
int32_t tejGameUpdateTermInternal(TejGameUpdateHandleInternal* handle) {
  if (handle == nullptr) return result::kGameUpdateInvalidArgument;
  TejGameUpdateContext* c = handle->context;
  if (c == nullptr) return result::kGameUpdateNoContext;
  tejNetPthreadMutexLock(&c->mutex);
  if (c->state == kStateNone) {
    tejNetPthreadMutexUnlock(&c->mutex);
    return result::kGameUpdateNotInitialized;
  }
  if (c->state == kStateRunning) {
    GameUpdateHttpAbortTransaction(handle);
    c->state = kStateAborted;
  }
  // A run on another thread ends by setting the final state; it is polled.
  while (c->state == kStateAborted) {
    // The lock must be given up while waiting, because the running thread needs it to set the
    // state to Done; holding it would make both wait for ever.
    tejNetPthreadMutexUnlock(&c->mutex);
    ::usleep(100 * 1000);
    tejNetPthreadMutexLock(&c->mutex);
  }
  // Packages go first, as they need the context's freeFunc. Request and connection follow, and
  // then the template and the layers below it.
  freePackages(c);
  GameUpdateHttpTerminateTransaction(handle);
  GameUpdateHttpDeleteTemplate(handle);
  c->state = kStateNone;
  tejNetPthreadMutexUnlock(&c->mutex);
  // The mutex is unlocked before it is destroyed, and destroyed before its memory is freed. The
  // blocks are released whatever this call returns.
  const int32_t r = tejNetPthreadMutexDestroy(&c->mutex);
  releaseBlocks(handle, c->freeFunc);
  return r;
}
