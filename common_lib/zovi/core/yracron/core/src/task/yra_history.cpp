/*
 * Keeps a persistent history of notification events for download and upload tasks. Each of the two
 * stores is a directory with two copies of a record file and a selector file, whose mere existence
 * decides which copy is active. A writer rebuilds the inactive copy and then toggles the selector,
 * so an abandoned write leaves the active copy untouched. The manager registers a callback with
 * the task manager, maps task events to event types through a predicate table and adds one record
 * to the matching store. The task manager has to be set before init(), because init() is where the
 * listener is registered. A separate in-memory queue of events is drained through get_event().
 */
#include "yra/yra_history.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "kiv/local_file.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_primitives.h"

namespace yra {

using namespace task_param;

namespace {
// Local names for the shared result codes; set() reports the capacity code when it cannot position
// at the end of the file.
constexpr int32_t kNotOpen = result::kParamNotOpen;
constexpr int32_t kShort = result::kParamShortIo;
constexpr int32_t kSeek = result::kParamCapacity;
// Largest single read when records are carried over: 2500 bytes are read as 1024, 1024 and 452.
constexpr uint32_t kCopyStep = 1024;
// Only the existence of this file counts, not its content: present means kCopy1 is active, absent
// means kCopy0 is.
constexpr const char* kSelector = "/f0.pdb";
constexpr const char* kCopy0 = "/d0.pdb";
constexpr const char* kCopy1 = "/d1.pdb";

// Never destroyed: the engine's workers may still run when the process ends after its
// shutdown request, past the static destructors.
kiv::thread::RMutex& g_managerMutex = *new kiv::thread::RMutex("TejZoviHistoryManager");
// Serialises the manager's start and stop.
kiv::thread::RMutex& g_lifecycleMutex = *new kiv::thread::RMutex("TejZoviHistoryLifecycle");

// Holds the lifecycle lock for a scope, so the early returns in init() release it too. Copying is
// disabled because a copy would unlock a second time.
struct LifecycleGuard {
  LifecycleGuard() { g_lifecycleMutex.Lock(); }
  ~LifecycleGuard() { g_lifecycleMutex.Unlock(); }
  LifecycleGuard(const LifecycleGuard&) = delete;
  LifecycleGuard& operator=(const LifecycleGuard&) = delete;
};

// Read and written under g_managerMutex; init() publishes it and term() withdraws it.
YraHistoryManager* g_instance = nullptr;
IYraHistoryTaskManager* g_taskManager = nullptr;

// Makes a single Write call and turns a partial write into an error instead of retrying, so 0
// means that the whole block went out.
int32_t writeAll(YraFileEx& f, const void* data, uint32_t n) {
  uint64_t done = 0;
  const int32_t r = f.Write(data, n, &done);
  if (r != 0) return r;
  return done == n ? 0 : kShort;
}

// The reading counterpart of writeAll: a file that ends inside the block gives kShort.
int32_t readAll(YraFileEx& f, void* data, uint32_t n) {
  uint64_t done = 0;
  const int32_t r = f.Read(data, n, &done);
  if (r != 0) return r;
  return done == n ? 0 : kShort;
}
}  // namespace

// ---- stores ----

int32_t YraHistoryParamBase::close() {
  // status_ is 0 only while the file is open. It is reset before the file closes, so a second
  // close() returns kNotOpen even if the first one failed.
  if (status_ != 0) return kNotOpen;
  status_ = kNotOpen;
  return file_.Close();
}

// Prepares the buffer for join(). The directory and its terminator must fit: with a size of 16, a
// 15-character directory is accepted and a 16-character one refused.
bool YraHistoryParamPath::initialize(const char* dir, size_t size) {
  joined_ = false;
  size_ = size < kBufferSize ? size : kBufferSize;
  dirLength_ = dir != nullptr ? std::strlen(dir) : 0;
  if (dir == nullptr || dirLength_ >= size_) {
    // A size of 0 makes each later join() fail until initialize() succeeds.
    size_ = dirLength_ = 0;
    buffer_[0] = '\0';
    return false;
  }
  std::memcpy(buffer_, dir, dirLength_ + 1);
  return true;
}

// Writes the suffix directly behind the directory, so a second join() replaces the first suffix
// instead of extending it. The result points into this object's buffer. A 2-character directory
// with a 7-character suffix needs a size of at least 10, counting the terminator.
const char* YraHistoryParamPath::join(const char* suffix) {
  joined_ = false;
  const size_t n = std::strlen(suffix);
  if (size_ == 0 || dirLength_ + n >= size_) return nullptr;
  std::memcpy(buffer_ + dirLength_, suffix, n + 1);
  joined_ = true;
  return buffer_;
}

// After a failed join() the buffer may still hold an earlier path, so joined_ is tested first.
bool YraHistoryParamPath::isExist() const { return joined_ && YraFileUT::IsFileExists(buffer_); }

// Returns an own copy because the joined text lives in the local p; a path that does not fit comes
// back as an empty string.
yrastring YraHistoryParamBase::path(const char* name) const {
  YraHistoryParamPath p;
  const char* joined = p.initialize(dir_.c_str(), YraHistoryParamPath::kBufferSize) ? p.join(name) : nullptr;
  return joined != nullptr ? yrastring(joined) : yrastring();
}

// A selector path that cannot be built counts as an absent selector, which makes kCopy0 the active
// copy.
bool YraHistoryParamBase::secondCopyActive() const {
  YraHistoryParamPath p;
  if (!p.initialize(dir_.c_str(), YraHistoryParamPath::kBufferSize) || p.join(kSelector) == nullptr) return false;
  return p.isExist();
}

int32_t YraHistoryParamExtraction::open() {
  const int32_t r = file_.OpenRefusable(path(secondCopyActive() ? kCopy1 : kCopy0).c_str(), O_RDONLY);
  // Keeping the open result as the status makes get() answer kNotOpen after a failed open.
  status_ = r;
  return r;
}

// Appends the stored records to out in file order, keeping what out already holds. The header is
// skipped without being compared. A file shorter than the header gives kParamKeyAbsent, while one
// holding just the header succeeds with no records.
int32_t YraHistoryParamExtraction::get(yravector<History>& out) {
  if (status_ != 0) return kNotOpen;
  const int64_t size = file_.Size();
  if (size < 0) return static_cast<int32_t>(size);
  if (size < kHeaderSize) return result::kParamKeyAbsent;
  int32_t r = file_.SeekSet(kHeaderSize);
  if (r != 0) return r;
  // pos only counts; the reads themselves advance the file. A record cut short at the end gives
  // kShort, with the records before it already in out.
  for (int64_t pos = kHeaderSize; pos < size; pos += sizeof(History)) {
    History h;
    if ((r = readAll(file_, &h, sizeof(h))) != 0) return r;
    out.push_back(h);
  }
  return 0;
}

// Writes at the current offset, so callers must stand at the start of an empty file.
int32_t YraHistoryParamTransaction::writeHeader() {
  const uint32_t header[2] = {kMagic, kVersion};
  return writeAll(file_, header, sizeof(header));
}

namespace {

using History = YraHistoryParamBase::History;
constexpr int64_t kHeaderSize = YraHistoryParamBase::kHeaderSize;

// The newest `keep` whole records of one copy (a record cut short is dropped).
int32_t readNewest(const yrastring& path, uint32_t keep, YraBuffer& out) {
  YraFileEx in;
  int32_t r = in.OpenRefusable(path.c_str(), O_RDONLY);
  if (r != 0) return r;
  const int64_t size = in.Size();
  if (size < 0) return static_cast<int32_t>(size);
  // The integer division ignores a partial record at the end, and a file no longer than the header
  // counts as empty.
  const uint64_t records = size > kHeaderSize ? static_cast<uint64_t>(size - kHeaderSize) / sizeof(History) : 0;
  // Records are appended in order, so the oldest are at the front: with 205 records and keep 199,
  // the first 6 are skipped.
  const uint64_t skip = records > keep ? records - keep : 0;
  const uint32_t bytes = static_cast<uint32_t>((records - skip) * sizeof(History));
  if ((r = in.SeekSet(static_cast<int64_t>(kHeaderSize + skip * sizeof(History)))) != 0) return r;
  YraBuffer buffer;
  if (bytes != 0 && buffer.resize(bytes) != 0) return result::kNoMemory;
  for (uint32_t done = 0; done < bytes; done += kCopyStep) {
    const uint32_t n = bytes - done < kCopyStep ? bytes - done : kCopyStep;
    if ((r = readAll(in, buffer.data() + done, n)) != 0) return r;
  }
  // out changes only on success, so after a failure open() can pass the same buffer again for the
  // other copy.
  out.swap(buffer);
  return 0;
}

}  // namespace

// Rebuilds the inactive copy with a fresh header and at most keep of the newest records. The
// active copy is only read, and the new version counts for nothing until commit() toggles the
// selector.
int32_t YraHistoryParamTransaction::open(uint32_t keep) {
  if (!YraFileUT::IsDirectoryExists(dir_.c_str())) {
    const int32_t r = YraFileUT::createDir(dir_.c_str(), kYraDirMode, true);
    if (r != 0) return r;
  }
  const bool second = secondCopyActive();
  // The target is the copy that the selector does not point to; commit() toggles the selector and
  // so relies on this same choice.
  const yrastring target = path(second ? kCopy0 : kCopy1);
  const yrastring source = path(second ? kCopy1 : kCopy0);
  // The records are taken before the target is rewritten: an active copy that cannot be
  // read gives way to the previous version in the other copy instead of an empty history.
  // When neither can be read nothing is written, so that no record is lost.
  YraBuffer kept;
  if (YraFileUT::IsFileExists(source.c_str())) {
    const int32_t r = readNewest(source, keep, kept);
    if (r != 0) {
      // Running out of memory says nothing about the state of the copy, so the older version is
      // not tried then and the error is returned.
      const int32_t older = r == result::kNoMemory ? r : readNewest(target, keep, kept);
      std::printf("[ZOVI] history copy %s unreadable (0x%08x): %s\n", source.c_str(), static_cast<unsigned>(r),
                  older == 0 ? "continuing from the other copy" : "nothing written");
      if (older != 0) return r;
    }
  }
  int32_t r = file_.OpenRefusable(target.c_str(), O_RDWR | O_CREAT | O_TRUNC, kYraFileMode);
  if (r != 0) return r;
  // Marked open before the first write, so that close() still closes the file if that write fails.
  status_ = 0;
  if ((r = writeHeader()) != 0) return r;
  return kept.size() == 0 ? 0 : writeAll(file_, kept.data(), kept.size());
}

// Appends one record. Seeking to the end must land exactly on the size just read; otherwise
// nothing is written and kSeek is returned.
int32_t YraHistoryParamTransaction::set(const History& record) {
  if (status_ != 0) return kNotOpen;
  const int64_t size = file_.Size();
  if (size < 0 || file_.Seek(0, SEEK_END) != size) return kSeek;
  return writeAll(file_, &record, sizeof(record));
}

int32_t YraHistoryParamTransaction::reset() {
  if (status_ != 0) return kNotOpen;
  int32_t r = file_.Truncate(0);
  // Truncating does not move the file offset. Without this seek the header would land at the old
  // offset, behind a gap of zeros.
  if (r == 0) r = file_.SeekSet(0);
  return r == 0 ? writeHeader() : r;
}

// The order matters: the records are synced and the file closed, then its directory entry is
// synced, and only then does the selector change. Toggling earlier could leave the selector
// pointing at a copy whose data had not reached the disk.
int32_t YraHistoryParamTransaction::commit() {
  if (status_ != 0) return kNotOpen;
  int32_t r = file_.Sync();
  if (r != 0) return r;
  if ((r = close()) != 0) return r;
  YraFileUT::syncDirectory(dir_.c_str());
  const yrastring selector = path(kSelector);
  if (YraFileUT::IsFileExists(selector.c_str())) {
    // Removing the selector activates kCopy0, the copy open() rewrote when the selector was
    // present.
    if (kiv::LocalFile::RemoveFile(selector.c_str()) != 0) return result::kOsRefused;
  } else {
    // Creating the empty selector activates kCopy1. Its close result is ignored because the file's
    // existence has already made the switch.
    YraFileEx flag;
    if ((r = flag.OpenRefusable(selector.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kYraFileMode)) != 0) return r;
    flag.Close();
  }
  YraFileUT::syncDirectory(dir_.c_str());
  return 0;
}

int32_t YraHistory::add(const YraHistoryParamBase::History& record) {
  yravector<YraHistoryParamBase::History> one;
  one.push_back(record);
  return add(one);
}

// Keeps the total at kMaxRecords or below by asking open() to carry over only as many old records
// as leave room: adding 3 keeps at most kMaxRecords - 3. An empty input returns before a file is
// touched.
int32_t YraHistory::add(const yravector<YraHistoryParamBase::History>& records) {
  if (records.empty()) return 0;
  const uint32_t max = YraHistoryParamBase::kMaxRecords;
  const uint32_t adding = records.size() < max ? static_cast<uint32_t>(records.size()) : max;
  YraHistoryParamTransaction t(dir_.c_str());
  int32_t r = t.open(max - adding);
  // With more input than kMaxRecords, only the last kMaxRecords entries are written. The first
  // error ends the loop and skips the commit, so the active copy stays in force.
  for (size_t i = records.size() - adding; r == 0 && i < records.size(); ++i) r = t.set(records[i]);
  if (r == 0) r = t.commit();
  return r;
}

int32_t YraHistory::get(yravector<YraHistoryParamBase::History>& out) const {
  YraHistoryParamExtraction e(dir_.c_str());
  const int32_t r = e.open();
  return r != 0 ? r : e.get(out);
}

// Goes through a full transaction, so the old history stays active until the commit succeeds.
int32_t YraHistory::reset() {
  YraHistoryParamTransaction t(dir_.c_str());
  int32_t r = t.open(0);
  if (r == 0) r = t.reset();
  if (r == 0) r = t.commit();
  return r;
}

// ---- predicates ----

namespace {
bool oneOf(uint32_t v, std::initializer_list<uint32_t> set) {
  for (uint32_t s : set) {
    if (v == s) return true;
  }
  return false;
}
bool download(TejZoviTaskParam w) { return type(w) == kDownload; }
}  // namespace

// The task's type, sub-type, state, run state and result sign are all decoded from the one
// parameter word w. The id is unused here and is present only to match the signature in the
// predicate table.
bool YraHistoryManager::isInstalled(int32_t, TejZoviTaskParam w) {
  return download(w) && oneOf(subType(w), {kSubGame, kSubGameAc}) && state(w) == kFinished && runState(w) == kRunDone;
}
// Separated from isErrorInstall by the run state: a failure while downloading lands here, one
// while installing lands there.
bool YraHistoryManager::isErrorDownload(int32_t, TejZoviTaskParam w) {
  return download(w) && oneOf(subType(w), {kSubXub, kSubGame, kSubGameAc, kSubGamePatch, kSubAuto}) &&
         state(w) == kStopped && runState(w) == kRunDownloading && resultNegative(w);
}
// kSubGamePatch is left out because a failed patch installation is reported by
// isErrorUpdateFailed.
bool YraHistoryManager::isErrorInstall(int32_t, TejZoviTaskParam w) {
  return download(w) && oneOf(subType(w), {kSubGame, kSubGameAc, kSubAuto}) && state(w) == kStopped &&
         runState(w) == kRunInstalling && resultNegative(w);
}
// The same stop as a failed patch installation, but without a negative result: the patch is
// waiting to be installed.
bool YraHistoryManager::isReadyForInstall(int32_t, TejZoviTaskParam w) {
  return download(w) && subType(w) == kSubGamePatch && state(w) == kStopped && runState(w) == kRunInstalling &&
         !resultNegative(w);
}
// The one predicate that needs the task id. The word is tested first, so the task manager is asked
// only for a matching task; a missing manager or a failed query counts as not ready.
bool YraHistoryManager::isReadyForUpdate(int32_t taskId, TejZoviTaskParam w) {
  if (!(download(w) && subType(w) == kSubXub && state(w) == kStopped && runState(w) == kRunReady &&
        !resultNegative(w))) {
    return false;
  }
  long long value = 0;
  return g_taskManager != nullptr && g_taskManager->getTaskInfoValueInt(taskId, task_info::kAdmission, value, 0) == 0 &&
         value != 0;
}
bool YraHistoryManager::isErrorUpdateFailed(int32_t, TejZoviTaskParam w) {
  if (!download(w) || !resultNegative(w) || state(w) != kStopped) return false;
  return (subType(w) == kSubGamePatch && runState(w) == kRunInstalling) ||
         (subType(w) == kSubXub && (runState(w) == kRunInstalling || runState(w) == kRunReady));
}
bool YraHistoryManager::isErrorUpload(int32_t, TejZoviTaskParam w) {
  return type(w) == kUpload && oneOf(subType(w), {kSubMediaAlbum, kSubMediaPlain, kSubSavedata, kSubCrashReport}) &&
         state(w) == kStopped && oneOf(runState(w), {kRunUploading, kRunUploaded}) && resultNegative(w);
}
bool YraHistoryManager::isAddedToDownload(int32_t, TejZoviTaskParam w) { return download(w); }
bool YraHistoryManager::isAddedToUpload(int32_t, TejZoviTaskParam w) {
  return type(w) == kUpload && oneOf(subType(w), {kSubMediaAlbum, kSubMediaPlain});
}

// Finds the first table row whose message and predicate both match. Without a match it returns -1
// and leaves typeOut and popup alone; an inserted kSubSavedata upload, for example, fits no row
// and is not recorded.
int32_t YraHistoryManager::GetNotificationEventType(TejZoviTaskEventMsg message, const TejZoviTaskEventParam& p,
                                                    uint32_t& typeOut, bool& popup) {
  struct Row {
    uint32_t type;
    TejZoviTaskEventMsg message;
    bool (*predicate)(int32_t, TejZoviTaskParam);
    bool popup;
  };
  static const Row tbl[] = {
      {kNotifyInstalled, kTejZoviTaskEventChanged, &isInstalled, false},
      {kNotifyErrorDownload, kTejZoviTaskEventChanged, &isErrorDownload, false},
      {kNotifyErrorInstall, kTejZoviTaskEventChanged, &isErrorInstall, false},
      {kNotifyReadyForInstall, kTejZoviTaskEventChanged, &isReadyForInstall, false},
      {kNotifyReadyForUpdate, kTejZoviTaskEventChanged, &isReadyForUpdate, false},
      {kNotifyErrorUpdateFailed, kTejZoviTaskEventChanged, &isErrorUpdateFailed, false},
      {kNotifyErrorUpload, kTejZoviTaskEventChanged, &isErrorUpload, false},
      {kNotifyAddedToDownload, kTejZoviTaskEventInserted, &isAddedToDownload, true},
      {kNotifyAddedToUpload, kTejZoviTaskEventInserted, &isAddedToUpload, true},
  };
  for (const Row& row : tbl) {
    // The message is compared first, so predicates belonging to other messages are not run.
    if (row.message == message && row.predicate(p.taskId, p.param)) {
      typeOut = row.type;
      popup = row.popup;
      return 0;
    }
  }
  return -1;
}

// ---- manager ----

void YraHistoryManager::setTaskManager(IYraHistoryTaskManager* manager) { g_taskManager = manager; }

YraHistoryManager::YraHistoryManager() : download_(kYraHistoryDownloadDir), upload_(kYraHistoryUploadDir) {}

YraHistoryManager::~YraHistoryManager() = default;

// Start and stop run under the lifecycle lock and register with the task manager outside
// the instance lock: the notification-event query takes the instance lock inside the
// engine lock, so the instance lock is never held while the engine lock is taken.
int32_t YraHistoryManager::init() {
  LifecycleGuard lifecycle;
  if (getInstance() != nullptr) return result::kAlreadyInitialized;
  YraHistoryManager* m = new YraHistoryManager();
  if (m == nullptr) return result::kNoMemory;
  // Registers the listener before the instance is published. Events arriving in between still
  // work, because the callback uses the pointer given at registration and not g_instance.
  m->initialize();
  g_managerMutex.Lock();
  g_instance = m;
  g_managerMutex.Unlock();
  return 0;
}

void YraHistoryManager::term() {
  LifecycleGuard lifecycle;
  g_managerMutex.Lock();
  YraHistoryManager* m = g_instance;
  // Withdrawn before unregistering, so get_event() reports kNotInitialized from here on instead of
  // touching an instance about to be deleted.
  g_instance = nullptr;
  g_managerMutex.Unlock();
  if (m != nullptr) {
    // Once unregistered no broadcast is inside the manager: the broadcaster's lock is
    // held around its callbacks and around the unregistration.
    m->terminate();
    delete m;
  }
}

// The lock covers only the reading of the pointer and does not keep the instance alive afterwards;
// get_event() therefore holds the lock for its whole call.
YraHistoryManager* YraHistoryManager::getInstance() {
  g_managerMutex.Lock();
  YraHistoryManager* m = g_instance;
  g_managerMutex.Unlock();
  return m;
}

bool YraHistoryManager::is_initialized() { return getInstance() != nullptr; }

// Without a task manager no listener is registered, yet the result is still 0: the instance exists
// but receives no task events.
int32_t YraHistoryManager::initialize() {
  if (g_taskManager != nullptr) g_taskManager->register_listener(&TaskEventCallback, this);
  return 0;
}

void YraHistoryManager::terminate() {
  // Callback and user pointer must be the same pair that initialize() registered.
  if (g_taskManager != nullptr) g_taskManager->unregister_listener(&TaskEventCallback, this);
}

// Holding the lock while draining keeps term() from withdrawing and deleting the instance midway.
int32_t YraHistoryManager::get_event(yralist<YraHistoryEvent>& out, unsigned limit) {
  g_managerMutex.Lock();
  const int32_t r = g_instance == nullptr ? result::kNotInitialized : g_instance->getHistoryEvent(out, limit);
  g_managerMutex.Unlock();
  return r;
}

// Moves up to limit events, oldest first, from the queue to the end of out. It takes no lock
// itself and relies on get_event() holding it.
int32_t YraHistoryManager::getHistoryEvent(yralist<YraHistoryEvent>& out, unsigned limit) {
  for (unsigned i = 0; i < limit && !events_.empty(); ++i) {
    out.push_back(events_.front());
    events_.pop_front();
  }
  return 0;
}

int32_t YraHistoryManager::addHistoryEvent(const YraHistoryEvent& event) {
  g_managerMutex.Lock();
  events_.push_back(event);
  g_managerMutex.Unlock();
  return 0;
}

// Adapts the plain callback to the object passed as user. It returns 0 whatever happens, so the
// broadcaster does not see a history failure.
int32_t YraHistoryManager::TaskEventCallback(TejZoviTaskEventMsg message, const TejZoviTaskEventParam* param,
                                             void* user) {
  if (param != nullptr && user != nullptr) static_cast<YraHistoryManager*>(user)->OnTaskEvent(message, *param);
  return 0;
}

// Passes an event through a series of filters and stores a record only if it survives them. An
// event is dropped without a message when the clock or the owner's user id is unavailable.
int32_t YraHistoryManager::OnTaskEvent(TejZoviTaskEventMsg message, const TejZoviTaskEventParam& p) {
  if (message != kTejZoviTaskEventInserted && message != kTejZoviTaskEventChanged) return 0;
  if (type(p.param) != kDownload && type(p.param) != kUpload) return 0;
  if (hidden(p.param)) return 0;
  uint32_t eventType = 0;
  bool popup = false;
  if (GetNotificationEventType(message, p, eventType, popup) != 0) return 0;
  TejRtcTick now = 0;
  if (YraRtc::getCurrentTick(&now) != 0) return 0;
  int32_t userId = -1;
  if (g_taskManager == nullptr || g_taskManager->getUserId(p.taskId, userId) != 0) return 0;
  // Value-initialised, so members not assigned below are stored as zero.
  YraHistoryParamBase::History record{};
  record.taskId = p.taskId;
  record.userId = userId;
  record.type = eventType;
  record.time = now;
  // Bit 0 is set in each record and bit 1 marks a popup, so the value is 1 or 3.
  record.flags = 1u + (popup ? 2u : 0u);
  const bool upload = type(p.param) == kUpload;
  const int32_t r = (upload ? upload_ : download_).add(record);
  // A failed store is only printed; the event is not queued for another try.
  if (r != 0) {
    std::printf("[ZOVI] history not stored (%s, 0x%x)\n", upload ? "upload" : "download", static_cast<unsigned>(r));
  }
  return 0;
}

}  // namespace yra
