// Test environment of the HTTP part of the network-platform library: a host root with
// the platform's key store and registry, a network namespace of the test's own whose
// loopback carries the fake authorization server on port 443 (the host map points the
// platform's server names at it; "rc" has an instance with a certificate of its own),
// and an HTTP context and template.
#pragma once
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "qzext/qz_platform.h"

namespace qzhttp {

// An allocator record with an exhaustion code on the C heap: counts live blocks and
// fails once failAfter further allocations have succeeded (-1: never).
struct CountingAllocatorEx {
  TejQzAllocatorEx record;
  std::atomic<long> live{0};
  std::atomic<long> failAfter{-1};

  explicit CountingAllocatorEx(int32_t exhaustedCode) {
    record.allocator.malloc = [](size_t size, void* user) -> void* {
      auto* self = static_cast<CountingAllocatorEx*>(user);
      if (self->failAfter.load() == 0) return nullptr;
      if (self->failAfter.load() > 0) --self->failAfter;
      void* p = ::malloc(size);
      if (p != nullptr) ++self->live;
      return p;
    };
    record.allocator.realloc = [](void* p, size_t size, void*) -> void* { return ::realloc(p, size); };
    record.allocator.free = [](void* p, void* user) {
      if (p == nullptr) return;
      --static_cast<CountingAllocatorEx*>(user)->live;
      ::free(p);
    };
    record.allocator.user = this;
    record.exhaustedCode = exhaustedCode;
  }
};

inline constexpr const char* kAuthHost = "auth.np.platform.test";
// The authorisation server's name in environment "e1-qz": a TLS server whose
// certificate is under no root of the CA list.
inline constexpr const char* kUntrustedHost = "auth.e1-qz.platform.test";
// The authorisation server's name in environment "rc": a server of its own whose
// certificate is issued for that name under a root of the CA list.
inline constexpr const char* kRcHost = "auth.rc.platform.test";
// The name in environment "sp-int": it leads to the "np" server, whose certificate does
// not carry it.
inline constexpr const char* kMismatchHost = "auth.sp-int.platform.test";
// A plain HTTP server (port 80) with the transaction replies.
inline constexpr const char* kPlainHost = "plain.platform.test";
// The same server under a name that differs in its last character.
inline constexpr const char* kPlainHost2 = "plain.platform.tesu";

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

// Writes the registry of the current host root with a network environment name and
// loads it; false on failure.
bool writeRegistry(const std::string& env);

// A host root with only the registry (network clock and environment), for tests that
// need no server.
class RegistryRoot {
 public:
  explicit RegistryRoot(const std::string& env);
  ~RegistryRoot();
  bool ok() const { return ok_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool ok_ = false;
};

// A test suite sharing one PlatformEnv; its tests are skipped when the environment
// cannot be set up here (no root, no namespaces).
class PlatformEnvTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env_ = new PlatformEnv(); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    if (!env_->error().empty()) GTEST_SKIP() << env_->error();
  }
  static PlatformEnv* env_;
};

// The user agent of the environment's template.
inline constexpr const char* kUserAgent = "oxa-qz-test/1.0";

}  // namespace qzhttp
