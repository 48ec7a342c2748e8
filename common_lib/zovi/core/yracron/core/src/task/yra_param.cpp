/*
 * Stores a task's parameters as keyed chunks in a file: a 4-byte header, then chunks made of a
 * 12-byte little-endian header (key, capacity, length) and capacity bytes of data. Two copies
 * exist, and the presence of a selector file tells which one is active. A transaction brings the
 * inactive copy up to date, edits it and toggles the selector on commit, whereas the fixed
 * transaction overwrites a value inside the active copy. Stores for the same task share one
 * counted reader/writer lock, found by task id in a global map that init() creates. Each object
 * takes that lock in its constructor and gives it back in its destructor; in between the order is
 * open, get or set, and for writers commit.
 */
#include "yra/yra_param.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "host/durable_io.h"
#include "platform/kernel.h"
#include "yra/yra_errors.h"
#include "yra/yra_ut.h"

namespace yra {
namespace {

// The unit of comparison: one differing byte causes its whole step to be written.
constexpr uint32_t kCopyStep = 1024;
constexpr uint32_t kReadWindow = 16 * kCopyStep;  // the copy reads this much of each version at a time
// Has to be at least 12, because seek() expects a refilled window to hold one whole chunk header.
constexpr uint32_t kWalkWindow = 4096;
constexpr uint32_t kHeaderSize = 4;  // one u32, written as 0, never read
static_assert(kHeaderSize == sizeof(uint32_t));

// users counts the live store objects of one task; the lock is freed when the count reaches zero.
struct LockEntry {
  YraRWLock* lock;
  int users;
};
using LockMap = yramap<int, LockEntry>;

// Never destroyed: the executor's workers may still open stores while the process ends
// (its shutdown leaves them to the power going), after the static destructors.
kiv::thread::Mutex& g_lockMapMutex = *new kiv::thread::Mutex("TejZoviYraParamMutex");
// Null before init() and after term(). Stores constructed then get a null lock and skip the
// locking.
LockMap* g_lockMap = nullptr;

yrastring taskDirectory(int taskId) {
  char buf[32];
  formatTaskFolder(buf, sizeof(buf), kYraTaskFolderRoot, taskId);
  return yrastring(buf);
}

// Lowest byte first whatever the machine's byte order: 0x11223344 becomes 44 33 22 11.
void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t getLe32(const uint8_t* p) {
  // Each byte is widened before the shift; otherwise p[3] would be shifted as a signed int and
  // could reach its sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void putLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t getLe64(const uint8_t* p) { return static_cast<uint64_t>(getLe32(p)) | static_cast<uint64_t>(getLe32(p + 4)) << 32; }

// Fixes the layout that seek() and forEach() decode: key at 0, capacity at 4, length at 8.
// Capacity is the space the chunk occupies in the file, length the part of it in use.
void encodeHeader(uint8_t (&out)[12], uint32_t key, uint32_t capacity, uint32_t length) {
  putLe32(out, key);
  putLe32(out + 4, capacity);
  putLe32(out + 8, length);
}

void syncDirectory(const yrastring& dir) { YraFileUT::syncDirectory(dir.c_str()); }

// Static reader forms: a reader that lives for one call.
template <class T>
int32_t readOnce(int taskId, YraParamKey key, T& value) {
  YraParamExtraction reader(taskId);
  int32_t rc = reader.open();
  if (rc != 0) return rc;
  return reader.get(key, value);
}

// Open, set and commit in one call. An error before the commit returns with the selector
// untouched, so the previous version stays in force.
template <class T>
int32_t writeOnce(int taskId, YraParamKey key, const T& value) {
  YraParamTransaction writer(taskId);
  int32_t rc = writer.open();
  if (rc != 0) return rc;
  rc = writer.set(key, value);
  if (rc != 0) return rc;
  return writer.commit();
}

// entrySize must equal the size of the vector's element, because the bytes are copied straight
// into its storage. An incomplete last entry is dropped: 10 bytes with an entrySize of 4 give 2
// entries. The vector is cleared only after the read has succeeded.
template <class Vector>
int32_t readVector(YraParamExtraction& reader, YraParamKey key, Vector& value, uint32_t entrySize) {
  YraBuffer buf;
  int32_t rc = reader.get(key, buf);
  if (rc != 0) return rc;
  value.clear();
  const uint32_t count = buf.size() / entrySize;
  value.resize(count);
  if (count != 0) std::memcpy(value.data(), buf.data(), static_cast<size_t>(count) * entrySize);
  return 0;
}

}  // namespace

// --- base ---

int32_t YraParamBase::init() {
  g_lockMapMutex.Lock();
  int32_t rc = 0;
  // A repeated call keeps the existing map and with it the locks in use.
  if (g_lockMap == nullptr) {
    g_lockMap = heapNew<LockMap>();
    if (g_lockMap == nullptr) rc = result::kNoMemory;
  }
  g_lockMapMutex.Unlock();
  return rc;
}

// Frees the map but not the locks its entries point to, so a store still alive keeps a valid lock;
// its later release finds no map and does nothing.
int32_t YraParamBase::term() {
  g_lockMapMutex.Lock();
  heapDelete(g_lockMap);
  g_lockMap = nullptr;
  g_lockMapMutex.Unlock();
  return 0;
}

// Returns the task's shared lock and counts the caller as a user, without locking it. Null means
// there is no map or no memory. Each non-null result needs one releaseRWLock().
YraRWLock* YraParamBase::acquireRWLock(int taskId) {
  g_lockMapMutex.Lock();
  YraRWLock* lock = nullptr;
  if (g_lockMap != nullptr) {
    auto it = g_lockMap->find(taskId);
    if (it != g_lockMap->end()) {
      ++it->second.users;
      lock = it->second.lock;
    } else {
      lock = heapNew<YraRWLock>(nullptr);
      // The creator is the first user, hence a count of 1.
      if (lock != nullptr) g_lockMap->emplace(taskId, LockEntry{lock, 1});
    }
  }
  g_lockMapMutex.Unlock();
  return lock;
}

// The caller must have unlocked before this, since the last release deletes the lock. The store
// classes do so: their destructors unlock, and the base destructor, which runs after them,
// releases.
void YraParamBase::releaseRWLock(int taskId) {
  g_lockMapMutex.Lock();
  if (g_lockMap != nullptr) {
    auto it = g_lockMap->find(taskId);
    if (it != g_lockMap->end() && --it->second.users == 0) {
      heapDelete(it->second.lock);
      g_lockMap->erase(it);
    }
  }
  g_lockMapMutex.Unlock();
}

// The temporary path string lives until the delegated constructor has finished, so the pointer
// stays valid throughout it.
YraParamBase::YraParamBase(int taskId) : YraParamBase(taskId, taskDirectory(taskId).c_str()) {}

// Normalises the directory so that file names can be appended to it: "/a/b//" becomes "/a/b". The
// status starts as not open, whatever the directory looks like.
YraParamBase::YraParamBase(int taskId, const char* dir)
    : taskId_(taskId), status_(result::kParamNotOpen), lock_(acquireRWLock(taskId)), dir_(dir) {
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
  // The loop above stops at one character, so the root is left for this line and becomes an empty
  // string.
  if (dir_ == "/") dir_.clear();
}

YraParamBase::~YraParamBase() {
  // Usually a no-op, because the derived destructors close the file while they still hold the
  // lock.
  close();
  if (lock_ != nullptr) releaseRWLock(taskId_);
}

int32_t YraParamBase::close() {
  if (status_ != 0) return result::kParamNotOpen;
  // Reset before the file closes, so that a second close() does not reach the file again.
  status_ = result::kParamNotOpen;
  return file_.Close();
}

bool YraParamBase::secondCopyActive() const { return YraFileUT::IsFileExists(pathOf(kYraSelectorName).c_str()); }

// Walks the chunks from the front until the key matches. On success out holds the header and the
// file stands at the first data byte, which get() and set() rely on. When the key is absent, stop
// receives the position where the walk ended, and set() uses that to check the structure before
// appending.
int32_t YraParamBase::seek(YraParamKey key, ChunkHeader& out, int64_t* stop) const {
  if (status_ != 0) return result::kParamShortIo;
  const int64_t size = file_.Size();
  if (size < 0) return static_cast<int32_t>(size);
  int64_t pos = kHeaderSize;
  if (stop != nullptr) *stop = size;
  // A file with nothing behind its header has no chunks: the key is absent and stop is the file
  // size.
  if (pos >= size) return result::kParamKeyAbsent;
  // The headers are read through a window of the file, so that a walk over many small
  // chunks costs a few reads instead of one per chunk.
  uint8_t window[kWalkWindow];
  int64_t windowStart = 0;
  int64_t windowEnd = 0;
  for (;;) {
    // The whole 12-byte header must lie in the window. With a window covering 4 to 4100, a header
    // at 4092 would end at 4104, so the window is refilled from 4092.
    if (pos < windowStart || pos + 12 > windowEnd) {
      // A header cut short by the end of the file.
      if (size - pos < 12) return result::kParamShortIo;
      if (file_.Seek(pos, SEEK_SET) < 0) return result::kParamShortIo;
      const uint32_t want = size - pos < kWalkWindow ? static_cast<uint32_t>(size - pos) : kWalkWindow;
      if (read(window, want) != 0) return result::kParamShortIo;
      windowStart = pos;
      windowEnd = pos + want;
    }
    const uint8_t* raw = window + (pos - windowStart);
    ChunkHeader h{getLe32(raw), getLe32(raw + 4), getLe32(raw + 8)};
    if (h.key == key) {
      // Filling the window moved the file offset, so it is set again to just behind the header.
      if (file_.Seek(pos + 12, SEEK_SET) < 0) return result::kParamShortIo;
      out = h;
      return 0;
    }
    // Steps over the capacity, not the length, since unused space stays in the file: a chunk at 4
    // with capacity 8 is followed by one at 24. The 64-bit sum keeps a huge capacity from wrapping
    // around.
    pos += 12 + static_cast<int64_t>(h.capacity);
    if (pos >= size) {
      // Equal to size when the last chunk ends exactly at the end of the file, larger when its
      // capacity reaches beyond it.
      if (stop != nullptr) *stop = pos;
      return result::kParamKeyAbsent;
    }
  }
}

// Repeats partial reads until n bytes have arrived. A read that yields nothing means the file
// ended early and is an error; n of 0 succeeds without a read.
int32_t YraParamBase::read(void* buffer, uint32_t n) const {
  if (status_ != 0) return result::kParamShortIo;
  uint32_t done = 0;
  while (done < n) {
    uint64_t got = 0;
    if (file_.Read(static_cast<uint8_t*>(buffer) + done, n - done, &got) != 0 || got == 0) {
      return result::kParamShortIo;
    }
    done += static_cast<uint32_t>(got);
  }
  return 0;
}

int32_t YraParamBase::write(const void* data, uint32_t n) {
  if (status_ != 0) return result::kParamShortIo;
  uint32_t done = 0;
  while (done < n) {
    uint64_t put = 0;
    // Zero progress counts as failure, since the loop would otherwise not end.
    if (file_.Write(static_cast<const uint8_t*>(data) + done, n - done, &put) != 0 || put == 0) {
      return result::kParamShortIo;
    }
    done += static_cast<uint32_t>(put);
  }
  return 0;
}

// --- reader ---

YraParamExtraction::YraParamExtraction(int taskId) : YraParamBase(taskId) {
  // Held from construction to destruction, not just between open() and close(), so the selector is
  // looked up and the chosen copy read under one lock.
  if (lock_ != nullptr) lock_->readerLock();
}

YraParamExtraction::YraParamExtraction(int taskId, const char* dir) : YraParamBase(taskId, dir) {
  if (lock_ != nullptr) lock_->readerLock();
}

YraParamExtraction::~YraParamExtraction() {
  // Closed here and not left to the base destructor, so that the file is closed before the lock is
  // given up.
  close();
  if (lock_ != nullptr) lock_->readerUnlock();
}

// Looks up the active copy once. The result becomes the status, so a failed open makes later reads
// fail too.
int32_t YraParamExtraction::open() {
  const yrastring path = pathOf(secondCopyActive() ? kYraCopyNames[1] : kYraCopyNames[0]);
  int32_t rc = file_.OpenRefusable(path.c_str(), O_RDONLY);
  status_ = rc;
  return rc;
}

// A value longer than the buffer is refused with kParamTooLong before a byte is copied. A shorter
// one fills only its own length, and the caller is not told how long it was.
int32_t YraParamExtraction::get(YraParamKey key, void* buffer, uint32_t size) {
  ChunkHeader h;
  int32_t rc = seek(key, h);
  if (rc != 0) return rc;
  if (h.length > size) return result::kParamTooLong;
  return read(buffer, h.length);
}

// The typed reads: a stored value shorter than its type replaces only its own bytes of
// the caller's value, whose remaining bytes stay as they were.
int32_t YraParamExtraction::get(YraParamKey key, int32_t& value) {
  uint32_t raw = static_cast<uint32_t>(value);
  const int32_t rc = get(key, raw);
  if (rc == 0) value = static_cast<int32_t>(raw);
  return rc;
}

int32_t YraParamExtraction::get(YraParamKey key, uint32_t& value) {
  uint8_t raw[4];
  // Seeding the bytes with the current value is what preserves the rest: with 0x11223344 in value
  // and a stored single byte 0xAA, the result is 0x112233AA.
  putLe32(raw, value);
  const int32_t rc = get(key, raw, 4);
  if (rc == 0) value = getLe32(raw);
  return rc;
}

int32_t YraParamExtraction::get(YraParamKey key, long long& value) {
  unsigned long long raw = static_cast<unsigned long long>(value);
  const int32_t rc = get(key, raw);
  if (rc == 0) value = static_cast<long long>(raw);
  return rc;
}

int32_t YraParamExtraction::get(YraParamKey key, unsigned long long& value) {
  uint8_t raw[8];
  putLe64(raw, value);
  const int32_t rc = get(key, raw, 8);
  if (rc == 0) value = getLe64(raw);
  return rc;
}

// Sizes the buffer from the stored length, so no maximum has to be given. value is replaced only
// after a complete read.
int32_t YraParamExtraction::get(YraParamKey key, YraBuffer& value) {
  ChunkHeader h;
  int32_t rc = seek(key, h);
  if (rc != 0) return rc;
  // A length beyond the end of the file cannot be read: no buffer is sized for it.
  const int64_t end = file_.Size();
  // seek() left the offset at the data, so end - pos is what the file can still deliver: with data
  // starting at 40 in a 100-byte file, a length of 61 is refused.
  const int64_t pos = file_.Seek(0, SEEK_CUR);
  if (end < 0 || pos < 0 || static_cast<int64_t>(h.length) > end - pos) return result::kParamShortIo;
  YraBuffer buf;
  if (h.length != 0 && buf.resize(h.length) != 0) return result::kNoMemory;
  rc = read(buf.data(), h.length);
  if (rc != 0) return rc;
  value.swap(buf);
  return 0;
}

int32_t YraParamExtraction::get(YraParamKey key, YraByteVector& value) { return readVector(*this, key, value, 1); }

// The 4 has to match sizeof(TejTrovexToDo), which the writer uses to compute the stored size.
int32_t YraParamExtraction::get(YraParamKey key, YraToDoList& value) { return readVector(*this, key, value, 4); }

int32_t YraParamExtraction::get(YraParamKey key, yrastring& value) {
  YraBuffer buf;
  int32_t rc = get(key, buf);
  if (rc != 0) return rc;
  // Assigned with an explicit size, because strings are stored without a terminator.
  value.assign(buf.begin(), buf.size());
  return 0;
}

// Visits each live key once, in file order. The data pointer is valid only during the call, as the
// buffer is reused for the next chunk. An error can come after some chunks have already been
// visited.
int32_t YraParamExtraction::forEach(const Visitor& visit) {
  if (status_ != 0) return result::kParamNotOpen;
  const int64_t size = file_.Size();
  if (size < 0) return static_cast<int32_t>(size);
  if (file_.Seek(kHeaderSize, SEEK_SET) < 0) return result::kParamShortIo;
  yraset<YraParamKey> seen;
  YraBuffer data;
  int64_t pos = kHeaderSize;
  while (pos < size) {
    uint8_t raw[12];
    if (size - pos < 12 || read(raw, sizeof(raw)) != 0) return result::kParamShortIo;
    ChunkHeader h{getLe32(raw), getLe32(raw + 4), getLe32(raw + 8)};
    pos += 12;
    // Key 0 marks a dead chunk. For a repeated key the first chunk counts, which is also the one
    // seek() finds.
    const bool live = h.key != 0 && seen.count(h.key) == 0;
    if (live) {
      // Checked before the buffer is sized, so a damaged length does not lead to a huge
      // allocation.
      if (h.length > h.capacity || static_cast<int64_t>(h.length) > size - pos) return result::kParamShortIo;
      if (data.resize(h.length) != 0) return result::kNoMemory;
      if (read(data.data(), h.length) != 0) return result::kParamShortIo;
      seen.insert(h.key);
      visit(h.key, data.data(), h.length);
    }
    pos += h.capacity;
    // Needed whenever the chunk was skipped or its value is shorter than its capacity, since the
    // offset then lags behind pos.
    if (pos < size && file_.Seek(pos, SEEK_SET) < 0) return result::kParamShortIo;
  }
  return 0;
}

int32_t YraParamExtraction::get(int taskId, YraParamKey key, void* buffer, uint32_t size) {
  YraParamExtraction reader(taskId);
  int32_t rc = reader.open();
  if (rc != 0) return rc;
  return reader.get(key, buffer, size);
}

// Booleans are stored as 32-bit integers and only 1 reads as true; a stored 2 gives false.
int32_t YraParamExtraction::get(int taskId, YraParamKey key, bool& value) {
  int32_t raw = value ? 1 : 0;
  int32_t rc = readOnce(taskId, key, raw);
  if (rc == 0) value = raw == 1;
  return rc;
}

// The default replaces only an absent key. Other errors, such as a store that cannot be opened,
// are returned and the default is not applied.
int32_t YraParamExtraction::get(int taskId, YraParamKey key, bool& value, bool defaultValue) {
  int32_t rc = get(taskId, key, value);
  if (rc == result::kParamKeyAbsent) {
    value = defaultValue;
    return 0;
  }
  return rc;
}

int32_t YraParamExtraction::get(int taskId, YraParamKey key, int32_t& value) { return readOnce(taskId, key, value); }
int32_t YraParamExtraction::get(int taskId, YraParamKey key, uint32_t& value) { return readOnce(taskId, key, value); }
int32_t YraParamExtraction::get(int taskId, YraParamKey key, long long& value) { return readOnce(taskId, key, value); }
int32_t YraParamExtraction::get(int taskId, YraParamKey key, unsigned long long& value) {
  return readOnce(taskId, key, value);
}

int32_t YraParamExtraction::get(int taskId, YraParamKey key, unsigned long long& value,
                                unsigned long long defaultValue) {
  int32_t rc = readOnce(taskId, key, value);
  // As with the boolean form, only an absent key takes the default.
  if (rc == result::kParamKeyAbsent) {
    value = defaultValue;
    return 0;
  }
  return rc;
}

int32_t YraParamExtraction::get(int taskId, YraParamKey key, YraBuffer& value) { return readOnce(taskId, key, value); }
int32_t YraParamExtraction::get(int taskId, YraParamKey key, yrastring& value) { return readOnce(taskId, key, value); }
int32_t YraParamExtraction::get(int taskId, YraParamKey key, YraByteVector& value) {
  return readOnce(taskId, key, value);
}
int32_t YraParamExtraction::get(int taskId, YraParamKey key, YraToDoList& value) {
  return readOnce(taskId, key, value);
}

// --- transaction ---

YraParamTransaction::YraParamTransaction(int taskId) : YraParamBase(taskId) {
  // Exclusive from construction on, so both the choice of the target copy in open() and the switch
  // in commit() happen under the same lock.
  if (lock_ != nullptr) lock_->writerLock();
}

YraParamTransaction::YraParamTransaction(int taskId, const char* dir) : YraParamBase(taskId, dir) {
  if (lock_ != nullptr) lock_->writerLock();
}

// Without a commit the selector is unchanged. The edited copy stays inactive, and the next open()
// overwrites it where it differs from the active one.
YraParamTransaction::~YraParamTransaction() {
  close();
  if (lock_ != nullptr) lock_->writerUnlock();
}

// Copies length bytes of the active version in into the target, whose first had bytes
// hold the version before it: both are read a window at a time, compared step by step,
// and only the steps that differ (or lie past the old end) are written, neighbours in one
// write.
int32_t YraParamTransaction::copyDiffering(YraFileEx& in, uint64_t length, uint64_t had) {
  // At most 16 * 1024 = 16384 bytes; a shorter version gets a window of its own length, and an
  // empty one needs no copying.
  const uint32_t window = length < kReadWindow ? static_cast<uint32_t>(length) : kReadWindow;
  if (window == 0) return 0;
  YraBuffer fresh;
  YraBuffer old;
  if (fresh.resize(window) != 0 || (had > 0 && old.resize(window) != 0)) return result::kNoMemory;
  uint64_t position = 0;  // the target's offset: it is opened at its start
  for (uint64_t copied = 0; copied < length;) {
    const uint32_t n = length - copied < window ? static_cast<uint32_t>(length - copied) : window;
    for (uint32_t got = 0; got < n;) {
      uint64_t count = 0;
      if (in.Read(fresh.data() + got, n - got, &count) != 0 || count == 0) return result::kParamShortIo;
      got += static_cast<uint32_t>(count);
    }
    // The part of this window the old version still holds.
    const uint32_t oldN = had > copied ? static_cast<uint32_t>(had - copied < n ? had - copied : n) : 0;
    int32_t rc = 0;
    if (oldN > 0) {
      // position mirrors the file offset, so a seek is made only when the next access is not
      // already in place.
      if (position != copied && file_.Seek(static_cast<int64_t>(copied), SEEK_SET) < 0) return result::kParamShortIo;
      if ((rc = read(old.data(), oldN)) != 0) return rc;
      position = copied + oldN;
    }
    // A step is kept only if the old version covers it completely and the bytes agree. A step
    // reaching past the old end is therefore written.
    const auto kept = [&](uint32_t at) {
      const uint32_t step = n - at < kCopyStep ? n - at : kCopyStep;
      return at + step <= oldN && std::memcmp(old.data() + at, fresh.data() + at, step) == 0;
    };
    for (uint32_t at = 0; at < n;) {
      if (kept(at)) {
        at = n - at < kCopyStep ? n : at + kCopyStep;
        continue;
      }
      // Extends the run over neighbouring steps that differ. In a 4096-byte window whose steps 0
      // and 3 match, steps 1 and 2 go out as one 2048-byte write at offset 1024. The step at `at`
      // is already known to differ and is not compared again.
      uint32_t end = at;
      while (end < n && (end == at || !kept(end))) end = n - end < kCopyStep ? n : end + kCopyStep;
      if (position != copied + at &&
          file_.Seek(static_cast<int64_t>(copied + at), SEEK_SET) < 0) {
        return result::kParamShortIo;
      }
      if ((rc = write(fresh.data() + at, end - at)) != 0) return rc;
      position = copied + end;
      at = end;
    }
    copied += n;
  }
  return 0;
}

// Makes the inactive copy identical to the active version, ready for set(). A store without an
// active copy starts with just the zero header.
int32_t YraParamTransaction::open() {
  if (!YraFileUT::IsDirectoryExists(dir_.c_str())) {
    if (YraFileUT::createDir(dir_.c_str(), kYraDirMode, false) != 0) return result::kOsRefused;
  }
  const bool second = secondCopyActive();
  const yrastring target = pathOf(second ? kYraCopyNames[0] : kYraCopyNames[1]);
  const yrastring source = pathOf(second ? kYraCopyNames[1] : kYraCopyNames[0]);

  // Remembered for commit(), which has to sync the directory only when the name is new. An
  // existing target is opened without truncation because its old bytes are what copyDiffering()
  // compares with.
  createdTarget_ = !YraFileUT::IsFileExists(target.c_str());
  int32_t rc = createdTarget_ ? file_.OpenRefusable(target.c_str(), O_RDWR | O_CREAT | O_TRUNC, kYraFileMode)
                              : file_.OpenRefusable(target.c_str(), O_RDWR);
  if (rc != 0) return rc;
  // Must be set before the copying below, since read() and write() refuse to work while the status
  // is not 0.
  status_ = 0;

  // An existing target holds the version before the active one, mostly the same bytes:
  // only the steps that differ are written, so that the commit's sync moves little data.
  const int64_t had = createdTarget_ ? 0 : file_.Size();
  if (had < 0) return static_cast<int32_t>(had);
  uint64_t copied = 0;
  if (YraFileUT::IsFileExists(source.c_str())) {
    YraFileEx in;
    rc = in.OpenRefusable(source.c_str(), O_RDONLY);
    if (rc != 0) return rc;
    const int64_t length = in.Size();
    if (length < 0) return static_cast<int32_t>(length);
    rc = copyDiffering(in, static_cast<uint64_t>(length), static_cast<uint64_t>(had));
    if (rc != 0) return rc;
    copied = static_cast<uint64_t>(length);
    in.Close();
  } else {
    const uint8_t header[kHeaderSize] = {0, 0, 0, 0};
    rc = write(header, kHeaderSize);
    if (rc != 0) return rc;
    copied = kHeaderSize;
  }
  // The target ends where the copied version ends: bytes an abandoned transaction left
  // beyond it must never show up as chunks of the next version.
  if (static_cast<uint64_t>(had) > copied) {
    // With 500 old bytes and a 420-byte active version, the last 80 are cut off.
    rc = file_.Truncate(copied);
    if (rc != 0) return rc;
  }
  return 0;
}

// Has four outcomes: a new key is appended, an equal size overwrites the data, a smaller size also
// rewrites the header, and a value that no longer fits moves to the end. The changes go to the
// inactive copy, so after an error the caller should drop the transaction instead of committing
// it.
int32_t YraParamTransaction::set(YraParamKey key, const void* data, uint32_t size) {
  if (status_ != 0) return result::kParamNotOpen;
  ChunkHeader h;
  int64_t stop = 0;
  int32_t rc = seek(key, h, &stop);
  uint8_t raw[12];
  if (rc == result::kParamKeyAbsent) {
    // A walk that ended past the end crossed a damaged capacity: a chunk written at the
    // end would lie inside it and never be found, one written where the walk ended would
    // grow the store, and every later copy of it, by as much as the damage says.
    const int64_t end = file_.Seek(0, SEEK_END);
    if (end < 0 || stop != end) return result::kParamShortIo;
    encodeHeader(raw, key, size, size);
    rc = write(raw, sizeof(raw));
    return rc != 0 ? rc : write(data, size);
  }
  if (rc != 0) return result::kParamShortIo;
  // The header would not change, and seek() has already placed the offset at the data.
  if (h.capacity == size && h.length == size) return write(data, size);
  // Back from the data to the start of this chunk's header, which both remaining cases rewrite.
  if (file_.Seek(-12, SEEK_CUR) < 0) return result::kParamShortIo;
  if (h.capacity >= size) {
    // The capacity must stay as it is, or the walk would miss the next chunk. Storing 5 bytes in a
    // chunk of capacity 8 records length 5 and leaves the last 3 bytes as they were.
    encodeHeader(raw, key, h.capacity, size);
    rc = write(raw, sizeof(raw));
    return rc != 0 ? rc : write(data, size);
  }
  // The value outgrew its chunk: the old chunk dies and a new one goes to the end.
  encodeHeader(raw, 0, h.capacity, h.length);
  // Only the key becomes 0; the capacity still lets the walk step over the chunk. Growing from 8
  // to 20 bytes leaves 8 dead bytes behind this header and adds 12 + 20 = 32 at the end.
  rc = write(raw, sizeof(raw));
  if (rc != 0) return rc;
  if (file_.Seek(0, SEEK_END) < 0) return result::kParamShortIo;
  encodeHeader(raw, key, size, size);
  rc = write(raw, sizeof(raw));
  return rc != 0 ? rc : write(data, size);
}

int32_t YraParamTransaction::set(YraParamKey key, int32_t value) { return set(key, static_cast<uint32_t>(value)); }

int32_t YraParamTransaction::set(YraParamKey key, uint32_t value) {
  uint8_t raw[4];
  putLe32(raw, value);
  return set(key, raw, 4);
}

int32_t YraParamTransaction::set(YraParamKey key, long long value) {
  return set(key, static_cast<unsigned long long>(value));
}

int32_t YraParamTransaction::set(YraParamKey key, unsigned long long value) {
  uint8_t raw[8];
  putLe64(raw, value);
  return set(key, raw, 8);
}

// Stored as four bytes, matching the 32-bit read of the boolean getters.
int32_t YraParamTransaction::set(YraParamKey key, bool value) { return set(key, static_cast<uint32_t>(value ? 1 : 0)); }

int32_t YraParamTransaction::set(YraParamKey key, const YraByteVector& value) {
  return set(key, value.data(), static_cast<uint32_t>(value.size()));
}

int32_t YraParamTransaction::set(YraParamKey key, const YraToDoList& value) {
  return set(key, value.data(), static_cast<uint32_t>(value.size() * sizeof(TejTrovexToDo)));
}

int32_t YraParamTransaction::set(YraParamKey key, const YraBuffer& value) {
  return set(key, value.data(), value.size());
}

int32_t YraParamTransaction::set(YraParamKey key, const yrastring& value) {
  return set(key, value.data(), static_cast<uint32_t>(value.size()));
}

// Without this overload a string literal would select the bool form, because C++ prefers the
// built-in pointer-to-bool conversion to constructing a yrastring. The value must not be null, and
// its terminator is not stored.
int32_t YraParamTransaction::set(YraParamKey key, const char* value) {
  return set(key, value, static_cast<uint32_t>(std::strlen(value)));
}

// Makes the edited copy the active one by toggling the selector, after its data is on the disk. An
// error before the toggle leaves the previous version in force.
int32_t YraParamTransaction::commit() {
  // The copy's name is synced below when this transaction created it, so its data and
  // length are all that must reach the disk here.
  if (status_ == 0) {
    int32_t rc = file_.DataSync();
    if (rc != 0) return rc;
  }
  // On a transaction that is not open this returns kParamNotOpen, which ends the commit before the
  // selector is touched.
  int32_t rc = close();
  if (rc != 0) return rc;
  // A newly created copy's name must be on the disk before the selector names it.
  if (createdTarget_) syncDirectory(dir_);
  const yrastring selector = pathOf(kYraSelectorName);
  if (YraFileUT::IsFileExists(selector.c_str())) {
    // Removing the selector puts the first copy in force, the one open() chose as target while the
    // selector existed.
    rc = YraFileUT::DeleteFile(selector.c_str());
    if (rc != 0) return rc;
  } else {
    // The opposite case: the target was the second copy, and the selector's existence activates
    // it.
    int fd = host::dio::open(selector.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kYraFileMode);
    if (fd < 0) return result::kOsRefused;
    // The selector is empty: once it exists the new version is in force, whatever its
    // close reports.
    host::dio::close(fd);
  }
  // Brings the selector's creation or removal itself to the disk.
  syncDirectory(dir_);
  return 0;
}

int32_t YraParamTransaction::set(int taskId, YraParamKey key, const void* data, uint32_t size) {
  YraParamTransaction writer(taskId);
  int32_t rc = writer.open();
  if (rc != 0) return rc;
  rc = writer.set(key, data, size);
  if (rc != 0) return rc;
  return writer.commit();
}

int32_t YraParamTransaction::set(int taskId, YraParamKey key, const YraBuffer& value) {
  return writeOnce(taskId, key, value);
}
int32_t YraParamTransaction::set(int taskId, YraParamKey key, const yrastring& value) {
  return writeOnce(taskId, key, value);
}
int32_t YraParamTransaction::set(int taskId, YraParamKey key, bool value) { return writeOnce(taskId, key, value); }
int32_t YraParamTransaction::set(int taskId, YraParamKey key, int32_t value) { return writeOnce(taskId, key, value); }
int32_t YraParamTransaction::set(int taskId, YraParamKey key, uint32_t value) { return writeOnce(taskId, key, value); }
int32_t YraParamTransaction::set(int taskId, YraParamKey key, long long value) {
  return writeOnce(taskId, key, value);
}
int32_t YraParamTransaction::set(int taskId, YraParamKey key, unsigned long long value) {
  return writeOnce(taskId, key, value);
}
int32_t YraParamTransaction::set(int taskId, YraParamKey key, const YraByteVector& value) {
  return writeOnce(taskId, key, value);
}
int32_t YraParamTransaction::set(int taskId, YraParamKey key, const YraToDoList& value) {
  return writeOnce(taskId, key, value);
}

// --- in-place writer ---

YraParamFixedTransaction::YraParamFixedTransaction(int taskId) : YraParamBase(taskId) {
  // Takes the writer lock although no copy is switched, because the bytes that readers use are
  // changed in place.
  if (lock_ != nullptr) lock_->writerLock();
}

YraParamFixedTransaction::~YraParamFixedTransaction() {
  close();
  if (lock_ != nullptr) lock_->writerUnlock();
}

// Opens the active copy, not the inactive one, and without O_CREAT, so the store must already
// exist.
int32_t YraParamFixedTransaction::open() {
  const yrastring path = pathOf(secondCopyActive() ? kYraCopyNames[1] : kYraCopyNames[0]);
  int32_t rc = file_.OpenRefusable(path.c_str(), O_RDWR);
  status_ = rc;
  return rc;
}

// Replaces the data of an existing chunk and leaves its header alone. The size must therefore
// equal the capacity exactly: 4 bytes for a chunk of capacity 8 give kParamCapacity, and an absent
// key is an error instead of being added. The new bytes are in force at once.
int32_t YraParamFixedTransaction::set(YraParamKey key, const void* data, uint32_t size) {
  ChunkHeader h;
  int32_t rc = seek(key, h);
  if (rc != 0) return rc;
  if (h.capacity != size) return result::kParamCapacity;
  return write(data, size);
}

int32_t YraParamFixedTransaction::set(YraParamKey key, const YraBuffer& value) {
  return set(key, value.data(), value.size());
}

// The value is already in the active copy: committing only closes it.
int32_t YraParamFixedTransaction::commit() { return close(); }

int32_t YraParamFixedTransaction::set(int taskId, YraParamKey key, const void* data, uint32_t size) {
  YraParamFixedTransaction writer(taskId);
  int32_t rc = writer.open();
  if (rc == 0) rc = writer.set(key, data, size);
  if (rc != 0) return rc;
  // Same effect as commit(), which only closes.
  return writer.close();
}

int32_t YraParamFixedTransaction::set(int taskId, YraParamKey key, const YraBuffer& value) {
  return set(taskId, key, value.data(), value.size());
}

int32_t YraParamFixedTransaction::set(int taskId, YraParamKey key, int32_t value) {
  uint8_t raw[4];
  // Encoded the same way as in the transaction's integer set(), so the typed getters read it back
  // unchanged.
  putLe32(raw, static_cast<uint32_t>(value));
  return set(taskId, key, raw, sizeof raw);
}

}  // namespace yra
