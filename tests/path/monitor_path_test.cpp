// SPDX-License-Identifier: BSD-2-Clause
// The monitor across a lossy path, read through a real Prometheus: the loss ratio PromQL
// computes from the scraped counters must be the link's, within binomial bounds.

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/path/path_test.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace orvane::path {
namespace {

// Each datagram crosses twice, so it is lost with q = 1 - (1-p)^2; over n settled datagrams
// (answered or lost) the count lost is binomial, and four standard deviations either side
// leave a false failure about once in 16,000 runs.
TEST(MonitorPathTest, PrometheusSeesTheLinksLossWithinBinomialBounds) {
  if (access("/usr/bin/prometheus", X_OK) != 0) GTEST_SKIP() << "prometheus is not installed";
  constexpr double kPercent = 2;
  ORVANE_MAKE_BED(bed, BedOptions::Both(Direction().WithLoss(kPercent)));
  Process server = bed.StartServer();
  ASSERT_TRUE(server) << bed.error();
  testsupport::TempDir dir("orvane-monitor-path");
  ASSERT_FALSE(dir.path().empty());
  // In a fresh namespace the monitor's default port and Prometheus's are free.
  std::ofstream(dir.path() + "/monitor.yaml")
      << "targets:\n  - name: far\n    address: " << kServerAddress
      << "\n    streams: [{udp: {rate: 200, deadline: 1s}}]\n";
  std::ofstream(dir.path() + "/prometheus.yml") << e2e::ScrapeEverySecond("127.0.0.1:19007");
  Process monitor =
      bed.StartProbe(Side::kClient, {"monitor", "--config", dir.path() + "/monitor.yaml"});
  ASSERT_TRUE(monitor) << bed.error();
  Process prometheus = bed.Start(
      Side::kClient,
      {"/usr/bin/prometheus", "--config.file=" + dir.path() + "/prometheus.yml",
       "--storage.tsdb.path=" + dir.path() + "/data", "--web.listen-address=127.0.0.1:9090"});
  ASSERT_TRUE(prometheus) << bed.error();
  std::this_thread::sleep_for(22s);
  ASSERT_TRUE(monitor->Running());
  ASSERT_TRUE(prometheus->Running());

  std::optional<double> up, ratio, settled;
  ASSERT_TRUE(bed.InNamespace(Side::kClient, [&] {
    up = e2e::PromQuery(9090, "up{job=\"orvane\"}");
    ratio = e2e::PromQuery(9090,
                           "orvane_udp_datagrams_lost_total / (orvane_udp_datagrams_lost_total + "
                           "orvane_udp_datagrams_answered_total)");
    settled = e2e::PromQuery(
        9090, "orvane_udp_datagrams_lost_total + orvane_udp_datagrams_answered_total");
  }));
  EXPECT_EQ(up, 1);
  ASSERT_TRUE(ratio && settled);
  const double p = kPercent / 100;
  const double q = 1 - (1 - p) * (1 - p);
  const double n = *settled;
  const double spread = 4 * std::sqrt(q * (1 - q) / n);
  ShowFigures("loss ratio by PromQL " + std::to_string(*ratio) + " over " + std::to_string(n) +
              " datagrams; link " + std::to_string(q) + " +- " + std::to_string(spread));
  EXPECT_GT(n, 3000);  // 200 a second for about 20 s
  EXPECT_NEAR(*ratio, q, spread);
  EXPECT_TRUE(prometheus->Signal(SIGTERM));
  EXPECT_TRUE(prometheus->WaitForExit(e2e::In(20s)));
}

// A target that vanishes and comes back: its far end taken down (what it is sent is dropped
// without a word), then back, then the near end down (no route). The monitor counts each
// under its reason, keeps the target's stream going, finds it again, and a stream to another
// target (orvane in the client end itself) goes on at its rate throughout.
TEST(MonitorPathTest, ATargetThatVanishesIsCountedAndFoundAgain) {
  ORVANE_MAKE_BED(bed);
  Process server = bed.StartServer();
  ASSERT_TRUE(server) << bed.error();
  Process local = bed.Start(Side::kClient, {ServerBinary(), "-e", "7", "-c", "19"});
  ASSERT_TRUE(local) << bed.error();
  testsupport::TempDir dir("orvane-monitor-vanish");
  ASSERT_FALSE(dir.path().empty());
  std::ofstream(dir.path() + "/monitor.yaml")
      << "defaults: {udp: {rate: 20, deadline: 500ms}}\ntargets:\n"
      << "  - {name: far, address: " << kServerAddress << "}\n"
      << "  - {name: near, address: 127.0.0.1}\n";
  Process monitor =
      bed.StartProbe(Side::kClient, {"monitor", "--config", dir.path() + "/monitor.yaml"});
  ASSERT_TRUE(monitor) << bed.error();
  // The figures of one target, and the time they were read.
  struct Figures {
    double sent = 0, answered = 0, lost = 0, noRoute = 0, success = -1;
  };
  auto read = [&](const char* target) {
    Figures f;
    (void)bed.InNamespace(Side::kClient, [&] {
      const auto reply = e2e::HttpRequest(19007, "GET", "/metrics");
      if (!reply) return;
      const std::map<std::string, std::string> t{{"target", target}};
      f.sent = e2e::Sample(reply->body, "orvane_udp_datagrams_sent_total", t).value_or(-1);
      f.answered = e2e::Sample(reply->body, "orvane_udp_datagrams_answered_total", t).value_or(-1);
      f.lost = e2e::Sample(reply->body, "orvane_udp_datagrams_lost_total", t).value_or(-1);
      f.success = e2e::Sample(reply->body, "orvane_stream_success", t).value_or(-1);
      f.noRoute = e2e::Sample(reply->body, "orvane_send_errors_total",
                              {{"target", target}, {"reason", "no_route"}})
                      .value_or(-1);
    });
    return f;
  };
  auto link = [&](Side side, const char* interface, const char* state) {
    const RunResult r = bed.Run(side, {"ip", "link", "set", interface, state}, 10s);
    EXPECT_EQ(r.Status(), e2e::ExitedWith(0)) << r.Describe();
  };
  std::this_thread::sleep_for(2s);
  const Figures farStart = read("far"), nearStart = read("near");
  const auto started = Clock::now();
  EXPECT_EQ(farStart.success, 1);

  // The far end gone: what goes to it is lost, and nothing says so.
  link(Side::kServer, kServerInterface, "down");
  std::this_thread::sleep_for(6s);
  const Figures farGone = read("far");
  EXPECT_EQ(farGone.success, 0);
  EXPECT_GE(farGone.lost - farStart.lost, 80);  // 20 a second for 6 s, less the last 0.5 s

  // Back: found again.
  link(Side::kServer, kServerInterface, "up");
  std::this_thread::sleep_for(4s);
  const Figures farBack = read("far");
  EXPECT_EQ(farBack.success, 1);
  EXPECT_GE(farBack.answered - farGone.answered, 40);

  // The near end down: no route, counted as such; the stream still tries every 50 ms.
  link(Side::kClient, kClientInterface, "down");
  std::this_thread::sleep_for(3s);
  const Figures farCut = read("far"), nearEnd = read("near");
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_EQ(farCut.success, 0);
  EXPECT_GE(farCut.noRoute - farBack.noRoute, 40);
  link(Side::kClient, kClientInterface, "up");

  // The other target went on at its rate all along: 20 a second.
  ShowFigures("far: lost " + std::to_string(farGone.lost - farStart.lost) +
              " while gone, answered " + std::to_string(farBack.answered - farGone.answered) +
              " once back, " + std::to_string(farCut.noRoute - farBack.noRoute) +
              " no route; near: " + std::to_string(nearEnd.sent - nearStart.sent) + " sent, " +
              std::to_string(nearEnd.answered - nearStart.answered) + " answered");
  EXPECT_NEAR(nearEnd.sent - nearStart.sent, 20 * seconds, 20 * seconds * 0.1);
  EXPECT_EQ(nearEnd.answered - nearStart.answered, nearEnd.sent - nearStart.sent);
  EXPECT_TRUE(monitor->Running());
}

}  // namespace
}  // namespace orvane::path
