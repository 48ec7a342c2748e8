// Back ends of kiv::LocalFile.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "host/durable_io.h"
#include "kiv/file.h"

namespace kiv {

// Fills a stat record of the framework (FileStat, LocalFileStat: the same fields) from
// the system's.
template <class Record>
void fillStat(const struct stat& st, Record* out) {
  out->mode = static_cast<uint16_t>(st.st_mode);
  out->reserved = 0;
  out->size = static_cast<uint64_t>(st.st_size);
  out->ctime = st.st_ctime;
  out->atime = st.st_atime;
  out->mtime = st.st_mtime;
}

class LocalFileImpl {
 public:
  virtual ~LocalFileImpl() = default;
  virtual int32_t Open(const char* path, uint32_t flags, uint32_t mode) = 0;
  virtual int32_t Close() = 0;
  virtual int32_t Read(void* buffer, uint32_t size) = 0;
  virtual int32_t Write(const void* buffer, uint32_t size) = 0;
  virtual int64_t Seek(int64_t offset, int32_t whence) = 0;
  virtual int32_t Flush() = 0;
  virtual int32_t OpenAsync(const char* path, uint32_t flags, uint32_t mode) = 0;
  virtual int32_t CloseAsync() = 0;
  virtual int32_t ReadAsync(void* buffer, uint32_t size) = 0;
  virtual int32_t WriteAsync(const void* buffer, uint32_t size) = 0;
  virtual int64_t SeekAsync(int64_t offset, int32_t whence) = 0;
  virtual int32_t FlushAsync() = 0;
  virtual int32_t WaitAsync(int64_t* result) = 0;
  virtual int32_t PollAsync(int64_t* result) = 0;
  virtual bool IsOpened() = 0;
  virtual bool IsEof() = 0;
  virtual int32_t Abort() = 0;
  virtual int64_t GetFileSize() = 0;
  virtual int32_t Getstat(FileStat* stat) = 0;
  virtual int32_t SetPriority(int32_t priority) = 0;
};

// Descriptors, and the host layer's asynchronous requests.
class LocalFileTavelImpl : public LocalFileImpl {
 public:
  enum AsyncOp : int32_t { kNone = 0, kRead = 3, kWrite = 4 };

  LocalFileTavelImpl();
  ~LocalFileTavelImpl() override;

  int32_t Open(const char* path, uint32_t flags, uint32_t mode) override;
  int32_t Close() override;
  int32_t Read(void* buffer, uint32_t size) override;
  int32_t Write(const void* buffer, uint32_t size) override;
  int64_t Seek(int64_t offset, int32_t whence) override;
  int32_t Flush() override;
  int32_t OpenAsync(const char* path, uint32_t flags, uint32_t mode) override;
  int32_t CloseAsync() override;
  int32_t ReadAsync(void* buffer, uint32_t size) override;
  int32_t WriteAsync(const void* buffer, uint32_t size) override;
  int64_t SeekAsync(int64_t offset, int32_t whence) override;
  int32_t FlushAsync() override;
  int32_t WaitAsync(int64_t* result) override;
  int32_t PollAsync(int64_t* result) override;
  bool IsOpened() override;
  bool IsEof() override;
  int32_t Abort() override;
  int64_t GetFileSize() override;
  int32_t Getstat(FileStat* stat) override;
  int32_t SetPriority(int32_t priority) override;

 private:
  int32_t Submit(AsyncOp op, void* buffer, uint32_t size);
  // Waits until a submitted request has completed (cancelling it first when asked).
  static void Settle(host::dio::AsyncRequest* request, bool cancel);
  void SettleAll(bool cancel);

  bool opened_ = false;
  int fd_ = -1;
  bool append_ = false;
  host::dio::AsyncRequest request_;
  int64_t requestOffset_ = 0;  // where the pending read or write starts
  int32_t pending_ = kNone;
  bool submitted_ = false;  // the pending request was accepted by the system
  // Asynchronous synchronisations have a record of their own so that they never share
  // one with a pending read or write, and are settled before the descriptor is closed.
  host::dio::AsyncRequest flushRequest_;
  bool flushSubmitted_ = false;
};

}  // namespace kiv
