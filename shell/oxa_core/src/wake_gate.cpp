// The bounds on the wake requests that get their credential checked.
#include "oxa_core/wake_gate.h"

namespace discovery {

WakeGate::WakeGate() = default;

WakeAdmission WakeGate::admit(uint32_t addr, bool onSubnet, uint64_t now) {
  lookPending(now);
  if (Proven* p = findProven(addr, now)) {
    if (p->nextWakeUs > now) return {WakeGroup::kProven, WakeDrop::kBySource};
    if (!p->allowance.allows(now, kProvenIntervalUs, kProvenBurst)) {
      return {WakeGroup::kProven, WakeDrop::kProvenAllowance};
    }
    return {WakeGroup::kProven, WakeDrop::kNone};
  }
  if (!onSubnet) {
    if (!offSubnet_.allows(now, kOffSubnetIntervalUs, kOffSubnetBurst)) {
      return {WakeGroup::kOffSubnet, WakeDrop::kOffSubnet};
    }
    return {WakeGroup::kOffSubnet, WakeDrop::kNone};
  }
  Source* s = slotFor(sources_.get(), kSourceSlots, addr, now);
  if (s == nullptr) {
    if (!strangers_.left(now)) return {WakeGroup::kStranger, WakeDrop::kStrangerBudget};
    return {WakeGroup::kStranger, WakeDrop::kNone};
  }
  const bool guessing = s->guessingUntilUs > now;
  // A host answers for the address: wrong guesses in its name, forged or not, use the
  // address's own allowance first, not spaced by the source's interval, so that forged
  // senders for which nobody answers cannot use it up and a forged check never holds the
  // owner back.
  const bool answered = guessing && answers(*s, now);
  if (answered && neighbourFor(addr, now).allowance.allows(now, kNeighbourIntervalUs, kNeighbourBurst)) {
    return {WakeGroup::kNeighbour, WakeDrop::kNone};
  }
  const WakeGroup group = guessing ? WakeGroup::kGuesser : WakeGroup::kFresh;
  if (s->nextCheckUs > now) return {group, WakeDrop::kBySource};
  if (guessing && !guessers_.left(now)) {
    return answered ? WakeAdmission{WakeGroup::kNeighbour, WakeDrop::kNeighbourAllowance}
                    : WakeAdmission{group, WakeDrop::kGuesserBudget};
  }
  s->nextCheckUs = now + kSourceIntervalUs;
  return {group, WakeDrop::kNone};
}

bool WakeGate::answers(Source& s, uint64_t now) {
  if (s.answersUntilUs > now) return true;
  if (neighbours_ == nullptr || s.nextLookUs > now) return false;
  const bool ping = s.nextProbeUs <= now;
  if (neighbours_->known(s.addr, ping)) {
    s.answersUntilUs = now + kGuessMemoryUs;
    return true;
  }
  if (!ping) {
    // Pinged within the probe interval and found by no look since: looked at again with
    // the next ping, so that a flood in the names of absent hosts costs a lookup of the
    // table per address and interval, not per datagram.
    s.nextLookUs = s.nextProbeUs;
    return false;
  }
  s.nextProbeUs = now + kProbeIntervalUs;
  // The answer comes on its own: look again soon, whoever sends next (while the list has
  // room; a full one is worked off one look a request).
  s.nextLookUs = now + kProbeAnswerUs;
  for (PendingLook& p : pending_) {
    if (p.used) continue;
    p = PendingLook{s.addr, true, now + kProbeAnswerUs};
    break;
  }
  return false;
}

void WakeGate::lookPending(uint64_t now) {
  PendingLook* due = nullptr;
  for (PendingLook& p : pending_) {
    if (p.used && p.dueUs <= now && (due == nullptr || p.dueUs < due->dueUs)) due = &p;
  }
  if (due == nullptr) return;
  due->used = false;
  Source* s = findSource(due->addr);
  if (s == nullptr || s->answersUntilUs > now || s->nextLookUs > now || neighbours_ == nullptr) return;
  if (neighbours_->known(s->addr, false)) {
    s->answersUntilUs = now + kGuessMemoryUs;
  } else {
    s->nextLookUs = s->nextProbeUs;
  }
}

WakeGate::Neighbour& WakeGate::neighbourFor(uint32_t addr, uint64_t now) {
  Neighbour* pick = &neighbourSlots_[0];
  for (Neighbour& n : neighbourSlots_) {
    if (n.used && n.addr == addr) {
      pick = &n;
      break;
    }
    if (pick->used && (!n.used || n.lastUs < pick->lastUs)) pick = &n;
  }
  // Taken over with its allowance as it stands: an entry's wrong guesses stay within its
  // one allowance, whichever addresses held it.
  pick->addr = addr;
  pick->used = true;
  pick->lastUs = now;
  return *pick;
}

void WakeGate::wrongGuess(uint32_t addr, WakeGroup group, uint64_t now) {
  switch (group) {
    case WakeGroup::kProven:
      if (Proven* p = findProven(addr, now)) p->allowance.take(now, kProvenIntervalUs);
      return;
    case WakeGroup::kOffSubnet:
      offSubnet_.take(now, kOffSubnetIntervalUs);
      return;
    case WakeGroup::kStranger:
      strangers_.take(now);
      return;
    case WakeGroup::kGuesser:
      guessers_.take(now);
      break;
    case WakeGroup::kNeighbour:
      neighbourFor(addr, now).allowance.take(now, kNeighbourIntervalUs);
      break;
    case WakeGroup::kFresh:
      break;
  }
  Source* s = findSource(addr);
  if (s == nullptr) return;
  // A source's first wrong guess asks whether a host answers for its address (probing it
  // when not), so that the answer is there by the next request in its name.
  if (group == WakeGroup::kFresh) answers(*s, now);
  s->guessingUntilUs = now + kGuessMemoryUs;
}

void WakeGate::proved(uint32_t addr, uint64_t now) {
  if (Source* s = findSource(addr)) s->guessingUntilUs = 0;
  Proven* p = findProven(addr, now);
  if (p == nullptr) {
    // A free or lapsed entry, else the one whose proof is oldest.
    p = &proven_[0];
    for (Proven& e : proven_) {
      if (e.untilUs <= now) {
        p = &e;
        break;
      }
      if (e.untilUs < p->untilUs) p = &e;
    }
    *p = Proven{};
    p->addr = addr;
  }
  p->untilUs = now + kProvenMemoryUs;
  p->nextWakeUs = now + kSourceIntervalUs;
}

WakeGate::Proven* WakeGate::findProven(uint32_t addr, uint64_t now) {
  for (Proven& e : proven_) {
    if (e.untilUs > now && e.addr == addr) return &e;
  }
  return nullptr;
}

WakeGate::Source* WakeGate::findSource(uint32_t addr) {
  for (int i = 0; i < kSourceSlots; ++i) {
    if (sources_[i].used && sources_[i].addr == addr) return &sources_[i];
  }
  return nullptr;
}

}  // namespace discovery
