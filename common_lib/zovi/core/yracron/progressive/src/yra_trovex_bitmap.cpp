/*
 * Records which blocks of a package are present, one bit per block, in an image made of a header,
 * the bitmap and, for the download kind, a digest at the end. A block view points into the loaded
 * image and does the range checks, setting, merging and counting, while the file classes load the
 * image, attach the view and write it back on commit. Download bitmaps are kept in two synced
 * copies, and their enabler syncs the package data before it commits bits. Disc-copy bitmaps have
 * one file and no digest. Each kind has its own lock, which the methods ending in Locked expect to
 * be held.
 */
#include "yra/yra_trovex_bitmap.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "kiv/thread/mutex.h"
#include "platform/hash.h"
#include "yra/yra_errors.h"
#include "yra/yra_file.h"
#include "yra/yra_primitives.h"
#include "yra/yra_task_path.h"
#include "yra/yra_ut.h"
#include "yra/trovex_hold.h"

namespace yra {

namespace {

namespace tb = trovex_bitmap;

// Never destroyed: the engine's workers may still run when the process ends after its
// shutdown request, past the static destructors.
kiv::thread::Mutex& g_bitmapLock = *new kiv::thread::Mutex("TejTrovexBitmap", 0);
// Also never destroyed, for the same reason. A lock of its own keeps disc-copy calls from waiting
// for the synced writes of the download bitmap.
kiv::thread::Mutex& g_bdCopyBitmapLock = *new kiv::thread::Mutex("TejTrovexBdCopyBitmap", 0);

using Hold = TrovexHold<kiv::thread::Mutex>;

// Numbers are stored with the low byte first on any host: 0x00010000 becomes 00 00 01 00.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v));
  put32(p + 4, static_cast<uint32_t>(v >> 32));
}
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t get64(const uint8_t* p) { return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32; }

// The first block is the highest bit of a byte: block 0 is 0x80 in byte 0, and block 10 is 0x20 in
// byte 1.
bool bitSet(const uint8_t* bytes, uint64_t block) { return (bytes[block / 8] & (0x80u >> (block % 8))) != 0; }

uint64_t popcount(uint8_t b) { return static_cast<uint64_t>(__builtin_popcount(b)); }

// The header both kinds share; the kind's own fields are filled by the caller.
void fillHeader(uint8_t* h, const YraTrovexBitmap::CreateParam& p, uint64_t bitmapSize) {
  // Only some bytes are written, so the caller must have zeroed the image before.
  std::memcpy(h, "tdbm", 4);
  std::memcpy(h + 0x04, p.field04, sizeof(p.field04));
  std::memcpy(h + 0x0E, p.field0E, sizeof(p.field0E));
  h[0x14] = 0x90;
  h[0x15] = 0x09;
  put32(h + 0x18, p.blockSize);
  h[0x1E] = static_cast<uint8_t>(p.value1E);
  put64(h + 0x20, p.packageSize);
  std::memcpy(h + 0x60, p.field60, sizeof(p.field60));
  put32(h + 0xA0, 1);
  // The bitmap's place and length are recorded in the header, but the loading code here uses the
  // fixed header size and works the length out again from the package and block sizes.
  put32(h + 0xA8, tb::kHeaderSize);
  put32(h + 0xAC, static_cast<uint32_t>(bitmapSize));
}

void sealDigest(YraBuffer& image) {
  // The digest covers everything before itself, header included, so this has to run after the last
  // change to the image.
  tejSha256Digest(image.data(), image.size() - tb::kDigestSize, image.data() + image.size() - tb::kDigestSize);
}

// Writes the whole image over the file (created when missing), cuts any longer old
// tail and syncs it, so that the copy is complete on the disk before the caller moves
// on to the other copy.
int32_t writeImage(const char* path, const YraBuffer& image, bool create, bool sync) {
  YraFileEx file;
  // Without create, a missing file is an error and is not made anew.
  int32_t rc = file.Open(path, create ? O_WRONLY | O_CREAT : O_WRONLY, tb::kFileMode);
  if (rc != 0) return rc;
  uint64_t written = 0;
  rc = file.Write(image.data(), image.size(), &written);
  if (rc != 0) return rc;
  if (written != image.size()) return result::kStreamShortWrite;
  rc = file.Truncate(image.size());
  if (rc != 0) return rc;
  if (sync) {
    rc = file.Sync();
    if (rc != 0) return rc;
  }
  // The result of closing is passed on, so an error that shows up only there still fails the
  // write.
  return file.Close();
}

// Reads a whole file into image; min is the length of its fixed parts.
int32_t readFile(const char* path, uint32_t min, YraBuffer& image) {
  uint64_t length = 0;
  int32_t rc = YraFileUT::GetFileLength(path, length);
  if (rc != 0) return rc;
  if (length < min) return result::kFileTooShort;
  // The largest bitmap of the largest package with its header and digest.
  const uint64_t largest = tb::kHeaderSize + tb::kMaxPackageSize / tb::kBlockSize / 8 + tb::kDigestSize;
  // The cap is applied before the allocation, so a damaged or foreign file cannot ask for an
  // arbitrary amount of memory.
  if (length > largest) return result::kInvalidArgument;
  YraBuffer bytes;
  rc = bytes.resize(static_cast<uint32_t>(length));
  if (rc != 0) return rc;
  YraFileEx file;
  rc = file.Open(path, O_RDONLY, 0);
  if (rc != 0) return rc;
  uint64_t got = 0;
  // A read may deliver less than asked, so it is repeated. Zero bytes before the measured length
  // means that the file ended early, which becomes kShortRead.
  while (got < length) {
    uint64_t n = 0;
    rc = file.Read(bytes.data() + got, length - got, &n);
    if (rc != 0) return rc;
    if (n == 0) break;
    got += n;
  }
  if (got != length) return result::kShortRead;
  // The caller's image changes only after a complete read.
  image.swap(bytes);
  return 0;
}

// The bitmap that the header describes must be a well-formed view and fit between the
// header and the end of the image (before the digest, when there is one).
int32_t checkFits(const YraBuffer& image, uint32_t trailer) {
  const uint64_t blockSize = get32(image.data() + 0x18);
  const uint64_t packageSize = get64(image.data() + 0x20);
  uint64_t bytes = 0;
  int32_t rc = YraTrovexBitmapBlock::CalcBitmapSize(packageSize, blockSize, bytes);
  if (rc != 0) return rc;
  // The subtraction cannot wrap because readFile has already required the header and the trailer
  // to be there. The trailer is the digest size for download bitmaps and 0 for disc-copy ones.
  if (bytes > image.size() - tb::kHeaderSize - trailer) return result::kFileTooShort;
  return 0;
}

// A download bitmap file: its fixed parts, its digest and its bitmap's fit.
int32_t readDownloadImage(const char* path, YraBuffer& image) {
  YraBuffer bytes;
  int32_t rc = readFile(path, tb::kHeaderSize + tb::kDigestSize, bytes);
  if (rc != 0) return rc;
  uint8_t digest[tb::kDigestSize];
  // The digest is verified before any size in the header is used.
  tejSha256Digest(bytes.data(), bytes.size() - tb::kDigestSize, digest);
  if (std::memcmp(digest, bytes.data() + bytes.size() - tb::kDigestSize, tb::kDigestSize) != 0) {
    return result::kDigestMismatch;
  }
  rc = checkFits(bytes, tb::kDigestSize);
  if (rc != 0) return rc;
  image.swap(bytes);
  return 0;
}

int32_t backupPath(const char* path, yrastring& out) {
  return YraTaskPathUtil::GetBackupPath(yrastring(path), out) == 0 ? 0 : result::kBackupPath;
}

// Reads the file, falling back to its second copy (then written back over the file).
int32_t readWithBackup(const char* path, YraBuffer& image, int32_t* mainResult) {
  int32_t rc = readDownloadImage(path, image);
  // Keeps the first file's own result apart, so that a caller can tell a read from the second copy
  // from a normal one although both return 0.
  if (mainResult != nullptr) *mainResult = rc;
  if (rc == 0) return 0;
  yrastring backup;
  if (backupPath(path, backup) != 0) return result::kBackupPath;
  if (readDownloadImage(backup.c_str(), image) != 0) return result::kBackupUnreadable;
  return 0;
}

// The second copy first, synced, then the file: one valid copy exists at every moment.
int32_t writeBothCopies(const char* path, const YraBuffer& image) {
  yrastring backup;
  int32_t rc = backupPath(path, backup);
  if (rc != 0) return rc;
  // A stop during this write leaves the file with the old state; a stop during the next one leaves
  // the new state in the second copy, where readWithBackup finds it.
  rc = writeImage(backup.c_str(), image, true, true);
  if (rc != 0) return rc;
  return writeImage(path, image, true, true);
}

}  // namespace

// ---- bit view ----

int32_t YraTrovexBitmapBlock::Attach(uint8_t* bytes, uint64_t blockSize, uint64_t packageSize) {
  // The view does not own the bytes and cannot know their length. The caller must keep them alive
  // and must have checked that the bitmap fits.
  if (bytes == nullptr || blockSize == 0 || packageSize == 0 || packageSize % blockSize != 0) {
    return result::kInvalidArgument;
  }
  m_buff_addr = bytes;
  m_block_size = blockSize;
  m_package_size = packageSize;
  modified_ = false;
  return 0;
}

int32_t YraTrovexBitmapBlock::Detach() {
  m_buff_addr = nullptr;
  m_block_size = 0;
  m_package_size = 0;
  modified_ = false;
  return 0;
}

int32_t YraTrovexBitmapBlock::CalcBitmapSize(uint64_t packageSize, uint64_t blockSize, uint64_t& bytes) {
  if (packageSize == 0 || blockSize == 0 || packageSize % blockSize != 0) return result::kInvalidArgument;
  // A started byte counts in full: 20 blocks need (20 + 7) / 8 = 3 bytes.
  bytes = (packageSize / blockSize + 7) / 8;
  return 0;
}

// The place is only the number printed with the error line and has no effect on the check.
int32_t YraTrovexBitmapBlock::checkRange(uint64_t offset, uint64_t size, int place) const {
  if (m_buff_addr == nullptr) {
    yraErrorLine(tb::kModule, place, "\n");
    return result::kInternal;
  }
  if (m_block_size == 0) return result::kInternal;
  // Ranges must start and end on block borders. A size of zero passes, and CheckBits then succeeds
  // without having looked at a bit.
  if (offset % m_block_size != 0 || size % m_block_size != 0 || offset > m_package_size ||
      size > m_package_size - offset) {
    return result::kInvalidArgument;
  }
  return 0;
}

int32_t YraTrovexBitmapBlock::SetBits(uint64_t offset, uint64_t size) {
  int32_t rc = checkRange(offset, size, 1);
  if (rc != 0) return rc;
  // With blocks of 0x10000, offset 0x20000 and size 0x30000 cover blocks 2 to 4, as the end block
  // 5 is excluded.
  for (uint64_t b = offset / m_block_size; b < (offset + size) / m_block_size; ++b) {
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (b % 8));
    // Only a bit that really changes marks the view as modified, so enabling known blocks again
    // causes no write on commit.
    if ((m_buff_addr[b / 8] & mask) == 0) {
      m_buff_addr[b / 8] |= mask;
      modified_ = true;
    }
  }
  return 0;
}

int32_t YraTrovexBitmapBlock::CheckBits(uint64_t offset, uint64_t size) const {
  int32_t rc = checkRange(offset, size, 2);
  if (rc != 0) return rc;
  for (uint64_t b = offset / m_block_size; b < (offset + size) / m_block_size; ++b) {
    if (!bitSet(m_buff_addr, b)) return result::kBlockNotSet;
  }
  return 0;
}

// Bits are only added, never cleared. The other view may describe a smaller package, which then
// covers the start of this one, but not a larger one.
int32_t YraTrovexBitmapBlock::MergeBits(const YraTrovexBitmapBlock& other) {
  if (m_buff_addr == nullptr) {
    yraErrorLine(tb::kModule, 3, "\n");
    return result::kInternal;
  }
  if (other.m_buff_addr == m_buff_addr) return 0;
  if (other.m_buff_addr == nullptr || other.m_block_size != m_block_size || m_package_size < other.m_package_size ||
      other.m_package_size == 0 || m_block_size == 0 || other.m_package_size % other.m_block_size != 0) {
    return result::kInvalidArgument;
  }
  const uint64_t bytes = (other.m_package_size / other.m_block_size + 7) / 8;
  for (uint64_t i = 0; i < bytes; ++i) {
    const uint8_t merged = m_buff_addr[i] | other.m_buff_addr[i];
    if (merged != m_buff_addr[i]) {
      m_buff_addr[i] = merged;
      modified_ = true;
    }
  }
  return 0;
}

int32_t YraTrovexBitmapBlock::GetBits(uint64_t& count) const {
  if (m_buff_addr == nullptr) {
    yraErrorLine(tb::kModule, 4, "Buffer must not be null.\n");
    return result::kNoAction;
  }
  if (m_block_size != tb::kBlockSize) {
    yraErrorLine(tb::kModule, 5, "Blocksize must be %lu bytes.\n", static_cast<unsigned long>(tb::kBlockSize));
    return result::kNoAction;
  }
  const uint64_t blocks = m_package_size / tb::kBlockSize;
  uint64_t n = 0;
  // Full bytes are counted at once and the remaining blocks one by one, so that padding bits in
  // the last byte do not count. With 20 blocks, two bytes are counted whole and then blocks 16 to
  // 19.
  for (uint64_t i = 0; i < blocks / 8; ++i) n += popcount(m_buff_addr[i]);
  for (uint64_t b = blocks / 8 * 8; b < blocks; ++b) n += bitSet(m_buff_addr, b) ? 1 : 0;
  count = n;
  return 0;
}

int32_t YraTrovexBitmapBlock::GetIntersectedBits(const YraTrovexBitmapBlock& mask, uint64_t& count) const {
  if (m_buff_addr == nullptr) {
    yraErrorLine(tb::kModule, 6, "Buffer must not be null.\n");
    return result::kNoAction;
  }
  if (m_block_size != tb::kBlockSize) {
    yraErrorLine(tb::kModule, 7, "Blocksize must be %lu bytes.\n", static_cast<unsigned long>(tb::kBlockSize));
    return result::kNoAction;
  }
  if (mask.m_buff_addr == nullptr) {
    yraErrorLine(tb::kModule, 8, "mask.m_buff_addr == nullptr\n");
    return result::kInvalidArgument;
  }
  if (mask.m_block_size != m_block_size) {
    yraErrorLine(tb::kModule, 9, "mask.m_block_size != m_block_size\n");
    return result::kInvalidArgument;
  }
  // Unlike merging, intersecting demands equal package sizes.
  if (mask.m_package_size != m_package_size) {
    yraErrorLine(tb::kModule, 10, "mask.m_package_size != m_package_size\n");
    return result::kInvalidArgument;
  }
  const uint64_t blocks = m_package_size / tb::kBlockSize;
  uint64_t n = 0;
  // Bytes 0xF0 and 0x3C share 0x30, which adds 2.
  for (uint64_t i = 0; i < blocks / 8; ++i) n += popcount(m_buff_addr[i] & mask.m_buff_addr[i]);
  for (uint64_t b = blocks / 8 * 8; b < blocks; ++b) {
    n += bitSet(m_buff_addr, b) && bitSet(mask.m_buff_addr, b) ? 1 : 0;
  }
  count = n;
  return 0;
}

// ---- both kinds ----

void YraTrovexBitmapFile::dropLocked() {
  // The view points into the image, so it is detached before the memory goes. An empty path
  // afterwards is how the other methods recognise that nothing is open.
  view_.Detach();
  YraBuffer().swap(image_);
  path_.clear();
}

int32_t YraTrovexBitmapFile::adoptLocked(YraBuffer& image, const char* path) {
  // The swap has to come before Attach, because the view must point into the member's storage and
  // not into the caller's buffer. The path is set last, when the view has been accepted.
  image_.swap(image);
  const int32_t rc =
      view_.Attach(image_.data() + tb::kHeaderSize, get32(image_.data() + 0x18), get64(image_.data() + 0x20));
  if (rc != 0) {
    dropLocked();
    return rc;
  }
  path_ = path;
  return 0;
}

// ---- download bitmap ----

YraTrovexBitmap::~YraTrovexBitmap() { close(); }

// Replaces any bitmap already at the path with an empty one and opens nothing; the caller opens it
// afterwards.
int32_t YraTrovexBitmap::Create(const CreateParam& p) {
  Hold hold(g_bitmapLock);
  if (p.blockSize != tb::kBlockSize || p.packageSize > tb::kMaxPackageSize) return result::kInvalidArgument;
  uint64_t bytes = 0;
  int32_t rc = YraTrovexBitmapBlock::CalcBitmapSize(p.packageSize, p.blockSize, bytes);
  if (rc != 0) return rc;
  YraBuffer image;
  rc = image.resize(static_cast<uint32_t>(tb::kHeaderSize + bytes + tb::kDigestSize));
  if (rc != 0) return rc;
  std::memset(image.data(), 0, image.size());
  fillHeader(image.data(), p, bytes);
  sealDigest(image);
  return writeBothCopies(p.path.c_str(), image);
}

int32_t YraTrovexBitmap::open(const char* path) {
  Hold hold(g_bitmapLock);
  // The bitmap open until now is dropped first, along with bits not yet committed, even when the
  // new path is null or cannot be read.
  dropLocked();
  if (path == nullptr) return result::kInvalidArgument;
  YraBuffer image;
  int32_t mainResult = 0;
  int32_t rc = readWithBackup(path, image, &mainResult);
  if (rc != 0) return rc;
  // The file itself was damaged: put the good copy back over it (best effort).
  if (mainResult != 0) (void)writeImage(path, image, true, true);
  return adoptLocked(image, path);
}

// Does not commit. Bits set since the last commit are lost, also when the destructor gets here.
int32_t YraTrovexBitmap::close() {
  Hold hold(g_bitmapLock);
  dropLocked();
  return 0;
}

int32_t YraTrovexBitmap::enableBlock(uint64_t offset, uint64_t size) {
  Hold hold(g_bitmapLock);
  int32_t rc = view_.SetBits(offset, size);
  return rc < 0 ? rc : 0;
}

int32_t YraTrovexBitmap::MergeBitmapBlock(const YraTrovexBitmapBlock& view) {
  Hold hold(g_bitmapLock);
  return view_.MergeBits(view);
}

bool YraTrovexBitmap::IsBlockEnabled(uint64_t offset, uint64_t size, int32_t* out) {
  Hold hold(g_bitmapLock);
  const int32_t rc = view_.CheckBits(offset, size);
  // The code tells a clear block from a bad range or a closed bitmap; the bool is false for all of
  // these.
  if (out != nullptr) *out = rc;
  return rc == 0;
}

int32_t YraTrovexBitmap::commit() {
  Hold hold(g_bitmapLock);
  if (!view_.IsModified()) return 0;
  if (path_.empty()) return result::kNoAction;
  sealDigest(image_);
  int32_t rc = writeBothCopies(path_.c_str(), image_);
  if (rc != 0) return rc;
  // The mark is cleared only after both copies are written, so a failed commit is tried again by
  // the next one.
  view_.ClearModified();
  return 0;
}

int32_t YraTrovexBitmap::GetBlockSize(uint32_t& out) {
  Hold hold(g_bitmapLock);
  if (path_.empty()) return result::kNoAction;
  out = get32(image_.data() + 0x18);
  return 0;
}

int32_t YraTrovexBitmap::GetPackageSize(uint64_t& out) {
  Hold hold(g_bitmapLock);
  if (path_.empty()) return result::kNoAction;
  out = get64(image_.data() + 0x20);
  return 0;
}

int32_t YraTrovexBitmap::GetBits(uint64_t& out) {
  Hold hold(g_bitmapLock);
  if (path_.empty()) return result::kNoAction;
  int32_t rc = view_.GetBits(out);
  return rc < 0 ? rc : 0;
}

int32_t YraTrovexBitmap::GetIntersectedBits(const YraTrovexBitmapBlock& mask, uint64_t& out) {
  Hold hold(g_bitmapLock);
  if (path_.empty()) return result::kNoAction;
  int32_t rc = view_.GetIntersectedBits(mask, out);
  return rc < 0 ? rc : 0;
}

bool YraTrovexBitmap::IsModified() {
  Hold hold(g_bitmapLock);
  return view_.IsModified();
}

// Works on an image of its own and repairs nothing; mainResult shows whether the second copy had
// to serve.
YraTrovexBitmapFileState inspectTrovexBitmapFile(const char* path) {
  YraTrovexBitmapFileState state;
  YraBuffer image;
  state.result = readWithBackup(path, image, &state.mainResult);
  if (state.result != 0) return state;
  YraTrovexBitmapBlock view;
  state.result = view.Attach(image.data() + tb::kHeaderSize, get32(image.data() + 0x18), get64(image.data() + 0x20));
  if (state.result != 0) return state;
  state.blocks = view.m_package_size / view.m_block_size;
  uint64_t set = 0;
  // Counted bit by bit because the view's GetBits accepts only the one fixed block size, while
  // this takes the size from the header.
  for (uint64_t b = 0; b < state.blocks; ++b) set += bitSet(view.m_buff_addr, b) ? 1 : 0;
  state.set = set;
  return state;
}

// ---- enabler ----

YraTrovexBitmapEnabler::~YraTrovexBitmapEnabler() {
  // An error cannot be reported from here, so a caller that needs to know must call Flush first.
  if (bitmap_.IsModified()) (void)Flush();
}

int32_t YraTrovexBitmapEnabler::EnableBlock(uint64_t offset, uint64_t size) {
  int32_t rc = bitmap_.enableBlock(offset, size);
  if (rc != 0) return rc;
  // Counts the bytes passed in, including blocks that were already set. The sum goes back to zero
  // only after a successful flush, so once the limit is reached and a flush fails, the next block
  // tries again.
  pending_ += size;
  if (pending_ < tb::kCommitBytes) return 0;
  return Flush();
}

int32_t YraTrovexBitmapEnabler::Flush() {
  // The data must reach the disk before the bitmap does; otherwise a crash could leave bits set
  // for blocks whose contents were lost. Without a data file only the bitmap is committed.
  int32_t rc = data_ == nullptr ? 0 : data_->Sync();
  if (rc < 0) return rc;
  rc = bitmap_.commit();
  if (rc < 0) return rc;
  pending_ = 0;
  return 0;
}

// ---- disc-copy bitmap ----

YraTrovexBdCopyBitmap::~YraTrovexBdCopyBitmap() { Close(); }

int32_t YraTrovexBdCopyBitmap::Create(const CreateParam& p) {
  Hold hold(g_bdCopyBitmapLock);
  // The range must start on a multiple of eight blocks, because its place is stored as a whole
  // byte of the bitmap. Its length is checked against what is left of the package, which avoids a
  // wrapping sum.
  if (p.blockSize == 0 || p.packageSize > tb::kMaxPackageSize || p.rangeStart % (p.blockSize * 8ull) != 0 ||
      p.rangeStart > p.packageSize || p.rangeLength > p.packageSize - p.rangeStart) {
    return result::kInvalidArgument;
  }
  uint64_t bytes = 0;
  int32_t rc = YraTrovexBitmapBlock::CalcBitmapSize(p.packageSize, p.blockSize, bytes);
  if (rc != 0) return rc;
  YraBuffer image;
  rc = image.resize(static_cast<uint32_t>(tb::kHeaderSize + bytes));
  if (rc != 0) return rc;
  std::memset(image.data(), 0, image.size());
  fillHeader(image.data(), p, bytes);
  put32(image.data() + 0xB0, 1);
  // With blocks of 0x10000 one bitmap byte covers 0x80000 bytes, so a range starting at 0x100000
  // begins 2 bytes after the header.
  put32(image.data() + 0xB8, static_cast<uint32_t>(tb::kHeaderSize + p.rangeStart / (p.blockSize * 8ull)));
  put32(image.data() + 0xBC, static_cast<uint32_t>(p.rangeLength));
  return writeImage(p.path.c_str(), image, true, false);
}

int32_t YraTrovexBdCopyBitmap::Open(const char* path) {
  {
    // The lock is not held while the file is read, and it is taken again only to adopt the image.
    // In between, other callers find no bitmap open.
    Hold hold(g_bdCopyBitmapLock);
    dropLocked();
  }
  if (path == nullptr) return result::kInvalidArgument;
  YraBuffer image;
  int32_t rc = readFile(path, tb::kHeaderSize, image);
  if (rc != 0) return rc;
  rc = checkFits(image, 0);
  if (rc != 0) return rc;
  Hold hold(g_bdCopyBitmapLock);
  return adoptLocked(image, path);
}

int32_t YraTrovexBdCopyBitmap::Commit() {
  Hold hold(g_bdCopyBitmapLock);
  if (path_.empty()) return result::kNoAction;
  // Writes on each call, whether or not a bit changed, and needs the file to exist already. There
  // is no digest to renew and no sync.
  return writeImage(path_.c_str(), image_, false, false);
}

int32_t YraTrovexBdCopyBitmap::Close() {
  Hold hold(g_bdCopyBitmapLock);
  dropLocked();
  return 0;
}

bool YraTrovexBdCopyBitmap::IsBlockEnabled(uint64_t offset, uint64_t size, int32_t* out) {
  Hold hold(g_bdCopyBitmapLock);
  const int32_t rc = view_.CheckBits(offset, size);
  if (out != nullptr) *out = rc;
  return rc == 0;
}

bool YraTrovexBdCopyBitmap::AreAllBitsOnes() {
  Hold hold(g_bdCopyBitmapLock);
  return view_.AreAllBitsOnes();
}

int32_t YraTrovexBdCopyBitmap::MergeBitmapBlock(const YraTrovexBitmapBlock& view) {
  Hold hold(g_bdCopyBitmapLock);
  return view_.MergeBits(view);
}

int32_t YraTrovexBdCopyBitmap::GetPfsBitmapInfo(TejZoviTrovexPfsBitmapInfo& out) const {
  // Having nothing open is a valid answer: kind 0, with success returned.
  if (path_.empty()) {
    out.kind = 0;
    std::memset(reinterpret_cast<uint8_t*>(&out) + 8, 0, sizeof(out) - 8);
    return 0;
  }
  const uint8_t* h = image_.data();
  // These header fields are the ones Create stored: the kind, the range's byte offset in the file
  // and its length.
  out.kind = get32(h + 0xB0);
  out.rangeOffset = get32(h + 0xB8);
  out.rangeLength = get32(h + 0xBC);
  out.blockSize = get32(h + 0x18);
  // The path field is always terminated; a longer path is cut.
  std::memset(out.path, 0, sizeof(out.path));
  std::memcpy(out.path, path_.data(), std::min<size_t>(path_.size(), sizeof(out.path) - 1));
  return 0;
}

}  // namespace yra
