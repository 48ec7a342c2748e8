// Certificate chain verification during the handshake: the chain walk with its findings,
// the issuer lookup among the trusted certificates, the signature algorithm rule and
// the caller's verify callback.
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

#include "ssl_internal.h"
#include "tls/ssl_port.h"

namespace tejssl {
namespace {

constexpr size_t kMaxFindings = 11;

struct Findings {
  std::vector<int32_t> codes;
  void add(int32_t code) {
    if (codes.size() < kMaxFindings && std::find(codes.begin(), codes.end(), code) == codes.end()) {
      codes.push_back(code);
    }
  }
  bool full() const { return codes.size() >= kMaxFindings; }
};

struct Switches {
  bool hostName;
  bool notBefore;
  bool notAfter;
  bool issuer;
};

// Seconds since 1970 of a certificate date; false when it cannot be read. OpenSSL's own day
// arithmetic rather than timegm(), which wraps after 2038 where time_t has 32 bits.
bool timeOf(const ASN1_TIME* t, int64_t* out) {
  if (t == nullptr) return false;
  ASN1_TIME* epoch = ASN1_TIME_set(nullptr, 0);
  int days = 0;
  int seconds = 0;
  const bool ok = epoch != nullptr && ASN1_TIME_diff(&days, &seconds, epoch, t) == 1;
  ASN1_TIME_free(epoch);
  if (!ok) return false;
  *out = static_cast<int64_t>(days) * 86400 + seconds;
  return true;
}

// The date finding of a certificate under the switches (0 when it passes).
int32_t dateFinding(X509* cert, const Switches& sw, int64_t now) {
  int64_t t = 0;
  if (sw.notAfter) {
    if (!timeOf(X509_get0_notAfter(cert), &t)) return TEJ_SSL_KIT_BAD_CERT;
    if (t <= now) return TEJ_SSL_KIT_EXPIRED;
  }
  if (sw.notBefore) {
    if (!timeOf(X509_get0_notBefore(cert), &t)) return TEJ_SSL_KIT_BAD_CERT;
    if (t >= now) return TEJ_SSL_KIT_NOT_YET_VALID;
  }
  return 0;
}

bool signedBy(X509* cert, X509* issuer) {
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  return key != nullptr && X509_verify(cert, key) == 1;
}

// A CA certificate (basicConstraints cA) with room for `below` intermediates under it.
bool usableCa(X509* cert, int below) {
  const uint32_t flags = X509_get_extension_flags(cert);
  if ((flags & EXFLAG_INVALID) || !(flags & EXFLAG_CA)) return false;
  const long pathLength = X509_get_pathlen(cert);
  return pathLength < 0 || below <= pathLength;
}

}  // namespace

// Host name rule: names compare without regard to case; a '*' is only honoured as the
// whole left-most label of a name with at least two more labels, and stands for one
// non-empty label.
bool hostNameMatches(const char* pattern, size_t patternLength, const char* name) {
  const size_t nameLength = std::strlen(name);
  if (patternLength == 0 || nameLength == 0 || std::memchr(pattern, '\0', patternLength)) return false;
  const char* star = static_cast<const char*>(std::memchr(pattern, '*', patternLength));
  if (star == nullptr) {
    return patternLength == nameLength && strncasecmp(pattern, name, nameLength) == 0;
  }
  if (star != pattern || patternLength < 2 || pattern[1] != '.') return false;
  const char* rest = pattern + 1;  // ".b.c"
  const size_t restLength = patternLength - 1;
  if (std::memchr(rest, '*', restLength) || std::memchr(rest + 1, '.', restLength - 1) == nullptr) return false;
  if (rest[restLength - 1] == '.') return false;
  const char* dot = std::strchr(name, '.');
  if (dot == nullptr || dot == name) return false;
  const size_t suffixLength = nameLength - static_cast<size_t>(dot - name);
  return suffixLength == restLength && strncasecmp(dot, rest, restLength) == 0;
}

namespace {

bool sameBytes(const ASN1_STRING* a, const ASN1_OCTET_STRING* b) {
  const int length = ASN1_STRING_length(a);
  return length == ASN1_STRING_length(b) &&
         std::memcmp(ASN1_STRING_get0_data(a), ASN1_STRING_get0_data(b), static_cast<size_t>(length)) == 0;
}

// The server name against the certificate: an IP address literal against the iPAddress
// names of the subjectAltName, a host name against its DNS names. The subject's (most
// specific) common name stands in for a host name when the subjectAltName holds no DNS
// name, for an IP literal only when the certificate has no subjectAltName at all (it
// must then equal the literal's text).
bool certMatchesName(X509* cert, const char* serverName) {
  if (serverName == nullptr) return false;
  ERR_set_mark();
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(serverName);
  ERR_pop_to_mark();  // a host name is not an address: no engine error to keep
  const bool isIp = ip != nullptr;
  bool sawNames = false;
  bool matched = false;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !matched; ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      sawNames = sawNames || isIp || g->type == GEN_DNS;
      if (isIp && g->type == GEN_IPADD) {
        matched = sameBytes(g->d.iPAddress, ip);
      } else if (!isIp && g->type == GEN_DNS) {
        const ASN1_IA5STRING* dns = g->d.dNSName;
        matched = hostNameMatches(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                  static_cast<size_t>(ASN1_STRING_length(dns)), serverName);
      }
    }
    GENERAL_NAMES_free(names);
  }
  ASN1_OCTET_STRING_free(ip);
  if (sawNames) return matched;
  const X509_NAME* subject = X509_get_subject_name(cert);
  int last = -1;
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    last = i;
  }
  if (last < 0) return false;
  const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
  const auto* text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn));
  const auto length = static_cast<size_t>(ASN1_STRING_length(cn));
  if (isIp) {
    return length == std::strlen(serverName) && std::memcmp(text, serverName, length) == 0;
  }
  return hostNameMatches(text, length, serverName);
}

void dropHeldIssuer(Context* ctx, VerifyBlock& vb) {
  ctx->pool.free(vb.issuerCert);
  vb.issuerCert = nullptr;
  vb.issuerCertLength = 0;
}

// The issuer lookup: the first trusted certificate whose subject is the name sought,
// held in the verification block; 0 with nothing held when none matches.
int32_t findCertificateInStore(Context* ctx, VerifyBlock& vb, const X509_NAME* sought) {
  if (vb.issuerCert != nullptr) {
    dropHeldIssuer(ctx, vb);
  } else {
    ++vb.examined;
  }
  TrustIterator it;
  for (;;) {
    uint8_t* der = nullptr;
    uint32_t length = 0;
    const int32_t rc = sequentialLoadCaCert(ctx, vb.options, &it, &der, &length);
    if (rc != 0) return rc;
    if (der == nullptr) return 0;
    X509* candidate = ctx->trusted.get(der, length);
    if (candidate == nullptr) {
      ctx->pool.free(der);
      return TEJ_SSL_ERROR_ID_MISMATCH;
    }
    const bool match = X509_NAME_cmp(X509_get_subject_name(candidate), sought) == 0;
    X509_free(candidate);
    if (match) {
      // Held in a record of its own size; the candidate's block goes back at once.
      vb.issuerCert = static_cast<uint8_t*>(ctx->pool.alloc(length));
      if (vb.issuerCert != nullptr) std::memcpy(vb.issuerCert, der, length);
      ctx->pool.free(der);
      if (vb.issuerCert == nullptr) return TEJ_SSL_KIT_NO_MEMORY;
      vb.issuerCertLength = length;
      return 0;
    }
    ctx->pool.free(der);
  }
}

// Puts the chain in order: the server's certificate, then each one's issuer.
std::vector<X509*> reorder(X509* leaf, STACK_OF(X509) * sent) {
  std::vector<X509*> ordered{leaf};
  std::vector<X509*> rest;
  for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
    X509* c = sk_X509_value(sent, i);
    if (c != leaf) rest.push_back(c);
  }
  for (;;) {
    X509* last = ordered.back();
    if (X509_NAME_cmp(X509_get_subject_name(last), X509_get_issuer_name(last)) == 0) break;
    auto it = std::find_if(rest.begin(), rest.end(), [last](X509* c) {
      return X509_NAME_cmp(X509_get_subject_name(c), X509_get_issuer_name(last)) == 0;
    });
    if (it == rest.end()) break;
    ordered.push_back(*it);
    rest.erase(it);
  }
  return ordered;
}

// What follows each issuer lookup: nothing (the held certificate is freed by the next
// lookup or at the end of the verification).
int32_t releaseStoreCertificate(Context*, VerifyBlock&) { return 0; }

// Tries the trusted issuer of ordered[i]: 0 when the chain is trusted through it, else
// the finding that stands if this was the last certificate.
int32_t anchorFinding(Context* ctx, VerifyBlock& vb, const std::vector<X509*>& ordered, size_t i,
                      const Switches& sw, int64_t now, int32_t* fatal) {
  const int32_t rc = findCertificateInStore(ctx, vb, X509_get_issuer_name(ordered[i]));
  releaseStoreCertificate(ctx, vb);
  if (rc == TEJ_SSL_KIT_NO_MEMORY) *fatal = rc;
  if (rc != 0 || vb.issuerCert == nullptr) return TEJ_SSL_KIT_NO_TRUSTED_ISSUER;
  X509* anchor = ctx->trusted.get(vb.issuerCert, vb.issuerCertLength);
  int32_t finding = TEJ_SSL_KIT_NO_TRUSTED_ISSUER;
  if (anchor != nullptr) {
    if (!signedBy(ordered[i], anchor) || !usableCa(anchor, static_cast<int>(i))) {
      finding = TEJ_SSL_KIT_BAD_CERT;
    } else {
      finding = dateFinding(anchor, sw, now);
    }
    X509_free(anchor);
  }
  return finding;
}

// Walks the ordered chain under the switches and collects the findings.
int32_t walkChain(Context* ctx, VerifyBlock& vb, const std::vector<X509*>& ordered, const Switches& sw,
                  Findings& findings) {
  const int64_t now = TEJ_timeSeconds();
  int32_t fatal = 0;
  for (size_t i = 0; i < ordered.size() && !findings.full(); ++i) {
    X509* cert = ordered[i];
    if (i == 0) {
      if (sw.hostName && !certMatchesName(cert, vb.serverName)) findings.add(TEJ_SSL_KIT_NAME_MISMATCH);
      const uint32_t flags = X509_get_extension_flags(cert);
      if (flags & EXFLAG_INVALID) {
        findings.add(TEJ_SSL_KIT_BAD_CERT);
      } else if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(cert) & (KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT))) {
        findings.add(TEJ_SSL_KIT_BAD_CERT);
      } else if ((flags & EXFLAG_XKUSAGE) && !(X509_get_extended_key_usage(cert) & XKU_SSL_SERVER)) {
        findings.add(TEJ_SSL_KIT_BAD_CERT);  // an extended key usage that leaves out TLS servers
      }
      const bool selfSigned = X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0;
      if (selfSigned && !signedBy(cert, cert)) findings.add(TEJ_SSL_KIT_BAD_CERT);
      if (const int32_t d = dateFinding(cert, sw, now)) findings.add(d);
    } else {
      int32_t d = dateFinding(cert, sw, now);
      if (!signedBy(ordered[i - 1], cert) || !usableCa(cert, static_cast<int>(i) - 1)) d = d ? d : TEJ_SSL_KIT_BAD_CERT;
      if (d) {
        findings.add(TEJ_SSL_KIT_BAD_CERT);
        findings.add(d);
      }
    }
    if (sw.issuer) {
      const int32_t a = anchorFinding(ctx, vb, ordered, i, sw, now, &fatal);
      if (fatal) return fatal;
      if (a == 0) break;
      if (i + 1 == ordered.size()) findings.add(a);
    }
  }
  return 0;
}

// The least strength, in bits, of a key or a signature's hash anywhere in a chain:
// RSA, DSA and DH keys from 2048 bits, EC keys from 224 bits, hashes from SHA-224.
constexpr int kMinSecurityBits = 112;

bool keyStrongEnough(X509* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  return key != nullptr && EVP_PKEY_get_security_bits(key) >= kMinSecurityBits;
}

// RSA with PKCS #1 (1.2.840.113549.1.1.n) over a hash of at least the least strength:
// MD2, MD4, MD5 and SHA-1 (n = 2 to 5, and OIW's SHA-1 with RSA 1.3.14.3.2.29) are
// refused, and so is RSASSA-PSS over one of them.
bool signatureAlgorithmAllowed(X509* cert) {
  const X509_ALGOR* algorithm = nullptr;
  X509_get0_signature(nullptr, &algorithm, cert);
  const ASN1_OBJECT* oid = nullptr;
  if (algorithm == nullptr) return false;
  X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
  char text[80];
  if (oid == nullptr || OBJ_obj2txt(text, sizeof text, oid, 1) <= 0) return false;
  static constexpr char kPkcs1[] = "1.2.840.113549.1.1.";
  if (std::strncmp(text, kPkcs1, sizeof kPkcs1 - 1) != 0) return false;
  const char* n = text + sizeof kPkcs1 - 1;
  if (*n == '\0' || std::strchr(n, '.') != nullptr) return false;
  const int hash = std::atoi(n);
  if (hash >= 2 && hash <= 5) return false;
  int strength = 0;
  return X509_get_signature_info(cert, nullptr, nullptr, &strength, nullptr) == 1 && strength >= kMinSecurityBits;
}

// The trusted issuer held by the last lookup has a key of the least strength.
bool anchorKeyStrongEnough(Context* ctx, const VerifyBlock& vb) {
  X509* anchor = ctx->trusted.get(vb.issuerCert, vb.issuerCertLength);
  const bool strong = anchor != nullptr && keyStrongEnough(anchor);
  X509_free(anchor);
  return strong;
}

int32_t codeFor(uint32_t bits) {
  if (bits & TEJ_SSL_VERIFY_ERR_HOSTNAME) return TEJ_SSL_ERROR_VERIFY_HOSTNAME;
  if (bits & TEJ_SSL_VERIFY_ERR_ISSUER) return TEJ_SSL_ERROR_VERIFY_ISSUER;
  if (bits & TEJ_SSL_VERIFY_ERR_EXPIRED) return TEJ_SSL_ERROR_VERIFY_EXPIRED;
  if (bits & TEJ_SSL_VERIFY_ERR_NOT_YET_VALID) return TEJ_SSL_ERROR_VERIFY_NOT_YET_VALID;
  if (bits) return TEJ_SSL_ERROR_VERIFY;
  return 0;
}

// Asks the caller's callback for the verdict: a negative result rejects the server and is
// the handshake's result; 0 or more accepts it, whatever the error bits it was given.
int32_t askCallback(Context* ctx, VerifyBlock& vb, const std::vector<X509*>& ordered) {
  const size_t examined = std::min(static_cast<size_t>(vb.examined), ordered.size());
  const size_t entries = examined + (vb.issuerCert ? 1 : 0);
  auto* records = static_cast<TejSslData*>(ctx->pool.alloc(sizeof(TejSslData) * (entries ? entries : 1)));
  auto* pointers = static_cast<TejSslData**>(ctx->pool.alloc(sizeof(TejSslData*) * (entries ? entries : 1)));
  int32_t rc = 0;
  size_t built = 0;
  if (records == nullptr || pointers == nullptr) rc = TEJ_SSL_KIT_NO_MEMORY;
  for (; rc == 0 && built < examined; ++built) {
    const int length = i2d_X509(ordered[built], nullptr);
    auto* der = length > 0 ? static_cast<uint8_t*>(ctx->pool.alloc(static_cast<size_t>(length))) : nullptr;
    if (der == nullptr) {
      rc = TEJ_SSL_KIT_NO_MEMORY;
      break;
    }
    uint8_t* p = der;
    i2d_X509(ordered[built], &p);
    records[built] = TejSslData{der, static_cast<uint32_t>(length)};
    pointers[built] = &records[built];
  }
  if (rc == 0) {
    if (vb.issuerCert) {
      records[examined] = TejSslData{vb.issuerCert, vb.issuerCertLength};
      pointers[examined] = &records[examined];
    }
    const int32_t verdict =
        vb.callback(vb.ctxId, vb.verifyErr, pointers, static_cast<int32_t>(entries), vb.userArg);
    rc = verdict < 0 ? verdict : 0;
  }
  for (size_t k = 0; k < built; ++k) ctx->pool.free(records[k].ptr);
  ctx->pool.free(records);
  ctx->pool.free(pointers);
  return rc;
}

int32_t externalCertChainVerify(Context* ctx, VerifyBlock& vb, X509* leaf, STACK_OF(X509) * sent) {
  if (!(vb.options & TEJ_SSL_VERIFY_CHAIN)) return 0;
  const Switches sw{(vb.options & TEJ_SSL_VERIFY_HOSTNAME) != 0, (vb.options & TEJ_SSL_VERIFY_NOT_BEFORE) != 0,
                    (vb.options & TEJ_SSL_VERIFY_NOT_AFTER) != 0, (vb.options & TEJ_SSL_VERIFY_ISSUER) != 0};
  if (leaf == nullptr) return TEJ_SSL_ERROR_VERIFY;
  const std::vector<X509*> ordered = reorder(leaf, sent);
  vb.examined = 0;
  vb.verifyErr = 0;
  Findings findings;
  int32_t rc = walkChain(ctx, vb, ordered, sw, findings);
  if (rc == 0) {
    for (int32_t code : findings.codes) {
      if (code == TEJ_SSL_KIT_NO_TRUSTED_ISSUER) vb.verifyErr |= TEJ_SSL_VERIFY_ERR_ISSUER;
      else if (code == TEJ_SSL_KIT_NAME_MISMATCH) vb.verifyErr |= TEJ_SSL_VERIFY_ERR_HOSTNAME;
      else if (code == TEJ_SSL_KIT_EXPIRED) vb.verifyErr |= TEJ_SSL_VERIFY_ERR_EXPIRED;
      else if (code == TEJ_SSL_KIT_NOT_YET_VALID) vb.verifyErr |= TEJ_SSL_VERIFY_ERR_NOT_YET_VALID;
      else vb.verifyErr |= TEJ_SSL_VERIFY_ERR_OTHER;
    }
    const size_t examined = std::min(static_cast<size_t>(vb.examined), ordered.size());
    // Weak signatures and weak keys of the examined certificates and of the trusted
    // issuer found for them.
    for (size_t i = 0; i < examined; ++i) {
      if (!signatureAlgorithmAllowed(ordered[i]) || !keyStrongEnough(ordered[i])) {
        vb.verifyErr |= TEJ_SSL_VERIFY_ERR_OTHER;
      }
    }
    if (vb.issuerCert != nullptr && !anchorKeyStrongEnough(ctx, vb)) vb.verifyErr |= TEJ_SSL_VERIFY_ERR_OTHER;
    if (vb.verifyErr) vb.lastError = TEJ_SSL_ERROR_VERIFY;
    rc = vb.callback ? askCallback(ctx, vb, ordered) : codeFor(vb.verifyErr);
  }
  dropHeldIssuer(ctx, vb);
  return rc;
}

}  // namespace

int verifyChainHook(X509_STORE_CTX* store, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* conn = ssl ? static_cast<Connection*>(SSL_get_ex_data(ssl, connectionIndex())) : nullptr;
  Context* ctx = nullptr;
  if (conn == nullptr || findContext(conn->verify.ctxId, &ctx) != 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  VerifyBlock& vb = conn->verify;
  vb.hookResult = externalCertChainVerify(ctx, vb, X509_STORE_CTX_get0_cert(store), X509_STORE_CTX_get0_untrusted(store));
  if (vb.hookResult == 0) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace tejssl
