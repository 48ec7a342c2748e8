/*
 * Connects a progressive-install task to the outside: it restores the task's own values, picks the
 * action that runs it, and passes calls and events on. Install calls go through forward(), which
 * runs them on the attached YraTrovex state under trovexLock_ and gives kTrovexNoEstimator while
 * none is attached. Game events, and the suspend, resume and reset signals, go the other way, to
 * listeners called under g_trovexTaskMutex. That mutex is shared by the tasks, so a slow listener
 * of one task holds up the others.
 */
#include "yra/yra_act.h"
#include "yra/yra_errors.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_ut.h"

namespace yra {

namespace key = param_key;

namespace {

// Guards the task listeners and game listeners of every progressive-install task. Never
// destroyed: workers may still run when the process ends, past the static destructors.
kiv::thread::Mutex& g_trovexTaskMutex = *new kiv::thread::Mutex("TejYraTaskTrovex");

// Holds g_trovexTaskMutex until the end of the scope, early returns included. Copying is deleted
// because the destructor of a copy would unlock the mutex a second time.
struct Locked {
  Locked() { g_trovexTaskMutex.Lock(); }
  ~Locked() { g_trovexTaskMutex.Unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

}  // namespace

// The state belongs to the action that attached it; the task only forgets it.
YraTaskTrovex::~YraTaskTrovex() = default;

YraAct* YraTaskTrovex::createNewActor() {
  // The kind comes from postrestore, which stores it unchecked, so an unknown number ends up here
  // as nullptr and the caller has to expect that.
  switch (kind_) {
    case trovex_kind::kBdCopy: return makeAct(*this, YraActKind::kTrovexBdCopy);
    case trovex_kind::kDownload:
    case trovex_kind::kDownloadCopy: return makeAct(*this, YraActKind::kTrovex);
    case trovex_kind::kEmulated: return makeAct(*this, YraActKind::kTrovexEmu);
    default: return nullptr;
  }
}

// Values are stored as they are read, so an error return leaves the earlier ones set. The content
// id, title id and kind are required; the first failing read ends the restore with its code.
int32_t YraTaskTrovex::postrestore(YraParamExtraction& e, TejZoviTaskParam& word) {
  yrastring text;
  int32_t rc = e.get(key::kContentId, text);
  if (rc < 0) return rc;
  rc = contentId_.Assign(text);
  if (rc < 0) return rc;
  rc = e.get(key::kTitleId, titleId_);
  if (rc < 0) return rc;
  if (!YraTaskValueValidator::isValidTitleId(titleId_.c_str())) {
    yraErrorLine(0x1019, 299, "\n");
    return result::kInternal;
  }
  int32_t kind = 0;
  rc = e.get(key::kTrovexKind, kind);
  if (rc < 0) return rc;
  kind_ = kind;
  // A disc copy comes back stopped with run state 0, after a registration and after the
  // start-up restore alike: it runs only once a notification (the disc inserted, the game
  // about to start) or a start asks for it, never while its disc may be absent.
  if (kind == trovex_kind::kBdCopy) {
    word = task_param::withField(word, task_param::kStateField, task_param::kStopped);
    word = task_param::withField(word, task_param::kRunStateField, task_param::kRunNone);
  }
  int32_t user = 0;
  // The user id is optional: when the read fails, the task keeps the user it had and the restore
  // still succeeds.
  if (e.get(key::kUserId, user) == 0) setUserId(user);
  return 0;
}

// A null text matches nothing, not even an empty title id.
bool YraTaskTrovex::IsEqualTitleID(const char* text) const {
  return text != nullptr && titleId_.size() == std::char_traits<char>::length(text) && titleId_ == text;
}

// The title is compared before locking, so events for other titles don't contend for the shared
// mutex. The listener is called with the lock held, which makes ResetGameListener on another
// thread wait until the call is over.
template <class Event>
void YraTaskTrovex::forwardGameEvent(const yrastring& title, Event event) {
  if (!IsEqualTitleID(title.c_str())) return;
  Locked lock;
  if (gameListener_ != nullptr) (gameListener_->*event)(title);
}

void YraTaskTrovex::GameDiscInserted(const yrastring& t) { forwardGameEvent(t, &IYraGameListener::GameDiscInserted); }
void YraTaskTrovex::GameDiscEjected(const yrastring& t) { forwardGameEvent(t, &IYraGameListener::GameDiscEjected); }
void YraTaskTrovex::GameWillStart(const yrastring& t) { forwardGameEvent(t, &IYraGameListener::GameWillStart); }
void YraTaskTrovex::GameStopped(const yrastring& t) { forwardGameEvent(t, &IYraGameListener::GameStopped); }
void YraTaskTrovex::GameSuspended(const yrastring& t) { forwardGameEvent(t, &IYraGameListener::GameSuspended); }
void YraTaskTrovex::GameWillResume(const yrastring& t) { forwardGameEvent(t, &IYraGameListener::GameWillResume); }

void YraTaskTrovex::AddTaskTrovexListener(IYraTaskTrovexListener* listener) {
  Locked lock;
  listeners_.insert(listener);
}

void YraTaskTrovex::RemoveTaskTrovexListener(IYraTaskTrovexListener* listener) {
  Locked lock;
  listeners_.erase(listener);
}

// The loop runs under the lock, so listeners_ can't be changed by another thread while it is
// walked. A callback must not wait for a thread that needs this mutex, or both stop for good.
// Resume and Reset work the same way.
void YraTaskTrovex::Suspend() {
  Locked lock;
  for (IYraTaskTrovexListener* l : listeners_) l->TaskTrovexSuspended();
}

void YraTaskTrovex::Resume() {
  Locked lock;
  for (IYraTaskTrovexListener* l : listeners_) l->TaskTrovexResumed();
}

void YraTaskTrovex::Reset() {
  Locked lock;
  for (IYraTaskTrovexListener* l : listeners_) l->TaskTrovexReset();
}

// There is one slot: a new listener takes the place of the previous one, which is neither told nor
// freed.
void YraTaskTrovex::SetGameListener(IYraGameListener* listener) {
  Locked lock;
  gameListener_ = listener;
}

void YraTaskTrovex::ResetGameListener() {
  Locked lock;
  gameListener_ = nullptr;
}

// The lock covers both the null test and the call, so the state can't be detached between them by
// code that takes trovexLock_. It is recursive, so a listener that YraTrovex calls during
// setLanguageMask, for example, may call back into this task on the same thread.
template <class Call>
int32_t YraTaskTrovex::forward(Call call) {
  std::lock_guard<std::recursive_mutex> hold(trovexLock_);
  return trovex_ == nullptr ? result::kTrovexNoEstimator : call(*trovex_);
}

int32_t YraTaskTrovex::getLocus(const YraTrovexChunkIdList& ids, YraTrovexLocusList& out) {
  return forward([&](YraTrovex& s) { return s.getLocus(ids, out); });
}
int32_t YraTaskTrovex::setTodoList(const YraTrovexToDoList& list) {
  return forward([&](YraTrovex& s) { return s.setTodoList(list); });
}
int32_t YraTaskTrovex::getTodoList(YraTrovexToDoList& out, uint32_t max) {
  return forward([&](YraTrovex& s) { return s.getTodoList(out, max); });
}
int32_t YraTaskTrovex::prefetch(const YraTrovexChunkIdList& ids, int8_t locus) {
  return forward([&](YraTrovex& s) { return s.prefetch(ids, locus); });
}
int32_t YraTaskTrovex::getEta(const YraTrovexChunkIdList& ids, int64_t& seconds) {
  return forward([&](YraTrovex& s) { return s.getEta(ids, seconds); });
}
int32_t YraTaskTrovex::GetTransferStatus(const YraTrovexChunkIdList& ids, uint64_t& transferred, uint64_t& total) {
  return forward([&](YraTrovex& s) { return s.GetTransferStatus(ids, transferred, total); });
}
int32_t YraTaskTrovex::setInstallSpeed(int32_t speed) {
  return forward([&](YraTrovex& s) { return s.setInstallSpeed(speed); });
}
int32_t YraTaskTrovex::getInstallSpeed(int32_t& out) {
  return forward([&](YraTrovex& s) { return s.getInstallSpeed(out); });
}
int32_t YraTaskTrovex::setLanguageMask(uint64_t mask) {
  return forward([&](YraTrovex& s) { return s.setLanguageMask(mask); });
}
int32_t YraTaskTrovex::getLanguageMask(uint64_t& out) {
  return forward([&](YraTrovex& s) { return s.getLanguageMask(out); });
}
int32_t YraTaskTrovex::RequestNextChunks(uint32_t count, uint32_t& taken) {
  return forward([&](YraTrovex& s) { return s.RequestNextChunks(count, taken); });
}
int32_t YraTaskTrovex::requestNextChunk() {
  return forward([&](YraTrovex& s) { return s.requestNextChunk(); });
}

int32_t YraTaskTrovex::snapshot(const char* dir) {
  const int32_t rc = forward([&](YraTrovex& s) { return s.snapshot(dir); });
  // Callers see either a negative error or 0; a positive result is folded into 0.
  return rc < 0 ? rc : 0;
}

int32_t YraTaskTrovex::snapshotByFilename(const char* path) {
  const int32_t rc = forward([&](YraTrovex& s) { return s.snapshotByFilename(path); });
  return rc < 0 ? rc : 0;
}

// addListener returns nothing, so the lambda supplies the 0. An error therefore means that no
// state was attached and the listener was not registered.
int32_t YraTaskTrovex::addTrovexListener(IYraTrovexListener* listener) {
  return forward([&](YraTrovex& s) {
    s.addListener(listener);
    return 0;
  });
}

int32_t YraTaskTrovex::removeTrovexListener(IYraTrovexListener* listener) {
  return forward([&](YraTrovex& s) {
    s.removeListener(listener);
    return 0;
  });
}

// Reading and writing the mask under one hold keeps another caller of this task from changing it
// in between. With an old mask of 0x5 and bits 0x2, the state receives 0x7. Without a state the
// bits are kept in appendedMask_ and the caller still gets the error.
int32_t YraTaskTrovex::addLanguageMask(uint64_t bits) {
  std::lock_guard<std::recursive_mutex> hold(trovexLock_);
  if (trovex_ == nullptr) {
    appendedMask_ = bits;
    return result::kTrovexNoEstimator;
  }
  uint64_t old = 0;
  const int32_t rc = trovex_->getLanguageMask(old);
  if (rc < 0) return rc;
  return trovex_->setLanguageMask(old | bits);
}

}  // namespace yra
