// SPDX-License-Identifier: BSD-2-Clause
// orvane-probe, the real binary, against the real server on loopback, against nothing at all,
// and against a server that drops, duplicates, reorders and damages on purpose (IPv4 and IPv6):
// each fault is seen, counted, and gives the exit status it should.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/json_members.h"
#include "tests/e2e/probe_run.h"
#include "tests/e2e/serving_test.h"
#include "tests/support/faulty_server.h"
#include "tests/support/harness.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

// Expects a JSON summary alone on standard output: one object, one line.
void ExpectJsonAlone(const ProbeRun& run) {
  EXPECT_EQ(run.out.find('{'), 0u) << run.Describe();
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.Describe();
  EXPECT_EQ(run.out[run.out.size() - 2], '}') << run.Describe();
}

// ---------------------------------------------------------------------------------------------
// Against the real server

class ProbeAgainstOrvane : public ServingTest {};

TEST_F(ProbeAgainstOrvane, MatchesAndTimesEveryDatagram) {
  const ProbeRun run = RunProbe(Args({"udp", "-n", "1000", "-w", "8"}, echoPort(), "127.0.0.1"));
  ASSERT_EQ(run.Exit(), ExitedWith(0)) << run.Describe();
  ExpectJsonAlone(run);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.Text("mode"), "udp");
  EXPECT_EQ(run.Number("port"), echoPort());
  EXPECT_EQ(run.Number("size"), 64);
  EXPECT_EQ(run.Number("sent"), 1000);
  EXPECT_EQ(run.Number("answered"), 1000);
  for (const char* none : {"lost", "duplicated", "reordered", "corrupted"}) {
    EXPECT_EQ(run.Number(none), 0) << none;
  }
  const auto min = run.Number("min");
  const auto median = run.Number("median");
  const auto p90 = run.Number("p90");
  const auto p99 = run.Number("p99");
  const auto max = run.Number("max");
  ASSERT_TRUE(min && median && p90 && p99 && max) << run.out;
  EXPECT_GT(*min, 0);
  EXPECT_LE(*min, *median);
  EXPECT_LE(*median, *p90);
  EXPECT_LE(*p90, *p99);
  EXPECT_LE(*p99, *max);
  EXPECT_GT(run.Number("per_second").value_or(0), 0);
}

TEST_F(ProbeAgainstOrvane, DatagramsTheServerRefusesAreLostAndNothingCameBack) {
  // The server discards datagrams longer than 1500 bytes.
  const ProbeRun run = RunProbe(
      Args({"udp", "-s", "1501", "-n", "5", "-w", "5", "--wait", "0.3"}, echoPort(), "127.0.0.1"));
  ASSERT_EQ(run.Exit(), ExitedWith(1)) << run.Describe();
  EXPECT_EQ(run.Number("sent"), 5);
  EXPECT_EQ(run.Number("answered"), 0);
  EXPECT_EQ(run.Number("lost"), 5);
  EXPECT_FALSE(run.Number("median").has_value()) << "round trips of nothing";
}

TEST_F(ProbeAgainstOrvane, VerifiesEchoStreams) {
  const ProbeRun run = RunProbe(Args({"echo", "-c", "4", "-t", "0.5"}, echoPort(), "127.0.0.1"));
  ASSERT_EQ(run.Exit(), ExitedWith(0)) << run.Describe();
  ExpectJsonAlone(run);
  EXPECT_EQ(run.Number("connections"), 4);
  EXPECT_GT(run.Number("bytes_verified").value_or(0), 0);
  EXPECT_GE(run.Number("bytes_sent"), run.Number("bytes_verified"));
  EXPECT_EQ(run.Number("mismatches"), 0);
  EXPECT_EQ(run.Number("failed"), 0);
  EXPECT_FALSE(run.Number("first_mismatch_offset").has_value());
  EXPECT_NEAR(run.Number("seconds").value_or(0), 0.5, 0.1);
}

TEST_F(ProbeAgainstOrvane, VerifiesTheChargenBlock) {
  const ProbeRun run =
      RunProbe(Args({"chargen", "--verify", "-c", "2", "-t", "0.5"}, chargenPort(), "127.0.0.1"));
  ASSERT_EQ(run.Exit(), ExitedWith(0)) << run.Describe();
  EXPECT_EQ(run.Text("check"), "block");
  EXPECT_GT(run.Number("bytes").value_or(0), 0);
  EXPECT_EQ(run.Number("corrupted"), 0);
  EXPECT_EQ(run.Number("failed"), 0);
}

TEST_F(ProbeAgainstOrvane, OurChargenIsNotRfc864Lines) {
  // The block has no line end where the first line must have its CR.
  const ProbeRun run =
      RunProbe(Args({"chargen", "--lines", "-t", "0.3"}, chargenPort(), "127.0.0.1"));
  ASSERT_EQ(run.Exit(), ExitedWith(1)) << run.Describe();
  EXPECT_EQ(run.Number("corrupted"), 1);
  EXPECT_EQ(run.Number("first_corrupt_offset"), 72);
  EXPECT_EQ(run.Number("bytes"), 72) << "the first line came, intact up to its end";
}

TEST_F(ProbeAgainstOrvane, CountsConnections) {
  const ProbeRun run = RunProbe(Args({"connect", "-c", "2", "-t", "0.5"}, echoPort(), "127.0.0.1"));
  ASSERT_EQ(run.Exit(), ExitedWith(0)) << run.Describe();
  EXPECT_GT(run.Number("connections").value_or(0), 0);
  EXPECT_GT(run.Number("per_second").value_or(0), 0);
  EXPECT_EQ(run.Number("mismatches"), 0);
  EXPECT_EQ(run.Number("failed"), 0);
}

TEST_F(ProbeAgainstOrvane, SummaryForPeopleAndNoProgressLineOffATerminal) {
  const ProbeRun run = RunProbe(
      {"udp", "-n", "100", "-w", "4", "-4", "-p", std::to_string(echoPort()), "localhost"});
  ASSERT_EQ(run.Exit(), ExitedWith(0)) << run.Describe();
  const std::string head = "UDP echo to localhost (127.0.0.1) port " + std::to_string(echoPort()) +
                           ": 64-byte datagrams, 4 in flight, ";
  EXPECT_EQ(run.out.rfind(head, 0), 0u) << run.out;
  EXPECT_NE(run.out.find("\n  sent 100, answered 100, lost 0, duplicated 0, reordered 0, "
                         "corrupted 0\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\n  round trip in microseconds: min "), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with("\nAll that came back was intact.\n")) << run.out;
  EXPECT_EQ(run.err, "") << "a progress line where no terminal shows it";
}

TEST_F(ProbeAgainstOrvane, ProgressLineOnceASecondOnATerminal) {
  ServerOptions terminal;
  terminal.terminal = Terminal::kForeground;
  terminal.stderrOnTerminal = true;
  const ProbeRun run =
      RunProbe({"udp", "-t", "1.3", "-p", std::to_string(echoPort()), "127.0.0.1"}, terminal);
  ASSERT_EQ(run.Exit(), ExitedWith(0)) << run.Describe();
  // One line after the first second, overwritten in place, then the summary below it.
  const auto progress = run.out.find("     1 s ");
  const auto summary = run.out.find("UDP echo to 127.0.0.1");
  ASSERT_NE(progress, std::string::npos) << run.out;
  ASSERT_NE(summary, std::string::npos) << run.out;
  EXPECT_LT(progress, summary);
  EXPECT_NE(run.out.find("  sent ", progress), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("     2 s "), std::string::npos) << run.out;
  const std::string between = run.out.substr(progress, summary - progress);
  EXPECT_NE(between.find('\r'), std::string::npos) << between;
}

// ---------------------------------------------------------------------------------------------
// Where nothing listens, or nothing can be reached

class ProbeAgainstNothing : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto ports = FreePorts(1);
    ASSERT_EQ(ports.size(), 1u);
    port_ = ports[0];
  }
  std::uint16_t port_ = 0;
};

TEST_F(ProbeAgainstNothing, RefusedConnectionsFailAndNothingComesBack) {
  const std::string refused =
      "connect: Socket error ECONNREFUSED: The connection attempt was forcefully refused";
  struct Case {
    std::vector<std::string> args;
    const char* failed;  // the member that counts the failures
  } const cases[] = {
      {Args({"echo", "-c", "2", "-t", "0.2"}, port_, "127.0.0.1"), "failed"},
      {Args({"chargen", "-t", "0.2"}, port_, "127.0.0.1"), "failed"},
      {Args({"connect", "-t", "0.2"}, port_, "127.0.0.1"), "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const ProbeRun run = RunProbe(c.args);
    ASSERT_EQ(run.Exit(), ExitedWith(1)) << run.Describe();
    ExpectJsonAlone(run);
    EXPECT_GE(run.Number(c.failed).value_or(0), 1);
    EXPECT_EQ(run.err.rfind(refused, 0), 0u) << run.err;
  }
}

// Loopback answers each of them with a port unreachable: refused, every one, not lost.
TEST_F(ProbeAgainstNothing, DatagramsToNowhereAreRefused) {
  const ProbeRun run =
      RunProbe(Args({"udp", "-n", "3", "-w", "3", "--wait", "0.3"}, port_, "127.0.0.1"));
  ASSERT_EQ(run.Exit(), ExitedWith(1)) << run.Describe();
  EXPECT_EQ(run.Number("sent"), 3);
  EXPECT_EQ(run.Number("refused"), 3) << run.Describe();
  EXPECT_EQ(run.Number("lost"), 0) << run.Describe();
  const ProbeRun text = RunProbe(
      {"udp", "-n", "3", "-w", "3", "--wait", "0.3", "-p", std::to_string(port_), "127.0.0.1"});
  EXPECT_NE(text.out.find("3 datagrams refused (ICMP port unreachable)"), std::string::npos)
      << text.Describe();
  EXPECT_NE(text.out.find("Nothing came back."), std::string::npos) << text.Describe();
}

TEST(ProbeCommandLineE2e, UsageErrorsAndUnresolvableHosts) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } const cases[] = {
      {{"udp"}, 2, "Missing host\n"},
      {{"udp", "-t", "x", "127.0.0.1"},
       2,
       "Bad time \"x\" (seconds, 0.001 to 1000000, or 0 for no limit)\n"},
      // No name service is asked: the address itself is of the other family.
      {{"udp", "-6", "127.0.0.1"}, 1, "getaddrinfo(127.0.0.1): "},
      {{"echo", "-4", "[::1]"}, 1, "getaddrinfo(::1): "},
      // A picture that cannot be written stops the run before it starts.
      {{"udp", "--plot", "/nonexistent/run.svg", "127.0.0.1"},
       2,
       "Cannot write /nonexistent/run.svg: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    const ProbeRun run = RunProbe(c.args);
    SCOPED_TRACE(run.Describe());
    EXPECT_EQ(run.Exit(), ExitedWith(c.status));
    EXPECT_EQ(run.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(run.out, "");
  }
  const ProbeRun help = RunProbe({"--help"});
  EXPECT_EQ(help.Exit(), ExitedWith(0));
  EXPECT_EQ(help.out.rfind("Orvane probe v", 0), 0u) << help.out;
}

// ---------------------------------------------------------------------------------------------
// Against a server that gets things wrong on purpose

constexpr const char* kLoopbacks[] = {"127.0.0.1", "::1"};

// The host as the probe is given it: IPv6 in brackets, as users write it in URLs.
std::string HostArg(const std::string& address) {
  return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

TEST(ProbeAgainstFaults, EveryDatagramFaultIsCounted) {
  struct Case {
    const char* name;
    DatagramFault fault;
    int status;
    double answered, lost, duplicated, reordered, corrupted;
  } const cases[] = {
      // 200 datagrams; every tenth one is hit.
      {"none", DatagramFault::kNone, 0, 200, 0, 0, 0, 0},
      {"drop", DatagramFault::kDrop, 0, 180, 20, 0, 0, 0},
      {"duplicate", DatagramFault::kDuplicate, 0, 200, 0, 20, 0, 0},
      {"reorder", DatagramFault::kReorder, 0, 200, 0, 0, 20, 0},
      {"corrupt", DatagramFault::kCorrupt, 1, 180, 0, 0, 0, 20},
      {"truncate", DatagramFault::kTruncate, 1, 180, 0, 0, 0, 20},
  };
  for (const char* address : kLoopbacks) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " on " + address);
      FaultPlan plan;
      plan.datagram = c.fault;
      const FaultyServer server(address, plan);
      ASSERT_TRUE(server.Ready()) << server.error();
      // Paced, so that a datagram held back or lost never holds up the rest; a second for the
      // last answers, however busy the machine.
      const ProbeRun run = RunProbe(Args({"udp", "-r", "4000", "-n", "200", "--wait", "1"},
                                         server.udpPort(), HostArg(address)));
      EXPECT_EQ(run.Exit(), ExitedWith(c.status)) << run.Describe();
      EXPECT_EQ(run.Text("address"), address);
      EXPECT_EQ(run.Number("sent"), 200);
      EXPECT_EQ(run.Number("answered"), c.answered);
      EXPECT_EQ(run.Number("lost"), c.lost);
      EXPECT_EQ(run.Number("duplicated"), c.duplicated);
      EXPECT_EQ(run.Number("reordered"), c.reordered);
      EXPECT_EQ(run.Number("corrupted"), c.corrupted);
    }
  }
}

// A server bound to 127.0.0.5 that answers from 127.0.0.1, as a host with several addresses
// does when it answers from whichever the way back prefers: the answers are taken, counted apart
// and their address named, and the run is not called intact, since a connected client, a
// firewall or a NAT would have dropped them all.
TEST(ProbeAgainstFaults, AnswersFromAnotherAddressAreCountedAndNamed) {
  struct Case {
    const char* answerFrom;
    int status;
    double elsewhere;
  } const cases[] = {{"", 0, 0}, {"127.0.0.1", 1, 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("answering from ") + c.answerFrom);
    FaultPlan plan;
    plan.answerFrom = c.answerFrom;
    const FaultyServer server("127.0.0.5", plan);
    ASSERT_TRUE(server.Ready()) << server.error();
    const std::vector<std::string> words = {
        "udp", "-r", "1000", "-n", "50", "--wait", "1", "-p", std::to_string(server.udpPort())};
    std::vector<std::string> json = words;
    json.insert(json.end(), {"--json", "127.0.0.5"});
    const ProbeRun run = RunProbe(json);
    EXPECT_EQ(run.Exit(), ExitedWith(c.status)) << run.Describe();
    EXPECT_EQ(run.Number("answered"), 50) << run.Describe();
    EXPECT_EQ(run.Number("lost"), 0) << run.Describe();
    EXPECT_EQ(run.Number("corrupted"), 0) << run.Describe();
    if (c.elsewhere == 0) {
      EXPECT_NE(run.out.find(R"("elsewhere":null)"), std::string::npos) << run.Describe();
      continue;
    }
    const auto at = run.out.find(R"("elsewhere":{)");
    ASSERT_NE(at, std::string::npos) << run.Describe();
    const std::string elsewhere = run.out.substr(at);
    EXPECT_EQ(JsonNumber(elsewhere, "answers"), c.elsewhere) << run.Describe();
    EXPECT_NE(elsewhere.find(R"("address":"127.0.0.1")"), std::string::npos) << run.Describe();

    std::vector<std::string> plain = words;
    plain.emplace_back("127.0.0.5");
    const ProbeRun text = RunProbe(plain);
    EXPECT_NE(text.out.find("answers from 127.0.0.1 port "), std::string::npos) << text.Describe();
    EXPECT_NE(text.out.find("not the address asked (127.0.0.5 port " +
                            std::to_string(server.udpPort()) + "): 50 of 50"),
              std::string::npos)
        << text.Describe();
    EXPECT_NE(text.out.find("The server answered from another address"), std::string::npos)
        << text.Describe();
  }
}

// The load mode's timed datagrams, answered from 127.0.0.1 when sent to 127.0.0.5, likewise:
// taken, counted apart, named, and the run not called intact.
TEST(ProbeAgainstFaults, LoadTakesTimedAnswersFromAnotherAddressAndNamesIt) {
  FaultPlan plan;
  plan.answerFrom = "127.0.0.1";
  const FaultyServer server("127.0.0.5", plan);
  ASSERT_TRUE(server.Ready()) << server.error();
  const std::vector<std::string> words = {"load",
                                          "-t",
                                          "0.3",
                                          "--skip",
                                          "download",
                                          "--skip",
                                          "updown",
                                          "--skip",
                                          "recovery",
                                          "-p",
                                          std::to_string(server.udpPort())};
  std::vector<std::string> json = words;
  json.insert(json.end(), {"--json", "127.0.0.5"});
  const ProbeRun run = RunProbe(json);
  EXPECT_EQ(run.Exit(), ExitedWith(1)) << run.Describe();
  EXPECT_GT(run.Number("answered").value_or(0), 0) << run.Describe();
  EXPECT_EQ(run.Number("lost"), 0) << run.Describe();
  const auto at = run.out.find(R"("elsewhere":{)");
  ASSERT_NE(at, std::string::npos) << run.Describe();
  EXPECT_EQ(JsonNumber(run.out.substr(at), "answers"), run.Number("answered")) << run.Describe();
  std::vector<std::string> plain = words;
  plain.emplace_back("127.0.0.5");
  const ProbeRun text = RunProbe(plain);
  EXPECT_NE(text.out.find("  answers from 127.0.0.1 port "), std::string::npos) << text.Describe();
  EXPECT_NE(text.out.find("The server answered from another address"), std::string::npos)
      << text.Describe();
}

// A server that leaves every other datagram unanswered, one in flight: each of those holds up
// the next for the give-up time, and the summary says that this is why the answers per second
// are few. Paced, nothing waits, and nothing is said.
TEST(ProbeAgainstFaults, AWindowHeldUpByUnansweredDatagramsIsSaidToBe) {
  FaultPlan plan;
  plan.datagram = DatagramFault::kDrop;
  plan.every = 2;
  const FaultyServer server("127.0.0.1", plan);
  ASSERT_TRUE(server.Ready()) << server.error();
  const std::string port = std::to_string(server.udpPort());
  const std::string said = "10 of 20 were never answered; each kept its place in the window";
  const ProbeRun windowed =
      RunProbe({"udp", "-n", "20", "-w", "1", "--wait", "0.3", "-p", port, "127.0.0.1"});
  EXPECT_EQ(windowed.Exit(), ExitedWith(0)) << windowed.Describe();
  EXPECT_NE(windowed.out.find(said), std::string::npos) << windowed.Describe();
  const ProbeRun paced =
      RunProbe({"udp", "-n", "20", "-r", "100", "--wait", "0.3", "-p", port, "127.0.0.1"});
  EXPECT_EQ(paced.Exit(), ExitedWith(0)) << paced.Describe();
  EXPECT_EQ(paced.out.find("never answered"), std::string::npos) << paced.Describe();
}

TEST(ProbeAgainstFaults, EchoStreamFaultsAreFoundWhereTheyAre) {
  struct Case {
    const char* name;
    StreamFault fault;
    int status;
    double mismatches;
    std::optional<double> offset;
    double failed;
  } const cases[] = {
      {"none", StreamFault::kNone, 0, 0, std::nullopt, 0},
      {"byte changed", StreamFault::kCorrupt, 1, 1, 100'000, 0},
      {"byte left out", StreamFault::kDropByte, 1, 1, 100'000, 0},
      {"byte put in", StreamFault::kInsertByte, 1, 1, 100'000, 0},
      // Cut short: what came back was intact, and the connection counts as failed.
      {"closed", StreamFault::kClose, 0, 0, std::nullopt, 1},
  };
  for (const char* address : kLoopbacks) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " on " + address);
      FaultPlan plan;
      plan.stream = c.fault;
      plan.at = 100'000;
      const FaultyServer server(address, plan);
      ASSERT_TRUE(server.Ready()) << server.error();
      const ProbeRun run =
          RunProbe(Args({"echo", "-t", "0.4"}, server.echoPort(), HostArg(address)));
      EXPECT_EQ(run.Exit(), ExitedWith(c.status)) << run.Describe();
      EXPECT_EQ(run.Number("mismatches"), c.mismatches);
      EXPECT_EQ(run.Number("first_mismatch_offset"), c.offset);
      EXPECT_EQ(run.Number("failed"), c.failed);
      // What came before the damage or the close was verified, and nothing after it.
      if (c.offset || c.fault == StreamFault::kClose) {
        EXPECT_EQ(run.Number("bytes_verified"), 100'000);
      }
      if (c.fault == StreamFault::kNone) {
        EXPECT_GT(run.Number("bytes_verified"), 100'000);
      }
    }
  }
}

TEST(ProbeAgainstFaults, ChargenFaultsAreFoundWhereTheyAre) {
  struct Case {
    const char* name;
    ChargenKind kind;
    std::uint64_t skip;
    StreamFault fault;
    std::uint64_t at;
    const char* check;
    int status;
    double corrupted;
    std::optional<double> offset;
    double failed;
  } const cases[] = {
      {"block", ChargenKind::kBlock, 0, StreamFault::kNone, 0, "--verify", 0, 0, {}, 0},
      {"block, byte changed", ChargenKind::kBlock, 0, StreamFault::kCorrupt, 70'000, "--verify", 1,
       1, 70'000, 0},
      {"block, byte left out", ChargenKind::kBlock, 0, StreamFault::kDropByte, 5000, "--verify", 1,
       1, 5000, 0},
      {"block, cut short",
       ChargenKind::kBlock,
       0,
       StreamFault::kClose,
       30'000,
       "--verify",
       0,
       0,
       {},
       1},
      // Not checked, a changed byte goes by.
      {"block unchecked, byte changed",
       ChargenKind::kBlock,
       0,
       StreamFault::kCorrupt,
       700,
       nullptr,
       0,
       0,
       {},
       0},
      {"lines", ChargenKind::kLines, 0, StreamFault::kNone, 0, "--lines", 0, 0, {}, 0},
      {"lines joined inside a line",
       ChargenKind::kLines,
       30,
       StreamFault::kNone,
       0,
       "--lines",
       0,
       0,
       {},
       0},
      {"lines, byte changed", ChargenKind::kLines, 0, StreamFault::kCorrupt, 10'000, "--lines", 1,
       1, 10'000, 0},
      // Whole lines checked against the block: the wrong check (status 2), not damage.
      {"lines are not the block", ChargenKind::kLines, 0, StreamFault::kNone, 0, "--verify", 2, 1,
       72, 0},
      // Lines damaged within their first lines are damage, whatever the check.
      {"damaged lines are not the block either", ChargenKind::kLines, 0, StreamFault::kCorrupt, 100,
       "--verify", 1, 1, 72, 0},
  };
  for (const char* address : kLoopbacks) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " on " + address);
      FaultPlan plan;
      plan.chargen = c.kind;
      plan.skip = c.skip;
      plan.stream = c.fault;
      plan.at = c.at;
      const FaultyServer server(address, plan);
      ASSERT_TRUE(server.Ready()) << server.error();
      std::vector<std::string> args = {"chargen", "-t", "0.3"};
      if (c.check != nullptr) args.emplace_back(c.check);
      args.insert(args.end(),
                  {"-p", std::to_string(server.chargenPort()), "--json", HostArg(address)});
      const ProbeRun run = RunProbe(args);
      EXPECT_EQ(run.Exit(), ExitedWith(c.status)) << run.Describe();
      EXPECT_EQ(run.Number("corrupted"), c.corrupted);
      EXPECT_EQ(run.Number("first_corrupt_offset"), c.offset);
      EXPECT_EQ(run.Number("failed"), c.failed);
      if (c.fault == StreamFault::kClose) {
        EXPECT_EQ(run.Number("bytes"), c.at);
      }
    }
  }
}

// A chargen stream read in large gathered pieces while it came fast is read as it comes once it
// has slowed to a trickle far below what the probe had it gather: every interval after the
// slow-down still shows the trickle (25 pieces a half second), none shows nothing.
TEST(ProbeAgainstFaults, AChargenStreamThatSlowsDownIsStillReadAsItComes) {
  FaultPlan plan;
  plan.slowAfter = 16 << 20;
  const FaultyServer server("127.0.0.1", plan);
  ASSERT_TRUE(server.Ready()) << server.error();
  const ProbeRun run = RunProbe(
      Args({"chargen", "--verify", "-t", "2", "-i", "0.5"}, server.chargenPort(), "127.0.0.1"));
  ASSERT_EQ(run.Exit(), ExitedWith(0)) << run.Describe();
  std::vector<double> bytes;
  for (std::size_t at = run.out.find(R"({"event":"interval")"); at != std::string::npos;
       at = run.out.find(R"({"event":"interval")", at + 1)) {
    bytes.push_back(
        JsonNumber(run.out.substr(at, run.out.find('\n', at) - at), "bytes").value_or(-1));
  }
  ASSERT_EQ(bytes.size(), 4u) << run.Describe();
  // The fast part lasts a few hundredths of a second (a tenth under a sanitizer): the last
  // two intervals are the trickle alone.
  for (std::size_t i = 2; i < bytes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(bytes[i], 8.0 * kSlowPiece) << run.Describe();
    EXPECT_LE(bytes[i], 26.0 * kSlowPiece) << run.Describe();
  }
}

TEST(ProbeAgainstFaults, ConnectCountsDamagedAndCutShortEchoes) {
  struct Case {
    const char* name;
    StreamFault fault;
    const char* counted;
  } const cases[] = {
      {"byte changed", StreamFault::kCorrupt, "mismatches"},
      {"cut short", StreamFault::kClose, "failed"},
  };
  for (const char* address : kLoopbacks) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " on " + address);
      FaultPlan plan;
      plan.stream = c.fault;
      plan.at = 3;
      const FaultyServer server(address, plan);
      ASSERT_TRUE(server.Ready()) << server.error();
      const ProbeRun run =
          RunProbe(Args({"connect", "-t", "0.2"}, server.echoPort(), HostArg(address)));
      EXPECT_EQ(run.Exit(), ExitedWith(1)) << run.Describe();
      EXPECT_EQ(run.Number("connections"), 0);
      EXPECT_GT(run.Number(c.counted).value_or(0), 0);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// load: latency under load, phase by phase

// The JSON object of one phase of a load summary; empty if there is none of that name.
ProbeRun Phase(const ProbeRun& run, const std::string& name) {
  ProbeRun phase;
  const auto at = run.out.find("{\"name\":\"" + name + "\"");
  if (at == std::string::npos) return phase;
  const auto next = run.out.find("{\"name\":", at + 1);
  phase.out = run.out.substr(at, next == std::string::npos ? std::string::npos : next - at);
  return phase;
}

TEST_F(ProbeAgainstOrvane, LoadRunsEveryPhaseAndGrades) {
  // Named for this process: another run of the suite on the machine writes a picture too.
  const std::string plot =
      ::testing::TempDir() + "orvane_load_plot_" + std::to_string(::getpid()) + ".svg";
  std::vector<std::string> args =
      Args({"load", "-t", "1", "--verify", "--connect-probe", "-c", "4", "--plot", plot,
            "--chargen-port", std::to_string(chargenPort())},
           echoPort(), "127.0.0.1");
  const ProbeRun run = RunProbe(args);
  ASSERT_EQ(run.Exit(), ExitedWith(0)) << run.Describe();
  ExpectJsonAlone(run);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.Text("mode"), "load");
  EXPECT_EQ(run.Number("chargen_port"), chargenPort());
  for (const char* name : {"idle", "download", "updown", "recovery"}) {
    SCOPED_TRACE(name);
    const ProbeRun phase = Phase(run, name);
    ASSERT_NE(phase.out, "") << run.out;
    EXPECT_EQ(phase.Text("status"), "ran") << phase.out;
    // 50 a second for the phase's second. A prober kept from the cores lets the slots it
    // missed go rather than send them in a burst, so on a busy machine fewer go out: at least
    // half. On loopback none is lost.
    EXPECT_GE(phase.Number("sent").value_or(0), 25) << phase.out;
    EXPECT_EQ(phase.Number("lost"), 0) << phase.out;
    EXPECT_GT(phase.Number("median").value_or(0), 0) << phase.out;
    EXPECT_TRUE(phase.Number("jitter_us").has_value()) << phase.out;
    // A connect to the echo port every 200 ms.
    EXPECT_GE(phase.Number("connect_failed").value_or(-1), 0) << phase.out;
  }
  const ProbeRun download = Phase(run, "download");
  EXPECT_GT(download.Number("mb_per_s_down").value_or(0), 0) << download.out;
  EXPECT_EQ(download.Number("failed"), 0);
  EXPECT_EQ(download.Number("damaged"), 0);
  const ProbeRun updown = Phase(run, "updown");
  EXPECT_GT(updown.Number("mb_per_s_up").value_or(0), 0) << updown.out;
  EXPECT_GT(updown.Number("mb_per_s_down").value_or(0), 0) << updown.out;
  EXPECT_FALSE(Phase(run, "idle").Number("rise_median_us").has_value());
  EXPECT_TRUE(download.Number("rise_median_us").has_value());
  EXPECT_NE(run.Text("grade"), "") << run.out;
  EXPECT_GT(run.Number("rpm").value_or(0), 0) << run.out;

  std::FILE* file = std::fopen(plot.c_str(), "r");
  ASSERT_NE(file, nullptr) << plot;
  char start[64] = "";
  (void)std::fgets(start, sizeof start, file);
  std::fclose(file);
  std::remove(plot.c_str());
  EXPECT_EQ(std::string(start).rfind("<?xml", 0), 0u) << start;
}

TEST_F(ProbeAgainstOrvane, LoadLiveFiguresAsJsonLines) {
  // Idle and recovery, half a second each, a JSON line every quarter second.
  const ProbeRun run =
      RunProbe(Args({"load", "-t", "0.5", "-i", "0.25", "--skip", "download", "--skip", "updown"},
                    echoPort(), "127.0.0.1"));
  ASSERT_EQ(run.Exit(), ExitedWith(0)) << run.Describe();
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = run.out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(run.out.substr(at, end - at));
  }
  ASSERT_GE(lines.size(), 4u) << run.out;
  EXPECT_EQ(lines.front().rfind(R"({"event":"start","mode":"load",)", 0), 0u) << run.out;
  EXPECT_EQ(lines.back().rfind(R"({"event":"end","mode":"load",)", 0), 0u) << run.out;
  std::set<std::string> phases;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    ProbeRun interval;
    interval.out = lines[i];
    EXPECT_EQ(interval.Text("event"), "interval") << lines[i];
    phases.insert(interval.Text("phase"));
    EXPECT_TRUE(interval.Number("sent").has_value()) << lines[i];
  }
  EXPECT_EQ(phases, (std::set<std::string>{"idle", "recovery"})) << run.out;
}

TEST(ProbeAgainstFaults, LoadAgainstAHostThatOnlyEchoesDatagrams) {
  const std::string refused =
      "connect: Socket error ECONNREFUSED: The connection attempt was forcefully refused";
  for (const char* address : kLoopbacks) {
    SCOPED_TRACE(address);
    FaultPlan plan;
    plan.udpOnly = true;
    const FaultyServer server(address, plan);
    ASSERT_TRUE(server.Ready()) << server.error();
    // Nothing listens for TCP on either port; recovery is left out on purpose.
    const ProbeRun run = RunProbe(Args({"load", "-t", "0.5", "--skip", "recovery", "--chargen-port",
                                        std::to_string(server.chargenPort())},
                                       server.udpPort(), HostArg(address)));
    ASSERT_EQ(run.Exit(), ExitedWith(0)) << run.Describe();
    ExpectJsonAlone(run);
    const ProbeRun idle = Phase(run, "idle");
    EXPECT_EQ(idle.Text("status"), "ran");
    // 25 in half a second, at least half of them however busy the machine (see above).
    EXPECT_GE(idle.Number("answered").value_or(0), 12) << idle.out;
    const ProbeRun download = Phase(run, "download");
    EXPECT_EQ(download.Text("status"), "no_load") << download.out;
    EXPECT_EQ(download.Text("note"), "no chargen service at port " +
                                         std::to_string(server.chargenPort()) +
                                         ": none of its 8 connections carried data");
    EXPECT_EQ(download.Number("failed"), 8);
    const ProbeRun updown = Phase(run, "updown");
    EXPECT_EQ(updown.Text("status"), "no_load") << updown.out;
    EXPECT_EQ(updown.Text("note").rfind("no TCP echo service at port ", 0), 0u) << updown.out;
    EXPECT_EQ(Phase(run, "recovery").Text("status"), "skipped");
    EXPECT_FALSE(run.Number("grade").has_value()) << run.out;
    EXPECT_FALSE(run.Number("rpm").has_value()) << run.out;
    EXPECT_EQ(run.err, refused + " (16 times)\n");
  }
}

// What the probe sends carries the code point asked for: the receiving socket reads the
// traffic class of each datagram.
TEST(ProbeDscp, DatagramsCarryTheCodePoint) {
  for (const char* address : kLoopbacks) {
    SCOPED_TRACE(address);
    const bool v6 = std::string(address) == "::1";
    testsupport::UniqueFd receiver(socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(receiver.Valid());
    const int on = 1;
    ASSERT_EQ(setsockopt(receiver.Get(), v6 ? IPPROTO_IPV6 : IPPROTO_IP,
                         v6 ? IPV6_RECVTCLASS : IP_RECVTOS, &on, sizeof on),
              0);
    sockaddr_storage local{};
    socklen_t length = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    local.ss_family = static_cast<sa_family_t>(v6 ? AF_INET6 : AF_INET);
    if (v6) {
      reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr = in6addr_loopback;
    } else {
      reinterpret_cast<sockaddr_in*>(&local)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ASSERT_EQ(bind(receiver.Get(), reinterpret_cast<sockaddr*>(&local), length), 0);
    ASSERT_EQ(getsockname(receiver.Get(), reinterpret_cast<sockaddr*>(&local), &length), 0);
    const std::uint16_t port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    // Nothing answers: the datagrams are lost, which is what the exit status says.
    const ProbeRun run = RunProbe(Args(
        {"udp", "-n", "3", "-w", "3", "--wait", "0.1", "--dscp", "af41"}, port, HostArg(address)));
    EXPECT_EQ(run.Exit(), ExitedWith(1)) << run.Describe();
    for (int i = 0; i < 3; ++i) {
      char data[256];
      iovec iov{data, sizeof data};
      alignas(cmsghdr) char control[128];
      msghdr message{};
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      ASSERT_GT(recvmsg(receiver.Get(), &message, MSG_DONTWAIT), 0) << "datagram " << i;
      int tos = -1;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_type == (v6 ? IPV6_TCLASS : IP_TOS)) {
          tos = v6 ? *reinterpret_cast<int*>(CMSG_DATA(c)) : *CMSG_DATA(c);
        }
      }
      EXPECT_EQ(tos >> 2, 34) << "af41, datagram " << i;
    }
  }
}

}  // namespace
}  // namespace orvane::e2e
