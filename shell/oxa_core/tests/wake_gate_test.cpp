// The bounds on checked wake requests, group by group, on a driven clock.
#include "oxa_core/wake_gate.h"

#include <gtest/gtest.h>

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
constexpr int kBudget = static_cast<int>(WakeGate::kGuessBudget);
constexpr int kProvenBurst = static_cast<int>(WakeGate::kProvenBurst);
constexpr int kOffBurst = static_cast<int>(WakeGate::kOffSubnetBurst);
constexpr uint64_t kInterval = WakeGate::kSourceIntervalUs;

struct Case {
  const char* what;
  std::vector<Step> steps;
};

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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WakeGate gate;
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

// An attacker that uses every group at once for a simulated hour, 20 requests a second per
// group: proven addresses it forges, hosts of the subnet it hops through, senders off the
// subnet. Its checked guesses stay within the bound the gate states.
TEST(WakeGate, GuessesStayWithinTheBound) {
  WakeGate gate;
  const uint64_t start = 1'000'000'000;
  uint64_t now = start;
  for (int i = 0; i < WakeGate::kProvenSlots; ++i) gate.proved(kPhone + static_cast<uint32_t>(i), now);
  uint64_t guesses = 0;
  const uint64_t hour = 3'600'000'000;
  for (uint32_t i = 0; now - start < hour; ++i) {
    now += 50'000;
    const uint32_t tries[] = {kPhone + i % WakeGate::kProvenSlots, kOther + i % 65000, kFar + i};
    const bool onSubnet[] = {true, true, false};
    for (int t = 0; t < 3; ++t) {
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
