// Which wake requests of the discovery port get their credential checked. Every check that
// proves nobody is a guess against the 32-bit registration codes, so checks are bounded;
// the bounds are kept per group of senders, so that the traffic of one group never uses up
// the allowance of another:
// - a source that proved a user within kProvenMemoryUs is remembered apart in kProvenSlots
//   entries (when all are taken, the one proven longest ago makes room) and has an
//   allowance of its own: kProvenBurst wrong guesses at once, then one per
//   kProvenIntervalUs. Wrong guesses from other addresses never touch it, and its own never
//   make it a guesser; after a wake it is checked again after kSourceIntervalUs;
// - senders off the subnet of the interface a request came in on share one small
//   allowance (kOffSubnetBurst at once, then one wrong guess per kOffSubnetIntervalUs) and
//   take no source slot;
// - senders of the subnet are remembered in kSourceSlots slots, each checked at most once
//   per kSourceIntervalUs. One with no wrong guess on record is checked whatever the others
//   did; a wrong guess makes it a guesser for kGuessMemoryUs, and guessers share a budget
//   of kGuessBudget wrong guesses within kGuessWindowUs. A slot is taken over only when its
//   source is past its interval and no guesser, so a host that changes its address for
//   every guess gets one guess per slot and guess memory; senders that find no slot share
//   a budget of the same size.
// guessBound() states the most wrong guesses all of this lets through. A flood that forges
// a proven source's own address faster than its allowance refills locks that source out
// while it lasts: the credential travels in clear, so a request from the owner cannot be
// told from a forged one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace discovery {

// A rate bound: `burst` events at once, then one per `interval`. `next` is the time the
// next event would be due at the steady rate.
struct Pace {
  uint64_t next = 0;
  bool allows(uint64_t now, uint64_t interval, uint32_t burst) const { return next <= now + (burst - 1) * interval; }
  void take(uint64_t now, uint64_t interval) { next = (next > now ? next : now) + interval; }
};

// The slot of a sender in a table of remembered senders (each with `used`, `addr`,
// `lastUs` and `busy(now)`): its own, else a free or reusable one (least recently used)
// taken over for it, else nullptr.
template <typename Slot>
Slot* slotFor(Slot* slots, size_t count, uint32_t addr, uint64_t now) {
  Slot* reuse = nullptr;
  for (size_t i = 0; i < count; ++i) {
    Slot& s = slots[i];
    if (s.used && s.addr == addr) {
      s.lastUs = now;
      return &s;
    }
    if (s.used && s.busy(now)) continue;
    if (reuse == nullptr || (reuse->used && (!s.used || s.lastUs < reuse->lastUs))) reuse = &s;
  }
  if (reuse == nullptr) return nullptr;
  *reuse = Slot{};
  reuse->addr = addr;
  reuse->used = true;
  reuse->lastUs = now;
  return reuse;
}

enum class WakeGroup : uint8_t { kProven, kFresh, kGuesser, kStranger, kOffSubnet };

// Why a request is not checked.
enum class WakeDrop : uint8_t { kNone, kBySource, kProvenAllowance, kGuesserBudget, kStrangerBudget, kOffSubnet };

struct WakeAdmission {
  WakeGroup group = WakeGroup::kFresh;
  WakeDrop drop = WakeDrop::kNone;
  bool admitted() const { return drop == WakeDrop::kNone; }
};

class WakeGate {
 public:
  static constexpr uint64_t kSourceIntervalUs = 3'000'000;
  static constexpr uint64_t kGuessWindowUs = 60'000'000;
  static constexpr uint32_t kGuessBudget = 20;
  static constexpr uint64_t kGuessMemoryUs = 600'000'000;
  static constexpr uint64_t kProvenMemoryUs = 86'400'000'000;
  // Enough for every host of a /23, so that a flood of forged senders is remembered as
  // guessing and leaves fresh sources alone.
  static constexpr int kSourceSlots = 512;
  static constexpr int kProvenSlots = 16;
  static constexpr uint32_t kProvenBurst = 4;
  static constexpr uint64_t kProvenIntervalUs = 6'000'000;
  static constexpr uint32_t kOffSubnetBurst = 5;
  static constexpr uint64_t kOffSubnetIntervalUs = 12'000'000;

  // The most wrong guesses all senders together can have checked within `us` (from a
  // fresh gate): every proven slot's allowance, one guess per source slot and guess memory
  // (plus the slots' first round), the guessers' and the strangers' budgets, the senders
  // off the subnet.
  static constexpr uint64_t guessBound(uint64_t us) {
    const uint64_t proven = kProvenSlots * (kProvenBurst + us / kProvenIntervalUs);
    const uint64_t fresh = kSourceSlots * (1 + us / kGuessMemoryUs);
    const uint64_t budgets = 2 * kGuessBudget * (1 + us / kGuessWindowUs);
    const uint64_t offSubnet = kOffSubnetBurst + us / kOffSubnetIntervalUs;
    return proven + fresh + budgets + offSubnet;
  }

  WakeGate();

  // Whether a request of the sender is checked now; on-subnet senders take their slot here.
  WakeAdmission admit(uint32_t addr, bool onSubnet, uint64_t now);
  // An admitted check proved nobody (or is counted as such until it proves a user).
  void wrongGuess(uint32_t addr, WakeGroup group, uint64_t now);
  // An admitted check proved a user: the sender is remembered as proven.
  void proved(uint32_t addr, uint64_t now);

 private:
  // At most kGuessBudget wrong guesses within kGuessWindowUs.
  struct GuessBudget {
    uint64_t times[kGuessBudget] = {};  // the latest wrong guesses, oldest at next
    uint32_t next = 0;
    uint32_t kept = 0;
    bool left(uint64_t now) const { return kept < kGuessBudget || now - times[next] >= kGuessWindowUs; }
    void take(uint64_t now) {
      times[next] = now;
      next = (next + 1) % kGuessBudget;
      if (kept < kGuessBudget) ++kept;
    }
  };
  struct Source {
    uint32_t addr = 0;
    bool used = false;
    uint64_t lastUs = 0;
    uint64_t nextCheckUs = 0;
    uint64_t guessingUntilUs = 0;
    bool busy(uint64_t now) const { return nextCheckUs > now || guessingUntilUs > now; }
  };
  struct Proven {
    uint32_t addr = 0;
    uint64_t untilUs = 0;
    uint64_t nextWakeUs = 0;
    Pace allowance;
  };

  Source* findSource(uint32_t addr);
  Proven* findProven(uint32_t addr, uint64_t now);

  // On the heap: the gate lives in the service object on its thread's stack.
  std::unique_ptr<Source[]> sources_{new Source[kSourceSlots]};
  Proven proven_[kProvenSlots];
  GuessBudget guessers_;
  GuessBudget strangers_;
  Pace offSubnet_;
};

}  // namespace discovery
