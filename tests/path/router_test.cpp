// SPDX-License-Identifier: BSD-2-Clause
// The path through a router in the middle (testbed up --router): the bottleneck sits where a
// real path's does, in a device that every connection's packets queue in together, so the load
// mode's rise must follow the queue configured there; the router's random loss must show as
// the probe's loss; and a narrower link behind the router must be found from the router's own
// ICMP "fragmentation needed". irtt and ping, measured on the same bed, stand beside the probe
// as outside references.

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/path/path_test.h"

namespace orvane::path {
namespace {

using e2e::ExitedWith;

// The rate of the load tests, as a slow broadband uplink or a busy shared link.
constexpr const char* kRate = "20mbit";

// A number after `key` in the JSON from `from` on; empty if missing or null.
std::optional<double> NumberAfter(const std::string& json, const std::string& key,
                                  std::size_t from = 0) {
  if (from == std::string::npos) return {};
  return JsonNumber(std::string_view(json).substr(from), key);
}

struct LoadRises {
  RunResult run;
  std::optional<double> idleMedianUs;
  std::optional<double> downloadRiseUs;
  std::optional<double> updownRiseUs;
  std::optional<double> largestRiseUs;
};

// The load mode from the client end: idle, download and updown phases of 2 s each, the
// default 8 connections (recovery left out: nothing here depends on it).
LoadRises RunLoad(Bed& bed) {
  LoadRises f;
  f.run = bed.RunProbe(Side::kClient,
                       {"load", "-t", "2", "--skip", "recovery", "--json", kServerAddress}, 60s);
  const std::string& out = f.run.out;
  f.idleMedianUs = NumberAfter(out, "median", out.find(R"({"name":"idle")"));
  f.downloadRiseUs = NumberAfter(out, "rise_median_us", out.find(R"({"name":"download")"));
  f.updownRiseUs = NumberAfter(out, "rise_median_us", out.find(R"({"name":"updown")"));
  f.largestRiseUs = NumberAfter(out, "rise_us", out.rfind(R"("rise_us")"));
  return f;
}

class RouterLoadTest : public PathTest, public ::testing::WithParamInterface<int> {};

// At the router every reader's segments wait in the one queue towards the client, which TCP
// keeps near full, so the timed datagrams of the download phase wait about the whole queue.
// In updown the echo streams fill the queue towards the server as well; a timed datagram
// crosses both, and its rise lies between one queue and two, depending on how the streams
// share the way down (measured: 1.0 to 1.7 queues).
TEST_P(RouterLoadTest, TheLoadModesRiseFollowsTheRoutersQueue) {
  const int queueMs = GetParam();
  ORVANE_MAKE_BED(bed, BedOptions::ThroughRouter({.rate = kRate, .queueMs = queueMs}));
  Process server = bed.StartServer();
  ASSERT_TRUE(server) << bed.error();
  const LoadRises f = RunLoad(bed);
  ASSERT_EQ(f.run.Status(), ExitedWith(0)) << f.run.Describe();
  ASSERT_TRUE(f.downloadRiseUs && f.updownRiseUs && f.largestRiseUs) << f.run.out;
  const double queueUs = queueMs * 1000.0;
  ShowFigures(std::to_string(queueMs) + " ms at " + kRate + ": download rise " +
              std::to_string(*f.downloadRiseUs / 1000) + " ms, updown " +
              std::to_string(*f.updownRiseUs / 1000) + " ms");
  EXPECT_NEAR(*f.downloadRiseUs, queueUs, 0.2 * queueUs) << f.run.out;
  EXPECT_GE(*f.largestRiseUs, 0.8 * queueUs) << f.run.out;
  EXPECT_LE(*f.largestRiseUs, 2.2 * queueUs) << f.run.out;
}

std::string QueueName(const ::testing::TestParamInfo<int>& info) {
  std::string name = std::to_string(info.param);
  name.append("ms");
  return name;
}
INSTANTIATE_TEST_SUITE_P(Queue, RouterLoadTest, ::testing::Values(25, 50, 100, 200), QueueName);

class RouterPathTest : public PathTest {};

// irtt (its own client and server) during a bulk download by the probe's chargen readers, and
// ping while the path is idle: tools no one here wrote, on the same bed, must see what the
// load mode sees. irtt's round trips under the download rise by the queue as the load mode's
// do; ping's idle round trip and the load mode's are both the bare path's, well under a
// millisecond over veth pairs (the probe's a few tens of microseconds more, for its own
// process on each side).
TEST_F(RouterPathTest, IrttAndPingSeeWhatTheLoadModeSees) {
  for (const char* tool : {"irtt", "ping"}) {
    if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0) {
      GTEST_SKIP() << tool << " is not installed (Debian packages irtt and iputils-ping)";
    }
  }
  constexpr int kQueueMs = 100;
  ORVANE_MAKE_BED(bed, BedOptions::ThroughRouter({.rate = kRate, .queueMs = kQueueMs}));
  Process server = bed.StartServer();
  ASSERT_TRUE(server) << bed.error();
  const std::string irttServer = std::string(kServerAddress) + ":2112";
  Process irtt = bed.Start(Side::kServer, {"irtt", "server", "-b", irttServer});
  ASSERT_TRUE(irtt) << bed.error();

  // ping first, while the path is idle.
  const RunResult ping =
      bed.Run(Side::kClient, {"ping", "-q", "-n", "-c", "20", "-i", "0.05", kServerAddress}, 20s);
  ASSERT_EQ(ping.Status(), ExitedWith(0)) << ping.Describe();
  // "rtt min/avg/max/mdev = 0.045/0.060/0.090/0.014 ms": ping gives no median, its mean.
  const auto figures = ping.out.find("/mdev = ");
  double pingMin = 0;
  double pingMeanMs = 0;
  ASSERT_TRUE(figures != std::string::npos &&
              std::sscanf(ping.out.c_str() + figures, "/mdev = %lf/%lf", &pingMin, &pingMeanMs) ==
                  2)
      << ping.out;
  const double pingMeanUs = pingMeanMs * 1000;

  const LoadRises load = RunLoad(bed);
  ASSERT_EQ(load.run.Status(), ExitedWith(0)) << load.run.Describe();
  ASSERT_TRUE(load.idleMedianUs && load.downloadRiseUs) << load.run.out;

  // irtt's median round trip in microseconds over `seconds`, every 10 ms.
  auto irttMedianUs = [&](const char* seconds) -> std::optional<double> {
    const RunResult r = bed.Run(
        Side::kClient,
        {"irtt", "client", "-i", "10ms", "-d", seconds, "--wait=1s", "-Q", "-o", "-", irttServer},
        30s);
    EXPECT_EQ(r.Status(), ExitedWith(0)) << r.Describe();
    const auto rtt = r.out.find(R"("rtt":)");
    const auto median = NumberAfter(r.out, "median", rtt);
    if (!median) ADD_FAILURE() << "no median round trip from irtt\n" << r.Describe();
    return median ? std::optional<double>(*median / 1000) : std::nullopt;  // ns
  };
  const auto irttIdle = irttMedianUs("2s");
  Process readers =
      bed.StartProbe(Side::kClient, {"chargen", "--json", "-c", "8", "-t", "4", kServerAddress});
  ASSERT_TRUE(readers) << bed.error();
  std::this_thread::sleep_for(1s);  // connected, and the queue full
  const auto irttLoaded = irttMedianUs("2s");
  const auto status = readers->WaitForExit(e2e::In(20s));
  readers->ReadRemainingOutput(e2e::In(1s));
  EXPECT_EQ(e2e::DescribeWaitStatus(status), ExitedWith(0)) << readers->Stderr();
  ASSERT_TRUE(irttIdle && irttLoaded);

  const double irttRiseUs = *irttLoaded - *irttIdle;
  ShowFigures("queue " + std::to_string(kQueueMs) + " ms: load mode's download rise " +
              std::to_string(*load.downloadRiseUs / 1000) + " ms, irtt's rise " +
              std::to_string(irttRiseUs / 1000) + " ms; idle: load mode " +
              std::to_string(*load.idleMedianUs) + " us, ping " + std::to_string(pingMeanUs) +
              " us");
  EXPECT_NEAR(irttRiseUs, kQueueMs * 1000.0, 0.2 * kQueueMs * 1000.0);
  EXPECT_NEAR(*load.downloadRiseUs, irttRiseUs, 0.2 * kQueueMs * 1000.0);
  EXPECT_LT(pingMeanUs, 1000);
  EXPECT_LT(*load.idleMedianUs, pingMeanUs + 1000) << load.run.out;
}

// Random loss as the router forwards, in both directions or in one: a datagram comes back with
// probability (1-up)(1-down), so the probe's count of lost datagrams is binomial; four standard
// deviations either side, as over the plain link.
TEST_F(RouterPathTest, LossAtTheRouterIsCountedAsConfigured) {
  const struct {
    const char* name;
    double upPercent;
    double downPercent;
  } cases[] = {{"2% each way", 2, 2}, {"5% up only", 5, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BedOptions options;
    options.router = true;
    options.up.lossPercent = c.upPercent;
    options.down.lossPercent = c.downPercent;
    ORVANE_MAKE_BED(bed, options);
    Process server = bed.StartServer();
    ASSERT_TRUE(server) << bed.error();
    constexpr int kDatagrams = 4000;
    const RunResult udp =
        ProbeOk(bed, Side::kClient,
                {"udp", "-r", "2000", "-n", std::to_string(kDatagrams), kServerAddress});
    const double q = 1 - (1 - c.upPercent / 100) * (1 - c.downPercent / 100);
    const double mean = kDatagrams * q;
    const double spread = 4 * std::sqrt(kDatagrams * q * (1 - q));
    ShowFigures(std::string(c.name) + " at the router: " + std::to_string(Field(udp, "lost")) +
                " of " + std::to_string(kDatagrams) + " lost, expected " + std::to_string(mean) +
                " +- " + std::to_string(spread));
    EXPECT_EQ(Field(udp, "sent"), kDatagrams) << udp.out;
    EXPECT_NEAR(Field(udp, "lost"), mean, spread) << udp.out;
    EXPECT_EQ(Field(udp, "corrupted"), 0) << udp.out;
  }
}

// The link behind the router carries 1280 bytes: the router answers a larger datagram with the
// don't-fragment bit with its own "fragmentation needed", which the sweep believes, and
// passes one without it in pieces (cut by the client, which has learnt the path's MTU from the
// router), so that up to the server's own limit everything comes back.
TEST_F(RouterPathTest, TheSweepFindsTheRoutersSmallerMtuFromItsIcmp) {
  ORVANE_MAKE_BED(bed, BedOptions::ThroughRouter(Direction().WithMtu(1280)));
  Process server = bed.StartServer();
  ASSERT_TRUE(server) << bed.error();
  const RunResult sweep = bed.RunProbe(Side::kClient, {"sweep", "--json", kServerAddress}, 60s);
  ASSERT_EQ(sweep.Status(), ExitedWith(0)) << sweep.Describe();
  const std::string& json = sweep.out;
  EXPECT_EQ(JsonNumber(json, "df_largest"), 1252) << json;
  EXPECT_EQ(JsonNumber(json, "df_smallest_unanswered"), 1253) << json;
  EXPECT_NE(json.find(R"("cause":"fragmentation_needed","mtu":1280,"black_hole":false)"),
            std::string::npos)
      << json;
  EXPECT_EQ(JsonNumber(json, "largest_without_df"), 1500) << json;
  EXPECT_NE(json.find(R"("server_limit":true)"), std::string::npos) << json;
  // The client's own interface carries 1500 bytes: only the router's message can have taught
  // it the path's 1280, which it now keeps for the server's address.
  const RunResult route = bed.Run(Side::kClient, {"ip", "route", "get", kServerAddress}, 10s);
  EXPECT_NE(route.out.find("mtu 1280"), std::string::npos) << route.Describe();
}

}  // namespace
}  // namespace orvane::path
