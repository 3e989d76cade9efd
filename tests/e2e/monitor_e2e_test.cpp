// SPDX-License-Identifier: BSD-2-Clause
// orvane-probe monitor against the real server, read by curl-free HTTP and by a real
// Prometheus: what a scrape shows, reloads good and bad, and the figures PromQL computes from
// the scraped series beside what was configured.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/harness.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace orvane::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using testsupport::TempDir;

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// The monitor on a free port, seen answering /-/healthy.
struct Monitor {
  std::uint16_t port = 0;
  std::unique_ptr<ServerProcess> process;
};

Monitor StartMonitor(std::vector<std::string> args) {
  Monitor monitor;
  const auto ports = FreePorts(1);
  if (ports.empty()) return monitor;
  monitor.port = ports[0];
  ServerOptions options;
  options.program = ORVANE_PROBE_BINARY;
  options.args = {"monitor"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.args.insert(options.args.end(),
                      {"--listen", "127.0.0.1:" + std::to_string(monitor.port)});
  monitor.process = std::make_unique<ServerProcess>(options);
  for (int i = 0; i < 100 && monitor.process->Running(); ++i) {
    const auto healthy = HttpRequest(monitor.port, "GET", "/-/healthy");
    if (healthy && healthy->status == 200) return monitor;
    std::this_thread::sleep_for(milliseconds(50));
  }
  monitor.process.reset();
  return monitor;
}

std::string Config(std::uint16_t echo, std::uint16_t closed, const char* goodRate) {
  return std::string("defaults:\n  port: ") + std::to_string(echo) +
         "\n  udp: {rate: 20, deadline: 1s}\n  tcp: {interval: 1s, timeout: 1s}\n"
         "  labels: {site: lab}\n"
         "targets:\n"
         "  - name: good\n    address: 127.0.0.1\n    streams: [{udp: {rate: " +
         goodRate +
         "}}, {udp: {size: 1000, dscp: ef}}, tcp]\n"
         "  - name: other-loopback\n    address: 127.0.0.2\n"
         // A host name, resolved by the monitor's resolver thread.
         "  - name: by-name\n    address: localhost\n"
         "  - name: closed\n    address: 127.0.0.1\n    port: " +
         std::to_string(closed) + "\n    streams: [udp, tcp]\n";
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = StartServing(In(seconds(10)));
    ASSERT_TRUE(server_.process) << server_.error;
    const auto ports = FreePorts(1);
    ASSERT_FALSE(ports.empty());
    closed_ = ports[0];
    ASSERT_FALSE(dir_.path().empty());
    config_ = dir_.path() + "/monitor.yaml";
  }
  ServingServer server_;
  std::uint16_t closed_ = 0;
  TempDir dir_{"orvane-monitor"};
  std::string config_;
};

TEST_F(MonitorTest, ScrapesAddUpAndFaultsAtTargetsShowUnderTheirReasons) {
  Write(config_, Config(server_.ports.echo, closed_, "20"));
  Monitor monitor = StartMonitor({"--config", config_});
  ASSERT_TRUE(monitor.process) << "the monitor did not serve";
  std::this_thread::sleep_for(milliseconds(2500));
  // At every scrape, for every stream: sent = answered + lost + in flight.
  std::string scrape;
  for (int i = 0; i < 10; ++i) {
    const auto got = HttpRequest(monitor.port, "GET", "/metrics");
    ASSERT_TRUE(got && got->status == 200);
    scrape = got->body;
    for (const char* target : {"good", "other-loopback", "by-name", "closed"}) {
      const std::map<std::string, std::string> labels{{"target", target}, {"size", "64"}};
      const auto sent = Sample(scrape, "orvane_udp_datagrams_sent_total", labels);
      const auto answered = Sample(scrape, "orvane_udp_datagrams_answered_total", labels);
      const auto lost = Sample(scrape, "orvane_udp_datagrams_lost_total", labels);
      const auto inFlight = Sample(scrape, "orvane_udp_datagrams_in_flight", labels);
      ASSERT_TRUE(sent && answered && lost && inFlight) << target << "\n" << scrape;
      EXPECT_EQ(*sent, *answered + *lost + *inFlight) << target;
      EXPECT_GT(*sent, 0) << target;
    }
    std::this_thread::sleep_for(milliseconds(30));
  }
  const std::map<std::string, std::string> good{
      {"target", "good"}, {"protocol", "udp"}, {"size", "64"}};
  const std::map<std::string, std::string> closed{{"target", "closed"}, {"protocol", "udp"}};
  // A name is resolved and its stream answered like any other.
  EXPECT_GT(*Sample(scrape, "orvane_udp_datagrams_answered_total", {{"target", "by-name"}}), 0);
  // The server answers all of loopback from 127.0.0.1, and those answers count.
  EXPECT_GT(*Sample(scrape, "orvane_udp_datagrams_answered_total", {{"target", "other-loopback"}}),
            0);
  EXPECT_EQ(Sample(scrape, "orvane_stream_success", good), 1);
  EXPECT_EQ(Sample(scrape, "orvane_stream_success", {{"target", "good"}, {"protocol", "tcp"}}), 1);
  EXPECT_EQ(Sample(scrape, "orvane_stream_success", closed), 0);
  EXPECT_EQ(Sample(scrape, "orvane_stream_success", {{"target", "closed"}, {"protocol", "tcp"}}),
            0);
  EXPECT_GT(*Sample(scrape, "orvane_send_errors_total",
                    {{"target", "closed"}, {"protocol", "udp"}, {"reason", "refused"}}),
            0);
  EXPECT_GT(*Sample(scrape, "orvane_tcp_check_failures_total",
                    {{"target", "closed"}, {"reason", "refused"}}),
            0);
  EXPECT_EQ(Sample(scrape, "orvane_udp_datagrams_answered_total", closed), 0);
  EXPECT_GT(*Sample(scrape, "orvane_udp_datagrams_lost_total", closed), 0);
  // The marked stream is its own series.
  EXPECT_TRUE(
      Sample(scrape, "orvane_udp_datagrams_sent_total", {{"dscp", "ef"}, {"size", "1000"}}));
  // Nothing in it that promtool would object to.
  const std::string file = dir_.path() + "/scrape.txt";
  Write(file, scrape);
  const std::string check = "promtool check metrics < " + file + " > " + file + ".out 2>&1";
  if (std::system("command -v promtool > /dev/null") == 0) {
    EXPECT_EQ(std::system(check.c_str()), 0);
    std::ifstream out(file + ".out");
    const std::string said((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_EQ(said, "") << said;
  }
  EXPECT_TRUE(monitor.process->Signal(SIGTERM));
  EXPECT_EQ(DescribeWaitStatus(monitor.process->WaitForExit(In(seconds(10)))), ExitedWith(0));
}

TEST_F(MonitorTest, ReloadsKeepCountersRefuseBadFilesAndDropRemovedTargets) {
  Write(config_, Config(server_.ports.echo, closed_, "50"));
  Monitor monitor = StartMonitor({"--config", config_});
  ASSERT_TRUE(monitor.process) << "the monitor did not serve";
  std::this_thread::sleep_for(milliseconds(1000));
  const std::map<std::string, std::string> good{{"target", "good"}, {"size", "64"}};
  const auto before = Sample(HttpRequest(monitor.port, "GET", "/metrics")->body,
                             "orvane_udp_datagrams_sent_total", good);
  ASSERT_TRUE(before);

  // A bad file: refused with its place, the running configuration kept.
  Write(config_, "targets:\n  - address: 127.0.0.1\n    port: 99999\n");
  const auto refused = HttpRequest(monitor.port, "POST", "/-/reload");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_NE(refused->body.find(config_ + ":3:11: port must be 1 to 65535"), std::string::npos)
      << refused->body;
  auto scrape = HttpRequest(monitor.port, "GET", "/metrics")->body;
  EXPECT_NE(scrape.find("\norvane_monitor_config_last_reload_successful 0\n"), std::string::npos);
  EXPECT_GT(*Sample(scrape, "orvane_udp_datagrams_sent_total", good), *before);
  EXPECT_EQ(HttpRequest(monitor.port, "GET", "/-/reload")->status, 405);

  // A good file by SIGHUP: the closed target goes, the good one keeps counting from where it was.
  Write(config_,
        Config(server_.ports.echo, closed_, "50")
            .substr(0, Config(server_.ports.echo, closed_, "50").find("  - name: closed")));
  ASSERT_TRUE(monitor.process->Signal(SIGHUP));
  bool reloaded = false;
  for (int i = 0; i < 100 && !reloaded; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    scrape = HttpRequest(monitor.port, "GET", "/metrics")->body;
    reloaded =
        scrape.find("\norvane_monitor_config_last_reload_successful 1\n") != std::string::npos;
  }
  ASSERT_TRUE(reloaded) << scrape;
  EXPECT_EQ(scrape.find("target=\"closed\""), std::string::npos);
  EXPECT_GT(*Sample(scrape, "orvane_udp_datagrams_sent_total", good), *before);
  EXPECT_TRUE(monitor.process->Signal(SIGTERM));
  EXPECT_EQ(DescribeWaitStatus(monitor.process->WaitForExit(In(seconds(10)))), ExitedWith(0));
}

TEST_F(MonitorTest, ABadFileAtTheStartIsStatusTwoWithItsPlace) {
  Write(config_, "defaults:\n  udp: {rate: fast}\ntargets: [{address: 127.0.0.1}]\n");
  ServerOptions options;
  options.program = ORVANE_PROBE_BINARY;
  options.args = {"monitor", "--config", config_};
  ServerProcess process(options);
  EXPECT_EQ(DescribeWaitStatus(process.WaitForExit(In(seconds(10)))), ExitedWith(2));
  process.ReadRemainingOutput(In(seconds(2)));
  EXPECT_NE(process.Stderr().find(config_ + ":2:15: rate must be a number, not \"fast\""),
            std::string::npos)
      << process.Stderr();
}

TEST_F(MonitorTest, EachFamilyIsASeriesOfItsOwn) {
  if (access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "socat is not installed";
  // orvane answers IPv4 only; socat answers the same port on ::1.
  const std::string port = std::to_string(server_.ports.echo);
  ServerOptions socat;
  socat.program = "/usr/bin/socat";
  socat.args = {"-T", "1", "UDP6-RECVFROM:" + port + ",bind=[::1],fork", "PIPE"};
  ServerProcess echo6(socat);
  ASSERT_TRUE(echo6.Started()) << echo6.error();
  // (Literals: whether localhost has an IPv6 address depends on the machine's hosts file.)
  Write(config_, "defaults: {port: " + port + ", udp: {rate: 20}}\ntargets:\n" +
                     "  - {name: v4, address: 127.0.0.1}\n  - {name: v6, address: '::1'}\n");
  Monitor monitor = StartMonitor({"--config", config_});
  ASSERT_TRUE(monitor.process) << "the monitor did not serve";
  std::this_thread::sleep_for(milliseconds(2000));
  const std::string scrape = HttpRequest(monitor.port, "GET", "/metrics")->body;
  for (const auto& [target, family] : {std::pair{"v4", "ipv4"}, std::pair{"v6", "ipv6"}}) {
    const std::map<std::string, std::string> labels{{"target", target}, {"family", family}};
    const auto answered = Sample(scrape, "orvane_udp_datagrams_answered_total", labels);
    ASSERT_TRUE(answered) << family << "\n" << scrape;
    EXPECT_GT(*answered, 10) << family;
    EXPECT_EQ(Sample(scrape, "orvane_stream_success", labels), 1) << family;
  }
  EXPECT_TRUE(monitor.process->Signal(SIGTERM));
  EXPECT_EQ(DescribeWaitStatus(monitor.process->WaitForExit(In(seconds(10)))), ExitedWith(0));
}

// --- with Prometheus -----------------------------------------------------------------------

TEST_F(MonitorTest, PrometheusScrapesItAndComputesWhatWasConfigured) {
  if (access("/usr/bin/prometheus", X_OK) != 0) GTEST_SKIP() << "prometheus is not installed";
  constexpr double kRate = 20;
  Write(config_, Config(server_.ports.echo, closed_, "20"));
  Monitor monitor = StartMonitor({"--config", config_});
  ASSERT_TRUE(monitor.process) << "the monitor did not serve";
  const auto ports = FreePorts(1);
  ASSERT_FALSE(ports.empty());
  const std::string prometheusYml = dir_.path() + "/prometheus.yml";
  Write(prometheusYml, ScrapeEverySecond("127.0.0.1:" + std::to_string(monitor.port)));
  ServerOptions options;
  options.program = "/usr/bin/prometheus";
  options.args = {"--config.file=" + prometheusYml, "--storage.tsdb.path=" + dir_.path() + "/data",
                  "--web.listen-address=127.0.0.1:" + std::to_string(ports[0])};
  ServerProcess prometheus(options);
  ASSERT_TRUE(prometheus.Started()) << prometheus.error();
  // About 20 s of scrapes.
  std::this_thread::sleep_for(seconds(20));
  ASSERT_TRUE(prometheus.Running());
  const std::uint16_t api = ports[0];

  EXPECT_EQ(PromQuery(api, "up{job=\"orvane\"}"), 1);
  const auto rate =
      PromQuery(api, "rate(orvane_udp_datagrams_sent_total{target=\"good\",size=\"64\"}[10s])");
  ASSERT_TRUE(rate);
  EXPECT_NEAR(*rate, kRate, kRate * 0.1);
  const auto median =
      PromQuery(api,
                "histogram_quantile(0.5, rate(orvane_udp_round_trip_seconds_bucket{target=\"good\","
                "size=\"64\"}[10s]))");
  const auto p99 = PromQuery(
      api,
      "histogram_quantile(0.99, rate(orvane_udp_round_trip_seconds_bucket{target=\"good\","
      "size=\"64\"}[10s]))");
  ASSERT_TRUE(median && p99);
  // A loopback round trip: above nothing, below 10 ms at the median.
  EXPECT_GT(*median, 0);
  EXPECT_LT(*median, 0.01);
  EXPECT_LE(*median, *p99);
  EXPECT_EQ(PromQuery(api, "orvane_stream_success{target=\"good\",protocol=\"udp\",size=\"64\"}"),
            1);
  EXPECT_EQ(PromQuery(api, "orvane_stream_success{target=\"closed\",protocol=\"udp\"}"), 0);
  EXPECT_GT(*PromQuery(api,
                       "orvane_send_errors_total{target=\"closed\",reason=\"refused\","
                       "protocol=\"udp\"}"),
            0);
  // The loss ratio of the good stream, and the closed one's.
  EXPECT_EQ(
      PromQuery(api, "increase(orvane_udp_datagrams_lost_total{target=\"good\",size=\"64\"}[15s])"),
      0);
  // (Each loss is counted a deadline after its send, so the two rates may differ a little.)
  const auto closedLoss =
      PromQuery(api,
                "rate(orvane_udp_datagrams_lost_total{target=\"closed\",protocol=\"udp\"}[10s]) / "
                "rate(orvane_udp_datagrams_sent_total{target=\"closed\",protocol=\"udp\"}[10s])");
  ASSERT_TRUE(closedLoss);
  EXPECT_NEAR(*closedLoss, 1, 0.05);
  // At every scrape Prometheus took, every stream added up.
  EXPECT_EQ(PromQuery(api,
                      "max(max_over_time(abs(orvane_udp_datagrams_sent_total - "
                      "orvane_udp_datagrams_answered_total - orvane_udp_datagrams_lost_total - "
                      "orvane_udp_datagrams_in_flight)[20s:1s]))"),
            0);
  // What the closing note quotes.
  std::printf("PromQL: rate sent %.3f/s (configured %.0f/s), median rtt %.6f s, p99 %.6f s\n",
              *rate, kRate, *median, *p99);
  EXPECT_TRUE(prometheus.Signal(SIGTERM));
  EXPECT_TRUE(prometheus.WaitForExit(In(seconds(20))));
  EXPECT_TRUE(monitor.process->Signal(SIGTERM));
  EXPECT_EQ(DescribeWaitStatus(monitor.process->WaitForExit(In(seconds(10)))), ExitedWith(0));
}

}  // namespace
}  // namespace orvane::e2e
