// Directory helper of the framework: an enumerator over one open directory, and static
// helpers that create directories (one level or a whole path), remove a file or an empty
// directory, test paths and remove whole trees. Paths are the system's paths (mapped
// below the host root).
#pragma once

#include <dirent.h>

#include <cstdint>
#include <string>

namespace kiv {

struct DirEnt {
  enum Type : int32_t { kDirectory = 0, kFile = 1, kSymbolicLink = 2, kOther = 3 };
  int32_t type = kOther;
  std::string name;
};

class Dir {
 public:
  Dir();
  // Does not close the stream: the owner calls Close.
  ~Dir();
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  // 0, or kiv::result::kDirCannotOpen (the object stays as it was).
  int32_t Open(const char* path);
  // Fills the next entry ("." and ".." included) and returns 0; kDirCannotOpen for a null
  // entry or a closed object; kDirNoMoreEntry after the last entry.
  int32_t Read(DirEnt* entry);
  void Close();

  // The system call's result (0 or -1). The low 16 bits of mode are used; default 0700.
  static int32_t Create(const char* path, uint32_t mode);
  static int32_t Create(const char* path);
  // Creates every prefix ending before a "/" (results ignored), then the whole path and
  // returns that result: a path ending in "/" gives -1.
  static int32_t CreateRecursive(const char* path, uint32_t mode);
  static int32_t CreateRecursive(const char* path);
  // kDirCannotOpen for null; 0 when the path does not exist; else removes the file or
  // empty directory (0 or -1).
  static int32_t Remove(const char* path);
  static bool IsExist(const char* path);
  static bool IsDirectory(const char* path);
  // 0 when the path does not exist; otherwise removes the whole tree, never leaving it
  // through a symbolic link (a link is removed as an entry of its own).
  static int32_t RemoveRecursive(const char* path);

 private:
  DIR* dir_ = nullptr;
};

}  // namespace kiv
