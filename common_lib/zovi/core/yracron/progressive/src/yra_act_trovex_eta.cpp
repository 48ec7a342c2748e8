/*
 * Estimates how long a chunk list still needs from the average transfer rate. Progress callbacks
 * pass through the calculator, which takes a sample of time and bytes and then hands the same
 * event to the wrapped listener. CalculateEta later reads the stored rate and asks for the time at
 * that rate. The installed and total amounts come from one context, or from an app and a patch
 * context added together.
 */
#include <cstdint>

#include "yra/yra_act_trovex.h"
#include "yra/yra_trovex_bitmap.h"
#include "yra/yra_ut.h"

namespace yra {

// The rate is the average since the first sample, not a recent speed: 1000 bytes at second 100 and
// 5000 bytes at second 104 give 4000 / 4 = 1000.
void YraActTrovex::AbstractEtaCalculator::updateBytesPerSec(const YraTaskProgressEx& p) {
  YraTimeval tv;
  // A time of zero must not get through, because firstTime_ == 0 means that no first sample exists
  // yet.
  if (YraUT::getTimeofday(tv) != 0 || tv.tv_sec <= 0) return;
  const uint64_t now = static_cast<uint64_t>(tv.tv_sec);
  if (firstTime_ == 0) {
    firstTime_ = now;
    firstBytes_ = p.totalTransferred;
    return;
  }
  // Both strict comparisons matter: equal times would divide by zero, and a clock or counter that
  // went back would wrap the unsigned differences. Such a sample leaves the last rate in place.
  if (now > firstTime_ && p.totalTransferred > firstBytes_) {
    rate_.store((p.totalTransferred - firstBytes_) / (now - firstTime_), std::memory_order_relaxed);
  }
}

void YraActTrovex::AbstractEtaCalculator::TransferStarted(const YraTaskProgressEx& p) {
  updateBytesPerSec(p);
  forward_.TransferStarted(p);
}

void YraActTrovex::AbstractEtaCalculator::TransferProgressed(const YraTaskProgressEx& p) {
  updateBytesPerSec(p);
  forward_.TransferProgressed(p);
}

void YraActTrovex::AbstractEtaCalculator::TransferEnded(const YraTaskProgressEx& p) {
  updateBytesPerSec(p);
  forward_.TransferEnded(p);
}

int32_t YraActTrovex::AbstractEtaCalculator::CalculateEta(const YraTrovexChunkIdList& ids, int64_t& seconds) {
  // INT64_MAX means that no estimate exists. With no rate yet the call still returns 0, so callers
  // have to look at the value as well.
  seconds = INT64_MAX;
  const uint64_t rate = bytesPerSec();
  if (rate == 0) return 0;
  return trovex_ut::etaAtRate(*this, ids, rate, seconds);
}

int32_t YraActTrovex::contextStatus(const TrovexContext& context, const YraTrovexChunkIdList& ids, bool inToDo,
                                    uint64_t& installed, uint64_t& total) {
  if (!inToDo) return context.GetProgress(ids, installed, total);
  return context.ReflectProgress(ids, installed, total);
}

int32_t YraActTrovex::EtaCalculator::GetTransferStatus(const YraTrovexChunkIdList& ids, uint64_t& installed,
                                                       uint64_t& total) {
  const int32_t rc = contextStatus(context_, ids, false, installed, total);
  // Positive codes become 0, so a caller sees either a negative error or plain success.
  return rc < 0 ? rc : 0;
}

int32_t YraActTrovex::EtaCalculator::GetTransferStatusInToDoList(const YraTrovexChunkIdList& ids,
                                                                 uint64_t& installed, uint64_t& total) {
  const int32_t rc = contextStatus(context_, ids, true, installed, total);
  return rc < 0 ? rc : 0;
}

namespace {
int32_t sumContexts(const YraActTrovex::TrovexContext& a, const YraActTrovex::TrovexContext& b,
                    const YraTrovexChunkIdList& ids, bool inToDo, uint64_t& installed, uint64_t& total) {
  // The sums go through locals so that the outputs stay untouched unless both contexts answer. 30
  // of 100 and 5 of 20 give 35 of 120.
  uint64_t i1 = 0, t1 = 0, i2 = 0, t2 = 0;
  int32_t rc = YraActTrovex::contextStatus(a, ids, inToDo, i1, t1);
  if (rc < 0) return rc;
  rc = YraActTrovex::contextStatus(b, ids, inToDo, i2, t2);
  if (rc < 0) return rc;
  installed = i1 + i2;
  total = t1 + t2;
  return 0;
}
}  // namespace

int32_t YraActTrovex::EtaWithPatchCalculator::GetTransferStatus(const YraTrovexChunkIdList& ids,
                                                                uint64_t& installed, uint64_t& total) {
  return sumContexts(app_, patch_, ids, false, installed, total);
}

int32_t YraActTrovex::EtaWithPatchCalculator::GetTransferStatusInToDoList(const YraTrovexChunkIdList& ids,
                                                                          uint64_t& installed, uint64_t& total) {
  return sumContexts(app_, patch_, ids, true, installed, total);
}

}  // namespace yra
