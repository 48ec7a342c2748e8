#include <aio.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include "host/durable_io.h"
#include "host_call.h"
#include "kiv/result.h"
#include "local_file_impl.h"

namespace kiv {
namespace {

// A byte count that fits the signed 32-bit result.
size_t clampCount(uint32_t size) { return size > INT32_MAX ? INT32_MAX : size; }

// The position of the descriptor, or a negative value.
int64_t position(int fd) { return host::dio::lseek(fd, 0, SEEK_CUR); }

}  // namespace

LocalFileTavelImpl::LocalFileTavelImpl() = default;

LocalFileTavelImpl::~LocalFileTavelImpl() {
  // The records must not go while the system still works on them.
  SettleAll(true);
  if (opened_) host::dio::close(fd_);
}

void LocalFileTavelImpl::Settle(host::dio::AsyncRequest* request, bool cancel) {
  if (cancel) host::dio::cancelRequest(request);
  host::dio::waitRequest(request);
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
  requestOffset_ = start < 0 ? 0 : start;
  const size_t count = clampCount(size);
  const int rc = op == kRead ? host::dio::submitRead(&request_, fd_, buffer, count, requestOffset_)
                             : host::dio::submitWrite(&request_, fd_, buffer, count, requestOffset_);
  submitted_ = rc == 0;
  return static_cast<int32_t>(hostResult(rc));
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
  const int rc = host::dio::submitFsync(&flushRequest_, fd_);
  flushSubmitted_ = rc == 0;
  return static_cast<int32_t>(hostResult(rc));
}

int32_t LocalFileTavelImpl::WaitAsync(int64_t* result) {
  if (pending_ == kNone) return result::kFileAsyncNotPending;
  if (!submitted_) {
    // The submission was refused: the wait fails, and the request is over.
    pending_ = kNone;
    errno = EINVAL;
    return -1;
  }
  const int64_t count = host::dio::waitRequest(&request_);
  const bool append = pending_ == kWrite && append_;
  pending_ = kNone;
  submitted_ = false;
  // A request that is over but failed (or was cancelled) sets errno to its error.
  if (hostResult(count) < 0) return -1;
  if (append) {
    host::dio::lseek(fd_, 0, SEEK_END);
  } else {
    host::dio::lseek(fd_, requestOffset_ + count, SEEK_SET);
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

int32_t LocalFileTavelImpl::Abort() {
  // Reported as the system's asynchronous I/O reports a cancel.
  const int rc = host::dio::cancelRequests(fd_);
  switch (rc) {
    case host::dio::kCanceled:
      return AIO_CANCELED;
    case host::dio::kNotCanceled:
      return AIO_NOTCANCELED;
    case host::dio::kAllDone:
      return AIO_ALLDONE;
    default:
      return static_cast<int32_t>(hostResult(rc));
  }
}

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
