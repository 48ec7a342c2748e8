/*
 * Builds the path strings for a task's own files and for the application, patch and trovex
 * folders. Apart from GetUpdateTemporaryPath, which returns its string, the YraTaskPathUtil
 * methods return 0 or an error code and hand the path back through an out parameter. Longer paths
 * are put together in CombinePath, whose last step is YraUT::normalize, so its result becomes
 * theirs. A name that must stay directly below a folder is checked with isComponent before it is
 * joined.
 */
#include "yra/yra_task_path.h"

#include <cstdio>

#include "yra/yra_buffer.h"
#include "yra/yra_errors.h"
#include "yra/yra_task.h"
#include "yra/yra_ut.h"

namespace yra {

namespace {

// True for an empty string too, since the search then finds nothing; CombinePath relies on this to
// refuse empty parts.
bool onlySeparators(const yrastring& s) { return s.find_first_not_of('/') == yrastring::npos; }

// One path component: not empty, no "/" and no NUL (the system call would stop there),
// not "." or "..".
bool isComponent(const yrastring& s) {
  return !s.empty() && s.find('/') == yrastring::npos && s.find('\0') == yrastring::npos && s != "." && s != "..";
}

// The name is checked first, so "a/b" or ".." gives kInvalidArgument and leaves out untouched.
int32_t joinUnder(const char* root, const yrastring& name, yrastring& out) {
  if (!isComponent(name)) return result::kInvalidArgument;
  return YraTaskPathUtil::CombinePath(root, name, out);
}

// The task's folder under one of the engine's folder roots.
int32_t taskFolder(const char* root, int32_t taskId, yrastring& out) {
  char folder[64];
  const int n = formatTaskFolder(folder, sizeof(folder), root, taskId);
  // snprintf returns the length it wanted to write, without the terminator, so 63 still fits and
  // 64 or more means the path was cut off.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(folder)) {
    std::printf("Supplied buffer is too small.\n");
    return result::kInternal;
  }
  out = folder;
  return YraUT::normalize(out);
}

}  // namespace

// The id is printed as unsigned with eight hex digits: root "/r" and id 26 give "/r/0000001a", and
// id -1 gives "/r/ffffffff". The caller must compare the result with size to notice a cut path.
int formatTaskFolder(char* out, size_t size, const char* root, int32_t taskId) {
  return std::snprintf(out, size, "%s/%08x", root, static_cast<unsigned>(taskId));
}

// The dot is part of the result: "a.tar.gz" gives ".gz". No dot gives an empty string and still
// returns 0.
int32_t YraTaskPathUtil::GetExtension(const yrastring& path, yrastring& out) {
  const size_t dot = path.rfind('.');
  out = dot == yrastring::npos ? yrastring() : path.substr(dot);
  return 0;
}

// A path that ends in "/" gives an empty name; one without "/" is returned whole.
int32_t YraTaskPathUtil::GetFileName(const yrastring& path, yrastring& out) {
  const size_t slash = path.rfind('/');
  out = slash == yrastring::npos ? path : path.substr(slash + 1);
  return 0;
}

// The folder is cut off first, so a dot in a folder name does not count: "/a.b/c.d.e" gives "c.d".
int32_t YraTaskPathUtil::GetFileNameWithoutExtension(const yrastring& path, yrastring& out) {
  yrastring name;
  GetFileName(path, name);
  const size_t dot = name.rfind('.');
  if (dot != yrastring::npos) name.erase(dot);
  out.swap(name);
  return 0;
}

// The new extension must bring its own dot: "a.bin" with ".tbm" gives "a.tbm". A path without a
// dot is refused, not extended.
int32_t YraTaskPathUtil::ChangeExtension(const yrastring& path, const yrastring& extension, yrastring& out) {
  const size_t dot = path.rfind('.');
  if (path.empty() || dot == yrastring::npos) return result::kInvalidArgument;
  out = path.substr(0, dot) + extension;
  return YraUT::normalize(out);
}

// Exactly one "/" is put at the joint: "/a//" and "//b" give "/a/b" before normalizing. A part
// that is empty or only slashes is refused, so "/" alone cannot be the first part.
int32_t YraTaskPathUtil::CombinePath(const yrastring& first, const yrastring& second, yrastring& out) {
  if (onlySeparators(first) || onlySeparators(second)) return result::kInvalidArgument;
  const size_t end = first.find_last_not_of('/');
  const size_t start = second.find_first_not_of('/');
  // Built in a local string, so out may be the same object as first or second.
  yrastring joined = first.substr(0, end + 1);
  joined.push_back('/');
  joined.append(second, start, yrastring::npos);
  out.swap(joined);
  return YraUT::normalize(out);
}

int32_t YraTaskPathUtil::GetFullPath(int32_t taskId, const yrastring& name, yrastring& out) {
  if (!isComponent(name)) return result::kInvalidArgument;
  yrastring folder;
  const int32_t r = GetTaskWorkDirectoryName(taskId, folder);
  if (r != 0) return r;
  return CombinePath(folder, name, out);
}

// A path ending in "/" has an empty name, which CombinePath refuses.
int32_t YraTaskPathUtil::ChangeDirectoryName(const yrastring& path, const yrastring& folder, yrastring& out) {
  yrastring name;
  GetFileName(path, name);
  // "/x/.." names no file; combined it would climb out of the new folder.
  if (name == "." || name == "..") return result::kInvalidArgument;
  return CombinePath(folder, name, out);
}

// The source is kept in the name: "a.pkg" becomes "a.pkg.net.temp" for a network source and
// "a.pkg.bd.temp" for any other.
yrastring YraTaskPathUtil::GetUpdateTemporaryPath(const yrastring& final, int32_t sourceType) {
  return final + (sourceType == static_cast<int32_t>(task_param::kSourceNetwork) ? ".net" : ".bd") + ".temp";
}

int32_t YraTaskPathUtil::GetBackupPath(const yrastring& path, yrastring& out) {
  out = path + ".backup";
  return YraUT::normalize(out);
}

int32_t YraTaskPathUtil::GetTaskWorkDirectoryName(int32_t taskId, yrastring& out) {
  return taskFolder(kYraTaskFolderRoot, taskId, out);
}

int32_t YraTaskPathUtil::GetTaskTrashDirectoryName(int32_t taskId, yrastring& out) {
  return taskFolder(kYraTrashFolderRoot, taskId, out);
}

// Numbers start at 1, and the first file carries no number: 1 gives "pfs.tbm", 2 gives "pfs2.tbm",
// 0 is refused.
int32_t YraTaskPathUtil::GetPfsBitmapFileName(uint32_t number, yrastring& out) {
  if (number == 0) return result::kInvalidArgument;
  if (number == 1) {
    out = "pfs.tbm";
    return 0;
  }
  YraBuffer buffer;
  const int32_t r = buffer.format("pfs%u.tbm", number);
  if (r < 0) return r;
  out = buffer.c_str();
  return 0;
}

int32_t YraTaskPathUtil::ChangeExtensionForTrovexBitmap(const yrastring& path, yrastring& out) {
  return ChangeExtension(path, ".tbm", out);
}

int32_t YraTaskPathUtil::GetPreInstalledAppDirectoryName(const yrastring& name, yrastring& out) {
  return joinUnder("/preinst2/app", name, out);
}

int32_t YraTaskPathUtil::GetAppDirectoryName(const yrastring& name, yrastring& out) {
  return joinUnder("/user/app", name, out);
}

int32_t YraTaskPathUtil::GetPatchDirectoryName(const yrastring& name, yrastring& out) {
  return joinUnder("/user/patch", name, out);
}

int32_t YraTaskPathUtil::GetTrovexDirectoryName(const yrastring& name, yrastring& out) {
  return joinUnder("/system_data/trovex", name, out);
}

int32_t YraTaskPathUtil::GetAppDirectoryNameOnDisc(const yrastring& name, yrastring& out) {
  return joinUnder("/mnt/disc/app", name, out);
}

int32_t YraTaskWorkDirectory::getDeleteFlagFilePath(int32_t taskId, yrastring& out) {
  return YraTaskPathUtil::GetFullPath(taskId, kYraDeleteFlagName, out);
}

}  // namespace yra
