#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "host/durable_io.h"
#include "host/fault.h"
#include "host_call.h"
#include "kiv/result.h"
#include "local_file_impl.h"

namespace kiv {
namespace {

// A byte count that fits the signed 32-bit result.
size_t clampCount(uint32_t size) { return size > INT32_MAX ? INT32_MAX : size; }

// An injected failure for the operation: sets errno and returns true.
bool injected(const char* op) {
  int err = host::fault::check(op);
  if (err == 0) return false;
  errno = err;
  return true;
}

// The position of the descriptor, or a negative value.
int64_t position(int fd) { return host::dio::lseek(fd, 0, SEEK_CUR); }

}  // namespace

LocalFileTavelImpl::LocalFileTavelImpl() {
  std::memset(&request_, 0, sizeof(request_));
  std::memset(&flushRequest_, 0, sizeof(flushRequest_));
  request_.aio_fildes = -1;
  flushRequest_.aio_fildes = -1;
}

LocalFileTavelImpl::~LocalFileTavelImpl() {
  // The records must not go while the system still works on them.
  SettleAll(true);
  if (opened_) host::dio::close(fd_);
}

void LocalFileTavelImpl::Settle(struct aiocb* request, bool cancel) {
  if (cancel && aio_error(request) == EINPROGRESS) aio_cancel(request->aio_fildes, request);
  while (aio_error(request) == EINPROGRESS) {
    const struct aiocb* list[1] = {request};
    aio_suspend(list, 1, nullptr);
  }
  aio_return(request);
}

void LocalFileTavelImpl::SettleAll(bool cancel) {
  if (pending_ != kNone && submitted_) {
    Settle(&request_, cancel);
    submitted_ = false;
    pending_ = kNone;
  }
  if (flushSubmitted_) {
    Settle(&flushRequest_, false);
    flushSubmitted_ = false;
  }
}

int32_t LocalFileTavelImpl::Open(const char* path, uint32_t flags, uint32_t mode) {
  if (pending_ != kNone) return result::kFileAsyncPending;
  const int fd = static_cast<int>(hostResult(host::dio::open(path, static_cast<int>(flags), static_cast<int>(mode))));
  if (fd < 0) return -1;
  if (opened_) {
    // Opening again replaces the descriptor; the old one is not leaked.
    SettleAll(false);
    host::dio::close(fd_);
  }
  opened_ = true;
  fd_ = fd;
  append_ = (flags & O_APPEND) != 0;
  pending_ = kNone;
  submitted_ = false;
  return 0;
}

int32_t LocalFileTavelImpl::Close() {
  if (pending_ != kNone) return result::kFileAsyncPending;
  SettleAll(false);
  const int64_t rc = hostResult(host::dio::close(fd_));
  // A failed close still releases the descriptor on this system: the file is closed
  // either way (keeping the number would later close someone else's descriptor).
  opened_ = false;
  fd_ = -1;
  return rc == 0 ? 0 : -1;
}

int32_t LocalFileTavelImpl::Read(void* buffer, uint32_t size) {
  if (pending_ != kNone) return result::kFileAsyncPending;
  return static_cast<int32_t>(hostResult(host::dio::read(fd_, buffer, clampCount(size))));
}

int32_t LocalFileTavelImpl::Write(const void* buffer, uint32_t size) {
  if (pending_ != kNone) return result::kFileAsyncPending;
  return static_cast<int32_t>(hostResult(host::dio::write(fd_, buffer, clampCount(size))));
}

int64_t LocalFileTavelImpl::Seek(int64_t offset, int32_t whence) {
  if (pending_ != kNone) return result::kFileAsyncPending;
  return hostResult(host::dio::lseek(fd_, offset, whence));
}

int32_t LocalFileTavelImpl::Flush() {
  if (pending_ != kNone) return result::kFileAsyncPending;
  return static_cast<int32_t>(hostResult(host::dio::fsync(fd_)));
}

int32_t LocalFileTavelImpl::OpenAsync(const char*, uint32_t, uint32_t) { return result::kFileNotSupported; }
int32_t LocalFileTavelImpl::CloseAsync() { return result::kFileNotSupported; }
int64_t LocalFileTavelImpl::SeekAsync(int64_t, int32_t) { return result::kFileNotSupported; }
int32_t LocalFileTavelImpl::PollAsync(int64_t*) { return result::kFileNotSupported; }
int32_t LocalFileTavelImpl::SetPriority(int32_t) { return result::kFileNotSupported; }

int32_t LocalFileTavelImpl::Submit(AsyncOp op, void* buffer, uint32_t size) {
  if (pending_ != kNone) return result::kFileAsyncPending;
  pending_ = op;
  submitted_ = false;
  // The request starts at the current position (WaitAsync moves the position on).
  const int64_t start = position(fd_);
  std::memset(&request_, 0, sizeof(request_));
  request_.aio_fildes = fd_;
  request_.aio_offset = start < 0 ? 0 : static_cast<off_t>(start);
  request_.aio_buf = buffer;
  request_.aio_nbytes = clampCount(size);
  request_.aio_reqprio = 0;
  request_.aio_sigevent.sigev_notify = SIGEV_NONE;
  if (injected(op == kRead ? "aio_read" : "aio_write")) return -1;
  int rc = op == kRead ? aio_read(&request_) : aio_write(&request_);
  submitted_ = rc == 0;
  return rc;
}

int32_t LocalFileTavelImpl::ReadAsync(void* buffer, uint32_t size) { return Submit(kRead, buffer, size); }

int32_t LocalFileTavelImpl::WriteAsync(const void* buffer, uint32_t size) {
  return Submit(kWrite, const_cast<void*>(buffer), size);
}

int32_t LocalFileTavelImpl::FlushAsync() {
  if (flushSubmitted_) {
    // The record may be used again only once the previous synchronisation is done.
    Settle(&flushRequest_, false);
    flushSubmitted_ = false;
  }
  std::memset(&flushRequest_, 0, sizeof(flushRequest_));
  flushRequest_.aio_fildes = fd_;
  flushRequest_.aio_sigevent.sigev_notify = SIGEV_NONE;
  if (injected("aio_fsync")) return -1;
  int rc = aio_fsync(O_SYNC, &flushRequest_);
  flushSubmitted_ = rc == 0;
  return rc;
}

int32_t LocalFileTavelImpl::WaitAsync(int64_t* result) {
  if (pending_ == kNone) return result::kFileAsyncNotPending;
  if (!submitted_) {
    // The submission was refused: the wait fails, and the request is over.
    pending_ = kNone;
    errno = EINVAL;
    return -1;
  }
  int err;
  while ((err = aio_error(&request_)) == EINPROGRESS) {
    const struct aiocb* list[1] = {&request_};
    if (aio_suspend(list, 1, nullptr) != 0 && errno != EINTR && errno != EAGAIN) return -1;  // still pending
  }
  ssize_t count = aio_return(&request_);
  const bool append = pending_ == kWrite && append_;
  pending_ = kNone;
  submitted_ = false;
  if (err != 0) {
    // The request is over but failed (or was cancelled).
    errno = err;
    return -1;
  }
  if (append) {
    host::dio::lseek(fd_, 0, SEEK_END);
  } else {
    host::dio::lseek(fd_, request_.aio_offset + count, SEEK_SET);
  }
  if (result != nullptr) *result = count;
  return 0;
}

bool LocalFileTavelImpl::IsOpened() { return opened_; }

bool LocalFileTavelImpl::IsEof() {
  const int64_t here = position(fd_);
  if (here < 0) return false;
  const int64_t end = host::dio::lseek(fd_, 0, SEEK_END);
  host::dio::lseek(fd_, here, SEEK_SET);
  return here == end;
}

int32_t LocalFileTavelImpl::Abort() { return aio_cancel(fd_, nullptr); }

int64_t LocalFileTavelImpl::GetFileSize() {
  struct stat st;
  if (hostResult(host::dio::fstat(fd_, &st)) != 0) return -1;
  return st.st_size;
}

int32_t LocalFileTavelImpl::Getstat(FileStat* out) {
  struct stat st;
  if (out == nullptr) {
    errno = EFAULT;
    return -1;
  }
  if (hostResult(host::dio::fstat(fd_, &st)) != 0) return -1;
  fillStat(st, out);
  return 0;
}

}  // namespace kiv
