// TLS client costs against `openssl s_server -WWW` on loopback, ours side by side with a
// plain OpenSSL client in the same run (TLS 1.3, TLS_AES_128_GCM_SHA256, a 2048-bit RSA
// leaf under the CA list's first root, full verification on both sides):
//   handshakes per second (connect, handshake, close) and bulk receive of a 16 MiB file.
// run.sh adds `openssl s_time` and curl against the same server.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "net/net.h"
#include "tls/ssl.h"
#include "tls_peer.h"

namespace {

constexpr const char* kName = "www.example.test";
constexpr size_t kBulk = 16 << 20;

struct Setup {
  std::string dir;
  tlstest::SServer server;
  int32_t ctx = 0;
  SSL_CTX* plain = nullptr;
};

// The server outlives every benchmark and is stopped by teardown() before the program
// ends, so no s_server is left behind.
std::unique_ptr<Setup>& holder() {
  static std::unique_ptr<Setup> s;
  return s;
}

Setup& setup() {
  std::unique_ptr<Setup>& s = holder();
  if (!s) {
    s = std::make_unique<Setup>();
    Setup* st = s.get();
    X509* leaf = oxa::certgen::makeCert(tlstest::leafSpec(kName), tlstest::rsaKey(), tlstest::listRoot(0),
                                        tlstest::listRootKey(0));
    st->dir = tlstest::writeServerFiles(tlstest::scratch("bench"), leaf, tlstest::rsaKey(), {});
    oxa::certgen::writeFile(st->dir + "/ca.pem", oxa::certgen::certPem(tlstest::listRoot(0)));
    oxa::certgen::writeFile(st->dir + "/bulk.bin", std::string(kBulk, 'x'));
    X509_free(leaf);
    if (!st->server.start(st->dir, {"-cert", "cert.pem", "-key", "key.pem", "-WWW", "-naccept", "1000000",
                                    "-ciphersuites", "TLS_AES_128_GCM_SHA256", "-tls1_3"})) {
      std::fprintf(stderr, "tls bench: s_server did not start\n");
      std::exit(1);
    }
    std::printf("s_server port %d dir %s\n", st->server.port(), st->dir.c_str());
    std::fflush(stdout);
    st->ctx = tejSslInit(0x80000);
    st->plain = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(st->plain, (st->dir + "/ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(st->plain, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_ciphersuites(st->plain, "TLS_AES_128_GCM_SHA256");
    SSL_CTX_set_session_cache_mode(st->plain, SSL_SESS_CACHE_OFF);
  }
  return *s;
}

void teardown() {
  std::unique_ptr<Setup>& s = holder();
  if (!s) return;
  if (s->ctx > 0) tejSslTerm(s->ctx);
  SSL_CTX_free(s->plain);
  s.reset();
}

// Ours: one connection, optional GET of the bulk file; bytes received.
size_t oursOnce(bool bulk) {
  Setup& st = setup();
  const int s = tlstest::connectLoopback(st.server.port());
  const int32_t conn = tejSslCreateSslConnection(st.ctx, s, kName);
  size_t total = 0;
  if (tejSslConnect(conn) == 0 && bulk) {
    const char req[] = "GET /bulk.bin HTTP/1.0\r\n\r\n";
    tejSslSend(conn, req, sizeof req - 1);
    static char buf[16384];
    for (int32_t n; (n = tejSslRecv(conn, buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
  }
  tejSslClose(conn);
  tejSslDeleteSslConnection(conn);
  tejNetSocketClose(s);
  return total;
}

// A plain OpenSSL client on a system socket.
size_t plainOnce(bool bulk) {
  Setup& st = setup();
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(st.server.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  SSL* ssl = SSL_new(st.plain);
  SSL_set_fd(ssl, s);
  SSL_set_tlsext_host_name(ssl, kName);
  SSL_set1_host(ssl, kName);
  size_t total = 0;
  if (SSL_connect(ssl) == 1 && bulk) {
    const char req[] = "GET /bulk.bin HTTP/1.0\r\n\r\n";
    SSL_write(ssl, req, sizeof req - 1);
    static char buf[16384];
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
  ::close(s);
  return total;
}

void BM_HandshakeOurs(benchmark::State& state) {
  for (auto _ : state) oursOnce(false);
  state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_HandshakeOpenSsl(benchmark::State& state) {
  for (auto _ : state) plainOnce(false);
  state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BulkOurs(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) bytes += oursOnce(true);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_BulkOpenSsl(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) bytes += plainOnce(true);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(BM_HandshakeOurs)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_HandshakeOpenSsl)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_BulkOurs)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_BulkOpenSsl)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  tlstest::hostRoot();
  setup();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Outside clients against the same server, when the caller asked for them.
  if (const char* hook = std::getenv("OXA_TLS_BENCH_OUTSIDE")) {
    const std::string cmd = std::string(hook) + " " + std::to_string(setup().server.port()) + " " + setup().dir;
    std::fflush(stdout);
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "tls bench: %s failed\n", hook);
  }
  teardown();
  return 0;
}
