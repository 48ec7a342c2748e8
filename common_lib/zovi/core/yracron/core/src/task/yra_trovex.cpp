/*
 * Keeps the state of one chunked install in memory: the chunk list, the locus reached per chunk,
 * the ordered to-do list, the language mask and the speed. A lock shared by all instances guards
 * it. Entries stay in the to-do list when they are finished or unwanted; the readers filter them
 * by mask and locus instead. Changes to the list, the mask, the speed or a single locus are
 * reported to the listeners. Fill the chunk list with setChunkList and the loci with
 * assignChunkStatus first, because the id checks refuse every request while the chunk list is
 * empty.
 */
#include "yra/yra_trovex.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "kiv/thread/mutex.h"
#include "yra/yra_errors.h"
#include "yra/yra_ut.h"
#include "yra/trovex_hold.h"

namespace yra {

namespace {

// Never destroyed: the engine's workers may still run when the process ends after its
// shutdown request, past the static destructors.
kiv::thread::RMutex& g_trovexLock = *new kiv::thread::RMutex("TejYraTrovex", 0);

// Every instance shares the one lock.
class Hold : TrovexHold<kiv::thread::RMutex> {
 public:
  Hold() : TrovexHold(g_trovexLock) {}
};

// A path shorter than the prefix doesn't match. No separator is required after the prefix.
bool hasPrefix(const yrastring& path, const char* prefix) { return path.compare(0, std::strlen(prefix), prefix) == 0; }

}  // namespace

void dumpTrovexToDoList(const YraTrovexToDoList& list) {
  std::printf("===== YraTrovexToDoList (size=%lu) ====\n", static_cast<unsigned long>(list.size()));
  for (size_t i = 0; i < list.size(); ++i) {
    std::printf(" +- todo[%d] : id=%d, locus=%d\n", static_cast<int>(i), list[i].chunkId, list[i].locus);
  }
  std::printf("===== YraTrovexToDoList (end) ====\n");
}

// Call with the lock held. One shared language bit is enough: with mask 0x6 a chunk of language
// 0x2 is wanted and one of 0x1 is not. A chunk without language bits is not wanted under any mask.
bool YraTrovex::wantedLocked(uint16_t chunkId) const {
  return chunkId < chunks_.size() && chunks_[chunkId].valid && (chunks_[chunkId].language & mask_) != 0;
}

// Call with the lock held. An entry is pending while its chunk is below the target: at locus 2
// with target 3 it is, at 3 it is done. The loci need a bounds check of their own, because they
// are set separately from the chunk list and may be shorter.
bool YraTrovex::pendingLocked(const TejTrovexToDo& todo) const {
  return wantedLocked(todo.chunkId) && todo.chunkId < loci_.size() && loci_[todo.chunkId] < todo.locus;
}

// The chunk list, mask, speed and listeners are kept, and the listeners are not told. With the
// loci gone, nothing counts as pending until they are assigned again.
int32_t YraTrovex::close() {
  Hold hold;
  loci_.clear();
  todo_.clear();
  return 0;
}

// With three chunks, {0, 2} passes, {0, 0} fails on the repeat and {3} on the range; an empty list
// passes. The lock is released on return, so callers that go on to read the loci check their
// bounds again.
int32_t YraTrovex::verifyChunkIdList(const YraTrovexChunkIdList& ids) {
  Hold hold;
  const size_t count = chunks_.size();
  if (count == 0 || ids.size() > count) return result::kTrovexListTooLong;
  yravector<bool> seen(count, false);
  for (uint16_t id : ids) {
    if (id >= count || seen[id]) return result::kTrovexBadChunkId;
    seen[id] = true;
  }
  return 0;
}

int32_t YraTrovex::verifyToDoList(const YraTrovexToDoList& list) {
  Hold hold;
  const size_t count = chunks_.size();
  if (count == 0 || list.size() > count) return result::kTrovexListTooLong;
  yravector<bool> seen(count, false);
  for (const TejTrovexToDo& t : list) {
    // The cast turns negative values into large ones, -1 into 255, so the single upper bound below
    // refuses them too. The targets 0, 2 and 3 remain.
    const uint8_t locus = static_cast<uint8_t>(t.locus);
    if (t.chunkId >= count) {
      dumpTrovexToDoList(list);
      return result::kTrovexBadChunkId;
    }
    if (locus > 3 || locus == 1) return result::kTrovexLast;
    if (seen[t.chunkId]) {
      dumpTrovexToDoList(list);
      return result::kTrovexBadChunkId;
    }
    seen[t.chunkId] = true;
  }
  return 0;
}

// The output is sized before the lock is taken, so the allocation doesn't hold up others. A chunk
// without a stored locus is reported as not downloaded rather than as an error.
int32_t YraTrovex::getLocus(const YraTrovexChunkIdList& ids, YraTrovexLocusList& out) {
  int32_t rc = verifyChunkIdList(ids);
  if (rc != 0) return rc;
  try {
    out.resize(ids.size());
  } catch (const std::bad_alloc&) {
    return result::kTrovexNoAllocator;
  }
  Hold hold;
  for (size_t i = 0; i < ids.size(); ++i) {
    out[i] = ids[i] < loci_.size() ? loci_[ids[i]] : YRA_TROVEX_LOCUS_NOT_DOWNLOADED;
  }
  return 0;
}

int32_t YraTrovex::setTodoList(const YraTrovexToDoList& list) {
  int32_t rc = verifyToDoList(list);
  if (rc != 0) return rc;
  return updateToDoList(list);
}

// Appends to out without clearing it, and max limits the entries added by this call. With three
// entries, the first already finished, and max 1, the second is returned if it is pending.
int32_t YraTrovex::getTodoList(YraTrovexToDoList& out, uint32_t max) {
  if (max > trovex::kMaxToDoRequest) return result::kTrovexListTooLong;
  Hold hold;
  uint32_t added = 0;
  for (const TejTrovexToDo& t : todo_) {
    if (added >= max) break;
    if (!pendingLocked(t)) continue;
    out.push_back(t);
    ++added;
  }
  return 0;
}

// Moves the chunks to the front in the caller's order and keeps the rest in their old order: a
// list of 1, 2, 3 with 3 requested becomes 3, 1, 2.
int32_t YraTrovex::prefetch(const YraTrovexChunkIdList& ids, int8_t locus) {
  if (locus != trovex::kLocusLow && locus != trovex::kLocusInstalled) return result::kTrovexLast;
  int32_t rc = verifyChunkIdList(ids);
  if (rc != 0) return rc;
  YraTrovexToDoList next;
  {
    // The scope ends before updateToDoList, so the listeners it calls run without this lock.
    Hold hold;
    yravector<bool> chosen(chunks_.size(), false);
    for (uint16_t id : ids) {
      // A chunk already at the locus is not marked as chosen, so an entry it has in the list
      // survives at its old place.
      if (id < loci_.size() && loci_[id] >= locus) continue;
      next.push_back(TejTrovexToDo{id, locus, 0});
      chosen[id] = true;
    }
    for (const TejTrovexToDo& t : todo_) {
      if (t.chunkId >= chosen.size() || !chosen[t.chunkId]) next.push_back(t);
    }
  }
  return updateToDoList(next);
}

int32_t YraTrovex::getEta(const YraTrovexChunkIdList& ids, int64_t& seconds) {
  int32_t rc = verifyChunkIdList(ids);
  if (rc != 0) return rc;
  if (eta_ != nullptr) return eta_->CalculateEta(ids, seconds);
  // Without an estimator the call succeeds with the largest value, so callers must read that as no
  // estimate and not add to it.
  seconds = std::numeric_limits<int64_t>::max();
  return 0;
}

int32_t YraTrovex::GetTransferStatus(const YraTrovexChunkIdList& ids, uint64_t& transferred, uint64_t& total) {
  int32_t rc = verifyChunkIdList(ids);
  if (rc != 0) return rc;
  if (eta_ != nullptr) {
    rc = eta_->GetTransferStatus(ids, transferred, total);
    return rc < 0 ? rc : 0;
  }
  transferred = 0;
  total = 0;
  // The totals are zero either way; the flag decides whether a missing estimator counts as an
  // error.
  return strictTransferStatus_ ? result::kTrovexNoEstimator : 0;
}

int32_t YraTrovex::setLanguageMask(uint64_t mask) {
  // A zero mask shares no bit with any chunk, so nothing would be wanted; it is refused before the
  // state is touched.
  if (mask == 0) return result::kTrovexInvalidArgument;
  Hold hold;
  if (mask != mask_) {
    mask_ = mask;
    // Runs with the lock held, unlike the to-do notification, so a listener must not wait here for
    // a thread that uses a YraTrovex.
    for (IYraTrovexListener* l : listeners_) l->onLanguageMaskChanged();
  }
  return 0;
}

int32_t YraTrovex::getLanguageMask(uint64_t& out) {
  Hold hold;
  out = mask_;
  return 0;
}

uint64_t YraTrovex::getLanguageMask() {
  Hold hold;
  return mask_;
}

int32_t YraTrovex::setInstallSpeed(int speed) {
  Hold hold;
  // Setting the current speed again succeeds without a notification, and before the value is
  // checked.
  if (speed == speed_) return 0;
  if (speed != trovex::kSpeedSuspended && speed != trovex::kSpeedDefault && speed != trovex::kSpeedFull) {
    return result::kTrovexInvalidArgument;
  }
  speed_ = speed;
  for (IYraTrovexListener* l : listeners_) l->onInstallSpeedChanged(speed);
  return 0;
}

int32_t YraTrovex::getInstallSpeed(int& out) {
  Hold hold;
  out = speed_;
  return 0;
}

int32_t YraTrovex::snapshot(const char* path) {
  if (path == nullptr) return result::kTrovexInvalidArgument;
  yrastring normalised(path);
  int32_t rc = YraUT::normalize(normalised);
  if (rc < 0) return rc;
  // The prefix is tested on the normalized path, the same text that is handed to the builder. The
  // USB place is open on development and test kits only.
  const bool usb = (YraUT::isDevKit() || YraUT::isTestKit()) && hasPrefix(normalised, trovex::kUsbPlace);
  if (!usb && !hasPrefix(normalised, trovex::kSnapshotPlace)) return result::kTaskWrongState;
  // Held across the build so that the loci, list and mask written belong to the same moment.
  Hold hold;
  YraTrovexStatusXmlDocBuilder builder;
  rc = builder.build(normalised.c_str(), loci_, todo_, mask_);
  return rc < 0 ? rc : 0;
}

int32_t YraTrovex::snapshotByFilename(const char*) { return result::kTaskWrongState; }

// Takes nothing and leaves the output unwritten, so the caller must initialize it, as
// requestNextChunk does.
int32_t YraTrovex::RequestNextChunks(uint32_t, uint32_t&) { return 0; }

int32_t YraTrovex::updateToDoList(const YraTrovexToDoList& list) {
  // swapToDoList exchanges contents with its argument; the copy keeps the caller's list intact.
  YraTrovexToDoList copy(list);
  return swapToDoList(copy);
}

YraTrovexChunk YraTrovex::getChunkInfo(uint16_t chunkId) {
  Hold hold;
  // An unknown id gives a default chunk that carries the id asked for, not an error.
  if (chunkId < chunks_.size()) return chunks_[chunkId];
  YraTrovexChunk none;
  none.id = chunkId;
  return none;
}

// True for a finished, unwanted or unknown chunk. shouldProcess ignores the locus, so for a
// finished chunk in a wanted language both answer true.
bool YraTrovex::isSkipped(const TejTrovexToDo& todo) {
  Hold hold;
  return !pendingLocked(todo);
}

bool YraTrovex::shouldProcess(const TejTrovexToDo& todo) {
  Hold hold;
  return wantedLocked(todo.chunkId);
}

// Finds the first pending entry and leaves it in the list. The next call moves on once
// setLocusValue has raised that chunk to its target. out is untouched when nothing is pending.
bool YraTrovex::PeekToDo(TejTrovexToDo& out) {
  Hold hold;
  for (const TejTrovexToDo& t : todo_) {
    if (pendingLocked(t)) {
      out = t;
      return true;
    }
  }
  return false;
}

YraTrovexToDoList YraTrovex::copyRealToDoList() {
  Hold hold;
  return todo_;
}

// Unlike getTodoList, this clears out, has no limit and includes entries whose chunks are already
// finished.
int32_t YraTrovex::GetToDoList(YraTrovexToDoList& out) {
  out.clear();
  Hold hold;
  for (const TejTrovexToDo& t : todo_) {
    if (wantedLocked(t.chunkId)) out.push_back(t);
  }
  return 0;
}

int8_t YraTrovex::getLocusValue(uint16_t chunkId) {
  Hold hold;
  return chunkId < loci_.size() ? loci_[chunkId] : YRA_TROVEX_LOCUS_NOT_DOWNLOADED;
}

int32_t YraTrovex::setLocusValue(uint16_t chunkId, int8_t locus) {
  Hold hold;
  // The list is not grown for an unknown chunk; assignChunkStatus decides how many there are.
  if (chunkId >= loci_.size()) return result::kTrovexInvalidArgument;
  if (loci_[chunkId] != locus) {
    loci_[chunkId] = locus;
    for (IYraTrovexListener* l : listeners_) l->onChunkStatusChanged(loci_);
  }
  return 0;
}

int32_t YraTrovex::swapToDoList(YraTrovexToDoList& list) {
  // The listeners store the new list, so they are called once the lock is released; the
  // set is copied under it.
  yravector<IYraTrovexListener*> listeners;
  {
    Hold hold;
    if (list == todo_) return 0;
    try {
      // Copied before the swap, so running out of memory leaves the old list in force and nobody
      // is notified.
      listeners.assign(listeners_.begin(), listeners_.end());
    } catch (const std::bad_alloc&) {
      return result::kTrovexNoAllocator;
    }
    // After this the caller's list holds the previous entries.
    todo_.swap(list);
  }
  for (IYraTrovexListener* l : listeners) l->onToDoListChanged();
  return 0;
}

void YraTrovex::addListener(IYraTrovexListener* listener) {
  Hold hold;
  listeners_.insert(listener);
}

void YraTrovex::removeListener(IYraTrovexListener* listener) {
  Hold hold;
  listeners_.erase(listener);
}

// Leaves the loci alone; their count has to be brought into line through assignChunkStatus.
int32_t YraTrovex::setChunkList(const yravector<YraTrovexChunk>& chunks) {
  Hold hold;
  chunks_ = chunks;
  return 0;
}

int32_t YraTrovex::assignChunkStatus(uint32_t count) {
  Hold hold;
  try {
    // Growing from three to five keeps the first three loci and marks the two new ones as not
    // downloaded; shrinking drops the tail. No listener is told.
    loci_.resize(count, YRA_TROVEX_LOCUS_NOT_DOWNLOADED);
  } catch (const std::bad_alloc&) {
    return result::kTrovexNoAllocator;
  }
  return loci_.size() == count ? 0 : result::kTrovexNoAllocator;
}

int32_t YraTrovex::assignChunkStatus(const YraTrovexLocusList& loci) {
  Hold hold;
  loci_ = loci;
  return 0;
}

uint32_t YraTrovex::getChunkCount() {
  Hold hold;
  return static_cast<uint32_t>(chunks_.size());
}

int32_t YraTrovex::requestNextChunk() {
  uint32_t taken = 0;
  return RequestNextChunks(1, taken);
}

}  // namespace yra
