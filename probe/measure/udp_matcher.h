// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "probe/measure/jitter.h"
#include "probe/measure/pattern.h"
#include "probe/measure/results.h"
#include "probe/measure/rtt_histogram.h"

namespace orvane::probe {

// Matches the answers of the udp mode to the datagrams sent, whatever order they come in, and
// keeps the tally and the round-trip times. Times are nanoseconds since the run began.
class UdpMatcher {
 public:
  enum class Verdict { kAnswer, kDuplicate, kCorrupted, kTooLate };
  // The datagram a kAnswer verdict was for: when it went out and how long it took to return.
  struct Answer {
    std::uint64_t sequence = 0;
    std::uint64_t sent = 0;
    std::uint64_t rtt = 0;
  };

  // What it remembers of each datagram sent (whether an answer came back) is kept for the
  // `remembered` datagrams sent last, at least, and for every one still in flight, so that its
  // memory does not grow with the length of the run.
  static constexpr std::uint64_t kRemembered = std::uint64_t{1} << 24;
  // `figures`: whether to keep the distributions of round trips and IPDV for the summary (the
  // monitor, which takes each answer's figures as it comes, keeps none, and its jitter pairs
  // reach only kMonitorReach).
  static constexpr std::uint64_t kMonitorReach = 64;
  UdpMatcher(std::size_t size, const RepeatingPattern& pattern,
             std::uint64_t remembered = kRemembered, bool figures = true);

  // The header of the datagram `ahead` places after the next one to go out, sent at `now`: the
  // send loop fills a batch before it knows how much of it the socket takes.
  [[nodiscard]] DatagramHeader Next(std::uint64_t now, std::uint64_t ahead = 0) const {
    return {tally_.sent + ahead, now};
  }
  // The next datagram went out at `now`, with the header Next gave for it.
  void RecordSent(std::uint64_t now);

  // Takes one answer that came at `now`.
  Verdict Match(const std::uint8_t* data, std::size_t length, std::uint64_t now);

  // A datagram was refused: the server's host said nothing listened at its port.
  void RecordRefused() { ++tally_.refused; }

  // Stops waiting for the datagrams sent before `cutoff` that have no answer yet: they no
  // longer count as in flight, though an answer that comes later still counts. Returns how many.
  std::uint64_t GiveUpBefore(std::uint64_t cutoff);

  // Datagrams sent and neither answered nor given up.
  [[nodiscard]] std::uint64_t inFlight() const { return inFlight_; }
  // When the oldest datagram still in flight was sent; empty if none is.
  [[nodiscard]] std::optional<std::uint64_t> OldestInFlight() const;

  [[nodiscard]] const UdpTally& tally() const { return tally_; }
  [[nodiscard]] const RttHistogram& rtts() const { return rtts_; }
  [[nodiscard]] const JitterMeter& jitter() const { return jitter_; }
  // The answer of the last Match that returned kAnswer.
  [[nodiscard]] const Answer& lastAnswer() const { return lastAnswer_; }
  // The round trips since the last ClearInterval(), for live figures.
  [[nodiscard]] const RttHistogram& intervalRtts() const { return intervalRtts_; }
  void ClearInterval() {
    intervalRtts_.Clear();
    jitter_.ClearInterval();
  }
  // How long a datagram may go without an answer before it gives its place in the window to
  // the next one: kShortestGiveUp, or more where round trips are long, reckoned as TCP
  // reckons its retransmission timeout (RFC 6298): the smoothed round trip plus four times its
  // smoothed deviation. One answer that was very late raises it for a while, not for good.
  [[nodiscard]] std::uint64_t GiveUpAfter() const;
  static constexpr std::uint64_t kShortestGiveUp = 200'000'000;  // 0.2 s

 private:
  // One bit per datagram from forgotten_ on, in a ring of 64-bit words.
  class BitRing {
   public:
    [[nodiscard]] bool Get(std::uint64_t sequence) const {
      return (words_[Word(sequence)] >> (sequence % 64)) & 1u;
    }
    void Set(std::uint64_t sequence) {
      words_[Word(sequence)] |= std::uint64_t{1} << (sequence % 64);
    }
    // Makes room for the datagrams [from, end), keeping the records of those before end - 1.
    void Reach(std::uint64_t from, std::uint64_t end);
    // Forgets the word of the datagrams from `from` on (a multiple of 64).
    void ClearWord(std::uint64_t from) { words_[Word(from)] = 0; }
    [[nodiscard]] std::uint64_t capacity() const { return words_.size() * 64; }

   private:
    [[nodiscard]] std::size_t Word(std::uint64_t sequence) const {
      return static_cast<std::size_t>(sequence / 64) & (words_.size() - 1);
    }
    std::vector<std::uint64_t> words_ = std::vector<std::uint64_t>(16, 0);
  };

  // Moves past the datagrams at the front that have been answered.
  void DropAnsweredFront();
  // Whether a header names a datagram we sent, with the time stamp we gave it.
  [[nodiscard]] bool Known(const DatagramHeader& header, std::uint64_t now) const;

  std::size_t size_;
  const RepeatingPattern* pattern_;
  bool figures_;
  UdpTally tally_;
  RttHistogram rtts_;
  JitterMeter jitter_;
  Answer lastAnswer_;
  RttHistogram intervalRtts_;
  // Smoothed round trip and its deviation, in nanoseconds; both 0 before the first answer.
  std::int64_t smoothedRtt_ = 0;
  std::int64_t rttDeviation_ = 0;
  std::uint64_t answeredBelow_ = 0;  // one more than the highest sequence number answered
  std::uint64_t remembered_;
  std::uint64_t forgotten_ = 0;  // the records of the datagrams before this one are gone
  BitRing answered_;             // an intact answer came back
  BitRing damaged_;              // a damaged answer came back and was put down to it
  // The send times of the datagrams from base_ on, at sequence number modulo the ring's size,
  // a power of two that doubles when the ring is full.
  std::vector<std::uint64_t> sendTimes_;
  std::uint64_t base_ = 0;
  std::uint64_t inFlight_ = 0;
};

}  // namespace orvane::probe
