#pragma once

// What a run's figures come to, and the exit status that says so: the one place that decides
// what counts as damage and what as nothing back, for the summary's last line and for the exit
// status alike.

#include "probe/cli/options.h"
#include "probe/measure/results.h"

namespace orvane::probe {

enum class Verdict {
  kIntact,       // something came back, and all of it intact
  kDamaged,      // corruption seen, whatever else came back
  kNothingBack,  // no damage, but nothing came back either
};

Verdict VerdictOf(const UdpResult& result);
Verdict VerdictOf(const EchoResult& result);
Verdict VerdictOf(const ChargenResult& result);
Verdict VerdictOf(const ConnectResult& result);
Verdict VerdictOf(const SweepResult& result);
Verdict VerdictOf(const LoadResult& result);

// kExitIntact when something came back and all of it was intact, kExitDamaged otherwise.
[[nodiscard]] inline int ExitStatusOf(Verdict verdict) {
  return verdict == Verdict::kIntact ? kExitIntact : kExitDamaged;
}
template <typename Result>
[[nodiscard]] int ExitStatusOf(const Result& result) {
  return ExitStatusOf(VerdictOf(result));
}

}  // namespace orvane::probe
