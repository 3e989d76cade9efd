// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The monitor's account of one UDP echo stream. Every datagram sent ends as exactly one of:
// answered (an intact answer came within its deadline), lost (its deadline passed first), or
// is still in flight; so that at any moment sent = answered + lost + in flight. An intact
// answer after the deadline is counted late, and the datagram stays lost. Duplicates,
// reordering and damage are told apart by the udp mode's matcher.

#include <cstddef>
#include <cstdint>

#include "probe/measure/pattern.h"
#include "probe/measure/udp_matcher.h"

namespace orvane::probe {

struct LedgerCounts {
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;
  std::uint64_t lost = 0;
  std::uint64_t inFlight = 0;
  std::uint64_t late = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
  // Answers that came back damaged, or that were never ours (another sender's datagrams).
  std::uint64_t corrupted = 0;
};

class StreamLedger {
 public:
  // What one answer turned out to be.
  enum class Kind { kAnswered, kLate, kDuplicate, kCorrupted };
  struct Outcome {
    Kind kind;
    std::uint64_t rtt = 0;  // nanoseconds; for kAnswered and kLate
    // The |IPDV| values (nanoseconds) this answer completes with its neighbours: 0 to 2.
    std::size_t ipdvCount = 0;
    std::uint64_t ipdv[2] = {0, 0};
  };

  // Datagrams of `size` bytes, each lost `deadline` nanoseconds after it went out.
  StreamLedger(std::size_t size, std::uint64_t deadline);
  StreamLedger(const StreamLedger&) = delete;
  StreamLedger& operator=(const StreamLedger&) = delete;

  // The header of the next datagram, sent at `now`.
  [[nodiscard]] DatagramHeader Next(std::uint64_t now) const { return matcher_.Next(now); }
  // Writes the next datagram, to be sent at `now`, into out (`size` bytes).
  void Fill(std::uint8_t* out, std::uint64_t now) const;
  // The datagram Next gave went out at `now`.
  void Sent(std::uint64_t now) { matcher_.RecordSent(now); }
  // Takes an answer that came at `now`.
  Outcome Take(const std::uint8_t* data, std::size_t length, std::uint64_t now);
  // Counts as lost what has waited past its deadline by `now`; returns how many.
  std::uint64_t Settle(std::uint64_t now);

  [[nodiscard]] LedgerCounts Counts() const;
  // RFC 3550 interarrival jitter, nanoseconds.
  [[nodiscard]] double Jitter() const { return matcher_.jitter().Summary().interarrival * 1e3; }
  // Whether the datagram settled last (answered or lost) was answered; false before any.
  [[nodiscard]] bool lastSettledAnswered() const { return lastSettledAnswered_; }

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::uint64_t deadline() const { return deadline_; }
  // A new deadline for the datagrams still in flight and those to come.
  void SetDeadline(std::uint64_t deadline) { deadline_ = deadline; }

 private:
  std::size_t size_;
  std::uint64_t deadline_;
  UdpMatcher matcher_;
  std::uint64_t answered_ = 0;
  std::uint64_t lost_ = 0;
  std::uint64_t late_ = 0;
  bool lastSettledAnswered_ = false;
  std::uint64_t latest_ = 0;  // the latest time it was given
};

// Timers of many streams spread over their periods, so that a thousand streams at one
// datagram a second do not all send in the same millisecond.
//
// The first send of the `index`th stream, as an offset into its `period` (nanoseconds): the
// fractional part of index times the golden ratio, so that the first n streams, whatever n,
// leave gaps of at most about 2.6 / n of the period (the three-gap theorem), and streams added
// by a reload fall between those already running.
std::uint64_t SpreadPhase(std::size_t index, std::uint64_t period);
// The first slot of a schedule (start + phase + k * period) after `now`: slots missed during a
// stall are let go rather than sent in a burst, which would show as loss where there was none.
std::uint64_t NextSlot(std::uint64_t start, std::uint64_t period, std::uint64_t now);

}  // namespace orvane::probe
