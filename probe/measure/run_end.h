// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// How a run ended, beside what it measured: stopped before its planned end, or failed for a
// reason its figures alone would not show (the answers stopped, every connection failed).
// Neither is a verdict on the path, and both decide the exit status before the verdict does.

#include <cstdint>
#include <string>

#include "probe/cli/options.h"
#include "probe/measure/results.h"
#include "probe/measure/verdict.h"

namespace orvane::probe {

struct RunEnd {
  // A stop request (SIGINT, SIGTERM) came before the run's planned end.
  bool interrupted = false;
  // Why the run failed, as a phrase ("the answers stopped before the end of the run"); empty
  // when it did not.
  std::string failure;
};

// A run with no planned end (-t 0 and, for udp, no count) ends at a stop request, so that
// request is its end and no interruption.
[[nodiscard]] bool RunsUntilStopped(const ProbeOptions& options);

// What was sent after the last answer came. Answers that come and then stop mean the other
// end went away (or the path did): the run is then no measurement of a working path.
class AnswerGap {
 public:
  // `n` datagrams or attempts sent at `now` (nanoseconds).
  void Sent(std::uint64_t n, std::uint64_t now) {
    if (unanswered_ == 0) since_ = now;
    unanswered_ += n;
  }
  void Answered() {
    answered_ = true;
    unanswered_ = 0;
  }
  // Answers came, then none for the last kStoppedAfter or more sent over at least a second up
  // to `end`: a lull a working path does not have, whatever its loss.
  [[nodiscard]] bool Stopped(std::uint64_t end) const {
    return answered_ && unanswered_ >= kStoppedAfter && end >= since_ + kStoppedFor;
  }

  static constexpr std::uint64_t kStoppedAfter = 3;
  static constexpr std::uint64_t kStoppedFor = 1'000'000'000;

 private:
  bool answered_ = false;
  std::uint64_t unanswered_ = 0;
  std::uint64_t since_ = 0;
};

// A phase that ran and whose figures stopped: none of its timed datagrams came back, or it was
// loaded and every one of its load's connections failed or ended early (a server that went
// away). It has no rise, and the run no grade.
[[nodiscard]] bool PhaseFailed(const LoadPhaseResult& phase);

// Why a run with these figures failed; empty when it did not. `answersStopped` is what the
// run's AnswerGap found at its end.
std::string FailureOf(const UdpResult& result, bool answersStopped);
std::string FailureOf(const EchoResult& result, bool answersStopped);
std::string FailureOf(const ChargenResult& result, bool answersStopped);
std::string FailureOf(const ConnectResult& result, bool answersStopped);
std::string FailureOf(const SweepResult& result, bool answersStopped);
std::string FailureOf(const LoadResult& result, bool answersStopped);

// The exit status of a run: kExitInterrupted when it was interrupted, kExitDamaged when it
// failed, otherwise that of its verdict.
template <typename Result>
[[nodiscard]] int ExitStatusOf(const Result& result, const RunEnd& end) {
  if (end.interrupted) return kExitInterrupted;
  if (!end.failure.empty()) return kExitDamaged;
  return ExitStatusOf(result);
}

// An interrupted sweep states what it found up to then: the largest sizes answered, but no
// bound above them and no cause, as the search did not get that far.
void MarkInterrupted(SweepResult& result);
// The same for a sweep whose server went away (its port refused datagrams after answers):
// cause kServerGone, and no bound above the largest sizes answered.
void MarkServerGone(SweepResult& result);
// An interrupted load run keeps its phases' figures but gives no grade: the phases it did not
// reach might have changed it.
void MarkInterrupted(LoadResult& result);

}  // namespace orvane::probe
