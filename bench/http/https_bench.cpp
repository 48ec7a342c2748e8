// HTTPS side by side with curl: the same nginx, the same file, the same run, and one TLS
// 1.3 cipher suite (the only one nginx allows), so both clients decrypt the same way.
//   oxa_https_bench [benchmark flags]
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "certgen.h"
#include "host/temp_root.h"
#include "http/http.h"
#include "net/net.h"
#include "client_runs.h"
#include "peers.h"

namespace {

// Compares our HTTPS client with curl on a large download and on many small GETs over one
// connection. Env does the preparation once: it writes the served files, makes a test CA and a
// leaf certificate, starts nginx with them, opens our client's handles and assembles the curl
// command prefix. Both clients are given the same CA and reach the same port under the same host
// name. The rows then pass Env's handles or its prefix to the timing loops in client_runs.h.
constexpr uint64_t kBig = 1ull << 30;
constexpr int kSmallGets = 1000;
constexpr const char* kName = "bench.local";
constexpr const char* kSuite = "TLS_AES_256_GCM_SHA384";

namespace certgen = oxa::certgen;

struct Env {
  host::TempRoot root{false};
  std::string dir;
  oxa::test::NginxTls* nginx = nullptr;
  int32_t pool = -1;
  int32_t sslCtx = -1;
  int32_t ctx = -1;
  int32_t tmpl = -1;
  std::string base;
  std::string curl;
  Env() {
    // Writing to a connection the other side has closed then fails with EPIPE instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
    // Maps the bench name to loopback; curl gets the same mapping through --resolve below.
    root.writeFile("/etc/hosts", std::string("127.0.0.1 ") + kName + "\n");
    dir = root.path() + "/bench";
    certgen::makeDirs(dir + "/www");
    const std::string big = dir + "/www/big.bin";
    if (FILE* f = std::fopen(big.c_str(), "wb")) {
      std::fclose(f);
      if (::truncate(big.c_str(), static_cast<off_t>(kBig)) != 0) std::perror("truncate");
    }
    certgen::writeFile(dir + "/www/small.txt", "hello over tls\n");
    // Reads the whole file once, so the first measured download does not pay for bringing it into
    // the page cache.
    std::system(("cat '" + big + "' > /dev/null").c_str());
    // A test CA and a leaf for the bench name under it.
    const int64_t now = certgen::now();
    EVP_PKEY* caKey = certgen::newKey(2048);
    EVP_PKEY* key = certgen::newKey(2048);
    certgen::CertSpec caSpec;
    caSpec.commonName = "Oxa Bench CA";
    caSpec.ca = true;
    // Valid from a day ago to 30 days ahead, in seconds (86400 a day). The dates are computed at
    // each start, so the certificates do not go stale.
    caSpec.notBefore = now - 86400;
    caSpec.notAfter = now + 86400 * 30;
    X509* ca = certgen::makeCert(caSpec, caKey, nullptr, nullptr);
    certgen::CertSpec leafSpec;
    leafSpec.commonName = kName;
    // Clients match the host name against the DNS names of a certificate, so the bench name has to
    // be listed here as well.
    leafSpec.dnsNames = {kName};
    leafSpec.notBefore = caSpec.notBefore;
    leafSpec.notAfter = caSpec.notAfter;
    leafSpec.serial = 2;
    X509* leaf = certgen::makeCert(leafSpec, key, ca, caKey);
    const std::string caPem = certgen::certPem(ca);
    certgen::writeFile(dir + "/ca.pem", caPem);
    // nginx expects the server's own certificate first and the issuer after it.
    certgen::writeFile(dir + "/leaf.pem", certgen::certPem(leaf) + caPem);
    certgen::writeFile(dir + "/key.pem", certgen::keyPem(key));
    // The PEM text has been written by now, so the key and certificate objects are no longer
    // needed.
    X509_free(leaf);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(caKey);
    // Started after the PEM files exist, because nginx loads them at start-up. The extra
    // directives leave one protocol and one cipher suite.
    nginx = new oxa::test::NginxTls({{dir + "/leaf.pem", dir + "/key.pem"}}, dir + "/www",
                                    std::string("    ssl_protocols TLSv1.3;\n    ssl_conf_command Ciphersuites ") +
                                        kSuite + ";\n");
    tejNetInit();
    tejSslGlobalInit();
    pool = tejNetPoolCreate("HttpsBench", 64 * 1024, 0);
    sslCtx = tejSslInit(1 << 20);
    // Takes both the pool and the TLS context, so those two must be created first.
    ctx = tejHttpInit(pool, sslCtx, 8 << 20);
    // The record points into caPem and holds no copy, so caPem must stay unchanged until the load
    // call has returned.
    TejSslData rec{reinterpret_cast<uint8_t*>(const_cast<char*>(caPem.data())), static_cast<uint32_t>(caPem.size())};
    TejSslData* list[] = {&rec};
    tejHttpsLoadCert(ctx, 1, list, nullptr, nullptr);
    tmpl = tejHttpCreateTemplate(ctx, "oxa-bench", 2, 0);
    const std::string port = std::to_string(nginx->port(0));
    base = std::string("https://") + kName + ":" + port;
    // Ends with a blank because the rows append their own options. --resolve sends the name to
    // loopback while curl still checks the certificate against the name.
    curl = std::string("curl -s --tls13-ciphers ") + kSuite + " --cacert '" + dir + "/ca.pem' --resolve " + kName +
           ":" + port + ":127.0.0.1 ";
  }
  // A destructor body runs before the members are destroyed, so nginx is deleted while root still
  // exists.
  ~Env() { delete nginx; }
};

Env& env() {
  static Env e;  // destroyed at exit, which stops nginx
  return e;
}

void BM_HttpsDownload1GiB_Ours(benchmark::State& state) {
  Env& e = env();
  oxa::bench::timeDownloads(state, e.tmpl, e.base, "/big.bin", kBig);
}
// Runs once with 1 MiB reads and once with 64 KiB reads.
BENCHMARK(BM_HttpsDownload1GiB_Ours)
    ->Arg(1 << 20)
    ->Arg(64 << 10)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// Process start and TLS handshake are part of curl's time; over 1 GiB they weigh little.
void BM_HttpsDownload1GiB_Curl(benchmark::State& state) {
  Env& e = env();
  oxa::bench::timeCommand(state, e.curl + "-o /dev/null '" + e.base + "/big.bin'");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}
BENCHMARK(BM_HttpsDownload1GiB_Curl)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Each iteration opens one connection, so its handshake is spread over 1000 GETs.
void BM_HttpsSmallKeepAliveGets_Ours(benchmark::State& state) {
  Env& e = env();
  oxa::bench::timeSmallGets(state, e.tmpl, e.base, "/small.txt", kSmallGets);
}
BENCHMARK(BM_HttpsSmallKeepAliveGets_Ours)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_HttpsSmallKeepAliveGets_Curl(benchmark::State& state) {
  Env& e = env();
  // One curl run with every URL in its configuration: sequential, on one connection.
  oxa::bench::timeCurlGets(state, e.curl, e.dir + "/curl.conf", e.base + "/small.txt", kSmallGets);
}
BENCHMARK(BM_HttpsSmallKeepAliveGets_Curl)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
