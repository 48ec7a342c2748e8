#include "kiv/dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "host/durable_io.h"
#include "host/path.h"
#include "host_call.h"
#include "kiv/result.h"

namespace kiv {
namespace {

int32_t entryType(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return DirEnt::kDirectory;
    case DT_REG:
      return DirEnt::kFile;
    case DT_LNK:
      return DirEnt::kSymbolicLink;
    default:
      return DirEnt::kOther;
  }
}

bool isDots(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

constexpr int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

// Removal of a whole tree with an explicit stack of open directories, so that the depth
// of a tree never grows the call stack. Every entry is examined, opened and removed
// relative to its parent's open directory and symbolic links are never followed: the
// walk cannot leave the tree, even when an entry is replaced while it runs.
class RemoveRecursive {
 public:
  static int32_t Do(const char* path);

 private:
  class DirStack {
   public:
    struct Elem {
      DIR* dir;
      std::string name;
    };

    ~DirStack() { Clear(); }
    bool Empty() const { return elems_.empty(); }
    size_t Size() const { return elems_.size(); }
    Elem& Top() { return elems_.back(); }
    int ParentFd() const { return dirfd(elems_[elems_.size() - 2].dir); }
    const std::string& CurrentPath() const { return currentPath_; }

    // Opens the directory (the root by its system path, any other element relative to
    // the top) and pushes it; false when it cannot be opened.
    bool Push(const std::string& name) {
      int fd = elems_.empty() ? open(host::map(name).c_str(), kOpenDirFlags)
                              : openat(dirfd(Top().dir), name.c_str(), kOpenDirFlags);
      DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
      if (dir == nullptr) {
        if (fd >= 0) close(fd);
        return false;
      }
      elems_.push_back(Elem{dir, name});
      ResetCurrentPath();
      return true;
    }
    // Pops the top element; its directory was closed by the caller.
    void Pop() {
      elems_.pop_back();
      ResetCurrentPath();
    }
    void Clear() {
      for (Elem& e : elems_) closedir(e.dir);
      elems_.clear();
      ResetCurrentPath();
    }

   private:
    void ResetCurrentPath() {
      currentPath_.clear();
      for (size_t i = 0; i < elems_.size(); ++i) {
        if (i != 0) currentPath_ += '/';
        currentPath_ += elems_[i].name;
      }
    }

    std::vector<Elem> elems_;
    std::string currentPath_;
  };

  // Removes the directory on top of the stack after its last entry; its stream is closed
  // first. A directory that can no longer be examined counts as removed.
  static int32_t RemoveTop(DirStack& stack);
};

int32_t RemoveRecursive::RemoveTop(DirStack& stack) {
  DirStack::Elem top = stack.Top();
  int rc;
  struct stat st;
  if (stack.Size() == 1) {
    closedir(top.dir);
    std::string mapped = host::map(top.name);
    rc = lstat(mapped.c_str(), &st) != 0 ? 0 : rmdir(mapped.c_str());
  } else {
    int parent = stack.ParentFd();
    closedir(top.dir);
    rc = fstatat(parent, top.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ? 0
                                                                          : unlinkat(parent, top.name.c_str(), AT_REMOVEDIR);
  }
  stack.Pop();
  return rc;
}

int32_t RemoveRecursive::Do(const char* path) {
  struct stat st;
  if (lstat(host::map(path).c_str(), &st) != 0) return 0;
  // A root that is no directory (a symbolic link included) is removed as it is.
  if (!S_ISDIR(st.st_mode)) return Dir::Remove(path);

  DirStack stack;
  if (!stack.Push(path)) return result::kDirCannotOpen;
  while (!stack.Empty()) {
    DIR* dir = stack.Top().dir;
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) {
      int32_t rc = RemoveTop(stack);
      if (rc < 0) return rc;  // the stack's destructor closes what is still open
      continue;
    }
    if (isDots(entry->d_name)) continue;
    std::string name(entry->d_name);
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!stack.Push(name)) return result::kDirCannotOpen;
    } else if (unlinkat(dirfd(dir), name.c_str(), 0) < 0) {
      return -1;
    }
  }
  return 0;
}

Dir::Dir() = default;
Dir::~Dir() = default;

int32_t Dir::Open(const char* path) {
  if (path == nullptr) return result::kDirCannotOpen;
  DIR* dir = opendir(host::map(path).c_str());
  if (dir == nullptr) return result::kDirCannotOpen;
  if (dir_ != nullptr) closedir(dir_);
  dir_ = dir;
  return 0;
}

int32_t Dir::Read(DirEnt* entry) {
  if (entry == nullptr || dir_ == nullptr) return result::kDirCannotOpen;
  struct dirent* e = readdir(dir_);
  if (e == nullptr) return result::kDirNoMoreEntry;
  entry->type = entryType(e->d_type);
  entry->name = e->d_name;
  return 0;
}

void Dir::Close() {
  if (dir_ != nullptr) {
    closedir(dir_);
    dir_ = nullptr;
  }
}

int32_t Dir::Create(const char* path, uint32_t mode) {
  return static_cast<int32_t>(hostResult(host::dio::mkdir(path, static_cast<int>(mode & 0xffff))));
}

int32_t Dir::Create(const char* path) { return Create(path, 0700); }

int32_t Dir::CreateRecursive(const char* path, uint32_t mode) {
  if (path == nullptr || path[0] == '\0') return Create(path, mode);
  std::string prefix;
  for (size_t i = 1; path[i] != '\0'; ++i) {
    if (path[i] == '/') {
      prefix.assign(path, i);
      Create(prefix.c_str(), mode);
    }
  }
  return Create(path, mode);
}

int32_t Dir::CreateRecursive(const char* path) { return CreateRecursive(path, 0700); }

int32_t Dir::Remove(const char* path) {
  if (path == nullptr) return result::kDirCannotOpen;
  struct stat st;
  if (lstat(host::map(path).c_str(), &st) != 0) return 0;
  return static_cast<int32_t>(hostResult(host::dio::remove(path)));
}

bool Dir::IsExist(const char* path) {
  struct stat st;
  return path != nullptr && stat(host::map(path).c_str(), &st) == 0;
}

bool Dir::IsDirectory(const char* path) {
  struct stat st;
  return path != nullptr && stat(host::map(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int32_t Dir::RemoveRecursive(const char* path) {
  if (path == nullptr) return result::kDirCannotOpen;
  return kiv::RemoveRecursive::Do(path);
}

}  // namespace kiv
