/*
 * Wraps the platform's reader/writer lock and SHA-256 and provides an output stream with a
 * replaceable sink. The hash context can be saved as raw bytes and restored later, so a long
 * digest can be resumed. The stream owns exactly one sink, which reports errors until a local file
 * is opened and again after closing.
 */
#include "yra/yra_primitives.h"

#include <fcntl.h>

#include <cstring>
#include <new>

#include "yra/yra_buffer.h"
#include "yra/yra_errors.h"

namespace yra {

YraRWLock::YraRWLock(const char* name) {
  // Copies at most one byte less than the array holds and never writes the last byte, which must
  // already be zero to end a long name.
  if (name != nullptr) std::strncpy(name_, name, sizeof(name_) - 1);
  tejPthreadRwlockInit(&lock_, nullptr, name_);
}

YraRWLock::~YraRWLock() { tejPthreadRwlockDestroy(&lock_); }
int32_t YraRWLock::readerLock() { return tejPthreadRwlockRdlock(&lock_); }
int32_t YraRWLock::readerUnlock() { return tejPthreadRwlockUnlock(&lock_); }
int32_t YraRWLock::writerLock() { return tejPthreadRwlockWrlock(&lock_); }
int32_t YraRWLock::writerUnlock() { return tejPthreadRwlockUnlock(&lock_); }

int32_t YraSha256::Init() { return tejSha256BlockInit(&context_); }

int32_t YraSha256::Update(const void* data, uint32_t length) {
  // A SHA-256 block has 64 bytes, so at most 63 can be pending. Restore copies a state without
  // looking inside it, and a bad count is caught here before it is used.
  if (context_.count > 63) return result::kShaCorruptContext;
  return tejSha256BlockUpdate(&context_, data, length);
}

int32_t YraSha256::Result(uint8_t (&digest)[32]) { return tejSha256BlockResult(&context_, digest); }

int32_t YraSha256::Digest(const void* data, uint32_t length, uint8_t (&digest)[32]) {
  return tejSha256Digest(data, length, digest);
}

int32_t YraSha256::Store(uint8_t (&state)[kStateSize]) const {
  std::memcpy(state, &context_, kStateSize);
  return 0;
}

int32_t YraSha256::Restore(const uint8_t (&state)[kStateSize]) {
  std::memcpy(&context_, state, kStateSize);
  return 0;
}

int32_t YraSha256::Store(YraBuffer& state) const {
  int32_t rc = state.resize(kStateSize);
  if (rc != 0) return rc;
  if (state.size() != kStateSize) return result::kInvalidArgument;
  std::memcpy(state.data(), &context_, kStateSize);
  return 0;
}

int32_t YraSha256::Restore(const YraBuffer& state) {
  // Only a buffer of exactly the stored size is accepted; a shorter one would be read past its
  // end.
  if (state.size() != kStateSize) return result::kInvalidArgument;
  std::memcpy(&context_, state.data(), kStateSize);
  return 0;
}

// O_WRONLY is passed without O_CREAT or O_TRUNC, so neither creating a missing file nor emptying
// an old one is requested.
int32_t YraOutputStream::LocalFileOutputStream::OpenFile(const char* path) { return file_.Open(path, O_WRONLY); }

// On success the caller owns the sink in out; on failure out is left as it was.
int32_t YraOutputStream::LocalFileOutputStream::Open(const char* path, IYraOutputStream*& out) {
  auto* sink = new (std::nothrow) LocalFileOutputStream();
  if (sink == nullptr) return result::kNoMemory;
  int32_t rc = sink->OpenFile(path);
  if (rc != 0) {
    delete sink;
    return rc;
  }
  out = sink;
  return 0;
}

int32_t YraOutputStream::LocalFileOutputStream::Write(const void* buffer, uint64_t length) {
  return file_.WriteBlock(buffer, length);
}

int32_t YraOutputStream::NullOutputStream::SeekSet(int64_t) { return result::kStreamNoSeek; }
int32_t YraOutputStream::NullOutputStream::SeekCur(int64_t) { return result::kStreamNoSeek; }
int32_t YraOutputStream::NullOutputStream::SeekEnd(int64_t) { return result::kStreamNoSeek; }
// Fails instead of discarding the data, so writing to a stream with no open file is noticed.
int32_t YraOutputStream::NullOutputStream::Write(const void*, uint64_t) { return result::kStreamShortWrite; }
int32_t YraOutputStream::NullOutputStream::Sync() { return result::kStreamShortWrite; }

YraOutputStream::YraOutputStream() : sink_(new NullOutputStream()) {}

YraOutputStream::~YraOutputStream() { delete sink_; }

int32_t YraOutputStream::OpenLocalFile(const char* path) {
  if (path == nullptr || path[0] == '\0') return result::kInvalidArgument;
  IYraOutputStream* sink = nullptr;
  // A file that cannot be opened is reported here, not only at the first write.
  int32_t rc = LocalFileOutputStream::Open(path, sink);
  if (rc != 0) return rc;
  // The old sink goes only once the new one is open, so a failed open leaves the stream as it was.
  delete sink_;
  sink_ = sink;
  return 0;
}

int32_t YraOutputStream::Close() {
  delete sink_;
  sink_ = new NullOutputStream();
  return 0;
}

}  // namespace yra
