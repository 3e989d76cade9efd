// SPDX-License-Identifier: BSD-2-Clause
#include "probe/measure/rtt_trace.h"

namespace orvane::probe {

void RttTrace::Sent(std::uint64_t sequence, std::uint64_t sent) {
  if (sequence % stride_ != 0) return;
  if (entries_.size() == kMostKept) {
    stride_ *= 2;
    std::size_t kept = 0;
    for (const Entry& e : entries_) {
      if (e.sequence % stride_ == 0) entries_[kept++] = e;
    }
    entries_.resize(kept);
    if (sequence % stride_ != 0) return;
  }
  entries_.push_back(Entry{sequence, sent, kNoAnswer});
}

void RttTrace::Answered(std::uint64_t sequence, std::uint64_t rtt) {
  if (sequence % stride_ != 0 || entries_.empty()) return;
  // Entries are kept in sequence order, stride_ apart from the first one kept.
  const std::uint64_t first = entries_.front().sequence;
  if (sequence < first) return;
  const std::uint64_t at = (sequence - first) / stride_;
  if (at < entries_.size() && entries_[at].sequence == sequence) entries_[at].rtt = rtt;
}

}  // namespace orvane::probe
