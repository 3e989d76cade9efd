// SPDX-License-Identifier: BSD-2-Clause
// How a run ended beside what it measured: interrupted, or failed because its answers stopped,
// and what that makes of its summary, its JSON and its exit status.

#include "probe/measure/run_end.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "probe/report/live_report.h"

namespace orvane::probe {
namespace {

constexpr std::uint64_t kMs = 1'000'000;

TEST(AnswerGap, AnswersThatStopTellFromLossAndFromNothingBack) {
  struct Step {
    bool answered;  // else one datagram sent
    std::uint64_t at;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t end;
    bool stopped;
  };
  const Case cases[] = {
      {"every one answered",
       {{false, 0}, {true, 1}, {false, 2000 * kMs}, {true, 2001 * kMs}},
       3000 * kMs,
       false},
      {"answers, then three unanswered over a second",
       {{false, 0}, {true, 1}, {false, 100 * kMs}, {false, 600 * kMs}, {false, 1100 * kMs}},
       1100 * kMs,
       true},
      {"two unanswered are loss, however long ago",
       {{false, 0}, {true, 1}, {false, 100 * kMs}, {false, 5000 * kMs}},
       9000 * kMs,
       false},
      {"many unanswered within a second are a burst of loss",
       {{false, 0},
        {true, 1},
        {false, 100 * kMs},
        {false, 200 * kMs},
        {false, 300 * kMs},
        {false, 900 * kMs}},
       1099 * kMs,
       false},
      {"a late answer ends the gap",
       {{false, 0},
        {true, 1},
        {false, 100 * kMs},
        {false, 600 * kMs},
        {false, 1100 * kMs},
        {true, 1200 * kMs}},
       3000 * kMs,
       false},
      {"nothing ever came back: no answers to stop",
       {{false, 0}, {false, 500 * kMs}, {false, 1000 * kMs}, {false, 1500 * kMs}},
       2000 * kMs,
       false},
  };
  for (const Case& c : cases) {
    AnswerGap gap;
    for (const Step& s : c.steps) {
      if (s.answered) {
        gap.Answered();
      } else {
        gap.Sent(1, s.at);
      }
    }
    EXPECT_EQ(gap.Stopped(c.end), c.stopped) << c.name;
  }
}

TEST(RunEnd, OnlyARunWithoutAPlannedEndEndsAtAStopRequest) {
  struct Case {
    ProbeMode mode;
    double seconds;
    std::uint64_t count;
    bool untilStopped;
  };
  const Case cases[] = {
      {ProbeMode::kUdp, 0, 0, true},      {ProbeMode::kUdp, 0, 1000, false},
      {ProbeMode::kUdp, 5, 0, false},     {ProbeMode::kEcho, 0, 0, true},
      {ProbeMode::kChargen, 0, 0, true},  {ProbeMode::kConnect, 0, 0, true},
      {ProbeMode::kConnect, 3, 0, false}, {ProbeMode::kSweep, 0, 0, false},
      {ProbeMode::kLoad, 0, 0, false},
  };
  for (const Case& c : cases) {
    ProbeOptions o;
    o.mode = c.mode;
    o.seconds = c.seconds;
    o.count = c.count;
    EXPECT_EQ(RunsUntilStopped(o), c.untilStopped) << ModeName(c.mode) << " -t " << c.seconds;
  }
}

TEST(RunEnd, TheExitStatusOfAnInterruptedRunIsTheSameInEveryMode) {
  UdpResult intact;
  intact.tally.sent = intact.tally.answered = 10;
  UdpResult damaged = intact;
  damaged.tally.corrupted = 1;
  UdpResult nothing;
  nothing.tally.sent = 10;
  SweepResult sweep;
  sweep.answered = 1;
  LoadResult load;
  load.tally.answered = 1;
  for (const bool interrupted : {false, true}) {
    RunEnd end;
    end.interrupted = interrupted;
    RunEnd failed = end;
    failed.failure = "the answers stopped before the end of the run";
    const int expect = interrupted ? kExitInterrupted : kExitIntact;
    EXPECT_EQ(ExitStatusOf(intact, end), expect);
    EXPECT_EQ(ExitStatusOf(sweep, end), expect);
    EXPECT_EQ(ExitStatusOf(load, end), expect);
    EXPECT_EQ(ExitStatusOf(EchoResult{}, end), interrupted ? kExitInterrupted : kExitDamaged);
    EXPECT_EQ(ExitStatusOf(damaged, end), interrupted ? kExitInterrupted : kExitDamaged);
    EXPECT_EQ(ExitStatusOf(nothing, end), interrupted ? kExitInterrupted : kExitDamaged);
    EXPECT_EQ(ExitStatusOf(intact, failed), interrupted ? kExitInterrupted : kExitDamaged);
  }
}

TEST(RunEnd, WhyARunFailed) {
  UdpResult udp;
  udp.tally.sent = 10;
  EXPECT_EQ(FailureOf(udp, false), "nothing came back");
  udp.tally.answered = 5;
  EXPECT_EQ(FailureOf(udp, false), "");
  EXPECT_EQ(FailureOf(udp, true), "the answers stopped before the end of the run");

  EchoResult echo;
  echo.connections = 2;
  echo.failed = 2;
  EXPECT_EQ(FailureOf(echo, false), "nothing came back");
  echo.bytesVerified = 1000;
  EXPECT_EQ(FailureOf(echo, false), "") << "a stream cut short near the run's end";
  EXPECT_NE(FailureOf(echo, true).find("every connection ended early"), std::string::npos);

  ConnectResult connect;
  connect.failed = 3;
  EXPECT_EQ(FailureOf(connect, false), "no connection was completed");
  connect.completed = 5;
  EXPECT_EQ(FailureOf(connect, false), "");
  EXPECT_NE(FailureOf(connect, true), "");
}

// A load run in which the server went away: the recovery phase got nothing back, or a loaded
// phase lost every connection of its load. A phase whose load never started (a host without
// that service) is no failure: its note says why.
TEST(RunEnd, ALoadPhaseWhoseAnswersOrLoadStoppedFailsTheRun) {
  struct Case {
    const char* name;
    LoadPhaseKind kind;
    PhaseStatus status;
    std::uint64_t answered;
    std::uint64_t failed;
    std::string failure;
  };
  const Case cases[] = {
      {"every phase well", LoadPhaseKind::kRecovery, PhaseStatus::kRan, 10, 0, ""},
      {"nothing back in recovery", LoadPhaseKind::kRecovery, PhaseStatus::kRan, 0, 0,
       "nothing came back in the recovery phase"},
      {"the download's readers all ended", LoadPhaseKind::kDownload, PhaseStatus::kRan, 10, 8,
       "the load's connections failed in the download phase"},
      {"some of its readers ended", LoadPhaseKind::kDownload, PhaseStatus::kRan, 10, 7, ""},
      {"no chargen service at all", LoadPhaseKind::kDownload, PhaseStatus::kNoLoad, 10, 8, ""},
      {"skipped", LoadPhaseKind::kRecovery, PhaseStatus::kSkipped, 0, 0, ""},
  };
  for (const Case& c : cases) {
    LoadResult r;
    r.tally.answered = 10;
    LoadPhaseResult idle;
    idle.sent = idle.answered = 10;
    LoadPhaseResult p;
    p.kind = c.kind;
    p.status = c.status;
    p.sent = c.status == PhaseStatus::kSkipped ? 0 : 10;
    p.answered = c.answered;
    p.load.connections = IsLoaded(c.kind) ? 8 : 0;
    p.load.failed = c.failed;
    r.phases = {idle, p};
    EXPECT_EQ(FailureOf(r, false), c.failure) << c.name;
    EXPECT_EQ(PhaseFailed(p), !c.failure.empty()) << c.name;
  }
}

// A sweep stopped early, or whose server went away, states only the largest sizes answered.
TEST(RunEnd, ASweepCutShortKeepsOnlyTheLargestSizesAnswered) {
  struct Case {
    void (*mark)(SweepResult&);
    SweepCause cause;
    const char* json;
  };
  const Case cases[] = {
      {MarkInterrupted, SweepCause::kInterrupted, R"("cause":"interrupted")"},
      {MarkServerGone, SweepCause::kServerGone, R"("cause":"server_gone")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    SweepResult r;
    r.answered = 4;
    r.dfLargest = 1472;
    r.dfSmallestUnanswered = 1473;
    r.largestWithoutDf = 8000;
    r.smallestUnansweredWithoutDf = 8001;
    r.cause = SweepCause::kBlackHole;
    r.mtu = 1500;
    c.mark(r);
    EXPECT_EQ(r.cause, c.cause);
    EXPECT_EQ(r.dfLargest, 1472u);
    EXPECT_EQ(r.largestWithoutDf, 8000u);
    EXPECT_FALSE(r.dfSmallestUnanswered || r.smallestUnansweredWithoutDf || r.mtu);
    const std::string json = SummaryJson(r);
    EXPECT_NE(json.find(c.json), std::string::npos) << json;
    EXPECT_NE(json.find(R"("black_hole":false)"), std::string::npos) << json;
    EXPECT_EQ(SummaryText(r).find("black hole"), std::string::npos) << SummaryText(r);
  }
}

// The summary's last line says how the run ended; the JSON adds members and renames none.
TEST(RunEnd, TheSummarySaysHowTheRunEnded) {
  const std::string text = "UDP echo to x\n  sent 10\nAll that came back was intact.\n";
  const std::string damagedText = "UDP echo to x\n  sent 10\nDamage found.\n";
  const std::string nothingText = "UDP echo to x\n  sent 10\nNothing came back.\n";
  struct Case {
    const char* name;
    std::string summary;
    Verdict verdict;
    bool interrupted;
    const char* failure;
    std::string shown;
  };
  const Case cases[] = {
      {"a good run", text, Verdict::kIntact, false, "", text},
      {"interrupted", text, Verdict::kIntact, true, "",
       "UDP echo to x\n  sent 10\nInterrupted: the figures above are those up to then, and no "
       "verdict.\n"},
      {"answers stopped", text, Verdict::kIntact, false, "the answers stopped",
       "UDP echo to x\n  sent 10\nFailed: the answers stopped.\n"},
      {"damage stays in view", damagedText, Verdict::kDamaged, false, "the answers stopped",
       damagedText + "Failed: the answers stopped.\n"},
      {"nothing back says it already", nothingText, Verdict::kNothingBack, false,
       "nothing came back", nothingText},
  };
  for (const Case& c : cases) {
    RunEnd end;
    end.interrupted = c.interrupted;
    end.failure = c.failure;
    EXPECT_EQ(EndedText(c.summary, c.verdict, end), c.shown) << c.name;
  }

  ErrorLog errors;
  errors.Note("recv", ECONNREFUSED);
  const std::string json = R"({"mode":"udp","sent":10})"
                           "\n";
  RunEnd good;
  RunEnd failed;
  failed.interrupted = true;
  failed.failure = "nothing came back";
  EXPECT_EQ(EndedJson(json, good, errors), R"({"mode":"udp","sent":10})"
                                           "\n");
  EXPECT_EQ(EndedJson(json, failed, errors),
            R"({"mode":"udp","sent":10,"interrupted":true,"error":{"reason":"nothing came back",)"
            R"("call":"recv","name":"ECONNREFUSED","text":"Connection refused","count":1}})"
            "\n");
}

}  // namespace
}  // namespace orvane::probe
