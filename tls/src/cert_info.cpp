// PEM-to-DER conversion and the certificate inspection functions.
#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ssl_internal.h"
#include "tls/base64.h"

// Turns PEM text into DER and reads serial number, names and validity dates out of DER
// certificates. The inspection calls go through withCert, which resolves the context id and parses
// the bytes into an X509 that the calling function frees before it returns. Names leave as one
// block from the context's pool, given back with tejSslFreeSslCertName, and dates become ticks in
// certTimeToTick. ParsedTrust keeps parsed certificates under their exact bytes and shares them by
// reference count. The PEM conversion sizes the output when der is null and decodes otherwise.
int32_t tejSslConvertPemToDer(const char* pem, size_t length, uint8_t* der, uint32_t capacity,
                              uint32_t* outLength) {
  if (pem == nullptr || outLength == nullptr) return TEJ_SSL_ERROR_INVALID_ARGUMENT;
  const size_t n = strnlen(pem, length);
  const char* end = pem + n;
  // The first dash opens the header line and the next dash after that line ends the body, so
  // leading text is skipped and only the first block is converted.
  const char* begin = static_cast<const char*>(std::memchr(pem, '-', n));
  if (begin == nullptr) return TEJ_SSL_ERROR_INVALID_ARGUMENT;
  const char* line = static_cast<const char*>(std::memchr(begin, '\n', static_cast<size_t>(end - begin)));
  if (line == nullptr) return TEJ_SSL_ERROR_INVALID_ARGUMENT;
  ++line;
  const char* endLine = static_cast<const char*>(std::memchr(line, '-', static_cast<size_t>(end - line)));
  if (endLine == nullptr) return TEJ_SSL_ERROR_INVALID_ARGUMENT;

  size_t estimate = 0;
  size_t written = 0;
  std::vector<uint8_t> spill;
  while (line < endLine) {
    const char* lf = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(endLine - line)));
    // The last body line needs its line feed too: a footer directly behind the base64 is refused.
    if (lf == nullptr) return TEJ_SSL_ERROR_INVALID_ARGUMENT;
    size_t lineLength = static_cast<size_t>(lf - line);
    if (lineLength > 0 && line[lineLength - 1] == '\r') --lineLength;
    // Four characters give three bytes, so a 64-character line counts as 48. Padding is not taken
    // off: four characters with one pad count 3 but hold 2 bytes.
    const size_t lineEstimate = lineLength / 4 * 3;
    if (der == nullptr) {
      estimate += lineEstimate;
    } else {
      if (written + lineEstimate > capacity) return TEJ_SSL_ERROR_NO_SPACE;
      // The decoder writes a 0 byte behind its output; a line that ends exactly at the
      // capacity is decoded aside so that byte stays inside our own buffer.
      int32_t got = 0;
      if (written + lineEstimate + 1 <= capacity) {
        got = tejBase64Decoder(der + written, line, lineLength);
      } else {
        spill.resize(lineEstimate + 1);
        got = tejBase64Decoder(spill.data(), line, lineLength);
        if (got > 0) std::memcpy(der + written, spill.data(), static_cast<size_t>(got));
      }
      if (got < 0) return TEJ_SSL_ERROR_INVALID_ARGUMENT;
      written += static_cast<size_t>(got);
    }
    line = lf + 1;
  }
  // The extra byte is room for the decoder's 0 byte, so a buffer of the reported size never needs
  // the spill. Lines of 64 and 4 characters report 48 + 3 + 1 = 52.
  if (der == nullptr) {
    if (estimate + 1 > UINT32_MAX) return TEJ_SSL_ERROR_INVALID_ARGUMENT;
    *outLength = static_cast<uint32_t>(estimate + 1);
  } else {
    *outLength = static_cast<uint32_t>(written);
  }
  return 0;
}

namespace tejssl {

// The caller must free the result, which is null when the bytes do not parse. The limit is
// INT32_MAX because long, the type d2i_X509 takes, has 32 bits on some platforms.
X509* parseDer(const uint8_t* der, uint32_t length) {
  if (der == nullptr || length == 0 || length > INT32_MAX) return nullptr;
  const unsigned char* p = der;
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(length));
  return cert;
}

// Parses only when no entry has the same bytes. The caller owns one reference on a hit and on a
// miss, and the cache holds its own for each entry. The lock covers the parse too, so two threads
// asking for a new certificate do not add it twice.
X509* ParsedTrust::get(const uint8_t* der, uint32_t length) {
  if (der == nullptr || length == 0) return nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  for (size_t i = 0; i < count_; ++i) {
    const Entry& e = entries_[i];
    if (e.length == length && std::memcmp(e.der, der, length) == 0) {
      X509_up_ref(e.cert);
      return e.cert;
    }
  }
  X509* cert = parseDer(der, length);
  if (cert == nullptr || count_ == kLimit) return cert;
  // The table is allocated for the first certificate to be kept. Without memory for the table or
  // the copy the certificate is still returned, just not cached.
  if (entries_ == nullptr) entries_ = new (std::nothrow) Entry[kLimit];
  auto* copy = static_cast<uint8_t*>(std::malloc(length));
  if (entries_ == nullptr || copy == nullptr) {
    std::free(copy);
    return cert;
  }
  std::memcpy(copy, der, length);
  X509_up_ref(cert);
  entries_[count_++] = Entry{copy, length, cert};
  return cert;
}

// Certificates handed out earlier stay valid, since only the cache's own references are dropped. A
// later get starts a new table.
void ParsedTrust::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  for (size_t i = 0; i < count_; ++i) {
    std::free(entries_[i].der);
    X509_free(entries_[i].cert);
  }
  delete[] entries_;
  entries_ = nullptr;
  count_ = 0;
}

int32_t certTimeToTick(const ASN1_TIME* time, TejRtcTick* tick) {
  if (time == nullptr) return TEJ_SSL_ERROR_INVALID_ARGUMENT;
  const unsigned char* data = ASN1_STRING_get0_data(time);
  const int len = ASN1_STRING_length(time);
  char digits[15] = {};
  // UTCTime YYMMDDhhmmss (years 1950-2049) or GeneralizedTime YYYYMMDDhhmmss.
  if (ASN1_STRING_type(time) == V_ASN1_UTCTIME && len >= 12) {
    // The first digit picks the century: "491231235959" becomes 2049 and "500101000000" becomes
    // 1950. A UTCTime without seconds, YYMMDDhhmmZ, has 11 characters and ends in the error
    // branch.
    const bool early = data[0] >= '5';
    digits[0] = early ? '1' : '2';
    digits[1] = early ? '9' : '0';
    std::memcpy(digits + 2, data, 12);
  } else if (ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME && len >= 14) {
    std::memcpy(digits, data, 14);
  } else {
    return TEJ_SSL_ERROR_DATE_RANGE;
  }
  int field[6] = {};
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  for (int f = 0, pos = 0; f < 6; pos += widths[f], ++f) {
    for (int k = 0; k < widths[f]; ++k) {
      const char c = digits[pos + k];
      if (c < '0' || c > '9') return TEJ_SSL_ERROR_DATE_RANGE;
      field[f] = field[f] * 10 + (c - '0');
    }
  }
  // A second of 60 is refused, so a leap second counts as out of range.
  if (field[0] < 1 || field[1] < 1 || field[1] > 12 || field[2] < 1 || field[2] > 31 || field[3] > 23 ||
      field[4] > 59 || field[5] > 59) {
    return TEJ_SSL_ERROR_DATE_RANGE;
  }
  TejRtcDateTime dt{};
  dt.year = static_cast<uint16_t>(field[0]);
  dt.month = static_cast<uint16_t>(field[1]);
  dt.day = static_cast<uint16_t>(field[2]);
  dt.hour = static_cast<uint16_t>(field[3]);
  dt.minute = static_cast<uint16_t>(field[4]);
  dt.second = static_cast<uint16_t>(field[5]);
  return tejRtcGetTick(&dt, tick) < 0 ? TEJ_SSL_ERROR_DATE_RANGE : 0;
}

}  // namespace tejssl

using namespace tejssl;

// A name taken out of a certificate: its attributes in order, values copied behind.
struct TejSslCertName {
  struct Entry {
    int nid;
    uint32_t offset;
    uint32_t length;
  };
  int32_t count;
  // Distance from the start of the structure to the values; the offset in an entry counts from
  // there.
  uint32_t valuesOffset;
  Entry entries[1];
};

namespace {

// On 0 the caller owns *x509 and must free it; on failure there is nothing to free.
int32_t withCert(int32_t ctxId, const TejSslData* cert, Context** ctx, X509** x509) {
  int32_t rc = findContext(ctxId, ctx);
  if (rc != 0) return rc;
  if (cert == nullptr || cert->ptr == nullptr) return TEJ_SSL_ERROR_INVALID_ARGUMENT;
  *x509 = parseDer(cert->ptr, cert->size);
  return *x509 ? 0 : TEJ_SSL_ERROR_BAD_CERT;
}

TejSslCertName* nameOf(int32_t ctxId, const TejSslData* cert, bool subject) {
  Context* ctx = nullptr;
  X509* x509 = nullptr;
  if (withCert(ctxId, cert, &ctx, &x509) != 0) return nullptr;
  const X509_NAME* name = subject ? X509_get_subject_name(x509) : X509_get_issuer_name(x509);
  const int count = X509_NAME_entry_count(name);
  size_t values = 0;
  for (int i = 0; i < count; ++i) {
    values += static_cast<size_t>(ASN1_STRING_length(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i))));
  }
  // Attributes of 5 and 7 bytes give a head of 8 + 2 * 12 = 32 and a block of 44, with values at
  // offsets 0 and 5. An empty name still reserves one entry, so the block covers the whole
  // structure.
  const size_t head = offsetof(TejSslCertName, entries) + sizeof(TejSslCertName::Entry) * (count > 0 ? count : 1);
  auto* out = static_cast<TejSslCertName*>(ctx->pool.alloc(head + values));
  if (out != nullptr) {
    out->count = count;
    out->valuesOffset = static_cast<uint32_t>(head);
    auto* bytes = reinterpret_cast<uint8_t*>(out) + head;
    uint32_t at = 0;
    for (int i = 0; i < count; ++i) {
      const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
      const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
      const auto length = static_cast<uint32_t>(ASN1_STRING_length(v));
      out->entries[i] = {OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), at, length};
      std::memcpy(bytes + at, ASN1_STRING_get0_data(v), length);
      at += length;
    }
  }
  X509_free(x509);
  return out;
}

int32_t dateOf(int32_t ctxId, const TejSslData* cert, TejRtcTick* tick, bool notAfter) {
  Context* ctx = nullptr;
  X509* x509 = nullptr;
  if (tick == nullptr) return TEJ_SSL_ERROR_INVALID_ARGUMENT;
  int32_t rc = withCert(ctxId, cert, &ctx, &x509);
  if (rc != 0) return rc;
  // The time belongs to the certificate, so it is converted before X509_free.
  rc = certTimeToTick(notAfter ? X509_get0_notAfter(x509) : X509_get0_notBefore(x509), tick);
  X509_free(x509);
  return rc;
}

}  // namespace

// A null buffer asks for the length only. Otherwise *size is the capacity going in and the bytes
// copied coming out: a 16-byte serial into 8 bytes yields its first 8 and *size 8.
int32_t tejSslGetSerialNumber(int32_t ctxId, const TejSslData* cert, uint8_t* buffer, uint32_t* size) {
  Context* ctx = nullptr;
  X509* x509 = nullptr;
  if (size == nullptr) return TEJ_SSL_ERROR_INVALID_ARGUMENT;
  const int32_t rc = withCert(ctxId, cert, &ctx, &x509);
  if (rc != 0) return rc;
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x509);
  const auto length = static_cast<uint32_t>(ASN1_STRING_length(serial));
  if (buffer == nullptr) {
    *size = length;
  } else {
    const uint32_t n = *size < length ? *size : length;
    std::memcpy(buffer, ASN1_STRING_get0_data(serial), n);
    *size = n;
  }
  X509_free(x509);
  return 0;
}

TejSslCertName* tejSslGetSubjectName(int32_t ctxId, const TejSslData* cert) { return nameOf(ctxId, cert, true); }

TejSslCertName* tejSslGetIssuerName(int32_t ctxId, const TejSslData* cert) { return nameOf(ctxId, cert, false); }

int32_t tejSslGetNameEntryCount(int32_t ctxId, const TejSslCertName* name) {
  Context* ctx = nullptr;
  const int32_t rc = findContext(ctxId, &ctx);
  if (rc != 0) return rc;
  if (name == nullptr) return TEJ_SSL_ERROR_INVALID_ARGUMENT;
  return name->count;
}

// The type name is always terminated, while the value is raw bytes without a terminator.
// *valueLength gets the full length even if valueSize was smaller, so the caller can tell that the
// value was cut.
int32_t tejSslGetNameEntryInfo(int32_t ctxId, const TejSslCertName* name, int32_t index, char* type,
                               uint32_t typeSize, uint8_t* value, uint32_t valueSize, uint32_t* valueLength) {
  Context* ctx = nullptr;
  const int32_t rc = findContext(ctxId, &ctx);
  if (rc != 0) return rc;
  if (name == nullptr || type == nullptr || value == nullptr || valueLength == nullptr || typeSize == 0 ||
      index < 0 || index >= name->count) {
    return TEJ_SSL_ERROR_INVALID_ARGUMENT;
  }
  const TejSslCertName::Entry& e = name->entries[index];
  // An attribute type outside the switch keeps this empty name and still succeeds with its value.
  const char* typeName = "";
  switch (e.nid) {
    case NID_commonName: typeName = "commonName"; break;
    case NID_countryName: typeName = "countryName"; break;
    case NID_stateOrProvinceName: typeName = "stateOrProvinceName"; break;
    case NID_localityName: typeName = "localityName"; break;
    case NID_organizationName: typeName = "organizationName"; break;
    case NID_organizationalUnitName: typeName = "organizationalUnitName"; break;
    case NID_pkcs9_emailAddress: typeName = "pkcs9_emailAddress"; break;
    default: break;
  }
  // With typeSize 5, "commonName" becomes "comm". The check for 0 above keeps typeSize - 1 from
  // wrapping.
  const size_t typeLength = std::min<size_t>(std::strlen(typeName), typeSize - 1);
  std::memcpy(type, typeName, typeLength);
  type[typeLength] = '\0';
  const auto* bytes = reinterpret_cast<const uint8_t*>(name) + name->valuesOffset + e.offset;
  std::memcpy(value, bytes, std::min(e.length, valueSize));
  *valueLength = e.length;
  return 0;
}

int32_t tejSslGetNotBefore(int32_t ctxId, const TejSslData* cert, TejRtcTick* tick) {
  return dateOf(ctxId, cert, tick, false);
}

int32_t tejSslGetNotAfter(int32_t ctxId, const TejSslData* cert, TejRtcTick* tick) {
  return dateOf(ctxId, cert, tick, true);
}

// The name must come from this same context, because its block goes back to the context's pool.
int32_t tejSslFreeSslCertName(int32_t ctxId, TejSslCertName* name) {
  Context* ctx = nullptr;
  const int32_t rc = findContext(ctxId, &ctx);
  if (rc != 0) return rc;
  if (name == nullptr) return TEJ_SSL_ERROR_INVALID_ARGUMENT;
  ctx->pool.free(name);
  return 0;
}
