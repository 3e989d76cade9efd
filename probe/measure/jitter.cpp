#include "probe/measure/jitter.h"

namespace orvane::probe {

JitterMeter::JitterMeter() : slots_(kReach) {}

std::optional<std::uint64_t> JitterMeter::RttOf(std::uint64_t sequence) const {
  const Slot& slot = slots_[sequence % kReach];
  if (slot.sequence != sequence) return std::nullopt;
  return slot.rtt;
}

void JitterMeter::Pair(std::uint64_t a, std::uint64_t b) {
  ipdv_.Add(a > b ? a - b : b - a);
  intervalIpdv_.Add(a > b ? a - b : b - a);
}

void JitterMeter::Add(std::uint64_t sequence, std::uint64_t rtt) {
  if (!first_) {
    const double d = static_cast<double>(rtt) - static_cast<double>(lastTransit_);
    jitter_ += ((d < 0 ? -d : d) - jitter_) / 16;
  }
  first_ = false;
  lastTransit_ = rtt;

  // An answer from further back than the slots reach is neither kept nor paired.
  if (sequence + kReach <= highest_) return;
  if (sequence > highest_) highest_ = sequence;
  slots_[sequence % kReach] = Slot{sequence, rtt};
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
