// The storage HTTP transaction against nginx over HTTPS with certificate verification:
// fixed-length and chunked bodies holding NUL bytes, request bodies, the order of the
// calls, a server the CA list does not trust, and a thousand requests on one transaction
// without growth of the HTTP context's held memory.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "certgen.h"
#include "host/output_capture.h"
#include "host/temp_root.h"
#include "http/http.h"
#include "peers.h"
#include "storage/http_transaction.h"
#include "tls/ssl.h"

namespace {

using AbstractStorage::HeaderMap;
using AbstractStorage::HttpTransaction;
using AbstractStorage::String;
using oxa::test::NginxTls;

// The hosts entry, both certificates and the request URLs share this name, so a refusal of the
// second site cannot come from a name mismatch.
constexpr const char* kName = "storage-test.local";

// Gives the same bytes for the same seed, so a test can build the expected body again instead of
// keeping it. The NUL choice uses bits 28 and 29 of the state and the byte value bits 20 to 27, so
// the two do not overlap.
std::string bytesWithNul(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    // One byte in four is a NUL.
    s[i] = (seed >> 28) % 4 == 0 ? '\0' : static_cast<char>(seed >> 20);
  }
  return s;
}

// Copies by length, because a conversion through a C string would stop at the first NUL of a body.
std::string str(const String& v) { return std::string(v.data(), v.size()); }

class StorageHttp : public ::testing::Test {
 protected:
  // Prepares one server with two sites for the whole suite. Failures are kept in error_ and
  // reported by SetUp, so each test shows the reason.
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    // The component's singleton first, as the process makes it at start.
    AbstractStorage::StorageManager::GetInstance();
    root_ = new host::TempRoot(false);
    root_->writeFile("/etc/hosts", std::string("127.0.0.1 ") + kName + "\n");
    tejSslGlobalInit();
    std::string why;
    const std::string dir = root_->path() + "/certs";
    if (!oxa::certgen::writeCaList(root_->path(), &why) ||
        !oxa::certgen::issueLeaf(root_->path(), 0, kName, dir + "/trusted", &why)) {
      error_ = "certificates not made: " + why;
      return;
    }
    // A server whose certificate no CA of the list issued.
    EVP_PKEY* key = oxa::certgen::newKey(2048);
    oxa::certgen::CertSpec spec;
    spec.commonName = kName;
    spec.dnsNames = {kName};
    // The certificate is valid from a day ago until a day ahead, which leaves its missing issuer
    // as the reason for a refusal and not its dates.
    spec.notBefore = oxa::certgen::now() - 86400;
    spec.notAfter = oxa::certgen::now() + 86400;
    X509* self = oxa::certgen::makeCert(spec, key, nullptr, nullptr);
    oxa::certgen::writeFile(dir + "/self.pem", oxa::certgen::certPem(self));
    oxa::certgen::writeFile(dir + "/self.key", oxa::certgen::keyPem(key), 0600);
    X509_free(self);
    EVP_PKEY_free(key);
    const std::string www = dir + "/www";
    oxa::certgen::makeDirs(www + "/gunzip");
    oxa::certgen::makeDirs(www + "/dav");
    oxa::certgen::writeFile(www + "/fixed.bin", fixedBody());
    oxa::certgen::writeFile(www + "/empty.txt", "");
    oxa::certgen::writeFile(www + "/chunked.bin", chunkedBody());
    // Served decompressed through gunzip: a body of unknown length, sent chunked.
    if (std::system(("gzip -c '" + www + "/chunked.bin' > '" + www + "/gunzip/chunked.bin.gz'").c_str()) != 0) {
      error_ = "gzip failed";
      return;
    }
    // The order of the certificate pairs gives the site numbers that url takes: 0 is the trusted
    // server, 1 the self-signed one.
    nginx_ = new NginxTls({{dir + "/trusted/cert.pem", dir + "/trusted/key.pem"}, {dir + "/self.pem", dir + "/self.key"}},
                          www,
                          "    location /gunzip/ { gzip off; gzip_static always; gunzip on; }\n"
                          "    location /dav/ { dav_methods PUT; create_full_put_path on; }\n");
    www_ = www;
  }
  static void TearDownTestSuite() {
    // The server goes first, since it serves files from below the root that is removed next.
    delete nginx_;
    delete root_;
  }
  void SetUp() override {
    if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx not installed";
    ASSERT_TRUE(error_.empty()) << error_;
    ASSERT_TRUE(nginx_ != nullptr && nginx_->ok());
  }

  // The explicit length of 9 is needed because the literal holds NUL bytes. With the 6000
  // generated bytes the body has 6009, the Content-Length that BodiesWithNulBytes expects.
  static std::string fixedBody() { return std::string("ab\0cd\0\0ef", 9) + bytesWithNul(6000, 7); }
  // Ends in three NULs, so a body cut at its trailing zero bytes would show up as shorter than
  // 20003.
  static std::string chunkedBody() { return bytesWithNul(20000, 9) + std::string(3, '\0'); }
  static String url(const char* path, size_t site = 0) {
    const std::string u = "https://" + std::string(kName) + ":" + std::to_string(nginx_->port(site)) + path;
    return String(u.data(), u.size());
  }

  // The codes begin at 1, which differs from success, so a step that get did not reach cannot pass
  // for one that worked.
  struct Reply {
    int32_t send = 1;
    int32_t data = 1;
    int32_t receive = 1;
    int32_t status = 0;
    std::string headers;
    std::string body;
  };
  // Runs the three calls in their required order and stops at the first that fails. The empty
  // SendData is needed even though the request has no body.
  static Reply get(HttpTransaction& t, const String& u) {
    Reply r;
    r.send = t.SendHttpRequest(u, 0, HeaderMap{}, 0);
    if (r.send != 0) return r;
    r.data = t.SendData(nullptr, 0);
    if (r.data != 0) return r;
    String h, b;
    r.receive = t.ReceiveResponse(h, r.status, b);
    r.headers = str(h);
    r.body = str(b);
    return r;
  }

  static host::TempRoot* root_;
  static NginxTls* nginx_;
  static std::string error_;
  static std::string www_;
};

host::TempRoot* StorageHttp::root_ = nullptr;
NginxTls* StorageHttp::nginx_ = nullptr;
std::string StorageHttp::error_;
std::string StorageHttp::www_;

// One transaction serves all the requests in turn, so this also checks that a reply leaves nothing
// behind that disturbs the next one.
TEST_F(StorageHttp, BodiesWithNulBytes) {
  HttpTransaction t;
  ASSERT_EQ(t.Init(), 0);
  struct Case {
    const char* path;
    std::string body;
    const char* framing;  // a header line the reply must carry
  } cases[] = {
      {"/fixed.bin", fixedBody(), "Content-Length: 6009"},
      {"/gunzip/chunked.bin", chunkedBody(), "Transfer-Encoding: chunked"},
      {"/empty.txt", "", "Content-Length: 0"},
  };
  for (const Case& c : cases) {
    const Reply r = get(t, url(c.path));
    ASSERT_EQ(r.send, 0) << c.path;
    ASSERT_EQ(r.data, 0) << c.path;
    ASSERT_EQ(r.receive, 0) << c.path;
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_NE(r.headers.find(c.framing), std::string::npos) << c.path << "\n" << r.headers;
    // Compared as a plain condition so that a mismatch prints the two sizes and not thousands of
    // binary bytes.
    EXPECT_TRUE(r.body == c.body) << c.path << ": " << r.body.size() << " bytes, expected " << c.body.size();
  }
  const Reply missing = get(t, url("/none"));
  // An HTTP error status is still a complete reply: the call succeeds and the 404 is found in the
  // status.
  EXPECT_EQ(missing.receive, 0);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(t.Term(), 0);
}

TEST_F(StorageHttp, RequestBodyInPieces) {
  HttpTransaction t;
  ASSERT_EQ(t.Init(), 0);
  const std::string body = bytesWithNul(70000, 3);
  HeaderMap headers;
  headers["X-Second"] = "2";
  headers["Content-Type"] = "application/octet-stream";
  // The request goes to the location where the server allows PUT, and the full length is announced
  // before the first piece.
  ASSERT_EQ(t.SendHttpRequest(url("/dav/upload.bin"), 4, headers, body.size()), 0);
  // Pieces of 16384 bytes split the 70000 into four full ones and a last one of 4464.
  for (size_t at = 0; at < body.size(); at += 0x4000) {
    const size_t n = std::min<size_t>(0x4000, body.size() - at);
    ASSERT_EQ(t.SendData(body.data() + at, n), 0);
  }
  String h, b;
  int32_t status = 0;
  ASSERT_EQ(t.ReceiveResponse(h, status, b), 0);
  // The server answers 201 for a file it has newly created; the root is fresh, so no earlier
  // upload is replaced.
  EXPECT_EQ(status, 201);
  std::string stored;
  // Comparing the stored file shows that the pieces arrived in order and complete, which the
  // status alone does not.
  ASSERT_TRUE(oxa::certgen::readFile(www_ + "/dav/upload.bin", stored));
  EXPECT_TRUE(stored == body);
  // Headers go in ascending byte order of their names, whatever the insertion order.
  EXPECT_EQ(str(headers.begin()->first), "Content-Type");
  EXPECT_EQ(t.Term(), 0);
}

TEST_F(StorageHttp, UntrustedServerRefused) {
  HttpTransaction t;
  ASSERT_EQ(t.Init(), 0);
  const Reply r = get(t, url("/fixed.bin", 1));
  // Preparing the request succeeds even for this server; the refusal appears when SendData is
  // called. There get stops, so no reply is read.
  EXPECT_EQ(r.send, 0);
  EXPECT_LT(r.data, 0);
  EXPECT_TRUE(r.body.empty());
  // The transaction goes on with the trusted server.
  const Reply ok = get(t, url("/fixed.bin"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(t.Term(), 0);
}

// Pins down the calls outside the normal order: ending an unstarted transaction succeeds, requests
// before Init give -1 with a printed line, and a second Init is refused without spoiling the
// first.
TEST_F(StorageHttp, LifecycleAndCallsBeforeInit) {
  HttpTransaction t;
  EXPECT_EQ(t.Term(), 0);
  {
    const String u = url("/fixed.bin");
    String h, b;
    int32_t status = 0;
    host::OutputCapture out(STDOUT_FILENO);
    EXPECT_EQ(t.SendHttpRequest(u, 0, HeaderMap{}, 0), -1);
    EXPECT_EQ(t.SendData("x", 1), -1);
    EXPECT_EQ(t.ReceiveResponse(h, status, b), -1);
    // The capture works on the file descriptor, so text still held in the stdio buffer has to be
    // flushed before it is compared.
    std::fflush(stdout);
    EXPECT_EQ(out.contents(),
              "[HttpTransaction] SendHttpRequest,118 NOINIT\n[HttpTransaction] SendData,164 NOINIT\n"
              "[HttpTransaction] ReceiveResponse,196 NOINIT\n");
  }
  ASSERT_EQ(t.Init(), 0);
  EXPECT_EQ(t.Init(), -1);
  EXPECT_EQ(t.Term(), 0);
  // One object per request, as the service clients use it, brought up again each time.
  for (int i = 0; i < 20; ++i) {
    auto* each = new HttpTransaction;
    ASSERT_EQ(each->Init(), 0);
    EXPECT_EQ(get(*each, url("/empty.txt")).status, 200);
    EXPECT_EQ(each->Term(), 0);
    delete each;
  }
}

// The request objects of each request end with it: a thousand requests on one transaction
// hold no more of its HTTP context than ten did.
TEST_F(StorageHttp, ThousandRequestsWithoutGrowth) {
  HttpTransaction t;
  ASSERT_EQ(t.Init(), 0);
  TejHttpMemoryPoolStats early{}, late{};
  // Odd rounds fetch the chunked body and even rounds the fixed one, so both ways of receiving get
  // 500 requests.
  for (int i = 1; i <= 1000; ++i) {
    const Reply r = get(t, url(i % 2 == 0 ? "/fixed.bin" : "/gunzip/chunked.bin"));
    ASSERT_EQ(r.receive, 0) << i;
    ASSERT_EQ(r.status, 200) << i;
    ASSERT_EQ(r.body.size(), i % 2 == 0 ? fixedBody().size() : chunkedBody().size()) << i;
    // The baseline is taken after ten requests, so that memory set up once by the first few does
    // not count as growth.
    if (i == 10) {
      ASSERT_EQ(tejHttpGetMemoryPoolStats(t.httpContext(), &early), 0);
    }
  }
  ASSERT_EQ(tejHttpGetMemoryPoolStats(t.httpContext(), &late), 0);
  // Compares the bytes in use at the moment and not a peak, so memory a request takes and gives
  // back does not matter.
  EXPECT_LE(late.currentInuseSize, early.currentInuseSize);
  EXPECT_EQ(t.Term(), 0);
}

}  // namespace
