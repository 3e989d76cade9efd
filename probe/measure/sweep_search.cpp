// SPDX-License-Identifier: BSD-2-Clause
#include "probe/measure/sweep_search.h"

#include <cerrno>

#include "probe/measure/pattern.h"

namespace orvane::probe {

namespace {

using Kind = TryOutcome::Kind;

// The largest payload orvane (and servers like it) echo: one Ethernet frame's.
constexpr std::uint32_t kServerLimit = 1500;

}  // namespace

SweepSearch::SweepSearch(std::uint32_t smallest, std::uint32_t largest, std::uint32_t headers)
    : smallest_(smallest), largest_(largest < smallest ? smallest : largest), headers_(headers) {}

std::uint32_t SweepSearch::SizeFor(const Bounds& b) const {
  switch (b.stage) {
    case Stage::kFirst:
      return dontFragment_ ? smallest_ : *df_.low + 1;
    case Stage::kLargest:
      return largest_;
    case Stage::kConfirmLow:
      return *b.low;
    case Stage::kConfirmHigh:
      return *b.high;
    default:
      break;
  }
  // A size that a refusal named comes first; it should just pass, and the one above it not.
  if (b.jump && *b.jump > *b.low && *b.jump < *b.high) return *b.jump;
  if (b.jump && *b.jump == *b.low) return *b.low + 1;
  // Then the limit of many servers, and the size above it: where a search on a wide path
  // most often ends.
  if (*b.low < kServerLimit && kServerLimit < *b.high) return kServerLimit;
  if (*b.low == kServerLimit && kServerLimit + 1 < *b.high) return kServerLimit + 1;
  return *b.low + (*b.high - *b.low) / 2;
}

std::optional<SweepSearch::Try> SweepSearch::Next() const {
  const Bounds& b = dontFragment_ ? df_ : frag_;
  if (b.stage == Stage::kDone) return std::nullopt;
  return Try{SizeFor(b), dontFragment_};
}

void SweepSearch::Record(const TryOutcome& outcome) {
  Bounds& b = dontFragment_ ? df_ : frag_;
  if (b.stage == Stage::kDone) return;
  Advance(b, outcome, SizeFor(b));
  if (dontFragment_ && df_.stage == Stage::kDone) StartUnfragmented();
}

void SweepSearch::Advance(Bounds& b, const TryOutcome& outcome, std::uint32_t size) {
  const bool answered = outcome.kind == Kind::kAnswered;
  switch (b.stage) {
    case Stage::kConfirmLow:
      steady_ = steady_ && answered;
      b.stage = Stage::kConfirmHigh;
      return;
    case Stage::kConfirmHigh:
      steady_ = steady_ && !answered;
      // A refusal tells more than silence: the first try's message may have been held back.
      if (!answered && b.highOutcome.kind == Kind::kSilent) b.highOutcome = outcome;
      b.stage = Stage::kDone;
      return;
    default:
      break;
  }
  if (answered) {
    b.low = size;
  } else {
    b.high = size;
    b.highOutcome = outcome;
    // Only the first refusal's size is tried out of turn, so that refusals that name ever
    // other sizes cannot hold the search up.
    if (outcome.mtu > headers_ && !b.jump) b.jump = outcome.mtu - headers_;
  }
  if (!b.low || !b.high) {
    // The smallest not answered, or every size up to the largest answered: nothing more to
    // look for; otherwise the largest comes next.
    b.stage =
        b.stage == Stage::kFirst && b.low && *b.low < largest_ ? Stage::kLargest : Stage::kDone;
  } else if (*b.high - *b.low > 1) {
    b.stage = Stage::kBisect;
  } else {
    // Found: each side is tried once more, unless the bounds came from the first search
    // (without the bit, a size just above what passed with it and failed).
    b.stage = b.stage == Stage::kFirst ? Stage::kDone : Stage::kConfirmLow;
  }
}

std::uint32_t SweepSearch::MostSteps(std::uint32_t smallest, std::uint32_t largest) {
  std::uint32_t halvings = 0;
  for (std::uint32_t range = largest > smallest ? largest - smallest : 0; range > 1;
       range = (range + 1) / 2) {
    ++halvings;
  }
  return 2 * (2 + 2 + 2 + halvings + 2);
}

void SweepSearch::StartUnfragmented() {
  dontFragment_ = false;
  frag_ = Bounds{};
  if (!df_.low || !df_.high) {
    // Nothing came back at all, or everything did: without the bit there is nothing to add.
    frag_.low = df_.low;
    frag_.high = df_.high;
    frag_.stage = Stage::kDone;
    return;
  }
  // What passed with the bit passes without it.
  frag_.low = df_.low;
}

void SweepSearch::Fill(SweepResult& r) const {
  r.smallest = smallest_;
  r.largest = largest_;
  r.headers = headers_;
  r.dfLargest = df_.low;
  r.dfSmallestUnanswered = df_.high;
  r.largestWithoutDf = frag_.low;
  r.smallestUnansweredWithoutDf = frag_.high;
  r.steady = steady_;
  r.searching = df_.stage != Stage::kDone;
  r.mtu.reset();
  if (!df_.low) {
    r.cause = SweepCause::kNothingBack;
  } else if (!df_.high) {
    r.cause = SweepCause::kNone;
  } else if (df_.highOutcome.kind == Kind::kPathRefused) {
    r.cause = SweepCause::kPathRefused;
  } else if (df_.highOutcome.kind == Kind::kHostRefused) {
    r.cause = SweepCause::kHostMtu;
  } else {
    r.cause = *df_.low == kServerLimit ? SweepCause::kServerLimit : SweepCause::kBlackHole;
  }
  // Silence above the largest answered, where larger ones came back cut to just that size, is
  // the server's doing: it echoes at most that much of a datagram.
  const bool silentAbove = r.cause == SweepCause::kBlackHole || r.cause == SweepCause::kServerLimit;
  if (silentAbove && r.echoesAtMost && df_.low == r.echoesAtMost) {
    r.cause = SweepCause::kServerTruncates;
  }
  if (df_.high && df_.highOutcome.mtu > 0) r.mtu = df_.highOutcome.mtu;
  r.serverLimit = (!r.searching && r.cause == SweepCause::kServerLimit) ||
                  (frag_.low == kServerLimit && frag_.high == kServerLimit + 1 &&
                   frag_.highOutcome.kind == Kind::kSilent);
}

QueuedErrorMeaning MeaningOf(const QueuedError& error, std::uint64_t firstOfStep) {
  QueuedErrorMeaning meaning;
  if (error.err != EMSGSIZE) return meaning;
  const auto header = ReadDatagramHeader(error.quoted, error.quotedLength);
  if (header && header->sequence < firstOfStep) {
    meaning.kind = QueuedErrorMeaning::Kind::kRefusedEarlier;
    return meaning;
  }
  meaning.kind = QueuedErrorMeaning::Kind::kRefusedNow;
  meaning.refusal = {error.local ? TryOutcome::Kind::kHostRefused : TryOutcome::Kind::kPathRefused,
                     error.info};
  return meaning;
}

}  // namespace orvane::probe
