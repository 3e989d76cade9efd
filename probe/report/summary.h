#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "probe/measure/jitter.h"
#include "probe/cli/options.h"
#include "probe/measure/rtt_histogram.h"
#include "probe/measure/udp_matcher.h"

namespace orvane::probe {

// Where a run went: the host as given and the address it resolved to.
struct Target {
  std::string host;
  std::string address;
  std::uint16_t port = 0;
};

struct UdpResult {
  Target target;
  std::uint32_t size = 0;
  std::uint32_t window = 0;  // 0 when paced at `rate`
  double rate = 0;
  double seconds = 0;  // from the first send to the last send or answer, whichever is later
  UdpTally tally;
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
  std::uint64_t failed = 0;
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
};

// The exit status a result calls for: kExitIntact when something came back and all of it was
// intact, kExitDamaged otherwise.
int ExitStatusOf(const UdpResult& result);
int ExitStatusOf(const EchoResult& result);
int ExitStatusOf(const ChargenResult& result);
int ExitStatusOf(const ConnectResult& result);
int ExitStatusOf(const SweepResult& result);

// The summary for people: a few lines, each ending in '\n'.
std::string SummaryText(const UdpResult& result);
std::string SummaryText(const EchoResult& result);
std::string SummaryText(const ChargenResult& result);
std::string SummaryText(const ConnectResult& result);
std::string SummaryText(const SweepResult& result);

// The summary for scripts: one JSON object on one line, ending in '\n'.
std::string SummaryJson(const UdpResult& result);
std::string SummaryJson(const EchoResult& result);
std::string SummaryJson(const ChargenResult& result);
std::string SummaryJson(const ConnectResult& result);
std::string SummaryJson(const SweepResult& result);

// The first JSON line of a run with live figures: {"event":"start", where the run goes, and its
// settings: "interval", "seconds" (0: until stopped), then those of the mode.
std::string StartJson(const ProbeOptions& options, const Target& target);

// One progress line, ending in a carriage return so that the next one overwrites it. Rates have
// fixed widths and totals only grow, so a line is never shorter than the one before.
std::string UdpProgress(double elapsed, double perSecond, const UdpTally& tally);
std::string StreamProgress(double elapsed, double mbPerSecond, std::uint64_t bytes,
                           std::uint64_t damaged, std::uint64_t failed);
std::string ConnectProgress(double elapsed, double perSecond, std::uint64_t completed,
                            std::uint64_t failed);

// Text as a JSON string, quotes included.
std::string JsonString(const std::string& text);

}  // namespace orvane::probe
