/*
 * Reads bytes from a local file or an HTTP resource through one interface: sequential reads, reads
 * at an offset, seeks, a length and an end test. The file reader keeps a descriptor and the path
 * it came from, so that it can open the file again when a positioned read would block. The HTTP
 * reader keeps one transaction and turns a jump to another offset into a new GET. Its opens all
 * end in openAt(), which drops the old transaction, sends the request and has checkResponse()
 * refuse an answer that is not the bytes asked for. After that read() advances position_, and
 * isEof() compares it with length_.
 */
#include "yra/yra_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "host/durable_io.h"
#include "platform/kernel.h"
#include "yra/yra_buffer.h"
#include "yra/yra_errors.h"
#include "yra/yra_ut.h"
#include "yraBase/host_code.h"

namespace yra {
namespace {

// One call moves at most this much: the kernel's result must stay a positive count.
constexpr uint64_t kMaxFileIo = 0x7fffffff;
// The transaction takes a 32-bit size. Without this cap a request for 0x100000000 bytes would be
// cast to 0, and the empty result would pass for the end of the body.
constexpr uint64_t kMaxHttpIo = 0xffffffff;

// A larger request is shortened, not refused, so callers must go by the returned count and ask
// again for the rest.
uint64_t capped(uint64_t size, uint64_t limit) { return size < limit ? size : limit; }

YraHttpClient& sharedClient() {
  // Without a started engine the transaction runs on a client without a template, so
  // every request fails with the HTTP library's code.
  static YraHttpClient none;
  YraHttpClient* shared = YraHttp::getSharedClient();
  return shared != nullptr ? *shared : none;
}

}  // namespace

// ---- abstract reader ----

int32_t YraAbstractReader::read(YraBuffer& buffer, uint64_t* count) {
  return read(buffer.begin(), buffer.size(), count);
}

int32_t YraAbstractReader::readOffset(YraBuffer& buffer, int64_t offset, uint64_t* count) {
  return readOffset(buffer.begin(), buffer.size(), offset, count);
}

// A reader built with a null cancel object simply never reports a cancel.
int32_t YraAbstractReader::checkUserCancelled() const {
  return cancel_ != nullptr && cancel_->IsCanceled() ? result::kCanceled : 0;
}

// ---- file reader ----

YraFileReader::YraFileReader(const YraCancel* cancel) : YraAbstractReader(cancel) {}

// A constructor has no return code: on a null path or a failed open, fd_ and path_ keep their
// initial values and the caller gets no error here.
YraFileReader::YraFileReader(const char* path, const YraCancel* cancel) : YraAbstractReader(cancel) {
  if (path == nullptr) return;
  const int32_t fd = hostCode32(host::dio::open(path, O_RDONLY, 0));
  if (fd < 0) return;
  fd_ = fd;
  path_ = path;
}

YraFileReader::~YraFileReader() { close(); }

int32_t YraFileReader::open(const char* path) { return open(path, 0); }

// Any file already open is closed first, even if the new path is then refused. An offset of 0 or
// less starts at the beginning. When the seek fails its code is returned but the new file stays
// open until close(), the next open() or the destructor.
int32_t YraFileReader::open(const char* path, int64_t offset) {
  close();
  if (path == nullptr) return result::kInvalidArgument;
  const int32_t fd = hostCode32(host::dio::open(path, O_RDONLY, 0));
  if (fd < 0) return fd;
  fd_ = fd;
  path_ = path;
  if (offset > 0) {
    const int32_t rc = seek(offset, SEEK_SET, nullptr);
    if (rc < 0) return rc;
  }
  return 0;
}

// Calling this twice is harmless, as fd_ is -1 after the first time. path_ is cleared too, so
// whoever wants to open the same file again must copy the path before.
int32_t YraFileReader::close() {
  if (fd_ >= 0) {
    host::dio::close(fd_);
    fd_ = -1;
    path_.clear();
  }
  return 0;
}

int32_t YraFileReader::seek(int64_t offset, int32_t whence, int64_t* position) {
  // The 64-bit result is kept until the sign is known: an offset beyond 2 GiB is valid and would
  // not fit an int32_t, while an error code does.
  const int64_t at = hostCode(host::dio::lseek(fd_, offset, whence));
  if (at < 0) return static_cast<int32_t>(at);
  if (position != nullptr) *position = at;
  return 0;
}

int32_t YraFileReader::read(void* buffer, uint64_t size, uint64_t* count) {
  if (fd_ < 0) {
    const int32_t rc = reopen();
    if (rc < 0) return rc;
  }
  const int32_t n = hostCode32(host::dio::read(fd_, buffer, capped(size, kMaxFileIo)));
  if (n < 0) return n;
  if (count != nullptr) *count = static_cast<uint64_t>(n);
  return 0;
}

// Reads with pread, so the position that read() uses does not move. Only a would-block result is
// retried, up to kReadAttempts times with a pause and a fresh descriptor each time; any other
// error returns at once.
int32_t YraFileReader::readOffset(void* buffer, uint64_t size, int64_t offset, uint64_t* count) {
  if (fd_ < 0) {
    const int32_t rc = reopen();
    if (rc < 0) return rc;
  }
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const int32_t n = hostCode32(host::dio::pread(fd_, buffer, capped(size, kMaxFileIo), offset));
    if (n == TEJ_KERNEL_ERROR_EAGAIN) {
      YraUT::sleep(kRetryDelayMs);
      // The new descriptor starts at position 0. The retry does not care, since pread gets its own
      // offset, but a later read() continues from 0.
      const int32_t rc = reopen();
      if (rc < 0) return rc;
      continue;
    }
    if (n < 0) return n;
    if (count != nullptr) *count = static_cast<uint64_t>(n);
    return 0;
  }
  // Every attempt would have blocked: no bytes were read, which is a failure.
  return TEJ_KERNEL_ERROR_EAGAIN;
}

// Finds the end by moving the descriptor there and back, so despite the const it must not run
// while another thread calls read() or seek() on this reader.
bool YraFileReader::isEof() const {
  const int64_t here = hostCode(host::dio::lseek(fd_, 0, SEEK_CUR));
  const int64_t end = hostCode(host::dio::lseek(fd_, 0, SEEK_END));
  host::dio::lseek(fd_, here, SEEK_SET);
  return here == end;
}

int32_t YraFileReader::getLength(uint64_t& length) const {
  struct stat st;
  const int32_t rc = hostCode32(host::dio::fstat(fd_, &st));
  if (rc < 0) return rc;
  length = static_cast<uint64_t>(st.st_size);
  return 0;
}

int32_t YraFileReader::SetFullSpeed() { return result::kNotSupported; }
int32_t YraFileReader::SetDefaultSpeed() { return result::kNotSupported; }

int32_t YraFileReader::reopen() {
  // open() calls close(), which clears path_. Passing path_.c_str() directly would hand it a
  // string that is emptied before it is used.
  const yrastring path = path_;
  const int32_t rc = open(path.c_str(), 0);
  return rc < 0 ? rc : 0;
}

// ---- HTTP reader ----

YraHttpReader::YraHttpReader(const YraCancel* cancel) : YraAbstractReader(cancel), transaction_(sharedClient()) {}

YraHttpReader::YraHttpReader(YraHttpClient& client, const YraCancel* cancel)
    : YraAbstractReader(cancel), transaction_(client) {}

YraHttpReader::~YraHttpReader() {
  position_ = -1;
  transaction_.destroy();
}

int32_t YraHttpReader::checkScheme(const char* url) {
  if (url == nullptr) return result::kInvalidArgument;
  if (std::strncmp(url, "http://", 7) == 0 || std::strncmp(url, "https://", 8) == 0) return 0;
  return result::kInvalidArgument;
}

int32_t YraHttpReader::setDefaultRequestHeaders(YraHttpTransaction& transaction) {
  int32_t rc = transaction.setRequestHeader("Pragma", "no-cache");
  if (rc == 0) rc = transaction.setRequestHeader("Cache-Control", "no-cache");
  if (rc == 0) rc = transaction.setRequestHeader("Accept", "*/*");
  return rc;
}

// Asks for everything from offset to the end: 1000 gives "bytes=1000-". The longest value, with 20
// digits, takes 28 bytes with its terminator and fits the buffer.
int32_t YraHttpReader::setRangeHeader(YraHttpTransaction& transaction, int64_t offset) {
  char value[40];
  std::snprintf(value, sizeof value, "bytes=%" PRIu64 "-", static_cast<uint64_t>(offset));
  return transaction.setRequestHeader("Range", value);
}

int32_t YraHttpReader::checkStatusCode(YraHttpTransaction& transaction) {
  int32_t status = 0;
  const int32_t rc = transaction.getStatusCode(status);
  if (rc < 0) return rc;
  return status == 200 || status == 206 ? 0 : result::kHttpBadStatus;
}

int32_t YraHttpReader::destroyTransaction(YraHttpTransaction& transaction) {
  position_ = -1;
  return transaction.destroy();
}

// Picks the text that identifies this version of the resource: a strong ETag first, then
// Last-Modified. A weak or overlong tag falls through to the date, and an empty result means that
// neither header is usable.
yrastring YraHttpReader::answerValidator() {
  yrastring value;
  // A weak tag does not promise the same bytes, so it cannot condition a range.
  if (transaction_.getResponseHeader("ETag", value) == 0 && !value.empty() && value.compare(0, 2, "W/") != 0 &&
      value.size() <= kValidatorMax) {
    return value;
  }
  if (transaction_.getResponseHeader("Last-Modified", value) == 0 && !value.empty() && value.size() <= kValidatorMax) {
    return value;
  }
  return yrastring();
}

// Decides whether the answer can be used and sets validator_, length_ and, on a restart,
// position_. A null kept marks a plain open; a non-null one marks a resume, where an empty string
// means that no validator is known and the version check is skipped.
int32_t YraHttpReader::checkResponse(int64_t offset, const yrastring* kept) {
  int32_t status = 0;
  int32_t rc = transaction_.getStatusCode(status);
  if (rc < 0) return rc;
  if (status != 200 && status != 206) return result::kHttpBadStatus;
  const yrastring named = answerValidator();
  // The bytes handed out must be those at the asked offset: a server that answers a
  // ranged request with the whole resource, or with another range, is refused rather
  // than having its bytes taken for the range's. A resume takes the whole resource
  // instead, from 0.
  if (status == 200 && offset > 0) {
    // After a restart position_ is 0, although the caller asked for a later offset, so a resuming
    // caller has to look at where the bytes now begin.
    if (kept == nullptr) return result::kHttpRangeIgnored;
    offset = 0;
    position_ = 0;
  }
  // A 206 to If-Range carries the validator of the version it is of; one that names
  // none, or another, is not the kept version's rest.
  if (status == 206 && offset > 0 && kept != nullptr && !kept->empty() && named != *kept) return kVersionChanged;
  validator_ = named.empty() && kept != nullptr && offset > 0 ? *kept : named;
  if (status == 206) {
    yrastring value;
    httpvalue::ContentRange range;
    // The check also covers a 206 to a request from 0, which must then start at 0. A negative
    // total skips the size comparison below.
    if (transaction_.getResponseHeader("Content-Range", value) != 0 ||
        !httpvalue::contentRange(value.data(), value.size(), range) || range.first != static_cast<uint64_t>(offset)) {
      return result::kHttpRangeIgnored;
    }
    if (range.total >= 0 && (rc = checkExpected(status, range.total)) < 0) return rc;
  }
  // Content-Length counts only the bytes of this answer, so offset is added to get the resource's
  // size: a 206 from 1000 with a length of 4000 gives length_ 5000.
  uint64_t length = 0;
  rc = transaction_.getContentLength(length);
  // length_ stays -1 as set by openAt(), and read() fills it in when the body ends.
  if (rc == result::kHttpLengthUnknown) return 0;
  if (rc < 0) return rc;
  if (status == 200 && (rc = checkExpected(status, static_cast<int64_t>(length))) < 0) return rc;
  // Position and length both count from the start of the resource.
  length_ = offset + static_cast<int64_t>(length);
  return 0;
}

// A negative expected_ turns the check off. For a 206 the length compared is the total from
// Content-Range, not the length of the part.
int32_t YraHttpReader::checkExpected(int32_t status, int64_t length) const {
  if (expected_ < 0 || length == expected_) return 0;
  std::printf("[ZOVI] HTTP %d for a resource of %lld bytes where %lld are expected: refused\n", static_cast<int>(status),
              static_cast<long long>(length), static_cast<long long>(expected_));
  std::fflush(stdout);
  return result::kHttpLengthMismatch;
}

int32_t YraHttpReader::open(const char* url) { return open(url, 0); }

int32_t YraHttpReader::open(const char* url, int64_t offset) { return openAt(url, offset, nullptr); }

// Continues an earlier download if the resource is still the version named by kept, and otherwise
// starts over. kVersionChanged stays internal: it needs an offset above 0, so the second openAt(),
// from 0, cannot return it.
int32_t YraHttpReader::openResume(const char* url, int64_t offset, const yrastring& kept) {
  if (url == nullptr) return result::kInvalidArgument;
  const yrastring target = url;
  const int32_t rc = openAt(target.c_str(), offset, &kept);
  if (rc != kVersionChanged) return rc;
  // The range is of another version: its bytes are asked for again from the start.
  return openAt(target.c_str(), 0, &kept);
}

// Common path of all opens. The string behind url must outlive close(), and kept must not refer to
// validator_, which is cleared before kept is read.
int32_t YraHttpReader::openAt(const char* url, int64_t offset, const yrastring* kept) {
  if (url == nullptr) return result::kInvalidArgument;
  close();
  validator_.clear();
  int32_t rc = checkScheme(url);
  if (rc < 0) return rc;
  rc = util::YraNetCheck::waitIpObtained(cancel_, kIpWaitSeconds);
  if (rc < 0) return rc;
  rc = util::YraNetCheck::waitIpObtained(cancel_, kIpWaitSeconds);
  if (rc < 0) return rc;
  rc = transaction_.create(url, "GET", cancel_);
  if (rc == 0) rc = transaction_.setLowSpeedLimit(kLowSpeedBytes, kLowSpeedTimeUs);
  if (rc == 0) rc = setDefaultRequestHeaders(transaction_);
  if (rc == 0 && offset > 0) rc = setRangeHeader(transaction_, offset);
  // If-Range makes the server send the range only if the validator still matches, and the whole
  // resource with a 200 if not.
  if (rc == 0 && offset > 0 && kept != nullptr && !kept->empty()) {
    rc = transaction_.setRequestHeader("If-Range", kept->c_str());
  }
  if (rc < 0) return rc;
  position_ = offset;
  length_ = -1;
  rc = transaction_.sendRequest(nullptr, 0);
  if (rc < 0) return rc;
  // A cancel that came in during the request takes precedence over whatever the server answered.
  rc = checkUserCancelled();
  if (rc < 0) return rc;
  return checkResponse(offset, kept);
}

int32_t YraHttpReader::close() {
  position_ = -1;
  transaction_.destroy();
  return 0;
}

// Only absolute positions work, and each seek sends a new request, even to the current offset. The
// position argument is not written.
int32_t YraHttpReader::seek(int64_t offset, int32_t whence, int64_t*) {
  if (whence != SEEK_SET) return result::kNotSupported;
  return reopen(offset);
}

// Returns what one receive delivers, which may be less than size. With no stated length, a read of
// 0 bytes at position 700 sets length_ to 700, and isEof() turns true; a request for 0 bytes
// proves nothing and is left out of that test.
int32_t YraHttpReader::read(void* buffer, uint64_t size, uint64_t* count) {
  uint32_t n = 0;
  const int32_t rc = transaction_.receiveResponse(buffer, static_cast<uint32_t>(capped(size, kMaxHttpIo)), &n);
  if (rc < 0) return rc;
  if (count != nullptr) *count = n;
  position_ += n;
  // A body without a stated length ends where the peer ended it.
  if (n == 0 && length_ < 0 && size > 0) length_ = position_;
  return 0;
}

// Consecutive offsets go on reading the same body; only a gap or a step back costs a new request.
// After close() position_ is -1, so an offset of 0 or more does not match it.
int32_t YraHttpReader::readOffset(void* buffer, uint64_t size, int64_t offset, uint64_t* count) {
  if (offset != position_) {
    const int32_t rc = reopen(offset);
    if (rc < 0) return rc;
  }
  return read(buffer, size, count);
}

// While the length is unknown this is false, even with all bytes delivered, until a further read
// returns 0 bytes.
bool YraHttpReader::isEof() const { return length_ != -1 && position_ == length_; }

int32_t YraHttpReader::getLength(uint64_t& length) const {
  if (length_ < 0) return result::kHttpLengthUnknown;
  length = static_cast<uint64_t>(length_);
  return 0;
}

int32_t YraHttpReader::SetFullSpeed() {
  transaction_.setPriorityAndPolicy(-1, -1);
  return 0;
}

int32_t YraHttpReader::SetDefaultSpeed() {
  transaction_.setPriorityAndPolicy(-1, -1);
  return 0;
}

// The URL has to be fetched before open(), which destroys the transaction that holds it. No
// validator is passed on, so a server that ignores the range makes a jump to an offset above 0
// fail with kHttpRangeIgnored.
int32_t YraHttpReader::reopen(int64_t offset) {
  yrastring url;
  transaction_.getURL(url);
  const int32_t rc = open(url.c_str(), offset);
  return rc < 0 ? rc : 0;
}

}  // namespace yra
