// Cancellation: a caller passes a Handle to a blocking library call; the call binds each
// blocking step to it through a stack CancelableScope whose CancelImpl aborts that step.
// Another thread that cancels the handle makes the step abort and the call return the
// cancel code. Locks are taken parent before child (handle, scope, scope's sub-cancel).
#pragma once
#include <cstdint>

#include "qzext/thread.h"

namespace tej::qz {

class Cancelable {
 public:
  Cancelable() = default;
  virtual void Cancel(int code);
  virtual ~Cancelable();

  int Init();
  void Destroy();
  bool IsInit() const { return m_mutex.IsInit(); }
  void SetCancelErrorCode(int code);
  bool IsCanceled() const { return m_cancelErrcode != 0; }
  bool IsCancelable() const { return m_cancelable && m_lockCount == 0; }
  bool SetCancelable(bool cancelable);
  void LockCancel(const char* file, int line, const char* function);
  void UnlockCancel(const char* file, int line, const char* function);
  int SetupSubCancel(Cancelable* sub, const char* file, int line, const char* function);
  void CleanupSubCancel(Cancelable* sub);
  int CheckCancel(const char* file, int line, const char* function);
  int CheckCancelImpl(const char* file, int line, const char* function) const;

 protected:
  virtual void CancelImpl(int code) = 0;

  Mutex m_mutex;
  int32_t m_cancelErrcode = 0;
  bool m_cancelable = true;
  int32_t m_lockCount = 0;
  Cancelable* m_subCancel = nullptr;
};

class Handle : public Object, public Cancelable {
 public:
  Handle() = default;
  ~Handle() override;
  int Init();
  void Destroy();
  bool IsInit() const { return Cancelable::IsInit(); }

 protected:
  void CancelImpl(int code) override;

 private:
  int32_t m_refCount = 0;
};

class CancelableScope : protected Cancelable {
 public:
  CancelableScope() = default;
  ~CancelableScope() override;
  int Begin(Handle* handle, const char* file, int line, const char* function);
  int End(int result, const char* file, int line, const char* function);

 protected:
  void CancelImpl(int code) override = 0;

 private:
  Handle* m_handle = nullptr;
};

// Runs call as one blocking step bound to handle through scope: a handle that is already
// cancelled (or busy with another step) skips the call and gives Begin's code; a cancel
// during the call turns its result into the cancel code. Without a handle the call runs
// unbound.
template <typename Call>
int RunCancelableStep(CancelableScope& scope, Handle* handle, Call call) {
  if (handle == nullptr) return call();
  const int ret = scope.Begin(handle, "???", 0, "???");
  if (ret < 0) return ret;
  return scope.End(call(), "???", 0, "???");
}

}  // namespace tej::qz
