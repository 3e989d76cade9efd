// SPDX-License-Identifier: BSD-2-Clause
#include "probe/measure/jitter.h"

namespace orvane::probe {

JitterMeter::JitterMeter(std::uint64_t reach, bool ipdvFigures)
    : slots_(reach), ipdvFigures_(ipdvFigures) {}

std::optional<std::uint64_t> JitterMeter::RttOf(std::uint64_t sequence) const {
  const Slot& slot = slots_[sequence % slots_.size()];
  if (slot.sequence != sequence) return std::nullopt;
  return slot.rtt;
}

void JitterMeter::Pair(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t ipdv = a > b ? a - b : b - a;
  // The monitor keeps no figures of its own: it takes each pair as it comes.
  if (ipdvFigures_) {
    ipdv_.Add(ipdv);
    intervalIpdv_.Add(ipdv);
  }
  fresh_[freshCount_++] = ipdv;
}

void JitterMeter::Add(std::uint64_t sequence, std::uint64_t rtt) {
  freshCount_ = 0;
  if (!first_) {
    const double d = static_cast<double>(rtt) - static_cast<double>(lastTransit_);
    jitter_ += ((d < 0 ? -d : d) - jitter_) / 16;
  }
  first_ = false;
  lastTransit_ = rtt;

  // An answer from further back than the slots reach is neither kept nor paired.
  if (sequence + slots_.size() <= highest_) return;
  if (sequence > highest_) highest_ = sequence;
  slots_[sequence % slots_.size()] = Slot{sequence, rtt};
  if (sequence > 0) {
    if (const auto before = RttOf(sequence - 1)) Pair(rtt, *before);
  }
  if (const auto after = RttOf(sequence + 1)) Pair(rtt, *after);
}

namespace {

JitterSummary SummaryOf(double jitter, const RttHistogram& ipdv) {
  JitterSummary summary;
  summary.interarrival = jitter / 1e3;
  summary.pairs = ipdv.count();
  if (summary.pairs > 0) {
    summary.ipdvMedian = ipdv.Quantile(0.5) / 1e3;
    summary.ipdvP99 = ipdv.Quantile(0.99) / 1e3;
  }
  return summary;
}

}  // namespace

JitterSummary JitterMeter::Summary() const {
  return SummaryOf(jitter_, ipdv_);
}

JitterSummary JitterMeter::IntervalSummary() const {
  return SummaryOf(jitter_, intervalIpdv_);
}

}  // namespace orvane::probe
