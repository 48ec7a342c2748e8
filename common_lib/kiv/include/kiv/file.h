// Abstract file interface of the framework.
#pragma once

#include <cstdint>

namespace kiv {

struct FileStat {
  uint16_t mode;      // file kind and permission bits as the system reports them
  uint32_t reserved;  // always 0
  uint64_t size;      // bytes
  int64_t ctime;      // last status change, seconds since 1970-01-01 UTC
  int64_t atime;      // last access
  int64_t mtime;      // last modification
};

class File {
 public:
  enum FileType : int32_t { kLocalFile = 1 };

  struct OpenArg {
    int32_t type;    // kLocalFile
    const char* path;
    uint32_t flags;  // the system's open flags (<fcntl.h>), passed on unchanged
    uint32_t mode;   // permission bits of a file the open creates
  };

  virtual int32_t GetFileType() = 0;
  virtual uint32_t GetCapability() = 0;
  virtual int64_t GetFileSize() = 0;
  virtual int32_t Open(const OpenArg* arg) = 0;
  virtual int32_t OpenAsync(const OpenArg* arg) = 0;
  virtual int32_t Close() = 0;
  virtual int32_t CloseAsync() = 0;
  virtual bool IsOpened() = 0;
  virtual bool IsEof() = 0;
  virtual int32_t Abort() = 0;
  virtual int32_t Read(void* buffer, uint32_t size) = 0;
  virtual int32_t ReadAsync(void* buffer, uint32_t size) = 0;
  virtual int32_t Write(const void* buffer, uint32_t size) = 0;
  virtual int32_t WriteAsync(const void* buffer, uint32_t size) = 0;
  virtual int64_t Seek(int64_t offset, int32_t whence) = 0;
  virtual int64_t SeekAsync(int64_t offset, int32_t whence) = 0;
  virtual int32_t Flush() = 0;
  virtual int32_t FlushAsync() = 0;
  virtual int32_t WaitAsync(int64_t* result) = 0;
  virtual int32_t PollAsync(int64_t* result) = 0;
  // Flags are not supported: kiv::result::kFileFlagNotSupported.
  virtual int32_t SetFlag(uint32_t flag);
  virtual int32_t ClearFlag(uint32_t flag);
  virtual int32_t Getstat(FileStat* stat) = 0;
  virtual int32_t SetPriority(int32_t priority) = 0;
  virtual ~File();
};

}  // namespace kiv
