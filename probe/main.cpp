#include <sys/socket.h>

#include <cstdio>
#include <string>

#include "probe/net.h"
#include "probe/options.h"
#include "probe/report.h"
#include "probe/runs.h"

namespace orvane::probe {
namespace {

// Prints the summary the way the command line asked for and returns the exit status.
template <typename Result>
int Finish(const Result& result, const LiveOutput& live, const ErrorLog& errors) {
  errors.Print(stderr);
  live.End(result);
  return ExitStatusOf(result);
}

int Probe(int argc, char** argv) {
  ProbeOptions options;
  if (const auto status = ParseProbeCommandLine(argc, argv, options, stdout, stderr)) {
    return *status;
  }
  const bool datagrams = options.mode == ProbeMode::kUdp || options.mode == ProbeMode::kSweep;
  const int type = datagrams ? SOCK_DGRAM : SOCK_STREAM;
  const auto endpoint = Resolve(options, type, stderr);
  if (!endpoint) return kExitDamaged;
  CatchStopSignals();
  ErrorLog errors;
  const LiveOutput live(options, stdout);
  live.Start(endpoint->target);
  // Live figures take the place of the progress line.
  const RunContext run{options, *endpoint, live.on() ? nullptr : stderr, errors, live};
  switch (options.mode) {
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
  }
  return kExitUsage;
}

}  // namespace
}  // namespace orvane::probe

int main(int argc, char** argv) {
  return orvane::probe::Probe(argc, argv);
}
