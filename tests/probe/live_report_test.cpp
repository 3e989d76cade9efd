// SPDX-License-Identifier: BSD-2-Clause
// Live figures: the figures of an interval from the whole run's at its two ends, the lines
// that carry them, and the timing of the intervals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "probe/report/live_report.h"

namespace orvane::probe {
namespace {

const Target kLoopback{"127.0.0.1", "127.0.0.1", 7007};

TEST(IntervalFigures, CountsSubtractAndAFirstOffsetBelongsToItsInterval) {
  UdpResult udpStart;
  udpStart.tally = {100, 95, 1, 2, 3, 1, 2, 0};
  UdpResult udpEnd = udpStart;
  udpEnd.tally = {200, 190, 4, 2, 5, 0, 3, 1};
  udpEnd.rtt = RttSummary{1, 2, 3, 4, 5};
  const UdpResult udp = IntervalOf(udpEnd, udpStart);
  EXPECT_EQ(udp.tally.sent, 100u);
  EXPECT_EQ(udp.tally.answered, 95u);
  EXPECT_EQ(udp.tally.duplicated, 3u);
  EXPECT_EQ(udp.tally.reordered, 0u);
  EXPECT_EQ(udp.tally.corrupted, 2u);
  EXPECT_EQ(udp.tally.damagedOnly, 0u) << "a damaged one answered intact since";
  EXPECT_EQ(udp.tally.strays, 1u);
  EXPECT_EQ(udp.tally.tooLate, 1u);
  EXPECT_EQ(udp.tally.Lost(), 4u);
  EXPECT_EQ(udp.rtt->max, 5) << "round trips are the interval's own, as passed";

  // Answers to datagrams of the interval before can outnumber this interval's sends.
  udpStart.tally = {100, 90, 0, 0, 0};
  udpEnd.tally = {110, 110, 0, 0, 0};
  EXPECT_EQ(IntervalOf(udpEnd, udpStart).tally.Lost(), 0u);

  EchoResult echoStart;
  echoStart.bytesSent = 1000;
  echoStart.bytesVerified = 900;
  echoStart.failed = 1;
  EchoResult echoEnd = echoStart;
  echoEnd.bytesSent = 5000;
  echoEnd.bytesVerified = 4000;
  echoEnd.mismatches = 1;
  echoEnd.firstMismatch = 4444;
  const EchoResult echo = IntervalOf(echoEnd, echoStart);
  EXPECT_EQ(echo.bytesSent, 4000u);
  EXPECT_EQ(echo.bytesVerified, 3100u);
  EXPECT_EQ(echo.mismatches, 1u);
  EXPECT_EQ(echo.firstMismatch, std::optional<std::uint64_t>(4444));
  EXPECT_EQ(echo.failed, 0u);
  // The next interval found it before: no first offset of its own.
  EXPECT_FALSE(IntervalOf(echoEnd, echoEnd).firstMismatch.has_value());
  // The connections were made before the clock started: no interval took their time.
  echoEnd.connectSeconds = 1.2;
  echoEnd.connectRetried = 1;
  EXPECT_FALSE(IntervalOf(echoEnd, echoStart).connectSeconds.has_value());
  EXPECT_EQ(IntervalOf(echoEnd, echoStart).connectRetried, 0u);
  EXPECT_EQ(SummaryText(IntervalOf(echoEnd, echoStart)).find("connections made"),
            std::string::npos);

  ChargenResult chargenEnd;
  chargenEnd.bytes = 300;
  chargenEnd.corrupted = 2;
  chargenEnd.firstCorrupt = 7;
  chargenEnd.failed = 3;
  ChargenResult chargenStart;
  chargenStart.bytes = 100;
  chargenStart.corrupted = 1;
  chargenStart.firstCorrupt = 7;
  const ChargenResult chargen = IntervalOf(chargenEnd, chargenStart);
  EXPECT_EQ(chargen.bytes, 200u);
  EXPECT_EQ(chargen.corrupted, 1u);
  EXPECT_FALSE(chargen.firstCorrupt.has_value());
  EXPECT_EQ(chargen.failed, 3u);
  // What came before the clock started belongs to the first interval alone.
  chargenEnd.bytesBeforeStart = 40;
  EXPECT_EQ(IntervalOf(chargenEnd, ChargenResult{}).bytesBeforeStart, 40u);
  EXPECT_EQ(IntervalOf(chargenEnd, chargenEnd).bytesBeforeStart, 0u);

  ConnectResult connectEnd;
  connectEnd.completed = 50;
  connectEnd.mismatches = 1;
  connectEnd.failed = 2;
  ConnectResult connectStart;
  connectStart.completed = 20;
  const ConnectResult connect = IntervalOf(connectEnd, connectStart);
  EXPECT_EQ(connect.completed, 30u);
  EXPECT_EQ(connect.mismatches, 1u);
  EXPECT_EQ(connect.failed, 2u);
}

TEST(LiveLines, TextAndJsonLinesCarryTheSummary) {
  EXPECT_EQ(IntervalText(1, 2.5,
                         "TCP connect to x: heading\n"
                         "  10 connections, 4 per second\n"
                         "  mismatches 0, failed 1\n"
                         "All that came back was intact.\n"),
            "   1.000-   2.500 s  10 connections, 4 per second; mismatches 0, failed 1\n");
  EXPECT_EQ(IntervalJson(0, 0.25, "{\"mode\":\"udp\",\"sent\":3}\n"),
            R"({"event":"interval","from":0.000,"to":0.250,"mode":"udp","sent":3})"
            "\n");
  EXPECT_EQ(EndJson("{\"mode\":\"udp\",\"sent\":3}\n"), R"({"event":"end","mode":"udp","sent":3})"
                                                        "\n");

  ProbeOptions options;
  options.host = "127.0.0.1";
  options.interval = 0.5;
  options.seconds = 0;
  options.size = 1400;
  options.window = 32;
  EXPECT_EQ(StartJson(options, kLoopback),
            R"({"event":"start","mode":"udp","host":"127.0.0.1","address":"127.0.0.1",)"
            R"("port":7007,"interval":0.500,"seconds":0.000,"size":1400,"window":32,)"
            R"("rate":0.000,"count":0,"wait":1.000})"
            "\n");
  options.mode = ProbeMode::kChargen;
  options.check = ChargenCheck::kLines;
  options.connections = 4;
  EXPECT_EQ(StartJson(options, kLoopback),
            R"({"event":"start","mode":"chargen","host":"127.0.0.1","address":"127.0.0.1",)"
            R"("port":7007,"interval":0.500,"seconds":0.000,"connections":4,"check":"lines"})"
            "\n");
}

// What a LiveOutput writes, read back from memory.
class Written {
 public:
  Written() : file_(open_memstream(&text_, &length_)) {}
  ~Written() {
    std::fclose(file_);
    std::free(text_);
  }
  std::FILE* get() { return file_; }
  std::string Text() {
    std::fflush(file_);
    return std::string(text_, length_);
  }

 private:
  char* text_ = nullptr;
  std::size_t length_ = 0;
  std::FILE* file_;
};

TEST(LiveOutput, IntervalsFollowEachOtherOnTheirGridAndAddUp) {
  ProbeOptions options;
  options.mode = ProbeMode::kConnect;
  options.interval = 1;
  options.json = true;
  Written out;
  const LiveOutput live(options, out.get());
  IntervalFigures<ConnectResult> intervals(live);
  ConnectResult whole;
  whole.target = kLoopback;
  constexpr std::uint64_t kS = 1'000'000'000;

  EXPECT_EQ(intervals.NextDue(), kS);
  EXPECT_FALSE(intervals.Due(kS - 1));
  whole.completed = 10;
  intervals.Report(kS, whole);
  // A late wake-up: the interval ends when it was seen, the next one back on the grid.
  whole.completed = 25;
  EXPECT_TRUE(intervals.Due(2'300'000'000));
  intervals.Report(2'300'000'000, whole);
  EXPECT_EQ(intervals.NextDue(), 3 * kS);
  whole.completed = 26;
  intervals.Finish(2'400'000'000, whole);
  intervals.Finish(2'400'000'000, whole);  // nothing more to report
  live.End(whole);

  const std::string text = out.Text();
  const char* expected[] = {
      R"({"event":"interval","from":0.000,"to":1.000,"mode":"connect",)",
      R"("seconds":1.000,"connections":10,"per_second":10.000,)",
      R"({"event":"interval","from":1.000,"to":2.300,)",
      R"("seconds":1.300,"connections":15,)",
      R"({"event":"interval","from":2.300,"to":2.400,)",
      R"("seconds":0.100,"connections":1,)",
      R"({"event":"end","mode":"connect",)",
      R"("connections":26,)",
  };
  std::size_t at = 0;
  for (const char* piece : expected) {
    const std::size_t found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << "\nin\n" << text;
    at = found;
  }
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

TEST(LiveOutput, WithoutAnIntervalTheSummaryIsAsBefore) {
  ProbeOptions options;
  options.mode = ProbeMode::kConnect;
  options.json = true;
  Written out;
  const LiveOutput live(options, out.get());
  EXPECT_FALSE(live.on());
  IntervalFigures<ConnectResult> intervals(live);
  EXPECT_EQ(intervals.NextDue(), UINT64_MAX);
  ConnectResult whole;
  live.Start(kLoopback);
  intervals.Finish(5'000'000'000, whole);
  live.End(whole);
  EXPECT_EQ(out.Text(), SummaryJson(whole)) << "one object, no events";
}

}  // namespace
}  // namespace orvane::probe
