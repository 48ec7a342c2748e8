// Handshakes against `openssl s_server` on loopback: one table of certificate cases with
// their expected code and verification bits, the verify callback, client certificates,
// protocol versions, a peer that leaves mid-handshake and 16 KiB records; against a Python
// peer, sessions one after the other on one connection.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "host/peers.h"
#include "net/net.h"
#include "testing/holder.h"
#include "tls/ca_list.h"
#include "tls/ssl.h"
#include "tls_peer.h"

using namespace tlstest;
using oxa::certgen::CertSpec;
using oxa::certgen::makeCert;

namespace {

// Both sides default to this name: leafSpec(kName) puts it in the certificate and ClientSetup asks
// for it. A name case changes one of the two and leaves the other alone.
constexpr const char* kName = "www.example.test";
constexpr int kRoot = 0;  // issuer 1, bit 0x01 of the CA list

// The three values come from two calls and may differ. A wrong host name gives the specific code
// in connect, the general TEJ_SSL_ERROR_VERIFY in lastError and the reason in bits; an accepting
// callback gives 0 in connect while the bits stay set.
struct Outcome {
  int32_t connect = 0;
  int32_t lastError = 0;
  uint32_t bits = 0;
};

// What handshake() sets on the connection before it connects. A field left at zero or null means
// its setter is not called at all, so the connection keeps its defaults. The cases use designated
// initializers, so the fields must be named in the order declared here.
struct ClientSetup {
  const char* serverName = kName;
  uint32_t enable = 0;
  uint32_t disable = 0;
  uint32_t enableInternal = 0;
  TejSslVerifyCallback callback = nullptr;
  void* userArg = nullptr;
  int32_t version = 0;
};

// Every test gets its own TLS context, so roots or a client identity loaded by one test cannot
// reach the next. Within one test the context is shared, so loops that load an identity have to
// unload it themselves.
class TlsHandshake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hostRoot(); }
  void SetUp() override {
    ctx_ = tejSslInit(0x80000);
    ASSERT_GT(ctx_, 0);
  }
  // The context must end with 0. The sockets in sockets_ are not closed here; a test that kept a
  // connection deletes it and calls TearDownSockets() before it returns.
  void TearDown() override { EXPECT_EQ(tejSslTerm(ctx_), 0); }

  // One handshake with a blocking socket against a server on port.
  Outcome handshake(int port, const ClientSetup& setup, int32_t* connOut = nullptr) {
    Outcome out;
    const int s = connectLoopback(port);
    EXPECT_GE(s, 0);
    const int32_t conn = tejSslCreateSslConnection(ctx_, s, setup.serverName);
    EXPECT_GT(conn, 0);
    // All settings go in between creating the connection and connecting, since the handshake is
    // what they are meant to change.
    if (setup.enable) {
      EXPECT_EQ(tejSslEnableOption(conn, setup.enable), 0);
    }
    if (setup.disable) {
      EXPECT_EQ(tejSslDisableOption(conn, setup.disable), 0);
    }
    if (setup.enableInternal) {
      EXPECT_EQ(tejSslEnableOptionInternal(conn, setup.enableInternal), 0);
    }
    if (setup.callback) {
      EXPECT_EQ(tejSslSetVerifyCallback(conn, setup.callback, setup.userArg), 0);
    }
    if (setup.version) {
      EXPECT_EQ(tejSslSetSslVersion(conn, setup.version), 0);
    }
    out.connect = tejSslConnect(conn);
    // Read straight after the connect and before any close, so that the error and the bits
    // describe the handshake and nothing later.
    EXPECT_EQ(tejSslGetSslError(conn, &out.lastError, &out.bits), 0);
    // A caller that passes connOut takes the connection over still open, even when the handshake
    // failed. It must delete the connection and then call TearDownSockets(); the lines below are
    // skipped for it.
    if (connOut) {
      *connOut = conn;
      sockets_.push_back(s);
      return out;
    }
    // A session the peer ended with a fatal alert says so again at close.
    EXPECT_EQ(tejSslClose(conn), out.connect == TEJ_SSL_ERROR_FATAL_ALERT ? TEJ_SSL_ERROR_FATAL_ALERT : 0);
    // The connection goes before the socket it was created on.
    tejSslDeleteSslConnection(conn);
    tejNetSocketClose(s);
    return out;
  }

  // Despite its name this is no gtest hook, so tests call it themselves, after deleting the
  // connection. Clearing the list matters in tests that loop: a second call would otherwise close
  // descriptor numbers that may by then belong to something else.
  void TearDownSockets() {
    for (int s : sockets_) tejNetSocketClose(s);
    sockets_.clear();
  }

  int32_t ctx_ = 0;
  // Sockets of connections that outlive handshake(). The newest is at the back, which is how tests
  // get at the socket under the connection they were just given.
  std::vector<int> sockets_;
};

// What one server presents. The leaf and the chain certificates belong to whoever called the maker
// and are released with X509_free; the key is borrowed from a shared one and must not be freed.
struct ChainFiles {
  X509* leaf = nullptr;
  EVP_PKEY* key = nullptr;
  // Intermediates only, the leaf's own issuer first and the one nearest the root last. Empty when
  // the root signed the leaf directly.
  std::vector<X509*> chain;
  std::vector<std::string> serverArgs;
};

// Replaces both name lists of the leaf spec. With both lists empty the certificate has no
// subjectAltName, which is what the common name cases need.
CertSpec named(const std::string& cn, std::vector<std::string> dns, std::vector<std::string> ips = {}) {
  CertSpec spec = leafSpec(cn);
  spec.dnsNames = std::move(dns);
  spec.ipAddresses = std::move(ips);
  return spec;
}

CertSpec withUsage(const std::string& extendedKeyUsage) {
  CertSpec spec = leafSpec(kName);
  spec.extendedKeyUsage = extendedKeyUsage;
  return spec;
}

// Signs the leaf directly with the first root. The chain stays empty, so the server sends the leaf
// alone and the client has to find the root in its own list. Without a key argument the shared RSA
// key is used.
ChainFiles underRoot(const CertSpec& spec, EVP_PKEY* key = nullptr) {
  ChainFiles f;
  f.key = key ? key : rsaKey();
  f.leaf = makeCert(spec, f.key, listRoot(kRoot), listRootKey(kRoot));
  return f;
}

// A 1024-bit RSA key, below the strength the verifier asks of every key in a chain.
EVP_PKEY* weakKey() {
  // Static, so the slow key generation happens once and the leaf case and the intermediate case
  // share the result.
  static EVP_PKEY* key = oxa::certgen::newKey(1024);
  return key;
}

// The first root of the CA list whose key is below that strength (the list's shortest
// places hold 1024-bit roots); -1 when there is none.
int weakListRoot() {
  for (int i = 0; i < TEJ_SSL_CA_CERT_COUNT; ++i) {
    if (EVP_PKEY_get_bits(listRootKey(i)) < 2048) return i;
  }
  return -1;
}

// Builds the chain from the root downwards, each round signing with what the round before made.
// With depth 2 and pathLength 0, intermediate 0 is signed by the root and allows no CA below it,
// intermediate 1 is signed by 0 and breaks that limit, and the leaf is signed by 1.
ChainFiles throughIntermediate(bool intermediateIsCa, long pathLength, int depth, EVP_PKEY* interKey = nullptr) {
  ChainFiles f;
  X509* issuer = listRoot(kRoot);
  EVP_PKEY* issuerKey = listRootKey(kRoot);
  if (interKey == nullptr) interKey = rsaKey();
  for (int i = 0; i < depth; ++i) {
    CertSpec inter = leafSpec("OXA Test Intermediate " + std::to_string(i));
    inter.dnsNames.clear();
    inter.ca = intermediateIsCa;
    // Only the topmost intermediate carries the limit under test; -1 leaves the others without
    // one.
    inter.pathLength = i == 0 ? pathLength : -1;
    inter.keyUsage = KU_KEY_CERT_SIGN | KU_CRL_SIGN | KU_DIGITAL_SIGNATURE;
    X509* cert = makeCert(inter, interKey, issuer, issuerKey);
    // Certificates are made from the root down but sent from the leaf up, so each new one goes to
    // the front. For depth 2 the chain ends up as intermediate 1, then intermediate 0.
    f.chain.insert(f.chain.begin(), cert);
    issuer = cert;
    // All intermediates share one key, so a weak interKey makes every one of them weak, while the
    // leaf below still gets the normal RSA key.
    issuerKey = interKey;
  }
  f.key = rsaKey();
  f.leaf = makeCert(leafSpec(kName), f.key, issuer, issuerKey);
  return f;
}

// The server at security level 0, so that it serves weak keys and hashes at all.
ChainFiles anyStrength(ChainFiles f) {
  // OpenSSL's usual security level can refuse to load such certificates, and then the server would
  // fail instead of the client's check. This assignment replaces any arguments already in f.
  f.serverArgs = {"-cipher", "DEFAULT:@SECLEVEL=0"};
  return f;
}

// One row of the table. make is a function rather than finished certificates, so they are built
// only when the row runs; expect is the result of the connect and bits the verification bits
// reported after it.
struct Case {
  const char* name;
  std::function<ChainFiles()> make;
  ClientSetup client;
  int32_t expect;
  uint32_t bits;
};

// Hands the error bits back as a positive number. The table shows that this accepts the peer: the
// connect returns 0 and the bits are still reported.
int32_t acceptAll(int32_t, uint32_t verifyErr, TejSslData**, int32_t, void*) {
  return static_cast<int32_t>(verifyErr);
}

int32_t acceptSilently(int32_t, uint32_t, TejSslData**, int32_t, void*) { return 0; }

// A positive result that is none of the error bits.
int32_t acceptUnnamed(int32_t, uint32_t, TejSslData**, int32_t, void*) { return 0x40000000; }

// A negative result rejects, and the connect returns that same number. It does so even for a valid
// chain, where the reported bits stay 0.
int32_t rejectAll(int32_t, uint32_t, TejSslData**, int32_t, void*) { return -1; }

int32_t rejectWithIssuerCode(int32_t, uint32_t, TejSslData**, int32_t, void*) { return TEJ_SSL_ERROR_VERIFY_ISSUER; }

// Filled in by countCalls through the callback's user argument, so the object must live until the
// handshake has returned.
struct CallbackSeen {
  int calls = 0;
  int32_t entries = 0;
  uint32_t bits = 0;
};

// Records what the callback was given and then answers as acceptAll does. An empty certificate
// entry gives -2, which turns into a failed connect that the test notices.
int32_t countCalls(int32_t, uint32_t verifyErr, TejSslData** certs, int32_t n, void* arg) {
  auto* seen = static_cast<CallbackSeen*>(arg);
  ++seen->calls;
  seen->entries = n;
  seen->bits = verifyErr;
  for (int32_t i = 0; i < n; ++i) {
    if (certs[i] == nullptr || certs[i]->ptr == nullptr || certs[i]->size == 0) return -2;
  }
  return static_cast<int32_t>(verifyErr);
}

// A time n days from now in seconds, negative for the past: days(-1) is now minus 86400. The LL
// keeps the product in 64 bits.
int64_t days(int n) { return oxa::certgen::now() + n * 86400LL; }

// The table of certificate cases. Where several bits are set, the connect result names one of
// them: an untrusted root with a wrong name reports both bits, but the code is the host name one.
// Problems without a code of their own, such as a weak key or a wrong key usage, give
// TEJ_SSL_ERROR_VERIFY with the OTHER bit.
std::vector<Case> certificateCases() {
  const uint32_t dates = TEJ_SSL_VERIFY_NOT_AFTER | TEJ_SSL_VERIFY_NOT_BEFORE;
  auto expired = [] {
    CertSpec s = leafSpec(kName);
    // The period lies wholly in the past, so only the end date fails. That is why switching off
    // the not-after check alone is enough to accept it.
    s.notBefore = days(-30);
    s.notAfter = days(-1);
    return underRoot(s);
  };
  auto notYetValid = [] {
    CertSpec s = leafSpec(kName);
    // The mirror case: the start date is tomorrow, so only the not-before check can fail.
    s.notBefore = days(1);
    s.notAfter = days(30);
    return underRoot(s);
  };
  auto selfSigned = [] {
    ChainFiles f;
    f.key = rsaKey();
    // With no issuer and no issuer key the certificate is signed with its own key. Name and dates
    // are still good, which leaves the issuer as the only complaint.
    f.leaf = makeCert(leafSpec(kName), f.key, nullptr, nullptr);
    return f;
  };
  auto untrusted = [] {
    // Several rows use this maker, so the root and its key are built once and shared. The root is
    // not put in the chain, so the client never receives it and the rows expect the issuer bit
    // alone, although its key has only 1024 bits.
    static EVP_PKEY* rootKey = oxa::certgen::newKey(1024);
    static X509* root = [] {
      CertSpec r = leafSpec("OXA Untrusted Root");
      r.dnsNames.clear();
      r.ca = true;
      r.keyUsage = KU_KEY_CERT_SIGN;
      return makeCert(r, rootKey, nullptr, nullptr);
    }();
    ChainFiles f;
    f.key = rsaKey();
    f.leaf = makeCert(leafSpec(kName), f.key, root, rootKey);
    return f;
  };
  return {
      {"valid chain", [] { return underRoot(leafSpec(kName)); }, {}, 0, 0},
      {"valid chain through an intermediate", [] { return throughIntermediate(true, -1, 1); }, {}, 0, 0},
      {"intermediate that is not a CA", [] { return throughIntermediate(false, -1, 1); }, {}, TEJ_SSL_ERROR_VERIFY,
       TEJ_SSL_VERIFY_ERR_OTHER},
      {"intermediates beyond the path length", [] { return throughIntermediate(true, 0, 2); }, {},
       TEJ_SSL_ERROR_VERIFY, TEJ_SSL_VERIFY_ERR_OTHER},
      {"server name in upper case", [] { return underRoot(leafSpec(kName)); }, {.serverName = "WWW.Example.TEST"}, 0,
       0},
      {"wrong subjectAltName", [] { return underRoot(named("other.test", {"other.test"})); }, {},
       TEJ_SSL_ERROR_VERIFY_HOSTNAME, TEJ_SSL_VERIFY_ERR_HOSTNAME},
      {"subjectAltName without the name, common name matching",
       [] { return underRoot(named(kName, {"other.test"})); }, {}, TEJ_SSL_ERROR_VERIFY_HOSTNAME,
       TEJ_SSL_VERIFY_ERR_HOSTNAME},
      {"no subjectAltName, common name matching", [] { return underRoot(named(kName, {})); }, {}, 0, 0},
      {"wildcard over one label", [] { return underRoot(named("x", {"*.example.test"})); }, {}, 0, 0},
      {"wildcard over two labels", [] { return underRoot(named("x", {"*.test"})); },
       {.serverName = "example.test"}, TEJ_SSL_ERROR_VERIFY_HOSTNAME, TEJ_SSL_VERIFY_ERR_HOSTNAME},
      {"wildcard cannot span a dot", [] { return underRoot(named("x", {"*.example.test"})); },
       {.serverName = "a.www.example.test"}, TEJ_SSL_ERROR_VERIFY_HOSTNAME, TEJ_SSL_VERIFY_ERR_HOSTNAME},
      {"bare wildcard", [] { return underRoot(named("x", {"*"})); }, {}, TEJ_SSL_ERROR_VERIFY_HOSTNAME,
       TEJ_SSL_VERIFY_ERR_HOSTNAME},
      {"partial-label wildcard", [] { return underRoot(named("x", {"w*.example.test"})); }, {},
       TEJ_SSL_ERROR_VERIFY_HOSTNAME, TEJ_SSL_VERIFY_ERR_HOSTNAME},
      {"expired, dates checked by default", expired, {}, TEJ_SSL_ERROR_VERIFY_EXPIRED, TEJ_SSL_VERIFY_ERR_EXPIRED},
      {"expired, expiry switch off", expired, {.disable = TEJ_SSL_VERIFY_NOT_AFTER}, 0, 0},
      {"expired, both date switches off", expired, {.disable = dates}, 0, 0},
      {"not yet valid, dates checked by default", notYetValid, {}, TEJ_SSL_ERROR_VERIFY_NOT_YET_VALID,
       TEJ_SSL_VERIFY_ERR_NOT_YET_VALID},
      {"not yet valid, not-before switch off", notYetValid, {.disable = TEJ_SSL_VERIFY_NOT_BEFORE}, 0, 0},
      {"self-signed", selfSigned, {}, TEJ_SSL_ERROR_VERIFY_ISSUER, TEJ_SSL_VERIFY_ERR_ISSUER},
      {"self-signed, chain check off", selfSigned, {.disable = TEJ_SSL_VERIFY_CHAIN}, 0, 0},
      {"untrusted root", untrusted, {}, TEJ_SSL_ERROR_VERIFY_ISSUER, TEJ_SSL_VERIFY_ERR_ISSUER},
      {"untrusted root and wrong name", untrusted, {.serverName = "other.test"}, TEJ_SSL_ERROR_VERIFY_HOSTNAME,
       TEJ_SSL_VERIFY_ERR_HOSTNAME | TEJ_SSL_VERIFY_ERR_ISSUER},
      {"untrusted root, issuer check off", untrusted, {.disable = TEJ_SSL_VERIFY_ISSUER}, 0, 0},
      {"MD5 signature",
       [] {
         // Name, dates and issuer are all good, so the digest of the leaf's signature is the only
         // thing left to object to.
         CertSpec s = leafSpec(kName);
         s.digest = EVP_md5();
         return anyStrength(underRoot(s));
       },
       {}, TEJ_SSL_ERROR_VERIFY, TEJ_SSL_VERIFY_ERR_OTHER},
      {"SHA-1 signature",
       [] {
         CertSpec s = leafSpec(kName);
         s.digest = EVP_sha1();
         return anyStrength(underRoot(s));
       },
       {}, TEJ_SSL_ERROR_VERIFY, TEJ_SSL_VERIFY_ERR_OTHER},
      {"SHA-1 signature, issuer check off (nothing examined)",
       [] {
         // The same certificate as in the row before, but accepted with no bits at all: with the
         // issuer check off, the strength of the signature is not looked at either.
         CertSpec s = leafSpec(kName);
         s.digest = EVP_sha1();
         return anyStrength(underRoot(s));
       },
       {.disable = TEJ_SSL_VERIFY_ISSUER}, 0, 0},
      {"RSA-1024 leaf key", [] { return anyStrength(underRoot(leafSpec(kName), weakKey())); }, {},
       TEJ_SSL_ERROR_VERIFY, TEJ_SSL_VERIFY_ERR_OTHER},
      {"RSA-1024 intermediate key", [] { return anyStrength(throughIntermediate(true, -1, 1, weakKey())); }, {},
       TEJ_SSL_ERROR_VERIFY, TEJ_SSL_VERIFY_ERR_OTHER},
      {"RSA-1024 trusted root",
       [] {
         // Here the weak key is on the client's side, in a root from its own list. The leaf has a
         // normal key, so the row shows that finding the root in the list does not spare it the
         // strength check.
         const int weak = weakListRoot();
         ChainFiles f;
         f.key = rsaKey();
         f.leaf = makeCert(leafSpec(kName), f.key, listRoot(weak), listRootKey(weak));
         return anyStrength(f);
       },
       {}, TEJ_SSL_ERROR_VERIFY, TEJ_SSL_VERIFY_ERR_OTHER},
      {"extended key usage serverAuth", [] { return underRoot(withUsage("serverAuth")); }, {}, 0, 0},
      {"extended key usage serverAuth and clientAuth", [] { return underRoot(withUsage("serverAuth,clientAuth")); },
       {}, 0, 0},
      {"extended key usage clientAuth only", [] { return underRoot(withUsage("clientAuth")); }, {},
       TEJ_SSL_ERROR_VERIFY, TEJ_SSL_VERIFY_ERR_OTHER},
      {"extended key usage clientAuth only, chain check off", [] { return underRoot(withUsage("clientAuth")); },
       {.disable = TEJ_SSL_VERIFY_CHAIN}, 0, 0},
      {"IP literal, matching IP address name", [] { return underRoot(named("x", {kName}, {"127.0.0.1"})); },
       {.serverName = "127.0.0.1"}, 0, 0},
      {"IPv6 literal, matching IP address name", [] { return underRoot(named("x", {}, {"::1"})); },
       {.serverName = "::1"}, 0, 0},
      {"IP literal, other IP address name", [] { return underRoot(named("x", {}, {"127.0.0.2"})); },
       {.serverName = "127.0.0.1"}, TEJ_SSL_ERROR_VERIFY_HOSTNAME, TEJ_SSL_VERIFY_ERR_HOSTNAME},
      {"IP literal, DNS name spelling it", [] { return underRoot(named("x", {"127.0.0.1"})); },
       {.serverName = "127.0.0.1"}, TEJ_SSL_ERROR_VERIFY_HOSTNAME, TEJ_SSL_VERIFY_ERR_HOSTNAME},
      {"IP literal, wildcard DNS name over it", [] { return underRoot(named("x", {"*.0.0.1"})); },
       {.serverName = "127.0.0.1"}, TEJ_SSL_ERROR_VERIFY_HOSTNAME, TEJ_SSL_VERIFY_ERR_HOSTNAME},
      {"IP literal, no subjectAltName, common name equal", [] { return underRoot(named("127.0.0.1", {})); },
       {.serverName = "127.0.0.1"}, 0, 0},
      {"IP literal, no subjectAltName, other common name", [] { return underRoot(named("127.0.0.2", {})); },
       {.serverName = "127.0.0.1"}, TEJ_SSL_ERROR_VERIFY_HOSTNAME, TEJ_SSL_VERIFY_ERR_HOSTNAME},
      {"IP literal, IP address name elsewhere, common name equal",
       [] { return underRoot(named("127.0.0.1", {}, {"10.0.0.1"})); }, {.serverName = "127.0.0.1"},
       TEJ_SSL_ERROR_VERIFY_HOSTNAME, TEJ_SSL_VERIFY_ERR_HOSTNAME},
      {"host name, subjectAltName with an IP address only, common name matching",
       [] { return underRoot(named(kName, {}, {"127.0.0.1"})); }, {}, 0, 0},
      {"host name, subjectAltName with an IP address only, other common name",
       [] { return underRoot(named("other.test", {}, {"127.0.0.1"})); }, {}, TEJ_SSL_ERROR_VERIFY_HOSTNAME,
       TEJ_SSL_VERIFY_ERR_HOSTNAME},
      {"ECDSA leaf key",
       [] {
         CertSpec s = leafSpec(kName);
         // An EC key cannot encrypt a key for transport, so the leaf states signature and key
         // agreement instead, and that pair is accepted.
         s.keyUsage = KU_DIGITAL_SIGNATURE | KU_KEY_AGREEMENT;
         return underRoot(s, ecKey());
       },
       {}, 0, 0},
      {"digitalSignature-only leaf",
       [] {
         CertSpec s = leafSpec(kName);
         // Signature alone is refused for this RSA leaf. Together with the row above and the one
         // below, it fixes that a stated key usage has to include more than that, while a missing
         // one is accepted.
         s.keyUsage = KU_DIGITAL_SIGNATURE;
         return underRoot(s);
       },
       {}, TEJ_SSL_ERROR_VERIFY, TEJ_SSL_VERIFY_ERR_OTHER},
      {"leaf without key usage", [] {
         CertSpec s = leafSpec(kName);
         // -1 leaves the key usage extension out of the certificate, which differs from including
         // it with no bits set.
         s.keyUsage = -1;
         return underRoot(s);
       }, {}, 0, 0},
      {"callback returning the bits it was given", untrusted, {.callback = acceptAll}, 0,
       TEJ_SSL_VERIFY_ERR_ISSUER},
      {"callback returning 0 accepts whatever the bits", untrusted, {.callback = acceptSilently}, 0,
       TEJ_SSL_VERIFY_ERR_ISSUER},
      {"callback returning 0 over an untrusted root and a wrong name", untrusted,
       {.serverName = "other.test", .callback = acceptSilently}, 0,
       TEJ_SSL_VERIFY_ERR_HOSTNAME | TEJ_SSL_VERIFY_ERR_ISSUER},
      {"callback returning a value that names no bit", untrusted, {.callback = acceptUnnamed}, 0,
       TEJ_SSL_VERIFY_ERR_ISSUER},
      {"callback returning 0 over a SHA-1 signature",
       [] {
         // Shows that a callback can also accept a failure of strength: the connect gives 0 while
         // the OTHER bit is still reported.
         CertSpec s = leafSpec(kName);
         s.digest = EVP_sha1();
         return anyStrength(underRoot(s));
       },
       {.callback = acceptSilently}, 0, TEJ_SSL_VERIFY_ERR_OTHER},
      {"callback rejecting", [] { return underRoot(leafSpec(kName)); }, {.callback = rejectAll}, -1, 0},
      {"callback rejecting with its own code", untrusted, {.callback = rejectWithIssuerCode},
       TEJ_SSL_ERROR_VERIFY_ISSUER, TEJ_SSL_VERIFY_ERR_ISSUER},
  };
}

// Runs each row against a server of its own. Mismatches are recorded and the loop goes on; a
// missing leaf or a server that does not start ends the whole test.
TEST_F(TlsHandshake, CertificateCasesAgainstSServer) {
  int n = 0;
  for (const Case& c : certificateCases()) {
    SCOPED_TRACE(c.name);
    ChainFiles f = c.make();
    ASSERT_NE(f.leaf, nullptr);
    // The counter gives each row a directory of its own, so files of an earlier row, such as its
    // chain.pem, cannot be picked up by a later one.
    const std::string dir = writeServerFiles(scratch("case" + std::to_string(n++)), f.leaf, f.key, f.chain);
    std::vector<std::string> args = {"-cert", "cert.pem", "-key", "key.pem"};
    args.insert(args.end(), f.serverArgs.begin(), f.serverArgs.end());
    // Only rows with intermediates name the chain file; the others make the server send its leaf
    // alone.
    if (!f.chain.empty()) args.insert(args.end(), {"-cert_chain", "chain.pem"});
    SServer server;
    ASSERT_TRUE(server.start(dir, args));
    const Outcome out = handshake(server.port(), c.client);
    EXPECT_EQ(out.connect, c.expect) << std::hex << out.connect;
    EXPECT_EQ(out.bits, c.bits);
    // The stored error follows the bits and not the connect result. An accepted certificate with
    // bits set still leaves TEJ_SSL_ERROR_VERIFY here, while the callback that rejects a valid
    // chain with -1 leaves 0.
    EXPECT_EQ(out.lastError, c.bits ? TEJ_SSL_ERROR_VERIFY : 0);
    // The certificates belong to this row; the key is shared with other rows and stays.
    X509_free(f.leaf);
    for (X509* x : f.chain) X509_free(x);
  }
}

// Starts a server with a valid leaf under the first root, plus extra arguments.
std::string validServerDir(const std::string& name) {
  // Only the files are made here; the caller starts its own server on the returned directory.
  ChainFiles f = underRoot(leafSpec(kName));
  const std::string dir = writeServerFiles(scratch(name), f.leaf, f.key, {});
  X509_free(f.leaf);
  // The root is written as well because the tests with client certificates point the server at it:
  // the client's identity is signed by the same root.
  oxa::certgen::writeFile(dir + "/ca.pem", oxa::certgen::certPem(listRoot(kRoot)));
  return dir;
}

// The file names are relative, so the server has to be started in the directory that holds them.
std::vector<std::string> serverArgs(std::vector<std::string> extra) {
  std::vector<std::string> args = {"-cert", "cert.pem", "-key", "key.pem"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST_F(TlsHandshake, CallbackSeesExaminedCertificatesAndTheIssuer) {
  const std::string dir = validServerDir("callback");
  SServer server;
  ASSERT_TRUE(server.start(dir, serverArgs({})));
  CallbackSeen seen;
  const Outcome out = handshake(server.port(), {.callback = countCalls, .userArg = &seen});
  // A result of 0 also shows that every entry held data, since countCalls would have returned -2
  // otherwise.
  EXPECT_EQ(out.connect, 0);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.entries, 2);  // the server's certificate and the trusted root found for it
  EXPECT_EQ(seen.bits, 0u);
}

TEST_F(TlsHandshake, IssuerOneOnlySearchMissesOtherIssuers) {
  // A leaf under issuer 14's root: found in the whole list, not with the issuer-1 search.
  const int last = TEJ_SSL_CA_CERT_COUNT - 1;
  // Both rounds use the same kind of leaf and differ only in the option, so the change from 0 to
  // the issuer error comes from the narrower search. In the first round the option is 0 and
  // handshake() does not set it.
  for (bool issuerOneOnly : {false, true}) {
    SCOPED_TRACE(issuerOneOnly);
    X509* leaf = makeCert(leafSpec(kName), rsaKey(), listRoot(last), listRootKey(last));
    const std::string dir = writeServerFiles(scratch("issuer14"), leaf, rsaKey(), {});
    X509_free(leaf);
    SServer server;
    ASSERT_TRUE(server.start(dir, serverArgs({})));
    const Outcome out =
        handshake(server.port(), {.enableInternal = issuerOneOnly ? TEJ_SSL_VERIFY_ISSUER1_ONLY : 0u});
    EXPECT_EQ(out.connect, issuerOneOnly ? TEJ_SSL_ERROR_VERIFY_ISSUER : 0);
  }
}

TEST_F(TlsHandshake, ContextRootsAreTrustedBeforeTheList) {
  EVP_PKEY* rootKey = oxa::certgen::newKey(2048);
  // This root is in no list the client has, so without the load below the connect would end like
  // the untrusted root row. Its key has 2048 bits to pass the strength check.
  CertSpec r = leafSpec("OXA Context Root");
  r.dnsNames.clear();
  r.ca = true;
  r.keyUsage = KU_KEY_CERT_SIGN;
  X509* root = makeCert(r, rootKey, nullptr, nullptr);
  X509* leaf = makeCert(leafSpec(kName), rsaKey(), root, rootKey);
  const std::string dir = writeServerFiles(scratch("ctxroot"), leaf, rsaKey(), {});
  std::string pem = oxa::certgen::certPem(root);
  // The record only points into pem, so the string must stay alive and unchanged through the load
  // call.
  TejSslData record{reinterpret_cast<uint8_t*>(pem.data()), static_cast<uint32_t>(pem.size())};
  TejSslData* list[] = {&record};
  // Loads one root and no client identity; the two null arguments are the places of the
  // certificate and the key.
  ASSERT_EQ(tejSslLoadCert(ctx_, 1, list, nullptr, nullptr), 0);
  SServer server;
  ASSERT_TRUE(server.start(dir, serverArgs({})));
  EXPECT_EQ(handshake(server.port(), {}).connect, 0);
  // Unlike the shared test keys, this root key was made here and is freed here.
  X509_free(leaf);
  X509_free(root);
  EVP_PKEY_free(rootKey);
}

// The client's identity: a leaf under the same root as the servers', as PEM texts.
struct ClientIdentity {
  std::string cert;
  std::string key;
  ClientIdentity() {
    X509* leaf = makeCert(leafSpec("client.example.test"), rsaKey(), listRoot(kRoot), listRootKey(kRoot));
    cert = oxa::certgen::certPem(leaf);
    key = oxa::certgen::keyPem(rsaKey());
    X509_free(leaf);
  }
  // Loads the certificate and key without any roots. The records point into this object's own
  // strings, so it must outlive the call.
  int32_t loadInto(int32_t ctx) {
    TejSslData c{reinterpret_cast<uint8_t*>(cert.data()), static_cast<uint32_t>(cert.size())};
    TejSslData k{reinterpret_cast<uint8_t*>(key.data()), static_cast<uint32_t>(key.size())};
    return tejSslLoadCert(ctx, 0, nullptr, &c, &k);
  }
};

TEST_F(TlsHandshake, ClientCertificateGivenAndMissing) {
  const std::string dir = validServerDir("client");
  ClientIdentity identity;
  // The two versions report a missing certificate at different times, so the steps after the
  // handshake have to handle both.
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    for (bool given : {true, false}) {
      SCOPED_TRACE(std::string(version) + (given ? " given" : " missing"));
      if (given) {
        ASSERT_EQ(identity.loadInto(ctx_), 0);
      } else {
        // The round before has loaded the identity into the same context, so it has to be taken
        // out again for the missing case.
        ASSERT_EQ(tejSslUnloadCert(ctx_), 0);
      }
      SServer server;
      // -Verify with a capital V makes the server insist on a client certificate; the lower-case
      // option would only ask for one.
      ASSERT_TRUE(server.start(dir, serverArgs({"-Verify", "1", "-CAfile", "ca.pem", version})));
      int32_t conn = 0;
      const Outcome out = handshake(server.port(), {}, &conn);
      // TLS 1.3 finishes the client's side before the server judges its certificate.
      int32_t result = out.connect;
      // A refusal that the connect could not show yet turns up on the next read, so something is
      // sent and an answer awaited. Received data is turned into 0, which then fails the check
      // below. With TLS 1.2 the connect itself already carries the alert.
      if (result == 0 && !given) {
        const char request[] = "ping\n";
        tejSslSend(conn, request, sizeof request - 1);
        char buf[64];
        result = tejSslRecv(conn, buf, sizeof buf);
        if (result == 0) result = TEJ_SSL_ERROR_FATAL_ALERT;  // closed without an alert
        if (result > 0) result = 0;
      }
      if (given) {
        EXPECT_EQ(out.connect, 0) << server.output();
      } else {
        EXPECT_EQ(result, TEJ_SSL_ERROR_FATAL_ALERT) << std::hex << result;
      }
      tejSslDeleteSslConnection(conn);
      TearDownSockets();
      if (given) {
        server.output();
      }
    }
  }
}

// One line of the peer's, then its close_notify (a result of 0); the line, or what came
// before a failure.
std::string lineBeforeClose(int32_t conn) {
  std::string got;
  char buf[128];
  for (;;) {
    const int32_t n = tejSslRecv(conn, buf, sizeof buf);
    if (n <= 0) {
      // A failure is recorded without stopping, and the text so far is returned, so the caller's
      // comparison also shows how far the peer got.
      EXPECT_EQ(n, 0) << std::hex << n;
      return got;
    }
    got.append(buf, static_cast<size_t>(n));
  }
}

// A connection closed and connected again on its socket starts a new session with the
// client identity the context holds by then, though the first session found none.
TEST_F(TlsHandshake, IdentityLoadedBetweenSessionsGoesWithTheNext) {
  const std::string dir = validServerDir("rewrap");
  ClientIdentity identity;
  for (const char* version : {"1.2", "1.3"}) {
    SCOPED_TRACE(std::string("TLS ") + version);
    // Needed for the second version: the first round leaves the identity loaded, and the first
    // session of this round must find none.
    ASSERT_EQ(tejSslUnloadCert(ctx_), 0);
    host::peers::Spawn how;
    how.argv = {"/usr/bin/python3", std::string(OXA_SOURCE_DIR) + "/tls/tests/rewrap_peer.py", "--cert",
                dir + "/cert.pem", "--key", dir + "/key.pem", "--ca", dir + "/ca.pem", "--tls", version};
    std::string portLine;
    // The peer prints the port it listens on as its first line, so once that line is here the
    // connect below can succeed.
    pid_t peer = host::peers::startForFirstLine(how, &portLine);
    ASSERT_GT(peer, 0);
    // Stops the peer when an ASSERT leaves the test early. It holds a reference to peer, not a
    // copy, so setting peer to -1 later switches it off.
    struct PeerEnd {
      pid_t& pid;
      ~PeerEnd() {
        if (pid > 0) host::peers::stop(pid);
      }
    } peerEnd{peer};
    const int s = connectLoopback(std::atoi(portLine.c_str()));
    ASSERT_GE(s, 0);
    sockets_.push_back(s);
    const int32_t conn = tejSslCreateSslConnection(ctx_, s, kName);
    ASSERT_GT(conn, 0);

    ASSERT_EQ(tejSslConnect(conn), 0);
    EXPECT_EQ(lineBeforeClose(conn), "client certificate: none\n");
    ASSERT_EQ(tejSslClose(conn), 0);

    // Loaded while the connection still exists but between its two sessions. The same connection
    // id and the same socket are then used for the second connect, without creating anything anew.
    ASSERT_EQ(identity.loadInto(ctx_), 0);
    ASSERT_EQ(tejSslConnect(conn), 0);
    EXPECT_EQ(lineBeforeClose(conn), "client certificate: client.example.test\n");
    ASSERT_EQ(tejSslClose(conn), 0);

    tejSslDeleteSslConnection(conn);
    TearDownSockets();
    EXPECT_EQ(host::peers::reap(peer), 0);  // both sessions ended cleanly on its side
    // The process has been reaped, so its number may be given to another process; the guard must
    // not stop that one.
    peer = -1;
  }
}

TEST_F(TlsHandshake, ProtocolVersions) {
  const std::string dir = validServerDir("versions");
  // A version of 0 means handshake() sets none and the connection keeps its default range. So the
  // same TLS 1.0 server gives two results: a handshake error when the client asks for version 3,
  // and a fatal alert when it asks for nothing.
  struct VersionCase {
    std::vector<std::string> server;
    int32_t version;
    int32_t expect;
  };
  const std::vector<VersionCase> cases = {
      {{"-tls1_3"}, 0, 0},
      {{"-tls1_2"}, 0, 0},
      // TLS 1.0 and 1.1 can be asked for, but they sign the handshake with SHA-1 (or MD5
      // and SHA-1), below the strength the engine accepts: the handshake fails.
      {{"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, 3, TEJ_SSL_KIT_HANDSHAKE},
      {{"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, 4, TEJ_SSL_KIT_HANDSHAKE},
      {{"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, 0, TEJ_SSL_ERROR_FATAL_ALERT},  // below the default range
      {{}, 2, TEJ_SSL_KIT_VERSION_UNAVAILABLE},  // SSL 3.0 is gone from this engine
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.version);
    SServer server;
    ASSERT_TRUE(server.start(dir, serverArgs(c.server)));
    EXPECT_EQ(handshake(server.port(), {.version = c.version}).connect, c.expect);
  }
}

TEST_F(TlsHandshake, NonBlockingHandshakeAndEcho) {
  const std::string dir = validServerDir("nonblocking");
  SServer server;
  // With -rev the server sends each line back reversed, with the newline still at the end.
  ASSERT_TRUE(server.start(dir, serverArgs({"-rev"})));
  const int s = connectLoopback(server.port());
  ASSERT_GE(s, 0);
  // Set only after the TCP connect is done, so just the TLS calls have to deal with would-block.
  setNonBlocking(s);
  const int32_t conn = tejSslCreateSslConnection(ctx_, s, kName);
  int32_t rc = TEJ_SSL_ERROR_WOULD_BLOCK;
  int waits = 0;
  // Each would-block is answered by waiting until the socket is readable and then calling connect
  // again with the same connection. A poll that times out after 20 seconds returns 0 and fails the
  // test instead of hanging it.
  while ((rc = tejSslConnect(conn)) == TEJ_SSL_ERROR_WOULD_BLOCK) {
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    ++waits;
  }
  EXPECT_EQ(rc, 0);
  // Catches a handshake that keeps reporting would-block although data is there, which would
  // otherwise spin through the loop.
  EXPECT_LT(waits, 100);
  const char line[] = "hello\n";
  ASSERT_EQ(tejSslSend(conn, line, sizeof line - 1), static_cast<int32_t>(sizeof line - 1));
  std::string got;
  char buf[64];
  // The reply may come in pieces or not be there yet, so reading goes on until the newline
  // arrives.
  while (got.find('\n') == std::string::npos) {
    const int32_t n = tejSslRecv(conn, buf, sizeof buf);
    if (n == TEJ_SSL_ERROR_WOULD_BLOCK) {
      pollfd p{s, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 20000), 1);
      continue;
    }
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "olleh\n");
  EXPECT_EQ(tejSslClose(conn), 0);
  tejSslDeleteSslConnection(conn);
  tejNetSocketClose(s);
}

// A record read in small pieces leaves its rest decrypted inside the engine, where the
// socket does not show it; the pending query does.
TEST_F(TlsHandshake, PendingTellsOfDecryptedBytesLeftInside) {
  const std::string dir = validServerDir("pending");
  SServer server;
  ASSERT_TRUE(server.start(dir, serverArgs({"-rev"})));
  int32_t conn = 0;
  ASSERT_EQ(handshake(server.port(), {}, &conn).connect, 0);
  const int s = sockets_.back();
  EXPECT_EQ(tejSslPending(conn), 0);
  // 201 bytes in all. The first read takes 8 of them, which leaves 193 for the pending query to
  // tell of.
  const std::string line = std::string(200, 'x') + "\n";
  ASSERT_EQ(tejSslSend(conn, line.data(), static_cast<uint32_t>(line.size())), static_cast<int32_t>(line.size()));
  char buf[8];
  const int32_t first = tejSslRecv(conn, buf, sizeof buf);
  ASSERT_EQ(first, static_cast<int32_t>(sizeof buf));
  EXPECT_EQ(tejSslPending(conn), 1);
  // A zero timeout only looks at the socket. Nothing readable there means the remaining bytes are
  // already inside the engine, so the pending answer of 1 is about them.
  pollfd p{s, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the rest came in a later record";
  std::string got(buf, sizeof buf);
  // Stops at exactly 201 bytes, after 25 reads of 8 and one of 1. The socket is blocking, so one
  // more read would wait for data that is not coming.
  while (got.size() < line.size()) {
    const int32_t n = tejSslRecv(conn, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(tejSslPending(conn), 0);
  tejSslDeleteSslConnection(conn);
  EXPECT_EQ(tejSslPending(conn), TEJ_SSL_ERROR_INVALID_ID);
  TearDownSockets();
}

// A record the server cannot decrypt makes it send a fatal alert; once the client has
// received it, closing reports the alert and leaves the session to the deletion.
TEST_F(TlsHandshake, FatalAlertReportedAtClose) {
  const std::string dir = validServerDir("alert");
  SServer server;
  ASSERT_TRUE(server.start(dir, serverArgs({"-rev"})));
  int32_t conn = 0;
  ASSERT_EQ(handshake(server.port(), {}, &conn).connect, 0);
  const int s = sockets_.back();
  // An application-data record of 32 bytes that no key opens.
  uint8_t forged[5 + 32] = {0x17, 0x03, 0x03, 0x00, 0x20};
  // The first five bytes are a well-formed record header announcing 0x20, that is 32, bytes. The
  // rest is a fixed pattern, so the server takes in a whole record and fails only when it tries to
  // decrypt it.
  for (size_t i = 5; i < sizeof forged; ++i) forged[i] = static_cast<uint8_t>(i * 37);
  // Sent on the socket itself, past the TLS connection, which would have encrypted the bytes
  // properly.
  ASSERT_EQ(tejNetSend(s, forged, sizeof forged, 0), static_cast<int32_t>(sizeof forged));
  char buf[64];
  EXPECT_EQ(tejSslRecv(conn, buf, sizeof buf), TEJ_SSL_ERROR_FATAL_ALERT);
  EXPECT_EQ(tejSslClose(conn), TEJ_SSL_ERROR_FATAL_ALERT);
  EXPECT_EQ(tejSslClose(conn), TEJ_SSL_ERROR_FATAL_ALERT);  // still started
  tejSslDeleteSslConnection(conn);
  TearDownSockets();
}

TEST_F(TlsHandshake, UnknownVersionFailsEveryCall) {
  const std::string dir = validServerDir("badversion");
  SServer server;
  ASSERT_TRUE(server.start(dir, serverArgs({})));
  int32_t conn = 0;
  // handshake() expects setting the version to return 0, so the bad number is taken without
  // complaint there and only the connect reports it.
  EXPECT_EQ(handshake(server.port(), {.version = 5}, &conn).connect, TEJ_SSL_ERROR_INVALID_ARGUMENT);
  // A second attempt gives the same error, as the version stays with the connection until it is
  // deleted.
  EXPECT_EQ(tejSslConnect(conn), TEJ_SSL_ERROR_INVALID_ARGUMENT);
  tejSslDeleteSslConnection(conn);
  TearDownSockets();
}

TEST_F(TlsHandshake, PeerClosingMidHandshake) {
  int port = 0;
  const int listener = listenLoopback(&port);
  ASSERT_GE(listener, 0);
  // The peer needs its own thread because handshake() blocks in this one until the connection
  // ends.
  std::thread peer([listener] {
    const int s = tejNetAccept(listener, nullptr, nullptr);
    char hello[512];
    // Reading first matters: closing a TCP socket with unread data resets the connection, and the
    // client would see an error other than an orderly end.
    tejNetRecv(s, hello, sizeof hello, 0);  // the ClientHello, then gone
    tejNetSocketClose(s);
  });
  const Outcome out = handshake(port, {});
  peer.join();
  tejNetSocketClose(listener);
  EXPECT_EQ(out.connect, TEJ_SSL_KIT_PEER_CLOSED);
}

TEST_F(TlsHandshake, SixteenKilobyteRecordsLeaveNothingBehind) {
  const std::string dir = validServerDir("records");
  std::string body(200000, '\0');
  // The letters repeat every 26 bytes. A full record of 16384 bytes is no multiple of 26 (630
  // times 26 is 16380), so a record lost or delivered twice shifts the pattern and the comparison
  // fails.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i * 7 % 26);
  oxa::certgen::writeFile(dir + "/big.txt", body);
  SServer server;
  // -WWW makes the server answer a simple HTTP request with a file from its directory.
  ASSERT_TRUE(server.start(dir, serverArgs({"-WWW"})));
  int32_t conn = 0;
  ASSERT_EQ(handshake(server.port(), {}, &conn).connect, 0);
  const int s = sockets_.back();
  const char request[] = "GET /big.txt HTTP/1.0\r\n\r\n";
  ASSERT_EQ(tejSslSend(conn, request, sizeof request - 1), static_cast<int32_t>(sizeof request - 1));
  // Only after the request has gone out in one call; from here on a read with nothing to give must
  // return would-block.
  setNonBlocking(s);
  std::string got;
  // 16384 bytes is the most plaintext a TLS record may carry, so a single read can take a full
  // one.
  std::vector<char> buf(16384);
  int largest = 0;
  for (;;) {
    const int32_t n = tejSslRecv(conn, buf.data(), static_cast<uint32_t>(buf.size()));
    if (n > 0) {
      got.append(buf.data(), static_cast<size_t>(n));
      largest = std::max(largest, n);
      continue;
    }
    if (n == 0) break;
    ASSERT_EQ(n, TEJ_SSL_ERROR_WOULD_BLOCK) << std::hex << n;
    // Would-block means the engine holds nothing: the rest must come from the socket.
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1) << "data left inside the TLS layer while the socket is idle";
  }
  // The answer begins with HTTP headers of no fixed length, so the body is compared from the end.
  ASSERT_GE(got.size(), body.size());
  EXPECT_EQ(got.substr(got.size() - body.size()), body);
  // At least one read must have returned a full record in one piece.
  EXPECT_EQ(largest, 16384);
  tejSslDeleteSslConnection(conn);
  TearDownSockets();
}

// The program's host root and an s_server it runs go with it when it is killed (a time-out's
// SIGTERM, SIGKILL): the holder is this program again.
TEST(TlsPeerHolder, Holds) {
  // Without a report file the test was started in an ordinary run and skips; it does its work only
  // as the child process of the test below.
  std::FILE* report = oxa::test::holderReport();
  if (report == nullptr) GTEST_SKIP() << "run by TlsPeers.EndWithTheProgram";
  // The path is reported before the server starts, so it is known even if the start fails.
  oxa::test::reportPath(report, hostRoot());
  SServer server;
  ASSERT_TRUE(server.start(validServerDir("holder"), serverArgs({})));
  oxa::test::reportPid(report, server.pid());
  oxa::test::holdUntilKilled(report);
}

TEST(TlsPeers, EndWithTheProgram) {
  // The string must match the suite and test name of the holder above, so renaming one means
  // changing the other.
  EXPECT_TRUE(oxa::test::killedHolderLeavesNothing("TlsPeerHolder.Holds", 2));
}

}  // namespace
