// Throughput of our digests, HMAC-SHA-256 and SFMT against OpenSSL's EVP interface and
// std::mt19937, measured in the same run on the same buffers.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "platform/hash.h"
#include "platform/sfmt.h"

namespace {

// 1 MiB of fixed random bytes; every size reads its prefix.
const std::vector<uint8_t>& input() {
    // Built once, on the first call. The fixed seed gives the same bytes in each run. The length
    // equals the largest size registered in sizes(); a larger argument there would make the
    // benchmarks read past the end.
    static std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(1 << 20);
        std::mt19937 rng(7);
        for (auto& b : d) b = static_cast<uint8_t>(rng());
        return d;
    }();
    return data;
}

// One key for both HMAC rows. At 32 bytes it is shorter than SHA-256's 64-byte block, so HMAC pads
// it and does not hash it first.
const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// The digest is a template argument, so the call target is fixed at compile time. The 32-byte
// output fits the longest of the three digests used: MD5 writes 16 bytes, SHA-1 20 and SHA-256 32.
template <int32_t (*Digest)(const void*, size_t, uint8_t*)>
void oursDigest(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    const auto& data = input();
    uint8_t out[32];
    for (auto _ : state) {
        Digest(data.data(), size, out);
        // Makes the result count as used, so the compiler cannot drop the work as dead.
        benchmark::DoNotOptimize(out);
    }
    // Total bytes hashed, from which the library derives the rate: 1000 iterations of 4096 bytes
    // count as 4,096,000.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void openSslDigest(benchmark::State& state, const char* name) {
    size_t size = static_cast<size_t>(state.range(0));
    const auto& data = input();
    // The algorithm lookup and the context allocation happen once, outside the loop, so the rows
    // compare hashing and not OpenSSL's set-up.
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    for (auto _ : state) {
        // A finalised context cannot take more data, so it is initialised again for each message.
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), size);
        EVP_DigestFinal_ex(ctx, out, &n);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}

void Md5_Ours(benchmark::State& s) { oursDigest<tejMd5Digest>(s); }
void Md5_OpenSsl(benchmark::State& s) { openSslDigest(s, "MD5"); }
void Sha1_Ours(benchmark::State& s) { oursDigest<tejSha1Digest>(s); }
void Sha1_OpenSsl(benchmark::State& s) { openSslDigest(s, "SHA1"); }
void Sha256_Ours(benchmark::State& s) { oursDigest<tejSha256Digest>(s); }
void Sha256_OpenSsl(benchmark::State& s) { openSslDigest(s, "SHA256"); }

void HmacSha256_Ours(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    const auto& data = input();
    uint8_t out[32];
    for (auto _ : state) {
        // The key is passed on every call, so key set-up is part of the time, as it is in the
        // OpenSSL row.
        tejHmacSha256Digest(kKey, sizeof(kKey), data.data(), size, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void HmacSha256_OpenSsl(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    const auto& data = input();
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // A writable array because the OSSL_PARAM constructor takes a non-const char pointer. The
    // parameter keeps that pointer, so the array must outlive the loop. The length 0 below tells
    // OpenSSL to measure the string itself.
    char digestName[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                           OSSL_PARAM_construct_end()};
    uint8_t out[EVP_MAX_MD_SIZE];
    size_t n = 0;
    for (auto _ : state) {
        // Passing the key again restarts the MAC and repeats the key set-up for each message.
        EVP_MAC_init(ctx, kKey, sizeof(kKey), params);
        EVP_MAC_update(ctx, data.data(), size);
        EVP_MAC_final(ctx, out, &n, sizeof(out));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
}

// Draws per iteration. The block fill below produces four 32-bit numbers per 128-bit SFMT word, so
// this must stay a multiple of 4; 100000 is 4 times 25000.
constexpr int kDraws = 100000;

void Rand32_Sfmt(benchmark::State& state) {
    TejSfmt19937State sfmt;
    tejSfmt19937InitGenRand(&sfmt, 1234);
    for (auto _ : state) {
        // The sum keeps the draws from being optimised away; unsigned overflow simply wraps.
        uint32_t sum = 0;
        for (int i = 0; i < kDraws; ++i) sum += tejSfmt19937GenRand32(&sfmt);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kDraws);
}

void Rand32_Mt19937(benchmark::State& state) {
    std::mt19937 mt(1234);
    for (auto _ : state) {
        uint32_t sum = 0;
        // std::mt19937 may return a type wider than 32 bits, but its values fit in 32, so the cast
        // loses nothing.
        for (int i = 0; i < kDraws; ++i) sum += static_cast<uint32_t>(mt());
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kDraws);
}

void Rand32_SfmtFillArray(benchmark::State& state) {
    TejSfmt19937State sfmt;
    tejSfmt19937InitGenRand(&sfmt, 1234);
    // Allocated once, so the timed part is the fill and not the allocation.
    std::vector<uint32_t> array(kDraws);
    for (auto _ : state) {
        tejSfmt19937FillArray32(&sfmt, array.data(), kDraws);
        benchmark::DoNotOptimize(array.data());
    }
    state.SetItemsProcessed(state.iterations() * kDraws);
}

// 64 bytes shows the cost per call, 1 MiB the bulk rate, and 4 KiB lies between them. The chosen
// value arrives as state.range(0).
void sizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(4096)->Arg(1 << 20); }

BENCHMARK(Md5_Ours)->Apply(sizes);
BENCHMARK(Md5_OpenSsl)->Apply(sizes);
BENCHMARK(Sha1_Ours)->Apply(sizes);
BENCHMARK(Sha1_OpenSsl)->Apply(sizes);
BENCHMARK(Sha256_Ours)->Apply(sizes);
BENCHMARK(Sha256_OpenSsl)->Apply(sizes);
BENCHMARK(HmacSha256_Ours)->Apply(sizes);
BENCHMARK(HmacSha256_OpenSsl)->Apply(sizes);
BENCHMARK(Rand32_Sfmt);
BENCHMARK(Rand32_Mt19937);
BENCHMARK(Rand32_SfmtFillArray);

}  // namespace

BENCHMARK_MAIN();
