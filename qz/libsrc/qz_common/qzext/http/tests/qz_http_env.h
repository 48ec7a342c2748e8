// Test environment of the HTTP part of the network-platform library: a host root with
// the platform's key store and registry, a network namespace of the test's own whose
// loopback carries the fake authorization server on port 443 (the host map points the
// platform's server names at it), and an HTTP context and template.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace qzhttp {

inline constexpr const char* kAuthHost = "auth.np.platform.test";
// The authorisation server's name in environment "e1-qz": a TLS server whose
// certificate is under no root of the CA list.
inline constexpr const char* kUntrustedHost = "auth.e1-qz.platform.test";
// A plain HTTP server (port 80) with the transaction replies.
inline constexpr const char* kPlainHost = "plain.platform.test";

class PlatformEnv {
 public:
  PlatformEnv();
  ~PlatformEnv();
  PlatformEnv(const PlatformEnv&) = delete;
  PlatformEnv& operator=(const PlatformEnv&) = delete;

  // Empty when everything is up; else why not.
  const std::string& error() const { return error_; }
  // Rewrites the registry with another network environment name.
  bool setEnvironment(const std::string& env);
  // The raw bytes of the last token request the fake server received.
  std::string lastRequest() const;
  void clearLastRequest() const;
  int32_t httpContext() const { return ctx_; }
  int32_t httpTemplate() const { return tmpl_; }
  const std::string& rootPath() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
  int32_t ctx_ = 0;
  int32_t tmpl_ = 0;
};

// The user agent of the environment's template.
inline constexpr const char* kUserAgent = "oxa-qz-test/1.0";

}  // namespace qzhttp
