// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "probe/cli/options.h"
#include "probe/measure/results.h"
#include "probe/measure/verdict.h"

namespace orvane::probe {

// The summary for people: a few lines, each ending in '\n'.
std::string SummaryText(const UdpResult& result);
std::string SummaryText(const EchoResult& result);
std::string SummaryText(const ChargenResult& result);
std::string SummaryText(const ConnectResult& result);
std::string SummaryText(const SweepResult& result);
std::string SummaryText(const LoadResult& result);

// The summary for scripts: one JSON object on one line, ending in '\n'.
std::string SummaryJson(const UdpResult& result);
std::string SummaryJson(const EchoResult& result);
std::string SummaryJson(const ChargenResult& result);
std::string SummaryJson(const ConnectResult& result);
std::string SummaryJson(const SweepResult& result);
std::string SummaryJson(const LoadResult& result);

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
std::string LoadProgress(double elapsed, const char* phase, const UdpTally& tally,
                         double lastRttMs);

// The last line of a text summary: "Damage found.", "Nothing came back." or "All that came
// back was intact.", with its newline.
const char* VerdictText(Verdict verdict);

// Text as a JSON string, quotes included.
std::string JsonString(const std::string& text);

}  // namespace orvane::probe
