// SPDX-License-Identifier: BSD-2-Clause
// orvane-probe load across a shaped path: a deep queue shows as a large rise and a poor
// grade, a shallow one as a small rise and a good grade, an unshaped link as what the machine
// itself adds; and the DSCP marks arrive on the wire, counted by nftables at the far end.
//
// Phases are 2 s (the group has a two-minute budget). The shaper is a token bucket at each
// sender's interface that holds `queueMs` of traffic at the rate; the timed datagrams share
// its queue with the load, so under load they wait behind it in each direction it fills.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/path/bed.h"

namespace orvane::path {
namespace {

using e2e::ExitedWith;

struct LoadFigures {
  RunResult run;
  std::optional<double> riseUs;  // the verdict's largest rise
  std::string grade;
  std::string risePhase;
  std::optional<double> recoveryRiseUs;
};

std::optional<double> NumberAfter(const std::string& text, const std::string& key,
                                  std::size_t from = 0) {
  const std::string name = "\"" + key + "\":";
  const auto at = text.find(name, from);
  if (at == std::string::npos || text.compare(at + name.size(), 4, "null") == 0) return {};
  return std::strtod(text.c_str() + at + name.size(), nullptr);
}

std::string TextOf(const std::string& text, const std::string& key) {
  const std::string name = "\"" + key + "\":\"";
  const auto at = text.find(name);
  if (at == std::string::npos) return "";
  return text.substr(at + name.size(), text.find('"', at + name.size()) - at - name.size());
}

LoadFigures RunLoad(Bed& bed, std::vector<std::string> extra) {
  std::vector<std::string> argv = {ProbeBinary(), "load", "-t", "2", "--json"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(kServerAddress);
  LoadFigures f;
  f.run = bed.Run(Side::kClient, argv, 60s);
  f.riseUs = NumberAfter(f.run.out, "rise_us");
  f.grade = TextOf(f.run.out, "grade");
  f.risePhase = TextOf(f.run.out, "rise_phase");
  const auto recovery = f.run.out.find(R"({"name":"recovery")");
  if (recovery != std::string::npos) {
    f.recoveryRiseUs = NumberAfter(f.run.out, "rise_median_us", recovery);
  }
  return f;
}

class LoadPathTest : public PathTest {};

TEST_F(LoadPathTest, ADeepQueueShowsAsALargeRiseAndAPoorGrade) {
  // 50 Mbit/s each way with 100 ms of queue: 625 kB that the load's TCP streams fill.
  ORVANE_MAKE_BED(bed, BedOptions::Both({.rate = "50mbit", .queueMs = 100}));
  Process server = bed.StartServer();
  ASSERT_TRUE(server) << bed.error();
  // 32 connections: the bed shapes at each sender's own interface, where the kernel lets a
  // TCP connection keep only a few packets queued (TCP small queues), so 8 connections hold
  // the queue at a few tens of milliseconds; a router in the middle of a real path has no
  // such limit, and 32 connections fill it as such a router's queue fills.
  const LoadFigures f = RunLoad(bed, {"-c", "32"});
  ASSERT_EQ(f.run.Status(), ExitedWith(0)) << f.run.Describe();
  ASSERT_TRUE(f.riseUs.has_value()) << f.run.out;
  // TCP keeps a drop-tail queue between about 70% and all of full, so the median datagram
  // waits most of the 100 ms in the direction the upload fills (and a little in the other):
  // at least half the queue, at most both queues full with room for a busy machine.
  EXPECT_GE(*f.riseUs, 50'000) << f.run.out;
  EXPECT_LE(*f.riseUs, 250'000) << f.run.out;
  EXPECT_TRUE(f.grade == "C" || f.grade == "D" || f.grade == "F") << f.grade << "\n" << f.run.out;
  // The download is verified chargen through the 50 Mbit/s shaper: 6.25 MB/s of packets, a
  // little less of payload. The bucket's 2 ms of burst allows a few kilobytes more, no more.
  const auto download = f.run.out.find(R"({"name":"download")");
  const auto mbPerS = NumberAfter(f.run.out, "mb_per_s_down", download);
  ASSERT_TRUE(mbPerS.has_value()) << f.run.out;
  EXPECT_GT(*mbPerS, 4.0) << f.run.out;
  EXPECT_LT(*mbPerS, 6.4) << f.run.out;
  // Once the load is gone the queue drains in 100 ms, and the path is as fast as before.
  ASSERT_TRUE(f.recoveryRiseUs.has_value()) << f.run.out;
  EXPECT_LT(*f.recoveryRiseUs, 10'000) << f.run.out;
}

TEST_F(LoadPathTest, AShallowQueueOrNoneShowsAsASmallRiseAndAGoodGrade) {
  // Below 30 ms is grade A or A+. A shallow queue: 5 ms each way plus the bucket's 2 ms of
  // burst, at most about 15 ms when both directions are full. No shaper: the datagrams wait
  // only in the machine's own socket and device queues (well under a millisecond when
  // measured) and for a core. Either leaves room for other tests sharing the two cores.
  const struct {
    const char* name;
    BedOptions options;
  } cases[] = {
      {"shallow queue", BedOptions::Both({.rate = "50mbit", .queueMs = 5})},
      {"unshaped", BedOptions{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ORVANE_MAKE_BED(bed, c.options);
    Process server = bed.StartServer();
    ASSERT_TRUE(server) << bed.error();
    const LoadFigures f = RunLoad(bed, {"--skip", "recovery"});
    ASSERT_EQ(f.run.Status(), ExitedWith(0)) << f.run.Describe();
    ASSERT_TRUE(f.riseUs.has_value()) << f.run.out;
    EXPECT_LT(*f.riseUs, 30'000) << f.run.out;
    EXPECT_TRUE(f.grade == "A+" || f.grade == "A") << f.grade << "\n" << f.run.out;
  }
}

// nftables in the server's end counts what arrives with each mark: the timed datagrams and
// the connect probes marked EF, the load's connections CS1, and nothing unmarked.
TEST_F(LoadPathTest, MarksArriveAsAsked) {
  ORVANE_MAKE_BED(bed);
  Process server = bed.StartServer();
  ASSERT_TRUE(server) << bed.error();
  const std::string table = "load_dscp_" + std::to_string(getpid());
  const RunResult rules = Bed::RunTestbed(
      {"exec", bed.name(), "server", "nft",
       "add table inet " + table + "; add chain inet " + table +
           " input { type filter hook input priority -10; policy accept; }; "
           "add rule inet " +
           table + " input iifname " + kServerInterface +
           " udp dport 7 ip dscp ef counter; "
           "add rule inet " +
           table + " input iifname " + kServerInterface +
           " udp dport 7 ip dscp != ef counter; "
           "add rule inet " +
           table + " input iifname " + kServerInterface +
           " tcp dport 7 ip dscp ef counter; "
           "add rule inet " +
           table + " input iifname " + kServerInterface +
           " tcp dport { 7, 19 } ip dscp cs1 counter; "
           "add rule inet " +
           table + " input iifname " + kServerInterface +
           " tcp dport { 7, 19 } tcp flags & rst == 0 ip dscp != { ef, cs1 } counter"},
      10s);
  ASSERT_EQ(rules.Status(), ExitedWith(0)) << rules.Describe();

  const RunResult run =
      bed.Run(Side::kClient,
              {ProbeBinary(), "load", "-t", "1", "-c", "2", "--skip", "recovery", "--dscp", "ef",
               "--load-dscp", "cs1", "--connect-probe", "--json", kServerAddress},
              60s);
  ASSERT_EQ(run.Status(), ExitedWith(0)) << run.Describe();
  // The run's own count of timed datagrams follows its phases.
  const auto sent = NumberAfter(run.out, "sent", run.out.find("],\"sent\""));
  ASSERT_TRUE(sent.has_value()) << run.out;

  const RunResult listed = Bed::RunTestbed(
      {"exec", bed.name(), "server", "nft", "list", "chain", "inet", table, "input"}, 10s);
  ASSERT_EQ(listed.Status(), ExitedWith(0)) << listed.Describe();
  // "... counter packets N bytes M", one rule a line, in the order they were added.
  std::vector<double> packets;
  for (std::size_t at = 0; (at = listed.out.find("counter packets ", at)) != std::string::npos;
       ++at) {
    packets.push_back(std::strtod(listed.out.c_str() + at + 16, nullptr));
  }
  ASSERT_EQ(packets.size(), 5u) << listed.out;
  // Nothing is lost on an unshaped link: every timed datagram arrives, each marked.
  EXPECT_EQ(packets[0], *sent) << "timed datagrams marked ef\n" << listed.out;
  EXPECT_EQ(packets[1], 0) << "timed datagrams without the mark\n" << listed.out;
  EXPECT_GT(packets[2], 0) << "connect probes marked ef\n" << listed.out;
  EXPECT_GT(packets[3], 100) << "load connections marked cs1\n" << listed.out;
  // The resets the system sends for a connection already closed (a chargen reader gone while
  // data still arrives) belong to no socket and go unmarked; nothing else may.
  EXPECT_EQ(packets[4], 0) << "TCP without either mark\n" << listed.out;
}

}  // namespace
}  // namespace orvane::path
