// SPDX-License-Identifier: BSD-2-Clause
#include <optional>
#include <string>

#include "probe/cli/dscp.h"
#include "probe/report/format.h"
#include "probe/report/summary.h"

namespace orvane::probe {

namespace {

std::string PhaseLoadText(const LoadPhaseResult& p, const LoadResult& r) {
  const PhaseLoad& l = p.load;
  std::string text;
  if (p.kind == LoadPhaseKind::kDownload) {
    text = Format("%s, %.2f MB/s down (%s)", Counted(l.connections, "chargen reader").c_str(),
                  MegabytesPerSecond(l.bytesDown, l.seconds), ChargenCheckText(r.check));
  } else {
    // What was written includes what still sat in the sockets' buffers at the end; what came
    // back verified went up and down the whole path.
    text = Format("%s, %.2f MB/s echoed back verified (%.2f MB/s written)",
                  Counted(l.connections, "echo stream").c_str(),
                  MegabytesPerSecond(l.bytesDown, l.seconds),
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
      "Latency under load to %s, chargen port %u: %s, %.3f s phases, %.0f "
      "timed %u-byte datagrams a second\n",
      Where(r.target).c_str(), r.chargenPort, Counted(r.connections, "connection").c_str(),
      r.phaseSeconds, r.rate, r.size);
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
      text += Format("    rise over idle in ms: median %s, p90 %s\n",
                     Signed(*p.riseMedian / 1e3, 3).c_str(), Signed(*p.riseP90 / 1e3, 3).c_str());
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
  text += RefusedText(r.tally.refused) + ElsewhereText(r.elsewhere, r.target, r.tally.answered);
  if (r.rise) {
    text += Format("Largest rise under load: %s ms (%s), grade %s\n",
                   Signed(*r.rise / 1e3, 1).c_str(), PhaseName(*r.risePhase), r.grade);
  } else {
    text += "No grade: no loaded phase carried load while round trips came back.\n";
  }
  if (r.rpm) {
    text += Format("Responsiveness: %.0f round trips per minute (loaded round trip %.3f ms)\n",
                   *r.rpm, *r.loadedRtt / 1e3);
  }
  return text + VerdictText(VerdictOf(r));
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
  if (p.kind == LoadPhaseKind::kDownload) o.Count("lines_not_block", p.load.linesNotBlock);
  return o.Inner();
}

}  // namespace

std::string SummaryJson(const LoadResult& r) {
  if (r.interval) return IntervalSummaryJson(r);
  JsonObject o;
  o.Where("load", r.target).Count("chargen_port", r.chargenPort);
  o.Count("connections", r.connections).Real("phase_seconds", r.phaseSeconds);
  o.Real("rate", r.rate).Count("size", r.size).Text("check", ChargenCheckName(r.check));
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
  o.Count("refused", r.tally.refused).Raw("elsewhere", ElsewhereJson(r.elsewhere));
  return o.Close();
}

std::string LoadProgress(double elapsed, const char* phase, const UdpTally& t, double lastRttMs) {
  return Format("%6.0f s  %-8s  sent %9llu  answered %9llu  last round trip %10.3f ms\r", elapsed,
                phase, Ull(t.sent), Ull(t.answered), lastRttMs);
}

}  // namespace orvane::probe
