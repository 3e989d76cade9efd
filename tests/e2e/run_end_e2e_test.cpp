// SPDX-License-Identifier: BSD-2-Clause
// How a run that did not go as planned ends, with the real binaries: stopped by a signal, its
// server gone, its reader gone or its output full, its host not found. None of these is
// reported as a good result, and each says why, in words and in the JSON.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/probe_run.h"
#include "tests/e2e/serving_test.h"
#include "tests/support/faulty_server.h"
#include "tests/support/harness.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

// One mode's run, long enough to be stopped or to outlive its server: the mode's words, and
// whether it talks to the chargen port.
struct ModeRun {
  const char* name;
  std::vector<std::string> words;
  bool chargen;
  // How long after the start the run is stopped or its server killed: inside a load phase.
  std::chrono::milliseconds after;
};

// The probe's arguments for `m` against a server on `ports`, with --json.
std::vector<std::string> ArgsFor(const ModeRun& m, const ServicePortPair& ports) {
  std::vector<std::string> args = m.words;
  const std::uint16_t port = m.chargen ? ports.chargen : ports.echo;
  args.insert(args.end(), {"-p", std::to_string(port), "--json", "127.0.0.1"});
  if (m.words.front() == "load") {
    args.insert(args.end() - 1, {"--chargen-port", std::to_string(ports.chargen)});
  }
  return args;
}

// Runs the probe, does `meanwhile` after `after`, and returns what the probe did.
template <typename Meanwhile>
ProbeRun RunAndMeanwhile(const std::vector<std::string>& args, std::chrono::milliseconds after,
                         Meanwhile meanwhile) {
  ServerOptions options;
  options.program = ORVANE_PROBE_BINARY;
  options.args = args;
  ServerProcess probe(options);
  ProbeRun run;
  if (!probe.Started()) {
    run.err = probe.error();
    return run;
  }
  std::this_thread::sleep_for(after);
  meanwhile(probe);
  run.status = probe.WaitForExit(In(30s));
  probe.ReadRemainingOutput(In(2s));
  run.out = probe.Stdout();
  run.err = probe.Stderr();
  return run;
}

bool Has(const ProbeRun& run, const std::string& text) {
  return run.out.find(text) != std::string::npos;
}

// Every mode, stopped or with its server gone well before its planned end.
const ModeRun kModes[] = {
    {"udp", {"udp", "-r", "200", "-t", "5"}, false, 1500ms},
    {"echo", {"echo", "-t", "5"}, false, 1500ms},
    {"chargen", {"chargen", "-t", "5"}, true, 1500ms},
    {"connect", {"connect", "-t", "5"}, false, 1500ms},
    {"sweep", {"sweep", "-s", "60000", "--wait", "1"}, false, 1500ms},
    // Phases of two seconds: 3 s in is the middle of the download.
    {"load", {"load", "-t", "2"}, false, 3000ms},
};

class RunEnds : public ServingTest {};

// Ctrl+C before the planned end: no verdict, the same exit status in every mode, and the
// summary says it was interrupted. The sweep does not pass off the sizes it had no time to
// try as a black hole, nor the load a grade.
TEST_F(RunEnds, AnInterruptedRunSaysSoAndGivesNoVerdict) {
  for (const ModeRun& m : kModes) {
    SCOPED_TRACE(m.name);
    for (const int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
      const ProbeRun run = RunAndMeanwhile(ArgsFor(m, serving_.ports), m.after,
                                           [&](ServerProcess& p) { ASSERT_TRUE(p.Signal(sig)); });
      EXPECT_EQ(run.Exit(), ExitedWith(3)) << run.Describe();
      EXPECT_TRUE(Has(run, R"("interrupted":true)")) << run.Describe();
      EXPECT_FALSE(Has(run, R"("black_hole":true)")) << run.Describe();
      EXPECT_FALSE(Has(run, R"("grade":")")) << run.Describe();
      if (m.words.front() == "sweep") {
        EXPECT_EQ(run.Text("cause"), "interrupted") << run.Describe();
        EXPECT_TRUE(Has(run, R"("df_smallest_unanswered":null)")) << run.Describe();
      }
      // Stopped, not timed out: no failed call is blamed for it.
      EXPECT_EQ(run.err.find("ETIMEDOUT"), std::string::npos) << run.Describe();
    }
  }
  // The words, for people.
  std::vector<std::string> args = ArgsFor(kModes[1], serving_.ports);
  args.erase(args.end() - 2);  // no --json
  const ProbeRun text =
      RunAndMeanwhile(args, 1000ms, [](ServerProcess& p) { ASSERT_TRUE(p.Signal(SIGINT)); });
  EXPECT_EQ(text.Exit(), ExitedWith(3)) << text.Describe();
  EXPECT_NE(text.out.find("\nInterrupted: "), std::string::npos) << text.Describe();
  EXPECT_EQ(text.out.find("All that came back was intact."), std::string::npos) << text.Describe();
}

// A connection attempt that Ctrl+C cuts short is no time-out: a listener whose queue is full
// lets the kernel drop the probe's SYNs, so that its attempt waits until stopped.
TEST(RunEndsBefore, AnInterruptedConnectionAttemptIsNoTimeOut) {
  const UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = Ipv4Address("127.0.0.1", 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.Get(), 0), 0);
  ASSERT_EQ(getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(address.sin_port);
  // Never accepted: these fill the queue.
  std::vector<UniqueFd> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    (void)connect(fillers.back().Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  std::this_thread::sleep_for(200ms);
  const ProbeRun run =
      RunAndMeanwhile({"echo", "-t", "10", "-p", std::to_string(port), "--json", "127.0.0.1"},
                      1500ms, [](ServerProcess& p) { ASSERT_TRUE(p.Signal(SIGINT)); });
  EXPECT_EQ(run.Exit(), ExitedWith(3)) << run.Describe();
  EXPECT_TRUE(Has(run, R"("interrupted":true)")) << run.Describe();
  EXPECT_EQ(run.Number("failed"), 0) << run.Describe();
  EXPECT_EQ(run.err.find("ETIMEDOUT"), std::string::npos) << run.Describe();
}

// After Ctrl+C, udp still waits for the answers on their way, and says so; a second Ctrl+C
// ends the wait. Half the datagrams are dropped, so that some are always awaited.
TEST(RunEndsBefore, UdpSaysItWaitsForLateAnswersAfterAStop) {
  FaultPlan plan;
  plan.datagram = DatagramFault::kDrop;
  plan.every = 2;
  const FaultyServer server("127.0.0.1", plan);
  ASSERT_TRUE(server.Ready()) << server.error();
  const auto started = Clock::now();
  const ProbeRun run = RunAndMeanwhile(
      Args({"udp", "-r", "100", "-t", "20", "--wait", "15"}, server.udpPort(), "127.0.0.1"), 1000ms,
      [](ServerProcess& p) {
        ASSERT_TRUE(p.Signal(SIGINT));
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(p.Signal(SIGINT));
      });
  EXPECT_EQ(run.Exit(), ExitedWith(3)) << run.Describe();
  EXPECT_NE(run.err.find("s for late answers"), std::string::npos) << run.Describe();
  EXPECT_LT(Clock::now() - started, 10s) << "the second stop ends the wait";
}

// The server is killed in the middle of the run: what came before was intact, but the run
// measured a server that went away, so it fails, says why in the JSON, the load grades
// nothing and the sweep finds no black hole.
TEST_F(RunEnds, ARunWhoseServerDiedFailsWithAReason) {
  for (const ModeRun& m : kModes) {
    SCOPED_TRACE(m.name);
    ServingServer own = StartServing(In(10s));
    ASSERT_TRUE(own.process) << own.error;
    const ProbeRun run = RunAndMeanwhile(ArgsFor(m, own.ports), m.after, [&](ServerProcess&) {
      ASSERT_TRUE(own.process->Signal(SIGKILL));
      (void)own.process->WaitForExit(In(5s));
    });
    EXPECT_EQ(run.Exit(), ExitedWith(1)) << run.Describe();
    EXPECT_TRUE(Has(run, R"("error":{"reason":")")) << run.Describe();
    EXPECT_FALSE(Has(run, R"("grade":")")) << run.Describe();
    EXPECT_FALSE(Has(run, R"("interrupted")")) << run.Describe();
    EXPECT_FALSE(Has(run, R"("black_hole":true)")) << run.Describe();
  }
}

// A failure before the run still gives a script one JSON object that says why: an address
// of the wrong family does not resolve, without asking any resolver.
TEST(RunEndsBefore, AHostThatDoesNotResolveStillGivesOneJsonObject) {
  for (const char* mode : {"udp", "echo", "chargen", "connect", "sweep", "load"}) {
    SCOPED_TRACE(mode);
    const ProbeRun run = RunProbe({mode, "-4", "-p", "40007", "--json", "::1"});
    EXPECT_EQ(run.Exit(), ExitedWith(1)) << run.Describe();
    EXPECT_EQ(run.out.find('{'), 0u) << run.Describe();
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.Describe();
    EXPECT_EQ(run.Text("mode"), mode);
    EXPECT_EQ(run.Text("call"), "getaddrinfo") << run.Describe();
    EXPECT_EQ(run.Text("name").rfind("EAI_", 0), 0u) << run.Describe();
    EXPECT_FALSE(run.Text("text").empty()) << run.Describe();
  }
}

// A closed port, for every mode: the summary holds the error, with its name and the system's
// text, so that a script never has to read standard error.
TEST(RunEndsBefore, AClosedPortIsNamedInTheJson) {
  const std::vector<std::uint16_t> ports = FreePorts(1);
  ASSERT_EQ(ports.size(), 1u);
  for (const char* mode : {"udp", "echo", "chargen", "connect", "load"}) {
    SCOPED_TRACE(mode);
    const ProbeRun run = RunProbe(Args({mode, "-t", "0.5"}, ports[0], "127.0.0.1"));
    EXPECT_EQ(run.Exit(), ExitedWith(1)) << run.Describe();
    EXPECT_TRUE(Has(run, R"("name":"ECONNREFUSED","text":"Connection refused")")) << run.Describe();
    EXPECT_FALSE(run.Text("reason").empty()) << run.Describe();
  }
  // With live figures, the end line carries it.
  const ProbeRun live = RunProbe(Args({"udp", "-t", "0.5", "-i", "0.2"}, ports[0], "127.0.0.1"));
  EXPECT_EQ(live.Exit(), ExitedWith(1)) << live.Describe();
  ASSERT_GT(live.out.size(), 2u) << live.Describe();
  const std::string last = live.out.substr(live.out.rfind('\n', live.out.size() - 2) + 1);
  EXPECT_EQ(last.rfind(R"({"event":"end",)", 0), 0u) << live.Describe();
  EXPECT_NE(
      last.find(R"("error":{"reason":"nothing came back","call":"recv","name":"ECONNREFUSED")"),
      std::string::npos)
      << live.Describe();
}

// What a shell reports for a pipeline or a redirection: the probe's status and its standard
// error, through bash.
struct ShellRun {
  std::string output;
  int status = -1;
  double seconds = 0;
};
ShellRun Shell(const std::string& script) {
  ShellRun r;
  const auto started = Clock::now();
  const std::string command = "bash -c '" + script + "; echo \" status=$?\"' 2>&1";
  std::FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
  (void)pclose(p);
  r.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const auto at = r.output.rfind(" status=");
  if (at != std::string::npos) r.status = std::stoi(r.output.substr(at + 8));
  return r;
}

class LostOutput : public ServingTest {};

// A reader that leaves ends an endless run at once and quietly, as it ends other tools (the
// timeout is only a bound for a probe that would not stop); a full disk ends it with a word.
TEST_F(LostOutput, AClosedPipeOrAFullDiskEndsTheRun) {
  const std::string probe = ORVANE_PROBE_BINARY;
  const std::string chargen = std::to_string(chargenPort());
  const ShellRun head =
      Shell("set -o pipefail; timeout -s KILL 20 " + probe + " chargen -t 0 -i 0.2 --json -p " +
            chargen + " 127.0.0.1 | head -1 >/dev/null");
  EXPECT_EQ(head.status, 128 + SIGPIPE) << head.output;
  EXPECT_LT(head.seconds, 10) << head.output;
  EXPECT_EQ(head.output.rfind(" status=", 0), 0u) << "not a word: " << head.output;

  const ShellRun full =
      Shell(probe + " udp -t 0.3 -p " + std::to_string(echoPort()) + " 127.0.0.1 >/dev/full");
  EXPECT_EQ(full.status, 1) << full.output;
  EXPECT_NE(full.output.find("No space left on device"), std::string::npos) << full.output;
}

}  // namespace
}  // namespace orvane::e2e
