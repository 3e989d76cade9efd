// SPDX-License-Identifier: BSD-2-Clause
// The monitor's soak: 500 streams across the test bed with 2% loss each way, scraped every
// second, its configuration read again every 5 s and every second time a bad one. What must
// hold throughout: at every scrape, for every stream, sent = answered + lost + in flight;
// each bad file leaves orvane_monitor_config_last_reload_successful at 0 and each good one at
// 1; resident memory and open descriptors flat after the first minute. Not a ctest test (ten
// minutes by default); ORVANE_SOAK_SECONDS shortens it, e.g. for a quick look:
//
//   ORVANE_SOAK_SECONDS=120 build/release/tests/soak/orvane_monitor_soak

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "tests/path/path_test.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace orvane::path {
namespace {

constexpr int kStreams = 500;

std::string Config(int rateTenths) {
  std::string text = "defaults:\n  udp: {rate: " + std::to_string(rateTenths / 10.0) +
                     ", deadline: 1s}\ntargets:\n";
  for (int i = 0; i < kStreams; ++i) {
    text += "  - {name: s" + std::to_string(i) + ", address: " + kServerAddress + "}\n";
  }
  return text;
}

long RssKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

long OpenFiles(pid_t pid) {
  long n = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// For every stream in a scrape: sent - answered - lost - in flight, which must be 0; and how
// many streams it found.
struct Balance {
  int streams = 0;
  int unbalanced = 0;
  std::string example;
};

Balance Check(const std::string& scrape) {
  std::map<std::string, std::map<std::string, double>> byStream;
  std::size_t at = 0;
  while (at < scrape.size()) {
    const auto end = std::min(scrape.find('\n', at), scrape.size());
    const std::string line = scrape.substr(at, end - at);
    at = end + 1;
    if (line.rfind("orvane_udp_datagrams_", 0) != 0) continue;
    const auto brace = line.find('{');
    const auto close = line.find('}');
    if (brace == std::string::npos || close == std::string::npos) continue;
    byStream[line.substr(brace, close - brace)][line.substr(0, brace)] =
        std::stod(line.substr(close + 2));
  }
  Balance balance;
  for (auto& [labels, m] : byStream) {
    ++balance.streams;
    const double rest = m["orvane_udp_datagrams_sent_total"] -
                        m["orvane_udp_datagrams_answered_total"] -
                        m["orvane_udp_datagrams_lost_total"] - m["orvane_udp_datagrams_in_flight"];
    if (rest != 0) {
      ++balance.unbalanced;
      balance.example = labels + " off by " + std::to_string(rest);
    }
  }
  return balance;
}

TEST(MonitorSoak, FlatAndBalancedUnderLossAndReloads) {
  const char* given = std::getenv("ORVANE_SOAK_SECONDS");
  const int seconds = given != nullptr ? std::atoi(given) : 600;
  ORVANE_MAKE_BED(bed, BedOptions::Both(Direction().WithLoss(2)));
  Process server = bed.StartServer();
  ASSERT_TRUE(server) << bed.error();
  const testsupport::TempDir dir("orvane-monitor-soak");
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.path() + "/monitor.yaml";
  std::ofstream(file) << Config(10);
  Process monitor = bed.StartProbe(Side::kClient, {"monitor", "--config", file});
  ASSERT_TRUE(monitor) << bed.error();
  const pid_t pid = monitor->pid();

  long rssAtMinute = -1, filesAtMinute = -1, rssMost = 0, filesMost = 0;
  int scrapes = 0, badScrapes = 0, reloads = 0, reloadMismatches = 0;
  bool lastGood = true;
  std::string problem;
  const auto start = Clock::now();
  for (int second = 1; second <= seconds && monitor->Running(); ++second) {
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    // Every 5 s a new file, every second time a bad one (a rate of "fast").
    if (second % 5 == 0) {
      lastGood = !lastGood;
      std::ofstream(file)
          << (lastGood ? Config(10 + (second / 10) % 2)
                       : "defaults: {udp: {rate: fast}}\ntargets: [{address: 198.18.0.1}]\n");
      (void)monitor->Signal(SIGHUP);
      ++reloads;
      std::this_thread::sleep_for(200ms);
    }
    // Read before the scrape, whose connection would count as a descriptor of its own.
    const long rss = RssKib(pid), files = OpenFiles(pid);
    if (second == std::min(60, seconds / 2)) {
      rssAtMinute = rss;
      filesAtMinute = files;
    }
    if (rssAtMinute >= 0) {
      rssMost = std::max(rssMost, rss);
      filesMost = std::max(filesMost, files);
    }
    std::optional<e2e::HttpReply> reply;
    (void)bed.InNamespace(Side::kClient,
                          [&] { reply = e2e::HttpRequest(19007, "GET", "/metrics"); });
    if (!reply || reply->status != 200) {
      ++badScrapes;
      continue;
    }
    ++scrapes;
    const Balance balance = Check(reply->body);
    if (balance.streams != kStreams || balance.unbalanced != 0) {
      ++badScrapes;
      problem = std::to_string(balance.streams) + " streams, " +
                std::to_string(balance.unbalanced) + " unbalanced: " + balance.example;
    }
    const bool good =
        reply->body.find("\norvane_monitor_config_last_reload_successful 1\n") != std::string::npos;
    if (second % 5 == 0 && good != lastGood) ++reloadMismatches;
  }
  ShowFigures(std::to_string(scrapes) + " scrapes, " + std::to_string(reloads) +
              " reloads; resident " + std::to_string(rssAtMinute) +
              " KiB after the first minute, " + std::to_string(rssMost) +
              " KiB at most after; descriptors " + std::to_string(filesAtMinute) + ", at most " +
              std::to_string(filesMost));
  EXPECT_TRUE(monitor->Running());
  EXPECT_EQ(badScrapes, 0) << problem;
  EXPECT_EQ(reloadMismatches, 0);
  // Flat: a few pages of allocator slack, no growth with time.
  EXPECT_LE(rssMost, rssAtMinute + rssAtMinute / 10);
  EXPECT_EQ(filesMost, filesAtMinute);
}

}  // namespace
}  // namespace orvane::path
