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
//   per kSourceIntervalUs on the budgets below. One with no wrong guess on record is
//   checked whatever the others did; a wrong guess makes it a guesser for kGuessMemoryUs,
//   and guessers share a budget of kGuessBudget wrong guesses within kGuessWindowUs. A slot
//   is taken over only when its source is past its interval and no guesser, so a host that
//   changes its address for every guess gets one guess per slot and guess memory; senders
//   that find no slot share a budget of the same size;
// - a guesser whose address a host answers for on the link is checked first on an
//   allowance of its address's own, not spaced by the source interval, kept in
//   kNeighbourSlots entries (when all are taken, the one used longest ago changes hands
//   with its allowance as it stands): kNeighbourBurst wrong guesses at once, then one per
//   kNeighbourIntervalUs; past it, on the guessers' budget. A host answers when its
//   hardware address is in the console's neighbour table: looked up at a source's first
//   wrong guess; when it is not there, the address is pinged and looked up again
//   kProbeAnswerUs later, and after that only with the next ping, at most once per
//   kProbeIntervalUs; a host found is known for kGuessMemoryUs. The network library's
//   lookup reads the whole table into its small work area: with some 60 resolved
//   neighbours or more it finds none, and such guessers are left to the budget.
// guessBound() states the most wrong guesses all of this lets through.
//
// The sender this guards against is a host of the LAN that sends datagrams with any source
// address of the subnet but does not see the traffic between the console and a phone (one
// that does reads the credential, which travels in clear, and needs no guess). It cannot
// make a proven source of an address, but it can forge the address of any phone, proven or
// not, and so use up that address's allowance: a request from the owner cannot be told
// from a forged one. Forged senders for which no host answers share the guessers' budget,
// so a flood spread over every address of the subnet leaves each phone's own allowance to
// the phone while the flood gives each address fewer wrong guesses than that allowance
// refills. A flood that forges one phone's address faster than its allowance refills
// locks that phone out while it lasts; so does a flood of more answering addresses than
// there are entries, from a sender that answers on the link for addresses it does not own.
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

enum class WakeGroup : uint8_t { kProven, kFresh, kGuesser, kNeighbour, kStranger, kOffSubnet };

// Why a request is not checked.
enum class WakeDrop : uint8_t {
  kNone,
  kBySource,
  kProvenAllowance,
  kGuesserBudget,
  kNeighbourAllowance,
  kStrangerBudget,
  kOffSubnet
};

// The hosts of the link, as the console knows them: whether a host answers for an address
// (its hardware address is in the neighbour table); when it does not and `ping` is set, the
// address is pinged without waiting for the answer, after which a host that is there is
// known.
class Neighbours {
 public:
  virtual ~Neighbours() = default;
  virtual bool known(uint32_t addr, bool ping) = 0;
};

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
  // As many entries as there are registration slots. One wrong guess per ten seconds
  // refills faster than a flood spread over the 253 hosts of a /24 uses it up, up to 25
  // datagrams a second.
  static constexpr int kNeighbourSlots = 16;
  static constexpr uint32_t kNeighbourBurst = 3;
  static constexpr uint64_t kNeighbourIntervalUs = 10'000'000;
  static constexpr uint64_t kProbeIntervalUs = 60'000'000;
  // After a ping its address is looked at again once this has passed: by the next request
  // of the address itself, else by the next request of any sender (up to kPendingLooks
  // pinged addresses wait for that look). A host found so stays known while the kernel
  // drops its neighbour entry meanwhile.
  static constexpr uint64_t kProbeAnswerUs = 1'000'000;
  static constexpr int kPendingLooks = 32;

  // The most wrong guesses all senders together can have checked within `us` (from a
  // fresh gate): every proven slot's allowance, one guess per source slot and guess memory
  // (plus the slots' first round), the guessers' and the strangers' budgets, every
  // neighbour entry's allowance, the senders off the subnet.
  static constexpr uint64_t guessBound(uint64_t us) {
    const uint64_t proven = kProvenSlots * (kProvenBurst + us / kProvenIntervalUs);
    const uint64_t fresh = kSourceSlots * (1 + us / kGuessMemoryUs);
    const uint64_t budgets = 2 * kGuessBudget * (1 + us / kGuessWindowUs);
    const uint64_t neighbours = kNeighbourSlots * (kNeighbourBurst + us / kNeighbourIntervalUs);
    const uint64_t offSubnet = kOffSubnetBurst + us / kOffSubnetIntervalUs;
    return proven + fresh + budgets + neighbours + offSubnet;
  }

  WakeGate();

  // Where the gate asks whether a host answers for an address (nullptr: nobody does). The
  // object must outlive its use.
  void setNeighbours(Neighbours* neighbours) { neighbours_ = neighbours; }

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
    // A host answered for the address until then; the next look and probe are due then.
    uint64_t answersUntilUs = 0;
    uint64_t nextLookUs = 0;
    uint64_t nextProbeUs = 0;
    bool busy(uint64_t now) const { return nextCheckUs > now || guessingUntilUs > now; }
  };
  struct Neighbour {
    uint32_t addr = 0;
    bool used = false;
    uint64_t lastUs = 0;
    Pace allowance;
  };
  struct PendingLook {
    uint32_t addr = 0;
    bool used = false;
    uint64_t dueUs = 0;
  };
  struct Proven {
    uint32_t addr = 0;
    uint64_t untilUs = 0;
    uint64_t nextWakeUs = 0;
    Pace allowance;
  };

  Source* findSource(uint32_t addr);
  Proven* findProven(uint32_t addr, uint64_t now);
  // Whether a host answers for the source's address, looking (and probing) when due.
  bool answers(Source& s, uint64_t now);
  // Looks again at one probed address whose answer is due by now.
  void lookPending(uint64_t now);
  // The address's neighbour entry: its own, else a free one or the one used longest ago,
  // which keeps its allowance.
  Neighbour& neighbourFor(uint32_t addr, uint64_t now);

  // On the heap: the gate lives in the service object on its thread's stack.
  std::unique_ptr<Source[]> sources_{new Source[kSourceSlots]};
  Proven proven_[kProvenSlots];
  Neighbour neighbourSlots_[kNeighbourSlots];
  PendingLook pending_[kPendingLooks];
  Neighbours* neighbours_ = nullptr;
  GuessBudget guessers_;
  GuessBudget strangers_;
  Pace offSubnet_;
};

}  // namespace discovery
