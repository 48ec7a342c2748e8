// Engine file utilities: a close guard, a thin descriptor wrapper and static path
// operations (copy, move, remove trees, create, truncate, length, free space). Every
// call goes through the host's durable-file seam, which maps the system path below the
// host root. Engine files are created 0600 and engine directories 0700.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "kiv/common/shared_ptr.h"
#include "kiv/file.h"

namespace yra {

inline constexpr const char* kYraStoragePath = "/user/zovi";
inline constexpr uint64_t kYraFreeSpaceReserve = 1000000000ull;
inline constexpr uint32_t kYraCopyBlock = 32768;
inline constexpr uint32_t kYraPreallocBlock = 1048576;
inline constexpr int kYraFileMode = 0600;
inline constexpr int kYraDirMode = 0700;
inline constexpr int kYraFileModule = 0x1007;

// Closes the held file or stream when it goes out of scope and keeps the result.
class YraFileCloser {
 public:
  YraFileCloser() = default;
  explicit YraFileCloser(const kiv::common::SharedPtr<kiv::File>& file) : file_(file) {}
  explicit YraFileCloser(FILE* stream) : stream_(stream) {}
  ~YraFileCloser();
  YraFileCloser(const YraFileCloser&) = delete;
  YraFileCloser& operator=(const YraFileCloser&) = delete;
  void set(const kiv::common::SharedPtr<kiv::File>& file);
  int32_t getError() const { return error_; }

 private:
  kiv::common::SharedPtr<kiv::File> file_;
  FILE* stream_ = nullptr;
  int32_t error_ = 0;
};

// One descriptor with result codes (0x80020000 plus the FreeBSD error number).
class YraFileEx {
 public:
  YraFileEx() = default;
  virtual ~YraFileEx();
  YraFileEx(const YraFileEx&) = delete;
  YraFileEx& operator=(const YraFileEx&) = delete;

  int32_t Close();
  int32_t Open(const char* path, int flags, int mode = 0);
  // Open as the framework's file open answers (the stores' copies and selectors): 0, or
  // -1 when the operating system refuses, whatever its error number.
  int32_t OpenRefusable(const char* path, int flags, int mode = 0);
  // Write-only, create, truncate, mode 0600.
  int32_t Create(const char* path);
  // Write-only, an existing file neither created nor truncated (a package file sized at
  // registration); 0x80990004 for a null or empty path.
  int32_t OpenExisting(const char* path);
  int32_t Read(void* buffer, uint64_t size, uint64_t* count);
  // Reads exactly size bytes into text (replacing it); a read that delivers nothing before
  // that gives kFileReadShort. Small files only: the caller bounds size.
  int32_t ReadExactly(uint64_t size, std::string& text);
  int32_t Write(const void* buffer, uint64_t size, uint64_t* count);
  // Writes a block in one call (the host layer's write, which the fault and crash harness
  // reaches): 0, the write's failure, or 0x80990054 when it took fewer bytes.
  int32_t WriteBlock(const void* buffer, uint64_t size);
  int32_t SeekSet(int64_t offset);
  int32_t SeekCur(int64_t offset);
  int32_t SeekEnd(int64_t offset);
  // The position after the seek, or a negative code.
  int64_t Seek(int64_t offset, int whence);
  int32_t Sync();
  // Syncs data and length only (fdatasync): enough for a file whose name is already on
  // the disk.
  int32_t DataSync();
  int32_t Truncate(uint64_t length);
  // Length of the open file, or a negative code.
  int64_t Size();
  bool IsValid() const { return fd_ >= 0; }
  int32_t UfsTruncate(uint64_t length);
  int32_t UfsCancelTruncate();

 private:
  int fd_ = -1;
};

class YraFileUT {
 public:
  static int32_t copy(const char* source, const char* destination, bool flag);
  static int32_t rename(const char* from, const char* to);
  static int32_t Move(const char* from, const char* to);
  static int32_t remove(const char* path);
  static int32_t DeleteFile(const char* path);
  static int32_t removeDir(const char* path);
  static int32_t removeDirUfs(const char* path);
  static int32_t removeDirExfat(const char* path);
  static bool IsDirectoryExists(const char* path);
  static bool IsFileExists(const char* path);
  static int32_t GetFileLength(const char* path, uint64_t& out);
  // The bytes a regular file holds from its start up to its first hole: what was written
  // of a file sized up front, whose unwritten rest holds nothing (a file system that
  // tells no holes gives the length). 0 or the failure of the open or the seek.
  static int32_t GetDataLength(const char* path, uint64_t& out);
  // Creates an empty file; an existing one is a failure.
  static int32_t CreateFile(const char* path);
  static int32_t CreateDirectory(const char* path);
  static int32_t createDir(const char* path, int mode, bool recursive);
  static int32_t copyFiles(const char* source, const char* destination, bool flag);
  static int32_t moveFiles(const char* source, const char* destination, bool flag);
  static int32_t truncate(const char* path, uint64_t length);
  static int32_t truncate2(const char* path, uint64_t length);
  static int32_t getAvailableFreeSpace(uint64_t& out);
  static int32_t CheckUserFreeSpace();
  // Syncs a directory so that the names created or removed in it are on the disk.
  static void syncDirectory(const char* path);
};

}  // namespace yra
