// The login service's call pattern: take the user lock, find the user's context, call it,
// release the lock, then deliver the queued events when the operation's rule says so.
#pragma once
#include <cstdint>

#include "qz_manager/login_svc.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/user_context.h"

namespace TejQzManager::login_svc {

// When the events queued by a per-user call are delivered.
enum class Events {
  kAlways,        // every time the lock was taken
  kOnSuccess,     // a context was found and its result is not negative
  kUnlessFailed,  // skipped only when a context was found and its result is negative
  kWhenFound,     // a context was found, whatever its result
  kNever,
};

inline bool ShouldDeliver(Events rule, bool found, int32_t ret) {
  switch (rule) {
    case Events::kAlways:
      return true;
    case Events::kOnSuccess:
      return found && ret >= 0;
    case Events::kUnlessFailed:
      return !(found && ret < 0);
    case Events::kWhenFound:
      return found;
    case Events::kNever:
      break;
  }
  return false;
}

// Runs fn(context) under the user lock for the context found by `key` (a local user id or
// an online id); `missing` is the result when no context matches. Refuses with
// 0x80550002 while the service has no user lock (before Init or after Term).
template <typename Key, typename Fn>
int32_t CallUser(LoginSvc* svc, Key key, Events rule, Fn&& fn, int32_t missing = TEJ_QZ_MGR_ERROR_NO_SUCH_USER) {
  if (!svc->IsInit()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  svc->lockUserMutex();
  UserContext* context = svc->getUser(key);
  const int32_t ret = context != nullptr ? fn(context) : missing;
  svc->unlockUserMutex();
  if (ShouldDeliver(rule, context != nullptr, ret)) LoginSvc::notifyEvents();
  return ret;
}

}  // namespace TejQzManager::login_svc
