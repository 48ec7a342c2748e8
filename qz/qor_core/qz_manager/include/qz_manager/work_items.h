// The work items of the manager's network operations. A user context (or the class-wide
// system command list) builds one item per operation, wraps it in a QzMgrCommand and queues
// it on a worker thread; the item's Run calls exactly one core network operation (or one
// login-service call) under its request id, and Finish hands the result to the callback.
//
// Text members are NUL-terminated: the constructors clear each field and copy at most the
// stated number of characters, so a field always holds its terminator. Items that carry
// credentials (sign-in id, password, tokens, sessions) wipe them in their destructors.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qz_manager/records.h"
#include "qz_manager/worker.h"

namespace TejQzManager {

// Text capacities of the work items, in characters (the fields hold one more byte).
inline constexpr size_t kWorkItemFirstTextMax = 2048;
inline constexpr size_t kWorkItemSecondTextMax = 1024;
inline constexpr size_t kWorkItemTitleIdTextMax = 13;
inline constexpr size_t kWorkItemPatchSecondTextMax = 48;
inline constexpr size_t kWorkItemPatchThirdTextMax = 8;

// Clears the field and copies at most N-1 characters of src (null src leaves it empty).
void WorkItemCopyText(char* field, size_t fieldSize, const char* src);
template <size_t N>
inline void WorkItemCopyText(char (&field)[N], const char* src) {
  WorkItemCopyText(field, N, src);
}

// Every concrete item finishes the same way: the callback, when one is set.
class QzManagerWorkItem : public QzManagerWorkItemBase {
 public:
  explicit QzManagerWorkItem(int32_t reqId) { requestId = reqId; }
  void Finish(int result) override { NotifyCallback(result); }
};

// Token update: forceUpdate 0 answers from the user's cache when it holds a valid token.
class UpdateAccessTokenWorkItem : public QzManagerWorkItem {
 public:
  UpdateAccessTokenWorkItem(int32_t reqId, int32_t user, int32_t force)
      : QzManagerWorkItem(reqId), userId(user), forceUpdate(force) {}
  int Run() override;
  int32_t userId;
  int32_t forceUpdate;
};

// Ticket with the user's valid cached access token.
class GetTicketWorkItem : public QzManagerWorkItem {
 public:
  GetTicketWorkItem(int32_t reqId, int32_t user, const TejQzAccessToken* token);
  ~GetTicketWorkItem() override;
  int Run() override;
  int32_t userId;
  TejQzAccessToken accessToken;
};

// Access token and ticket in one exchange, with the refresh token the context handed over.
class GetAccessTokenAndTicketWorkItem : public QzManagerWorkItem {
 public:
  GetAccessTokenAndTicketWorkItem(int32_t reqId, int32_t user) : QzManagerWorkItem(reqId), userId(user) {}
  int Run() override;
  int32_t userId;
};

class ValidateCredentialWorkItem : public QzManagerWorkItem {
 public:
  ValidateCredentialWorkItem(int32_t reqId, int32_t user, const TejQzLoginId* login, const TejQzPassword* pass);
  ~ValidateCredentialWorkItem() override;
  int Run() override;
  int32_t userId;
  TejQzLoginId loginId;
  TejQzPassword password;
};

class ValidateQrCodeSessionWorkItem : public QzManagerWorkItem {
 public:
  ValidateQrCodeSessionWorkItem(int32_t reqId, int32_t user, const TejQzQrCodeSession* session);
  ~ValidateQrCodeSessionWorkItem() override;
  int Run() override;
  int32_t userId;
  TejQzQrCodeSession qrCodeSession;
};

// Sign-in check: answered from the cache when the user holds a valid token.
class CheckSigninWorkItem : public QzManagerWorkItem {
 public:
  CheckSigninWorkItem(int32_t reqId, int32_t user) : QzManagerWorkItem(reqId), userId(user) {}
  int Run() override;
  int32_t userId;
};

// Authorization code; userId -1 for the login-bind variant. secondText is passed on only
// when secondTextSet is 1.
class GetAuthorizationCodeWorkItem : public QzManagerWorkItem {
 public:
  GetAuthorizationCodeWorkItem(int32_t reqId, int32_t user, const TejQzClientId* client, const char* first,
                               const char* second);
  int Run() override;
  int32_t userId;
  TejQzClientId clientId;
  char firstText[kWorkItemFirstTextMax + 1];
  uint32_t secondTextSet;
  char secondText[kWorkItemSecondTextMax + 1];
};

class GetAuthorizationCodeRedirectWorkItem : public QzManagerWorkItem {
 public:
  GetAuthorizationCodeRedirectWorkItem(int32_t reqId, int32_t user, const TejQzClientId* client, const char* first,
                                       const char* second, const char* third);
  int Run() override;
  int32_t userId;
  TejQzClientId clientId;
  char firstText[kWorkItemFirstTextMax + 1];
  uint32_t secondTextSet;
  char secondText[kWorkItemSecondTextMax + 1];
  uint32_t thirdTextSet;
  char thirdText[kWorkItemSecondTextMax + 1];
};

class GetAppAccessTokenWorkItem : public QzManagerWorkItem {
 public:
  GetAppAccessTokenWorkItem(int32_t reqId, const char* first, const char* second);
  int Run() override;
  char firstText[kWorkItemFirstTextMax + 1];
  char secondText[kWorkItemSecondTextMax + 1];
};

class GetAppAccessTokenByClientIdWorkItem : public QzManagerWorkItem {
 public:
  GetAppAccessTokenByClientIdWorkItem(int32_t reqId, const TejQzClientId* client, const char* first,
                                      const char* second);
  int Run() override;
  TejQzClientId clientId;
  char firstText[kWorkItemFirstTextMax + 1];
  char secondText[kWorkItemSecondTextMax + 1];
};

// Title token; refreshes the user's access token first when none valid is cached and hands
// the fresh one back to the user's cache.
class GetGameTitleTokenWorkItem : public QzManagerWorkItem {
 public:
  GetGameTitleTokenWorkItem(int32_t reqId, const TejQzOnlineId* online, const TejQzTitleId* title, int32_t arg);
  int Run() override;
  TejQzOnlineId onlineId;
  TejQzTitleId titleId;
  int32_t titleTokenArg;
};

class CheckTitleSystemUpdateWorkItem : public QzManagerWorkItem {
 public:
  CheckTitleSystemUpdateWorkItem(int32_t reqId, const char* titleId, uint8_t flag);
  int Run() override;
  char titleIdText[kWorkItemTitleIdTextMax + 1];
  uint8_t checkFlag;
};

class CheckTitlePatchWorkItem : public QzManagerWorkItem {
 public:
  CheckTitlePatchWorkItem(int32_t reqId, const char* titleId, const char* second, const char* third, uint8_t flag);
  int Run() override;
  char titleIdText[kWorkItemTitleIdTextMax + 1];
  char secondText[kWorkItemPatchSecondTextMax + 1];
  char thirdText[kWorkItemPatchThirdTextMax + 1];
  uint8_t checkFlag;
};

class BindWorkItem : public QzManagerWorkItem {
 public:
  BindWorkItem(int32_t reqId, const TejQzBindingSessionId* session, const TejQzLoginId* login,
               const TejQzPassword* pass);
  ~BindWorkItem() override;
  int Run() override;
  int32_t userId = -1;
  TejQzBindingSessionId bindingSessionId;
  TejQzLoginId loginId;
  TejQzPassword password;
};

class PfAuthWorkItem : public QzManagerWorkItem {
 public:
  PfAuthWorkItem(int32_t reqId, int32_t arg) : QzManagerWorkItem(reqId), pfAuthArg(arg) {}
  int Run() override;
  int32_t pfAuthArg;
};

// Compares the login service's user list with the registered users; runs under an internal
// request id and has no callback.
class SyncLocalUserWorkItem : public QzManagerWorkItem {
 public:
  explicit SyncLocalUserWorkItem(int32_t reqId) : QzManagerWorkItem(reqId) {}
  int Run() override;
};

}  // namespace TejQzManager
