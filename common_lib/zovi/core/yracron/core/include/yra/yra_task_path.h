// Names and paths of the engine's task folders, trash, package files, chunk bitmaps and
// install roots. Pure text operations: nothing here touches the file system. Results
// are 0, 0x80990004 (refused input, out untouched), 0x80990008 (task id not
// formattable) or -1 (a ".." climbed above the root; out emptied).
#pragma once

#include <cstddef>
#include <cstdint>

#include "yra/yra_heap.h"

namespace yra {

inline constexpr const char* kYraTaskFolderRoot = "/user/zovi/task";
inline constexpr const char* kYraTrashFolderRoot = "/user/zovi/trash";
inline constexpr const char* kYraDeleteFlagName = "delete";
// The length of a task folder's path below kYraTaskFolderRoot ("/user/zovi/task/0000001a").
inline constexpr uint32_t kYraTaskFolderLength = 24;

// The folder of a task below a folder root: the root, "/" and the id as eight lower-case
// hexadecimal digits (a negative id as its two's complement). The one place that spells
// a task folder's name. As snprintf: written cut to size - 1 characters and terminated
// (size 0 writes nothing); the length of the whole path, or negative.
int formatTaskFolder(char* out, size_t size, const char* root, int32_t taskId);

class YraTaskPathUtil {
 public:
  // From the last "." anywhere in the path to the end; empty when there is none.
  static int32_t GetExtension(const yrastring& path, yrastring& out);
  // The text after the last "/" (the whole path when there is none).
  static int32_t GetFileName(const yrastring& path, yrastring& out);
  static int32_t GetFileNameWithoutExtension(const yrastring& path, yrastring& out);
  // The path up to its last "." followed by the extension as given, normalised.
  static int32_t ChangeExtension(const yrastring& path, const yrastring& extension, yrastring& out);
  // first + "/" + second, normalised; an empty or separator-only part is refused.
  static int32_t CombinePath(const yrastring& first, const yrastring& second, yrastring& out);
  // A file of a task folder; the name must be one path component.
  static int32_t GetFullPath(int32_t taskId, const yrastring& name, yrastring& out);
  // The path's file name under another folder; the file name must be one component.
  static int32_t ChangeDirectoryName(const yrastring& path, const yrastring& folder, yrastring& out);
  static int32_t GetBackupPath(const yrastring& path, yrastring& out);
  static int32_t GetTaskWorkDirectoryName(int32_t taskId, yrastring& out);
  static int32_t GetTaskTrashDirectoryName(int32_t taskId, yrastring& out);
  // 1: "pfs.tbm"; n > 1: "pfs<n>.tbm"; 0 is refused.
  static int32_t GetPfsBitmapFileName(uint32_t number, yrastring& out);
  static int32_t ChangeExtensionForTrovexBitmap(const yrastring& path, yrastring& out);
  // Folders of a title or package below the install roots; the name must be one
  // path component, so the result always lies below its root.
  static int32_t GetPreInstalledAppDirectoryName(const yrastring& name, yrastring& out);
  static int32_t GetAppDirectoryName(const yrastring& name, yrastring& out);
  static int32_t GetPatchDirectoryName(const yrastring& name, yrastring& out);
  static int32_t GetTrovexDirectoryName(const yrastring& name, yrastring& out);
  static int32_t GetAppDirectoryNameOnDisc(const yrastring& name, yrastring& out);
  static yrastring GetAppPkgFileName() { return "app.pkg"; }
  static yrastring GetGameAcPkgFileName() { return "ac.pkg"; }
  static yrastring GetGamePatchPkgFileName() { return "patch.pkg"; }
  static yrastring GetTrovexBdCopyBitmapFileName() { return "bdcopy.tbm"; }
  // The file a system-update item is transferred into before it takes its final name:
  // the final path with ".net" (a network source) or ".bd", then ".temp". The
  // registration sizes it and the download writes and renames it.
  static yrastring GetUpdateTemporaryPath(const yrastring& final, int32_t sourceType);
};

class YraTaskWorkDirectory {
 public:
  // The task folder's "delete" flag file.
  static int32_t getDeleteFlagFilePath(int32_t taskId, yrastring& out);
};

}  // namespace yra
