// The progressive-install action: brings the remaining chunks of a content's package in,
// in to-do order, while the game may run; and its install time estimators.
#pragma once

#include <atomic>
#include <cstdint>

#include "yra/yra_act.h"
#include "yra/yra_trovex.h"
#include "yra/yra_trovex_chunk.h"
#include "yra/yra_trovex_ut.h"

namespace yra {

class YraTrovexBitmap;

class YraActTrovex {
 public:
  // What an estimator counts over: the state giving the to-do list, the chunk table and
  // the chunk bitmap of one package.
  struct Side {
    YraTrovex* state = nullptr;
    const YraTrovexChunkResolver* table = nullptr;
    YraTrovexBitmap* bitmap = nullptr;
  };

  // Measures the transfer rate from the progress records passing through it (the
  // average since the first record) and turns bytes left into seconds.
  class AbstractEtaCalculator : public IYraTrovexEtaCalculator, public IYraTaskProgressListener {
   public:
    explicit AbstractEtaCalculator(IYraTaskProgressListener& forward) : forward_(forward) {}
    int32_t CalculateEta(const YraTrovexChunkIdList& ids, int64_t& seconds) override;
    void TransferStarted(const YraTaskProgressEx& p) override;
    void TransferProgressed(const YraTaskProgressEx& p) override;
    void TransferEnded(const YraTaskProgressEx& p) override;
    void updateBytesPerSec(const YraTaskProgressEx& p);
    uint64_t bytesPerSec() const { return rate_.load(std::memory_order_relaxed); }

   private:
    IYraTaskProgressListener& forward_;
    uint64_t firstTime_ = 0;
    uint64_t firstBytes_ = 0;
    // Read by the threads that ask for estimates while the worker samples.
    std::atomic<uint64_t> rate_{0};
  };

  class EtaCalculator : public AbstractEtaCalculator {
   public:
    EtaCalculator(const Side& side, IYraTaskProgressListener& forward) : AbstractEtaCalculator(forward), side_(side) {}
    int32_t GetTransferStatus(const YraTrovexChunkIdList& ids, uint64_t& installed, uint64_t& total) override;
    int32_t GetTransferStatusInToDoList(const YraTrovexChunkIdList& ids, uint64_t& installed,
                                        uint64_t& total) override;

   private:
    Side side_;
  };

  class EtaWithPatchCalculator : public AbstractEtaCalculator {
   public:
    EtaWithPatchCalculator(const Side& app, const Side& patch, IYraTaskProgressListener& forward)
        : AbstractEtaCalculator(forward), app_(app), patch_(patch) {}
    int32_t GetTransferStatus(const YraTrovexChunkIdList& ids, uint64_t& installed, uint64_t& total) override;
    int32_t GetTransferStatusInToDoList(const YraTrovexChunkIdList& ids, uint64_t& installed,
                                        uint64_t& total) override;

   private:
    Side app_;
    Side patch_;
  };

  // The byte sums of one side (the whole chunks, or those in its state's to-do list).
  static int32_t sideStatus(const Side& side, const YraTrovexChunkIdList& ids, bool inToDo, uint64_t& installed,
                            uint64_t& total);
};

}  // namespace yra
