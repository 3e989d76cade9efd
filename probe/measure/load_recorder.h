// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The load mode's recording: which phase each timed datagram belongs to, the figures of each
// phase, the rise of round trips under load, its grade and the responsiveness.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "probe/measure/results.h"
#include "probe/measure/rtt_histogram.h"
#include "probe/measure/rtt_trace.h"
#include "probe/measure/udp_matcher.h"

namespace orvane::probe {

// The grade of a rise of round trips under load, in milliseconds: A+ below 5, A below 30,
// B below 60, C below 200, D below 400, F above.
const char* GradeOf(double riseMs);

// The mean of the values at or below their 95th percentile by nearest rank (the lowest
// ceil(0.95 n) of them): one-sided, so that a few stragglers do not decide it while a path
// that is slow throughout still shows. Empty without values.
std::optional<double> TrimmedMean(std::vector<std::uint64_t> values);

// Gathers a load run as it goes: phases begin and end, timed datagrams are sent and
// answered, and each answer counts for the phase its datagram was sent in.
class LoadRecorder {
 public:
  // A phase that does not run, and why.
  void Skip(LoadPhaseKind kind, std::string note);
  // A phase begins at `start` (seconds since the run began); datagrams from `firstSequence`
  // on belong to it.
  void Begin(LoadPhaseKind kind, std::uint64_t firstSequence, double start);
  // The running phase ends. A loaded phase none of whose connections carried data becomes
  // kNoLoad with `noLoadNote`.
  void End(double end, const PhaseLoad& load, const std::string& noLoadNote);

  void Sent(std::uint64_t sequence, std::uint64_t at);
  void Answered(const UdpMatcher::Answer& answer);
  // A TCP connection set-up that began at `at` (nanoseconds since the run began) took
  // `took` nanoseconds, or failed.
  void Connected(std::uint64_t at, std::uint64_t took);
  void ConnectFailed(std::uint64_t at);

  // The phase that is running or ran last; empty before the first.
  [[nodiscard]] std::optional<LoadPhaseKind> Current() const;

  // The figures of every phase, the rises, the grade and the responsiveness.
  [[nodiscard]] LoadResult Finish(LoadResult base, const UdpTally& tally) const;

  [[nodiscard]] const RttTrace& trace() const { return trace_; }

 private:
  struct Phase {
    LoadPhaseResult result;
    std::uint64_t firstSequence = 0;
    std::uint64_t firstSent = 0;  // nanoseconds; where connect attempts are placed
    bool ran = false;
    std::vector<std::uint64_t> sendTimes;     // of its datagrams, in sequence order
    std::vector<UdpMatcher::Answer> answers;  // in the order they came
    RttHistogram connects;
  };
  // The phase that ran and holds `sequence`; null if none does.
  Phase* PhaseOfSequence(std::uint64_t sequence);
  Phase* PhaseAt(std::uint64_t at);

  std::vector<Phase> phases_;
  RttTrace trace_;
};

}  // namespace orvane::probe
