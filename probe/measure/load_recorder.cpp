#include "probe/measure/load_recorder.h"

#include <algorithm>
#include <cmath>

#include "probe/cli/dscp.h"
#include "probe/report/live_report.h"
#include "probe/report/format.h"

namespace orvane::probe {

const char* PhaseName(LoadPhaseKind kind) {
  switch (kind) {
    case LoadPhaseKind::kIdle:
      return "idle";
    case LoadPhaseKind::kDownload:
      return "download";
    case LoadPhaseKind::kUpDown:
      return "updown";
    case LoadPhaseKind::kRecovery:
      return "recovery";
  }
  return "?";
}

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
  for (std::size_t i = 0; i < phases.size(); ++i) {
    LoadPhaseResult& p = phases[i];
    if (idle != nullptr && p.rtt && &p != idle) {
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
  if (r.rise) r.grade = GradeOf(std::max(0.0, *r.rise) / 1e3);
  if (const auto mean = TrimmedMean(std::move(loaded))) {
    r.loadedRtt = *mean / 1e3;
    r.rpm = 60000.0 / (*mean / 1e6);
  }
  return r;
}

// ---------------------------------------------------------------------------------------------

PlotInput LoadPlot(const LoadResult& r, const LoadRecorder& recorder) {
  PlotInput in;
  in.title = "orvane-probe load: " + Where(r.target);
  if (r.rise) {
    in.subtitle = Format("Grade %s: largest rise of the median round trip %+.1f ms (%s)", r.grade,
                         *r.rise / 1e3, PhaseName(*r.risePhase));
  } else {
    in.subtitle = "No grade: no loaded phase carried load";
  }
  if (r.rpm) in.subtitle += Format("; %.0f round trips per minute under load", *r.rpm);
  for (const auto& p : r.phases) {
    if (p.status == PhaseStatus::kSkipped) continue;
    std::string detail = "no load";
    if (p.status == PhaseStatus::kNoLoad) {
      detail = "load did not start";
    } else if (p.kind == LoadPhaseKind::kDownload) {
      detail = Format("%.1f MB/s down", MegabytesPerSecond(p.load.bytesDown, p.load.seconds));
    } else if (p.kind == LoadPhaseKind::kUpDown) {
      detail = Format("%.1f MB/s echoed", MegabytesPerSecond(p.load.bytesDown, p.load.seconds));
    }
    in.phases.push_back(PlotPhase{PhaseName(p.kind), detail, p.start, p.end, p.loadStart, {}});
  }
  AddTrace(in, recorder.trace());
  return in;
}

int ExitStatusOf(const LoadResult& r) {
  bool damaged = r.tally.corrupted > 0;
  for (const auto& p : r.phases) damaged = damaged || p.load.damaged > 0;
  if (damaged || r.tally.answered == 0) return kExitDamaged;
  return kExitIntact;
}

namespace {

const char* CheckText(ChargenCheck check) {
  static constexpr const char* kChecks[] = {"not checked", "checked against our 1460-byte block",
                                            "checked against RFC 864 lines"};
  return kChecks[static_cast<int>(check)];
}

std::string PhaseLoadText(const LoadPhaseResult& p, const LoadResult& r) {
  const PhaseLoad& l = p.load;
  std::string text;
  if (p.kind == LoadPhaseKind::kDownload) {
    text = Format("%u chargen readers, %.2f MB/s down (%s)", l.connections,
                  MegabytesPerSecond(l.bytesDown, l.seconds), CheckText(r.check));
  } else {
    // What was written includes what still sat in the sockets' buffers at the end; what came
    // back verified went up and down the whole path.
    text = Format("%u echo streams, %.2f MB/s echoed back verified (%.2f MB/s written)",
                  l.connections, MegabytesPerSecond(l.bytesDown, l.seconds),
                  MegabytesPerSecond(l.bytesUp, l.seconds));
  }
  text += Format(", %llu failed", Ull(l.failed));
  if (l.damaged > 0) {
    text += Format(", %llu damaged (the first at byte %llu of its stream)", Ull(l.damaged),
                   Ull(l.firstDamage.value_or(0)));
  }
  return text;
}

std::string Marks(const LoadResult& r) {
  if (!r.dscp && !r.loadDscp) return "";
  char a[4];
  char b[4];
  return Format("  marked: datagrams %s, load %s\n", r.dscp ? DscpName(*r.dscp, a) : "unmarked",
                r.loadDscp ? DscpName(*r.loadDscp, b) : "unmarked");
}

JsonObject& Dscp(JsonObject& o, const char* key, const std::optional<std::uint8_t>& dscp) {
  return dscp ? o.Count(key, *dscp) : o.Raw(key, "null");
}

std::string Ms(double us) {
  return Format("%.3f", us / 1e3);
}

}  // namespace

LoadResult IntervalOf(const LoadResult& end, const LoadResult& start) {
  LoadResult r = end;
  UdpResult a;
  a.tally = end.tally;
  UdpResult b;
  b.tally = start.tally;
  r.tally = IntervalOf(a, b).tally;
  return r;
}

namespace {

// One interval's figures: its phase, its datagrams and their round trips.
std::string IntervalSummaryText(const LoadResult& r) {
  const UdpTally& t = r.tally;
  std::string text = Format("Latency under load to %s\n", Where(r.target).c_str());
  text += Format("  %s\n", r.phases.empty() ? "" : PhaseName(r.phases.front().kind));
  text += Format("  sent %llu, answered %llu, lost %llu\n", Ull(t.sent), Ull(t.answered),
                 Ull(t.Lost()));
  if (!r.phases.empty() && r.phases.front().rtt) {
    const RttSummary& rtt = *r.phases.front().rtt;
    text += Format("  round trip in ms: min %.3f, median %.3f, p90 %.3f, p99 %.3f, max %.3f\n",
                   rtt.min / 1e3, rtt.median / 1e3, rtt.p90 / 1e3, rtt.p99 / 1e3, rtt.max / 1e3);
  }
  return text;
}

std::string IntervalSummaryJson(const LoadResult& r) {
  const UdpTally& t = r.tally;
  JsonObject o;
  o.Where("load", r.target).Real("seconds", r.seconds);
  o.Text("phase", r.phases.empty() ? "" : PhaseName(r.phases.front().kind));
  o.Count("sent", t.sent).Count("answered", t.answered).Count("lost", t.Lost());
  o.Raw("rtt_us", RttJson(r.phases.empty() ? std::nullopt : r.phases.front().rtt));
  return o.Close();
}

}  // namespace

std::string SummaryText(const LoadResult& r) {
  if (r.interval) return IntervalSummaryText(r);
  std::string text = Format(
      "Latency under load to %s, chargen port %u: %u connections, %.3f s phases, %.0f "
      "timed %u-byte datagrams a second\n",
      Where(r.target).c_str(), r.chargenPort, r.connections, r.phaseSeconds, r.rate, r.size);
  text += Marks(r);
  for (const auto& p : r.phases) {
    if (p.status == PhaseStatus::kSkipped) {
      text += Format("  %s: skipped, %s\n", PhaseName(p.kind), p.note.c_str());
      continue;
    }
    text += Format("  %s: %.3f s, ", PhaseName(p.kind), p.end - p.start);
    if (p.loadStart > p.start) text += Format("load up after %.3f s, ", p.loadStart - p.start);
    if (p.status == PhaseStatus::kNoLoad) {
      text += Format("no load: %s\n", p.note.c_str());
    } else {
      text += (IsLoaded(p.kind) ? PhaseLoadText(p, r) : std::string("no load")) + "\n";
    }
    text += Format("    sent %llu, answered %llu, lost %llu\n", Ull(p.sent), Ull(p.answered),
                   Ull(p.Lost()));
    if (p.rtt) {
      text += Format("    round trip in ms: min %s, median %s, p90 %s, p99 %s, max %s\n",
                     Ms(p.rtt->min).c_str(), Ms(p.rtt->median).c_str(), Ms(p.rtt->p90).c_str(),
                     Ms(p.rtt->p99).c_str(), Ms(p.rtt->max).c_str());
      text += JitterText(p.jitter, "    ");
    }
    if (p.riseMedian) {
      text += Format("    rise over idle in ms: median %+.3f, p90 %+.3f\n", *p.riseMedian / 1e3,
                     *p.riseP90 / 1e3);
    }
    if (p.connect || p.connectFailed > 0) {
      text += p.connect ? Format("    TCP connect in ms: median %s, p90 %s, max %s",
                                 Ms(p.connect->median).c_str(), Ms(p.connect->p90).c_str(),
                                 Ms(p.connect->max).c_str())
                        : std::string("    TCP connect: none completed");
      text += Format(", %llu failed\n", Ull(p.connectFailed));
    }
  }
  if (r.tally.duplicated > 0 || r.tally.corrupted > 0) {
    text += Format("  timed datagrams duplicated %llu, corrupted %llu\n", Ull(r.tally.duplicated),
                   Ull(r.tally.corrupted));
  }
  if (r.rise) {
    text += Format("Largest rise under load: %+.1f ms (%s), grade %s\n", *r.rise / 1e3,
                   PhaseName(*r.risePhase), r.grade);
  } else {
    text += "No grade: no loaded phase carried load while round trips came back.\n";
  }
  if (r.rpm) {
    text += Format("Responsiveness: %.0f round trips per minute (loaded round trip %.3f ms)\n",
                   *r.rpm, *r.loadedRtt / 1e3);
  }
  bool damaged = r.tally.corrupted > 0;
  for (const auto& p : r.phases) damaged = damaged || p.load.damaged > 0;
  if (damaged) return text + "Damage found.\n";
  if (r.tally.answered == 0) return text + "Nothing came back.\n";
  return text + "All that came back was intact.\n";
}

namespace {

std::string PhaseJson(const LoadPhaseResult& p) {
  static constexpr const char* kStatus[] = {"ran", "skipped", "no_load"};
  JsonObject o;
  o.Text("name", PhaseName(p.kind)).Text("status", kStatus[static_cast<int>(p.status)]);
  o.Text("note", p.note);
  if (p.status == PhaseStatus::kSkipped) return o.Inner();
  o.Real("start_s", p.start).Real("seconds", p.end - p.start);
  o.Real("load_start_s", p.loadStart);
  if (IsLoaded(p.kind)) {
    const PhaseLoad& l = p.load;
    o.Count("connections", l.connections).Count("failed", l.failed);
    o.Real("load_seconds", l.seconds);
    o.Count("bytes_down", l.bytesDown).Count("bytes_up", l.bytesUp);
    o.Real("mb_per_s_down", MegabytesPerSecond(l.bytesDown, l.seconds));
    o.Real("mb_per_s_up", MegabytesPerSecond(l.bytesUp, l.seconds));
    o.Count("damaged", l.damaged).CountOrNull("first_damage_offset", l.firstDamage);
  }
  o.Count("sent", p.sent).Count("answered", p.answered).Count("lost", p.Lost());
  o.Raw("rtt_us", RttJson(p.rtt));
  AddJitterJson(o, p.jitter);
  o.RealOrNull("rise_median_us", p.riseMedian).RealOrNull("rise_p90_us", p.riseP90);
  if (p.connect || p.connectFailed > 0) {
    o.Raw("connect_us", RttJson(p.connect)).Count("connect_failed", p.connectFailed);
  }
  return o.Inner();
}

}  // namespace

std::string SummaryJson(const LoadResult& r) {
  if (r.interval) return IntervalSummaryJson(r);
  static constexpr const char* kChecks[] = {"none", "block", "lines"};
  JsonObject o;
  o.Where("load", r.target).Count("chargen_port", r.chargenPort);
  o.Count("connections", r.connections).Real("phase_seconds", r.phaseSeconds);
  o.Real("rate", r.rate).Count("size", r.size).Text("check", kChecks[static_cast<int>(r.check)]);
  Dscp(o, "dscp", r.dscp);
  Dscp(o, "load_dscp", r.loadDscp);
  std::string phases = "[";
  for (const auto& p : r.phases) {
    if (phases.size() > 1) phases += ',';
    phases += PhaseJson(p);
  }
  o.Raw("phases", phases + "]");
  o.Count("sent", r.tally.sent).Count("answered", r.tally.answered).Count("lost", r.tally.Lost());
  o.Count("duplicated", r.tally.duplicated).Count("corrupted", r.tally.corrupted);
  o.RealOrNull("rise_us", r.rise);
  o.Raw("rise_phase", r.risePhase ? JsonString(PhaseName(*r.risePhase)) : "null");
  o.Raw("grade", r.grade != nullptr ? JsonString(r.grade) : "null");
  o.RealOrNull("loaded_rtt_us", r.loadedRtt).RealOrNull("rpm", r.rpm);
  return o.Close();
}

std::string LoadProgress(double elapsed, const char* phase, const UdpTally& t, double lastRttMs) {
  return Format("%6.0f s  %-8s  sent %9llu  answered %9llu  last round trip %10.3f ms\r", elapsed,
                phase, Ull(t.sent), Ull(t.answered), lastRttMs);
}

}  // namespace orvane::probe
