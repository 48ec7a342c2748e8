// The task parameter store: one directory per task with two full copies of a keyed
// record file ("d0.pdb", "d1.pdb") and an empty selector file ("f0.pdb": present means
// "d1.pdb" is the active copy). Readers read the active copy; a transaction builds the
// next version in the inactive copy, syncs it and makes it active by one creation or
// deletion of the selector, so a crash leaves the whole old or the whole new version.
//
// Record file: a u32 header (0), then chunks {u32 key, u32 capacity, u32 length,
// capacity bytes of data}, little-endian, no padding. Key 0 marks a dead chunk; the
// first live chunk of a key is its value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "kiv/thread/mutex.h"
#include "yra/yra_buffer.h"
#include "yra/yra_file.h"
#include "yra/yra_heap.h"
#include "yra/yra_primitives.h"
#include "yra/yra_task_path.h"
#include "yra/yra_trovex_todo.h"

namespace yra {

using YraParamKey = uint32_t;
using YraToDoList = yravector<TejTrovexToDo>;
using YraByteVector = yravector<signed char>;

inline constexpr const char* kYraSelectorName = "/f0.pdb";
inline constexpr const char* kYraCopyNames[2] = {"/d0.pdb", "/d1.pdb"};

class YraParamBase {
 public:
  struct ChunkHeader {
    uint32_t key;
    uint32_t capacity;
    uint32_t length;
  };
  static_assert(sizeof(ChunkHeader) == 12);
  static_assert(offsetof(ChunkHeader, capacity) == 4 && offsetof(ChunkHeader, length) == 8);

  static int32_t init();
  static int32_t term();
  static YraRWLock* acquireRWLock(int taskId);
  static void releaseRWLock(int taskId);

  // The store of task taskId in its folder (formatTaskFolder below kYraTaskFolderRoot).
  explicit YraParamBase(int taskId);
  // The store in the directory dir (a system path), locked under taskId (tools, tests).
  YraParamBase(int taskId, const char* dir);
  virtual ~YraParamBase();
  YraParamBase(const YraParamBase&) = delete;
  YraParamBase& operator=(const YraParamBase&) = delete;

  int32_t close();
  // Walks to the key's chunk; on success the position is at its data area. For an absent
  // key, *stop (when given) gets the offset where the walk ended: the file's end, or past
  // it when a damaged capacity reaches beyond the end.
  int32_t seek(YraParamKey key, ChunkHeader& out, int64_t* stop = nullptr) const;
  int32_t read(void* buffer, uint32_t n) const;
  int32_t write(const void* data, uint32_t n);

  // The directory and the file paths of the store.
  const yrastring& directory() const { return dir_; }
  yrastring pathOf(const char* name) const { return dir_ + name; }
  // Whether "d1.pdb" is the active copy (the selector exists).
  bool secondCopyActive() const;

 protected:
  int taskId_;
  int32_t status_;
  mutable YraFileEx file_;
  YraRWLock* lock_;
  yrastring dir_;
};

// Reader of the active copy; holds the task lock shared for its whole life.
class YraParamExtraction : public YraParamBase {
 public:
  explicit YraParamExtraction(int taskId);
  YraParamExtraction(int taskId, const char* dir);
  ~YraParamExtraction() override;

  int32_t open();
  int32_t get(YraParamKey key, void* buffer, uint32_t size);
  int32_t get(YraParamKey key, int32_t& value);
  int32_t get(YraParamKey key, uint32_t& value);
  int32_t get(YraParamKey key, long long& value);
  int32_t get(YraParamKey key, unsigned long long& value);
  int32_t get(YraParamKey key, YraBuffer& value);
  int32_t get(YraParamKey key, YraByteVector& value);
  int32_t get(YraParamKey key, YraToDoList& value);
  int32_t get(YraParamKey key, yrastring& value);

  // Calls visit for every live key in file order (the first chunk of a key only), with
  // its stored bytes. 0, or the failure that stopped the walk: 0x80990023 for a chunk
  // header or value cut short by the end of the file or a length above the capacity.
  using Visitor = std::function<void(YraParamKey key, const uint8_t* data, uint32_t length)>;
  int32_t forEach(const Visitor& visit);

  static int32_t get(int taskId, YraParamKey key, void* buffer, uint32_t size);
  static int32_t get(int taskId, YraParamKey key, bool& value);
  static int32_t get(int taskId, YraParamKey key, bool& value, bool defaultValue);
  static int32_t get(int taskId, YraParamKey key, int32_t& value);
  static int32_t get(int taskId, YraParamKey key, uint32_t& value);
  static int32_t get(int taskId, YraParamKey key, long long& value);
  static int32_t get(int taskId, YraParamKey key, unsigned long long& value);
  static int32_t get(int taskId, YraParamKey key, unsigned long long& value, unsigned long long defaultValue);
  static int32_t get(int taskId, YraParamKey key, YraBuffer& value);
  static int32_t get(int taskId, YraParamKey key, yrastring& value);
  static int32_t get(int taskId, YraParamKey key, YraByteVector& value);
  static int32_t get(int taskId, YraParamKey key, YraToDoList& value);
};

// Writer of a new version; holds the task lock exclusive for its whole life.
class YraParamTransaction : public YraParamBase {
 public:
  explicit YraParamTransaction(int taskId);
  YraParamTransaction(int taskId, const char* dir);
  ~YraParamTransaction() override;

  int32_t open();
  int32_t set(YraParamKey key, const void* data, uint32_t size);
  int32_t set(YraParamKey key, int32_t value);
  int32_t set(YraParamKey key, uint32_t value);
  int32_t set(YraParamKey key, long long value);
  int32_t set(YraParamKey key, unsigned long long value);
  int32_t set(YraParamKey key, bool value);
  int32_t set(YraParamKey key, const YraByteVector& value);
  int32_t set(YraParamKey key, const YraToDoList& value);
  int32_t set(YraParamKey key, const YraBuffer& value);
  int32_t set(YraParamKey key, const yrastring& value);
  int32_t set(YraParamKey key, const char* value);
  int32_t commit();

  static int32_t set(int taskId, YraParamKey key, const void* data, uint32_t size);
  static int32_t set(int taskId, YraParamKey key, const YraBuffer& value);
  static int32_t set(int taskId, YraParamKey key, const yrastring& value);
  static int32_t set(int taskId, YraParamKey key, bool value);
  static int32_t set(int taskId, YraParamKey key, int32_t value);
  static int32_t set(int taskId, YraParamKey key, uint32_t value);
  static int32_t set(int taskId, YraParamKey key, long long value);
  static int32_t set(int taskId, YraParamKey key, unsigned long long value);
  static int32_t set(int taskId, YraParamKey key, const YraByteVector& value);
  static int32_t set(int taskId, YraParamKey key, const YraToDoList& value);

 private:
  int32_t copyDiffering(YraFileEx& in, uint64_t length, uint64_t had);
  bool createdTarget_ = false;
};

// In-place writer of the active copy for values of unchanged size. It takes no new file
// and no new block, so it still writes where a full partition refuses a new version; a
// cut during its write can leave the value partly written. Its one user: a task that
// keeps the error of a run whose end the store could not take.
class YraParamFixedTransaction : public YraParamBase {
 public:
  explicit YraParamFixedTransaction(int taskId);
  ~YraParamFixedTransaction() override;
  int32_t open();
  int32_t set(YraParamKey key, const void* data, uint32_t size);
  int32_t set(YraParamKey key, const YraBuffer& value);
  // Closes the active copy; the values were written in place.
  int32_t commit();

  // Construct, open, set, close.
  static int32_t set(int taskId, YraParamKey key, const void* data, uint32_t size);
  static int32_t set(int taskId, YraParamKey key, const YraBuffer& value);
  static int32_t set(int taskId, YraParamKey key, int32_t value);
};

}  // namespace yra
