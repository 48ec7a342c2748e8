// Test certificates: RSA keys, certificates signed by a given issuer with the extensions
// a case needs, and the CA list file of a host root with its digests and root keys.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

namespace oxa::certgen {

struct CertSpec {
  std::string commonName;             // empty: no common name
  std::vector<std::string> dnsNames;  // subjectAltName DNS names
  std::vector<std::string> ipAddresses;  // subjectAltName IP addresses; with no DNS name either: no extension
  std::string extendedKeyUsage;       // e.g. "serverAuth,clientAuth"; empty: no extension
  std::vector<std::string> padding;   // organizationalUnitName entries that pad the subject
  bool ca = false;                    // basicConstraints (critical) with cA set
  bool basicConstraints = true;       // write basicConstraints at all
  long pathLength = -1;               // pathLenConstraint of a CA (-1 none)
  int keyUsage = -1;                  // KU_* bits; -1 no extension
  const EVP_MD* digest = nullptr;     // null: SHA-256
  int64_t notBefore = 0;              // seconds since 1970
  int64_t notAfter = 0;
  uint64_t serial = 1;
};

// Seconds since 1970 now.
int64_t now();
// A new RSA key of the given size, or an EC P-256 key for bits 0.
EVP_PKEY* newKey(int bits);
// A certificate for key, signed by issuerKey as issuer (self-signed when issuer is null).
X509* makeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey);

std::string certPem(X509* cert);
std::string keyPem(EVP_PKEY* key);
X509* readCertPem(const std::string& pem);
EVP_PKEY* readKeyPem(const std::string& pem);
bool readFile(const std::string& path, std::string& out);
bool writeFile(const std::string& path, const std::string& data, int mode = 0644);
bool makeDirs(const std::string& path);

// Writes <hostRoot>/oxa_dak/common/cert/CA_LIST.cer, CA_LIST.sha1 and keys/root-NN.key
// (NN = 00 to 49 in the order of the file's places). Root keys are cached under the
// user's cache folder so repeated runs stay fast.
bool writeCaList(const std::string& hostRoot, std::string* error);

// The root certificate and key of place index (0-49) of a host root's CA list.
bool loadRoot(const std::string& hostRoot, int index, X509** cert, EVP_PKEY** key, std::string* error);

// Writes outDir/cert.pem (a leaf for name as common name and DNS name, issued under root
// index, valid from 2020-01-01 to 825 days from now) and outDir/key.pem.
bool issueLeaf(const std::string& hostRoot, int index, const std::string& name, const std::string& outDir,
               std::string* error);

}  // namespace oxa::certgen
