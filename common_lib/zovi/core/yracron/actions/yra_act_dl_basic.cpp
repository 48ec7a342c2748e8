// The basic download action and the system-update download.
#include "yra/yra_act_dl_basic.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "yra/yra_buffer.h"
#include "yra/yra_errors.h"
#include "yra/yra_file.h"
#include "yra/yra_param.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_task_path.h"
#include "yra/yra_ut.h"

namespace yra {

namespace {

namespace key = param_key;
using namespace task_param;

constexpr int kModule = 0x1204;

YraParamKey itemKey(int32_t index, uint32_t field) { return key::package(static_cast<uint32_t>(index), field); }

// Key reads give 0 or a failure; a positive count becomes 0.
int32_t positive(int32_t rc) { return rc > 0 ? 0 : rc; }

// A stored progress of an item that its file does not back: where the resume starts.
void logCut(int32_t taskId, int32_t index, uint64_t stored, uint64_t held) {
  std::printf("[ZOVI] task %08x: item %d stored at %llu bytes, its file holds %llu: resumed from there\n",
              static_cast<unsigned>(taskId), index, static_cast<unsigned long long>(stored),
              static_cast<unsigned long long>(held));
  std::fflush(stdout);
}

}  // namespace

YraActDlBasic::YraActDlBasic(YraTask& task) : YraAct(task) { progress_.count = 1; }

YraActDlBasic::~YraActDlBasic() { destroyReader(); }

int32_t YraActDlBasic::preProcess() { return createReader(reader_); }

void YraActDlBasic::postProcess() { destroyReader(); }

int32_t YraActDlBasic::createReader(YraReader*& reader) {
  reader = heapNew<YraHttpReader>(&cancelToken());
  return reader == nullptr ? result::kNoMemory : 0;
}

int32_t YraActDlBasic::destroyReader() {
  if (reader_ != nullptr) heapDelete(reader_);
  reader_ = nullptr;
  return 0;
}

int32_t YraActDlBasic::getSrcUri(YraParamExtraction& read, yrastring& out, int32_t index) {
  return positive(read.get(itemKey(index, key::kPackageSource), out));
}

int32_t YraActDlBasic::getDstUri(YraParamExtraction& read, yrastring& out, int32_t index) {
  return positive(read.get(itemKey(index, key::kPackageDestination), out));
}

bool YraActDlBasic::shouldContinueTransfer(const char*, uint64_t transferred, uint64_t length, int32_t& result) {
  result = 0;
  return transferred < length;
}

int32_t YraActDlBasic::runTransfer(uint32_t runState) {
  if (runState == kRunNone) {
    const int32_t rc = setRunState(kRunDownloading);
    if (rc < 0) return rc;
  }
  return transferFiles();
}

int32_t YraActDlBasic::mainProcess() {
  const uint32_t state = task().getRunStatus();
  switch (state) {
    case kRunNone:
    case kRunDownloading: {
      const int32_t rc = runTransfer(state);
      if (rc < 0) return rc;
      return setRunState(kRunDone);
    }
    case kRunDone: return setRunState(kRunDone);
    default:
      return result::kNoAction;
  }
}

int32_t YraActDlBasic::transferFiles() {
  int32_t rc = preMultiUri();
  if (rc < 0) {
    clearRequeue();
    return rc;
  }
  transferStarted(progress_);
  if (reader_ == nullptr) return result::kNoMemory;
  for (int32_t i = progress_.index; i < progress_.count; ++i) {
    if (cancelToken().isCancelled()) {
      clearRequeue();
      return result::kCanceled;
    }
    rc = transfer(*reader_);
    if (rc >= 0 && needsWholeItems() && progress_.itemTransferred < progress_.itemLength) {
      // A source that ended early leaves this item current: the next run resumes it.
      yraErrorLine(kModule, 1, "item %d ended at %llu of %llu bytes\n", i,
                   static_cast<unsigned long long>(progress_.itemTransferred),
                   static_cast<unsigned long long>(progress_.itemLength));
      rc = result::kReadEnd;
    }
    if (rc >= 0) rc = postMultiUri();
    if (rc < 0) {
      clearRequeue();
      return rc;
    }
  }
  return rc;
}

int32_t YraActDlBasic::preMultiUri() {
  YraParamExtraction read(task().getTaskId());
  int32_t rc = read.open();
  if (rc < 0) return rc;
  uint32_t count = 0;
  int32_t index = 0;
  unsigned long long total = 0;
  unsigned long long done = 0;
  if ((rc = read.get(key::kPackageCount, count)) < 0) return rc;
  if ((rc = read.get(key::kPackageIndex, index)) < 0) return rc;
  if ((rc = read.get(key::kTotalSize, total)) < 0) return rc;
  if ((rc = read.get(key::kTransferred, done)) < 0) return rc;
  if (index < 0 || count > static_cast<uint32_t>(INT32_MAX) || static_cast<uint32_t>(index) >= count) {
    return result::kInvalidArgument;
  }
  yrastring text;
  if ((rc = read.get(itemKey(index, key::kPackageSource), text)) < 0) return rc;
  if ((rc = read.get(itemKey(index, key::kPackageDestination), text)) < 0) return rc;
  unsigned long long length = 0;
  unsigned long long transferred = 0;
  if ((rc = read.get(itemKey(index, key::kPackageSize), length)) < 0) return rc;
  if ((rc = read.get(itemKey(index, key::kPackageTransferred), transferred)) < 0) return rc;
  uint64_t base = 0;
  for (int32_t k = 0; k < index; ++k) {
    unsigned long long earlier = 0;
    if ((rc = read.get(itemKey(k, key::kPackageSize), earlier)) < 0) return rc;
    base += earlier;
  }
  progress_.itemLength = length;
  progress_.itemTransferred = transferred;
  progress_.totalLength = total;
  progress_.totalTransferred = done;
  progress_.index = index;
  progress_.count = static_cast<int32_t>(count);
  itemBase_ = base;
  return 0;
}

int32_t YraActDlBasic::postMultiUri() {
  const int32_t next = progress_.index + 1;
  if (next >= progress_.count) return 0;
  unsigned long long length = 0;
  int32_t rc = getValue(itemKey(next, key::kPackageSize), length);
  if (rc < 0) return rc;
  rc = setValue(key::kPackageIndex, next);
  if (rc < 0) return rc;
  progress_.index = next;
  progress_.itemTransferred = 0;
  progress_.itemLength = length;
  itemBase_ = progress_.totalTransferred;
  return 0;
}

int32_t YraActDlBasic::openSource(YraReader& reader, const yrastring& source, uint64_t& transferred) {
  auto* http = dynamic_cast<YraHttpReader*>(&reader);
  if (http == nullptr) return reader.open(source.c_str(), static_cast<int64_t>(transferred));
  // The bytes on disk are resumed only from the version they came from.
  const YraParamKey validatorKey = itemKey(progress_.index, key::kPackageValidator);
  yrastring kept;
  int32_t rc = getValue(validatorKey, kept);
  if (rc == result::kParamKeyAbsent) {
    kept.clear();
  } else if (rc < 0) {
    return rc;
  }
  // The registered size is the resource's: an answer stating another is of something else.
  http->expectLength(static_cast<int64_t>(progress_.itemLength));
  rc = http->openResume(source.c_str(), static_cast<int64_t>(transferred), kept);
  if (rc < 0) return rc;
  const auto at = static_cast<uint64_t>(http->getPosition());
  if (at == transferred && http->validator() == kept) return 0;
  // Another version, or the first bytes of this one: its validator goes with the
  // progress it backs, in one commit, before any of its bytes reach the file.
  YraParamTransaction store(task().getTaskId());
  rc = store.open();
  if (rc == 0) rc = store.set(validatorKey, http->validator());
  if (rc == 0 && at != transferred) {
    rc = store.set(itemKey(progress_.index, key::kPackageTransferred), static_cast<unsigned long long>(at));
    if (rc == 0) rc = store.set(key::kTransferred, static_cast<unsigned long long>(itemBase_ + at));
  }
  if (rc == 0) rc = store.commit();
  if (rc < 0) return rc;
  if (at != transferred) {
    yraErrorLine(kModule, 3, "item %d: the source is another version than the %llu bytes kept; started again from 0\n",
                 progress_.index, static_cast<unsigned long long>(transferred));
    transferred = at;
    progress_.itemTransferred = at;
    progress_.totalTransferred = itemBase_ + at;
  }
  return 0;
}

int32_t YraActDlBasic::storeProgress(uint64_t transferred) {
  // Both counts in one commit: a cut between two would leave them apart.
  YraParamTransaction store(task().getTaskId());
  int32_t rc = store.open();
  if (rc == 0) rc = store.set(itemKey(progress_.index, key::kPackageTransferred), static_cast<unsigned long long>(transferred));
  if (rc == 0) rc = store.set(key::kTransferred, static_cast<unsigned long long>(itemBase_ + transferred));
  return rc == 0 ? store.commit() : rc;
}

int32_t YraActDlBasic::backProgressByFile(const yrastring& destination) {
  const uint64_t stored = progress_.itemTransferred;
  // A missing file is the open's to report (or, after a rename, the rename's to judge).
  if (stored == 0 || !YraFileUT::IsFileExists(destination.c_str())) return 0;
  uint64_t held = 0;
  int32_t rc = YraFileUT::GetDataLength(destination.c_str(), held);
  if (rc < 0) return rc;
  if (held >= stored) return 0;
  logCut(task().getTaskId(), progress_.index, stored, held);
  if ((rc = storeProgress(held)) < 0) return rc;
  progress_.itemTransferred = held;
  progress_.totalTransferred = itemBase_ + held;
  return 0;
}

int32_t YraActDlBasic::transfer(YraReader& reader) {
  yrastring source;
  yrastring destination;
  {
    YraParamExtraction read(task().getTaskId());
    int32_t rc = read.open();
    if (rc < 0) return rc;
    if ((rc = getSrcUri(read, source, progress_.index)) < 0) return rc;
    if ((rc = getDstUri(read, destination, progress_.index)) < 0) return rc;
  }
  int32_t rc = backProgressByFile(destination);
  if (rc < 0) return rc;
  // An item stored complete (a run that ended between the last store and the rename) has
  // nothing to fetch: a reader opened at its end would only be refused by the server.
  if (progress_.itemTransferred >= progress_.itemLength) return 0;
  YraBuffer buffer;
  if (buffer.resize(kBufferSize) < 0) return result::kNoMemory;
  uint64_t transferred = progress_.itemTransferred;
  const uint64_t length = progress_.itemLength;
  rc = openSource(reader, source, transferred);
  if (rc < 0) return rc;
  YraFileEx file;
  rc = file.Open(destination.c_str(), O_RDWR, 0770);
  if (rc < 0) return rc;
  if (transferred != 0 && file.Seek(static_cast<int64_t>(transferred), SEEK_SET) != static_cast<int64_t>(transferred)) {
    return result::kStreamNoSeek;
  }
  const bool http = source.compare(0, 7, "http://") == 0 || source.compare(0, 8, "https://") == 0;
  YraSystemLogger::Bandwidth meter;
  meter.StartLog();
  uint64_t lastStored = transferred;
  int32_t last = 0;
  while (shouldContinueTransfer(destination.c_str(), transferred, length, last)) {
    if (cancelToken().isCancelled()) return result::kCanceled;
    const uint64_t want = std::min<uint64_t>(kBufferSize, length - transferred);
    uint64_t count = 0;
    rc = reader.read(buffer.data(), want, &count);
    if (rc < 0) return rc;
    if (count == 0) break;
    if (count > want) count = want;
    uint64_t written = 0;
    rc = file.Write(buffer.data(), count, &written);
    if (rc < 0 || written < count) {
      clearRequeue();
      return rc < 0 ? rc : result::kStreamShortWrite;
    }
    transferred += count;
    const uint64_t total = itemBase_ + transferred;
    if (transferred - lastStored > kStoreInterval || transferred == length) {
      rc = file.Sync();
      if (rc < 0) return rc;
      if ((rc = storeProgress(transferred)) < 0) return rc;
      lastStored = transferred;
    }
    progress_.itemTransferred = transferred;
    progress_.totalTransferred = total;
    transferProgressed(progress_);
    meter.TransferLog(count);
  }
  meter.EndLog();
  if (http) {
    const int32_t kbps = static_cast<int32_t>(meter.GetKbps());
    YraSystemLogger::ReportBandwidthDownloadData(kbps, static_cast<int32_t>(task().getSubType()));
    std::printf("averageRate : %d\n", kbps);
  }
  // What was read but not yet stored (a source that ended early) is stored too, so a
  // resume starts where the file really ends.
  if (transferred != lastStored) {
    // Stored only once the file holds the bytes it counts.
    if ((rc = file.Sync()) < 0) return rc;
    if ((rc = storeProgress(transferred)) < 0) return rc;
  }
  return last;
}

int32_t YraActDlXub::getRetryCount() { return task().getExtParam() == kSourceNetwork ? 2 : 0; }

int32_t YraActDlXub::createReader(YraReader*& reader) {
  int32_t type = 0;
  const int32_t rc = getValue(key::kSourceType, type);
  if (rc == result::kParamKeyAbsent) {
    type = kSourceNetwork;
  } else if (rc < 0) {
    return rc;
  }
  if (type == kSourceNetwork) {
    reader = heapNew<YraHttpReader>(&cancelToken());
  } else if (type == kSourceDisc || type == kSourceStorage) {
    reader = heapNew<YraFileReader>(&cancelToken());
  } else {
    return result::kNoMemory;
  }
  return reader == nullptr ? result::kNoMemory : 0;
}

int32_t YraActDlXub::getDstUri(YraParamExtraction& read, yrastring& out, int32_t index) {
  return temporaryPath(read, out, index);
}

int32_t YraActDlXub::temporaryPath(YraParamExtraction& read, yrastring& out, int32_t index) {
  int32_t type = 0;
  int32_t rc = read.get(key::kSourceType, type);
  if (rc < 0) return rc;
  rc = read.get(itemKey(index, key::kPackageDestination), out);
  if (rc < 0) return rc;
  out = YraTaskPathUtil::GetUpdateTemporaryPath(out, type);
  return 0;
}

int32_t YraActDlXub::clampToTemporaryFile(int32_t taskId) {
  uint32_t count = 0;
  int32_t index = 0;
  unsigned long long transferred = 0;
  unsigned long long total = 0;
  yrastring temporary;
  {
    YraParamExtraction read(taskId);
    if (read.open() != 0 || read.get(key::kPackageCount, count) != 0 || read.get(key::kPackageIndex, index) != 0) {
      return 0;
    }
    if (index < 0 || static_cast<uint32_t>(index) >= count) return 0;
    if (read.get(itemKey(index, key::kPackageTransferred), transferred) != 0 || transferred == 0) return 0;
    if (read.get(key::kTransferred, total) != 0 || temporaryPath(read, temporary, index) != 0) return 0;
  }
  // The data the file holds from its start: its length says nothing, as registration sizes
  // it up front. A file that cannot be examined now is left to the run, which looks again.
  uint64_t held = 0;
  if (!YraFileUT::IsFileExists(temporary.c_str()) || YraFileUT::GetDataLength(temporary.c_str(), held) != 0 ||
      held >= transferred) {
    return 0;
  }
  logCut(taskId, index, transferred, held);
  const unsigned long long lost = transferred - held;
  YraParamTransaction t(taskId);
  int32_t rc = t.open();
  if (rc == 0) rc = t.set(itemKey(index, key::kPackageTransferred), static_cast<unsigned long long>(held));
  if (rc == 0) rc = t.set(key::kTransferred, total >= lost ? total - lost : 0ull);
  return rc == 0 ? t.commit() : rc;
}

int32_t YraActDlXub::mainProcess() {
  const uint32_t state = task().getRunStatus();
  switch (state) {
    case kRunNone:
    case kRunDownloading: {
      int32_t rc = runTransfer(state);
      if (rc < 0) return rc;
      rc = renameFiles();
      // An item whose final file is not this task's is fetched again, and then renamed.
      if (rc == kStartedAgain && (rc = transferFiles()) >= 0) rc = renameFiles();
      if (rc == kStartedAgain) {
        clearRequeue();
        rc = result::kReadEnd;
      }
      if (rc < 0) return rc;
      rc = setRunState(kRunInstalling);
      if (rc < 0) return rc;
      return result::kActionEnded;
    }
    case kRunInstalling: {
      const int32_t rc = setRunState(kRunInstalling);
      return rc < 0 ? rc : result::kActionEnded;
    }
    case kRunReady: return result::kActionEnded;
    default:
      return result::kNoAction;
  }
}

int32_t YraActDlXub::renameFiles() {
  int32_t type = 0;
  uint32_t count = 0;
  int32_t rc = getValue(key::kSourceType, type);
  if (rc < 0) return rc;
  if ((rc = getValue(key::kPackageCount, count)) < 0) return rc;
  // Every file must be complete before any takes its final name: a short file installed
  // as the update would be a broken update.
  for (uint32_t i = 0; i < count; ++i) {
    unsigned long long length = 0;
    unsigned long long transferred = 0;
    if ((rc = getValue(itemKey(static_cast<int32_t>(i), key::kPackageSize), length)) < 0) return rc;
    if ((rc = getValue(itemKey(static_cast<int32_t>(i), key::kPackageTransferred), transferred)) < 0) return rc;
    if (transferred != length) {
      yraErrorLine(kModule, 2, "item %u incomplete, not renamed\n", i);
      clearRequeue();
      return result::kReadEnd;
    }
  }
  // A file at the final name without the temporary file beside it is taken only when this
  // task put it there (its record says so) at the item's length: any other (a stale file
  // of an earlier update, a cut copy) leaves its item to be fetched again.
  for (uint32_t i = 0; i < count; ++i) {
    const auto n = static_cast<int32_t>(i);
    yrastring final;
    if ((rc = getValue(itemKey(n, key::kPackageDestination), final)) < 0) return rc;
    if (YraFileUT::IsFileExists(YraTaskPathUtil::GetUpdateTemporaryPath(final, type).c_str())) continue;
    int32_t renamed = 0;
    if ((rc = getValue(itemKey(n, key::kPackageRenamed), renamed)) < 0 && rc != result::kParamKeyAbsent) return rc;
    unsigned long long size = 0;
    if ((rc = getValue(itemKey(n, key::kPackageSize), size)) < 0) return rc;
    uint64_t length = 0;
    const bool present = YraFileUT::IsFileExists(final.c_str()) && YraFileUT::GetFileLength(final.c_str(), length) == 0;
    if (renamed == 1 && present && length == size) continue;
    if (present) {
      yraErrorLine(kModule, 4, "item %u: the file at its final name (%llu bytes) is not this task's; fetched again\n", i,
                   static_cast<unsigned long long>(length));
    } else {
      yraErrorLine(kModule, 4, "item %u: neither its temporary file nor its final one is there; fetched again\n", i);
    }
    rc = startAgain(i, count, type);
    return rc < 0 ? rc : kStartedAgain;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const auto n = static_cast<int32_t>(i);
    yrastring final;
    if ((rc = getValue(itemKey(n, key::kPackageDestination), final)) < 0) return rc;
    const yrastring temporary = YraTaskPathUtil::GetUpdateTemporaryPath(final, type);
    // Given its final name by an earlier run.
    if (!YraFileUT::IsFileExists(temporary.c_str())) continue;
    // The record goes first: a cut after it leaves the temporary file, which is renamed
    // again; one after the rename leaves a final file the record vouches for.
    if ((rc = setValue(itemKey(n, key::kPackageRenamed), 1)) < 0) return rc;
    if ((rc = YraFileUT::rename(temporary.c_str(), final.c_str())) < 0) return rc;
  }
  return 0;
}

int32_t YraActDlXub::startAgain(uint32_t first, uint32_t count, int32_t type) {
  unsigned long long base = 0;
  int32_t rc = 0;
  for (uint32_t k = 0; k < first; ++k) {
    unsigned long long size = 0;
    if ((rc = getValue(itemKey(static_cast<int32_t>(k), key::kPackageSize), size)) < 0) return rc;
    base += size;
  }
  // The files first: a cut before the commit leaves a complete store over a file sized up
  // front, which backs nothing of it.
  for (uint32_t k = first; k < count; ++k) {
    yrastring final;
    unsigned long long size = 0;
    if ((rc = getValue(itemKey(static_cast<int32_t>(k), key::kPackageDestination), final)) < 0) return rc;
    if ((rc = getValue(itemKey(static_cast<int32_t>(k), key::kPackageSize), size)) < 0) return rc;
    if ((rc = YraFileUT::truncate(YraTaskPathUtil::GetUpdateTemporaryPath(final, type).c_str(), size)) < 0) return rc;
  }
  YraParamTransaction store(task().getTaskId());
  rc = store.open();
  if (rc == 0) rc = store.set(key::kPackageIndex, static_cast<int32_t>(first));
  for (uint32_t k = first; k < count && rc == 0; ++k) {
    const auto n = static_cast<int32_t>(k);
    rc = store.set(itemKey(n, key::kPackageTransferred), 0ull);
    if (rc == 0) rc = store.set(itemKey(n, key::kPackageRenamed), 0);
    if (rc == 0) rc = store.set(itemKey(n, key::kPackageValidator), "");
  }
  if (rc == 0) rc = store.set(key::kTransferred, base);
  return rc == 0 ? store.commit() : rc;
}

}  // namespace yra
