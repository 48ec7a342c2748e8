// The disc-copy facade and its scheduler. The scheduler keeps which title owns the disc
// copier and passes each copy command to the current controller under its lock. This
// system has no copier: unless one is installed (setCopier, a host-side copier of the
// tests), the null controller stays current for the scheduler's whole life, so every
// copy command is refused.
#pragma once

#include <cstdint>

#include "kiv/thread/mutex.h"
#include "yra/yra_heap.h"
#include "yra/yra_pkg_info.h"

namespace yra {

// One read request of the copier; the engine only passes lists of them through.
struct YraBdCopyIoRequest {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint8_t kind = 0;
};
using YraBdCopyIoRequestList = yravector<YraBdCopyIoRequest>;

// What a disc copy installs and where its progress is recorded.
struct YraBdCopyConfiguration {
  yrastring installPackagePath;
  uint64_t innerOffset = 0;
  uint64_t packageSize = 0;
  yrastring bitmapPath;
  uint64_t bitmapOffset = 0;
  uint64_t bitmapFileLength = 0;
  yrastring discPackagePath;
};

class YraBdScheduler {
 public:
  class IBdCopyController {
   public:
    virtual ~IBdCopyController() = default;
    virtual int32_t StartRipping() = 0;
    virtual int32_t StartGameCopy() = 0;
    virtual int32_t Stop() = 0;
    virtual int32_t Request(const YraBdCopyIoRequestList& requests) = 0;
    virtual int32_t GetRequestLeft(uint8_t kind, int32_t& count) = 0;
    virtual int32_t CancelRequest() = 0;
    virtual int32_t PrioritizedRequest(const YraBdCopyIoRequestList& requests) = 0;
    virtual int32_t GetPrioritizedRequestLeft(int32_t& count) = 0;
    virtual int32_t CancelPrioritizedRequest() = 0;
    virtual int32_t GetState(uint32_t& state) = 0;
  };

  // Answers every command with one code.
  class RefusingController : public IBdCopyController {
   public:
    explicit RefusingController(int32_t code) : code_(code) {}
    int32_t StartRipping() override { return code_; }
    int32_t StartGameCopy() override { return code_; }
    int32_t Stop() override { return code_; }
    int32_t Request(const YraBdCopyIoRequestList&) override { return code_; }
    int32_t GetRequestLeft(uint8_t, int32_t&) override { return code_; }
    int32_t CancelRequest() override { return code_; }
    int32_t PrioritizedRequest(const YraBdCopyIoRequestList&) override { return code_; }
    int32_t GetPrioritizedRequestLeft(int32_t&) override { return code_; }
    int32_t CancelPrioritizedRequest() override { return code_; }
    int32_t GetState(uint32_t&) override { return code_; }

   private:
    int32_t code_;
  };
  // The copier's own controller: not supported here (0x80990006).
  class BdCopyController : public RefusingController {
   public:
    BdCopyController();
  };
  // No copier (0x80990007).
  class NullController : public RefusingController {
   public:
    NullController();
  };

  // A copier the engine reaches: told of the inserted disc (and may refuse it), it is the
  // current controller until the disc is ejected.
  class IBdCopier : public IBdCopyController {
   public:
    virtual int32_t InsertedDisc(const YraBdCopyConfiguration& configuration) = 0;
    virtual int32_t EjectedDisc() = 0;
  };
  // Installs the copier of every scheduler made afterwards, or none (null).
  static void setCopier(IBdCopier* copier);

  using Handle = void*;

  YraBdScheduler();
  ~YraBdScheduler();
  YraBdScheduler(const YraBdScheduler&) = delete;
  YraBdScheduler& operator=(const YraBdScheduler&) = delete;

  // Without a copier both answer 0x80990006 and change nothing. With one, an inserted
  // disc the copier accepts makes it the current controller, and the ejected disc the
  // null controller again.
  int32_t InsertedDisc(const YraBdCopyConfiguration& configuration);
  int32_t EjectedDisc();
  // 0x80990007 while a title owns the copier; 0x80990011 without memory.
  int32_t AcquireOwnership(const yrastring& titleId, Handle& handle);
  // The owner's handle only; the owner stays when the controller's Stop fails.
  int32_t ReleaseOwnership(Handle handle);
  int32_t GetTitleId(Handle handle, yrastring& titleId) const;

  int32_t StartRipping(Handle handle);
  int32_t StartGameCopy(Handle handle);
  int32_t Stop(Handle handle);
  int32_t Request(Handle handle, const YraBdCopyIoRequestList& requests);
  int32_t GetRequestLeft(Handle handle, uint8_t kind, int32_t& count);
  int32_t CancelRequest(Handle handle);
  int32_t PrioritizedRequest(Handle handle, const YraBdCopyIoRequestList& requests);
  int32_t GetPrioritizedRequestLeft(Handle handle, int32_t& count);
  int32_t CancelPrioritizedRequest(Handle handle);
  int32_t GetState(Handle handle, uint32_t& state);

 private:
  bool isOwner(Handle handle) const { return handle != nullptr && handle == owner_; }
  // Runs one controller operation for the owner under the lock.
  template <class Fn>
  int32_t forward(Handle handle, Fn&& operation);

  kiv::thread::RMutex mutex_;
  BdCopyController copier_;
  NullController null_;
  IBdCopier* attached_;
  IBdCopyController* current_;
  yrastring* owner_ = nullptr;
};

class YraBdCopy : public YraHeapObj {
 public:
  // 0; 0x80990001 when an instance exists (it stays); 0x80990011 without memory.
  static int32_t Initialize();
  // Releases the held copier, reports the disc ejected and ends the instance.
  static void Terminate();
  static YraBdCopy* GetInstance();

  // Prepares a disc copy of the title: reads the package information of the disc's
  // package, brings the disc-copy bitmap up to date with the install, announces the copy
  // to the scheduler and takes the copier for the title. 0 or the first failure; a
  // disc-copy bitmap this call created is removed again when it fails.
  int32_t Open(const yrastring& titleId);
  // Brings the disc-copy bitmap up to date with what the install holds: the blocks of
  // the install's chunk bitmap (which must exist; nothing is written without it) are
  // merged into the disc-copy bitmap. An existing disc-copy bitmap of this package keeps
  // what it records; a missing or foreign one is written anew first.
  int32_t RestoreBitmap(const yrastring& titleId, const yrastring& bitmapPath, const yrastring& chunkBitmapPath,
                        const YraPkgInformation& info);

  // Releases the copier and reports the disc ejected when the release succeeds.
  void Close();
  // The owner's title id must equal titleId (else 0 and nothing done); then Close and
  // one more ejected report, whose failure is returned. 0x80990007 when nothing is owned.
  int32_t Abort(const yrastring& titleId);
  void Abort();

  int32_t StartRipping() { return scheduler_.StartRipping(handle_); }
  int32_t StartGameCopy() { return scheduler_.StartGameCopy(handle_); }
  int32_t Stop() { return scheduler_.Stop(handle_); }
  int32_t Request(const YraBdCopyIoRequestList& requests) { return scheduler_.Request(handle_, requests); }
  int32_t GetRequestLeft(uint8_t kind, int32_t& count) { return scheduler_.GetRequestLeft(handle_, kind, count); }
  int32_t CancelRequest() { return scheduler_.CancelRequest(handle_); }
  int32_t PrioritizedRequest(const YraBdCopyIoRequestList& requests) {
    return scheduler_.PrioritizedRequest(handle_, requests);
  }
  int32_t GetPrioritizedRequestLeft(int32_t& count) { return scheduler_.GetPrioritizedRequestLeft(handle_, count); }
  int32_t CancelPrioritizedRequest() { return scheduler_.CancelPrioritizedRequest(handle_); }
  int32_t GetState(uint32_t& state) { return scheduler_.GetState(handle_, state); }

  YraBdScheduler& scheduler() { return scheduler_; }
  bool ownsCopier() const { return handle_ != nullptr; }

 private:
  YraBdScheduler scheduler_;
  YraBdScheduler::Handle handle_ = nullptr;
};

}  // namespace yra
