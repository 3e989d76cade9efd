// SPDX-License-Identifier: BSD-2-Clause
#include "probe/measure/load_recorder.h"

#include <algorithm>
#include <cmath>

#include "probe/measure/run_end.h"

namespace orvane::probe {

const char* GradeOf(double riseMs) {
  if (riseMs < 5) return "A+";
  if (riseMs < 30) return "A";
  if (riseMs < 60) return "B";
  if (riseMs < 200) return "C";
  if (riseMs < 400) return "D";
  return "F";
}

std::optional<double> TrimmedMean(std::vector<std::uint64_t> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const auto kept = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(values.size())));
  double sum = 0;
  for (std::size_t i = 0; i < kept; ++i) sum += static_cast<double>(values[i]);
  return sum / static_cast<double>(kept);
}

// ---------------------------------------------------------------------------------------------

void LoadRecorder::Skip(LoadPhaseKind kind, std::string note) {
  Phase phase;
  phase.result.kind = kind;
  phase.result.status = PhaseStatus::kSkipped;
  phase.result.note = std::move(note);
  phases_.push_back(std::move(phase));
}

void LoadRecorder::Begin(LoadPhaseKind kind, std::uint64_t firstSequence, double start) {
  Phase phase;
  phase.result.kind = kind;
  phase.result.start = start;
  phase.firstSequence = firstSequence;
  phase.firstSent = static_cast<std::uint64_t>(start * 1e9);
  phase.ran = true;
  phases_.push_back(std::move(phase));
}

void LoadRecorder::End(double end, const PhaseLoad& load, const std::string& noLoadNote) {
  LoadPhaseResult& r = phases_.back().result;
  r.end = end;
  r.load = load;
  r.loadStart = r.start;
  if (IsLoaded(r.kind) && load.bytesDown == 0 && load.bytesUp == 0 && load.damaged == 0) {
    r.status = PhaseStatus::kNoLoad;
    r.note = noLoadNote;
  } else if (IsLoaded(r.kind)) {
    r.loadStart = std::clamp(end - load.seconds, r.start, end);
  }
}

LoadRecorder::Phase* LoadRecorder::PhaseOfSequence(std::uint64_t sequence) {
  Phase* found = nullptr;
  for (Phase& p : phases_) {
    if (p.ran && p.firstSequence <= sequence) found = &p;
  }
  return found;
}

LoadRecorder::Phase* LoadRecorder::PhaseAt(std::uint64_t at) {
  Phase* found = nullptr;
  for (Phase& p : phases_) {
    if (p.ran && p.firstSent <= at) found = &p;
  }
  return found;
}

void LoadRecorder::Sent(std::uint64_t sequence, std::uint64_t at) {
  trace_.Sent(sequence, at);
  if (Phase* p = PhaseOfSequence(sequence)) p->sendTimes.push_back(at);
}

void LoadRecorder::Answered(const UdpMatcher::Answer& answer) {
  trace_.Answered(answer.sequence, answer.rtt);
  if (Phase* p = PhaseOfSequence(answer.sequence)) p->answers.push_back(answer);
}

void LoadRecorder::Connected(std::uint64_t at, std::uint64_t took) {
  if (Phase* p = PhaseAt(at)) p->connects.Add(took);
}

void LoadRecorder::ConnectFailed(std::uint64_t at) {
  if (Phase* p = PhaseAt(at)) ++p->result.connectFailed;
}

std::optional<LoadPhaseKind> LoadRecorder::Current() const {
  for (auto p = phases_.rbegin(); p != phases_.rend(); ++p) {
    if (p->ran) return p->result.kind;
  }
  return std::nullopt;
}

LoadResult LoadRecorder::Finish(LoadResult base, const UdpTally& tally) const {
  LoadResult r = std::move(base);
  r.tally = tally;
  std::vector<LoadPhaseResult> phases;
  // The round trips of each phase's datagrams sent while its load ran, in nanoseconds.
  std::vector<std::vector<std::uint64_t>> rtts(phases_.size());
  for (std::size_t i = 0; i < phases_.size(); ++i) {
    const Phase& p = phases_[i];
    LoadPhaseResult result = p.result;
    if (p.ran) {
      const auto from = static_cast<std::uint64_t>(result.loadStart * 1e9);
      result.sent = static_cast<std::uint64_t>(std::count_if(
          p.sendTimes.begin(), p.sendTimes.end(), [&](std::uint64_t t) { return t >= from; }));
      RttHistogram histogram;
      JitterMeter jitter;
      for (const auto& a : p.answers) {
        if (a.sent < from) continue;
        ++result.answered;
        histogram.Add(a.rtt);
        jitter.Add(a.sequence, a.rtt);
        rtts[i].push_back(a.rtt);
      }
      result.rtt = histogram.Summary();
      result.jitter = jitter.Summary();
      result.connect = p.connects.Summary();
    }
    phases.push_back(std::move(result));
  }
  // Rises are measured from the first idle phase.
  const LoadPhaseResult* idle = nullptr;
  for (const auto& p : phases) {
    if (p.kind == LoadPhaseKind::kIdle && p.rtt) idle = &p;
  }
  std::vector<std::uint64_t> loaded;
  bool failed = false;
  for (std::size_t i = 0; i < phases.size(); ++i) {
    LoadPhaseResult& p = phases[i];
    if (PhaseFailed(p)) failed = true;
    if (idle != nullptr && p.rtt && &p != idle && !PhaseFailed(p)) {
      p.riseMedian = p.rtt->median - idle->rtt->median;
      p.riseP90 = p.rtt->p90 - idle->rtt->p90;
    }
    if (!IsLoaded(p.kind) || p.status != PhaseStatus::kRan) continue;
    loaded.insert(loaded.end(), rtts[i].begin(), rtts[i].end());
    if (p.riseMedian && (!r.rise || *p.riseMedian > *r.rise)) {
      r.rise = p.riseMedian;
      r.risePhase = p.kind;
    }
  }
  r.phases = std::move(phases);
  // A run with a phase whose answers or load stopped measured no working path: no grade.
  if (failed) {
    r.rise.reset();
    r.risePhase.reset();
  }
  if (r.rise) r.grade = GradeOf(std::max(0.0, *r.rise) / 1e3);
  if (const auto mean = TrimmedMean(std::move(loaded))) {
    r.loadedRtt = *mean / 1e3;
    r.rpm = 60000.0 / (*mean / 1e6);
  }
  return r;
}

}  // namespace orvane::probe
