#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "probe/cli/options.h"
#include "probe/report/summary.h"
#include "probe/run/context.h"
#include "probe/run/monitor_run.h"
#include "probe/run/sockets.h"

namespace orvane::probe {
namespace {

// Prints the summary the way the command line asked for and returns the exit status.
template <typename Result>
int Finish(const Result& result, const LiveOutput& live, const ErrorLog& errors) {
  errors.Print(stderr);
  live.End(result);
  return ExitStatusOf(result);
}

int Dispatch(const RunContext& run);

int Probe(int argc, char** argv) {
  ProbeOptions options;
  if (const auto status = ParseProbeCommandLine(argc, argv, options, stdout, stderr)) {
    return *status;
  }
  const bool datagrams = options.mode == ProbeMode::kUdp || options.mode == ProbeMode::kSweep;
  const int type = datagrams ? SOCK_DGRAM : SOCK_STREAM;
  const auto endpoint = Resolve(options, type, stderr);
  if (!endpoint) return kExitDamaged;
  // The picture's file is opened first, so that a run is not wasted on a name that cannot be
  // written.
  std::FILE* plot = nullptr;
  if (!options.plot.empty() && (plot = std::fopen(options.plot.c_str(), "w")) == nullptr) {
    std::fprintf(stderr, "Cannot write %s: %s\n", options.plot.c_str(), std::strerror(errno));
    return kExitUsage;
  }
  CatchStopSignals();
  ErrorLog errors;
  const LiveOutput live(options, stdout);
  live.Start(endpoint->target);
  // Live figures take the place of the progress line.
  const RunContext run{options, *endpoint, live.on() ? nullptr : stderr, errors, live, plot};
  int status = Dispatch(run);
  // A picture asked for and not written is a failure, whatever the run found.
  if (plot != nullptr && (std::ferror(plot) != 0) + (std::fclose(plot) != 0) > 0) {
    std::fprintf(stderr, "Cannot write %s: %s\n", options.plot.c_str(), std::strerror(errno));
    if (status == kExitIntact) status = kExitDamaged;
  }
  return status;
}

int Dispatch(const RunContext& run) {
  const LiveOutput& live = run.live;
  ErrorLog& errors = run.errors;
  switch (run.options.mode) {
    case ProbeMode::kUdp:
      return Finish(RunUdp(run), live, errors);
    case ProbeMode::kEcho:
      return Finish(RunEcho(run), live, errors);
    case ProbeMode::kChargen:
      return Finish(RunChargen(run), live, errors);
    case ProbeMode::kConnect:
      return Finish(RunConnect(run), live, errors);
    case ProbeMode::kSweep:
      return Finish(RunSweep(run), live, errors);
    case ProbeMode::kLoad:
      return Finish(RunLoad(run), live, errors);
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
