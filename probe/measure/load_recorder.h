#pragma once

// The load mode's logic: which phase each timed datagram belongs to, the figures of each
// phase, the rise of round trips under load, its grade and the responsiveness.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "probe/measure/jitter.h"
#include "probe/cli/options.h"
#include "probe/report/summary.h"
#include "probe/measure/rtt_histogram.h"
#include "probe/measure/rtt_trace.h"
#include "probe/report/svg_plot.h"
#include "probe/measure/udp_matcher.h"

namespace orvane::probe {

enum class LoadPhaseKind { kIdle, kDownload, kUpDown, kRecovery };
const char* PhaseName(LoadPhaseKind kind);
[[nodiscard]] inline bool IsLoaded(LoadPhaseKind kind) {
  return kind == LoadPhaseKind::kDownload || kind == LoadPhaseKind::kUpDown;
}

// What the TCP streams of a loaded phase did.
struct PhaseLoad {
  std::uint32_t connections = 0;  // asked for
  std::uint64_t failed = 0;       // could not be made or ended early
  // Received while the load ran (after every connection was up): verified, or counted where
  // not checked.
  std::uint64_t bytesDown = 0;
  std::uint64_t bytesUp = 0;  // sent (echo streams only)
  std::uint64_t damaged = 0;  // streams that differed
  std::optional<std::uint64_t> firstDamage;
  double seconds = 0;  // from the moment every connection was up
};

enum class PhaseStatus {
  kRan,
  kSkipped,  // left out on the command line
  kNoLoad,   // its load could not start: no connection carried any data
};

struct LoadPhaseResult {
  LoadPhaseKind kind = LoadPhaseKind::kIdle;
  PhaseStatus status = PhaseStatus::kRan;
  std::string note;  // why it was skipped or its load did not start
  double start = 0;  // seconds since the run began
  double end = 0;
  // When the load was up (every connection made); the phase's start for an idle phase. The
  // round trips, loss and jitter of a loaded phase are those of the datagrams sent from then
  // on: while its connections are still being made the path is not yet loaded.
  double loadStart = 0;
  PhaseLoad load;
  // The timed datagrams sent during the phase and their answers, whenever they came.
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;
  [[nodiscard]] std::uint64_t Lost() const { return sent > answered ? sent - answered : 0; }
  std::optional<RttSummary> rtt;  // microseconds
  JitterSummary jitter;
  // The rise of the median and p90 round trip over the first idle phase, in microseconds.
  std::optional<double> riseMedian;
  std::optional<double> riseP90;
  // TCP connection set-up times to the echo port, when asked for.
  std::optional<RttSummary> connect;
  std::uint64_t connectFailed = 0;
};

struct LoadResult {
  Target target;
  std::uint16_t chargenPort = 0;
  std::uint32_t connections = 0;
  double phaseSeconds = 0;
  double rate = 0;
  std::uint32_t size = 0;
  ChargenCheck check = ChargenCheck::kNone;
  // The code points of the timed datagrams and of the load's connections; empty: unmarked.
  std::optional<std::uint8_t> dscp;
  std::optional<std::uint8_t> loadDscp;
  std::vector<LoadPhaseResult> phases;
  UdpTally tally;  // the timed datagrams of the whole run
  double seconds = 0;
  // Live figures of one interval (--interval): the timed datagrams of the interval and their
  // round trips, in the one phase that ran at its end; nothing else is filled in.
  bool interval = false;
  // The verdict: the largest rise of the median round trip in a phase whose load ran, and
  // the phase it came in.
  std::optional<double> rise;
  std::optional<LoadPhaseKind> risePhase;
  const char* grade = nullptr;
  // The single-sided 95% trimmed mean of the round trips under load (microseconds), and
  // 60000 / that mean in milliseconds: round trips per minute.
  std::optional<double> loadedRtt;
  std::optional<double> rpm;
};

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

// The picture of a load run: its phases that ran, every timed datagram and the distribution
// of each phase's round trips.
PlotInput LoadPlot(const LoadResult& result, const LoadRecorder& recorder);

int ExitStatusOf(const LoadResult& result);
// The figures of the interval between two live snapshots (see live_report.h): the datagrams
// of the interval; its round trips are already the interval's own.
LoadResult IntervalOf(const LoadResult& end, const LoadResult& start);
std::string SummaryText(const LoadResult& result);
std::string SummaryJson(const LoadResult& result);
std::string LoadProgress(double elapsed, const char* phase, const UdpTally& tally,
                         double lastRttMs);

}  // namespace orvane::probe
