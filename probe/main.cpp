// SPDX-License-Identifier: BSD-2-Clause
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "probe/cli/options.h"
#include "probe/measure/run_end.h"
#include "probe/report/summary.h"
#include "probe/run/context.h"
#include "probe/run/monitor_run.h"
#include "probe/run/output.h"
#include "probe/run/sockets.h"

namespace orvane::probe {
namespace {

// What an interruption, or a server that went away, leaves of a result: only what was really
// measured up to then.
template <typename Result>
void KeepWhatWasMeasured(Result&, bool, bool) {}
void KeepWhatWasMeasured(SweepResult& result, bool interrupted, bool answersStopped) {
  if (interrupted) {
    MarkInterrupted(result);
  } else if (answersStopped) {
    MarkServerGone(result);
  }
}
void KeepWhatWasMeasured(LoadResult& result, bool interrupted, bool) {
  if (interrupted) MarkInterrupted(result);
}

// Prints the summary the way the command line asked for, with how the run ended, and returns
// the exit status.
template <typename Result>
int Finish(Result result, const RunContext& run) {
  RunEnd end;
  end.interrupted = stopRequests > 0 && !RunsUntilStopped(run.options);
  const bool answersStopped = run.answersStopped != nullptr && *run.answersStopped;
  KeepWhatWasMeasured(result, end.interrupted, answersStopped);
  end.failure = FailureOf(result, answersStopped);
  run.errors.Print(stderr);
  run.live.End(result, end, run.errors);
  return ExitStatusOf(result, end);
}

int Dispatch(const RunContext& run);

int Probe(int argc, char** argv) {
  ProbeOptions options;
  if (const auto status = ParseProbeCommandLine(argc, argv, options, stdout, stderr)) {
    return *status;
  }
  const bool datagrams = options.mode == ProbeMode::kUdp || options.mode == ProbeMode::kSweep;
  const int type = datagrams ? SOCK_DGRAM : SOCK_STREAM;
  ErrorLog errors;
  const LiveOutput live(options, stdout, EndForLostOutput);
  const auto endpoint = Resolve(options, type, stderr, &errors);
  if (!endpoint) {
    live.FailedBeforeRun(Target{options.host, "", options.port}, "the host name did not resolve",
                         errors);
    return kExitDamaged;
  }
  // The picture's file is opened first, so that a run is not wasted on a name that cannot be
  // written.
  std::FILE* plot = nullptr;
  if (!options.plot.empty() && (plot = std::fopen(options.plot.c_str(), "w")) == nullptr) {
    std::fprintf(stderr, "Cannot write %s: %s\n", options.plot.c_str(), std::strerror(errno));
    return kExitUsage;
  }
  CatchStopSignals();
  live.Start(endpoint->target);
  bool answersStopped = false;
  // Live figures take the place of the progress line.
  const RunContext run{options, *endpoint,      live.on() ? nullptr : stderr, errors, live,
                       plot,    &answersStopped};
  int status = Dispatch(run);
  // A picture asked for and not written is a failure, whatever the run found.
  if (plot != nullptr && (std::ferror(plot) != 0) + (std::fclose(plot) != 0) > 0) {
    std::fprintf(stderr, "Cannot write %s: %s\n", options.plot.c_str(), std::strerror(errno));
    if (status == kExitIntact) status = kExitDamaged;
  }
  return status;
}

int Dispatch(const RunContext& run) {
  switch (run.options.mode) {
    case ProbeMode::kUdp:
      return Finish(RunUdp(run), run);
    case ProbeMode::kEcho:
      return Finish(RunEcho(run), run);
    case ProbeMode::kChargen:
      return Finish(RunChargen(run), run);
    case ProbeMode::kConnect:
      return Finish(RunConnect(run), run);
    case ProbeMode::kSweep:
      return Finish(RunSweep(run), run);
    case ProbeMode::kLoad:
      return Finish(RunLoad(run), run);
  }
  return kExitUsage;
}

}  // namespace
}  // namespace orvane::probe

int main(int argc, char** argv) {
  // The monitor runs until stopped and takes a command line of its own.
  if (argc >= 2 && std::string_view(argv[1]) == "monitor") {
    return orvane::probe::RunMonitor(argc - 1, argv + 1);
  }
  return orvane::probe::Probe(argc, argv);
}
