#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "probe/net.h"
#include "probe/options.h"
#include "probe/report.h"
#include "probe/runs.h"

namespace orvane::probe {
namespace {

// Prints the summary the way the command line asked for and returns the exit status.
template <typename Result>
int Finish(const Result& result, const ProbeOptions& options, const ErrorLog& errors) {
  errors.Print(stderr);
  const std::string text = options.json ? SummaryJson(result) : SummaryText(result);
  std::fputs(text.c_str(), stdout);
  return ExitStatusOf(result);
}

int Dispatch(const RunContext& run);

int Probe(int argc, char** argv) {
  ProbeOptions options;
  if (const auto status = ParseProbeCommandLine(argc, argv, options, stdout, stderr)) {
    return *status;
  }
  const int type = options.mode == ProbeMode::kUdp ? SOCK_DGRAM : SOCK_STREAM;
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
  const RunContext run{options, *endpoint, stderr, errors, plot};
  int status = Dispatch(run);
  // A picture asked for and not written is a failure, whatever the run found.
  if (plot != nullptr && (std::ferror(plot) != 0) + (std::fclose(plot) != 0) > 0) {
    std::fprintf(stderr, "Cannot write %s: %s\n", options.plot.c_str(), std::strerror(errno));
    if (status == kExitIntact) status = kExitDamaged;
  }
  return status;
}

int Dispatch(const RunContext& run) {
  const ProbeOptions& options = run.options;
  ErrorLog& errors = run.errors;
  switch (options.mode) {
    case ProbeMode::kUdp:
      return Finish(RunUdp(run), options, errors);
    case ProbeMode::kEcho:
      return Finish(RunEcho(run), options, errors);
    case ProbeMode::kChargen:
      return Finish(RunChargen(run), options, errors);
    case ProbeMode::kConnect:
      return Finish(RunConnect(run), options, errors);
    case ProbeMode::kLoad:
      return Finish(RunLoad(run), options, errors);
  }
  return kExitUsage;
}

}  // namespace
}  // namespace orvane::probe

int main(int argc, char** argv) {
  return orvane::probe::Probe(argc, argv);
}
