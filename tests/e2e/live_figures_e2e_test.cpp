// SPDX-License-Identifier: BSD-2-Clause
// orvane-probe --interval against the real server on loopback, in every mode: the figures of
// each interval arrive while the run goes on, as plain lines or as JSON lines, and add up to
// the summary; with -t 0 a run goes on until it is stopped.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/json_members.h"
#include "tests/e2e/serving_test.h"
#include "tests/support/harness.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

// A line of standard output and when it arrived, in seconds since the probe started.
struct Line {
  std::string text;
  double at;
};

// Reads the probe's standard output as it comes, line by line, noting when each arrived.
class LineReader {
 public:
  LineReader(ServerProcess& probe, Clock::time_point started) : probe_(probe), started_(started) {}

  // Lines until the output ends, `enough` have come or the deadline passes.
  std::vector<Line> Read(Deadline deadline, std::size_t enough = SIZE_MAX) {
    std::vector<Line> lines;
    while (lines.size() < enough) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        lines.push_back({pending_.substr(0, end), at_});
        pending_.erase(0, end + 1);
        continue;
      }
      const std::string piece = probe_.ReadStdoutOnce(deadline);
      if (piece.empty()) break;
      at_ = std::chrono::duration<double>(Clock::now() - started_).count();
      pending_ += piece;
    }
    return lines;
  }

 private:
  ServerProcess& probe_;
  Clock::time_point started_;
  std::string pending_;
  double at_ = 0;
};

bool IsEvent(const std::string& line, const std::string& event) {
  return line.rfind(R"({"event":")" + event + "\",", 0) == 0 && line.back() == '}';
}

std::string Describe(const std::vector<Line>& lines) {
  std::string text;
  for (const Line& l : lines) text += std::to_string(l.at) + "  " + l.text + "\n";
  return text;
}

struct ModeCase {
  const char* mode;
  std::vector<std::string> args;
  bool chargenPort;
  // A count that the intervals share out among themselves, and the whole run's.
  const char* counted;
  // What makes the run last about 2 s.
  std::vector<std::string> length = {"-t", "2"};
};

// The sweep has no time of its own: on loopback it tries 1501 bytes four times in vain,
// each time twice for a quarter of a second.
const ModeCase kModes[] = {
    {"udp", {"-w", "4"}, false, "answered"},
    {"echo", {"-c", "2"}, false, "bytes_verified"},
    {"chargen", {"--verify"}, true, "bytes"},
    {"connect", {}, false, "connections"},
    {"sweep", {"--tries", "2"}, false, "sent", {"--wait", "0.25"}},
};

class LiveFigures : public ServingTest {
 protected:
  // Starts the probe with `extra` after the mode's own arguments.
  std::unique_ptr<ServerProcess> StartProbe(const ModeCase& m,
                                            const std::vector<std::string>& extra) {
    ServerOptions options;
    options.program = ORVANE_PROBE_BINARY;
    options.args = {m.mode};
    options.args.insert(options.args.end(), m.args.begin(), m.args.end());
    if (extra.empty() || extra.front() != "-t") {
      options.args.insert(options.args.end(), m.length.begin(), m.length.end());
    }
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.args.insert(
        options.args.end(),
        {"-p", std::to_string(m.chargenPort ? chargenPort() : echoPort()), "127.0.0.1"});
    return std::make_unique<ServerProcess>(options);
  }
};

// The run lasts 2 s with an interval of 0.5 s: four interval lines, the first due 1.5 s
// before the last. Lines that only came at the end would all arrive together; a line that
// arrives more than 0.8 s before the summary can only have been written while the run went on
// (a loaded machine may delay a line, but not by most of a second).
constexpr double kEarly = 0.8;

TEST_F(LiveFigures, JsonLinesArriveAsTheRunGoesOnAndAddUp) {
  for (const ModeCase& m : kModes) {
    SCOPED_TRACE(m.mode);
    const auto started = Clock::now();
    const auto probe = StartProbe(m, {"--interval", "0.5", "--json"});
    ASSERT_TRUE(probe->Started()) << probe->error();
    const std::vector<Line> lines = LineReader(*probe, started).Read(In(20s));
    EXPECT_EQ(DescribeWaitStatus(probe->WaitForExit(In(10s))), ExitedWith(0));
    ASSERT_GE(lines.size(), 6u) << Describe(lines);

    EXPECT_TRUE(IsEvent(lines.front().text, "start")) << Describe(lines);
    EXPECT_NE(lines.front().text.find(std::string(R"("mode":")") + m.mode + "\""),
              std::string::npos);
    EXPECT_EQ(JsonNumber(lines.front().text, "interval"), 0.5);
    if (m.length.front() == "-t") {
      EXPECT_EQ(JsonNumber(lines.front().text, "seconds"), 2);
    }
    const Line& end = lines.back();
    ASSERT_TRUE(IsEvent(end.text, "end")) << Describe(lines);

    double to = 0;
    double counted = 0;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      const std::string& l = lines[i].text;
      ASSERT_TRUE(IsEvent(l, "interval")) << l;
      EXPECT_EQ(JsonNumber(l, "from"), to) << "intervals follow each other";
      to = JsonNumber(l, "to").value_or(-1);
      // The last may be a sliver: what came after the last whole interval.
      EXPECT_GE(to, JsonNumber(l, "from").value_or(0));
      EXPECT_NEAR(JsonNumber(l, "seconds").value_or(0), to - JsonNumber(l, "from").value_or(0),
                  0.0011);
      counted += JsonNumber(l, m.counted).value_or(0);
    }
    EXPECT_GE(lines.size() - 2, 4u) << "an interval line for each half second";
    EXPECT_GT(counted, 0);
    EXPECT_EQ(counted, JsonNumber(end.text, m.counted)) << "the intervals add up to the whole run";
    EXPECT_LT(lines[1].at, end.at - kEarly) << Describe(lines);
  }
}

TEST_F(LiveFigures, PlainLinesArriveAsTheRunGoesOn) {
  // "   0.000-   0.500 s  " and the summary's figures.
  const std::regex interval(R"( *\d+\.\d{3}- *\d+\.\d{3} s  \S.*)");
  for (const ModeCase& m : kModes) {
    SCOPED_TRACE(m.mode);
    const auto started = Clock::now();
    const auto probe = StartProbe(m, {"-i", "0.5"});
    ASSERT_TRUE(probe->Started()) << probe->error();
    const std::vector<Line> lines = LineReader(*probe, started).Read(In(20s));
    EXPECT_EQ(DescribeWaitStatus(probe->WaitForExit(In(10s))), ExitedWith(0));
    std::size_t intervals = 0;
    while (intervals < lines.size() && std::regex_match(lines[intervals].text, interval)) {
      ++intervals;
    }
    EXPECT_GE(intervals, 4u) << Describe(lines);
    ASSERT_GT(lines.size(), intervals + 1) << "the summary follows: " << Describe(lines);
    EXPECT_EQ(lines.back().text, m.length.front() == "-t"
                                     ? "All that came back was intact."
                                     : "Largest datagram that came back: 1500 bytes with DF, "
                                       "1500 without.");
    EXPECT_LT(lines[0].at, lines.back().at - kEarly) << Describe(lines);
    for (std::size_t i = 0; i < intervals; ++i) {
      EXPECT_EQ(lines[i].text.find('\r'), std::string::npos) << "no progress line mixed in";
    }
  }
}

TEST_F(LiveFigures, WithoutATimeLimitARunGoesOnUntilStopped) {
  for (const ModeCase& m : kModes) {
    if (m.length.front() != "-t") continue;
    SCOPED_TRACE(m.mode);
    const auto started = Clock::now();
    const auto probe = StartProbe(m, {"-t", "0", "-i", "0.2", "--json"});
    ASSERT_TRUE(probe->Started()) << probe->error();
    // The start line and three intervals, then Ctrl+C; the end line follows.
    LineReader reader(*probe, started);
    const std::vector<Line> lines = reader.Read(In(20s), 4);
    ASSERT_EQ(lines.size(), 4u) << Describe(lines);
    EXPECT_TRUE(probe->Running()) << "ended by itself";
    ASSERT_TRUE(probe->Signal(SIGINT));
    const std::vector<Line> rest = reader.Read(In(20s));
    EXPECT_EQ(DescribeWaitStatus(probe->WaitForExit(In(10s))), ExitedWith(0));
    ASSERT_FALSE(rest.empty());
    EXPECT_TRUE(IsEvent(rest.back().text, "end")) << Describe(rest);
    EXPECT_GE(JsonNumber(rest.back().text, "seconds").value_or(0), 0.6);
  }
}

}  // namespace
}  // namespace orvane::e2e
