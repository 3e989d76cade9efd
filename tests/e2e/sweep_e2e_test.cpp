// SPDX-License-Identifier: BSD-2-Clause
// orvane-probe sweep against the real server on loopback: a path far wider than the server's
// limit shows that limit, with and without the don't-fragment bit; a port where nothing
// listens shows that nothing came back.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/e2e/json_members.h"
#include "tests/e2e/serving_test.h"
#include "tests/support/faulty_server.h"
#include "tests/support/harness.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

struct Sweep {
  std::optional<int> status;
  std::string out;
  std::string err;

  [[nodiscard]] std::optional<double> Number(const std::string& key) const {
    return JsonNumber(out, key);
  }
  [[nodiscard]] bool Has(const std::string& member) const {
    return out.find(member) != std::string::npos;
  }
};

Sweep RunSweep(std::uint16_t port, const char* host, std::vector<std::string> extra = {}) {
  ServerOptions options;
  options.program = ORVANE_PROBE_BINARY;
  options.args = {"sweep", "--tries", "2", "--wait", "0.2", "--json", "-p", std::to_string(port)};
  options.args.insert(options.args.end(), extra.begin(), extra.end());
  options.args.push_back(host);
  ServerProcess probe(options);
  Sweep sweep;
  if (!probe.Started()) return sweep;
  sweep.status = probe.WaitForExit(In(40s));
  probe.ReadRemainingOutput(In(2s));
  sweep.out = probe.Stdout();
  sweep.err = probe.Stderr();
  return sweep;
}

class SweepAgainstOrvane : public ServingTest {};

TEST_F(SweepAgainstOrvane, LoopbackShowsTheServersLimitOf1500Bytes) {
  const Sweep s = RunSweep(echoPort(), "127.0.0.1");
  ASSERT_EQ(DescribeWaitStatus(s.status), ExitedWith(0)) << s.out << s.err;
  EXPECT_EQ(s.Number("df_largest"), 1500);
  EXPECT_EQ(s.Number("df_packet"), 1528);
  EXPECT_EQ(s.Number("df_smallest_unanswered"), 1501);
  EXPECT_TRUE(s.Has(R"("cause":"server_limit")")) << s.out;
  EXPECT_TRUE(s.Has(R"("black_hole":false)")) << s.out;
  EXPECT_EQ(s.Number("largest_without_df"), 1500);
  EXPECT_TRUE(s.Has(R"("server_limit":true)")) << s.out;
  EXPECT_TRUE(s.Has(R"("steady":true)")) << s.out;
  EXPECT_EQ(s.Number("corrupted"), 0);
  // Bounded, and said so before it started.
  const double most = s.Number("most_seconds").value_or(0);
  EXPECT_GT(most, 0);
  EXPECT_LE(s.Number("seconds").value_or(1e9), most);
  EXPECT_NE(s.err.find("at most"), std::string::npos) << s.err;
}

TEST(SweepAgainstNothing, NothingCameBackIsAFailure) {
  const auto ports = FreePorts(1);
  ASSERT_EQ(ports.size(), 1u);
  const Sweep s = RunSweep(ports[0], "127.0.0.1");
  ASSERT_EQ(DescribeWaitStatus(s.status), ExitedWith(1)) << s.out << s.err;
  EXPECT_TRUE(s.Has(R"("cause":"nothing_back")")) << s.out;
  EXPECT_FALSE(s.Number("df_largest").has_value());
  EXPECT_NE(s.err.find("ECONNREFUSED"), std::string::npos) << s.err;
}

TEST(SweepAgainstOthers, OverIpv6ServersWithoutALimitAnswerEverySize) {
  const FaultyServer server("::1", {});
  ASSERT_TRUE(server.Ready()) << server.error();
  const Sweep s = RunSweep(server.udpPort(), "::1", {"-6", "-s", "3000"});
  ASSERT_EQ(DescribeWaitStatus(s.status), ExitedWith(0)) << s.out << s.err;
  EXPECT_TRUE(s.Has(R"("cause":"none")")) << s.out;
  EXPECT_EQ(s.Number("df_largest"), 3000);
  EXPECT_EQ(s.Number("df_packet"), 3048) << "40 bytes of IPv6 header, 8 of UDP";
  EXPECT_FALSE(s.Number("df_smallest_unanswered").has_value());
  EXPECT_EQ(s.Number("largest_without_df"), 3000);
}

TEST(SweepAgainstOthers, DamagedAnswersAreCountedAndFailTheRun) {
  // Every answer damaged: none counts as an answer.
  FaultPlan plan;
  plan.datagram = DatagramFault::kCorrupt;
  plan.every = 1;
  const FaultyServer server("127.0.0.1", plan);
  ASSERT_TRUE(server.Ready()) << server.error();
  const Sweep s = RunSweep(server.udpPort(), "127.0.0.1", {"-s", "100"});
  ASSERT_EQ(DescribeWaitStatus(s.status), ExitedWith(1)) << s.out << s.err;
  EXPECT_GT(s.Number("corrupted").value_or(0), 0);
  EXPECT_EQ(s.Number("answered"), 0);
  EXPECT_TRUE(s.Has(R"("cause":"nothing_back")")) << s.out;
}

// A server asked at 127.0.0.5 that answers from 127.0.0.1: every size comes back, taken from
// the other address, which is named; the run is not intact, as such answers are dropped by
// connected clients, firewalls and NATs.
TEST(SweepAgainstOthers, AnswersFromAnotherAddressAreTakenAndNamed) {
  FaultPlan plan;
  plan.answerFrom = "127.0.0.1";
  const FaultyServer server("127.0.0.5", plan);
  ASSERT_TRUE(server.Ready()) << server.error();
  const Sweep s = RunSweep(server.udpPort(), "127.0.0.5", {"-s", "3000"});
  ASSERT_EQ(DescribeWaitStatus(s.status), ExitedWith(1)) << s.out << s.err;
  EXPECT_TRUE(s.Has(R"("cause":"none")")) << s.out;
  EXPECT_EQ(s.Number("df_largest"), 3000);
  EXPECT_TRUE(s.Has(R"("elsewhere":{"answers":)")) << s.out;
  EXPECT_TRUE(s.Has(R"("address":"127.0.0.1")")) << s.out;
}

}  // namespace
}  // namespace orvane::e2e
