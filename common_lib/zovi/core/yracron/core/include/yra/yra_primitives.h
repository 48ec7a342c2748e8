// Engine primitives: a named reader/writer lock, clock access, SHA-256 with a saved
// running state, and an output stream that writes into a local file or nowhere. The
// stopwatch YraTimer is in yra_ut.h.
#pragma once

#include <cstdint>

#include "platform/hash.h"
#include "platform/rtc.h"
#include "platform/thread.h"
#include "yra/yra_file.h"

namespace yra {

// Gives the engine its shared low-level building blocks: locking, time, hashing that can be
// interrupted and continued, and byte output. A hash runs from Init through any number of Update
// calls to Result, and Store and Restore carry its context across a break between them. Output
// goes through one stream interface, and YraOutputStream forwards each write, seek and sync to
// whichever sink it currently holds, so writers need not know whether a file is behind it.
class YraBuffer;

class YraRWLock {
 public:
  explicit YraRWLock(const char* name = nullptr);
  ~YraRWLock();
  YraRWLock(const YraRWLock&) = delete;
  YraRWLock& operator=(const YraRWLock&) = delete;
  int32_t readerLock();
  int32_t readerUnlock();
  int32_t writerLock();
  int32_t writerUnlock();

 private:
  TejPthreadRwlock lock_ = nullptr;
  // Room for 31 characters and the terminator.
  char name_[32] = {};
};

class YraRtc {
 public:
  static int32_t getCurrentTick(TejRtcTick* tick) { return tejRtcGetCurrentTick(tick); }
  static int32_t getCurrentClock(TejRtcDateTime* clock) { return tejRtcGetCurrentClock(clock, 0); }
};

class YraSha256 {
 public:
  static constexpr uint32_t kStateSize = 144;
  // Construction only zero-fills context_, so Init or Restore has to come before the first Update.
  int32_t Init();
  // The length is 32 bits wide, so data of 4 GiB or more has to be fed in several calls.
  int32_t Update(const void* data, uint32_t length);
  int32_t Result(uint8_t (&digest)[32]);
  static int32_t Digest(const void* data, uint32_t length, uint8_t (&digest)[32]);
  // Being const, it leaves the running hash as it is, and Update may go on afterwards.
  int32_t Store(uint8_t (&state)[kStateSize]) const;
  int32_t Restore(const uint8_t (&state)[kStateSize]);
  // A buffer's size is not part of its type, so a wrong size can show only at run time, while the
  // array overload refuses it at compile time.
  int32_t Store(YraBuffer& state) const;
  int32_t Restore(const YraBuffer& state);

 private:
  TejSha256Context context_{};
};
// Ties the saved state to the library's context: if that structure changes size, the build stops
// here.
static_assert(sizeof(TejSha256Context) == YraSha256::kStateSize);

class IYraOutputStream {
 public:
  // Virtual so that deleting a stream through this interface also destroys the derived stream's
  // file member.
  virtual ~IYraOutputStream() = default;
  virtual bool CanSeek() const = 0;
  virtual int32_t SeekSet(int64_t offset) = 0;
  virtual int32_t SeekCur(int64_t offset) = 0;
  virtual int32_t SeekEnd(int64_t offset) = 0;
  virtual int32_t Write(const void* buffer, uint64_t length) = 0;
  virtual int32_t Sync() = 0;
};

class YraOutputStream : public IYraOutputStream {
 public:
  class LocalFileOutputStream : public IYraOutputStream {
   public:
    // Opens path write-only without creating or truncating it.
    int32_t OpenFile(const char* path);
    static int32_t Open(const char* path, IYraOutputStream*& out);
    // True even before a file is open, so it does not tell whether seeking will succeed.
    bool CanSeek() const override { return true; }
    int32_t SeekSet(int64_t offset) override { return file_.SeekSet(offset); }
    int32_t SeekCur(int64_t offset) override { return file_.SeekCur(offset); }
    int32_t SeekEnd(int64_t offset) override { return file_.SeekEnd(offset); }
    int32_t Write(const void* buffer, uint64_t length) override;
    int32_t Sync() override { return file_.Sync(); }

   private:
    YraFileEx file_;
  };

  class NullOutputStream : public IYraOutputStream {
   public:
    bool CanSeek() const override { return false; }
    int32_t SeekSet(int64_t) override;
    int32_t SeekCur(int64_t) override;
    int32_t SeekEnd(int64_t) override;
    int32_t Write(const void*, uint64_t) override;
    int32_t Sync() override;
  };

  YraOutputStream();
  ~YraOutputStream() override;
  YraOutputStream(const YraOutputStream&) = delete;
  YraOutputStream& operator=(const YraOutputStream&) = delete;

  // 0 when the file is open as the sink; 0x80990004 for a null or empty path; the open
  // failure otherwise (the old sink stays).
  int32_t OpenLocalFile(const char* path);
  int32_t Close();
  // The answer belongs to the current sink, so ask again after the sink changes.
  bool CanSeek() const override { return sink_->CanSeek(); }
  int32_t SeekSet(int64_t offset) override { return sink_->SeekSet(offset); }
  int32_t SeekCur(int64_t offset) override { return sink_->SeekCur(offset); }
  int32_t SeekEnd(int64_t offset) override { return sink_->SeekEnd(offset); }
  int32_t Write(const void* buffer, uint64_t length) override { return sink_->Write(buffer, length); }
  int32_t Sync() override { return sink_->Sync(); }

 private:
  // The forwarding methods use it without a null check, so it must point to a stream whenever one
  // of them is called.
  IYraOutputStream* sink_;
};

}  // namespace yra
