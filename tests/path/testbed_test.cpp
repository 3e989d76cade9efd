// SPDX-License-Identifier: BSD-2-Clause
// The test bed itself: every other path test relies on it making what it is asked for and
// leaving nothing behind, however the test ends.

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/path/path_test.h"

namespace orvane::path {
namespace {

using e2e::ExitedWith;

bool NamespaceExists(const std::string& ns) {
  return std::filesystem::exists("/run/netns/" + ns);
}

bool Lists(const std::string& name) {
  const RunResult list = Bed::RunTestbed({"list"}, 10s);
  return ("\n" + list.out).find("\n" + name + "\n") != std::string::npos;
}

// Waits until neither end of the bed exists; false if one is still there after `limit`.
bool GoneWithin(const std::string& name, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (!NamespaceExists(name + "-client") && !NamespaceExists(name + "-server")) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class TestbedTest : public PathTest {};

TEST_F(TestbedTest, MakesListsAndRemovesABedWithItsProcesses) {
  std::string name;
  {
    ORVANE_MAKE_BED(bed);
    name = bed.name();
    EXPECT_TRUE(NamespaceExists(bed.Namespace(Side::kClient)));
    EXPECT_TRUE(NamespaceExists(bed.Namespace(Side::kServer)));
    EXPECT_TRUE(Lists(name));

    // The ends reach each other over the pair, not over any interface of the host.
    const RunResult addresses = bed.Run(
        Side::kClient, {"/usr/sbin/ip", "-o", "-4", "addr", "show", "dev", kClientInterface}, 10s);
    EXPECT_NE(addresses.out.find(std::string(kClientAddress) + "/15"), std::string::npos)
        << addresses.Describe();

    // A second bed of the same name is refused and the first is left as it was.
    const RunResult again = Bed::RunTestbed({"up", name}, 10s);
    EXPECT_EQ(again.Status(), ExitedWith(1)) << again.Describe();
    EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.Describe();
    EXPECT_TRUE(NamespaceExists(bed.Namespace(Side::kServer)));

    // A process left running in an end is ended with the bed.
    Process sleeper = bed.Start(Side::kServer, {"/bin/sleep", "60"});
    ASSERT_TRUE(sleeper) << bed.error();
    EXPECT_TRUE(bed.Down());
    EXPECT_TRUE(sleeper->WaitForExit(e2e::In(5s)).has_value()) << "the process outlived its bed";
  }
  EXPECT_FALSE(NamespaceExists(name + "-client"));
  EXPECT_FALSE(NamespaceExists(name + "-server"));
  EXPECT_FALSE(Lists(name));
}

TEST_F(TestbedTest, NamespacesItDidNotMakeAreNeitherListedNorRemoved) {
  const std::string name = "ov" + std::to_string(getpid()) + "-foreign";
  // A namespace of that name made by someone else (here: by ip itself), removed however the
  // test ends.
  ASSERT_EQ(std::system(("ip netns add " + name + "-client").c_str()), 0);
  struct Remove {
    std::string ns;
    ~Remove() { (void)std::system(("ip netns del " + ns + " 2>/dev/null").c_str()); }
  } remove{name + "-client"};
  EXPECT_FALSE(Lists(name));
  const RunResult down = Bed::RunTestbed({"down", name}, 10s);
  EXPECT_EQ(down.Status(), ExitedWith(1)) << down.Describe();
  EXPECT_TRUE(NamespaceExists(name + "-client"));
  // An `up` over it must neither take it over nor remove it.
  EXPECT_EQ(Bed::RunTestbed({"up", name}, 10s).Status(), ExitedWith(1));
  EXPECT_TRUE(NamespaceExists(name + "-client"));
  EXPECT_FALSE(NamespaceExists(name + "-server"));
}

// An impairment of one direction leaves the other alone: with every answer dropped on the way
// down and the way up limited to 1000-byte packets, the server gets every request (in two
// fragments) and answers it whole, and nothing comes back.
TEST_F(TestbedTest, ImpairmentsApplyToTheirOwnDirection) {
  BedOptions options;
  options.up = Direction().WithMtu(1000);
  options.down = Direction().WithLoss(100);
  ORVANE_MAKE_BED(bed, options);
  Process server = bed.StartServer();
  ASSERT_TRUE(server) << bed.error();
  const std::size_t mark = e2e::MarkStatusLines(*server);

  UniqueFd s = bed.Socket(Side::kClient, SOCK_DGRAM);
  ASSERT_TRUE(s.Valid());
  constexpr int kDatagrams = 20;
  for (int i = 0; i < kDatagrams; ++i) {
    ASSERT_TRUE(SendTo(s.Get(), kServerAddress, kEchoPort, std::string(1400, 'u')));
  }
  EXPECT_FALSE(e2e::ReceiveWithin(s.Get(), e2e::In(500ms)).has_value()) << "an answer came up";

  std::uint64_t answered = 0;
  for (const auto& f : StatusLinesSince(*server, mark, 2200ms)) answered += f.udpPackets;
  EXPECT_EQ(answered, static_cast<std::uint64_t>(kDatagrams));
  const auto client = bed.IpCounters(Side::kClient);
  const auto serverCounters = bed.IpCounters(Side::kServer);
  EXPECT_EQ(client.at("FragCreates"), 2 * kDatagrams);
  EXPECT_EQ(serverCounters.at("ReasmOKs"), kDatagrams);
  EXPECT_EQ(serverCounters.at("FragCreates"), 0);
}

// With a router: three namespaces, the ends reaching each other through the router (one hop:
// the router forwards), every impairment on the router's interfaces and none on the ends', and
// all three gone with the bed, the processes in the router included.
TEST_F(TestbedTest, ARouterBedForwardsAndImpairsOnlyAtTheRouter) {
  std::string name;
  {
    BedOptions options = BedOptions::ThroughRouter(Direction().WithRate("20mbit").WithQueueMs(50));
    options.down.queueMs = 0;
    options.down.queueBytes = 30000;
    ORVANE_MAKE_BED(bed, options);
    name = bed.name();
    EXPECT_TRUE(Lists(name));
    const RunResult route = bed.Run(Side::kClient, {"ip", "route", "get", kServerAddress}, 10s);
    EXPECT_NE(route.out.find(std::string("via ") + kRouterClientSideAddress), std::string::npos)
        << route.Describe();
    for (const Side end : {Side::kClient, Side::kServer}) {
      const RunResult qdiscs = bed.Run(end, {"tc", "qdisc", "show"}, 10s);
      EXPECT_EQ(qdiscs.out.find("tbf"), std::string::npos) << qdiscs.Describe();
    }
    const RunResult towardsServer =
        bed.Run(Side::kRouter, {"tc", "qdisc", "show", "dev", kRouterServerInterface}, 10s);
    EXPECT_NE(towardsServer.out.find("rate 20Mbit"), std::string::npos) << towardsServer.out;
    EXPECT_NE(towardsServer.out.find("lat 50ms"), std::string::npos) << towardsServer.out;
    const RunResult towardsClient =
        bed.Run(Side::kRouter, {"tc", "qdisc", "show", "dev", kRouterClientInterface}, 10s);
    EXPECT_NE(towardsClient.out.find("rate 20Mbit"), std::string::npos) << towardsClient.out;
    EXPECT_NE(towardsClient.out.find("bfifo"), std::string::npos) << towardsClient.out;
    EXPECT_NE(towardsClient.out.find("limit 30000b"), std::string::npos) << towardsClient.out;

    Process server = bed.StartServer();
    ASSERT_TRUE(server) << bed.error();
    ExpectAllAnswered(bed, 50, 1000, 4);
    // One router on the way: the client's datagrams arrive with their time to live one less.
    const RunResult ping =
        bed.Run(Side::kClient, {"ping", "-n", "-c", "1", "-W", "2", kServerAddress}, 10s);
    EXPECT_NE(ping.out.find("ttl=63"), std::string::npos) << ping.Describe();

    Process sleeper = bed.Start(Side::kRouter, {"/bin/sleep", "60"});
    ASSERT_TRUE(sleeper) << bed.error();
    EXPECT_TRUE(bed.Down());
    EXPECT_TRUE(sleeper->WaitForExit(e2e::In(5s)).has_value()) << "the process outlived its bed";
  }
  for (const char* side : {"-client", "-router", "-server"}) {
    EXPECT_FALSE(NamespaceExists(name + side)) << side;
  }
  EXPECT_FALSE(Lists(name));
}

// Wrong options are refused before anything is made, and a failure half-way removes what was
// made.
TEST_F(TestbedTest, RefusesWrongOptionsAndLeavesNothing) {
  struct Case {
    std::vector<std::string> options;
    const char* says;
  };
  const Case cases[] = {
      {{"--rate", "fast"}, "not a rate"},
      {{"--queue", "100"}, "needs a rate"},
      {{"--up-loss", "101"}, "percentage"},
      {{"--mtu", "1501"}, "MTU"},
      {{"--down-mtu", "60"}, "MTU"},
      {{"--jitter", "5"}, "unknown option"},
      {{"--queue-bytes", "100"}, "bytes"},
      {{"--router", "--queue-bytes", "30000"}, "needs a rate"},
      {{"--rate", "1mbit", "--queue", "50", "--queue-bytes", "30000"}, "give one"},
  };
  const std::string name = "ov" + std::to_string(getpid()) + "-wrong";
  for (const Case& c : cases) {
    std::vector<std::string> args{"up", name};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult up = Bed::RunTestbed(args, 10s);
    EXPECT_EQ(up.Status(), ExitedWith(1)) << c.options[0] << ": " << up.Describe();
    EXPECT_NE(up.err.find(c.says), std::string::npos) << c.options[0] << ": " << up.Describe();
    EXPECT_FALSE(NamespaceExists(name + "-client")) << c.options[0];
    EXPECT_FALSE(NamespaceExists(name + "-server")) << c.options[0];
    EXPECT_FALSE(NamespaceExists(name + "-router")) << c.options[0];
  }
}

// A test killed outright (SIGKILL: no destructor, no exit handler) leaves no namespace and no
// process: the guard removes its bed.
TEST_F(TestbedTest, AKilledTestLeavesNothing) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    Bed bed;
    Process sleeper = bed.Made() ? bed.Start(Side::kClient, {"/bin/sleep", "60"}) : nullptr;
    const std::string name = bed.Made() && sleeper ? bed.name() : std::string("-");
    (void)!write(report[1], name.data(), name.size());
    close(report[1]);
    pause();
    _exit(0);
  }
  close(report[1]);
  char buf[64] = {};
  const ssize_t n = read(report[0], buf, sizeof buf - 1);
  close(report[0]);
  const std::string name(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_FALSE(name.empty() || name == "-") << "the child could not make its bed";
  // The guard runs `testbed down` at once; generous for a loaded machine.
  EXPECT_TRUE(GoneWithin(name, 20s)) << "bed " << name << " outlived its killed test";
}

// Without root, or without one of its commands, the script says so in one line and exits 2.
TEST(TestbedPrerequisites, MissingPrerequisitesExitTwoInOneLine) {
  if (geteuid() != 0) {
    const RunResult up = Bed::RunTestbed({"up", "ov-nonroot"}, 10s);
    EXPECT_EQ(up.Status(), ExitedWith(2)) << up.Describe();
    EXPECT_NE(up.err.find("root"), std::string::npos) << up.Describe();
    return;
  }
  // As root: a PATH that has everything the script needs but nft.
  const std::string dir =
      std::filesystem::temp_directory_path() / ("orvane-testbed-path-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (const char* tool : {"/usr/bin/bash", "/usr/bin/awk", "/usr/sbin/ip", "/usr/sbin/tc"}) {
    std::filesystem::create_symlink(tool,
                                    dir + "/" + std::filesystem::path(tool).filename().string());
  }
  e2e::ServerOptions options;
  options.command = {"/usr/bin/env", "PATH=" + dir, TestbedScript(), "up", "ov-nonft"};
  e2e::ServerProcess process(options);
  ASSERT_TRUE(process.Started()) << process.error();
  const auto status = process.WaitForExit(e2e::In(10s));
  process.ReadRemainingOutput(e2e::In(1s));
  std::filesystem::remove_all(dir);
  EXPECT_EQ(e2e::DescribeWaitStatus(status), ExitedWith(2)) << process.Stderr();
  EXPECT_EQ(process.Stderr(), "testbed: needs nft (Debian packages iproute2 and nftables)\n");
  EXPECT_FALSE(NamespaceExists("ov-nonft-client"));
}

}  // namespace
}  // namespace orvane::path
