// Local files of the framework: kiv::File over the system's file descriptors, with the
// host layer's asynchronous requests for the asynchronous operations. Every member
// operation but GetFileType, GetCapability and GetFileSize takes the object's recursive
// lock, so one object may be used from several threads.
//
// Paths are the system's paths (mapped below the host root). Open flags and modes are
// those of <fcntl.h> and <sys/stat.h> (O_RDONLY, O_RDWR, O_WRONLY | O_CREAT | O_TRUNC,
// O_RDWR | O_CREAT | O_TRUNC; 0770).
//
// Asynchronous reads and writes start at the file's current position, and a successful
// WaitAsync moves the position past the bytes transferred and stores their count through
// its result pointer, so that a sequence of requests reads or writes the file in order
// like the synchronous calls. At most one read or write request is pending at a time;
// meanwhile every synchronous operation and any further request returns
// kiv::result::kFileAsyncPending.
#pragma once

#include <cstdint>

#include "kiv/common/shared_ptr.h"
#include "kiv/file.h"
#include "kiv/thread/mutex.h"

namespace kiv {

namespace memory {
class HeapAllocator;
}

class LocalFileImpl;

struct LocalFileStat {
  uint16_t mode;
  uint32_t reserved;
  uint64_t size;
  int64_t ctime;
  int64_t atime;
  int64_t mtime;
};

class LocalFile : public File {
 public:
  // The back end comes from the process heap, or from heap (none when it is exhausted:
  // every operation then returns kiv::result::kFileNoBackEnd).
  LocalFile();
  explicit LocalFile(memory::HeapAllocator* heap);
  // Waits for a pending request, closes the file and releases the back end.
  ~LocalFile() override;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  int32_t GetFileType() override;      // 1
  uint32_t GetCapability() override;   // 0x7fff
  int64_t GetFileSize() override;      // from the descriptor's status, or -1
  int32_t Open(const OpenArg* arg) override;
  int32_t OpenAsync(const OpenArg* arg) override;
  int32_t Close() override;
  int32_t CloseAsync() override;
  bool IsOpened() override;
  bool IsEof() override;
  int32_t Abort() override;
  int32_t Read(void* buffer, uint32_t size) override;
  int32_t ReadAsync(void* buffer, uint32_t size) override;
  int32_t Write(const void* buffer, uint32_t size) override;
  int32_t WriteAsync(const void* buffer, uint32_t size) override;
  int64_t Seek(int64_t offset, int32_t whence) override;
  int64_t SeekAsync(int64_t offset, int32_t whence) override;
  int32_t Flush() override;
  int32_t FlushAsync() override;
  int32_t WaitAsync(int64_t* result) override;
  int32_t PollAsync(int64_t* result) override;
  int32_t Getstat(FileStat* stat) override;
  int32_t SetPriority(int32_t priority) override;

  // Opens path on a new file object; stores the open result through result when given.
  // A pointer owning the open file, or an empty pointer when it could not be opened.
  static common::SharedPtr<File> Open(const char* path, uint32_t flags, uint32_t mode, int32_t* result);
  // As Open only when flag is given and false; otherwise an empty pointer (result
  // untouched).
  static common::SharedPtr<File> OpenUrl(const char* path, uint32_t flags, uint32_t mode, int32_t* result,
                                         const bool* flag);

  // Path helpers; no object, no lock.
  static int64_t GetFileSize(const char* path);
  static int32_t Getstat(const char* path, LocalFileStat* stat);
  static int32_t Chstat(const char* path, const LocalFileStat* stat, uint32_t mask);  // not supported
  static int32_t RemoveFile(const char* path);
  static int32_t RenameFile(const char* oldPath, const char* newPath);
  static bool Exists(const char* path);  // a regular file or a directory
  static bool IsFile(const char* path);
  static bool IsDirectory(const char* path);
  static int32_t SetThreadDefaultPriority(int32_t priority);  // not supported

 private:
  thread::RMutex lock_;
  LocalFileImpl* impl_ = nullptr;
  memory::HeapAllocator* heap_ = nullptr;
};

}  // namespace kiv
