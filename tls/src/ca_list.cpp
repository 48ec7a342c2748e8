// The CA list file: its issuer table, the loader with the digest check, the trusted
// certificate iterator and the CA list queries of a context.
#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/path.h"
#include "platform/hash.h"
#include "platform/kernel.h"
#include "ssl_internal.h"
#include "tls/ca_list.h"

namespace tejssl {
namespace {

// The byte range of one PEM text in the CA list file, tied to the digest that text must have.
struct Place {
  uint32_t offset;
  uint32_t length;
  int32_t digest;  // index into the digest table; -1 where the issuer has no such bit
};

// The digest of -1 marks the gap. The loader and tejSslCaPlaces both skip such a place, so its
// offset and length are not used.
constexpr Place kNone{0, 0, -1};

// The index in places is the bit number: bit 0x04 is places[2]. Each bit set in allowedBits needs
// a real place, because sequentialLoadCaCert expects exactly one certificate for a bit the loader
// accepts.
struct IssuerRow {
  int32_t issuer;
  const char* name;
  uint32_t allowedBits;
  Place places[7];  // bits 0x01 to 0x40
};

// The rows a load reads: every row when issuer 0 (every issuer) was asked for.
bool EvalIssuerSdk100Default(int32_t asked) { return asked == 0; }

// The certificate bits an issuer loads when the caller asks for its default ones.
uint32_t GetCertsDefaultBySDK(int32_t issuer) {
  // An issuer without a case gets 0, which passes the allowed-bits test, so loading its defaults
  // answers 0 certificates and not TEJ_SSL_ERROR_NOT_FOUND.
  switch (issuer) {
    case 1: return 0x1f;
    case 6: return 0x0f;
    case 7: return 0x07;
    default: return 0;
  }
}

// The asked bits lie inside the issuer's allowed ones.
bool EvalFlagSdk100Default(uint32_t asked, uint32_t allowed) { return (asked & ~allowed) == 0; }

// Rows must stay in issuer order without gaps, because the loader indexes with issuer - 1. Offsets
// and digests need not ascend within a row, as issuer 5 shows. Digest indices 23 and 37 belong to
// no place, so 50 certificates go with 52 digest entries. A changed text in the file needs its
// offset, length and digest line changed with it.
const IssuerRow sdk100DefaultIssuerList[TEJ_SSL_CA_ISSUER_COUNT] = {
    {1, "TEJ_SSLCERT_ISSUER_TEJ", 0x1f,
     {{18, 1410, 0}, {1448, 1410, 1}, {2878, 1410, 2}, {4308, 1410, 3}, {5738, 1410, 4}, kNone, kNone}},
    {2, "TEJ_SSLCERT_ISSUER_GODADDY", 0x7f,
     {{7210, 1472, 5}, {8749, 1390, 6}, {10202, 1492, 7}, {11762, 1422, 8}, {13224, 1646, 9}, {14915, 1448, 10},
      {16412, 1084, 11}}},
    {3, "TEJ_SSLCERT_ISSUER_GEOTRUST", 0x0f,
     {{64381, 1236, 44}, {65648, 1162, 45}, {66853, 948, 46}, {67851, 964, 47}, kNone, kNone, kNone}},
    {4, "TEJ_SSLCERT_ISSUER_COMODO", 0x07,
     {{28117, 1542, 20}, {29689, 1546, 21}, {31265, 1632, 22}, kNone, kNone, kNone, kNone}},
    {5, "TEJ_SSLCERT_ISSUER_VERISIGN", 0x3f,
     {{56850, 848, 39}, {55689, 1122, 38}, {59539, 1508, 41}, {57735, 1760, 40}, {61091, 1508, 42}, {62630, 1728, 43},
      kNone}},
    {6, "TEJ_SSLCERT_ISSUER_THAWTE", 0x0f,
     {{17524, 1196, 12}, {18741, 1166, 13}, {19934, 1518, 14}, {70250, 1174, 49}, kNone, kNone, kNone}},
    {7, "TEJ_SSLCERT_ISSUER_GLOBALSIGN", 0x07,
     {{53058, 1282, 36}, {71452, 1376, 50}, {72856, 1250, 51}, kNone, kNone, kNone, kNone}},
    {8, "TEJ_SSLCERT_ISSUER_ENTRUST", 0x0f,
     {{46445, 1768, 32}, {48235, 1522, 33}, {49777, 1670, 34}, {51472, 1558, 35}, kNone, kNone, kNone}},
    {9, "TEJ_SSLCERT_ISSUER_DIGICERT", 0x07,
     {{21491, 1390, 15}, {22913, 1372, 16}, {24313, 1360, 17}, kNone, kNone, kNone, kNone}},
    {10, "TEJ_SSLCERT_ISSUER_RSA", 0x03, {{25722, 1084, 18}, {26831, 1254, 19}, kNone, kNone, kNone, kNone, kNone}},
    {11, "TEJ_SSLCERT_ISSUER_CYBERTRUST", 0x07,
     {{44213, 1282, 30}, {45526, 890, 31}, {42843, 1340, 29}, kNone, kNone, kNone, kNone}},
    {12, "TEJ_SSLCERT_ISSUER_STARTCOM", 0x03,
     {{34375, 2714, 24}, {37129, 1958, 25}, kNone, kNone, kNone, kNone, kNone}},
    {13, "TEJ_SSLCERT_ISSUER_SECOM", 0x07,
     {{39136, 1084, 26}, {40255, 1244, 27}, {41534, 1282, 28}, kNone, kNone, kNone, kNone}},
    {14, "TEJ_SSLCERT_ISSUER_TRUSTWAVE", 0x01, {{68844, 1372, 48}, kNone, kNone, kNone, kNone, kNone, kNone}},
};

// The bit must not be 0, for which __builtin_ctz is undefined; 0x10 gives 4.
int bitIndex(uint32_t bit) { return __builtin_ctz(bit); }

// The digest table, read from beside the CA list file on first use.
std::mutex gDigestMutex;
bool gDigestsLoaded = false;
// Guarded by gDigestMutex. A row may be compared only while its gDigestPresent flag is set.
uint8_t CertHashList[TEJ_SSL_CA_DIGEST_COUNT][TEJ_SHA1_DIGEST_SIZE];
bool gDigestPresent[TEJ_SSL_CA_DIGEST_COUNT];

void loadDigests() {
  std::lock_guard<std::mutex> guard(gDigestMutex);
  if (gDigestsLoaded) return;
  FILE* f = std::fopen(host::map(TEJ_SSL_CA_DIGEST_PATH).c_str(), "r");
  if (f == nullptr) {
    std::fprintf(stderr, "[TejLibSsl] CA list digests unavailable: %s\n", TEJ_SSL_CA_DIGEST_PATH);
    return;  // every certificate of the file then fails its check; a later use tries again
  }
  char line[128];
  while (std::fgets(line, sizeof line, f)) {
    unsigned index = 0;
    char hex[41] = {};
    // A line without both fields, with an index past the table or with fewer than 40 digits is
    // skipped and leaves the table as it was. The 40 in the format leaves room for the NUL in hex.
    if (std::sscanf(line, "%u %40s", &index, hex) != 2 || index >= TEJ_SSL_CA_DIGEST_COUNT ||
        std::strlen(hex) != 40) {
      continue;
    }
    bool ok = true;
    // Two digits make one byte, so byte 3 comes from hex + 6. A pair that does not parse ends the
    // loop and marks the index absent, which keeps the half-written row out of use.
    for (size_t i = 0; i < TEJ_SHA1_DIGEST_SIZE && ok; ++i) {
      unsigned byte = 0;
      ok = std::sscanf(hex + 2 * i, "%2x", &byte) == 1;
      CertHashList[index][i] = static_cast<uint8_t>(byte);
    }
    gDigestPresent[index] = ok;
  }
  std::fclose(f);
  gDigestsLoaded = true;
}

bool digestMatches(int32_t index, const uint8_t* text, uint32_t length) {
  // Must run before the lock below: it takes the same non-recursive mutex, so calling it with the
  // mutex held would deadlock.
  loadDigests();
  std::lock_guard<std::mutex> guard(gDigestMutex);
  // A missing digest counts as a mismatch, so a certificate without a usable digest line is
  // refused.
  if (index < 0 || index >= TEJ_SSL_CA_DIGEST_COUNT || !gDigestPresent[index]) return false;
  uint8_t digest[TEJ_SHA1_DIGEST_SIZE];
  if (tejSha1Digest(text, length, digest) != 0) return false;
  return std::memcmp(digest, CertHashList[index], TEJ_SHA1_DIGEST_SIZE) == 0;
}

// A failed open, seek or read of the CA list file: logged, and its platform result given on.
int32_t fileFailure(const char* call, int32_t rc) {
  std::fprintf(stderr, "[TejLibSsl] CA list file %s failed: 0x%08x\n", call, static_cast<unsigned>(rc));
  return rc;
}

// A certificate's room in the caller's buffer: text, NUL, padding up to the record's
// alignment, and the record.
constexpr uint32_t kRecordAlign = alignof(TejSslCaCertRecord);
// With 8-byte alignment and a 24-byte record, length 1410 takes 1416 bytes for text, NUL and
// padding, and 1440 in all. The result is a multiple of the alignment, so rooms can lie end to end
// with every record aligned.
constexpr uint32_t roomOf(uint32_t length) {
  return (length + 1 + kRecordAlign - 1) / kRecordAlign * kRecordAlign +
         static_cast<uint32_t>(sizeof(TejSslCaCertRecord));
}

// Bits of an issuer in loading order.
int orderedBits(int32_t issuer, uint32_t bits, uint32_t out[7]) {
  // Issuer 1 puts bit 0x10 first: 0x1f comes out as 0x10, 1, 2, 4, 8. Bits above 0x40 are dropped,
  // so even -1 fills no more than the seven entries of out.
  int n = 0;
  if (issuer == 1 && (bits & 0x10)) out[n++] = 0x10;
  for (uint32_t bit = 1; bit <= 0x40; bit <<= 1) {
    if ((bits & bit) && !(issuer == 1 && bit == 0x10)) out[n++] = bit;
  }
  return n;
}

}  // namespace

// The next trusted certificate: the context's roots, then the file issuer by issuer.
int32_t sequentialLoadCaCert(Context* ctx, uint32_t options, TrustIterator* it, uint8_t** der, uint32_t* length) {
  *der = nullptr;
  *length = 0;
  // Phase 0 hands out the context's roots, phase 2 walks the file and phase 3 is the end. Result 0
  // with a null *der means there are no more; a non-null *der belongs to the caller, who frees it
  // to ctx->pool.
  if (it->phase == 0) {
    const int32_t rc = copyRoot(ctx, it->rootIndex, der, length);
    if (rc == 0) {
      ++it->rootIndex;
      return 0;
    }
    // TEJ_SSL_ERROR_INVALID_ID marks the end of the roots. Other failures leave rootIndex alone,
    // so a repeated call asks for the same root again.
    if (rc != TEJ_SSL_ERROR_INVALID_ID) return rc;
    it->phase = 2;
    it->issuer = 1;
    it->bit = 0;
    it->exhausted = false;
  }
  if (it->phase != 2) return 0;
  uint32_t size = 0;
  for (;;) {
    // The bit doubles until the loader refuses it. For issuer 1 that is 0x20, outside 0x1f;
    // exhausted is then set and the next round tries issuer 2 with bit 1. A second refusal in a
    // row, reached at issuer 15, ends the walk. This relies on every row allowing bit 1.
    if (!it->exhausted) {
      it->bit = it->bit == 0 ? 1 : it->bit * 2;
    } else {
      it->issuer = (options & TEJ_SSL_VERIFY_ISSUER1_ONLY) ? 1 : it->issuer + 1;
      it->bit = 1;
    }
    // Without list and buffer this reads no file; it only tests the issuer and bit and reports the
    // room needed.
    const int32_t rc = _tejSslLoadCertFromFlash(it->issuer, it->bit, nullptr, nullptr, 0, &size);
    if (rc == TEJ_SSL_ERROR_NOT_FOUND) {
      if (it->exhausted || (options & TEJ_SSL_VERIFY_ISSUER1_ONLY)) {
        it->phase = 3;
        return 0;
      }
      it->exhausted = true;
      continue;
    }
    if (rc < 0) return rc;
    it->exhausted = false;
    break;
  }
  auto* text = static_cast<uint8_t*>(ctx->pool.alloc(size_t{size} + kCandidateRoom));
  if (text == nullptr) return TEJ_SSL_KIT_NO_MEMORY;
  TejSslCaCertRecord* list = nullptr;
  uint32_t used = 0;
  // The iterator already stands on this certificate, so after a failure from here on, another call
  // goes on to the next one.
  int32_t rc = _tejSslLoadCertFromFlash(it->issuer, it->bit, &list, text, size + kCandidateRoom, &used);
  if (rc >= 0 && (rc != 1 || list == nullptr)) rc = TEJ_SSL_ERROR_ID_MISMATCH;
  if (rc >= 0) {
    uint32_t need = 0;
    // Size query, allocation and conversion run in this order and stop at the first failure.
    // list->text points into text, so text can be freed only afterwards.
    if (tejSslConvertPemToDer(list->text, list->size, nullptr, 0, &need) < 0 ||
        (*der = static_cast<uint8_t*>(ctx->pool.alloc(need))) == nullptr ||
        tejSslConvertPemToDer(list->text, list->size, *der, need, length) < 0) {
      ctx->pool.free(*der);
      *der = nullptr;
      rc = TEJ_SSL_ERROR_ID_MISMATCH;
    }
  }
  ctx->pool.free(text);
  return rc < 0 ? rc : 0;
}

}  // namespace tejssl

using namespace tejssl;

namespace tejssl {

// Works in two modes: with a null list or buffer it only counts certificates and room; otherwise
// it also reads, checks and links them in the buffer. After a failure *list may already link
// earlier certificates while *usedSize is still 0, so callers must go by the result.
int32_t _tejSslLoadCertFromFlash(int32_t issuer, int32_t certBits, TejSslCaCertRecord** list, void* buffer,
                                 uint32_t bufferSize, uint32_t* usedSize) {
  if (usedSize) *usedSize = 0;
  if (issuer < 0 || issuer > TEJ_SSL_CA_ISSUER_COUNT) return TEJ_SSL_ERROR_NOT_FOUND;
  const bool loading = list != nullptr && buffer != nullptr;
  uint32_t bits = static_cast<uint32_t>(certBits);
  if (issuer != 0) {
    const IssuerRow& row = sdk100DefaultIssuerList[issuer - 1];
    if (certBits == TEJ_SSL_CA_BITS_DEFAULT) bits = GetCertsDefaultBySDK(row.issuer);
    // Applies to a single issuer only. For issuer 0 the bits stay as given, and those a row lacks
    // meet an empty place or are dropped by orderedBits.
    if (!EvalFlagSdk100Default(bits, row.allowedBits)) return TEJ_SSL_ERROR_NOT_FOUND;
  }
  if (loading) {
    *list = nullptr;
    // Room sizes keep the alignment but cannot create it, so the records are aligned only if the
    // buffer itself is.
    if (reinterpret_cast<uintptr_t>(buffer) % kRecordAlign != 0) return TEJ_SSL_ERROR_INVALID_ARGUMENT;
  }
  TejSslCaCertRecord** tail = list;
  auto* base = static_cast<uint8_t*>(buffer);
  uint32_t used = 0;
  int32_t count = 0;
  for (const IssuerRow& row : sdk100DefaultIssuerList) {
    if (!EvalIssuerSdk100Default(issuer) && row.issuer != issuer) continue;
    int fd = -1;
    if (loading) {
      // A file that cannot be opened, sought or read gives the platform's result of that
      // call, not "certificate missing", which the iterator takes for the end of an issuer.
      fd = tejKernelOpen(TEJ_SSL_CA_LIST_PATH, O_RDONLY | O_CLOEXEC, 0);
      if (fd < 0) return fileFailure("open", fd);
    }
    uint32_t order[7];
    const int n = orderedBits(row.issuer, bits, order);
    for (int k = 0; k < n; ++k) {
      const Place& place = row.places[bitIndex(order[k])];
      if (place.digest < 0) continue;
      const uint32_t room = roomOf(place.length);
      if (loading) {
        const int64_t at = tejKernelLseek(fd, place.offset, SEEK_SET);
        if (at < 0) {
          tejKernelClose(fd);
          return fileFailure("seek", static_cast<int32_t>(at));
        }
        // Every earlier room passed this test, so used never exceeds bufferSize and the unsigned
        // subtraction cannot wrap.
        if (bufferSize - used < room) {
          tejKernelClose(fd);
          return TEJ_SSL_KIT_NO_MEMORY;
        }
        auto* text = base + used;
        const int32_t got = tejKernelRead(fd, text, place.length);
        if (got < 0) {
          tejKernelClose(fd);
          return fileFailure("read", got);
        }
        if (static_cast<uint32_t>(got) != place.length) {
          // The file ends inside the certificate: its bytes cannot match their digest.
          std::fprintf(stderr, "[TejLibSsl] CA list file ends inside the certificate of issuer %d bit 0x%x\n",
                       row.issuer, order[k]);
          tejKernelClose(fd);
          return TEJ_SSL_ERROR_INVALID_ARGUMENT;
        }
        // Clears the NUL and the padding up to the record, 6 bytes for a text of 1410 with 8-byte
        // alignment.
        std::memset(text + place.length, 0, room - sizeof(TejSslCaCertRecord) - place.length);
        // The digest covers the text exactly as stored in the file, without the NUL added above.
        if (!digestMatches(place.digest, text, place.length)) {
          std::fprintf(stderr, "[TejLibSsl] CA list certificate of issuer %d bit 0x%x fails its digest\n",
                       row.issuer, order[k]);
          tejKernelClose(fd);
          return TEJ_SSL_ERROR_INVALID_ARGUMENT;
        }
        auto* record = reinterpret_cast<TejSslCaCertRecord*>(text + room - sizeof(TejSslCaCertRecord));
        *record = TejSslCaCertRecord{reinterpret_cast<char*>(text), nullptr, place.length};
        *tail = record;
        // tail points at the link to fill next, which keeps the list in loading order across
        // issuers.
        tail = &record->next;
      }
      // Both modes add the same amounts, so the size from a counting call is exactly what the load
      // then needs.
      used += room;
      ++count;
    }
    if (fd >= 0) tejKernelClose(fd);
  }
  if (usedSize) *usedSize = used;
  return count;
}

}  // namespace tejssl

// Callers normally call twice: first with a null list and buffer for the size, then with a buffer
// of that size, as tejSslGetCaCerts does.
int32_t tejSslLoadRootCACert(int32_t issuer, int32_t certBits, TejSslCaCertRecord** list, void* buffer,
                             uint32_t bufferSize, uint32_t* usedSize) {
  return _tejSslLoadCertFromFlash(issuer, certBits, list, buffer, bufferSize, usedSize);
}

int32_t tejSslGetCaList(int32_t ctxId, TejSslCaList* caList) {
  Context* ctx = nullptr;
  int32_t rc = findContext(ctxId, &ctx);
  if (rc != 0) return rc;
  if (caList == nullptr) return TEJ_SSL_ERROR_INVALID_ARGUMENT;
  caList->caCerts = nullptr;
  caList->caNum = 0;
  // Two passes: count, then collect into an array of that size.
  for (int pass = 0; pass < 2; ++pass) {
    // Each pass starts from the beginning with its own iterator.
    TrustIterator it;
    int32_t n = 0;
    for (;;) {
      uint8_t* der = nullptr;
      uint32_t length = 0;
      rc = sequentialLoadCaCert(ctx, 0, &it, &der, &length);
      if (rc != 0 || der == nullptr) break;
      if (pass == 0) {
        ctx->pool.free(der);
      } else if (n < caList->caNum && (caList->caCerts[n] = ctx->pool.make<TejSslData>()) != nullptr) {
        caList->caCerts[n]->ptr = der;
        caList->caCerts[n]->size = length;
      } else {
        ctx->pool.free(der);
        rc = TEJ_SSL_KIT_NO_MEMORY;
        break;
      }
      ++n;
    }
    if (rc != 0) break;
    if (pass == 0) {
      if (n == 0) return 0;
      caList->caCerts = static_cast<TejSslData**>(ctx->pool.alloc(sizeof(TejSslData*) * n));
      if (caList->caCerts == nullptr) return TEJ_SSL_KIT_NO_MEMORY;
      // Null entries let tejSslFreeCaList release a list that was only partly filled.
      std::memset(caList->caCerts, 0, sizeof(TejSslData*) * n);
      caList->caNum = n;
    }
  }
  if (rc != 0) {
    // caNum is still 0 when the counting pass failed, and then there is nothing to free.
    if (caList->caNum > 0) tejSslFreeCaList(ctxId, caList);
    return rc;
  }
  return 0;
}

int32_t tejSslFreeCaList(int32_t ctxId, TejSslCaList* caList) {
  Context* ctx = nullptr;
  const int32_t rc = findContext(ctxId, &ctx);
  if (rc != 0) return rc;
  // An empty list, which tejSslGetCaList can return with success, is refused here, as is a list
  // already freed.
  if (caList == nullptr || caList->caNum < 1 || caList->caCerts == nullptr) return TEJ_SSL_ERROR_INVALID_ARGUMENT;
  for (int32_t i = 0; i < caList->caNum; ++i) {
    // An entry may be null after a failed fill, so it is tested before its ptr is read.
    if (caList->caCerts[i]) ctx->pool.free(caList->caCerts[i]->ptr);
    ctx->pool.free(caList->caCerts[i]);
  }
  ctx->pool.free(caList->caCerts);
  caList->caCerts = nullptr;
  caList->caNum = 0;
  return 0;
}

int32_t tejSslGetCaCerts(int32_t ctxId, TejSslCaCerts* caCerts) {
  Context* ctx = nullptr;
  int32_t rc = findContext(ctxId, &ctx);
  if (rc != 0) return rc;
  if (caCerts == nullptr) return TEJ_SSL_ERROR_INVALID_ARGUMENT;
  *caCerts = TejSslCaCerts{nullptr, 0, nullptr};
  uint32_t size = 0;
  // Issuer 0 with all bits set selects every place in the table, 50 certificates; this first call
  // only measures.
  rc = tejSslLoadRootCACert(0, -1, nullptr, nullptr, 0, &size);
  if (rc <= 0) return rc;
  void* buffer = ctx->pool.alloc(size);
  auto* pairs = static_cast<TejSslData*>(ctx->pool.alloc(sizeof(TejSslData) * rc));
  TejSslCaCertRecord* list = nullptr;
  if (buffer == nullptr || pairs == nullptr) {
    rc = TEJ_SSL_KIT_NO_MEMORY;
  } else {
    // size can serve as both capacity and output, because the capacity is passed by value before
    // the loader resets *usedSize.
    rc = tejSslLoadRootCACert(0, -1, &list, buffer, size, &size);
  }
  if (rc < 0) {
    ctx->pool.free(buffer);
    ctx->pool.free(pairs);
    return rc;
  }
  int32_t n = 0;
  for (TejSslCaCertRecord* r = list; r != nullptr && n < rc; r = r->next) {
    // Only pointers are copied: the texts stay in buffer, which must live as long as the pairs and
    // is therefore kept in the pool field.
    pairs[n++] = TejSslData{reinterpret_cast<uint8_t*>(r->text), r->size};
  }
  *caCerts = TejSslCaCerts{pairs, n, buffer};
  return 0;
}

int32_t tejSslFreeCaCerts(int32_t ctxId, TejSslCaCerts* caCerts) {
  Context* ctx = nullptr;
  const int32_t rc = findContext(ctxId, &ctx);
  if (rc != 0) return rc;
  if (caCerts == nullptr) return TEJ_SSL_ERROR_INVALID_ARGUMENT;
  // Releases the pairs first, then the one buffer holding all the texts; the context must be the
  // one that filled the record.
  ctx->pool.free(caCerts->caCerts);
  ctx->pool.free(caCerts->pool);
  *caCerts = TejSslCaCerts{nullptr, 0, nullptr};
  return 0;
}

const TejSslCaPlace* tejSslCaPlaces() {
  static TejSslCaPlace places[TEJ_SSL_CA_CERT_COUNT];
  static std::once_flag once;
  // Built once, even with concurrent first callers. The array is static, so callers must not free
  // it.
  std::call_once(once, [] {
    int n = 0;
    for (const IssuerRow& row : sdk100DefaultIssuerList) {
      for (int b = 0; b < 7; ++b) {
        const Place& p = row.places[b];
        // Skips the gaps and keeps n inside the array should the table ever grow past
        // TEJ_SSL_CA_CERT_COUNT.
        if (p.digest >= 0 && n < TEJ_SSL_CA_CERT_COUNT) {
          places[n++] = TejSslCaPlace{row.issuer, 1u << b, p.offset, p.length, p.digest};
        }
      }
    }
  });
  return places;
}
