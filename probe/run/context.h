// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <cstdio>

#include "probe/cli/options.h"
#include "probe/measure/results.h"
#include "probe/measure/verdict.h"
#include "probe/report/error_log.h"
#include "probe/report/live_report.h"
#include "probe/report/summary.h"
#include "probe/run/clock.h"
#include "probe/run/progress.h"
#include "probe/run/sockets.h"
#include "probe/run/stop.h"

namespace orvane::probe {

// What every run gets: its options, where it goes, where progress lines go, the log of failed
// calls, and where its live figures go.
struct RunContext {
  const ProbeOptions& options;
  const Endpoint& endpoint;
  // Where the progress line goes (standard error, shown only on a terminal); null for none.
  std::FILE* progress;
  ErrorLog& errors;
  const LiveOutput& live;
  // Where the picture of the run goes (--plot); null for none.
  std::FILE* plot = nullptr;
  // Set at the end of a run that keeps an AnswerGap: whether its answers stopped.
  bool* answersStopped = nullptr;
};

// `elapsed` nanoseconds after `start`, or far away (UINT64_MAX) if that is beyond the clock.
inline std::uint64_t After(std::uint64_t start, std::uint64_t elapsed) {
  return elapsed > UINT64_MAX - start ? UINT64_MAX : start + elapsed;
}

// When a run that starts at `start` (nanoseconds) ends; far away when it has no time limit.
inline std::uint64_t EndOfRun(std::uint64_t start, double seconds) {
  return seconds > 0 ? After(start, static_cast<std::uint64_t>(seconds * 1e9)) : UINT64_MAX;
}

UdpResult RunUdp(const RunContext& run);
EchoResult RunEcho(const RunContext& run);
ChargenResult RunChargen(const RunContext& run);
ConnectResult RunConnect(const RunContext& run);
SweepResult RunSweep(const RunContext& run);
LoadResult RunLoad(const RunContext& run);

}  // namespace orvane::probe
