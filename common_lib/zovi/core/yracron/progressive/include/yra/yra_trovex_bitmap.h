// Chunk bitmap files ("tdbm"): one bit per 64 KiB block of a package image, most
// significant bit first, 1 = installed. The download kind ("pfs.tbm") ends with a
// SHA-256 digest and keeps a second copy ("<path>.backup"); the disc-copy kind
// ("bdcopy.tbm") records the copied range and has neither.
#pragma once

#include <cstdint>

#include "yra/yra_buffer.h"
#include "yra/yra_heap.h"

namespace yra {

class IYraOutputStream;

namespace trovex_bitmap {
inline constexpr uint64_t kBlockSize = 65536;
inline constexpr uint32_t kHeaderSize = 0x100;
inline constexpr uint32_t kDigestSize = 32;
inline constexpr uint64_t kMaxPackageSize = 200ull << 32;
inline constexpr uint64_t kCommitBytes = 32ull << 20;
inline constexpr int kFileMode = 0770;
inline constexpr int kModule = 0x1011;
inline constexpr uint32_t kPathField = 128;
}  // namespace trovex_bitmap

// A bit view over bytes it does not own; its owner serialises its use.
class YraTrovexBitmapBlock {
 public:
  int32_t Attach(uint8_t* bytes, uint64_t blockSize, uint64_t packageSize);
  int32_t Detach();
  static int32_t CalcBitmapSize(uint64_t packageSize, uint64_t blockSize, uint64_t& bytes);
  int32_t SetBits(uint64_t offset, uint64_t size);
  int32_t CheckBits(uint64_t offset, uint64_t size) const;
  bool AreAllBitsOnes() const { return CheckBits(0, m_package_size) == 0; }
  int32_t MergeBits(const YraTrovexBitmapBlock& other);
  int32_t GetBits(uint64_t& count) const;
  int32_t GetIntersectedBits(const YraTrovexBitmapBlock& mask, uint64_t& count) const;
  bool IsModified() const { return modified_; }
  void ClearModified() { modified_ = false; }

  uint8_t* m_buff_addr = nullptr;
  uint64_t m_block_size = 0;
  uint64_t m_package_size = 0;

 private:
  int32_t checkRange(uint64_t offset, uint64_t size, int place) const;
  bool modified_ = false;
};

struct TejZoviTrovexPfsBitmapInfo {
  uint32_t kind;
  uint32_t reserved;
  uint64_t rangeOffset;
  uint64_t rangeLength;
  uint32_t blockSize;
  char path[trovex_bitmap::kPathField];
} __attribute__((packed, aligned(4)));
static_assert(sizeof(TejZoviTrovexPfsBitmapInfo) == 156);

// What both bitmap kinds hold: the open file's path (empty when none), its image and
// the view on the image's bitmap.
class YraTrovexBitmapFile {
 protected:
  YraTrovexBitmapFile() = default;
  ~YraTrovexBitmapFile() = default;
  // Both run under the kind's lock.
  void dropLocked();
  // The image becomes the object's and the view is attached at 0x100 with the header's
  // block and package size; on a failure the object is left empty.
  int32_t adoptLocked(YraBuffer& image, const char* path);

  yrastring path_;
  YraBuffer image_;
  YraTrovexBitmapBlock view_;
};

class YraTrovexBitmap : private YraTrovexBitmapFile {
 public:
  struct CreateParam {
    yrastring path;
    uint8_t field04[10] = {};
    uint8_t field0E[6] = {};
    uint32_t blockSize = 0;
    uint32_t value1E = 0;
    uint64_t packageSize = 0;
    uint8_t field60[32] = {};
  };

  YraTrovexBitmap() = default;
  ~YraTrovexBitmap();
  YraTrovexBitmap(const YraTrovexBitmap&) = delete;
  YraTrovexBitmap& operator=(const YraTrovexBitmap&) = delete;

  static int32_t Create(const CreateParam& param);
  int32_t open(const char* path);
  int32_t close();
  int32_t enableBlock(uint64_t offset, uint64_t size);
  int32_t MergeBitmapBlock(const YraTrovexBitmapBlock& view);
  bool IsBlockEnabled(uint64_t offset, uint64_t size, int32_t* result = nullptr);
  int32_t commit();
  int32_t GetBlockSize(uint32_t& out);
  int32_t GetPackageSize(uint64_t& out);
  int32_t GetBits(uint64_t& out);
  int32_t GetIntersectedBits(const YraTrovexBitmapBlock& mask, uint64_t& out);
  bool IsModified();
  // The bitmap of the open file; empty (no bytes) when none is open.
  const YraTrovexBitmapBlock& view() const { return view_; }
};

class YraTrovexBdCopyBitmap : private YraTrovexBitmapFile {
 public:
  // The download kind's parameters and the copied range.
  struct CreateParam : YraTrovexBitmap::CreateParam {
    uint64_t rangeStart = 0;
    uint64_t rangeLength = 0;
  };

  YraTrovexBdCopyBitmap() = default;
  ~YraTrovexBdCopyBitmap();
  YraTrovexBdCopyBitmap(const YraTrovexBdCopyBitmap&) = delete;
  YraTrovexBdCopyBitmap& operator=(const YraTrovexBdCopyBitmap&) = delete;

  static int32_t Create(const CreateParam& param);
  int32_t Open(const char* path);
  int32_t Commit();
  int32_t Close();
  bool IsBlockEnabled(uint64_t offset, uint64_t size, int32_t* result = nullptr);
  bool AreAllBitsOnes();
  int32_t MergeBitmapBlock(const YraTrovexBitmapBlock& view);
  int32_t GetPfsBitmapInfo(TejZoviTrovexPfsBitmapInfo& out) const;
  // The view on the open image's bits (its owner serialises its use).
  const YraTrovexBitmapBlock& GetBitmapBlock() const { return view_; }
};

// Sets bits one range at a time and commits the bitmap after every 32 MiB enabled. Given
// the stream the marked bytes were written through, every commit syncs that stream first:
// a mark never reaches the disk before the bytes it stands for.
class YraTrovexBitmapEnabler {
 public:
  explicit YraTrovexBitmapEnabler(YraTrovexBitmap& bitmap, IYraOutputStream* data = nullptr)
      : bitmap_(bitmap), data_(data) {}
  ~YraTrovexBitmapEnabler();
  YraTrovexBitmapEnabler(const YraTrovexBitmapEnabler&) = delete;
  YraTrovexBitmapEnabler& operator=(const YraTrovexBitmapEnabler&) = delete;

  int32_t EnableBlock(uint64_t offset, uint64_t size);
  bool IsEnabledBlock(uint64_t offset, uint64_t size) { return bitmap_.IsBlockEnabled(offset, size); }
  int32_t Flush();
  uint64_t pending() const { return pending_; }

 private:
  YraTrovexBitmap& bitmap_;
  IYraOutputStream* const data_;
  uint64_t pending_ = 0;
};

// The state of a download bitmap file as a reader finds it (inspection tools).
struct YraTrovexBitmapFileState {
  uint64_t blocks = 0;
  uint64_t set = 0;
  int32_t mainResult = 0;  // 0: the file itself is valid
  int32_t result = 0;      // 0: a valid copy was found
};
YraTrovexBitmapFileState inspectTrovexBitmapFile(const char* path);

}  // namespace yra
