/*
 * Wraps the host layer's file calls in a descriptor-owning file object, a closer for shared files
 * and streams, and path helpers that copy, move, create, remove and measure. Failures surface in
 * three ways: as a platform code made from the host's negative error number, as a general code
 * after an error line with the details, or as a bare -1. The path helpers build on the file object
 * and on each other, and the tree and transfer helpers stop at the first entry that fails.
 */
#include "yra/yra_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/durable_io.h"
#include "kiv/dir.h"
#include "kiv/local_file.h"
#include "kiv/result.h"
#include "platform/kernel.h"
#include "yra/yra_buffer.h"
#include "yra/yra_errors.h"
#include "yra/yra_ut.h"
#include "yraBase/host_code.h"

namespace yra {
namespace {

// A path that cannot be examined counts as not being of the kind, so false does not prove that
// nothing is there.
bool statKind(const char* path, mode_t kind) {
  if (path == nullptr) return false;
  struct stat st;
  return host::dio::stat(path, &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

std::string join(const char* dir, const std::string& name) {
  std::string p(dir);
  p.push_back('/');
  p.append(name);
  return p;
}

// The platform code goes only to the error line; callers see kInternal whatever the cause.
int32_t unlinkLogged(const char* path) {
  int rc = host::dio::unlink(path);
  if (rc != 0) {
    yraErrorLine(kYraFileModule, 624, "%x\n", static_cast<unsigned>(hostCode32(rc)));
    return result::kInternal;
  }
  return 0;
}

int32_t removeDirectory(const char* path) { return host::dio::rmdir(path) == 0 ? 0 : -1; }

// The next entry other than "." and ".."; kDirNoMoreEntry after the last.
int32_t nextEntry(kiv::Dir& dir, kiv::DirEnt* ent) {
  for (;;) {
    int32_t rc = dir.Read(ent);
    // The result is tested before the name, because ent holds no new entry after the end or an
    // error.
    if (rc != 0 || (ent->name != "." && ent->name != "..")) return rc;
  }
}

// The first entry of a directory other than "." and ".." (found = false at the end).
int32_t firstEntry(const char* path, std::string* name, bool* found) {
  kiv::Dir dir;
  int32_t rc = dir.Open(path);
  if (rc != 0) return rc;
  kiv::DirEnt ent;
  rc = nextEntry(dir, &ent);
  // Closed before returning, so the caller can remove the entry with no listing open on its
  // directory.
  dir.Close();
  *found = rc == 0;
  if (rc == 0) *name = ent.name;
  // Reaching the end is a normal outcome here and is told apart by found being false.
  return rc == kiv::result::kDirNoMoreEntry ? 0 : rc;
}

// Handles only the regular files directly inside source; entries of other types are skipped and
// there is no descent. A move ends by removing source, which works only once nothing is left in
// it.
int32_t transferFiles(const char* source, const char* destination, bool flag, bool move) {
  if (!YraFileUT::IsDirectoryExists(source)) return result::kNotADirectory;
  int32_t rc = YraFileUT::createDir(destination, kYraDirMode, true);
  if (rc != 0 && !(rc == result::kKivDirExists && flag)) return rc;
  kiv::Dir dir;
  rc = dir.Open(source);
  if (rc != 0) return rc;
  kiv::DirEnt ent;
  while (nextEntry(dir, &ent) == 0) {
    if (ent.type != kiv::DirEnt::kFile) continue;
    const std::string from = join(source, ent.name);
    const std::string to = join(destination, ent.name);
    rc = move ? hostCode32(host::dio::rename(from.c_str(), to.c_str())) : YraFileUT::copy(from.c_str(), to.c_str(), false);
    // Files already transferred stay at the destination when a later one fails.
    if (rc != 0) {
      dir.Close();
      return rc;
    }
  }
  dir.Close();
  return move ? removeDirectory(source) : 0;
}

}  // namespace

YraFileCloser::~YraFileCloser() {
  // Closing explicitly, rather than waiting for the last shared pointer to go, records the result
  // in error_. Other holders of the same file will find it closed.
  if (file_.Get() != nullptr) error_ = file_->Close();
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  file_ = kiv::common::SharedPtr<kiv::File>();
}

void YraFileCloser::set(const kiv::common::SharedPtr<kiv::File>& file) {
  if (file.Get() != file_.Get()) file_ = file;
}

YraFileEx::~YraFileEx() { Close(); }

int32_t YraFileEx::Close() {
  if (fd_ < 0) return 0;
  const int fd = fd_;
  // Cleared before the close, so a descriptor is given back once even if closing fails, and a
  // second Close() returns 0.
  fd_ = -1;
  return hostCode32(host::dio::close(fd));
}

// Any earlier file is closed first, so a failed open leaves the object without a file. A host
// result of -2 is returned as 0x80020002.
int32_t YraFileEx::Open(const char* path, int flags, int mode) {
  Close();
  int fd = host::dio::open(path, flags, mode);
  if (fd < 0) return hostCode32(fd);
  fd_ = fd;
  return 0;
}

// Folds every open failure into one code, for callers that need not know the cause.
int32_t YraFileEx::OpenRefusable(const char* path, int flags, int mode) {
  return Open(path, flags, mode) == 0 ? 0 : result::kOsRefused;
}

int32_t YraFileEx::Create(const char* path) { return Open(path, O_WRONLY | O_CREAT | O_TRUNC, kYraFileMode); }

// Neither creates nor truncates: a missing file is an error, and present contents stay until they
// are overwritten.
int32_t YraFileEx::OpenExisting(const char* path) {
  if (path == nullptr || path[0] == '\0') return result::kInvalidArgument;
  return Open(path, O_WRONLY);
}

int32_t YraFileEx::Read(void* buffer, uint64_t size, uint64_t* count) {
  if (fd_ < 0) return result::kFileNotOpen;
  // The host call takes a 32-bit size, so larger amounts must be split by the caller. One call may
  // return fewer bytes than asked, and a count of 0 means the end of the file.
  int64_t n = host::dio::read(fd_, buffer, static_cast<uint32_t>(size));
  if (n < 0) return hostCode32(n);
  if (count != nullptr) *count = static_cast<uint64_t>(n);
  return 0;
}

// Reads on until size bytes have arrived, asking for at most 1 MiB at a time. A size of 3,000,000
// asks for 1,048,576 twice and then 902,848 if each read is full. If the file ends early the
// result is kFileReadShort, and text keeps its full length with zeros in the unread part.
int32_t YraFileEx::ReadExactly(uint64_t size, std::string& text) {
  text.assign(size, '\0');
  uint64_t done = 0;
  while (done < size) {
    uint64_t got = 0;
    const int32_t rc = Read(text.data() + done, std::min<uint64_t>(size - done, 1u << 20), &got);
    if (rc < 0) return rc;
    if (got == 0) return result::kFileReadShort;
    done += got;
  }
  return 0;
}

int32_t YraFileEx::Write(const void* buffer, uint64_t size, uint64_t* count) {
  if (fd_ < 0) return result::kFileNotOpen;
  int64_t n = host::dio::write(fd_, buffer, static_cast<uint32_t>(size));
  if (n < 0) return hostCode32(n);
  if (count != nullptr) *count = static_cast<uint64_t>(n);
  return 0;
}

// Makes a single attempt: a short count is reported as an error and the rest is not retried.
int32_t YraFileEx::WriteBlock(const void* buffer, uint64_t size) {
  uint64_t count = 0;
  const int32_t rc = Write(buffer, size, &count);
  if (rc != 0) return rc;
  return count < size ? result::kStreamShortWrite : 0;
}

// Returns the new offset or a negative code in 64 bits. The three wrappers below reduce success to
// 0, because an offset past 2 GiB would not fit their 32-bit result.
int64_t YraFileEx::Seek(int64_t offset, int whence) {
  if (fd_ < 0) return result::kFileNotOpen;
  return hostCode(host::dio::lseek(fd_, offset, whence));
}

int32_t YraFileEx::SeekSet(int64_t offset) {
  int64_t pos = Seek(offset, SEEK_SET);
  return pos < 0 ? static_cast<int32_t>(pos) : 0;
}

int32_t YraFileEx::SeekCur(int64_t offset) {
  int64_t pos = Seek(offset, SEEK_CUR);
  return pos < 0 ? static_cast<int32_t>(pos) : 0;
}

int32_t YraFileEx::SeekEnd(int64_t offset) {
  int64_t pos = Seek(offset, SEEK_END);
  return pos < 0 ? static_cast<int32_t>(pos) : 0;
}

int32_t YraFileEx::Sync() {
  if (fd_ < 0) return result::kFileNotOpen;
  return hostCode32(host::dio::fsync(fd_));
}

// Unlike Sync(), this may leave out metadata that is not needed to read the data back.
int32_t YraFileEx::DataSync() {
  if (fd_ < 0) return result::kFileNotOpen;
  return hostCode32(host::dio::fdatasync(fd_));
}

int32_t YraFileEx::Truncate(uint64_t length) {
  if (fd_ < 0) return result::kFileNotOpen;
  return hostCode32(host::dio::ftruncate(fd_, static_cast<int64_t>(length)));
}

// Taken from the file's status, so the current offset does not move.
int64_t YraFileEx::Size() {
  if (fd_ < 0) return result::kFileNotOpen;
  struct stat st;
  int rc = host::dio::fstat(fd_, &st);
  if (rc != 0) return hostCode(rc);
  return static_cast<int64_t>(st.st_size);
}

// Setting the length is one system call here; there is nothing to interrupt.
int32_t YraFileEx::UfsTruncate(uint64_t length) { return Truncate(length); }
int32_t YraFileEx::UfsCancelTruncate() { return 0; }

// The size is read once at the start and the loop runs until that many bytes are written. A source
// that ends sooner gives -1.
int32_t YraFileUT::copy(const char* source, const char* destination, bool) {
  if (source == nullptr || destination == nullptr) return result::kInvalidArgument;
  // An empty source, or one whose size cannot be read, copies nothing and is no failure.
  int64_t length = kiv::LocalFile::GetFileSize(source);
  if (length <= 0) return 0;
  uint64_t size = static_cast<uint64_t>(length);
  // The framework's opens: a refused one is -1.
  YraFileEx in;
  int32_t rc = in.OpenRefusable(source, O_RDONLY);
  if (rc != 0) return rc;
  YraFileEx out;
  // Opened only after the source, since O_TRUNC would otherwise empty an existing destination even
  // when the source is refused.
  rc = out.OpenRefusable(destination, O_WRONLY | O_CREAT | O_TRUNC, kYraFileMode);
  if (rc != 0) return rc;
  YraBuffer block;
  if (block.resize(kYraCopyBlock) != 0) return result::kNoMemory;
  uint64_t written = 0;
  int32_t outcome = 0;
  while (written < size) {
    uint64_t got = 0;
    if (in.Read(block.data(), kYraCopyBlock, &got) != 0 || got == 0) {
      outcome = -1;
      break;
    }
    uint64_t put = 0;
    if (out.Write(block.data(), got, &put) != 0 || put != got) {
      outcome = -1;
      break;
    }
    written += put;
  }
  in.Close();
  out.Close();
  // A copy that breaks off after at least one complete block is not left under the destination
  // name.
  if (outcome != 0 && written != 0) host::dio::unlink(destination);
  return outcome;
}

int32_t YraFileUT::rename(const char* from, const char* to) { return hostCode32(host::dio::rename(from, to)); }

// Differs from rename() in rejecting null paths and in logging the platform code while returning
// kInternal.
int32_t YraFileUT::Move(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return result::kInvalidArgument;
  int rc = host::dio::rename(from, to);
  if (rc != 0) {
    yraErrorLine(kYraFileModule, 660, "%x\n", static_cast<unsigned>(hostCode32(rc)));
    return result::kInternal;
  }
  return 0;
}

int32_t YraFileUT::remove(const char* path) {
  if (path == nullptr) return result::kInvalidArgument;
  return unlinkLogged(path);
}

int32_t YraFileUT::DeleteFile(const char* path) { return remove(path); }

int32_t YraFileUT::removeDir(const char* path) { return removeDirUfs(path); }

int32_t YraFileUT::removeDirUfs(const char* path) {
  if (path == nullptr) return result::kInvalidArgument;
  // Anything that is not a directory is unlinked, which is where the recursion ends.
  if (!statKind(path, S_IFDIR)) return unlinkLogged(path);
  // The directory is read again after every removal, so no listing is walked while
  // its directory changes.
  for (;;) {
    // For a directory holding x and y, the first pass removes one, the second the other, and the
    // third finds nothing and removes the directory itself. Any failure leaves the loop, so an
    // entry that cannot be removed is not tried forever.
    std::string name;
    bool found = false;
    int32_t rc = firstEntry(path, &name, &found);
    if (rc != 0) return rc;
    if (!found) return removeDirectory(path);
    rc = removeDirUfs(join(path, name).c_str());
    if (rc != 0) return rc;
  }
}

int32_t YraFileUT::removeDirExfat(const char* path) {
  if (path == nullptr) return result::kInvalidArgument;
  if (!statKind(path, S_IFDIR)) return unlinkLogged(path);
  kiv::Dir dir;
  int32_t rc = dir.Open(path);
  if (rc != 0) return rc;
  kiv::DirEnt ent;
  // Unlike removeDirUfs(), this keeps one listing open while its entries are removed, so each
  // level of the tree holds a directory open during the recursion.
  while ((rc = nextEntry(dir, &ent)) == 0) {
    rc = removeDirExfat(join(path, ent.name).c_str());
    if (rc != 0) break;
  }
  dir.Close();
  // Only the end of the listing shows that every entry was removed; any other code comes from a
  // failed read or a failed child and is passed on with the directory kept.
  return rc == kiv::result::kDirNoMoreEntry ? removeDirectory(path) : rc;
}

bool YraFileUT::IsDirectoryExists(const char* path) { return statKind(path, S_IFDIR); }

bool YraFileUT::IsFileExists(const char* path) { return statKind(path, S_IFREG); }

// out is written only on success, and a path that is not a regular file is refused.
int32_t YraFileUT::GetFileLength(const char* path, uint64_t& out) {
  if (path == nullptr) return result::kInvalidArgument;
  struct stat st;
  if (host::dio::stat(path, &st) != 0) {
    yraErrorLine(kYraFileModule, 639, "\n");
    return result::kInternal;
  }
  if (!S_ISREG(st.st_mode)) return result::kInvalidArgument;
  out = static_cast<uint64_t>(st.st_size);
  return 0;
}

// Gives the number of bytes before the first hole. A file of 1,048,576 bytes whose first hole
// starts at 65,536 gives 65,536; without holes it gives the full size, because the end of the file
// counts as a hole.
int32_t YraFileUT::GetDataLength(const char* path, uint64_t& out) {
  if (path == nullptr) return result::kInvalidArgument;
  const int fd = host::dio::open(path, O_RDONLY, 0);
  if (fd < 0) return hostCode32(fd);
  struct stat st;
  // From here rc carries either a negative code or the offset found, hence 64 bits.
  int64_t rc = hostCode(host::dio::fstat(fd, &st));
  if (rc == 0 && !S_ISREG(st.st_mode)) rc = result::kInvalidArgument;
  // An empty file has no offset 0 to look from.
  if (rc == 0) rc = st.st_size == 0 ? 0 : hostCode(host::dio::lseek(fd, 0, SEEK_HOLE));
  // Closed before rc is examined, so the error paths release the descriptor too.
  host::dio::close(fd);
  if (rc < 0) return static_cast<int32_t>(rc);
  out = static_cast<uint64_t>(rc);
  return 0;
}

int32_t YraFileUT::CreateFile(const char* path) {
  if (path == nullptr) return result::kInvalidArgument;
  // O_EXCL makes an existing file an error, so its contents are never truncated here.
  int fd = host::dio::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL, kYraFileMode);
  if (fd < 0) {
    yraErrorLine(kYraFileModule, 602, "%x\n", static_cast<unsigned>(hostCode32(fd)));
    return result::kInternal;
  }
  int rc = host::dio::close(fd);
  if (rc != 0) {
    yraErrorLine(kYraFileModule, 608, "%x\n", static_cast<unsigned>(hostCode32(rc)));
    return result::kInternal;
  }
  return 0;
}

int32_t YraFileUT::CreateDirectory(const char* path) {
  if (path == nullptr || path[0] != '/') return result::kInvalidArgument;
  if (IsDirectoryExists(path)) return 0;
  const std::string p(path);
  // For "/a/b/c" this makes "/a" and "/a/b" where missing, and the call after the loop makes the
  // full path. The search starts at 1 to pass over the root slash.
  for (size_t i = p.find('/', 1); i != std::string::npos; i = p.find('/', i + 1)) {
    const std::string prefix = p.substr(0, i);
    if (IsDirectoryExists(prefix.c_str())) continue;
    if (host::dio::mkdir(prefix.c_str(), kYraDirMode) != 0) {
      yraErrorLine(kYraFileModule, 565, "%s\n", prefix.c_str());
      return result::kInternal;
    }
  }
  if (host::dio::mkdir(path, kYraDirMode) != 0) {
    yraErrorLine(kYraFileModule, 572, "%s\n", path);
    return result::kInternal;
  }
  return 0;
}

int32_t YraFileUT::createDir(const char* path, int mode, bool recursive) {
  if (path == nullptr || path[0] == '\0') return result::kInvalidArgument;
  if (recursive) {
    const std::string p(path);
    for (size_t i = p.find('/', 1); i != std::string::npos; i = p.find('/', i + 1)) {
      // The result is ignored because parents often exist already. If one is really missing, the
      // last mkdir fails and reports it.
      host::dio::mkdir(p.substr(0, i).c_str(), mode);
    }
  }
  // An existing path gives -1 here, whereas CreateDirectory() returns 0 for an existing directory.
  return host::dio::mkdir(path, mode) == 0 ? 0 : -1;
}

int32_t YraFileUT::copyFiles(const char* source, const char* destination, bool flag) {
  return transferFiles(source, destination, flag, false);
}

int32_t YraFileUT::moveFiles(const char* source, const char* destination, bool flag) {
  return transferFiles(source, destination, flag, true);
}

int32_t YraFileUT::truncate(const char* path, uint64_t length) {
  struct stat st;
  // A path that cannot be examined is first created as an empty file, since truncating by path
  // needs an existing one.
  if (host::dio::stat(path, &st) != 0) {
    YraFileEx f;
    int32_t rc = f.Open(path, O_RDWR | O_CREAT | O_TRUNC, kYraFileMode);
    if (rc != 0) return rc;
    f.Close();
  }
  if (int rc = host::dio::stat(path, &st); rc != 0) return hostCode32(rc);
  return hostCode32(host::dio::truncate(path, static_cast<int64_t>(length)));
}

// Fills the file with written zeros, where truncate() only sets the length. Create() empties the
// file again, so the final length comes from the loop below.
int32_t YraFileUT::truncate2(const char* path, uint64_t length) {
  int32_t rc = truncate(path, length);
  if (rc != 0) return rc;
  YraFileEx f;
  rc = f.Create(path);
  if (rc != 0) return rc;
  YraBuffer block;
  rc = block.resize(kYraPreallocBlock);
  if (rc != 0) return rc;
  // Needed because resize() does not clear the block.
  std::memset(block.data(), 0, kYraPreallocBlock);
  YraTimer timer;
  timer.start();
  uint64_t remaining = length;
  while (remaining != 0) {
    // A length of two and a half blocks takes two full steps and one half step.
    const uint64_t step = remaining < kYraPreallocBlock ? remaining : kYraPreallocBlock;
    uint64_t put = 0;
    rc = f.Write(block.data(), step, &put);
    if (rc != 0) return rc;
    if (put != step) return result::kStreamShortWrite;
    remaining -= step;
  }
  timer.stop();
  std::printf("@@@@@@@@@@@@@ size = %lld, %lld sec\n", static_cast<long long>(length),
              static_cast<long long>(timer.getElapsedSec()));
  return 0;
}

int32_t YraFileUT::getAvailableFreeSpace(uint64_t& out) {
  uint64_t free = 0;
  int rc = host::dio::freeSpace(kYraStoragePath, &free);
  if (rc != 0) return hostCode32(rc);
  // The comparison comes first because the unsigned subtraction would wrap when less than the
  // reserve is free.
  out = free > kYraFreeSpaceReserve ? free - kYraFreeSpaceReserve : 0;
  return 0;
}

int32_t YraFileUT::CheckUserFreeSpace() {
  uint64_t free = 0;
  int rc = host::dio::freeSpace(kYraStoragePath, &free);
  if (rc != 0) return hostCode32(rc);
  // Uses the same strict limit as getAvailableFreeSpace(): free space exactly equal to the reserve
  // counts as none.
  return free > kYraFreeSpaceReserve ? 0 : result::kNoFreeSpace;
}

// Flushes the directory itself, so that entries created or renamed in it survive a crash. This is
// best effort: no failure is reported to the caller.
void YraFileUT::syncDirectory(const char* path) {
  const int fd = host::dio::open(path, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return;
  host::dio::fsync(fd);
  host::dio::close(fd);
}

}  // namespace yra
