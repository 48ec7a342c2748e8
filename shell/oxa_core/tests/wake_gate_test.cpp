// The bounds on checked wake requests, group by group, on a driven clock.
#include "oxa_core/wake_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using discovery::WakeDrop;
using discovery::WakeGate;
using discovery::WakeGroup;

enum class Outcome { kNone, kWrong, kProved };

// `count` requests, each `afterUs` after the one before (the first after the step
// before), from `addr` (from addr, addr + 1, ... when `hop`), each admitted or dropped as
// expected and, when admitted, given the outcome.
struct Step {
  uint64_t afterUs;
  uint32_t addr;
  int count;
  bool hop;
  bool onSubnet;
  Outcome outcome;
  WakeGroup group;
  WakeDrop drop;
};

constexpr uint32_t kPhone = 0x0a000001;
constexpr uint32_t kOther = 0x0a000100;
constexpr uint32_t kFar = 0x0b000001;
constexpr uint32_t kSilent = 0x0a000200;
constexpr int kBudget = static_cast<int>(WakeGate::kGuessBudget);
constexpr int kProvenBurst = static_cast<int>(WakeGate::kProvenBurst);
constexpr int kOffBurst = static_cast<int>(WakeGate::kOffSubnetBurst);
constexpr int kNeighbourBurst = static_cast<int>(WakeGate::kNeighbourBurst);
constexpr uint64_t kInterval = WakeGate::kSourceIntervalUs;

// The hosts that answer on the link: the addresses given; every look and ping recorded.
class FakeNeighbours : public discovery::Neighbours {
 public:
  explicit FakeNeighbours(std::vector<uint32_t> answering = {}) : answering_(std::move(answering)) {}
  bool known(uint32_t addr, bool ping) override {
    looks.push_back(addr);
    const bool answers = std::find(answering_.begin(), answering_.end(), addr) != answering_.end();
    if (!answers && ping) probes.push_back(addr);
    return answers;
  }
  void answer(uint32_t addr) { answering_.push_back(addr); }
  std::vector<uint32_t> looks;
  std::vector<uint32_t> probes;

 private:
  std::vector<uint32_t> answering_;
};

struct Case {
  const char* what;
  std::vector<Step> steps;
  // Addresses a host answers for.
  std::vector<uint32_t> answering = {};
};

// kBudget + 1 fresh senders of the subnet guess wrong, then kBudget of them use up the
// guessers' budget; none of them is answered for.
std::vector<Step> guessersUseUpTheBudget() {
  return {{0, kOther, kBudget + 1, true, true, Outcome::kWrong, WakeGroup::kFresh, WakeDrop::kNone},
          {kInterval, kOther, 1, false, true, Outcome::kWrong, WakeGroup::kGuesser, WakeDrop::kNone},
          {0, kOther + 1, kBudget - 1, true, true, Outcome::kWrong, WakeGroup::kGuesser, WakeDrop::kNone},
          {0, kOther + kBudget, 1, false, true, Outcome::kNone, WakeGroup::kGuesser, WakeDrop::kGuesserBudget}};
}

std::vector<Step> joined(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const std::vector<Step>& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(WakeGate, BudgetsOfOneGroupAreNotUsedUpByAnother) {
  const Case cases[] = {
      {"wrong guesses forged from other addresses fill the guessers' budget, not the proven source's allowance",
       {{0, kPhone, 1, false, true, Outcome::kProved, WakeGroup::kFresh, WakeDrop::kNone},
        {kInterval, kOther, kBudget + 1, true, true, Outcome::kWrong, WakeGroup::kFresh, WakeDrop::kNone},
        {kInterval, kOther, kBudget, true, true, Outcome::kWrong, WakeGroup::kGuesser, WakeDrop::kNone},
        {0, kOther + kBudget, 1, false, true, Outcome::kNone, WakeGroup::kGuesser, WakeDrop::kGuesserBudget},
        {0, kPhone, 1, false, true, Outcome::kProved, WakeGroup::kProven, WakeDrop::kNone}}},
      {"wrong guesses from a proven source's own address use its own allowance only",
       {{0, kPhone, 1, false, true, Outcome::kProved, WakeGroup::kFresh, WakeDrop::kNone},
        {kInterval, kPhone, 1, false, true, Outcome::kWrong, WakeGroup::kProven, WakeDrop::kNone},
        {0, kPhone, kProvenBurst - 1, false, true, Outcome::kWrong, WakeGroup::kProven, WakeDrop::kNone},
        {0, kPhone, 1, false, true, Outcome::kNone, WakeGroup::kProven, WakeDrop::kProvenAllowance},
        {0, kOther, 1, false, true, Outcome::kWrong, WakeGroup::kFresh, WakeDrop::kNone},
        {kInterval, kOther, 1, false, true, Outcome::kWrong, WakeGroup::kGuesser, WakeDrop::kNone},
        {WakeGate::kProvenIntervalUs - kInterval, kPhone, 1, false, true, Outcome::kProved, WakeGroup::kProven,
         WakeDrop::kNone}}},
      {"a proven source stays proven past its wrong guesses and waits an interval after a wake",
       {{0, kPhone, 1, false, true, Outcome::kProved, WakeGroup::kFresh, WakeDrop::kNone},
        {0, kPhone, 1, false, true, Outcome::kNone, WakeGroup::kProven, WakeDrop::kBySource},
        {kInterval, kPhone, 1, false, true, Outcome::kWrong, WakeGroup::kProven, WakeDrop::kNone},
        {0, kPhone, 1, false, true, Outcome::kWrong, WakeGroup::kProven, WakeDrop::kNone},
        {WakeGate::kGuessMemoryUs, kPhone, 1, false, true, Outcome::kNone, WakeGroup::kProven, WakeDrop::kNone}}},
      {"the proof lapses after the proven memory",
       {{0, kPhone, 1, false, true, Outcome::kProved, WakeGroup::kFresh, WakeDrop::kNone},
        {WakeGate::kProvenMemoryUs, kPhone, 1, false, true, Outcome::kNone, WakeGroup::kFresh, WakeDrop::kNone}}},
      {"senders off the subnet share one small allowance",
       {{0, kFar, kOffBurst, true, false, Outcome::kWrong, WakeGroup::kOffSubnet, WakeDrop::kNone},
        {0, kFar + 100, 1, false, false, Outcome::kNone, WakeGroup::kOffSubnet, WakeDrop::kOffSubnet},
        {0, kOther, 1, false, true, Outcome::kProved, WakeGroup::kFresh, WakeDrop::kNone},
        {WakeGate::kOffSubnetIntervalUs, kFar + 101, 1, false, false, Outcome::kWrong, WakeGroup::kOffSubnet,
         WakeDrop::kNone},
        {0, kFar + 102, 1, false, false, Outcome::kNone, WakeGroup::kOffSubnet, WakeDrop::kOffSubnet}}},
      {"senders off the subnet take no source slot",
       {{WakeGate::kOffSubnetIntervalUs, kFar, 2 * WakeGate::kSourceSlots, true, false, Outcome::kWrong,
         WakeGroup::kOffSubnet, WakeDrop::kNone},
        {0, kOther, WakeGate::kSourceSlots, true, true, Outcome::kWrong, WakeGroup::kFresh, WakeDrop::kNone},
        {0, kOther + WakeGate::kSourceSlots, 1, false, true, Outcome::kWrong, WakeGroup::kStranger,
         WakeDrop::kNone}}},
      {"a proven sender off the subnet keeps its own allowance",
       {{0, kFar, 1, false, false, Outcome::kProved, WakeGroup::kOffSubnet, WakeDrop::kNone},
        {0, kFar + 1, kOffBurst, true, false, Outcome::kWrong, WakeGroup::kOffSubnet, WakeDrop::kNone},
        {kInterval, kFar, 1, false, false, Outcome::kProved, WakeGroup::kProven, WakeDrop::kNone}}},
      {"fresh sources' wrong guesses do not draw on the guessers' budget",
       {{0, kOther, 3 * kBudget, true, true, Outcome::kWrong, WakeGroup::kFresh, WakeDrop::kNone},
        {kInterval, kOther, kBudget, true, true, Outcome::kWrong, WakeGroup::kGuesser, WakeDrop::kNone},
        {0, kOther + kBudget, 1, false, true, Outcome::kNone, WakeGroup::kGuesser, WakeDrop::kGuesserBudget},
        {WakeGate::kGuessWindowUs, kOther + kBudget, 1, false, true, Outcome::kNone, WakeGroup::kGuesser,
         WakeDrop::kNone}}},
      {"a source on the subnet is checked once per interval",
       {{0, kOther, 1, false, true, Outcome::kNone, WakeGroup::kFresh, WakeDrop::kNone},
        {kInterval - 1, kOther, 1, false, true, Outcome::kNone, WakeGroup::kFresh, WakeDrop::kBySource},
        {1, kOther, 1, false, true, Outcome::kWrong, WakeGroup::kFresh, WakeDrop::kNone},
        {kInterval, kOther, 1, false, true, Outcome::kProved, WakeGroup::kGuesser, WakeDrop::kNone},
        {kInterval, kOther, 1, false, true, Outcome::kNone, WakeGroup::kProven, WakeDrop::kNone}}},
      {"the proven entries are taken over longest proven first",
       {{1, kOther, WakeGate::kProvenSlots + 1, true, true, Outcome::kProved, WakeGroup::kFresh, WakeDrop::kNone},
        {kInterval, kOther, 1, false, true, Outcome::kNone, WakeGroup::kFresh, WakeDrop::kNone},
        {0, kOther + 1, 1, false, true, Outcome::kNone, WakeGroup::kProven, WakeDrop::kNone}}},
      {"a guesser a host answers for is checked on its address's allowance, not held back by its interval, "
       "whatever the guessers' budget; past the allowance the budget, which stays used up by the others",
       joined({{{0, kPhone, 1, false, true, Outcome::kWrong, WakeGroup::kFresh, WakeDrop::kNone}},
               guessersUseUpTheBudget(),
               {{0, kPhone, kNeighbourBurst, false, true, Outcome::kWrong, WakeGroup::kNeighbour, WakeDrop::kNone},
                {0, kPhone, 1, false, true, Outcome::kNone, WakeGroup::kNeighbour, WakeDrop::kNeighbourAllowance},
                {0, kOther + kBudget, 1, false, true, Outcome::kNone, WakeGroup::kGuesser,
                 WakeDrop::kGuesserBudget},
                {WakeGate::kNeighbourIntervalUs, kPhone, 1, false, true, Outcome::kProved, WakeGroup::kNeighbour,
                 WakeDrop::kNone},
                {kInterval, kPhone, 1, false, true, Outcome::kNone, WakeGroup::kProven, WakeDrop::kNone}}}),
       {kPhone}},
      {"past its address's allowance, a guesser a host answers for keeps its interval on the budget",
       {{0, kPhone, 1, false, true, Outcome::kWrong, WakeGroup::kFresh, WakeDrop::kNone},
        {kInterval, kPhone, 1, false, true, Outcome::kWrong, WakeGroup::kNeighbour, WakeDrop::kNone},
        {0, kPhone, kNeighbourBurst - 1, false, true, Outcome::kWrong, WakeGroup::kNeighbour, WakeDrop::kNone},
        {0, kPhone, 1, false, true, Outcome::kWrong, WakeGroup::kGuesser, WakeDrop::kNone},
        {0, kPhone, 1, false, true, Outcome::kNone, WakeGroup::kGuesser, WakeDrop::kBySource},
        {kInterval, kPhone, 1, false, true, Outcome::kWrong, WakeGroup::kGuesser, WakeDrop::kNone}},
       {kPhone}},
      {"a neighbour entry changes hands with its allowance as it stands", [] {
         std::vector<Step> steps = guessersUseUpTheBudget();
         steps.push_back({0, kPhone, WakeGate::kNeighbourSlots + 1, true, true, Outcome::kWrong, WakeGroup::kFresh,
                          WakeDrop::kNone});
         steps.push_back({kInterval, kPhone, 1, false, true, Outcome::kWrong, WakeGroup::kNeighbour, WakeDrop::kNone});
         steps.push_back({0, kPhone, kNeighbourBurst - 1, false, true, Outcome::kWrong, WakeGroup::kNeighbour,
                          WakeDrop::kNone});
         for (int i = 1; i < WakeGate::kNeighbourSlots; ++i) {
           steps.push_back({0, kPhone + static_cast<uint32_t>(i), kNeighbourBurst, false, true, Outcome::kWrong,
                            WakeGroup::kNeighbour, WakeDrop::kNone});
         }
         steps.push_back({0, kPhone + WakeGate::kNeighbourSlots, 1, false, true, Outcome::kNone,
                          WakeGroup::kNeighbour, WakeDrop::kNeighbourAllowance});
         return steps;
       }(),
       [] {
         std::vector<uint32_t> all;
         for (int i = 0; i <= WakeGate::kNeighbourSlots; ++i) all.push_back(kPhone + static_cast<uint32_t>(i));
         return all;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNeighbours neighbours(c.answering);
    WakeGate gate;
    gate.setNeighbours(&neighbours);
    uint64_t now = 1'000'000'000;
    int index = 0;
    for (const Step& step : c.steps) {
      for (int i = 0; i < step.count; ++i) {
        SCOPED_TRACE("step " + std::to_string(index) + " request " + std::to_string(i));
        now += step.afterUs;
        const uint32_t addr = step.addr + (step.hop ? static_cast<uint32_t>(i) : 0);
        const discovery::WakeAdmission a = gate.admit(addr, step.onSubnet, now);
        ASSERT_EQ(a.group, step.group);
        ASSERT_EQ(a.drop, step.drop);
        if (!a.admitted()) continue;
        if (step.outcome == Outcome::kWrong) gate.wrongGuess(addr, a.group, now);
        if (step.outcome == Outcome::kProved) gate.proved(addr, now);
      }
      ++index;
    }
  }
}

// A source's first wrong guess looks its address up in the neighbour table; an address
// that is not there is pinged and looked up again once the ping's answer is due, by the
// next request of any sender, then only with the next ping, once per probe interval. A host
// found is known without further looks; one that comes up later is found after the next
// ping.
TEST(WakeGate, LooksAtTheLinkOncePerPingForAddressesNobodyAnswersFor) {
  FakeNeighbours link;
  WakeGate gate;
  gate.setNeighbours(&link);
  uint64_t now = 1'000'000'000;
  const auto ask = [&](uint32_t addr) { return gate.admit(addr, true, now); };
  const auto looksAt = [&](uint32_t addr) { return std::count(link.looks.begin(), link.looks.end(), addr); };
  for (uint32_t addr : {kPhone, kSilent}) gate.wrongGuess(addr, ask(addr).group, now);
  EXPECT_EQ(link.looks, (std::vector<uint32_t>{kPhone, kSilent}));
  EXPECT_EQ(link.probes, (std::vector<uint32_t>{kPhone, kSilent}));

  // The phone answers its ping: the next request after the answer is due looks again, one
  // pinged address a request.
  link.answer(kPhone);
  now += WakeGate::kProbeAnswerUs - 1;
  ask(kOther);
  EXPECT_EQ(link.looks.size(), 2u);
  now += 1;
  ask(kOther);
  EXPECT_EQ(looksAt(kPhone), 2);
  ask(kOther);
  EXPECT_EQ(looksAt(kSilent), 2);

  // The phone is known without a look; the silent address is not looked at until its next
  // ping, however often it sends.
  now += kInterval;
  const discovery::WakeAdmission phone = ask(kPhone);
  EXPECT_EQ(phone.group, WakeGroup::kNeighbour);
  EXPECT_TRUE(phone.admitted());
  EXPECT_EQ(looksAt(kPhone), 2);
  while (now < 1'000'000'000 + WakeGate::kProbeIntervalUs) {
    ask(kSilent);
    now += kInterval;
  }
  EXPECT_EQ(looksAt(kSilent), 2);
  EXPECT_EQ(link.probes.size(), 2u);
  ask(kSilent);
  EXPECT_EQ(looksAt(kSilent), 3);
  EXPECT_EQ(link.probes, (std::vector<uint32_t>{kPhone, kSilent, kSilent}));
  // It comes up: found once the answer to that ping is due.
  link.answer(kSilent);
  now += WakeGate::kProbeAnswerUs;
  ask(kOther);
  EXPECT_EQ(looksAt(kSilent), 4);
  now += kInterval;
  EXPECT_EQ(ask(kSilent).group, WakeGroup::kNeighbour);
  EXPECT_EQ(looksAt(kSilent), 4);
}

// An attacker that uses every group at once for a simulated hour, 20 requests a second per
// group: proven addresses it forges, hosts of the subnet it hops through, senders off the
// subnet, and four times as many addresses of the subnet as there are neighbour entries,
// which it answers for on the link. Its checked guesses stay within the bound the gate
// states.
TEST(WakeGate, GuessesStayWithinTheBound) {
  constexpr uint32_t kClaimed = 0x0a000400;
  constexpr int kClaimedCount = 4 * WakeGate::kNeighbourSlots;
  std::vector<uint32_t> claimed;
  for (int i = 0; i < kClaimedCount; ++i) claimed.push_back(kClaimed + static_cast<uint32_t>(i));
  FakeNeighbours link(claimed);
  WakeGate gate;
  gate.setNeighbours(&link);
  const uint64_t start = 1'000'000'000;
  uint64_t now = start;
  for (int i = 0; i < WakeGate::kProvenSlots; ++i) gate.proved(kPhone + static_cast<uint32_t>(i), now);
  uint64_t guesses = 0;
  const uint64_t hour = 3'600'000'000;
  for (uint32_t i = 0; now - start < hour; ++i) {
    now += 50'000;
    const uint32_t tries[] = {kPhone + i % WakeGate::kProvenSlots, kOther + i % 65000, kFar + i,
                              kClaimed + i % kClaimedCount};
    const bool onSubnet[] = {true, true, false, true};
    for (int t = 0; t < 4; ++t) {
      const discovery::WakeAdmission a = gate.admit(tries[t], onSubnet[t], now);
      if (!a.admitted()) continue;
      ++guesses;
      gate.wrongGuess(tries[t], a.group, now);
    }
  }
  EXPECT_LE(guesses, WakeGate::guessBound(now - start));
  // Most of the bound is reached: it is not loose by much.
  EXPECT_GE(guesses, WakeGate::guessBound(now - start) / 2);
  std::printf("checked wrong guesses in an hour: %llu (bound %llu, %llu a day)\n",
              static_cast<unsigned long long>(guesses), static_cast<unsigned long long>(WakeGate::guessBound(hour)),
              static_cast<unsigned long long>(WakeGate::guessBound(86'400'000'000)));
}

}  // namespace
