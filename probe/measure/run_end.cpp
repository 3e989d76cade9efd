// SPDX-License-Identifier: BSD-2-Clause
#include "probe/measure/run_end.h"

namespace orvane::probe {

namespace {

constexpr const char* kNothingBack = "nothing came back";
constexpr const char* kStopped = "the answers stopped before the end of the run";

// Nothing back, or answers that stopped: what every mode that has nothing more to say fails of.
std::string Answers(Verdict verdict, bool answersStopped) {
  if (verdict == Verdict::kNothingBack) return kNothingBack;
  return answersStopped ? kStopped : "";
}

// The stream modes: a run whose every connection ended early, well before the run was to end,
// measured a server that went away, however many bytes came before.
std::string Streams(Verdict verdict, bool answersStopped) {
  if (verdict == Verdict::kNothingBack) return kNothingBack;
  return answersStopped ? "every connection ended early, a second or more before the end of the run"
                        : "";
}

}  // namespace

bool RunsUntilStopped(const ProbeOptions& o) {
  switch (o.mode) {
    case ProbeMode::kUdp:
      return o.seconds == 0 && o.count == 0;
    case ProbeMode::kEcho:
    case ProbeMode::kChargen:
    case ProbeMode::kConnect:
      return o.seconds == 0;
    case ProbeMode::kSweep:
    case ProbeMode::kLoad:
      break;
  }
  return false;
}

std::string FailureOf(const UdpResult& r, bool answersStopped) {
  return Answers(VerdictOf(r), answersStopped);
}

std::string FailureOf(const EchoResult& r, bool answersStopped) {
  return Streams(VerdictOf(r), answersStopped);
}

std::string FailureOf(const ChargenResult& r, bool answersStopped) {
  return Streams(VerdictOf(r), answersStopped);
}

std::string FailureOf(const ConnectResult& r, bool answersStopped) {
  if (VerdictOf(r) == Verdict::kNothingBack) return "no connection was completed";
  return answersStopped ? "the connections stopped succeeding before the end of the run" : "";
}

std::string FailureOf(const SweepResult& r, bool answersStopped) {
  return Answers(VerdictOf(r), answersStopped);
}

bool PhaseFailed(const LoadPhaseResult& p) {
  // A phase whose load never started (a host without that service) says so in its note, and
  // its datagrams still measure the path: no failure of the run.
  if (p.status != PhaseStatus::kRan) return false;
  if (p.sent > 0 && p.answered == 0) return true;
  return IsLoaded(p.kind) && p.load.connections > 0 && p.load.failed >= p.load.connections;
}

std::string FailureOf(const LoadResult& r, bool) {
  if (VerdictOf(r) == Verdict::kNothingBack) return kNothingBack;
  for (const LoadPhaseResult& p : r.phases) {
    if (!PhaseFailed(p)) continue;
    const std::string phase = std::string(" in the ") + PhaseName(p.kind) + " phase";
    if (p.sent > 0 && p.answered == 0) return "nothing came back" + phase;
    return "the load's connections failed" + phase;
  }
  return "";
}

namespace {

void KeepLargestAnswered(SweepResult& r, SweepCause cause) {
  // The search ends here, unfinished: what ended it is the cause, and no bound is claimed.
  r.searching = false;
  r.cause = cause;
  r.dfSmallestUnanswered.reset();
  r.smallestUnansweredWithoutDf.reset();
  r.mtu.reset();
  r.serverLimit = false;
}

}  // namespace

void MarkInterrupted(SweepResult& r) {
  KeepLargestAnswered(r, SweepCause::kInterrupted);
}

void MarkServerGone(SweepResult& r) {
  KeepLargestAnswered(r, SweepCause::kServerGone);
}

void MarkInterrupted(LoadResult& r) {
  r.rise.reset();
  r.risePhase.reset();
  r.grade = nullptr;
}

}  // namespace orvane::probe
