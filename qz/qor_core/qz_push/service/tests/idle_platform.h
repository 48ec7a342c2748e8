// A platform on which the push control initialises and never connects: no network, no
// signed-in user, every registration accepted. The dispatcher's tests and its fuzz
// target register with such a control.
#pragma once
#include "qz_push/ctl.h"
#include "qz_push/push_resources.h"

namespace pushtest {

class IdlePlatform : public tej::qz::push::CtlPlatform {
 public:
  TejQzAllocator* GetAllocator() override { return tejQzPushMemoryGetAllocator(); }
  tej::qz::CalloutContext* GetCalloutContext() override { return tej::qz::push::GetCalloutContext(); }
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
  bool IsNetworkConnected() override { return false; }
  int GetSignedInUserNum() override { return 0; }
  int CreateContext(tej::qz::push::Ctl*, tej::qz::push::CtlContext**) override {
    return TEJ_QZ_PUSH_ERROR_NO_MEMORY;
  }
};

}  // namespace pushtest
