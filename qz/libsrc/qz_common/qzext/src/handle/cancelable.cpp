// Cancelables, handles and cancel scopes.
#include "qzext/handle.h"

// Carries a cancel request from a handle to the step running under it. Begin binds a scope as the
// handle's one sub-cancelable, and while it is bound, cancels and changes to the cancel lock or
// the cancelable flag pass on to it. End unbinds the scope and lets a recorded negative code
// replace the step's result. Calls down the chain take the handle's mutex first, then the scope's.
#define CANCELABLE_ASSERT(expr) TEJ_QZ_ASSERT_IN("qzext/handle/cancelable", expr)
#define HANDLE_ASSERT(expr) TEJ_QZ_ASSERT_IN("qzext/handle/handle", expr)
#define SCOPE_ASSERT(expr) TEJ_QZ_ASSERT_IN("qzext/handle/scope", expr)

namespace tej::qz {

Cancelable::~Cancelable() {
  CANCELABLE_ASSERT(m_lockCount == 0);
  CANCELABLE_ASSERT(m_subCancel == 0);
}

int Cancelable::Init() {
  CANCELABLE_ASSERT(m_lockCount == 0);
  CANCELABLE_ASSERT(m_cancelErrcode == 0);
  CANCELABLE_ASSERT(m_cancelable == true);
  CANCELABLE_ASSERT(m_subCancel == 0);
  // Flag bit 0 makes the mutex recursive, so CancelImpl, which runs with it held, can call back
  // into this object on the same thread.
  return m_mutex.Init("TejQzHandle", 1);
}

void Cancelable::Destroy() {
  CANCELABLE_ASSERT(m_lockCount == 0);
  CANCELABLE_ASSERT(m_subCancel == 0);
  m_mutex.Destroy();
}

void Cancelable::SetCancelErrorCode(int errcode) {
  CANCELABLE_ASSERT(errcode != 0);
  m_cancelErrcode = errcode;
}

void Cancelable::Cancel(int code) {
  ScopedLock lock(m_mutex);
  // Recorded even while cancelling is locked or switched off. With a lock count of 1, code -5
  // skips CancelImpl, and CheckCancel returns -5 once the count is 0 again; UnlockCancel does not
  // run CancelImpl late.
  SetCancelErrorCode(code);
  if (m_subCancel != nullptr) m_subCancel->Cancel(code);
  if (m_cancelable && m_lockCount == 0) CancelImpl(code);
}

bool Cancelable::SetCancelable(bool cancelable) {
  ScopedLock lock(m_mutex);
  bool previous = m_cancelable;
  m_cancelable = cancelable;
  if (m_subCancel != nullptr) m_subCancel->SetCancelable(cancelable);
  return previous;
}

void Cancelable::LockCancel(const char* file, int line, const char* function) {
  ScopedLock lock(m_mutex);
  ++m_lockCount;
  if (m_subCancel != nullptr) m_subCancel->LockCancel(file, line, function);
}

void Cancelable::UnlockCancel(const char* file, int line, const char* function) {
  ScopedLock lock(m_mutex);
  if (m_subCancel != nullptr) m_subCancel->UnlockCancel(file, line, function);
  CANCELABLE_ASSERT(m_lockCount > 0);
  --m_lockCount;
}

int Cancelable::SetupSubCancel(Cancelable* sub, const char*, int, const char*) {
  ScopedLock lock(m_mutex);
  // A negative code in force refuses the new step before it starts; a positive one lets it bind.
  if (m_cancelable && m_lockCount == 0 && m_cancelErrcode < 0) return m_cancelErrcode;
  if (m_subCancel != nullptr) return TEJ_QZ_LIB_ERROR_SCOPE_BOUND;
  m_subCancel = sub;
  return 0;
}

void Cancelable::CleanupSubCancel(Cancelable* sub) {
  ScopedLock lock(m_mutex);
  // Null clears whatever is bound; a sub that is not the bound one leaves the current binding
  // alone.
  if (sub == nullptr || sub == m_subCancel) m_subCancel = nullptr;
}

int Cancelable::CheckCancel(const char* file, int line, const char* function) {
  ScopedLock lock(m_mutex);
  return CheckCancelImpl(file, line, function);
}

// The recorded code as it is: callers treat a negative one as the step's failure, while a
// positive code only aborts the step bound at the time of the cancel.
int Cancelable::CheckCancelImpl(const char*, int, const char*) const {
  return m_cancelable && m_lockCount == 0 ? m_cancelErrcode : 0;
}

Handle::~Handle() { HANDLE_ASSERT(m_refCount == 0); }

int Handle::Init() {
  HANDLE_ASSERT(m_refCount == 0);
  return Cancelable::Init();
}

void Handle::Destroy() {
  HANDLE_ASSERT(m_refCount == 0);
  Cancelable::Destroy();
}

void Handle::CancelImpl(int) {}

CancelableScope::~CancelableScope() {
  if (m_handle != nullptr) {
    m_handle->CleanupSubCancel(this);
    m_handle = nullptr;
  }
}

int CancelableScope::Begin(Handle* handle, const char* file, int line, const char* function) {
  SCOPE_ASSERT(m_handle == 0);
  int ret = Init();
  if (ret < 0) return ret;
  ret = handle->SetupSubCancel(this, file, line, function);
  if (ret < 0) {
    Destroy();
    return ret;
  }
  m_handle = handle;
  return 0;
}

int CancelableScope::End(int result, const char* file, int line, const char* function) {
  if (m_handle != nullptr) {
    // Unbinding comes first: it waits for a cancel still running under the handle's mutex, and
    // afterwards none can reach this scope through the handle, so the code read below is final and
    // the mutex can be destroyed.
    m_handle->CleanupSubCancel(this);
    m_handle = nullptr;
  }
  int code = CheckCancel(file, line, function);
  Destroy();
  // With result 0, a recorded -5 returns -5, while a recorded 7 returns 0.
  return code < 0 ? code : result;
}

}  // namespace tej::qz
