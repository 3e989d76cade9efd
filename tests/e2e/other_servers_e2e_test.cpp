// SPDX-License-Identifier: BSD-2-Clause
// orvane-probe against echo and chargen servers that no one here wrote: Debian's xinetd (its
// internal echo over TCP and UDP and its chargen) and socat as a TCP and a UDP echo, each run
// on free loopback ports from a configuration of the test's own and stopped by its PID. Every
// mode must give an intact result with figures a user would believe; where such a server
// behaves otherwise than ours (xinetd answers only some datagrams and cuts them at 2048 bytes,
// socat cuts them at 8192; xinetd's chargen sends RFC 864 lines), the test says what the probe
// reports.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/probe_run.h"
#include "tests/support/harness.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

// The path of a program in the system's directories; empty if it is not installed.
std::string Installed(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    const std::string path = dir + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Ends a server that forks a process per client: each of its children, then itself, by PID,
// and waits for it.
void EndWithChildren(ServerProcess& server) {
  std::ifstream children("/proc/" + std::to_string(server.pid()) + "/task/" +
                         std::to_string(server.pid()) + "/children");
  pid_t child = 0;
  while (children >> child) (void)kill(child, SIGTERM);
  (void)server.Signal(SIGTERM);
  if (!server.WaitForExit(In(3s))) (void)server.Signal(SIGKILL);
}

// A scratch directory of the test's own, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/orvane-other-servers-XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
  }
  ~ScratchDir() {
    if (!path_.empty()) (void)!std::system(("rm -rf '" + path_ + "'").c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// xinetd's internal services on loopback. The limits of a default installation (50
// connections a second, then ten seconds off) are raised so that the connect and load modes can
// run; `datagramLimits` leaves them as installed on the UDP echo alone.
std::string XinetdConfiguration(const ServicePortPair& ports, bool datagramLimits) {
  std::ostringstream c;
  c << "defaults\n{\n\tflags = NOLIBWRAP\n\tlog_type = FILE /dev/null\n\tlog_on_success =\n"
       "\tlog_on_failure =\n}\n";
  const struct {
    const char* name;
    const char* id;
    const char* socketType;
    const char* protocol;
    std::uint16_t port;
    const char* wait;
  } services[] = {{"echo", "echo-stream", "stream", "tcp", ports.echo, "no"},
                  {"echo", "echo-dgram", "dgram", "udp", ports.echo, "yes"},
                  {"chargen", "chargen-stream", "stream", "tcp", ports.chargen, "no"}};
  for (const auto& s : services) {
    c << "service " << s.name << "\n{\n\tid = " << s.id << "\n\ttype = INTERNAL UNLISTED\n"
      << "\tsocket_type = " << s.socketType << "\n\tprotocol = " << s.protocol
      << "\n\tport = " << s.port << "\n\tbind = 127.0.0.1\n\twait = " << s.wait
      << "\n\tdisable = no\n";
    if (!(datagramLimits && std::string(s.protocol) == "udp")) {
      c << "\tinstances = UNLIMITED\n\tper_source = UNLIMITED\n\tcps = 1000000 1\n";
    }
    c << "}\n";
  }
  return c.str();
}

// Starts a server in a test's body; the test ends there, skipped, where the server is missing.
#define START_OR_SKIP(start)      \
  ASSERT_NO_FATAL_FAILURE(start); \
  if (IsSkipped()) return

class OtherServer : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& server : servers_) EndWithChildren(*server);
  }

  // Starts argv (argv[0] a program name) and waits until `port` takes TCP connections, or,
  // with port 0, a moment.
  void Start(std::vector<std::string> argv, std::uint16_t port) {
    ServerOptions options;
    options.program = Installed(argv[0]);
    options.args.assign(argv.begin() + 1, argv.end());
    servers_.push_back(std::make_unique<ServerProcess>(options));
    ServerProcess& server = *servers_.back();
    ASSERT_TRUE(server.Started()) << server.error();
    if (port == 0) {
      std::this_thread::sleep_for(200ms);
      ASSERT_TRUE(server.Running()) << argv[0] << " ended: " << server.Stderr();
      return;
    }
    ASSERT_TRUE(WaitUntilServing(server, port, In(10s)).Valid())
        << argv[0] << " does not serve port " << port << ": " << server.Stderr();
  }

  // xinetd in the foreground with its own pid file.
  void StartXinetd(bool datagramLimits = false) {
    if (Installed("xinetd").empty())
      GTEST_SKIP() << "xinetd is not installed (Debian package xinetd)";
    ASSERT_FALSE(scratch_.path().empty());
    ports_ = FreeEchoAndChargenPorts();
    ASSERT_NE(ports_.echo, 0);
    const std::string conf = scratch_.path() + "/xinetd.conf";
    std::ofstream(conf) << XinetdConfiguration(ports_, datagramLimits);
    const std::string pidFile = scratch_.path() + "/xinetd.pid";
    ASSERT_NO_FATAL_FAILURE(
        Start({"xinetd", "-dontfork", "-pidfile", pidFile, "-f", conf}, ports_.echo));
    ASSERT_TRUE(WaitUntilServing(*servers_.back(), ports_.chargen, In(10s)).Valid());
    pid_t written = 0;
    std::ifstream(pidFile) >> written;
    EXPECT_EQ(written, servers_.back()->pid()) << "xinetd's pid file";
  }

  // socat as a TCP echo (a process per connection piping it back) and a UDP echo (a process
  // per sender, whose datagrams go through a datagram socket pair to cat and back whole).
  void StartSocat() {
    if (Installed("socat").empty()) GTEST_SKIP() << "socat is not installed (Debian package socat)";
    ports_ = FreeEchoAndChargenPorts();
    ASSERT_NE(ports_.echo, 0);
    const std::string port = std::to_string(ports_.echo);
    ASSERT_NO_FATAL_FAILURE(Start(
        {"socat", "TCP-LISTEN:" + port + ",bind=127.0.0.1,fork,reuseaddr", "PIPE"}, ports_.echo));
    ASSERT_NO_FATAL_FAILURE(
        Start({"socat", "-T", "1", "UDP-LISTEN:" + port + ",bind=127.0.0.1,fork,reuseaddr",
               "EXEC:cat,socktype=2"},
              0));
  }

  ProbeRun Probe(std::initializer_list<std::string> words, std::uint16_t port) {
    return RunProbe(Args(words, port, "127.0.0.1"));
  }

  ScratchDir scratch_;
  ServicePortPair ports_{};
  std::vector<std::unique_ptr<ServerProcess>> servers_;
};

// What every intact UDP result shows: some answers, none damaged or doubled, round trips of a
// loopback path (a median well under 50 ms even on a busy machine).
void ExpectIntactUdp(const ProbeRun& run, double leastAnswered) {
  EXPECT_EQ(run.Exit(), ExitedWith(0)) << run.Describe();
  EXPECT_GE(run.Number("answered").value_or(-1), leastAnswered) << run.Describe();
  EXPECT_LE(run.Number("answered").value_or(1e9), run.Number("sent").value_or(0)) << run.Describe();
  EXPECT_EQ(run.Number("corrupted"), 0) << run.Describe();
  EXPECT_EQ(run.Number("duplicated"), 0) << run.Describe();
  EXPECT_LT(run.Number("median").value_or(1e9), 50'000) << run.Describe();
}

void ExpectIntactStreams(const ProbeRun& run, const char* bytesKey) {
  EXPECT_EQ(run.Exit(), ExitedWith(0)) << run.Describe();
  EXPECT_GT(run.Number(bytesKey).value_or(0), 0) << run.Describe();
  EXPECT_GT(run.Number("mb_per_s").value_or(0), 0) << run.Describe();
  EXPECT_EQ(run.Number("failed"), 0) << run.Describe();
}

// A sweep above what a server echoes of a datagram: the larger ones come back cut to `limit`
// bytes, which is said as the server's limit, not as damage or a black hole. `json` and `text`
// are the same sweep with and without --json.
void ExpectCutAt(const ProbeRun& json, const ProbeRun& text, double limit) {
  EXPECT_EQ(json.Exit(), ExitedWith(0)) << json.Describe();
  EXPECT_EQ(json.Text("cause"), "server_truncates") << json.Describe();
  EXPECT_EQ(json.Number("echoes_at_most"), limit) << json.Describe();
  EXPECT_EQ(json.Number("df_largest"), limit) << json.Describe();
  EXPECT_GT(json.Number("cut").value_or(0), 0) << json.Describe();
  EXPECT_EQ(json.Number("corrupted"), 0) << json.Describe();
  EXPECT_NE(json.out.find(R"("black_hole":false)"), std::string::npos) << json.Describe();
  EXPECT_NE(text.out.find("why not larger: the server echoes at most " +
                          std::to_string(static_cast<int>(limit)) +
                          " bytes of a datagram: larger ones come back cut short (its limit, not "
                          "the path's)"),
            std::string::npos)
      << text.Describe();
}

// xinetd answers only some datagrams: paced at 20 a second, most; the probe counts the rest as
// lost and calls what came back intact. (Measured: 57 of 60 paced, 215 of 300 one at a time.)
TEST_F(OtherServer, XinetdUdpEchoAnswersIntactThoughNotEveryDatagram) {
  START_OR_SKIP(StartXinetd());
  const ProbeRun paced = Probe({"udp", "-r", "20", "-n", "40", "--wait", "0.5"}, ports_.echo);
  ExpectIntactUdp(paced, 20);
  const ProbeRun windowed = Probe({"udp", "-n", "100", "-w", "4", "--wait", "0.3"}, ports_.echo);
  ExpectIntactUdp(windowed, 1);
}

// With the limits xinetd is installed with, more than 50 datagrams in a second turn its UDP echo
// off for ten seconds: the rest are refused (ICMP port unreachable). The probe counts them
// refused, not lost, and says so in words; what came back was intact, but the answers stopped
// for the rest of the run, so the run fails and says why.
TEST_F(OtherServer, XinetdWithItsOwnLimitsRefusesAFastSender) {
  START_OR_SKIP(StartXinetd(/*datagramLimits=*/true));
  const std::vector<std::string> words = {
      "udp",      "-r", "200", "-n", "300", "--wait", "0.3", "-p", std::to_string(ports_.echo),
      "127.0.0.1"};
  std::vector<std::string> json = words;
  json.insert(json.end() - 1, "--json");
  const ProbeRun run = RunProbe(json);
  EXPECT_EQ(run.Exit(), ExitedWith(1)) << run.Describe();
  EXPECT_GE(run.Number("answered").value_or(-1), 1) << run.Describe();
  EXPECT_EQ(run.Number("corrupted"), 0) << run.Describe();
  EXPECT_NE(run.out.find(R"("error":{"reason":"the answers stopped before the end of the run")"),
            std::string::npos)
      << run.Describe();
  EXPECT_LT(run.Number("answered").value_or(1e9), 120) << run.Describe();
  EXPECT_GT(run.Number("refused").value_or(0), 100) << run.Describe();
  EXPECT_LT(run.Number("lost").value_or(1e9), 50) << run.Describe();
  // Its service stays off for ten seconds: the same run again at once is refused as well.
  const ProbeRun text = RunProbe(words);
  EXPECT_NE(text.out.find("refused (ICMP port unreachable): nothing listened at the port"),
            std::string::npos)
      << text.Describe();
}

TEST_F(OtherServer, XinetdStreamsConnectionsAndLoad) {
  START_OR_SKIP(StartXinetd());
  ExpectIntactStreams(Probe({"echo", "-c", "2", "-t", "0.5"}, ports_.echo), "bytes_verified");
  // RFC 864 lines of 72 characters and CR LF, rotating by one character a line: whole.
  const ProbeRun lines = Probe({"chargen", "--lines", "-t", "0.5"}, ports_.chargen);
  ExpectIntactStreams(lines, "bytes");
  EXPECT_EQ(lines.Number("corrupted"), 0) << lines.Describe();
  // Checked against our block instead, the lines are recognised and said to be lines: a wrong
  // check (exit status 2), not damage.
  const ProbeRun block = Probe({"chargen", "--verify", "-c", "2", "-t", "0.5"}, ports_.chargen);
  EXPECT_EQ(block.Exit(), ExitedWith(2)) << block.Describe();
  EXPECT_EQ(block.Number("lines_not_block"), 2) << block.Describe();
  const ProbeRun blockText = RunProbe(
      {"chargen", "--verify", "-t", "0.5", "-p", std::to_string(ports_.chargen), "127.0.0.1"});
  EXPECT_NE(blockText.out.find("This server sends RFC 864 lines of 72 characters and CR LF, not "
                               "orvane's 1460-byte block: check it with --lines."),
            std::string::npos)
      << blockText.Describe();
  EXPECT_EQ(blockText.out.find("Damage found."), std::string::npos) << blockText.Describe();
  const ProbeRun connect = Probe({"connect", "-c", "2", "-t", "0.5"}, ports_.echo);
  EXPECT_EQ(connect.Exit(), ExitedWith(0)) << connect.Describe();
  EXPECT_GT(connect.Number("connections").value_or(0), 10) << connect.Describe();
  EXPECT_EQ(connect.Number("mismatches"), 0) << connect.Describe();
  EXPECT_EQ(connect.Number("failed"), 0) << connect.Describe();

  const ProbeRun load =
      RunProbe({"load", "-t", "0.5", "--lines", "-c", "2", "-p", std::to_string(ports_.echo),
                "--chargen-port", std::to_string(ports_.chargen), "--json", "127.0.0.1"});
  EXPECT_EQ(load.Exit(), ExitedWith(0)) << load.Describe();
  EXPECT_EQ(load.Number("corrupted"), 0) << load.Describe();
  EXPECT_GT(load.Number("answered").value_or(0), 0) << load.Describe();
  EXPECT_GT(load.Number("mb_per_s_down").value_or(0), 0) << load.Describe();
  EXPECT_EQ(load.out.find(R"("damaged":1)"), std::string::npos) << load.Describe();
}

// load --verify against xinetd's lines: the download's streams are lines, said as the wrong
// check, not as damage.
TEST_F(OtherServer, XinetdLoadVerifyingTheBlockIsTheWrongCheck) {
  START_OR_SKIP(StartXinetd());
  const std::vector<std::string> words = {"load",
                                          "-t",
                                          "0.3",
                                          "--verify",
                                          "-c",
                                          "2",
                                          "--skip",
                                          "updown",
                                          "--skip",
                                          "recovery",
                                          "-p",
                                          std::to_string(ports_.echo),
                                          "--chargen-port",
                                          std::to_string(ports_.chargen)};
  std::vector<std::string> json = words;
  json.insert(json.end(), {"--json", "127.0.0.1"});
  const ProbeRun load = RunProbe(json);
  EXPECT_EQ(load.Exit(), ExitedWith(2)) << load.Describe();
  EXPECT_NE(load.out.find(R"("lines_not_block":2)"), std::string::npos) << load.Describe();
  std::vector<std::string> plain = words;
  plain.emplace_back("127.0.0.1");
  const ProbeRun text = RunProbe(plain);
  EXPECT_NE(text.out.find("This server sends RFC 864 lines of 72 characters and CR LF"),
            std::string::npos)
      << text.Describe();
}

// xinetd echoes at most 2048 bytes of a datagram: up to there, every size comes back whole,
// with the bit and without. Datagrams are lost now and then, so each size is tried six times.
TEST_F(OtherServer, XinetdSweepUpToItsLargestDatagram) {
  START_OR_SKIP(StartXinetd());
  const ProbeRun sweep = Probe({"sweep", "-s", "2048", "--tries", "6"}, ports_.echo);
  EXPECT_EQ(sweep.Exit(), ExitedWith(0)) << sweep.Describe();
  EXPECT_EQ(sweep.Number("df_largest"), 2048) << sweep.Describe();
  EXPECT_EQ(sweep.Number("largest_without_df"), 2048) << sweep.Describe();
  EXPECT_EQ(sweep.Number("corrupted"), 0) << sweep.Describe();
  // Above, larger ones come back as their first 2048 bytes.
  ExpectCutAt(Probe({"sweep", "-s", "4096", "--tries", "6"}, ports_.echo),
              RunProbe({"sweep", "-s", "4096", "--tries", "6", "-p", std::to_string(ports_.echo),
                        "127.0.0.1"}),
              2048);
}

TEST_F(OtherServer, SocatUdpAndTcpEcho) {
  START_OR_SKIP(StartSocat());
  ExpectIntactUdp(Probe({"udp", "-n", "300", "-w", "4"}, ports_.echo), 300);
  ExpectIntactStreams(Probe({"echo", "-c", "2", "-t", "0.5"}, ports_.echo), "bytes_verified");
  const ProbeRun connect = Probe({"connect", "-t", "0.5"}, ports_.echo);
  EXPECT_EQ(connect.Exit(), ExitedWith(0)) << connect.Describe();
  EXPECT_GT(connect.Number("connections").value_or(0), 10) << connect.Describe();
  EXPECT_EQ(connect.Number("failed"), 0) << connect.Describe();
  // socat reads datagrams in 8192-byte pieces: up to there they come back whole, and larger
  // ones as their first 8192 bytes.
  const ProbeRun sweep = Probe({"sweep", "-s", "8192"}, ports_.echo);
  EXPECT_EQ(sweep.Exit(), ExitedWith(0)) << sweep.Describe();
  EXPECT_EQ(sweep.Number("df_largest"), 8192) << sweep.Describe();
  EXPECT_EQ(sweep.Number("corrupted"), 0) << sweep.Describe();
  ExpectCutAt(Probe({"sweep", "-s", "9000"}, ports_.echo),
              RunProbe({"sweep", "-s", "9000", "-p", std::to_string(ports_.echo), "127.0.0.1"}),
              8192);
}

// socat has no chargen: the load mode's download has no load, and says why; the echo streams of
// the updown phase still load the path, and the timed datagrams come back.
TEST_F(OtherServer, SocatLoadWithoutAChargenSaysSo) {
  START_OR_SKIP(StartSocat());
  const std::vector<std::uint16_t> unused = FreePorts(1);
  ASSERT_EQ(unused.size(), 1u);
  const ProbeRun load = RunProbe({"load", "-t", "0.5", "-c", "2", "--skip", "recovery", "-p",
                                  std::to_string(ports_.echo), "--chargen-port",
                                  std::to_string(unused[0]), "--json", "127.0.0.1"});
  EXPECT_EQ(load.Exit(), ExitedWith(0)) << load.Describe();
  EXPECT_EQ(load.Number("corrupted"), 0) << load.Describe();
  EXPECT_EQ(load.Number("lost"), 0) << load.Describe();
  EXPECT_NE(load.out.find("no chargen service"), std::string::npos) << load.Describe();
  // The updown phase needs no chargen: its echo streams load both directions, and it ran.
  const auto updown = load.out.find(R"({"name":"updown","status":"ran")");
  ASSERT_NE(updown, std::string::npos) << load.Describe();
  EXPECT_GT(JsonNumber(load.out.substr(updown), "mb_per_s_down").value_or(0), 0) << load.Describe();
  EXPECT_GT(JsonNumber(load.out.substr(updown), "mb_per_s_up").value_or(0), 0) << load.Describe();
}

}  // namespace
}  // namespace orvane::e2e
