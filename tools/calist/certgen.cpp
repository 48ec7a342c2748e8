// Test certificates and the CA list file.
#include "certgen.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tls/base64.h"
#include "tls/ca_list.h"

namespace oxa::certgen {
namespace {

constexpr char kCertDir[] = "/oxa_dak/common/cert";
// Roots get 2048-bit keys where their place holds the certificate, else 1024 bits (the
// shortest places of the list cannot hold a larger one; the verifier refuses chains that
// end in such a weak root, as it would refuse the old roots those places were made for).
constexpr int kRootKeyBits = 2048;
constexpr int kSmallRootKeyBits = 1024;

// Copies the text out because the memory belongs to the BIO, which the callers free straight
// afterwards.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Without an issuer the certificate stands in as its own, which is the self-signed case.
  X509V3_set_ctx(&v3, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (ext) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

void setTime(ASN1_TIME* field, int64_t seconds) {
  // Whole days and the rest from 1970: ASN1_TIME_set() takes a time_t, which ends in 2038
  // where it has 32 bits.
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Division rounds towards zero, so times before 1970 need moving back a day: -1 gives day 0 and
  // rest -1, which becomes day -1 and second 86399.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  ASN1_TIME_adj(field, 0, static_cast<int>(days), static_cast<long>(rest));
  // If no valid time came out, the field falls back to the last second of 2049, the latest that
  // X.509 writes with a two-digit year.
  if (ASN1_TIME_check(field) != 1) {
    ASN1_TIME_set_string_X509(field, "20491231235959Z");
  }
}

std::string certDir(const std::string& hostRoot) { return hostRoot + kCertDir; }

std::string hexDigest(const std::string& text) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  char hex[2 * SHA_DIGEST_LENGTH + 1];
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

// PEM text of exactly `length` bytes: the Base64 groups spread over as many lines as it
// takes. Empty when the DER is too long or too short for that many lines.
std::string pemOfLength(const std::vector<unsigned char>& der, size_t length) {
  std::vector<char> b64(tejBase64EncodedSize(der.size()));
  const int32_t n = tejBase64Encoder(b64.data(), der.data(), der.size());
  if (n <= 0) return {};
  const size_t chars = static_cast<size_t>(n);
  const size_t groups = chars / 4;
  const std::string head = "-----BEGIN CERTIFICATE-----\n";
  const std::string tail = "-----END CERTIFICATE-----\n";
  const size_t fixed = head.size() + tail.size() + chars;
  if (length <= fixed) return {};
  // Every line costs exactly one newline, so the bytes left after the markers and the Base64 text
  // are the number of lines needed. A line holds at most 64 characters and at least one group of
  // four, which gives the two limits below.
  const size_t lines = length - fixed;
  if (lines < (chars + 63) / 64 || lines > groups) return {};
  std::string pem = head;
  size_t at = 0;
  for (size_t i = 0; i < lines; ++i) {
    // Spreads whole groups evenly, with the first lines taking the remainder: 100 groups on 8
    // lines make four lines of 13 groups and four of 12.
    const size_t g = groups / lines + (i < groups % lines ? 1 : 0);
    pem.append(b64.data() + at, g * 4);
    pem.push_back('\n');
    at += g * 4;
  }
  return pem + tail;
}

std::vector<unsigned char> derOf(X509* cert) {
  // The first call only measures. The second advances the pointer it is given, hence the separate
  // p.
  const int n = i2d_X509(cert, nullptr);
  std::vector<unsigned char> der(n > 0 ? static_cast<size_t>(n) : 0);
  unsigned char* p = der.data();
  if (n > 0) i2d_X509(cert, &p);
  return der;
}

// The smallest PEM text the DER of a certificate gives (lines of 64 characters).
size_t minimalPem(size_t derLength) {
  // The 54 bytes are the two marker lines with their newlines. For 1000 bytes of DER this gives
  // 1336 characters on 21 lines, 1411 bytes in all; pemOfLength() must count the same way.
  const size_t chars = (derLength + 2) / 3 * 4;
  return 54 + chars + (chars + 63) / 64;
}

CertSpec rootSpec(const TejSslCaPlace& place, int index, size_t pad) {
  CertSpec spec;
  char name[64];
  std::snprintf(name, sizeof name, "OXA Test Root %d-%02x", place.issuer, place.bit);
  spec.commonName = name;
  while (pad > 0) {
    // An OU entry may hold at most 64 characters, so the padding is split over several: 150
    // becomes 64, 64 and 22.
    const size_t n = pad < 64 ? pad : 64;
    spec.padding.emplace_back(n, 'p');
    pad -= n;
  }
  spec.ca = true;
  spec.keyUsage = KU_KEY_CERT_SIGN | KU_CRL_SIGN;
  spec.notBefore = 946684800;    // 2000-01-01
  spec.notAfter = 2524607999;    // 2049-12-31
  spec.serial = 1000 + static_cast<uint64_t>(index);
  return spec;
}

// The user's cache of a generated list (the same roots serve every host root).
std::string cacheDir() {
  const char* cacheHome = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  std::string cache = cacheHome && *cacheHome ? std::string(cacheHome) : std::string(home ? home : "/tmp") + "/.cache";
  // writeCaList() copies a complete cache without comparing it with the places or the root
  // settings. A change to what is generated therefore needs a new folder name here, or the old
  // list keeps being used.
  return cache + "/oxa-calist/v2";
}

std::string keyName(int index) {
  char name[32];
  std::snprintf(name, sizeof name, "/keys/root-%02d.key", index);
  return name;
}

// Copies the list, its digests and the keys from one cert folder to another.
bool copyList(const std::string& from, const std::string& to) {
  std::string data;
  // Stops at the first file that cannot be read or written, so an incomplete source counts as no
  // list at all, though some files may already have been copied.
  if (!makeDirs(to + "/keys")) return false;
  for (int i = 0; i < TEJ_SSL_CA_CERT_COUNT; ++i) {
    if (!readFile(from + keyName(i), data) || !writeFile(to + keyName(i), data, 0600)) return false;
  }
  return readFile(from + "/CA_LIST.sha1", data) && writeFile(to + "/CA_LIST.sha1", data, 0444) &&
         readFile(from + "/CA_LIST.cer", data) && writeFile(to + "/CA_LIST.cer", data, 0444);
}

}  // namespace

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

EVP_PKEY* newKey(int bits) {
  // A bits value of 0 selects an elliptic curve key instead of RSA. The caller owns the result.
  return bits > 0 ? EVP_RSA_gen(static_cast<unsigned>(bits)) : EVP_EC_gen("P-256");
}

// Leaving out both issuer and issuerKey makes a self-signed certificate. The caller owns the
// result and keeps its own keys and issuer; null means that signing failed.
X509* makeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), spec.serial);
  X509_NAME* name = X509_get_subject_name(cert);
  for (const std::string& p : spec.padding) {
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(p.c_str()), -1, -1, 0);
  }
  if (!spec.commonName.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1, 0);
  }
  // The name is copied at this point, so a self-signed certificate needs its subject complete
  // before this call; entries added later would be missing from the issuer.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  setTime(X509_getm_notBefore(cert), spec.notBefore);
  setTime(X509_getm_notAfter(cert), spec.notAfter);
  X509_set_pubkey(cert, key);
  if (spec.basicConstraints) {
    std::string bc = spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE";
    // A negative path length means no limit, and a leaf never gets one.
    if (spec.ca && spec.pathLength >= 0) bc += ",pathlen:" + std::to_string(spec.pathLength);
    addExtension(cert, issuer, NID_basic_constraints, bc);
  }
  if (spec.keyUsage >= 0) {
    std::string ku;
    const struct {
      int bit;
      const char* text;
    } names[] = {{KU_DIGITAL_SIGNATURE, "digitalSignature"}, {KU_KEY_ENCIPHERMENT, "keyEncipherment"},
                 {KU_KEY_AGREEMENT, "keyAgreement"},         {KU_KEY_CERT_SIGN, "keyCertSign"},
                 {KU_CRL_SIGN, "cRLSign"}};
    // Only the five bits in the table are written. A leaf with the first two gets
    // "critical,digitalSignature,keyEncipherment"; a negative keyUsage leaves the extension out
    // altogether.
    for (const auto& n : names) {
      if (spec.keyUsage & n.bit) ku += std::string(ku.empty() ? "" : ",") + n.text;
    }
    addExtension(cert, issuer, NID_key_usage, "critical," + ku);
  }
  std::string san;
  for (const std::string& d : spec.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const std::string& a : spec.ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + a;
  if (!san.empty()) addExtension(cert, issuer, NID_subject_alt_name, san);
  if (!spec.extendedKeyUsage.empty()) addExtension(cert, issuer, NID_ext_key_usage, spec.extendedKeyUsage);
  const EVP_MD* md = spec.digest ? spec.digest : EVP_sha256();
  EVP_PKEY* signer = issuerKey ? issuerKey : key;
  // The signature covers everything set above, so it has to come last. With a signing key that is
  // neither RSA nor EC the certificate is returned unsigned.
  if (EVP_PKEY_get_base_id(signer) == EVP_PKEY_RSA || EVP_PKEY_get_base_id(signer) == EVP_PKEY_EC) {
    if (X509_sign(cert, signer, md) <= 0) {
      X509_free(cert);
      return nullptr;
    }
  }
  return cert;
}

std::string certPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  std::string text = bioText(bio);
  BIO_free(bio);
  return text;
}

std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the private key is written unencrypted; the callers store it with mode
  // 0600.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::string text = bioText(bio);
  BIO_free(bio);
  return text;
}

X509* readCertPem(const std::string& pem) {
  // The BIO reads straight from pem without copying it, so the string has to outlive the BIO.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

EVP_PKEY* readKeyPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

bool readFile(const std::string& path, std::string& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out.clear();
  char buf[8192];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return true;
}

bool writeFile(const std::string& path, const std::string& data, int mode) {
  // Writing beside the target and renaming shows readers either the old content or the whole new
  // one. It also replaces a list whose own mode is read-only.
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  // open() applies the umask to the mode, so it is set again here. Each call stands before "&& ok"
  // so that it runs, and the descriptor is closed, even after a failed write.
  ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

bool makeDirs(const std::string& path) {
  // The search starts behind a leading slash, and "/a/b" makes "/a" and then "/a/b". Folders that
  // already exist count as made.
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string dir = pos == std::string::npos ? path : path.substr(0, pos);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) return true;
  }
}

bool writeCaList(const std::string& hostRoot, std::string* error) {
  const std::string dir = certDir(hostRoot);
  const std::string cache = cacheDir();
  // A complete cache ends the work here; otherwise the list is generated in place below and
  // offered to the cache at the end.
  if (copyList(cache, dir)) return true;
  if (!makeDirs(dir + "/keys")) {
    *error = "cannot create " + dir + "/keys";
    return false;
  }
  const TejSslCaPlace* places = tejSslCaPlaces();
  size_t fileSize = 0;
  for (int i = 0; i < TEJ_SSL_CA_CERT_COUNT; ++i) {
    fileSize = std::max<size_t>(fileSize, places[i].offset + places[i].length);
  }
  // Bytes that no place covers stay newlines, so gaps between the certificates are blank lines.
  std::string file(fileSize, '\n');
  std::string digests;
  for (int i = 0; i < TEJ_SSL_CA_CERT_COUNT; ++i) {
    const TejSslCaPlace& place = places[i];
    EVP_PKEY* key = newKey(kRootKeyBits);
    if (key != nullptr) {
      // A trial certificate without padding is the smallest this key can give, so it decides
      // whether the place can take 2048 bits.
      X509* bare = makeCert(rootSpec(place, i, 0), key, nullptr, nullptr);
      const bool fits = bare != nullptr && minimalPem(derOf(bare).size()) + 1 <= place.length;
      X509_free(bare);
      if (!fits) {
        EVP_PKEY_free(key);
        key = newKey(kSmallRootKeyBits);
      }
    }
    if (key == nullptr) {
      *error = "cannot make a root key";
      return false;
    }
    // The largest subject padding whose certificate still fits the place, found by
    // bisection (the DER grows with the padding).
    size_t lo = 0;
    size_t hi = place.length;
    while (lo < hi) {
      // Rounds up so that the search ends: with lo 4 and hi 5, rounding down would test 4 again
      // and again.
      const size_t mid = (lo + hi + 1) / 2;
      X509* c = makeCert(rootSpec(place, i, mid), key, nullptr, nullptr);
      const size_t need = minimalPem(derOf(c).size());
      X509_free(c);
      if (need <= place.length) lo = mid;
      else hi = mid - 1;
    }
    // Has the size measured during the search, because RSA signatures of one key have a fixed
    // length and rootSpec() uses fixed dates. EC signatures vary in length and would break this.
    X509* cert = makeCert(rootSpec(place, i, lo), key, nullptr, nullptr);
    // Padding alone rarely hits the length, since Base64 grows by four characters at a time; extra
    // line breaks fill the rest. 1000 bytes of DER in a place of 1414 bytes go on 24 lines instead
    // of 21.
    const std::string pem = pemOfLength(derOf(cert), place.length);
    X509_free(cert);
    if (pem.size() != place.length) {
      EVP_PKEY_free(key);
      *error = "cannot fit root " + std::to_string(i) + " into " + std::to_string(place.length) + " bytes";
      return false;
    }
    // The text is exactly as long as the place, so the offsets of the other roots do not move.
    file.replace(place.offset, place.length, pem);
    char line[64];
    // The number comes from the place and not from the loop index, and the digest covers the PEM
    // text with its line breaks, not the DER.
    std::snprintf(line, sizeof line, "%02d ", place.digest);
    digests += line + hexDigest(pem) + "\n";
    const bool ok = writeFile(dir + keyName(i), keyPem(key), 0600);
    EVP_PKEY_free(key);
    if (!ok) {
      *error = "cannot write " + dir + keyName(i);
      return false;
    }
  }
  if (!writeFile(dir + "/CA_LIST.cer", file, 0444) || !writeFile(dir + "/CA_LIST.sha1", digests, 0444)) {
    *error = "cannot write the CA list under " + dir;
    return false;
  }
  // Best effort: a later run copies instead of generating. The cache appears whole or not
  // at all, so concurrent runs never mix keys and certificates of two generations.
  const std::string staging = cache + ".tmp." + std::to_string(::getpid());
  // Renaming onto a cache folder that already has files in it fails, so the run that finishes
  // first wins and the others remove their staging copy.
  if (!copyList(dir, staging) || ::rename(staging.c_str(), cache.c_str()) != 0) {
    for (int i = 0; i < TEJ_SSL_CA_CERT_COUNT; ++i) ::unlink((staging + keyName(i)).c_str());
    ::unlink((staging + "/CA_LIST.sha1").c_str());
    ::unlink((staging + "/CA_LIST.cer").c_str());
    ::rmdir((staging + "/keys").c_str());
    ::rmdir(staging.c_str());
  }
  return true;
}

// On success the caller owns both objects and must free them. After false neither output may be
// used.
bool loadRoot(const std::string& hostRoot, int index, X509** cert, EVP_PKEY** key, std::string* error) {
  if (index < 0 || index >= TEJ_SSL_CA_CERT_COUNT) {
    *error = "root index out of range (0-49)";
    return false;
  }
  const std::string dir = certDir(hostRoot);
  const TejSslCaPlace& place = tejSslCaPlaces()[index];
  std::string file;
  std::string keyText;
  // The size check guarantees that the place lies wholly inside the file before its text is cut
  // out.
  if (!readFile(dir + "/CA_LIST.cer", file) || file.size() < place.offset + place.length ||
      !readFile(dir + keyName(index), keyText)) {
    *error = "no CA list under " + dir;
    return false;
  }
  *cert = readCertPem(file.substr(place.offset, place.length));
  *key = readKeyPem(keyText);
  // Either one may have been read without the other; both free functions accept null.
  if (*cert == nullptr || *key == nullptr) {
    X509_free(*cert);
    EVP_PKEY_free(*key);
    *error = "unreadable root " + std::to_string(index);
    return false;
  }
  return true;
}

bool issueLeaf(const std::string& hostRoot, int index, const std::string& name, const std::string& outDir,
               std::string* error) {
  X509* root = nullptr;
  EVP_PKEY* rootKeyPair = nullptr;
  if (!loadRoot(hostRoot, index, &root, &rootKeyPair, error)) return false;
  EVP_PKEY* key = newKey(2048);
  CertSpec spec;
  spec.commonName = name;
  spec.dnsNames = {name};
  spec.keyUsage = KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT;
  // Valid from the roots' own start on: a test that runs its console's clock at a fixed
  // date (a daily check at a set moment) trusts the leaf whatever day the test runs.
  spec.notBefore = 946684800;  // 2000-01-01
  spec.notAfter = now() + 825 * 86400;
  unsigned char serial[8];
  FILE* r = std::fopen("/dev/urandom", "rb");
  if (r == nullptr || std::fread(serial, 1, sizeof serial, r) != sizeof serial) std::memset(serial, 7, sizeof serial);
  if (r) std::fclose(r);
  std::memcpy(&spec.serial, serial, sizeof serial);
  // Without its top bit the serial fits eight bytes as a positive DER integer, which would
  // otherwise need a leading zero byte.
  spec.serial &= 0x7fffffffffffffffull;
  X509* leaf = key ? makeCert(spec, key, root, rootKeyPair) : nullptr;
  // Each step runs only if the one before it succeeded, so a missing key or leaf is never turned
  // into PEM.
  bool ok = leaf != nullptr && makeDirs(outDir) && writeFile(outDir + "/cert.pem", certPem(leaf)) &&
            writeFile(outDir + "/key.pem", keyPem(key), 0600);
  if (!ok) *error = "cannot write the leaf into " + outDir;
  // Success and failure share this cleanup, which works because the free functions ignore null.
  X509_free(leaf);
  EVP_PKEY_free(key);
  X509_free(root);
  EVP_PKEY_free(rootKeyPair);
  return ok;
}

}  // namespace oxa::certgen
