// SPDX-License-Identifier: BSD-2-Clause
#include "probe/report/summary.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "probe/measure/udp_matcher.h"
#include "probe/report/format.h"

namespace orvane::probe {

namespace {

// What the readers received while the clock ran.
double ChargenRate(const ChargenResult& r) {
  return MegabytesPerSecond(r.bytes - std::min(r.bytesBeforeStart, r.bytes), r.seconds);
}

std::string FirstAt(const std::optional<std::uint64_t>& offset) {
  return offset ? Format(", the first at byte %llu of its stream", Ull(*offset)) : "";
}

// How long the streams' connections took, apart from the run's own time; nothing in the
// figures of an interval.
std::string ConnectText(const std::optional<double>& seconds, std::uint64_t retried) {
  if (!seconds) return "";
  const std::string retries =
      retried > 0 ? Format(", %llu after the kernel sent its SYN again", Ull(retried)) : "";
  return Format("  connections made in %.3f s, before the clock started%s\n", *seconds,
                retries.c_str());
}

void AddConnectJson(JsonObject& o, const std::optional<double>& seconds, std::uint64_t retried) {
  o.RealOrNull("connect_seconds", seconds).Count("connect_retried", retried);
}

}  // namespace

std::string Format(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  // A host name can make a line of any length, so the text is measured first.
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

std::string RttJson(const std::optional<RttSummary>& rtt) {
  if (!rtt) {
    return R"({"min":null,"median":null,"p90":null,"p99":null,"max":null})";
  }
  JsonObject o;
  o.Real("min", rtt->min).Real("median", rtt->median).Real("p90", rtt->p90);
  return o.Real("p99", rtt->p99).Real("max", rtt->max).Inner();
}

std::string JitterText(const JitterSummary& j, const char* indent) {
  const std::string ipdv = j.ipdvMedian
                               ? Format("IPDV median %.1f, p99 %.1f", *j.ipdvMedian, *j.ipdvP99)
                               : std::string("no IPDV (no two consecutive answers)");
  return Format("%sjitter in microseconds: RFC 3550 %.1f, %s\n", indent, j.interarrival,
                ipdv.c_str());
}

void AddJitterJson(JsonObject& o, const JitterSummary& j) {
  o.Real("jitter_us", j.interarrival);
  JsonObject ipdv;
  ipdv.RealOrNull("median", j.ipdvMedian).RealOrNull("p99", j.ipdvP99);
  o.Raw("ipdv_us", ipdv.Inner());
}

std::string Where(const Target& target) {
  if (target.host == target.address) return Format("%s port %u", target.host.c_str(), target.port);
  return Format("%s (%s) port %u", target.host.c_str(), target.address.c_str(), target.port);
}

std::string Signed(double value, int decimals) {
  std::string text = Format("%+.*f", decimals, value);
  if (text.front() == '-' && text.find_first_not_of("-0.") == std::string::npos) text.front() = '+';
  return text;
}

std::string Counted(std::uint64_t n, const char* singular) {
  return Format("%llu %s%s", Ull(n), singular, n == 1 ? "" : "s");
}

const char* ChargenCheckName(ChargenCheck check) {
  static constexpr const char* kNames[] = {"none", "block", "lines"};
  return kNames[static_cast<int>(check)];
}

const char* ChargenCheckText(ChargenCheck check) {
  static constexpr const char* kTexts[] = {"not checked", "checked against our 1460-byte block",
                                           "checked against RFC 864 lines"};
  return kTexts[static_cast<int>(check)];
}

const char* VerdictText(Verdict verdict) {
  switch (verdict) {
    case Verdict::kDamaged:
      return "Damage found.\n";
    case Verdict::kNothingBack:
      return "Nothing came back.\n";
    case Verdict::kElsewhere:
      return "The server answered from another address: a connected client, a firewall or a NAT "
             "would drop these answers.\n";
    case Verdict::kWrongCheck:
      return "This server sends RFC 864 lines of 72 characters and CR LF, not orvane's 1460-byte "
             "block: check it with --lines.\n";
    case Verdict::kIntact:
      break;
  }
  return "All that came back was intact.\n";
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += Format("\\u%04x", u);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// ---------------------------------------------------------------------------------------------

std::string ElsewhereText(const Elsewhere& e, const Target& asked, std::uint64_t answered) {
  if (e.answers == 0) return "";
  return Format("  answers from %s port %u, not the address asked (%s port %u): %llu of %llu\n",
                e.address.c_str(), e.port, asked.address.c_str(), asked.port, Ull(e.answers),
                Ull(std::max(answered, e.answers)));
}

std::string ElsewhereJson(const Elsewhere& e) {
  if (e.answers == 0) return "null";
  JsonObject o;
  return o.Count("answers", e.answers).Text("address", e.address).Count("port", e.port).Inner();
}

std::string RefusedText(std::uint64_t refused) {
  if (refused == 0) return "";
  return Format(
      "  %s refused (ICMP port unreachable): nothing listened at the port when they came; a "
      "server that limits how many datagrams it takes may have turned its UDP service off for a "
      "while\n",
      Counted(refused, "datagram").c_str());
}

namespace {

// With a window, an unanswered datagram keeps its place until the probe gives up on it, at
// least UdpMatcher::kShortestGiveUp later: when that waiting took a good part of the run, the
// answers per second tell how often the server answered, not how fast.
std::string WaitingText(const UdpResult& r) {
  const std::uint64_t lost = r.tally.Lost();
  if (r.window == 0 || lost == 0 || r.seconds <= 0) return "";
  const double giveUp = static_cast<double>(UdpMatcher::kShortestGiveUp) / 1e9;
  const double waited = static_cast<double>(lost) * giveUp / r.window;
  if (waited < r.seconds / 4) return "";
  return Format(
      "  %llu of %llu were never answered; each kept its place in the window for %.1f s or "
      "more before the next went out, so the answers per second are low because of the waiting, "
      "not the server's speed\n",
      Ull(lost), Ull(r.tally.sent), giveUp);
}

}  // namespace

std::string SummaryText(const UdpResult& r) {
  const std::string pace =
      r.window > 0 ? Format("%u in flight", r.window) : Format("%.3f per second", r.rate);
  std::string text = Format("UDP echo to %s: %u-byte datagrams, %s, %.3f s\n",
                            Where(r.target).c_str(), r.size, pace.c_str(), r.seconds);
  const UdpTally& t = r.tally;
  text += Format(
      "  sent %llu, answered %llu, lost %llu, duplicated %llu, reordered %llu, corrupted %llu\n",
      Ull(t.sent), Ull(t.answered), Ull(t.Lost()), Ull(t.duplicated), Ull(t.reordered),
      Ull(t.corrupted));
  text += RefusedText(t.refused) + ElsewhereText(r.elsewhere, r.target, t.answered);
  text +=
      Format("  %.0f answers per second\n", PerSecond(static_cast<double>(t.answered), r.seconds));
  text += WaitingText(r);
  if (r.rtt) {
    text += Format(
        "  round trip in microseconds: min %.1f, median %.1f, p90 %.1f, p99 %.1f, max %.1f\n",
        r.rtt->min, r.rtt->median, r.rtt->p90, r.rtt->p99, r.rtt->max);
    text += JitterText(r.jitter, "  ");
  }
  return text + VerdictText(VerdictOf(r));
}

std::string SummaryText(const EchoResult& r) {
  std::string text = Format("TCP echo to %s: %s, %.3f s\n", Where(r.target).c_str(),
                            Counted(r.connections, "connection").c_str(), r.seconds);
  text += Format("  sent %llu bytes, verified %llu bytes, %.2f MB/s\n", Ull(r.bytesSent),
                 Ull(r.bytesVerified), MegabytesPerSecond(r.bytesVerified, r.seconds));
  text += Format("  mismatches %llu%s, failed connections %llu\n", Ull(r.mismatches),
                 FirstAt(r.firstMismatch).c_str(), Ull(r.failed));
  text += ConnectText(r.connectSeconds, r.connectRetried);
  return text + VerdictText(VerdictOf(r));
}

std::string SummaryText(const ChargenResult& r) {
  std::string text =
      Format("TCP chargen from %s: %s, %.3f s, %s\n", Where(r.target).c_str(),
             Counted(r.connections, "connection").c_str(), r.seconds, ChargenCheckText(r.check));
  text += Format("  received %llu bytes, %.2f MB/s\n", Ull(r.bytes), ChargenRate(r));
  text += Format("  corrupted %llu%s, failed connections %llu\n", Ull(r.corrupted),
                 FirstAt(r.firstCorrupt).c_str(), Ull(r.failed));
  text += ConnectText(r.connectSeconds, r.connectRetried);
  return text + VerdictText(VerdictOf(r));
}

std::string SummaryText(const ConnectResult& r) {
  std::string text = Format("TCP connect to %s: %u bytes each, %u at a time, %.3f s\n",
                            Where(r.target).c_str(), r.size, r.parallel, r.seconds);
  text += Format("  %s, %.0f per second\n", Counted(r.completed, "connection").c_str(),
                 PerSecond(static_cast<double>(r.completed), r.seconds));
  text += Format("  mismatches %llu, failed %llu\n", Ull(r.mismatches), Ull(r.failed));
  return text + VerdictText(VerdictOf(r));
}

// ---------------------------------------------------------------------------------------------

std::string SummaryJson(const UdpResult& r) {
  const UdpTally& t = r.tally;
  JsonObject o;
  o.Where("udp", r.target).Count("size", r.size).Real("seconds", r.seconds);
  o.Count("sent", t.sent).Count("answered", t.answered).Count("lost", t.Lost());
  o.Count("duplicated", t.duplicated).Count("reordered", t.reordered);
  o.Count("corrupted", t.corrupted);
  o.Real("per_second", PerSecond(static_cast<double>(t.answered), r.seconds));
  o.Raw("rtt_us", RttJson(r.rtt));
  o.Count("window", r.window).Real("rate", r.rate);
  AddJitterJson(o, r.jitter);
  o.Count("refused", t.refused).Raw("elsewhere", ElsewhereJson(r.elsewhere));
  return o.Close();
}

std::string SummaryJson(const EchoResult& r) {
  JsonObject o;
  o.Where("echo", r.target).Count("connections", r.connections).Real("seconds", r.seconds);
  o.Count("bytes_sent", r.bytesSent).Count("bytes_verified", r.bytesVerified);
  o.Real("mb_per_s", MegabytesPerSecond(r.bytesVerified, r.seconds));
  o.Count("mismatches", r.mismatches).CountOrNull("first_mismatch_offset", r.firstMismatch);
  o.Count("failed", r.failed);
  AddConnectJson(o, r.connectSeconds, r.connectRetried);
  return o.Close();
}

std::string SummaryJson(const ChargenResult& r) {
  JsonObject o;
  o.Where("chargen", r.target).Count("connections", r.connections).Real("seconds", r.seconds);
  o.Count("bytes", r.bytes).Real("mb_per_s", ChargenRate(r));
  o.Text("check", ChargenCheckName(r.check));
  o.Count("corrupted", r.corrupted).CountOrNull("first_corrupt_offset", r.firstCorrupt);
  o.Count("failed", r.failed);
  AddConnectJson(o, r.connectSeconds, r.connectRetried);
  return o.Count("lines_not_block", r.linesNotBlock).Close();
}

std::string SummaryJson(const ConnectResult& r) {
  JsonObject o;
  o.Where("connect", r.target).Count("size", r.size).Real("seconds", r.seconds);
  o.Count("connections", r.completed);
  o.Real("per_second", PerSecond(static_cast<double>(r.completed), r.seconds));
  o.Count("mismatches", r.mismatches).Count("failed", r.failed);
  return o.Count("parallel", r.parallel).Close();
}

std::string StartJson(const ProbeOptions& options, const Target& target) {
  JsonObject o;
  o.Text("event", "start").Where(ModeName(options.mode), target);
  o.Real("interval", options.interval).Real("seconds", options.seconds);
  switch (options.mode) {
    case ProbeMode::kUdp:
      o.Count("size", options.size).Count("window", options.rate > 0 ? 0 : options.window);
      o.Real("rate", options.rate).Count("count", options.count).Real("wait", options.wait);
      break;
    case ProbeMode::kEcho:
      o.Count("connections", options.connections).Count("size", options.size);
      o.Count("inflight", options.inflight);
      break;
    case ProbeMode::kChargen:
      o.Count("connections", options.connections).Text("check", ChargenCheckName(options.check));
      break;
    case ProbeMode::kConnect:
      o.Count("connections", options.connections).Count("size", options.size);
      break;
    case ProbeMode::kSweep:
      o.Count("largest", options.size).Count("tries", options.tries).Real("wait", options.wait);
      break;
    case ProbeMode::kLoad:
      o.Count("chargen_port", options.chargenPort).Count("connections", options.connections);
      o.Real("rate", options.rate).Count("size", options.size);
      o.Text("check", ChargenCheckName(options.check));
      break;
  }
  return o.Close();
}

// ---------------------------------------------------------------------------------------------

std::string UdpProgress(double elapsed, double perSecond, const UdpTally& t) {
  return Format("%6.0f s %9.0f/s  sent %11llu  answered %11llu  corrupted %7llu\r", elapsed,
                perSecond, Ull(t.sent), Ull(t.answered), Ull(t.corrupted));
}

std::string StreamProgress(double elapsed, double mbPerSecond, std::uint64_t bytes,
                           std::uint64_t damaged, std::uint64_t failed) {
  return Format("%6.0f s %8.2f MB/s  bytes %15llu  damaged %6llu  failed %6llu\r", elapsed,
                mbPerSecond, Ull(bytes), Ull(damaged), Ull(failed));
}

std::string ConnectProgress(double elapsed, double perSecond, std::uint64_t completed,
                            std::uint64_t failed) {
  return Format("%6.0f s %9.0f connections/s  done %12llu  failed %8llu\r", elapsed, perSecond,
                Ull(completed), Ull(failed));
}

// ---------------------------------------------------------------------------------------------
// The sweep

namespace {

std::optional<std::uint64_t> Widen(const std::optional<std::uint32_t>& n) {
  return n ? std::optional<std::uint64_t>(*n) : std::nullopt;
}

const char* CauseName(SweepCause cause) {
  static constexpr const char* kNames[] = {"nothing_back", "none",         "fragmentation_needed",
                                           "host_mtu",     "server_limit", "black_hole",
                                           "interrupted",  "server_gone",  "server_truncates"};
  return kNames[static_cast<int>(cause)];
}

// "1500 bytes, smallest not answered 1501" and the like, for one of the two searches.
std::string Bounds(const std::optional<std::uint32_t>& largest,
                   const std::optional<std::uint32_t>& smallestNot, std::uint32_t headers) {
  std::string text = largest ? Format("largest answered %u bytes (an IP packet of %u)", *largest,
                                      *largest + headers)
                             : "nothing answered";
  if (smallestNot) text += Format(", smallest not answered %u", *smallestNot);
  return text;
}

std::string CauseText(const SweepResult& r) {
  const unsigned above = r.dfSmallestUnanswered.value_or(0);
  if (r.searching) return "not known yet: the search goes on";
  switch (r.cause) {
    case SweepCause::kNothingBack:
      return Format("nothing came back, not even %u bytes", r.smallest);
    case SweepCause::kNone:
      return Format("every size up to %u bytes came back", r.largest);
    case SweepCause::kPathRefused:
      return r.mtu
                 ? Format("the path refused %u bytes: fragmentation needed, MTU %u", above, *r.mtu)
                 : Format("the path refused %u bytes: fragmentation needed", above);
    case SweepCause::kHostMtu:
      return Format("this host's interface sends IP packets of at most %u bytes",
                    r.mtu.value_or(above - 1 + r.headers));
    case SweepCause::kServerLimit:
      return "the server's own limit: every size up to 1500 bytes came back and none above";
    case SweepCause::kInterrupted:
      return "not known: the sweep was interrupted before it found the bounds";
    case SweepCause::kServerGone:
      return "not known: the server stopped answering during the sweep";
    case SweepCause::kBlackHole:
      return Format("a black hole: from %u bytes on, datagrams vanish without a word from the path",
                    above);
    case SweepCause::kServerTruncates:
      return Format(
          "the server echoes at most %u bytes of a datagram: larger ones come back cut short (its "
          "limit, not the path's)",
          r.echoesAtMost.value_or(0));
  }
  return "";
}

}  // namespace

std::string SummaryText(const SweepResult& r) {
  std::string text =
      Format("UDP sweep of %s: sizes %u to %u, %u tries of %.3f s each, %.3f s\n",
             Where(r.target).c_str(), r.smallest, r.largest, r.tries, r.wait, r.seconds);
  text += "  with DF: " + Bounds(r.dfLargest, r.dfSmallestUnanswered, r.headers) + "\n";
  text += "  why not larger: " + CauseText(r) + "\n";
  text += "  without DF: " + Bounds(r.largestWithoutDf, r.smallestUnansweredWithoutDf, r.headers) +
          (r.serverLimit ? ", the server's limit of 1500 bytes\n" : "\n");
  const std::string cut = r.cut > 0 ? Format(", cut short %llu", Ull(r.cut)) : "";
  text += Format("  datagrams sent %llu, answered %llu, corrupted %llu%s%s\n", Ull(r.sent),
                 Ull(r.answered), Ull(r.corrupted), cut.c_str(),
                 r.steady ? "" : "; the tries to confirm disagreed with the first ones");
  text += ElsewhereText(r.elsewhere, r.target, r.answered);
  if (const Verdict v = VerdictOf(r); v != Verdict::kIntact) return text + VerdictText(v);
  return text + Format("Largest datagram that came back: %u bytes with DF, %u without.\n",
                       r.dfLargest.value_or(0), r.largestWithoutDf.value_or(0));
}

std::string SummaryJson(const SweepResult& r) {
  JsonObject o;
  o.Where("sweep", r.target).Real("seconds", r.seconds).Real("most_seconds", r.mostSeconds);
  o.Count("smallest", r.smallest).Count("largest", r.largest);
  o.Count("tries", r.tries).Real("wait", r.wait);
  o.Count("sent", r.sent).Count("answered", r.answered).Count("corrupted", r.corrupted);
  o.CountOrNull("df_largest", Widen(r.dfLargest));
  o.CountOrNull("df_packet", r.dfLargest ? std::optional<std::uint64_t>(*r.dfLargest + r.headers)
                                         : std::nullopt);
  o.CountOrNull("df_smallest_unanswered", Widen(r.dfSmallestUnanswered));
  if (r.searching) {
    o.Raw("cause", "null");
  } else {
    o.Text("cause", CauseName(r.cause));
  }
  o.CountOrNull("mtu", Widen(r.mtu));
  o.Flag("black_hole", !r.searching && r.cause == SweepCause::kBlackHole);
  o.CountOrNull("largest_without_df", Widen(r.largestWithoutDf));
  o.CountOrNull("smallest_unanswered_without_df", Widen(r.smallestUnansweredWithoutDf));
  o.Flag("server_limit", r.serverLimit).Flag("steady", r.steady);
  o.Count("cut", r.cut).CountOrNull("echoes_at_most", Widen(r.echoesAtMost));
  return o.Raw("elsewhere", ElsewhereJson(r.elsewhere)).Close();
}

}  // namespace orvane::probe
