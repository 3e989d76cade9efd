// SPDX-License-Identifier: BSD-2-Clause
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
  // Intact, but from another address or port than the one asked: a connected client, a
  // firewall or a NAT would have dropped these answers.
  kElsewhere,
  // The stream was not what the check asked for expects, but whole as another check sees it:
  // RFC 864 lines where our block was asked for. A wrong check, not damage.
  kWrongCheck,
};

Verdict VerdictOf(const UdpResult& result);
Verdict VerdictOf(const EchoResult& result);
Verdict VerdictOf(const ChargenResult& result);
Verdict VerdictOf(const ConnectResult& result);
Verdict VerdictOf(const SweepResult& result);
Verdict VerdictOf(const LoadResult& result);

// kExitIntact when something came back and all of it was intact, kExitUsage when the check
// asked for does not fit the server, kExitDamaged otherwise.
[[nodiscard]] inline int ExitStatusOf(Verdict verdict) {
  if (verdict == Verdict::kWrongCheck) return kExitUsage;
  return verdict == Verdict::kIntact ? kExitIntact : kExitDamaged;
}
template <typename Result>
[[nodiscard]] int ExitStatusOf(const Result& result) {
  return ExitStatusOf(VerdictOf(result));
}

}  // namespace orvane::probe
