// The basic download action: a list of items, each fetched from its source URI into its
// existing destination file, resumed at the byte count stored for it. The system-update
// download writes every file under a temporary name and renames them all once complete.
#pragma once

#include <cstdint>

#include "yra/yra_act.h"
#include "yra/yra_reader.h"

namespace yra {

class YraActDlBasic : public YraAct {
 public:
  static constexpr uint32_t kBufferSize = 65536;
  // Progress is flushed and stored when more than this many bytes came since the last store.
  static constexpr uint64_t kStoreInterval = 1048576;

  explicit YraActDlBasic(YraTask& task);
  ~YraActDlBasic() override;

  int32_t preProcess() override;
  int32_t mainProcess() override;
  void postProcess() override;

  virtual int32_t createReader(YraReader*& reader);
  virtual int32_t destroyReader();
  virtual int32_t getSrcUri(YraParamExtraction& read, yrastring& out, int32_t index);
  virtual int32_t getDstUri(YraParamExtraction& read, yrastring& out, int32_t index);
  virtual bool shouldContinueTransfer(const char* destination, uint64_t transferred, uint64_t length, int32_t& result);

  const YraTaskProgressEx& progress() const { return progress_; }

 protected:
  int32_t transferFiles();
  // Run state 0 moves to 2 (transferring) first; then transferFiles.
  int32_t runTransfer(uint32_t runState);
  // True when an item whose source ended before its length is a failure (the item stays
  // current and is resumed by the next run) rather than done.
  virtual bool needsWholeItems() const { return false; }

 private:
  int32_t preMultiUri();
  int32_t postMultiUri();
  int32_t transfer(YraReader& reader);
  // Stores the current item's progress and the task's in one commit.
  int32_t storeProgress(uint64_t transferred);
  // A stored progress beyond the data the destination file holds from its start (a hole
  // of a file sized up front, a damaged store) is brought back to it, logged and stored:
  // the resume starts where the file's bytes end.
  int32_t backProgressByFile(const yrastring& destination);
  // Opens the reader at the item's transferred count. Over HTTP the bytes kept must be of
  // the version the item's stored validator names: when the source answers with another
  // version the item starts again from 0 (transferred and the stored progress say so).
  int32_t openSource(YraReader& reader, const yrastring& source, uint64_t& transferred);

  YraReader* reader_ = nullptr;
  YraTaskProgressEx progress_;
  uint64_t itemBase_ = 0;
};

class YraActDlXub : public YraActDlBasic {
 public:
  using YraActDlBasic::YraActDlBasic;
  int32_t getRetryCount() override;
  int32_t mainProcess() override;
  int32_t createReader(YraReader*& reader) override;
  // The destination with ".net" (network source) or ".bd" and ".temp" appended.
  int32_t getDstUri(YraParamExtraction& read, yrastring& out, int32_t index) override;
  // Gives every complete item's temporary file its final name, after recording the
  // rename; kStartedAgain (the store set for it) when a final file is not this task's.
  int32_t renameFiles();
  static constexpr int32_t kStartedAgain = 1;
  // The temporary file of item index, as getDstUri gives it.
  static int32_t temporaryPath(YraParamExtraction& read, yrastring& out, int32_t index);
  // At engine start: a stored progress of the current item beyond the data its temporary
  // file holds from its start (its first hole: the file is sized up front) is brought back
  // to that (logged), so that the resume starts where the file's bytes end. 0 when the
  // store and the file agree or there is nothing to compare (no file: after the rename
  // only the final name is left; a file that cannot be examined is left to the run),
  // else the store's failure.
  static int32_t clampToTemporaryFile(int32_t taskId);

 protected:
  bool needsWholeItems() const override { return true; }

 private:
  // The items from first on are fetched again from their start: each gets its temporary
  // file back at its length, then their progress, rename records and versions and the
  // task's progress are set for it in one commit.
  int32_t startAgain(uint32_t first, uint32_t count, int32_t type);
};

}  // namespace yra
