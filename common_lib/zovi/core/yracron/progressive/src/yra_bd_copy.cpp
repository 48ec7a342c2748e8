/*
 * Puts a disc copier behind a single owner and routes control calls to the controller that is
 * current. That is a null object until a disc is inserted, then the attached copier, and the null
 * object again after ejection. Taking ownership yields a handle that the control calls must
 * present. The facade is one global instance that keeps this handle and closes by releasing
 * ownership before it ejects the disc.
 */
#include "yra/yra_bd_copy.h"

#include <atomic>
#include <cstdio>

#include "yra/yra_errors.h"
#include "yra/yra_ut.h"

namespace yra {

namespace {
YraBdCopy* g_instance = nullptr;
std::atomic<YraBdScheduler::IBdCopier*> g_copier{nullptr};
constexpr int32_t kHighestLoggedMode = 7;
}  // namespace

// ---- scheduler ----

YraBdScheduler::BdCopyController::BdCopyController() : RefusingController(result::kNotSupported) {}
YraBdScheduler::NullController::NullController() : RefusingController(result::kTaskWrongState) {}

// The scheduler's constructor reads this pointer once, so a copier set later does not reach a
// scheduler that already exists.
void YraBdScheduler::setCopier(IBdCopier* copier) { g_copier.store(copier); }

YraBdScheduler::YraBdScheduler() : mutex_("TejZoviBdScheduler", 0), attached_(g_copier.load()), current_(&null_) {
  const int32_t mode = YraUT::getBdCopyMode();
  if (mode >= 0 && mode <= kHighestLoggedMode) std::printf("BD Copy : 0x%x\n", static_cast<unsigned>(mode));
}

YraBdScheduler::~YraBdScheduler() { heapDelete(owner_); }

int32_t YraBdScheduler::InsertedDisc(const YraBdCopyConfiguration& configuration) {
  if (attached_ == nullptr) return result::kNotSupported;
  mutex_.Lock();
  const int32_t r = attached_->InsertedDisc(configuration);
  // Only a result of exactly 0 switches the controller; after a failed insertion the calls keep
  // going where they went before.
  if (r == 0) current_ = attached_;
  mutex_.Unlock();
  return r;
}

int32_t YraBdScheduler::EjectedDisc() {
  mutex_.Lock();
  int32_t r = result::kNotSupported;
  if (attached_ != nullptr && current_ == attached_) {
    r = attached_->EjectedDisc();
    // The null object comes back whatever the copier answered, so a second ejection without an
    // insertion between them ends in kNotSupported.
    current_ = &null_;
  }
  mutex_.Unlock();
  return r;
}

// The handle is the address of the heap copy of the title id. While one is out, a further request
// fails, even for the same title.
int32_t YraBdScheduler::AcquireOwnership(const yrastring& titleId, Handle& handle) {
  if (owner_ != nullptr) return result::kTaskWrongState;
  yrastring* copy = nullptr;
  try {
    copy = heapNew<yrastring>(titleId);
  } catch (const std::bad_alloc&) {
    copy = nullptr;
  }
  // A thrown bad_alloc and a null result both end here as kNoMemory.
  if (copy == nullptr) return result::kNoMemory;
  owner_ = copy;
  handle = copy;
  return 0;
}

int32_t YraBdScheduler::ReleaseOwnership(Handle handle) {
  if (!isOwner(handle)) return result::kTaskWrongState;
  mutex_.Lock();
  // The copy is stopped before the owner goes. If that fails, the title stays owned and the handle
  // stays valid.
  const int32_t r = current_->Stop();
  mutex_.Unlock();
  if (r < 0) return r;
  heapDelete(owner_);
  owner_ = nullptr;
  return 0;
}

int32_t YraBdScheduler::GetTitleId(Handle handle, yrastring& titleId) const {
  if (!isOwner(handle)) return result::kTaskWrongState;
  titleId = *owner_;
  return 0;
}

// Common path of the control calls. The operation runs under the mutex, so an insertion or
// ejection cannot swap the current controller in the middle of it.
template <class Fn>
int32_t YraBdScheduler::forward(Handle handle, Fn&& operation) {
  if (!isOwner(handle)) return result::kTaskWrongState;
  mutex_.Lock();
  const int32_t r = operation(*current_);
  mutex_.Unlock();
  return r;
}

int32_t YraBdScheduler::StartRipping(Handle h) {
  return forward(h, [](IBdCopyController& c) { return c.StartRipping(); });
}
int32_t YraBdScheduler::StartGameCopy(Handle h) {
  return forward(h, [](IBdCopyController& c) { return c.StartGameCopy(); });
}
int32_t YraBdScheduler::Stop(Handle h) {
  return forward(h, [](IBdCopyController& c) { return c.Stop(); });
}
int32_t YraBdScheduler::Request(Handle h, const YraBdCopyIoRequestList& requests) {
  return forward(h, [&](IBdCopyController& c) { return c.Request(requests); });
}
int32_t YraBdScheduler::GetRequestLeft(Handle h, uint8_t kind, int32_t& count) {
  return forward(h, [&](IBdCopyController& c) { return c.GetRequestLeft(kind, count); });
}
int32_t YraBdScheduler::CancelRequest(Handle h) {
  return forward(h, [](IBdCopyController& c) { return c.CancelRequest(); });
}
int32_t YraBdScheduler::PrioritizedRequest(Handle h, const YraBdCopyIoRequestList& requests) {
  return forward(h, [&](IBdCopyController& c) { return c.PrioritizedRequest(requests); });
}
int32_t YraBdScheduler::GetPrioritizedRequestLeft(Handle h, int32_t& count) {
  return forward(h, [&](IBdCopyController& c) { return c.GetPrioritizedRequestLeft(count); });
}
int32_t YraBdScheduler::CancelPrioritizedRequest(Handle h) {
  return forward(h, [](IBdCopyController& c) { return c.CancelPrioritizedRequest(); });
}
int32_t YraBdScheduler::GetState(Handle h, uint32_t& state) {
  return forward(h, [&](IBdCopyController& c) { return c.GetState(state); });
}

// ---- facade ----

int32_t YraBdCopy::Initialize() {
  if (g_instance != nullptr) return result::kAlreadyInitialized;
  YraBdCopy* copy = new YraBdCopy();
  if (copy == nullptr) return result::kNoMemory;
  g_instance = copy;
  return 0;
}

// Pointers obtained from GetInstance dangle after this call; Initialize may then build a new
// instance.
void YraBdCopy::Terminate() {
  if (g_instance == nullptr) return;
  g_instance->Close();
  delete g_instance;
  g_instance = nullptr;
}

YraBdCopy* YraBdCopy::GetInstance() { return g_instance; }

void YraBdCopy::Close() {
  // Releasing comes first because it stops the copy through the current controller, which ejection
  // replaces. On failure the handle is kept and this method ejects nothing.
  if (scheduler_.ReleaseOwnership(handle_) != 0) return;
  handle_ = nullptr;
  scheduler_.EjectedDisc();
}

int32_t YraBdCopy::Abort(const yrastring& titleId) {
  yrastring owner;
  const int32_t r = scheduler_.GetTitleId(handle_, owner);
  if (r != 0) return r;
  // A copy that belongs to another title is left running, and that counts as success.
  if (owner != titleId) return 0;
  Close();
  const int32_t ejected = scheduler_.EjectedDisc();
  return ejected < 0 ? ejected : 0;
}

void YraBdCopy::Abort() {
  Close();
  scheduler_.EjectedDisc();
}

}  // namespace yra
