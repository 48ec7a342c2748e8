/*
 * Implements a file object that passes its work to a back end, plus path functions that need no
 * object. The forwarding methods answer kFileNoBackEnd when impl_ is null and otherwise hand the
 * call on under lock_, apart from GetFileSize, which takes no lock. Errors come in two forms: a
 * code from kiv::result for a refused call, or -1 with errno set for a failed host call. An
 * asynchronous read or write has to be ended with WaitAsync before the back end accepts another
 * read, write, seek, blocking flush or close.
 */
#include "kiv/local_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <new>

#include "host/durable_io.h"
#include "host_call.h"
#include "kiv/memory/heap_allocator.h"
#include "kiv/result.h"
#include "local_file_impl.h"
#include "scoped_lock.h"

namespace kiv {
namespace {

using Lock = detail::ScopedLock<thread::RMutex>;

constexpr uint32_t kCapability = 0x7fff;

// A null path gives false before the host is asked, so errno keeps its old value; a failed host
// call sets errno through hostResult.
bool statPath(const char* path, struct stat* st) { return path != nullptr && hostResult(host::dio::stat(path, st)) == 0; }

}  // namespace

File::~File() = default;
int32_t File::SetFlag(uint32_t) { return result::kFileFlagNotSupported; }
int32_t File::ClearFlag(uint32_t) { return result::kFileFlagNotSupported; }

// With nothrow, a lack of memory leaves impl_ null instead of throwing; the object still exists,
// and its operations then answer kFileNoBackEnd.
LocalFile::LocalFile() : lock_("TejKivLocalFileCsLock") { impl_ = new (std::nothrow) LocalFileTavelImpl(); }

LocalFile::LocalFile(memory::HeapAllocator* heap) : lock_("TejKivLocalFileCsLock"), heap_(heap) {
  if (heap_ == nullptr) {
    impl_ = new (std::nothrow) LocalFileTavelImpl();
    return;
  }
  // Only the back end is placed in the caller's heap, so that heap must outlive this object: the
  // destructor gives the memory back to it.
  void* memory = heap_->tej_kiv_memalign(8, sizeof(LocalFileTavelImpl));
  if (memory != nullptr) impl_ = new (memory) LocalFileTavelImpl();
}

LocalFile::~LocalFile() {
  Lock g(lock_);
  if (impl_ == nullptr) return;
  int64_t ignored = 0;
  // This may block. Without the wait, Close would be refused with kFileAsyncPending while a read
  // or write is outstanding, and the caller's buffer could still be in use.
  impl_->WaitAsync(&ignored);
  if (impl_->IsOpened()) impl_->Close();
  if (heap_ != nullptr) {
    // Memory from placement new must not go to delete. The destructor is virtual, so this call
    // runs the derived one, and the memory then returns to the heap it came from.
    impl_->~LocalFileImpl();
    heap_->tej_kiv_free(impl_);
  } else {
    delete impl_;
  }
  impl_ = nullptr;
}

int32_t LocalFile::GetFileType() { return kLocalFile; }
uint32_t LocalFile::GetCapability() { return kCapability; }

int64_t LocalFile::GetFileSize() {
  if (impl_ == nullptr) return result::kFileNoBackEnd;
  return impl_->GetFileSize();
}

// Opening an open file is allowed: the back end opens the new path first and closes the old
// descriptor only on success, so a failed open keeps the old file usable.
int32_t LocalFile::Open(const OpenArg* arg) {
  Lock g(lock_);
  if (impl_ == nullptr) return result::kFileNoBackEnd;
  if (arg == nullptr || arg->type != kLocalFile) return result::kFileInvalidOpenArg;
  return impl_->Open(arg->path, arg->flags, arg->mode);
}

int32_t LocalFile::OpenAsync(const OpenArg* arg) {
  Lock g(lock_);
  if (impl_ == nullptr) return result::kFileNoBackEnd;
  if (arg == nullptr || arg->type != kLocalFile) return result::kFileInvalidOpenArg;
  // Unlike Open, this refuses a file that is already open. For a closed one the back end created
  // here answers kFileNotSupported.
  if (impl_->IsOpened()) return result::kFileAlreadyOpened;
  return impl_->OpenAsync(arg->path, arg->flags, arg->mode);
}

int32_t LocalFile::Close() {
  Lock g(lock_);
  if (impl_ == nullptr) return result::kFileNoBackEnd;
  // The back end's Close does not check this itself and would pass the descriptor -1 to the host.
  if (!impl_->IsOpened()) return result::kFileNotOpened;
  return impl_->Close();
}

int32_t LocalFile::CloseAsync() {
  Lock g(lock_);
  if (impl_ == nullptr) return result::kFileNoBackEnd;
  return impl_->CloseAsync();
}

// Cancelling does not end the request in the back end's books: WaitAsync must still be called to
// clear it. The result is one of the AIO_ codes or an error.
int32_t LocalFile::Abort() {
  Lock g(lock_);
  if (impl_ == nullptr) return result::kFileNoBackEnd;
  return impl_->Abort();
}

// The back end cuts the size to 2147483647 so that the count fits the signed result: a call for
// 3000000000 bytes returns at most 2147483647, and the caller reads the rest with further calls.
int32_t LocalFile::Read(void* buffer, uint32_t size) {
  Lock g(lock_);
  if (impl_ == nullptr) return result::kFileNoBackEnd;
  return impl_->Read(buffer, size);
}

// Returns 0 once the request is accepted; the byte count comes from WaitAsync, and the buffer must
// stay valid until then. A refused submission also counts as pending until WaitAsync clears it.
int32_t LocalFile::ReadAsync(void* buffer, uint32_t size) {
  Lock g(lock_);
  if (impl_ == nullptr) return result::kFileNoBackEnd;
  return impl_->ReadAsync(buffer, size);
}

int32_t LocalFile::Write(const void* buffer, uint32_t size) {
  Lock g(lock_);
  if (impl_ == nullptr) return result::kFileNoBackEnd;
  return impl_->Write(buffer, size);
}

int32_t LocalFile::WriteAsync(const void* buffer, uint32_t size) {
  Lock g(lock_);
  if (impl_ == nullptr) return result::kFileNoBackEnd;
  return impl_->WriteAsync(buffer, size);
}

int64_t LocalFile::Seek(int64_t offset, int32_t whence) {
  Lock g(lock_);
  if (impl_ == nullptr) return result::kFileNoBackEnd;
  return impl_->Seek(offset, whence);
}

int64_t LocalFile::SeekAsync(int64_t offset, int32_t whence) {
  Lock g(lock_);
  if (impl_ == nullptr) return result::kFileNoBackEnd;
  return impl_->SeekAsync(offset, whence);
}

int32_t LocalFile::Flush() {
  Lock g(lock_);
  if (impl_ == nullptr) return result::kFileNoBackEnd;
  return impl_->Flush();
}

// Uses a request record separate from reads and writes, so WaitAsync does not collect it. A second
// call first waits for the previous synchronisation.
int32_t LocalFile::FlushAsync() {
  Lock g(lock_);
  if (impl_ == nullptr) return result::kFileNoBackEnd;
  return impl_->FlushAsync();
}

// Moves the file position past the transferred bytes: a read of 50 bytes started at 100 leaves it
// at 150, while a write in append mode leaves it at the end. The lock is held for the whole wait.
int32_t LocalFile::WaitAsync(int64_t* result) {
  Lock g(lock_);
  if (impl_ == nullptr) return result::kFileNoBackEnd;
  return impl_->WaitAsync(result);
}

int32_t LocalFile::PollAsync(int64_t* result) {
  Lock g(lock_);
  if (impl_ == nullptr) return result::kFileNoBackEnd;
  return impl_->PollAsync(result);
}

int32_t LocalFile::Getstat(FileStat* stat) {
  Lock g(lock_);
  if (impl_ == nullptr) return result::kFileNoBackEnd;
  return impl_->Getstat(stat);
}

int32_t LocalFile::SetPriority(int32_t priority) {
  Lock g(lock_);
  if (impl_ == nullptr) return result::kFileNoBackEnd;
  return impl_->SetPriority(priority);
}

bool LocalFile::IsOpened() {
  Lock g(lock_);
  return impl_ != nullptr && impl_->IsOpened();
}

bool LocalFile::IsEof() {
  // The back end finds the end by moving the position there and back, so a read from another
  // thread must not come in between.
  Lock g(lock_);
  return impl_ != nullptr && impl_->IsEof();
}

common::SharedPtr<File> LocalFile::Open(const char* path, uint32_t flags, uint32_t mode, int32_t* result) {
  auto* file = new LocalFile();
  const OpenArg arg{kLocalFile, path, flags, mode};
  int32_t rc = file->Open(&arg);
  if (result != nullptr) *result = rc;
  // The error was already stored in result, so the object can go; on success the shared pointer
  // takes ownership.
  if (!file->IsOpened()) {
    delete file;
    return common::SharedPtr<File>();
  }
  return common::SharedPtr<File>(file);
}

common::SharedPtr<File> LocalFile::OpenUrl(const char* path, uint32_t flags, uint32_t mode, int32_t* result,
                                           const bool* flag) {
  // In this case result is not written, so the caller must test the returned pointer.
  if (flag == nullptr || *flag) return common::SharedPtr<File>();
  return Open(path, flags, mode, result);
}

int64_t LocalFile::GetFileSize(const char* path) {
  struct stat st;
  return statPath(path, &st) ? static_cast<int64_t>(st.st_size) : -1;
}

int32_t LocalFile::Getstat(const char* path, LocalFileStat* out) {
  struct stat st;
  if (out == nullptr) {
    errno = EFAULT;
    return -1;
  }
  if (!statPath(path, &st)) return -1;
  fillStat(st, out);
  return 0;
}

int32_t LocalFile::Chstat(const char*, const LocalFileStat*, uint32_t) { return result::kFileNotSupported; }

int32_t LocalFile::RemoveFile(const char* path) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return static_cast<int32_t>(hostResult(host::dio::remove(path)));
}

int32_t LocalFile::RenameFile(const char* oldPath, const char* newPath) {
  if (oldPath == nullptr || newPath == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return static_cast<int32_t>(hostResult(host::dio::rename(oldPath, newPath)));
}

bool LocalFile::Exists(const char* path) {
  struct stat st;
  // Other kinds of entry, such as devices and sockets, count as not existing here.
  return statPath(path, &st) && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

bool LocalFile::IsFile(const char* path) {
  struct stat st;
  return statPath(path, &st) && S_ISREG(st.st_mode);
}

bool LocalFile::IsDirectory(const char* path) {
  struct stat st;
  return statPath(path, &st) && S_ISDIR(st.st_mode);
}

int32_t LocalFile::SetThreadDefaultPriority(int32_t) { return result::kFileNotSupported; }

}  // namespace kiv
