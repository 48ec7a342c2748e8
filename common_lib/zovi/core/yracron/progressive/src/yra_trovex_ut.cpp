/*
 * Moves the missing blocks of a package's chunks from a reader to a writer, and works out
 * progress, remaining time and chunk status from block bitmaps. DoTrovex takes its starting
 * figures from the context, then passes to-do entries one by one to TransferChunk, which walks
 * their micro chunks block by block and returns to DoTrovex to have the new locus stored. One
 * buffer and the progress records are shared by all chunks of a run. Negative results mean failure
 * and are handed straight up. At the end stand dump helpers and a handler that pauses a caller
 * until time runs out or a cancel comes.
 */
#include "yra/yra_trovex_ut.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "yra/yra_act.h"
#include "yra/yra_buffer.h"
#include "yra/yra_errors.h"
#include "yra/yra_primitives.h"
#include "yra/yra_reader.h"
#include "yra/yra_task_value.h"
#include "yra/yra_trovex_bitmap.h"
#include "yra/yra_ut.h"

namespace yra {
namespace {

constexpr uint64_t kBlock = trovex_ut::kBlockSize;

// Fills size bytes of the block at offset. A source may answer a read with fewer bytes
// than asked (a network read ends with what has arrived), so the block is read on until
// it is whole or the source has no more. Every read names its offset: the file reader
// reads positionally and the HTTP reader reads on without a new request when the offset
// is where it stands.
int32_t readBlock(YraReader& reader, uint8_t* buffer, uint64_t size, uint64_t offset) {
  uint64_t got = 0;
  // A size of zero skips the loop and succeeds without touching the reader.
  while (got < size) {
    uint64_t n = 0;
    const int32_t rc = reader.readOffset(buffer + got, size - got, static_cast<int64_t>(offset + got), &n);
    if (rc < 0) return rc;
    // Zero bytes means the source has ended. A count above what was asked is not believed either:
    // adding it would push got past size and make the next size - got wrap. Both cases end as a
    // short read below.
    if (n == 0 || n > size - got) break;
    got += n;
  }
  if (got != size) {
    std::printf("[ZOVI] block at 0x%" PRIx64 " short: %" PRIu64 " of %" PRIu64 " bytes\n", offset, got, size);
    return result::kBlockShortRead;
  }
  return 0;
}

// The micro chunk's range must start on a block; its length must be whole blocks unless
// it ends exactly at the end of the package, whose last block may be short.
int32_t checkMchunk(const YraTrovexMchunk& m, IYraTrovexContext& context) {
  // The second test catches a sum that wraps past 64 bits, which would otherwise give an end below
  // the start and a block loop that never runs.
  if (m.offset % kBlock != 0 || m.offset + m.length < m.offset) return result::kNoAction;
  if (m.length % kBlock == 0) return 0;
  uint64_t packageSize = 0;
  if (context.GetPackageSize(packageSize) < 0 || m.offset + m.length != packageSize) return result::kNoAction;
  return 0;
}

// Used where a suspension or cancel ends the work, so that what was written so far is flushed
// first. The result of Flush is dropped on purpose of keeping rc, the reason for the stop. Read,
// hash and write errors return without passing through here.
int32_t flushAndStop(IYraTrovexContext& context, int32_t rc) {
  context.Flush();
  return rc;
}

// Before every micro chunk and every block: the context's suspension, then the token.
int32_t checkPoint(IYraTrovexContext& context, const YraCancel& cancel) {
  int32_t rc = context.TrySuspend();
  if (rc < 0) return rc;
  return cancel.IsCanceled() ? result::kCanceled : 0;
}

// Moves the blocks of one micro chunk that are not installed yet.
int32_t transferMchunk(const YraTrovexMchunk& m, const YraCancel& cancel, YraBuffer& buffer,
                       IYraTrovexContext& context, YraTaskProgressEx& record, IYraTaskProgressListener& listener) {
  YraReader& reader = context.GetReader();
  IYraOutputStream& writer = context.GetWriter();
  const uint64_t end = m.offset + m.length;
  bool sequential = false;  // the writer stands right after the previous block written
  for (uint64_t at = m.offset; at < end; at += kBlock) {
    // Only the last block can be shorter: a length of two blocks plus 100 bytes gives kBlock,
    // kBlock and then 100.
    const uint64_t size = end - at < kBlock ? end - at : kBlock;
    int32_t rc = checkPoint(context, cancel);
    if (rc < 0) return flushAndStop(context, rc);
    if (context.IsBlockInstalled(at, size)) {
      // The writer was not moved over the skipped block, so the next block written has to seek
      // first.
      sequential = false;
      continue;
    }
    rc = readBlock(reader, buffer.data(), size, at);
    if (rc < 0) return rc;
    if (!sequential) {
      rc = writer.SeekSet(static_cast<int64_t>(at));
      if (rc < 0) return rc;
    } else {
      rc = context.CalculateHash(buffer.data(), size);
      if (rc < 0) return rc;
    }
    rc = writer.Write(buffer.data(), size);
    if (rc < 0) return rc;
    // The block is enabled only after its write succeeded, so a failed write never gets recorded
    // as an installed block.
    rc = context.EnableBlock(at, size);
    if (rc < 0) return rc;
    sequential = true;
    // Only blocks moved here are added. Blocks skipped above are not, because the installed figure
    // that DoTrovex put into the record at the start stands for them.
    record.itemTransferred += size;
    record.totalTransferred += size;
    listener.TransferProgressed(record);
  }
  return 0;
}

// Marks every block of the chunks' micro chunks in a scratch bit map of the bitmap's
// geometry and hands it to count.
template <class Count>
int32_t withChunkBits(const YraTrovexChunkIdList& ids, const YraTrovexChunkResolver& table, YraTrovexBitmap& bitmap,
                      uint64_t imageOffset, Count count) {
  // The scratch map takes block size and package size from the real bitmap, so that bit n means
  // the same block in both and the two can be intersected.
  uint32_t blockSize = 0;
  uint64_t packageSize = 0;
  int32_t rc = bitmap.GetBlockSize(blockSize);
  if (rc < 0) return rc;
  rc = bitmap.GetPackageSize(packageSize);
  if (rc < 0) return rc;
  uint64_t bytes = 0;
  rc = YraTrovexBitmapBlock::CalcBitmapSize(packageSize, blockSize, bytes);
  if (rc < 0) return rc;
  // The buffer's size is 32 bits wide, so a larger map would be cut by the cast below and end up
  // too small for the view.
  if (bytes > UINT32_MAX) return result::kNoMemory;
  YraBuffer scratch;
  rc = scratch.resize(static_cast<uint32_t>(bytes));
  if (rc < 0) return rc;
  // Bits left over in the buffer would be counted as blocks of the chunks, so the map has to start
  // empty.
  std::memset(scratch.data(), 0, scratch.size());
  YraTrovexBitmapBlock view;
  // The view works on scratch's memory, so count must use it before this function returns and must
  // not keep it.
  rc = view.Attach(scratch.data(), blockSize, packageSize);
  if (rc < 0) return rc;
  YraTrovexMchunkList mchunks;
  for (uint16_t id : ids) {
    mchunks.clear();  // the table appends to the list it is given
    rc = table.getMchunkList(id, mchunks);
    if (rc < 0) return rc;
    for (const YraTrovexMchunk& m : mchunks) {
      // Checked before the addition, since a wrapped sum would mark blocks at the front of the
      // package instead.
      if (m.offset > UINT64_MAX - imageOffset) return result::kInvalidArgument;
      // Setting a bit again changes nothing, so a block shared by several chunks, or a chunk id
      // listed twice, is counted once.
      rc = view.SetBits(imageOffset + m.offset, trovex_ut::wholeBlocks(m.length));
      if (rc < 0) return rc;
    }
  }
  return count(view, blockSize);
}

}  // namespace

int32_t YraTrovexUT::GetScenarioId(const yrastring& text, const YraTrovexChunkResolver& table, uint16_t& id) {
  // Labels are tried before numbers, so a label made of digits wins over the id it spells. Text
  // that matches no label is converted and cut to its low 16 bits: a value of 65537 becomes 1.
  // That path returns 0 too, so the caller is not told that the label was unknown.
  if (text.empty()) return table.getDefaultScenarioId(id);
  if (table.findScenarioIdByLabel(text, id) >= 0) return 0;
  id = static_cast<uint16_t>(YraTaskValueCnv::cnvString2Val_int32(text) & 0xffffu);
  return 0;
}

int32_t YraTrovexUT::TransferChunk(const TejTrovexToDo& entry, const YraCancel& cancel, YraBuffer& buffer,
                                   IYraTrovexContext& context, YraTaskProgressEx& record,
                                   IYraTaskProgressListener& listener) {
  // Grows the caller's buffer only if it can't hold a block, so DoTrovex can pass the same one for
  // every chunk without a new allocation.
  if (buffer.size() < kBlock && buffer.resize(static_cast<uint32_t>(kBlock)) < 0) return result::kNoMemory;
  if (cancel.IsCanceled()) return flushAndStop(context, result::kCanceled);
  YraTrovexMchunkList mchunks;
  YraTrovexMchunkList inner;
  int32_t rc = context.GetMicroChunkList(entry.chunkId, mchunks);
  if (rc < 0) return rc;
  rc = context.GetInnerMicroChunkList(entry.chunkId, inner);
  if (rc < 0) return rc;
  for (const YraTrovexMchunk& m : mchunks) {
    rc = checkPoint(context, cancel);
    if (rc < 0) return flushAndStop(context, rc);
    rc = checkMchunk(m, context);
    if (rc < 0) return rc;
    // A micro chunk that is already complete is passed over before its hash is set up, so neither
    // reader nor writer is touched for it.
    if (context.IsBlockInstalled(m.offset, m.length)) continue;
    rc = context.InitializeHash(m.id);
    if (rc < 0) return rc;
    if (m.length == 0) continue;
    rc = transferMchunk(m, cancel, buffer, context, record, listener);
    if (rc < 0) return rc;
  }
  // Flush comes before SetDone, so a chunk is reported as done only once its written data has been
  // flushed without error.
  rc = context.Flush();
  if (rc < 0) return rc;
  rc = context.SetDone(entry.chunkId, trovex::kLocusInstalled, mchunks, inner);
  return rc < 0 ? rc : 0;
}

int32_t YraTrovexUT::DoTrovex(YraTrovex& state, const YraCancel& cancel, IYraTrovexContext& context,
                              IYraTaskProgressListener& listener) {
  uint64_t installed = 0;
  uint64_t total = 0;
  int32_t rc = context.ReflectProgress(state, installed, total);
  if (rc < 0) return rc;
  YraTaskProgressEx record;
  // A single context is one item, so the item and total figures start equal, and transferMchunk
  // raises both by the same amounts.
  record.itemLength = record.totalLength = total;
  record.itemTransferred = record.totalTransferred = installed;
  record.index = 0;
  record.count = 1;
  listener.TransferStarted(record);
  YraBuffer buffer;
  if (buffer.resize(static_cast<uint32_t>(kBlock)) < 0) return result::kNoMemory;
  TejTrovexToDo entry{};
  while (state.PeekToDo(entry)) {
    rc = TransferChunk(entry, cancel, buffer, context, record, listener);
    if (rc < 0) return rc;
    // Reached only when the whole chunk went through, so after a failure or cancel this call does
    // not store the requested locus. Those exits also skip TransferEnded, so a listener can't
    // count on an end call for each start.
    rc = state.setLocusValue(entry.chunkId, entry.locus);
    if (rc < 0) return rc;
  }
  listener.TransferEnded(record);
  return 0;
}

int32_t YraTrovexUT::DoTrovex(YraTrovex& state, const YraCancel& cancel, IYraTrovexContext& app,
                              IYraTrovexContext& patch, IYraTaskProgressListener& listener) {
  // Both contexts work through one to-do list: for each entry the app part is transferred first,
  // then the patch part, and only when both succeed is the locus stored.
  uint64_t appInstalled = 0, appTotal = 0, patchInstalled = 0, patchTotal = 0;
  int32_t rc = app.ReflectProgress(state, appInstalled, appTotal);
  if (rc < 0) return rc;
  rc = patch.ReflectProgress(state, patchInstalled, patchTotal);
  if (rc < 0) return rc;
  YraTaskProgressEx appRecord;
  appRecord.itemLength = appTotal;
  appRecord.itemTransferred = appInstalled;
  appRecord.index = 0;
  YraTaskProgressEx patchRecord;
  patchRecord.itemLength = patchTotal;
  patchRecord.itemTransferred = patchInstalled;
  patchRecord.index = 1;
  // The totals cover both items. With 10 of 100 bytes installed for app and 5 of 40 for patch,
  // both records start at 15 of 140, while their item figures stay separate.
  for (YraTaskProgressEx* r : {&appRecord, &patchRecord}) {
    r->totalLength = appTotal + patchTotal;
    r->totalTransferred = appInstalled + patchInstalled;
    r->count = 2;
  }
  listener.TransferStarted(appRecord);
  listener.TransferStarted(patchRecord);
  YraBuffer buffer;
  if (buffer.resize(static_cast<uint32_t>(kBlock)) < 0) return result::kNoMemory;
  TejTrovexToDo entry{};
  while (state.PeekToDo(entry)) {
    rc = TransferChunk(entry, cancel, buffer, app, appRecord, listener);
    if (rc < 0) return rc;
    // Each record adds only its own blocks, so the running total is handed over before the other
    // side starts and handed back afterwards. From 15, an app chunk of 20 gives 35; copied here, a
    // patch chunk of 5 makes it 40, which the app record then takes on.
    patchRecord.totalTransferred = appRecord.totalTransferred;
    rc = TransferChunk(entry, cancel, buffer, patch, patchRecord, listener);
    if (rc < 0) return rc;
    appRecord.totalTransferred = patchRecord.totalTransferred;
    rc = state.setLocusValue(entry.chunkId, entry.locus);
    if (rc < 0) return rc;
  }
  listener.TransferEnded(appRecord);
  listener.TransferEnded(patchRecord);
  return 0;
}

uint64_t YraTrovexUT::SumLength(const YraTrovexMchunkList& list) {
  uint64_t sum = 0;
  for (const YraTrovexMchunk& m : list) sum += m.length;
  return sum;
}

int32_t YraTrovexUT::ReflectProgress(const YraTrovexChunkIdList& ids, const YraTrovexChunkResolver& table,
                                     YraTrovexBitmap& bitmap, uint64_t& installed, uint64_t& total,
                                     uint64_t imageOffset) {
  // The scratch view holds the wanted blocks, and its intersection with the real bitmap gives
  // those already there. Counts are multiplied by the block size, so both figures are whole blocks
  // rather than exact byte lengths. The outputs are written only after both counts succeed; on an
  // error they keep their old values.
  return withChunkBits(ids, table, bitmap, imageOffset, [&](YraTrovexBitmapBlock& view, uint32_t blockSize) {
    uint64_t all = 0;
    uint64_t set = 0;
    int32_t rc = view.GetBits(all);
    if (rc < 0) return rc;
    rc = bitmap.GetIntersectedBits(view, set);
    if (rc < 0) return rc;
    total = all * blockSize;
    installed = set * blockSize;
    return 0;
  });
}

int32_t YraTrovexUT::ReflectProgress(const YraTrovexToDoList& todo, const YraTrovexChunkResolver& table,
                                     const YraTrovexLocusList&, YraTrovexBitmap& bitmap, uint64_t& installed,
                                     uint64_t& total, uint64_t imageOffset) {
  YraTrovexChunkIdList ids;
  ids.reserve(todo.size());
  // The locus list argument is unnamed and has no influence; the to-do entries alone decide which
  // chunks count.
  for (const TejTrovexToDo& t : todo) ids.push_back(t.chunkId);
  return ReflectProgress(ids, table, bitmap, installed, total, imageOffset);
}

int32_t YraTrovexUT::ReflectProgress(const YraTrovexChunkIdList& ids, const YraTrovexToDoList& todo,
                                     const YraTrovexChunkResolver& table, YraTrovexBitmap& bitmap,
                                     uint64_t& installed, uint64_t& total, uint64_t imageOffset) {
  // Limits the figures to ids that are also in the to-do list. With ids 1, 2, 3 and entries for 2,
  // 3 and 5, chunks 2 and 3 are measured.
  yraset<uint16_t> wanted;
  for (const TejTrovexToDo& t : todo) wanted.insert(t.chunkId);
  YraTrovexChunkIdList kept;
  for (uint16_t id : ids) {
    if (wanted.count(id) != 0) kept.push_back(id);
  }
  return ReflectProgress(kept, table, bitmap, installed, total, imageOffset);
}

int32_t trovex_ut::etaAtRate(IYraTrovexEtaCalculator& calculator, const YraTrovexChunkIdList& ids, uint64_t rate,
                             int64_t& seconds) {
  uint64_t installed = 0;
  uint64_t total = 0;
  const int32_t rc = calculator.GetTransferStatusInToDoList(ids, installed, total);
  if (rc < 0) return rc;
  // The first test also keeps the unsigned subtraction from wrapping. The division rounds down and
  // one second is added, so 1000 bytes left at a rate of 300 give 4, and so do 900. The rate must
  // not be zero while anything is left.
  seconds = total <= installed ? 0 : static_cast<int64_t>((total - installed) / rate + 1);
  return 0;
}

int32_t YraTrovexUT::MergeChunkStatus(const YraTrovexLocusList& app, const YraTrovexLocusList& patch,
                                      YraTrovexLocusList& out) {
  if (app.empty()) {
    std::printf("Invalid chunk count (app_chunk_cuunt=%d)\n", 0);
    return result::kInvalidArgument;
  }
  // No patch is a normal case: the app's status stands alone.
  if (patch.empty()) {
    out = app;
    return 0;
  }
  if (patch.size() < app.size()) {
    std::printf(
        "Invalid chunk count (patch_chunk_count < app_chunk_count) : app_chunk_cuunt=%d, patch_chunk_count=%d\n",
        static_cast<int>(app.size()), static_cast<int>(patch.size()));
    return result::kInvalidArgument;
  }
  // The list is overwritten before the inputs are read, so out must not be the same object as app
  // or patch.
  out.assign(patch.size(), YRA_TROVEX_LOCUS_NOT_DOWNLOADED);
  for (size_t i = 0; i < patch.size(); ++i) {
    // A chunk is only as far along as the lower of its two sides: app {2, 0} and patch {1, 2}
    // merge to {1, 0}. Chunks that exist only in the patch have no app side to wait for, so they
    // count as installed there.
    const int8_t a = i < app.size() ? app[i] : trovex::kLocusInstalled;
    out[i] = a < patch[i] ? a : patch[i];
  }
  return 0;
}

int32_t YraTrovexUT::GenerateChunkStatusFromBitmap(YraTrovexBitmap& bitmap, const YraTrovexChunkResolver& table,
                                                   int8_t initial, YraTrovexLocusList& out) {
  const uint32_t n = table.getChunkCount();
  out.assign(n, initial);
  YraTrovexMchunkList mchunks;
  for (uint32_t id = 0; id < n; ++id) {
    mchunks.clear();  // the table appends to the list it is given
    // A chunk whose lookup fails keeps the initial value, and the scan goes on to the others.
    if (table.getMchunkList(static_cast<uint16_t>(id), mchunks) < 0) continue;
    // A chunk with an empty micro chunk list never clears this and is therefore marked installed.
    bool all = true;
    for (const YraTrovexMchunk& m : mchunks) {
      // Offsets are used without an image offset, unlike in ReflectProgress, so the bitmap must
      // start where the table's offsets start.
      if (!bitmap.IsBlockEnabled(m.offset, trovex_ut::wholeBlocks(m.length))) {
        all = false;
        break;
      }
    }
    if (all) out[id] = trovex::kLocusInstalled;
  }
  return 0;
}

void YraTrovexUT::dump(const YraTrovexToDoList& todo) { dumpTrovexToDoList(todo); }

void YraTrovexUT::dump(const yravector<YraTrovexChunk>& chunks) {
  std::printf("===== YraTrovexChunkList (size=%lu) ====\n", static_cast<unsigned long>(chunks.size()));
  for (size_t i = 0; i < chunks.size(); ++i) {
    const YraTrovexChunk& c = chunks[i];
    std::printf(" +- chunk[%d] : id=%d, valid=%s, language=0x%016lX, reqLocus=%d\n", static_cast<int>(i), c.id,
                c.valid ? "1" : "0", static_cast<unsigned long>(c.language), c.reqLocus);
  }
  std::printf("===== YraTrovexChunkList (end) ====\n");
}

void YraTrovexUT::dump(const YraTrovexLocusList& loci) {
  std::printf("===== YraTrovexLocusList (size=%lu) ====\n", static_cast<unsigned long>(loci.size()));
  for (size_t i = 0; i < loci.size(); ++i) {
    // The position in a locus list is the chunk id, which is why the same number is printed twice.
    std::printf(" +- status[%d] : id=%d, locus=%d\n", static_cast<int>(i), static_cast<int>(i), loci[i]);
  }
  std::printf("===== YraTrovexLocusList (end) ====\n");
}

void YraTrovexUT::dump(const YraTrovexMchunkList& mchunks) {
  std::printf("===== YraTrovexMChunkList (size=%lu) ====\n", static_cast<unsigned long>(mchunks.size()));
  for (const YraTrovexMchunk& m : mchunks) {
    std::printf(" +- mchunk[%4u] : image_no=%u, offset=0x%16lx, length=0x%16lx\n", m.id, m.image_no,
                static_cast<unsigned long>(m.offset), static_cast<unsigned long>(m.length));
  }
  std::printf("===== YraTrovexMChunkList (end) ====\n");
}

// ---- install-speed handler ----

namespace {
// Shared by all handlers and read or set without a lock, hence atomic.
std::atomic<uint32_t> g_defaultPauseMs{0};
}  // namespace

YraTrovexInstallSpeedHandler::YraTrovexInstallSpeedHandler(YraTrovex&) {}

void YraTrovexInstallSpeedHandler::setDefaultPauseMs(uint32_t milliseconds) { g_defaultPauseMs.store(milliseconds); }

uint32_t YraTrovexInstallSpeedHandler::defaultPauseMs() { return g_defaultPauseMs.load(); }

int32_t YraTrovexInstallSpeedHandler::Initialize() { return 0; }
int32_t YraTrovexInstallSpeedHandler::Finalize() { return 0; }

int32_t YraTrovexInstallSpeedHandler::Cancel() {
  mutex_.Lock();
  // Set under the mutex that doSuspend holds while it tests the flag, so a cancel can't slip in
  // between that test and the wait. Initialize and Finalize leave the flag set, so a pause asked
  // for after a cancel returns at once.
  cancelled_ = true;
  cond_.NotifyAll();
  mutex_.Unlock();
  return 0;
}

int32_t YraTrovexInstallSpeedHandler::doSuspend(uint32_t*) {
  // Without a pause the lock is not taken at all. The result is 0 after a full pause and after a
  // cancel alike, so the caller has to learn of the cancel elsewhere.
  if (pauseMs_ == 0) return 0;
  mutex_.Lock();
  // Only a cancel notifies: the wait ends when the pause has passed on the host clock or
  // at the cancel.
  if (!cancelled_) (void)cond_.Wait(static_cast<int32_t>(pauseMs_ > INT32_MAX ? INT32_MAX : pauseMs_));
  mutex_.Unlock();
  return 0;
}

}  // namespace yra
