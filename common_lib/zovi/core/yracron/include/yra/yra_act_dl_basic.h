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
  int32_t renameFiles();
  // The temporary file of item index, as getDstUri gives it.
  static int32_t temporaryPath(YraParamExtraction& read, yrastring& out, int32_t index);
  // At engine start: a stored progress of the current item beyond the length of its
  // temporary file is brought back to that length (logged), so that the resume starts
  // where the file's bytes end. 0 when the store and the file agree or there is nothing
  // to compare (no file: after the rename only the final name is left), else the store's
  // failure.
  static int32_t clampToTemporaryFile(int32_t taskId);

 protected:
  bool needsWholeItems() const override { return true; }
};

}  // namespace yra
