// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "probe/measure/rtt_histogram.h"

namespace orvane::probe {

// The delay variation of a stream of answered datagrams, two ways:
// - the interarrival jitter of RFC 3550: for each answer, in the order they arrive, D is the
//   difference of its transit time (receive time minus send time, which on one clock is its
//   round trip) and the transit time of the answer that arrived before it, and
//   J += (|D| - J) / 16;
// - the IPDV of consecutive datagrams: for every two sequence numbers i - 1 and i that both
//   came back, whatever order their answers took, |RTT(i) - RTT(i-1)|.
// A datagram lost or not yet answered breaks the pairs it would have made; an answer that
// comes more than kReach sequence numbers after its neighbour's makes no pair with it.
class JitterMeter {
 public:
  static constexpr std::uint64_t kReach = 4096;

  // `reach`: how far apart in sequence an answer may come from its neighbour's and still make
  // a pair. `ipdvFigures`: whether to keep the distribution of the pairs for Summary (the
  // monitor, which takes each pair as it comes, keeps none).
  explicit JitterMeter(std::uint64_t reach = kReach, bool ipdvFigures = true);

  // The first intact answer to datagram `sequence`, with its round trip in nanoseconds.
  void Add(std::uint64_t sequence, std::uint64_t rtt);

  [[nodiscard]] JitterSummary Summary() const;
  // The IPDV values (nanoseconds) of the pairs the last Add made: none, one or two.
  [[nodiscard]] std::size_t freshPairs() const { return freshCount_; }
  [[nodiscard]] std::uint64_t freshPair(std::size_t i) const { return fresh_[i]; }
  // The figures of an interval (live figures): the interarrival jitter as it stands now, a
  // running estimate that each report gives as it is (as RTP receivers report it), and the
  // IPDV of the pairs made since the last ClearInterval().
  [[nodiscard]] JitterSummary IntervalSummary() const;
  void ClearInterval() { intervalIpdv_.Clear(); }

 private:
  // The round trip recorded for `sequence`, if it is still within reach.
  [[nodiscard]] std::optional<std::uint64_t> RttOf(std::uint64_t sequence) const;
  void Pair(std::uint64_t a, std::uint64_t b);

  bool first_ = true;
  std::uint64_t lastTransit_ = 0;
  double jitter_ = 0;  // nanoseconds
  std::uint64_t highest_ = 0;
  // The round trips of the last kReach sequence numbers, at sequence mod kReach; a slot holds
  // the sequence number it belongs to, so that a stale one is not taken for a new one.
  struct Slot {
    std::uint64_t sequence = UINT64_MAX;
    std::uint64_t rtt = 0;
  };
  std::vector<Slot> slots_;
  bool ipdvFigures_;
  RttHistogram ipdv_;
  std::uint64_t fresh_[2] = {0, 0};
  std::size_t freshCount_ = 0;
  RttHistogram intervalIpdv_;
};

}  // namespace orvane::probe
