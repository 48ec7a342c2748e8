// The push control's and the push context's platform in the process: the push heap and
// callout context, the connection controller's network-state callback and address, the
// account manager's user-state callbacks (its callback manager) and its user queries,
// the user service's guest check, and the push session's constructor.
#pragma once
#include <cstdint>

#include "qz_manager/manager_int.h"
#include "qz_push/context.h"
#include "qz_push/ctl.h"

namespace tej::qz::push {

// The account manager's user queries the push client makes. The process binds them to
// the manager's shell functions (ManagerUserCalls); tests give their own.
struct CoreManagerCalls {
  int32_t (*getUserNum)(int32_t filter, int32_t* count);
  int32_t (*getUserList)(int32_t filter, TejQzManagerUserInfo* list, int32_t max, int32_t* count);
  int32_t (*onlineId2UserId)(const TejQzOnlineId* onlineId, int32_t* userId);
};

// How push sessions are made and released.
struct CoreSessionFactory {
  int (*create)(ContextPlatform* platform, ContextSession** out);
  void (*destroy)(ContextSession* session);
};

class CorePlatform : public CtlPlatform, public ContextPlatform {
 public:
  // Users signed in, active or in the background.
  static constexpr int32_t kSignedInFilter = 3;

  CorePlatform(const CoreManagerCalls& manager, const CoreSessionFactory& sessions);
  // Real push sessions.
  explicit CorePlatform(const CoreManagerCalls& manager);

  TejQzAllocator* GetAllocator() override;
  CalloutContext* GetCalloutContext() override;
  int RegisterNetCallback(Ctl* ctl, int* id) override;
  void UnregisterNetCallback(int id) override;
  int AddUserStateCallback(Ctl* ctl, int* handle) override;
  void RemoveUserStateCallback(int handle) override;
  bool IsNetworkConnected() override;
  int GetSignedInUserNum() override;
  int CreateContext(Ctl* ctl, CtlContext** out) override;

  int CreateSession(ContextSession** out) override;
  void DeleteSession(ContextSession* session) override;
  int GetSignedInUsers(ContextUserInfo* out, int max) override;
  int OnlineIdToUserId(const TejQzOnlineId& onlineId, int* userId) override;
  bool IsGuestUser(int userId) override;

 private:
  CoreManagerCalls m_manager;
  CoreSessionFactory m_sessions;
};

// The account manager's shell functions as the push client calls them (defined with the
// manager binding, in oxa_qzpush_manager).
const CoreManagerCalls& ManagerUserCalls();

}  // namespace tej::qz::push
