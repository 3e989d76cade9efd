// SPDX-License-Identifier: BSD-2-Clause
// orvane-probe's figures agree with themselves, against the real server on loopback: small
// sends are measured, live figures carry their own interval's values, a sweep states no cause
// before it knows one, and a server whose listen queue is full is neither charged to the
// measured time nor passed over in silence.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/json_members.h"
#include "tests/e2e/probe_run.h"
#include "tests/e2e/serving_test.h"
#include "tests/support/harness.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

// The JSON lines of a run with --interval that are interval events.
std::vector<std::string> IntervalLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(R"({"event":"interval",)", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// The part of a JSON line from a member on: for members inside an object ("median" of
// "ipdv_us").
std::string From(const std::string& line, const std::string& key) {
  const auto at = line.find("\"" + key + "\":");
  return at == std::string::npos ? std::string() : line.substr(at);
}

class ProbeFiguresAgree : public ServingTest {
 protected:
  // Runs the probe with `words` and --json against the echo port; the run must end well.
  // Returns its interval lines.
  std::vector<std::string> Intervals(std::initializer_list<std::string> words, ProbeRun& run) {
    run = RunProbe(Args(words, echoPort(), "127.0.0.1"));
    EXPECT_EQ(run.Exit(), ExitedWith(0)) << run.Describe();
    return IntervalLines(run.out);
  }
};

// One-byte sends filled the window with tens of thousands of calls at once: the answers were
// not read, "verified 0 bytes ... Nothing came back.", and the interval lines came late and
// too few.
TEST_F(ProbeFiguresAgree, SmallSendsAreMeasured) {
  const ProbeRun run = RunProbe(Args({"echo", "-s", "1", "-t", "0.3"}, echoPort(), "127.0.0.1"));
  ASSERT_EQ(run.Exit(), ExitedWith(0)) << run.Describe();
  EXPECT_GT(run.Number("bytes_verified").value_or(0), 0) << run.out;

  ProbeRun live;
  const std::vector<std::string> lines =
      Intervals({"echo", "-s", "1", "-t", "1", "-i", "0.1"}, live);
  // Ten are due; a busy machine may merge a few, but not most of them.
  EXPECT_GE(lines.size(), 6u) << live.out;
  // Before, no interval verified a byte. A tenth of a second in which a slow machine (a
  // sanitized build on shared cores) kept the server from echoing may verify none; most may not.
  std::size_t verifying = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (JsonNumber(lines[i], "bytes_verified").value_or(0) > 0) ++verifying;
  }
  EXPECT_GE(2 * verifying, lines.size() - 1) << live.out;
}

// The interval lines printed jitter_us 0 and ipdv_us null; only the end line had figures.
TEST_F(ProbeFiguresAgree, IntervalsCarryTheirOwnDelayVariation) {
  ProbeRun run;
  const std::vector<std::string> lines =
      Intervals({"udp", "-w", "4", "-t", "1", "-i", "0.25"}, run);
  ASSERT_GE(lines.size(), 3u) << run.out;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    ASSERT_GT(JsonNumber(lines[i], "answered").value_or(0), 100);
    EXPECT_GT(JsonNumber(lines[i], "jitter_us").value_or(0), 0);
    const std::string ipdv = From(lines[i], "ipdv_us");
    EXPECT_TRUE(JsonNumber(ipdv, "median").has_value());
    EXPECT_TRUE(JsonNumber(ipdv, "p99").has_value());
  }
}

// The sweep's interval lines named a cause from a search not yet done: "every size up to 2000
// bytes came back" when only 16 had, the server's limit before 1501 was tried.
TEST_F(ProbeFiguresAgree, ASweepNamesNoCauseBeforeItKnowsIt) {
  ProbeRun run;
  const std::vector<std::string> lines =
      Intervals({"sweep", "-s", "2000", "--tries", "1", "--wait", "0.1", "-i", "0.05"}, run);
  ASSERT_GE(lines.size(), 3u) << run.out;
  std::size_t undecided = 0;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    if (line.find(R"("cause":null)") != std::string::npos) {
      ++undecided;
    } else if (line.find(R"("cause":"none")") != std::string::npos) {
      EXPECT_EQ(JsonNumber(line, "df_largest"), 2000);
    } else {
      EXPECT_NE(line.find(R"("cause":"server_limit")"), std::string::npos);
      EXPECT_EQ(JsonNumber(line, "df_largest"), 1500);
      EXPECT_EQ(JsonNumber(line, "df_smallest_unanswered"), 1501);
    }
  }
  EXPECT_GT(undecided, 0u) << "the first lines come before the search has ended";
  const std::string end = run.out.substr(run.out.rfind(R"({"event":"end")"));
  EXPECT_NE(end.find(R"("cause":"server_limit")"), std::string::npos) << end;
}

// The server stopped (SIGSTOP) with its listen queue full: SYNs to it are dropped without a
// word, as on a path that loses them. Connections queued before stay open until the test
// ends; the server goes on again whatever the test's outcome.
class ProbeAgainstAFullListenQueue : public ServingTest {
 protected:
  void SetUp() override {
    ServingTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(server().Signal(SIGSTOP));
    stopped_ = true;
    // The queue of 5 holds 6 connections; two more make sure it is full.
    for (int i = 0; i < 8; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      fillers_.emplace_back(fd);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(echoPort());
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    std::this_thread::sleep_for(100ms);  // for the handshakes the queue takes
  }
  void TearDown() override { Resume(); }

  void Resume() {
    if (stopped_) (void)server().Signal(SIGCONT);
    stopped_ = false;
  }

 private:
  bool stopped_ = false;
  std::vector<UniqueFd> fillers_;
};

// The cycles under way when the time was up were dropped uncounted: "failed 0" and nothing on
// standard error.
TEST_F(ProbeAgainstAFullListenQueue, ConnectCountsTheAttemptsThatGotNoAnswer) {
  const ProbeRun run = RunProbe(Args({"connect", "-t", "0.3"}, echoPort(), "127.0.0.1"));
  EXPECT_EQ(run.Exit(), ExitedWith(1)) << run.Describe();
  EXPECT_EQ(run.Number("connections"), 0) << run.out;
  EXPECT_EQ(run.Number("failed"), 1) << run.out;
  EXPECT_NE(run.err.find("connect: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("ETIMEDOUT"), std::string::npos) << run.err;
}

// The probe's connection waits for the kernel to send its SYN again (a second on): that wait
// is reported apart, with the retry, and is no part of the measured time.
TEST_F(ProbeAgainstAFullListenQueue, AConnectionThatNeededARetryIsReportedApart) {
  ServerOptions options;
  options.program = ORVANE_PROBE_BINARY;
  options.args = Args({"echo", "-c", "1", "-t", "0.5"}, echoPort(), "127.0.0.1");
  ServerProcess probe(options);
  ASSERT_TRUE(probe.Started()) << probe.error();
  std::this_thread::sleep_for(300ms);  // its first SYN is lost by now
  Resume();
  ProbeRun run;
  run.status = probe.WaitForExit(In(20s));
  probe.ReadRemainingOutput(In(2s));
  run.out = probe.Stdout();
  run.err = probe.Stderr();
  ASSERT_EQ(run.Exit(), ExitedWith(0)) << run.Describe();
  EXPECT_EQ(run.Number("connect_retried"), 1) << run.out;
  EXPECT_GE(run.Number("connect_seconds").value_or(0), 0.3) << run.out;
  EXPECT_EQ(run.Number("seconds"), 0.5) << "the clock starts once the connections are up";
  EXPECT_GT(run.Number("bytes_verified").value_or(0), 0) << run.out;
}

}  // namespace
}  // namespace orvane::e2e
