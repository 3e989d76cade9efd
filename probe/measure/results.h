// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// What every mode measures: plain result types that the measuring logic fills in, the runs
// keep up to date and the reports print. Nothing here knows how a figure is taken or shown,
// so every layer above may include it and it includes none of theirs.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "probe/cli/options.h"

namespace orvane::probe {

struct RttSummary {
  double min;  // microseconds
  double median;
  double p90;
  double p99;
  double max;
};

struct JitterSummary {
  // RFC 3550 interarrival jitter after the last answer, in microseconds.
  double interarrival = 0;
  // |RTT(i) - RTT(i-1)| over consecutive sequence numbers both answered, in microseconds;
  // empty when no such pair came back.
  std::optional<double> ipdvMedian;
  std::optional<double> ipdvP99;
  std::uint64_t pairs = 0;  // how many such pairs there were
};

struct UdpTally {
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;    // distinct datagrams that came back intact
  std::uint64_t duplicated = 0;  // further intact copies of a datagram already answered
  std::uint64_t reordered = 0;   // answers that came after the answer to a later datagram
  std::uint64_t corrupted = 0;   // answers that came back damaged, each counted once
  // Of the corrupted answers: datagrams whose header still tells which datagram they were and
  // that have had no intact answer (yet); and those whose header tells nothing, each of which
  // stands for one datagram that has had no answer of any kind.
  std::uint64_t damagedOnly = 0;
  std::uint64_t strays = 0;
  // Intact answers to datagrams sent so long before that their records are gone: neither
  // answers nor duplicates, as nobody can tell which they are.
  std::uint64_t tooLate = 0;
  // Datagrams the server's host refused (an ICMP "port unreachable": nothing listened at the
  // port when they came), each standing for one datagram that will have no answer.
  std::uint64_t refused = 0;

  // What neither came back intact nor came back damaged. With damaged answers counted as above,
  // answered + lost + the damaged ones that stand for a datagram always make up sent.
  // (In the figures of an interval, the answers may outnumber what was sent in it.)
  [[nodiscard]] std::uint64_t Lost() const {
    const std::uint64_t back = answered + damagedOnly;
    if (back >= sent) return 0;
    const std::uint64_t unanswered = sent - back;
    return unanswered - std::min(strays + refused, unanswered);
  }
  // The counts since `earlier`, a tally of the same run taken before: the figures of an
  // interval. A datagram whose damaged copy came before `earlier` may be answered intact
  // since, so damagedOnly does not go below zero.
  [[nodiscard]] UdpTally Since(const UdpTally& earlier) const {
    UdpTally t = *this;
    t.sent -= earlier.sent;
    t.answered -= earlier.answered;
    t.duplicated -= earlier.duplicated;
    t.reordered -= earlier.reordered;
    t.corrupted -= earlier.corrupted;
    t.strays -= earlier.strays;
    t.tooLate -= earlier.tooLate;
    t.refused -= earlier.refused;
    t.damagedOnly = damagedOnly > earlier.damagedOnly ? damagedOnly - earlier.damagedOnly : 0;
    return t;
  }
};

// Where a run went: the host as given and the address it resolved to.
struct Target {
  std::string host;
  std::string address;
  std::uint16_t port = 0;
};

// Answers that came from another address or port than the one the datagrams went to: a server
// that answers from whichever of its host's addresses the way back prefers. A connected
// client, a firewall or a NAT drops such answers; the probe takes them, counts them here and
// checks them as any other answer.
struct Elsewhere {
  std::uint64_t answers = 0;
  std::string address;  // where the first of them came from
  std::uint16_t port = 0;
};

struct UdpResult {
  Target target;
  std::uint32_t size = 0;
  std::uint32_t window = 0;  // 0 when paced at `rate`
  double rate = 0;
  double seconds = 0;  // from the first send to the last send or answer, whichever is later
  UdpTally tally;
  Elsewhere elsewhere;
  std::optional<RttSummary> rtt;
  JitterSummary jitter;
};

struct EchoResult {
  Target target;
  std::uint32_t connections = 0;
  double seconds = 0;  // from the moment every connection was up
  std::uint64_t bytesSent = 0;
  std::uint64_t bytesVerified = 0;
  std::uint64_t mismatches = 0;  // connections whose stream differed
  std::optional<std::uint64_t> firstMismatch;
  std::uint64_t failed = 0;  // connections that could not be made or ended early
  // How long the connections took to make, before the clock started (empty in the figures of
  // an interval), and how many needed the kernel to try again.
  std::optional<double> connectSeconds;
  std::uint64_t connectRetried = 0;
};

struct ChargenResult {
  Target target;
  std::uint32_t connections = 0;
  double seconds = 0;  // from the moment every connection was up
  std::uint64_t bytes = 0;
  // Of bytes, those that had arrived before the clock started (sent while the other readers
  // connected): checked and counted in bytes, but no part of the rate.
  std::uint64_t bytesBeforeStart = 0;
  ChargenCheck check = ChargenCheck::kNone;
  std::uint64_t corrupted = 0;  // connections whose stream differed
  std::optional<std::uint64_t> firstCorrupt;
  // Of the corrupted, checked against our block: those whose first bytes were RFC 864 lines,
  // whole. When they are all of them, the server sends lines and the check was the wrong one.
  std::uint64_t linesNotBlock = 0;
  std::uint64_t failed = 0;
  std::optional<double> connectSeconds;  // as in EchoResult
  std::uint64_t connectRetried = 0;
};

struct ConnectResult {
  Target target;
  std::uint32_t size = 0;
  std::uint32_t parallel = 0;
  double seconds = 0;
  std::uint64_t completed = 0;   // connect, echo and close cycles done
  std::uint64_t mismatches = 0;  // cycles whose echo differed
  std::uint64_t failed = 0;      // cycles that could not connect or ended early
};

// Why datagrams above the largest that came back with the don't-fragment bit did not.
enum class SweepCause {
  kNothingBack,  // not even the smallest came back
  kNone,         // every size tried came back
  kPathRefused,  // the path said so: an ICMP "fragmentation needed" (IPv6: "packet too big")
  kHostMtu,      // this host's own interface refused to send them
  kServerLimit,  // every size up to 1500 came back and none above: a server's own limit
  kBlackHole,    // they vanished without a word from the path
  kInterrupted,  // not known: the search was stopped before it found the bounds
  kServerGone,   // not known: the server's port refused datagrams after it had answered
  // They came back cut short, to the largest size that came back whole: the server echoes at
  // most that much of a datagram (SweepResult::echoesAtMost).
  kServerTruncates,
};

struct SweepResult {
  Target target;
  std::uint32_t smallest = 0;  // the payload sizes searched
  std::uint32_t largest = 0;
  std::uint32_t headers = 0;  // IP and UDP header bytes around a payload
  std::uint32_t tries = 0;    // per size
  double wait = 0;            // seconds each try waits for its answer
  double seconds = 0;
  double mostSeconds = 0;  // the longest the search could have taken
  std::uint64_t sent = 0;  // datagrams, every try of every size
  std::uint64_t answered = 0;
  std::uint64_t corrupted = 0;
  // Answers that were the first bytes of a datagram sent, whole as far as they went, and the
  // longest of them: a server that echoes only so much of a datagram. Not corrupted.
  std::uint64_t cut = 0;
  std::optional<std::uint32_t> echoesAtMost;
  Elsewhere elsewhere;  // answers from another address, taken as any other
  // With the don't-fragment bit: the largest payload answered and the smallest not.
  std::optional<std::uint32_t> dfLargest;
  std::optional<std::uint32_t> dfSmallestUnanswered;
  SweepCause cause = SweepCause::kNothingBack;
  std::optional<std::uint32_t> mtu;  // the IP packet size a refusal named
  // Without the bit, fragmented on the way and put together again at the far end.
  std::optional<std::uint32_t> largestWithoutDf;
  std::optional<std::uint32_t> smallestUnansweredWithoutDf;
  bool serverLimit = false;  // the server's limit of 1500 bytes shows, with or without the bit
  bool steady = true;        // the tries to confirm the bounds agreed with the first ones
  // The search with the bit has not ended yet (live figures): the bounds are those so far,
  // and no cause is known.
  bool searching = false;
};

// The load mode.

enum class LoadPhaseKind { kIdle, kDownload, kUpDown, kRecovery };
// "idle", "download", "updown", "recovery": a load phase as the summaries and the plot name it.
[[nodiscard]] inline const char* PhaseName(LoadPhaseKind kind) {
  switch (kind) {
    case LoadPhaseKind::kDownload:
      return "download";
    case LoadPhaseKind::kUpDown:
      return "updown";
    case LoadPhaseKind::kRecovery:
      return "recovery";
    case LoadPhaseKind::kIdle:
      break;
  }
  return "idle";
}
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
  // Of the damaged chargen streams checked against our block, those that were RFC 864 lines.
  std::uint64_t linesNotBlock = 0;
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
  UdpTally tally;       // the timed datagrams of the whole run
  Elsewhere elsewhere;  // their answers that came from another address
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

}  // namespace orvane::probe
