// Shared pieces of the push client's tests: the push heap and callout context set up
// once per program, and a fake account manager behind the network-platform library's manager calls.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "qz_push/access_token.h"
#include "qz_push/ctl.h"
#include "qz_push/push_packet.h"
#include "qz_push/push_resources.h"
#include "qzext/manager_calls.h"

namespace pushtest {

// Push heap, protocol row of the default environment and the callout context.
class PushEnv : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

// Registers PushEnv with the program once, however many of its test files ask for it
// (each of them does, at static initialisation: the files share one program).
bool usePushEnv();

// The fake account manager: hands out "tok-<online id>-<n>" (n counts fetches), fails
// with failCode when it is set, or blocks until its request is aborted or block is cleared
// (then failing with failCode when that was set meanwhile).
struct FakeManager {
  static void install();
  static void reset();
  static std::atomic<int> fetches;
  static std::atomic<int> failCode;
  static std::atomic<bool> block;
  static std::atomic<int> liveRequests;
  static std::atomic<int> aborted;
  static std::string lastToken();
};

// A platform whose network is up and whose callback registrations always succeed.
template <typename Base>
class NetworkUp : public Base {
 public:
  using Base::Base;
  int RegisterNetCallback(tej::qz::push::Ctl*, int* id) override {
    *id = 0;
    return 0;
  }
  void UnregisterNetCallback(int) override {}
  int AddUserStateCallback(tej::qz::push::Ctl*, int* handle) override {
    *handle = 1;
    return 0;
  }
  void RemoveUserStateCallback(int) override {}
  bool IsNetworkConnected() override { return true; }
};

// Destroys the control singleton when the scope ends (declared after the objects the
// control refers to, so it goes first also when an assertion ends the test early).
struct CtlInstanceGuard {
  ~CtlInstanceGuard() { tej::qz::push::Ctl::DestroyInstance(); }
};

tej::qz::QzOnlineId onlineId(const char* text);
// The packet's JSON text as it goes on the wire (without the NUL).
std::string wireText(const tej::qz::push::PushPacket& packet);
// A packet parsed from text (asserts success when ok).
tej::qz::IntrusivePtr<tej::qz::push::PushPacket> parsed(const std::string& text, int* result = nullptr);

}  // namespace pushtest
