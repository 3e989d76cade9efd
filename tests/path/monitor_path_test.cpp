// The monitor across a lossy path, read through a real Prometheus: the loss ratio PromQL
// computes from the scraped counters must be the link's, within binomial bounds.

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/e2e/http_client.h"
#include "tests/path/path_test.h"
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

}  // namespace
}  // namespace orvane::path
