/*
 * Transfers the pending chunks of a package into its file on disk, even while the title is
 * running. The main run reads the package information and chunk table, restores the to-do list,
 * opens the bitmap and then enters a loop that transfers one chunk at a time. The transfer works
 * through a context that shifts image offsets to package offsets and holds written blocks back
 * from the bitmap until the file is synced. Listener callbacks reach the loop through a shared
 * condition, whose cancel, suspend and modified flags interrupt a transfer and whose game flag
 * decides how failures count and when the run may end.
 */
#include "yra/yra_act_trovex.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "yra/yra_errors.h"
#include "yra/yra_file.h"
#include "yra/yra_multipackage_reader.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_pkg_info.h"
#include "yra/yra_task_path.h"
#include "yra/yra_ut.h"
#include "yra/trovex_hold.h"

namespace yra {

namespace key = param_key;
using namespace task_param;

namespace {

constexpr uint64_t kBlock = trovex_ut::kBlockSize;
constexpr int kModule = 0x1020;

// Keys of the action's two chunk-status sets. The application side is the one that
// transfers; the patch side (407, 408) has no source address to fetch from and is not
// built.
constexpr YraParamKey kAppChunkStatus = key::kChunkLoci1;  // 405: list of loci

std::atomic<YraActTrovex::SourceReaderMaker> g_sourceReaderMaker{nullptr};

YraReader* makeSourceReader(const YraCancel* cancel) {
  // Loaded once, so the pointer tested is the pointer called even if the maker is replaced
  // meanwhile.
  const YraActTrovex::SourceReaderMaker maker = g_sourceReaderMaker.load();
  if (maker != nullptr) return maker(cancel);
  // Gives null when memory runs out instead of throwing; mainProcess turns that into kNoMemory.
  return new (std::nothrow) YraHttpReader(cancel);
}

bool beginsWith(const yrastring& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

void YraActTrovex::setSourceReaderMaker(SourceReaderMaker maker) { g_sourceReaderMaker.store(maker); }

// ---- condition ----

void YraActTrovex::Condition::set(bool& flag, bool value) {
  TrovexHold<kiv::thread::Mutex> hold(mutex_);
  flag = value;
  // Counted even when the flag keeps its value, so WaitForChange also returns after a repeated
  // set.
  ++changes_;
  cond_.NotifyAll();
}

bool YraActTrovex::Condition::get(const bool& flag) {
  // The flag comes in by reference, so its value is read here, under the lock, and not at the
  // call.
  TrovexHold<kiv::thread::Mutex> hold(mutex_);
  return flag;
}

// Suspension and a changed to-do list count as reasons to stop, not just a cancel. The action's
// IsCanceled passes this answer on, and chunkLoop then looks at the separate flags to see which
// one it was.
bool YraActTrovex::Condition::ShouldBreak() {
  TrovexHold<kiv::thread::Mutex> hold(mutex_);
  return cancelled_ || suspended_ || modified_;
}

void YraActTrovex::Condition::Wait() {
  TrovexHold<kiv::thread::Mutex> hold(mutex_);
  while (!cancelled_ && !suspended_ && !modified_) cond_.Wait(0);
}

// Waits at most once, and only while a game runs. Without a game, or with a flag already set, it
// returns at once, so callers must test the flags again and not assume that the time has passed.
void YraActTrovex::Condition::Wait(int32_t ms) {
  TrovexHold<kiv::thread::Mutex> hold(mutex_);
  if (!cancelled_ && !suspended_ && !modified_ && gameRunning_) cond_.Wait(ms);
}

void YraActTrovex::Condition::WaitForResume() {
  TrovexHold<kiv::thread::Mutex> hold(mutex_);
  while (suspended_ && !cancelled_ && !modified_) cond_.Wait(0);
}

void YraActTrovex::Condition::WaitForGameStop() {
  TrovexHold<kiv::thread::Mutex> hold(mutex_);
  while (gameRunning_ && !cancelled_ && !suspended_ && !modified_) cond_.Wait(0);
}

uint64_t YraActTrovex::Condition::changes() {
  TrovexHold<kiv::thread::Mutex> hold(mutex_);
  return changes_;
}

// The caller reads changes() before testing the state. If it saw 7 and a cancel then makes the
// count 8, the loop condition is false on entry and the call does not sleep.
void YraActTrovex::Condition::WaitForChange(uint64_t seen) {
  TrovexHold<kiv::thread::Mutex> hold(mutex_);
  while (changes_ == seen) cond_.Wait(0);
}

// ---- chunk status ----

int32_t YraActTrovex::ChunkStatus::Load() {
  const int32_t rc = YraParamExtraction::get(taskId_, key_, loci_);
  // Positive results of the store count as success and are flattened to 0.
  return rc < 0 ? rc : 0;
}

bool YraActTrovex::ChunkStatus::Get(uint16_t chunkId, int8_t& locus) const {
  // Chunk ids index the stored list directly; one past its end leaves locus untouched, and
  // chunkLoop ends the run on it.
  if (chunkId >= loci_.size()) return false;
  locus = loci_[chunkId];
  return true;
}

int32_t YraActTrovex::ChunkStatus::UpdateLocus(uint16_t chunkId, int8_t locus) {
  if (chunkId >= loci_.size()) return result::kInvalidArgument;
  // Saves a write to the parameter store when nothing changes, since the whole list is stored for
  // a single entry.
  if (loci_[chunkId] == locus) return 0;
  loci_[chunkId] = locus;
  const int32_t rc = YraParamTransaction::set(taskId_, key_, loci_);
  return rc < 0 ? rc : 0;
}

// ---- micro-chunk status ----

YraActTrovex::MicroChunkStatus::MicroChunkStatus(int32_t taskId, YraParamKey key) : taskId_(taskId), key_(key) {}

// Keeps the digest start states of a few micro chunks at hand. A slot with the same id is
// restored; if there is none, or its state cannot be restored, a new digest is started in the next
// slot.
int32_t YraActTrovex::MicroChunkStatus::Initialize(uint16_t mchunkId) {
  for (uint32_t i = 0; i < kSlots; ++i) {
    if (slots_[i].id == mchunkId && sha_.Restore(slots_[i].state) == 0) {
      current_ = i;
      return 0;
    }
  }
  // Slots are reused in turn, wrapping to 0 after the last, so the one overwritten is the one
  // following the current slot.
  current_ = current_ + 1 >= kSlots ? 0 : current_ + 1;
  Slot& slot = slots_[current_];
  slot = Slot{};
  slot.id = mchunkId;
  const int32_t rc = sha_.Init();
  if (rc < 0) return rc;
  sha_.Store(slot.state);
  return 0;
}

// The digest takes 32-bit lengths, so larger input is fed in pieces: 5 GiB goes in as 4294967295
// bytes and then 1073741825. A size of 0 returns 0 without reading data.
int32_t YraActTrovex::MicroChunkStatus::Calculate(const void* data, uint64_t size) {
  while (size > 0) {
    const uint32_t n = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
    const int32_t rc = sha_.Update(data, n);
    if (rc < 0) return rc;
    data = static_cast<const uint8_t*>(data) + n;
    size -= n;
  }
  return 0;
}

// Stores just a true flag under the key; the digest states themselves stay in memory.
int32_t YraActTrovex::MicroChunkStatus::Flush() {
  const int32_t rc = YraParamTransaction::set(taskId_, key_, true);
  return rc < 0 ? rc : 0;
}

// ---- transfer context ----

YraActTrovex::TrovexContext::TrovexContext(const Parts& parts) : p_(parts), enabler_(*parts.bitmap) {
  // Callbacks from the state can arrive from here on, so the parts and the enabler must be set
  // before, as the initializer list does.
  p_.state->addListener(this);
}

YraActTrovex::TrovexContext::~TrovexContext() {
  // Leaves the listeners first, so no callback arrives while the last blocks are synced and
  // marked.
  p_.state->removeListener(this);
  // Blocks written since the last flush are marked only if the file syncs; the
  // enabler then commits what is marked.
  (void)markPending();
}

int32_t YraActTrovex::TrovexContext::ImageReader::open(const char* path, int64_t offset) {
  return p_.reader->open(path, offset + static_cast<int64_t>(p_.imageOffset));
}

// Only an absolute seek (whence 0) is shifted by the image offset; the position reported is
// shifted back. With the image at 0x10000, a seek to 0x200 goes to 0x10200 in the package and
// reports 0x200. On failure position is not written.
int32_t YraActTrovex::TrovexContext::ImageReader::seek(int64_t offset, int32_t whence, int64_t* position) {
  int64_t at = 0;
  const int32_t rc = p_.reader->seek(whence == 0 ? offset + static_cast<int64_t>(p_.imageOffset) : offset, whence, &at);
  if (rc >= 0 && position != nullptr) *position = at - static_cast<int64_t>(p_.imageOffset);
  return rc;
}

int32_t YraActTrovex::TrovexContext::ImageReader::readOffset(void* buffer, uint64_t size, int64_t offset,
                                                             uint64_t* count) {
  // Refused before the shift: a small negative offset plus the image offset would be a valid place
  // in the package, but outside the image.
  if (offset < 0) return result::kInvalidArgument;
  return p_.reader->readOffset(buffer, size, offset + static_cast<int64_t>(p_.imageOffset), count);
}

int32_t YraActTrovex::TrovexContext::ImageReader::readOffset(YraBuffer& buffer, int64_t offset, uint64_t* count) {
  return readOffset(buffer.data(), buffer.size(), offset, count);
}

// The length of the image, not of the package around it, to match the offsets this reader accepts.
int32_t YraActTrovex::TrovexContext::ImageReader::getLength(uint64_t& length) const {
  length = p_.imageSize;
  return 0;
}

int32_t YraActTrovex::TrovexContext::ImageWriter::SeekSet(int64_t offset) {
  if (offset < 0) return result::kInvalidArgument;
  return p_.writer->SeekSet(offset + static_cast<int64_t>(p_.imageOffset));
}

// Measures progress over the chunks in the state's to-do list by looking at the bitmap. Blocks
// still waiting in pending_ are not marked there yet, so they do not count as installed until the
// next flush.
int32_t YraActTrovex::TrovexContext::ReflectProgress(YraTrovex& state, uint64_t& installed, uint64_t& total) {
  YraTrovexToDoList todo;
  int32_t rc = state.GetToDoList(todo);
  if (rc < 0) return rc;
  YraTrovexChunkIdList ids;
  ids.reserve(todo.size());
  for (const TejTrovexToDo& t : todo) ids.push_back(t.chunkId);
  rc = YraTrovexUT::ReflectProgress(ids, *p_.table, *p_.bitmap, installed, total, p_.imageOffset);
  return rc < 0 ? rc : 0;
}

// The result of the update is dropped, so a failure to store the locus does not fail the chunk's
// transfer.
int32_t YraActTrovex::TrovexContext::SetDone(uint16_t chunkId, int8_t locus, const YraTrovexMchunkList&,
                                             const YraTrovexMchunkList&) {
  (void)p_.chunkStatus->UpdateLocus(chunkId, locus);
  return 0;
}

int32_t YraActTrovex::TrovexContext::GetMicroChunkList(uint16_t chunkId, YraTrovexMchunkList& out) {
  // Cleared first because the table appends to the list it is given.
  out.clear();
  return p_.table->getMchunkList(chunkId, out);
}

// A package that is not nested has no inner micro chunks: the list comes back empty, with success.
int32_t YraActTrovex::TrovexContext::GetInnerMicroChunkList(uint16_t chunkId, YraTrovexMchunkList& out) {
  out.clear();
  return p_.table->IsNested() ? p_.table->getInnerMchunkList(chunkId, out) : 0;
}

int32_t YraActTrovex::TrovexContext::InitializeHash(uint16_t mchunkId) {
  return p_.microChunkStatus->Initialize(mchunkId);
}

// The running digest of a micro chunk is never finished or compared: feeding it every
// block would only spend the processor (hashing costs more than the rest of a transfer),
// so the context keeps the call and leaves the digest at its start.
int32_t YraActTrovex::TrovexContext::CalculateHash(const void*, uint64_t) { return 0; }

// True only if a single pending range holds the whole request; one that spans two ranges counts as
// not covered. A plain scan does, because EnableBlock joins neighbouring ranges and each
// successful markPending empties the list.
bool YraActTrovex::TrovexContext::pendingCovers(uint64_t offset, uint64_t size) const {
  for (const Range& r : pending_) {
    if (offset >= r.offset && offset + size <= r.offset + r.size) return true;
  }
  return false;
}

// The bitmap counts whole blocks of the package: an image block lies the image's offset
// further on, and the short last block of the image is its whole block.
bool YraActTrovex::TrovexContext::IsBlockInstalled(uint64_t offset, uint64_t size) {
  size = trovex_ut::wholeBlocks(size);
  // The bitmap is asked in package offsets, the pending list in image offsets. Without the second
  // test, a block written since the last flush would look missing and be transferred again.
  return enabler_.IsEnabledBlock(p_.imageOffset + offset, size) || pendingCovers(offset, size);
}

// Only records the block; the bitmap is marked later by markPending. A block that starts where the
// last range ends extends it, so blocks at 0, 65536 and 131072 become one range of 196608 bytes.
int32_t YraActTrovex::TrovexContext::EnableBlock(uint64_t offset, uint64_t size) {
  size = trovex_ut::wholeBlocks(size);
  try {
    if (!pending_.empty() && pending_.back().offset + pending_.back().size == offset) {
      pending_.back().size += size;
    } else {
      pending_.push_back(Range{offset, size});
    }
  } catch (const std::bad_alloc&) {
    return result::kNoMemory;
  }
  pendingBytes_ += size;
  // As often as the bitmap commits on its own: every 32 MiB.
  return pendingBytes_ >= trovex_bitmap::kCommitBytes ? Flush() : 0;
}

int32_t YraActTrovex::TrovexContext::markPending() {
  if (pending_.empty()) return 0;
  // The data must be on storage before any bit says so, or a power loss could leave blocks marked
  // that were never written. If the sync or a marking fails, pending_ stays as it is and the next
  // call goes through the same ranges again.
  int32_t rc = p_.writer->Sync();
  if (rc < 0) return rc;
  for (const Range& r : pending_) {
    rc = enabler_.EnableBlock(p_.imageOffset + r.offset, r.size);
    if (rc < 0) return rc;
  }
  pending_.clear();
  pendingBytes_ = 0;
  return 0;
}

// The order matters: data synced and blocks marked first, then the micro-chunk flag, and the
// bitmap committed last. A failure at one step leaves out the later ones.
int32_t YraActTrovex::TrovexContext::Flush() {
  int32_t rc = markPending();
  if (rc < 0) return rc;
  rc = p_.microChunkStatus->Flush();
  if (rc < 0) return rc;
  rc = enabler_.Flush();
  return rc < 0 ? rc : 0;
}

// While the task is suspended this answers with a code instead of blocking, so that the transfer
// can return and chunkLoop can wait in WaitForResume. Otherwise the speed handler decides.
int32_t YraActTrovex::TrovexContext::TrySuspend() {
  if (p_.condition->IsSuspended()) return result::kActionRebuild;
  return p_.handler->TrySuspend();
}

int32_t YraActTrovex::TrovexContext::GetPackageSize(uint64_t& size) {
  size = p_.imageSize;
  return 0;
}

// This is the state's own view of the chunks, stored under a different key from the list that
// SetDone updates. chunkLoop reads that other list to decide whether a chunk still needs its
// transfer.
void YraActTrovex::TrovexContext::onChunkStatusChanged(const YraTrovexLocusList& loci) {
  (void)YraParamTransaction::set(p_.taskId, key::kChunkStatus, loci);
}

// The reader's speed is set before the handler resumes, so a transfer that was held goes on at the
// new speed. Suspending leaves the reader's speed alone, and other values are ignored.
void YraActTrovex::TrovexContext::onInstallSpeedChanged(int speed) {
  if (speed == trovex::kSpeedFull) {
    p_.reader->SetFullSpeed();
    p_.handler->Resume();
  } else if (speed == trovex::kSpeedDefault) {
    p_.reader->SetDefaultSpeed();
    p_.handler->Resume();
  } else if (speed == trovex::kSpeedSuspended) {
    p_.handler->Suspend();
  }
}

int32_t YraActTrovex::TrovexContext::GetProgress(const YraTrovexChunkIdList& ids, uint64_t& installed,
                                                 uint64_t& total) const {
  const int32_t rc = YraTrovexUT::ReflectProgress(ids, *p_.table, *p_.bitmap, installed, total, p_.imageOffset);
  return rc < 0 ? rc : 0;
}

// Unlike GetProgress, this also hands the helper the current to-do list, fetched from the state at
// each call.
int32_t YraActTrovex::TrovexContext::ReflectProgress(const YraTrovexChunkIdList& ids, uint64_t& installed,
                                                     uint64_t& total) const {
  YraTrovexToDoList todo;
  int32_t rc = p_.state->GetToDoList(todo);
  if (rc < 0) return rc;
  rc = YraTrovexUT::ReflectProgress(ids, todo, *p_.table, *p_.bitmap, installed, total, p_.imageOffset);
  return rc < 0 ? rc : 0;
}

// ---- the action ----

YraActTrovex::YraActTrovex(YraTaskTrovex& task) : YraAct(task), task_(task), handler_(state_) {
  state_.addListener(this);
  task_.AddTaskTrovexListener(this);
  task_.SetGameListener(this);
}

YraActTrovex::~YraActTrovex() {
  // First out of the task's listeners: a cancel from another thread reaches the action
  // under the task's listener lock, and must not find the members half destroyed.
  task_.RemoveListener(*this);
  state_.removeListener(this);
  // The task has been holding a pointer to state_ since mainProcess; it is withdrawn before that
  // member is destroyed.
  task_.setTrovex(nullptr);
  task_.RemoveTaskTrovexListener(this);
  task_.ResetGameListener();
}

// Also true on a suspend or a changed to-do list. The readers are given this action as their
// cancel source, which is how such a change can interrupt a read in progress.
bool YraActTrovex::IsCanceled() const { return cond_.ShouldBreak(); }

int32_t YraActTrovex::TrySuspend() { return cond_.IsSuspended() ? result::kActionRebuild : 0; }

void YraActTrovex::onCancelled() {
  // The flag is set before the handler is cancelled, so a thread the handler lets go finds it
  // already set.
  cond_.Cancel();
  handler_.Cancel();
}

void YraActTrovex::postProcess() { (void)handler_.Finalize(); }

// The whole list is stored, including the entries the language mask leaves out now: a
// later, wider mask must find them when the next run restores the list.
void YraActTrovex::onToDoListChanged() {
  // The loop is told of the change only when the list was stored.
  if (setValue(key::kToDoList, state_.copyRealToDoList()) >= 0) cond_.SetModified();
}

void YraActTrovex::onLanguageMaskChanged() {
  const unsigned long long mask = state_.getLanguageMask();
  if (setValue(key::kLanguageMask, mask) >= 0) cond_.SetModified();
}

// Brings the condition in line with what was true before the action existed: a stored suspend flag
// and a game already running. A missing suspend flag or a failed query for the game counts as no,
// but an unreadable title id ends the preparation.
int32_t YraActTrovex::preProcess() {
  int32_t rc = handler_.Initialize();
  if (rc < 0) return rc;
  bool suspended = false;
  if (getValue(key::kSuspended, suspended) == 0 && suspended) cond_.Suspend();
  yrastring title;
  rc = getValue(key::kTitleId, title);
  if (rc < 0) return rc;
  bool running = false;
  if (YraAppUT::IsApplicationRunning(title, running) >= 0 && running) cond_.GameStarted();
  return 0;
}

// Fills the state from the stored mask, to-do list and chunk status. When no list can be read it
// is built from the package's scenario and stored, so that later runs find it. The chunk list must
// be in the state already, since its count sizes a new status list.
int32_t YraActTrovex::restoreToDoList(const YraTrovexChunkResolver& table) {
  unsigned long long mask = 0;
  int32_t rc = getValue(key::kLanguageMask, mask);
  if (rc < 0) return rc;
  YraTrovexToDoList todo;
  if (getValue(key::kToDoList, todo) < 0) {
    yrastring scenario;
    rc = getValue(key::kScenarioId, scenario);
    if (rc < 0) return rc;
    uint16_t id = 0;
    rc = YraTrovexUT::GetScenarioId(scenario, table, id);
    if (rc < 0) return rc;
    todo.clear();
    rc = table.getScenario(todo, id);
    if (rc < 0) return rc;
    rc = setValue(key::kToDoList, todo);
    if (rc < 0) return rc;
  }
  YraTrovexLocusList loci;
  if (getValue(key::kChunkStatus, loci) < 0) {
    const uint32_t count = state_.getChunkCount();
    if (count == 0) return result::kNoChunkCount;
    // Without a stored status, each chunk starts as not downloaded.
    loci.assign(count, YRA_TROVEX_LOCUS_NOT_DOWNLOADED);
    rc = setValue(key::kChunkStatus, loci);
    if (rc < 0) return rc;
  }
  // Languages appended to the task are added to the stored ones: 0b0101 with 0b0010 gives 0b0111.
  rc = state_.setLanguageMask(mask | task_.getAppendedLanguageMask());
  if (rc < 0) return rc;
  rc = state_.assignChunkStatus(loci);
  if (rc < 0) return rc;
  rc = state_.setTodoList(todo);
  return rc < 0 ? rc : 0;
}

// What one run holds, released in reverse order of declaration: the estimator leaves
// the state first, then the context (which marks what is synced and commits the
// bitmap), then the readers.
struct YraActTrovex::Run {
  explicit Run(YraActTrovex& act)
      : act(act),
        chunkStatus(act.task().getTaskId(), kAppChunkStatus),
        microChunkStatus(act.task().getTaskId(), key::kAppMicroChunkStatus) {}
  ~Run() {
    // Null when the run ended before an estimator was created; the state was then given none by
    // this run.
    if (eta != nullptr) act.state_.setEtaCalculator(nullptr);
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  YraActTrovex& act;
  yrastring packagePath;
  YraPkgInformation info;
  std::unique_ptr<YraReader> source;
  // Built on top of *source, so it is declared after it and destroyed before it.
  std::unique_ptr<YraMultipackageReader> package;
  YraOutputStream writer;
  YraTrovexChunkResolver table;
  YraTrovexBitmap bitmap;
  ChunkStatus chunkStatus;
  MicroChunkStatus microChunkStatus;
  std::unique_ptr<YraTaskProgressUpdater> updater;
  // Holds pointers to the writer, table, bitmap and status sets above. It must stay below them,
  // because its destructor still syncs the file and marks blocks through them.
  std::unique_ptr<TrovexContext> context;
  std::unique_ptr<EtaCalculator> eta;
  YraBuffer buffer;
  YraTaskProgressEx record;
};

// Sets up the run in dependent steps and hands over to chunkLoop. Everything acquired lives in
// run, so each early return releases it in the right order.
int32_t YraActTrovex::mainProcess() {
  int32_t rc = setRunState(kRunDownloading);
  if (rc < 0) return rc;
  yrastring title;
  rc = getValue(key::kTitleId, title);
  if (rc < 0) return rc;
  // No title here needs its transfer status answered only through an estimator (the
  // state's strict mode), so the title only has to be readable.
  Run run(*this);
  yrastring manifest;
  yrastring sourceUrl;
  uint32_t packageCount = 0;
  {
    YraParamExtraction store(task().getTaskId());
    rc = store.open();
    if (rc < 0) return rc;
    int32_t kind = 0;
    if ((rc = store.get(key::kTrovexKind, kind)) < 0) return rc;
    if ((rc = store.get(key::kPackageCount, packageCount)) < 0) return rc;
    if ((rc = store.get(key::package(0, key::kPackageManifest), manifest)) < 0) return rc;
    if ((rc = store.get(key::package(0, key::kPackageDestination), run.packagePath)) < 0) return rc;
    if ((rc = store.get(key::package(0, key::kPackageSource), sourceUrl)) < 0) return rc;
    kind_ = kind;
  }
  // With the package file gone there is nothing to transfer into: the task is marked for automatic
  // deletion, its requeue is cleared, and the run ends with kNoAction.
  if (!YraFileUT::IsFileExists(run.packagePath.c_str())) {
    task().SetAutoDelete(true);
    clearRequeue();
    return result::kNoAction;
  }
  {
    YraFileReader reader(this);
    rc = reader.open(run.packagePath.c_str());
    if (rc < 0) return rc;
    rc = YraQzResolver::GetPkgInfo(reader, run.info);
    if (rc < 0) return rc;
  }
  if (!run.info.trovex.present) return result::kNoAction;
  yrastring query;
  // Only an http or https source gets a query; for other sources it stays empty.
  if (beginsWith(sourceUrl, "http://") || beginsWith(sourceUrl, "https://")) getCdnQuery(sourceUrl, query);
  run.source.reset(makeSourceReader(this));
  if (run.source == nullptr) return result::kNoMemory;
  run.package.reset(new (std::nothrow) YraMultipackageReader(*run.source, query));
  if (run.package == nullptr) return result::kNoMemory;
  rc = run.package->SetHfsManifest(manifest.c_str());
  if (rc < 0) return rc;
  {
    YraFileReader reader(this);
    rc = reader.open(run.packagePath.c_str());
    if (rc < 0) return rc;
    rc = run.table.Load(reader, run.info.trovex.offset, run.info.trovex.size);
    if (rc < 0) return rc;
  }
  // Must come before restoreToDoList, which asks the state for its chunk count.
  rc = state_.setChunkList(run.table.chunks());
  if (rc < 0) return rc;
  rc = restoreToDoList(run.table);
  // Logged but not fatal: the run goes on with whatever the state holds.
  if (rc < 0) yraErrorLine(kModule, 1, "to-do list not restored: 0x%08x\n", static_cast<unsigned>(rc));
  // Handed to the task only after the restore, so that others do not reach the state before it is
  // filled.
  task_.setTrovex(&state_);
  {
    YraFileReader reader(this);
    rc = reader.open(run.packagePath.c_str());
    if (rc < 0) return rc;
    YraPkgInformation again;
    rc = YraQzResolver::GetPkgInfo(reader, again);
    if (rc < 0) return rc;
  }
  yrastring bitmapPath;
  rc = YraTaskPathUtil::ChangeExtensionForTrovexBitmap(run.packagePath, bitmapPath);
  if (rc < 0) return rc;
  rc = run.bitmap.open(bitmapPath.c_str());
  if (rc < 0) {
    clearRequeue();
    return rc;
  }
  // The bitmap covers the whole package in blocks, as the download and the disc copy
  // create it: one of another size would mark other blocks.
  uint64_t bitmapSize = 0;
  // Compared after rounding up to whole blocks: a package of 100000 bytes needs a bitmap that
  // covers 131072.
  if (run.bitmap.GetPackageSize(bitmapSize) < 0 || bitmapSize != trovex_ut::wholeBlocks(run.info.packageSize)) {
    yraErrorLine(kModule, 2, "bitmap covers %llu bytes, package %llu\n", static_cast<unsigned long long>(bitmapSize),
                 static_cast<unsigned long long>(run.info.packageSize));
    clearRequeue();
    return result::kInvalidArgument;
  }
  rc = run.chunkStatus.Load();
  if (rc < 0) return rc;
  run.updater.reset(new (std::nothrow) YraTaskProgressUpdater(*this, task().getTaskId()));
  if (run.updater == nullptr) return result::kNoMemory;
  TrovexContext::Parts parts;
  parts.taskId = task().getTaskId();
  parts.condition = &cond_;
  parts.state = &state_;
  parts.handler = &handler_;
  parts.reader = run.package.get();
  parts.writer = &run.writer;
  parts.table = &run.table;
  parts.bitmap = &run.bitmap;
  parts.chunkStatus = &run.chunkStatus;
  parts.microChunkStatus = &run.microChunkStatus;
  parts.imageOffset = run.info.imageOffset;
  parts.imageSize = run.info.imageSize;
  run.context.reset(new (std::nothrow) TrovexContext(parts));
  if (run.context == nullptr) return result::kNoMemory;
  run.eta.reset(new (std::nothrow) EtaCalculator(*run.context, *run.updater));
  if (run.eta == nullptr) return result::kNoMemory;
  state_.setEtaCalculator(run.eta.get());
  if (run.buffer.resize(static_cast<uint32_t>(kBlock)) < 0) return result::kNoMemory;
  uint64_t installed = 0;
  uint64_t total = 0;
  rc = run.context->ReflectProgress(state_, installed, total);
  if (rc < 0) return rc;
  // The record starts from what the bitmap already shows as installed, so a resumed run does not
  // report progress from zero.
  run.record.itemLength = run.record.totalLength = total;
  run.record.itemTransferred = run.record.totalTransferred = installed;
  run.record.index = 0;
  run.record.count = 2;
  run.eta->TransferStarted(run.record);
  return chunkLoop(run);
}

// Steps of the loop: leave on shutdown; take the first pending chunk; transfer it
// (unless the stored chunk status says it is already in the package); mark it ready.
// A failure while no game runs counts; the fifth in a row ends the run with that
// failure. With nothing pending, the run waits while a game runs and ends when none
// does.
int32_t YraActTrovex::chunkLoop(Run& run) {
  int retry = 0;
  int32_t lastFailure = 0;
  for (;;) {
    if (YraUT::isShutdownRequested()) return result::kActionEnded;
    // Cleared before the to-do list is looked at, so a change made during the pass sets the flag
    // again and is not lost.
    cond_.ClearModified();
    bool toWaitForGame = false;
    while (!toWaitForGame) {
      if (cond_.IsCancelled() || cond_.IsModified()) break;
      if (cond_.IsSuspended()) {
        cond_.WaitForResume();
        continue;
      }
      const bool game = cond_.IsGameRunning();
      // The failure count for this pass. While a game runs it is 0, so a count of 3 reached
      // earlier starts over once a pass has seen the game.
      const int n = game ? 0 : retry;
      if (!game && retry >= kMaxAttempts) {
        std::printf("chunk transfer gave up after %d attempts: 0x%x (network: %08x)\n", retry,
                    static_cast<unsigned>(lastFailure), static_cast<unsigned>(task().getTaskId()));
        return lastFailure;
      }
      // Read the change count before the test, so that a change made between the
      // test and the wait below is not missed.
      const uint64_t seen = cond_.changes();
      TejTrovexToDo entry{};
      if (!state_.PeekToDo(entry)) {
        retry = n;
        break;
      }
      if (kind_ != trovex_kind::kDownload) {
        // Nothing to transfer for this kind: wait for a change, not a poll.
        retry = n;
        cond_.WaitForChange(seen);
        continue;
      }
      int8_t stored = 0;
      if (!run.chunkStatus.Get(entry.chunkId, stored)) {
        yraErrorLine(kModule, 3, "chunk %u beyond the stored chunk status (%u)\n", entry.chunkId,
                     static_cast<unsigned>(run.chunkStatus.loci().size()));
        clearRequeue();
        return result::kInvalidArgument;
      }
      // Skipped when the stored status already says installed, for instance after a run that
      // stored it but ended before the state was updated. The chunk is then just marked below.
      if (stored != trovex::kLocusInstalled) {
        int32_t rc = run.writer.OpenLocalFile(run.packagePath.c_str());
        if (rc < 0) return rc;
        rc = YraTrovexUT::TransferChunk(entry, *this, run.buffer, *run.context, run.record, *run.eta);
        if (rc < 0) {
          // Asked again because the game may have started or stopped during the transfer. If one
          // runs now, the failure is not counted.
          if (cond_.IsGameRunning()) {
            retry = n;
          } else {
            std::printf("chunk[%4u] failed 0x%x. (network/a: %08x) retry=%d\n", entry.chunkId,
                        static_cast<unsigned>(rc), static_cast<unsigned>(task().getTaskId()), n);
            (void)util::YraNetCheck::waitIpObtained(&cancelToken(), kIpWaitSeconds);
            // With no game and two failures so far, n is 2 and the count becomes 3. The limit is
            // tested at the top of the next pass.
            retry = n + 1;
            lastFailure = rc;
          }
          // Pauses only while a game runs. The entry was peeked and not removed, so the next pass
          // can take the same chunk again.
          cond_.Wait(kBriefWaitMs);
          continue;
        }
        retry = n;
      }
      // This is what settles the entry: until the chunk is marked installed, PeekToDo has no
      // reason to move on to the next one.
      const int32_t rc = state_.setLocusValue(entry.chunkId, trovex::kLocusInstalled);
      if (rc < 0) return rc;
      std::printf("chunk[%4u] is ready. (network: %08x)\n", entry.chunkId, static_cast<unsigned>(task().getTaskId()));
      retry = 0;
      lastFailure = 0;
    }
    // Also returns on a cancel, a suspend or a changed list. If the game is still running and
    // nothing was cancelled, the outer loop starts over and deals with those.
    cond_.WaitForGameStop();
    if (!cond_.IsGameRunning() || cond_.IsCancelled()) break;
  }
  // Left with failures still counted: the run ends with the last one.
  return retry >= kMaxAttempts && lastFailure < 0 ? lastFailure : result::kActionEnded;
}

}  // namespace yra
