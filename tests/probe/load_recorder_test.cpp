// SPDX-License-Identifier: BSD-2-Clause
// The load mode's logic: the grade scale, the trimmed mean behind the responsiveness, and a
// run gathered phase by phase into rises, a verdict and its summaries.

#include "probe/measure/load_recorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe/measure/run_end.h"
#include "probe/measure/verdict.h"
#include "probe/report/live_report.h"
#include "probe/report/summary.h"

namespace orvane::probe {
namespace {

constexpr std::uint64_t kMs = 1'000'000;  // nanoseconds

TEST(LoadGrade, EachStepOfTheScaleAndItsEdges) {
  const struct {
    double riseMs;
    const char* grade;
  } cases[] = {
      {0, "A+"}, {4.999, "A+"}, {5, "A"},   {29.9, "A"},  {30, "B"},  {59.9, "B"},
      {60, "C"}, {199.9, "C"},  {200, "D"}, {399.9, "D"}, {400, "F"}, {5000, "F"},
  };
  for (const auto& c : cases) EXPECT_STREQ(GradeOf(c.riseMs), c.grade) << c.riseMs;
}

TEST(LoadResponsiveness, TheTrimmedMeanDropsOnlyWhatLiesAboveThe95thPercentile) {
  EXPECT_FALSE(TrimmedMean({}).has_value());
  EXPECT_EQ(TrimmedMean({7}), 7);
  // Below 20 values, ceil(0.95 n) is n: nothing is dropped.
  EXPECT_EQ(TrimmedMean({100, 1, 2, 3}), 26.5);
  // 1..19 and one straggler of 1000: the lowest 19 are kept, mean 10.
  std::vector<std::uint64_t> twenty;
  for (std::uint64_t v = 1; v <= 19; ++v) twenty.push_back(v);
  twenty.insert(twenty.begin() + 5, 1000);
  EXPECT_EQ(TrimmedMean(twenty), 10);
  // 40 values, 1..38 and two stragglers: 38 kept, mean 19.5.
  std::vector<std::uint64_t> forty = {5000, 9000};
  for (std::uint64_t v = 1; v <= 38; ++v) forty.push_back(v);
  EXPECT_EQ(TrimmedMean(forty), 19.5);
}

// A run of four phases, ten timed datagrams a phase, one every 100 ms:
// idle at 1 ms, download at 101 ms with two lost, updown whose load never started (its round
// trips, though awful, do not count), and recovery at 2 ms. The answers to the download's
// last datagrams come while updown runs, and still count for download.
class LoadRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::uint64_t sequence = 0;
    Phase(LoadPhaseKind::kIdle, sequence, 1 * kMs, {});
    PhaseLoad busy;
    busy.connections = 8;
    busy.bytesDown = 50'000'000;
    busy.seconds = 1;
    Phase(LoadPhaseKind::kDownload, sequence, 101 * kMs, {3, 7}, busy);
    PhaseLoad none;
    none.connections = 8;
    none.failed = 8;
    Phase(LoadPhaseKind::kUpDown, sequence, 900 * kMs, {}, none);
    recorder_.Skip(LoadPhaseKind::kRecovery, "left out with --skip");
    base_.target = Target{"127.0.0.1", "127.0.0.1", 7007};
    base_.chargenPort = 7019;
    base_.connections = 8;
    base_.phaseSeconds = 1;
    base_.rate = 10;
    base_.size = 64;
    UdpTally tally;
    tally.sent = sequence;
    tally.answered = sequence - 2;
    result_ = recorder_.Finish(base_, tally);
  }

  void Phase(LoadPhaseKind kind, std::uint64_t& sequence, std::uint64_t rtt,
             const std::vector<std::uint64_t>& lost, const PhaseLoad& load = {}) {
    const double start = static_cast<double>(sequence) / 10;
    recorder_.Begin(kind, sequence, start);
    for (std::uint64_t k = 0; k < 10; ++k, ++sequence) {
      const std::uint64_t sent = sequence * 100 * kMs;
      recorder_.Sent(sequence, sent);
      if (std::find(lost.begin(), lost.end(), k) != lost.end()) continue;
      // Every third answer a little slower, so that the phase has some variation.
      recorder_.Answered({sequence, sent, rtt + (k % 3 == 0 ? kMs / 10 : 0)});
    }
    recorder_.End(start + 1, load, "no chargen service at port 7019");
  }

  LoadRecorder recorder_;
  LoadResult base_;
  LoadResult result_;
};

TEST_F(LoadRun, EachPhaseHasItsOwnFiguresAndRise) {
  ASSERT_EQ(result_.phases.size(), 4u);
  const LoadPhaseResult& idle = result_.phases[0];
  const LoadPhaseResult& download = result_.phases[1];
  const LoadPhaseResult& updown = result_.phases[2];
  const LoadPhaseResult& recovery = result_.phases[3];

  EXPECT_EQ(idle.status, PhaseStatus::kRan);
  EXPECT_EQ(idle.sent, 10u);
  EXPECT_EQ(idle.answered, 10u);
  ASSERT_TRUE(idle.rtt.has_value());
  EXPECT_NEAR(idle.rtt->median, 1000, 1000.0 / 256);
  EXPECT_FALSE(idle.riseMedian.has_value()) << "the baseline rises over nothing";

  EXPECT_EQ(download.status, PhaseStatus::kRan);
  EXPECT_EQ(download.sent, 10u);
  EXPECT_EQ(download.answered, 8u);
  EXPECT_EQ(download.Lost(), 2u);
  ASSERT_TRUE(download.riseMedian.has_value());
  EXPECT_NEAR(*download.riseMedian, 100'000, 101'000.0 / 256);
  // The medians share no bucket error in the rise beyond the two buckets' widths.
  EXPECT_NEAR(*download.riseP90, 100'000, 2 * 101'100.0 / 256);

  EXPECT_EQ(updown.status, PhaseStatus::kNoLoad);
  EXPECT_EQ(updown.note, "no chargen service at port 7019");
  EXPECT_EQ(updown.answered, 10u) << "its datagrams are still counted";

  EXPECT_EQ(recovery.status, PhaseStatus::kSkipped);
  EXPECT_EQ(recovery.sent, 0u);
}

TEST_F(LoadRun, TheVerdictComesFromPhasesWhoseLoadRan) {
  ASSERT_TRUE(result_.rise.has_value());
  EXPECT_EQ(result_.risePhase, LoadPhaseKind::kDownload) << "not updown, whose load never ran";
  EXPECT_NEAR(*result_.rise, 100'000, 101'000.0 / 256);
  EXPECT_STREQ(result_.grade, "C");
  // The download's eight round trips (101 ms, three of them 101.1 ms): nothing trimmed below
  // 20 values, mean (5 * 101 + 3 * 101.1) / 8 = 101.0375 ms.
  ASSERT_TRUE(result_.loadedRtt && result_.rpm);
  EXPECT_NEAR(*result_.loadedRtt, 101'037.5, 1e-6);
  EXPECT_NEAR(*result_.rpm, 60000 / 101.0375, 1e-6);
  EXPECT_EQ(ExitStatusOf(result_), kExitIntact);
}

TEST_F(LoadRun, ALateAnswerCountsForThePhaseItWasSentIn) {
  LoadRecorder recorder;
  recorder.Begin(LoadPhaseKind::kIdle, 0, 0);
  recorder.Sent(0, 0);
  recorder.Sent(1, 100 * kMs);
  recorder.End(0.2, {}, "");
  recorder.Begin(LoadPhaseKind::kDownload, 2, 0.2);
  recorder.Answered({1, 100 * kMs, 150 * kMs});  // sent in idle, answered in download
  recorder.Answered({0, 0, 300 * kMs});
  recorder.Sent(2, 200 * kMs);
  recorder.End(0.4, PhaseLoad{1, 0, 1000, 0, 0, {}, 0.2}, "");
  UdpTally tally;
  tally.sent = 3;
  tally.answered = 2;
  const LoadResult r = recorder.Finish(LoadResult{}, tally);
  ASSERT_EQ(r.phases.size(), 2u);
  EXPECT_EQ(r.phases[0].sent, 2u);
  EXPECT_EQ(r.phases[0].answered, 2u);
  EXPECT_EQ(r.phases[1].sent, 1u);
  EXPECT_EQ(r.phases[1].answered, 0u);
  EXPECT_EQ(r.phases[1].Lost(), 1u);
  EXPECT_FALSE(r.rise.has_value()) << "no round trip came back in the loaded phase";
  EXPECT_EQ(r.grade, nullptr);
}

TEST_F(LoadRun, WhatWasSentBeforeTheLoadWasUpIsLeftOut) {
  // A download phase from 1 s to 3 s whose connections took until 2.5 s: of its datagrams,
  // one every 100 ms, those sent before 2.5 s saw an idle path (1 ms) and do not count.
  LoadRecorder recorder;
  recorder.Begin(LoadPhaseKind::kIdle, 0, 0);
  recorder.Sent(0, 0);
  recorder.Answered({0, 0, 1 * kMs});
  recorder.End(1, {}, "");
  recorder.Begin(LoadPhaseKind::kDownload, 1, 1);
  for (std::uint64_t k = 0; k < 20; ++k) {
    const std::uint64_t sent = 1000 * kMs + k * 100 * kMs;
    recorder.Sent(1 + k, sent);
    if (k == 19) continue;  // lost, and counted as lost: it went out under load
    recorder.Answered({1 + k, sent, sent >= 2500 * kMs ? 50 * kMs : 1 * kMs});
  }
  recorder.End(3, PhaseLoad{8, 0, 1'000'000, 0, 0, {}, 0.5}, "");
  UdpTally tally;
  tally.sent = 21;
  tally.answered = 20;
  const LoadResult r = recorder.Finish(base_, tally);
  const LoadPhaseResult& download = r.phases[1];
  EXPECT_DOUBLE_EQ(download.loadStart, 2.5);
  EXPECT_EQ(download.sent, 5u);
  EXPECT_EQ(download.answered, 4u);
  EXPECT_EQ(download.Lost(), 1u);
  EXPECT_EQ(download.rtt->min, 50'000) << "no idle round trip among them";
  EXPECT_NE(SummaryText(r).find("  download: 2.000 s, load up after 1.500 s, 8 chargen"),
            std::string::npos)
      << SummaryText(r);
}

TEST_F(LoadRun, NoGradeAgainstAHostThatOnlyEchoesDatagrams) {
  LoadRecorder recorder;
  recorder.Begin(LoadPhaseKind::kIdle, 0, 0);
  recorder.Sent(0, 0);
  recorder.Answered({0, 0, kMs});
  recorder.End(1, {}, "");
  for (const auto kind : {LoadPhaseKind::kDownload, LoadPhaseKind::kUpDown}) {
    recorder.Begin(kind, 1, 1);
    PhaseLoad refused;
    refused.connections = 8;
    refused.failed = 8;
    recorder.End(1, refused, kind == LoadPhaseKind::kDownload ? "no chargen" : "no echo");
  }
  UdpTally tally;
  tally.sent = 1;
  tally.answered = 1;
  const LoadResult r = recorder.Finish(base_, tally);
  EXPECT_EQ(r.phases[1].status, PhaseStatus::kNoLoad);
  EXPECT_EQ(r.phases[2].status, PhaseStatus::kNoLoad);
  EXPECT_FALSE(r.rise.has_value());
  EXPECT_FALSE(r.rpm.has_value());
  EXPECT_EQ(ExitStatusOf(r), kExitIntact) << "what came back was intact";
  const std::string text = SummaryText(r);
  EXPECT_NE(text.find("  download: 0.000 s, no load: no chargen\n"), std::string::npos) << text;
  EXPECT_NE(text.find("No grade"), std::string::npos) << text;
  const std::string json = SummaryJson(r);
  EXPECT_NE(json.find(R"("name":"download","status":"no_load","note":"no chargen")"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("rise_us":null,"rise_phase":null,"grade":null)"), std::string::npos)
      << json;
}

// The server went away in the run: after the fixture's idle and loaded phases, a recovery phase
// none of whose datagrams came back. The download's rise, measured before, is no grade of a
// path that stopped answering.
TEST_F(LoadRun, NoRiseAndNoGradeWhenAPhaseGotNothingBack) {
  constexpr std::uint64_t kSecond = 1000 * kMs;
  ASSERT_TRUE(result_.grade != nullptr) << "the fixture's run has a grade";
  LoadRecorder recorder;
  std::uint64_t sequence = 0;
  for (const auto kind : {LoadPhaseKind::kIdle, LoadPhaseKind::kDownload}) {
    recorder.Begin(kind, sequence, static_cast<double>(sequence));
    recorder.Sent(sequence, sequence * kSecond);
    recorder.Answered({sequence, sequence * kSecond, (sequence + 1) * 50 * kMs});
    PhaseLoad busy;
    busy.connections = 8;
    busy.bytesDown = 1000;
    busy.seconds = 1;
    recorder.End(static_cast<double>(++sequence), busy, "");
  }
  recorder.Begin(LoadPhaseKind::kRecovery, sequence, 2);
  recorder.Sent(sequence, sequence * kSecond);
  recorder.End(3, {}, "");
  UdpTally tally;
  tally.sent = 3;
  tally.answered = 2;
  const LoadResult r = recorder.Finish(base_, tally);
  ASSERT_EQ(r.phases.size(), 3u);
  EXPECT_EQ(r.phases[1].answered, 1u);
  EXPECT_FALSE(r.rise.has_value());
  EXPECT_EQ(r.grade, nullptr);
  EXPECT_EQ(FailureOf(r, false), "nothing came back in the recovery phase");
  EXPECT_NE(SummaryText(r).find("No grade"), std::string::npos) << SummaryText(r);
}

TEST_F(LoadRun, DamagedLoadOrDatagramsFailTheRun) {
  LoadResult damaged = result_;
  damaged.phases[1].load.damaged = 1;
  EXPECT_EQ(ExitStatusOf(damaged), kExitDamaged);
  LoadResult corrupted = result_;
  corrupted.tally.corrupted = 1;
  EXPECT_EQ(ExitStatusOf(corrupted), kExitDamaged);
  LoadResult silent = result_;
  silent.tally.answered = 0;
  EXPECT_EQ(ExitStatusOf(silent), kExitDamaged);
}

// The download's chargen streams checked against our block that were all whole RFC 864 lines:
// the wrong check (status 2, said in words), unless something else was damaged.
TEST_F(LoadRun, LinesWhereTheBlockWasAskedForAreAWrongCheck) {
  struct Case {
    const char* name;
    std::uint64_t damaged, linesNotBlock, corrupted;
    int status;
  } const cases[] = {
      {"every damaged stream was lines", 8, 8, 0, kExitUsage},
      {"one damaged stream was not", 8, 7, 0, kExitDamaged},
      {"lines, and a timed datagram damaged", 8, 8, 1, kExitDamaged},
  };
  for (const auto& c : cases) {
    LoadResult r = result_;
    ASSERT_EQ(r.phases[1].kind, LoadPhaseKind::kDownload);
    r.phases[1].load.damaged = c.damaged;
    r.phases[1].load.linesNotBlock = c.linesNotBlock;
    r.tally.corrupted = c.corrupted;
    EXPECT_EQ(ExitStatusOf(r), c.status) << c.name;
    const bool words = SummaryText(r).find("This server sends RFC 864 lines") != std::string::npos;
    EXPECT_EQ(words, c.status == kExitUsage) << c.name << "\n" << SummaryText(r);
    EXPECT_NE(SummaryJson(r).find(R"("lines_not_block":)" + std::to_string(c.linesNotBlock)),
              std::string::npos)
        << c.name;
  }
}

TEST_F(LoadRun, SummariesForPeopleAndScripts) {
  const std::string text = SummaryText(result_);
  for (const char* line : {
           "Latency under load to 127.0.0.1 port 7007, chargen port 7019: 8 connections, "
           "1.000 s phases, 10 timed 64-byte datagrams a second\n",
           "  idle: 1.000 s, no load\n",
           "  download: 1.000 s, 8 chargen readers, 50.00 MB/s down (not checked), 0 failed\n",
           "    sent 10, answered 8, lost 2\n",
           "  updown: 1.000 s, no load: no chargen service at port 7019\n",
           "  recovery: skipped, left out with --skip\n",
           "Largest rise under load: +100.",
           "(download), grade C\n",
           "Responsiveness: 594 round trips per minute (loaded round trip 101.037 ms)\n",
           "All that came back was intact.\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }

  LoadResult marked = result_;
  marked.dscp = 46;
  marked.loadDscp = 8;
  EXPECT_NE(SummaryText(marked).find("  marked: datagrams ef, load cs1\n"), std::string::npos);
  EXPECT_NE(SummaryJson(marked).find(R"("dscp":46,"load_dscp":8,)"), std::string::npos);

  const std::string json = SummaryJson(result_);
  EXPECT_EQ(json.find(R"({"mode":"load","host":"127.0.0.1","address":"127.0.0.1","port":7007,)"
                      R"("chargen_port":7019,"connections":8,"phase_seconds":1.000,)"
                      R"("rate":10.000,"size":64,"check":"none","dscp":null,"load_dscp":null,)"
                      R"("phases":[{"name":"idle",)"),
            0u)
      << json;
  EXPECT_EQ(json.find('\n'), json.size() - 1) << "one line";
  for (
      const char* member : {
          R"({"name":"download","status":"ran","note":"","start_s":1.000,"seconds":1.000,)"
          R"("load_start_s":1.000,)"
          R"("connections":8,"failed":0,"load_seconds":1.000,"bytes_down":50000000,)"
          R"("bytes_up":0,"mb_per_s_down":50.000,"mb_per_s_up":0.000,"damaged":0,)"
          R"("first_damage_offset":null,"sent":10,"answered":8,"lost":2,"rtt_us":{"min":101000.000,)",
          R"({"name":"recovery","status":"skipped","note":"left out with --skip"})",
          R"("rise_phase":"download","grade":"C","loaded_rtt_us":101037.500,"rpm":593.839,)"
          R"("refused":0,"elsewhere":null})",
          R"("jitter_us":)",
          R"("ipdv_us":{"median":)",
          R"("rise_median_us":)",
      }) {
    EXPECT_NE(json.find(member), std::string::npos) << member << "\nin:\n" << json;
  }
}

// A rise too small to show is "+0.0 ms", not "-0.0 ms" (round trips a few microseconds
// shorter under load than idle are seen against real servers); one connection is singular.
TEST_F(LoadRun, FiguresReadPlainlyAtTheirEdges) {
  struct Case {
    double rise;  // microseconds
    std::uint32_t connections;
    std::vector<const char*> lines;
  };
  const Case cases[] = {
      {-40,
       8,
       {"Largest rise under load: +0.0 ms (download)", "median -0.040, p90 +0.000\n",
        ": 8 connections, ", "8 chargen readers, "}},
      {-60,
       1,
       {"Largest rise under load: -0.1 ms (download)", "median -0.060, p90 +0.000\n",
        ": 1 connection, ", " 1 chargen reader, "}},
      {49, 1, {"Largest rise under load: +0.0 ms (download)", "median +0.049, p90 +0.000\n"}},
  };
  for (const auto& c : cases) {
    LoadResult r = result_;
    r.rise = c.rise;
    r.connections = c.connections;
    r.phases[1].riseMedian = c.rise;
    r.phases[1].riseP90 = -0.4;
    r.phases[1].load.connections = c.connections;
    const std::string text = SummaryText(r);
    for (const char* line : c.lines) {
      EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
    }
    EXPECT_EQ(text.find("-0.0 "), std::string::npos) << text;
  }
}

TEST_F(LoadRun, LiveFiguresAreTheDatagramsOfTheIntervalInTheirPhase) {
  // Two snapshots of a run: 40 sent and 38 answered at the start of the interval, 90 and 87
  // at its end, with the interval's own round trips and the phase running at its end.
  LoadResult start = base_;
  start.interval = true;
  start.tally.sent = 40;
  start.tally.answered = 38;
  LoadResult end = start;
  end.tally.sent = 90;
  end.tally.answered = 87;
  end.seconds = 1;
  LoadPhaseResult phase;
  phase.kind = LoadPhaseKind::kUpDown;
  phase.rtt = RttSummary{1000, 80'000, 100'000, 120'000, 130'000};
  end.phases = {phase};
  const LoadResult figures = IntervalOf(end, start);
  EXPECT_EQ(figures.tally.sent, 50u);
  EXPECT_EQ(figures.tally.answered, 49u);
  EXPECT_EQ(SummaryJson(figures),
            R"({"mode":"load","host":"127.0.0.1","address":"127.0.0.1","port":7007,)"
            R"("seconds":1.000,"phase":"updown","sent":50,"answered":49,"lost":1,)"
            R"("rtt_us":{"min":1000.000,"median":80000.000,"p90":100000.000,"p99":120000.000,)"
            R"("max":130000.000}})"
            "\n");
  EXPECT_EQ(SummaryText(figures),
            "Latency under load to 127.0.0.1 port 7007\n"
            "  updown\n"
            "  sent 50, answered 49, lost 1\n"
            "  round trip in ms: min 1.000, median 80.000, p90 100.000, p99 120.000, max "
            "130.000\n");
}

}  // namespace
}  // namespace orvane::probe
