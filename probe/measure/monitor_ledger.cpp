// SPDX-License-Identifier: BSD-2-Clause
#include "probe/measure/monitor_ledger.h"

#include <algorithm>
#include <cmath>

namespace orvane::probe {
namespace {

const RepeatingPattern& Pattern() {
  static const RepeatingPattern pattern = EchoPattern();
  return pattern;
}

// Records kept of answered datagrams beyond those in flight: enough to tell a duplicate from
// a datagram of long ago, without megabytes per stream.
constexpr std::uint64_t kRemembered = 4096;

}  // namespace

StreamLedger::StreamLedger(std::size_t size, std::uint64_t deadline)
    : size_(size), deadline_(deadline), matcher_(size, Pattern(), kRemembered, false) {}

void StreamLedger::Fill(std::uint8_t* out, std::uint64_t now) const {
  FillDatagram(out, size_, Next(now), Pattern());
}

std::uint64_t StreamLedger::Settle(std::uint64_t now) {
  // Time never runs back for the ledger: an answer that one clock reading puts within its
  // deadline after another has already put it past would spoil the count.
  now = std::max(now, latest_);
  latest_ = now;
  const std::uint64_t cutoff = now > deadline_ ? now - deadline_ : 0;
  const std::uint64_t lost = matcher_.GiveUpBefore(cutoff);
  lost_ += lost;
  if (lost > 0) lastSettledAnswered_ = false;
  return lost;
}

StreamLedger::Outcome StreamLedger::Take(const std::uint8_t* data, std::size_t length,
                                         std::uint64_t now) {
  // Whatever passed its deadline before this answer came is lost first, so that the matcher
  // no longer counts it in flight and an answer to it is late.
  Settle(now);
  now = latest_;
  Outcome outcome{Kind::kCorrupted};
  const std::uint64_t waiting = matcher_.inFlight();
  switch (matcher_.Match(data, length, now)) {
    case UdpMatcher::Verdict::kAnswer:
      outcome.rtt = matcher_.lastAnswer().rtt;
      // In time only if it ends a datagram still in flight. One given up already is late,
      // whatever time stamp the answer claims: a header can be forged or damaged into one that
      // still reads as ours.
      if (matcher_.inFlight() == waiting) {
        outcome.kind = Kind::kLate;
        ++late_;
        break;
      }
      outcome.kind = Kind::kAnswered;
      ++answered_;
      lastSettledAnswered_ = true;
      outcome.ipdvCount = matcher_.jitter().freshPairs();
      for (std::size_t i = 0; i < outcome.ipdvCount; ++i) {
        outcome.ipdv[i] = matcher_.jitter().freshPair(i);
      }
      break;
    case UdpMatcher::Verdict::kTooLate:
      // Intact or not, it answers a datagram long given up.
      outcome.kind = Kind::kLate;
      ++late_;
      break;
    case UdpMatcher::Verdict::kDuplicate:
      outcome.kind = Kind::kDuplicate;
      break;
    case UdpMatcher::Verdict::kCorrupted:
      break;
  }
  return outcome;
}

LedgerCounts StreamLedger::Counts() const {
  const UdpTally& tally = matcher_.tally();
  LedgerCounts counts;
  counts.sent = tally.sent;
  counts.answered = answered_;
  counts.lost = lost_;
  counts.inFlight = matcher_.inFlight();
  counts.late = late_;
  counts.duplicated = tally.duplicated;
  counts.reordered = tally.reordered;
  counts.corrupted = tally.corrupted;
  return counts;
}

std::uint64_t SpreadPhase(std::size_t index, std::uint64_t period) {
  // 2^64 / golden ratio, odd: the multiples wrap around 2^64 at the golden stride.
  constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15;
  const std::uint64_t fraction = static_cast<std::uint64_t>(index) * kGolden;
  // fraction / 2^64 of the period; long double holds the 64 bits of the fraction exactly.
  return static_cast<std::uint64_t>(std::ldexp(static_cast<long double>(fraction), -64) *
                                    static_cast<long double>(period));
}

std::uint64_t NextSlot(std::uint64_t start, std::uint64_t period, std::uint64_t now) {
  if (now < start) return start;
  return start + ((now - start) / period + 1) * period;
}

}  // namespace orvane::probe
