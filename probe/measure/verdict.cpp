// SPDX-License-Identifier: BSD-2-Clause
#include "probe/measure/verdict.h"

namespace orvane::probe {

namespace {

Verdict Of(bool damaged, bool nothingBack) {
  if (damaged) return Verdict::kDamaged;
  return nothingBack ? Verdict::kNothingBack : Verdict::kIntact;
}

}  // namespace

Verdict VerdictOf(const UdpResult& r) {
  const Verdict v = Of(r.tally.corrupted > 0, r.tally.answered == 0);
  return v == Verdict::kIntact && r.elsewhere.answers > 0 ? Verdict::kElsewhere : v;
}

Verdict VerdictOf(const EchoResult& r) {
  return Of(r.mismatches > 0, r.bytesVerified == 0);
}

Verdict VerdictOf(const ChargenResult& r) {
  if (r.corrupted > 0 && r.linesNotBlock == r.corrupted) return Verdict::kWrongCheck;
  return Of(r.corrupted > 0, r.bytes == 0);
}

Verdict VerdictOf(const ConnectResult& r) {
  return Of(r.mismatches > 0, r.completed == 0);
}

Verdict VerdictOf(const SweepResult& r) {
  const Verdict v = Of(r.corrupted > 0, r.answered == 0);
  return v == Verdict::kIntact && r.elsewhere.answers > 0 ? Verdict::kElsewhere : v;
}

// The timed datagrams and the load's streams alike: damage in either is damage.
Verdict VerdictOf(const LoadResult& r) {
  bool damaged = r.tally.corrupted > 0;
  // Streams that were whole RFC 864 lines where our block was asked for: the wrong check.
  bool wrongCheck = false;
  for (const auto& p : r.phases) {
    const bool lines = p.load.damaged > 0 && p.load.linesNotBlock == p.load.damaged;
    wrongCheck = wrongCheck || lines;
    damaged = damaged || (p.load.damaged > 0 && !lines);
  }
  if (wrongCheck && !damaged) return Verdict::kWrongCheck;
  const Verdict v = Of(damaged, r.tally.answered == 0);
  return v == Verdict::kIntact && r.elsewhere.answers > 0 ? Verdict::kElsewhere : v;
}

}  // namespace orvane::probe
