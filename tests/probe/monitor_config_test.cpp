// SPDX-License-Identifier: BSD-2-Clause
// The monitor's configuration file: what good files give, and for bad ones the place and the
// reason, since a reload that fails keeps the old configuration and the user reads only this.

#include "probe/cli/monitor_config.h"

#include <gtest/gtest.h>

#include "probe/cli/options.h"

#include <cstdio>
#include <string>
#include <variant>

namespace orvane::probe {
namespace {

MonitorConfig Good(const std::string& text) {
  auto read = ReadMonitorConfig(text, "monitor.yaml");
  if (const auto* error = std::get_if<ConfigError>(&read)) {
    ADD_FAILURE() << error->Text();
    return {};
  }
  return std::get<MonitorConfig>(read);
}

TEST(MonitorConfig, DefaultsAtTheTopReachEveryTargetAndStream) {
  const auto config = Good(R"(
listen: 127.0.0.1:9999
defaults:
  port: 7007
  family: both
  resolve_every: 1m
  labels: {site: ams, team: net}
  udp: {rate: 10, size: 200, dscp: ef, deadline: 500ms}
  tcp: {interval: 30s, timeout: 2}
targets:
  - name: core
    address: core.example
    labels: {site: fra}
    streams: [udp, {udp: {size: 1400}}, tcp]
  - address: 192.0.2.1
    port: 9
  - address: 2001:db8::1
)");
  ASSERT_EQ(config.targets.size(), 3u);
  EXPECT_EQ(config.listen, "127.0.0.1:9999");
  const auto& core = config.targets[0];
  EXPECT_EQ(core.port, 7007);
  EXPECT_TRUE(core.ipv4 && core.ipv6);
  EXPECT_EQ(core.resolveEvery, 60);
  EXPECT_EQ(core.labels, (MonitorLabels{{"site", "fra"}, {"team", "net"}}));
  ASSERT_EQ(core.streams.size(), 3u);
  EXPECT_EQ(core.streams[0].rate, 10);
  EXPECT_EQ(core.streams[0].size, 200u);
  EXPECT_EQ(core.streams[0].dscp, 46);
  EXPECT_EQ(core.streams[0].deadline, 0.5);
  EXPECT_EQ(core.streams[1].size, 1400u);
  EXPECT_EQ(core.streams[1].rate, 10);
  EXPECT_EQ(core.streams[2].protocol, StreamProtocol::kTcp);
  EXPECT_EQ(core.streams[2].interval, 30);
  EXPECT_EQ(core.streams[2].timeout, 2);
  EXPECT_EQ(core.streams[2].size, 8u);
  // A target without streams gets the default one; a literal decides its family.
  const auto& plain = config.targets[1];
  EXPECT_EQ(plain.name, "192.0.2.1");
  EXPECT_EQ(plain.port, 9);
  ASSERT_EQ(plain.streams.size(), 1u);
  EXPECT_EQ(plain.streams[0].protocol, StreamProtocol::kUdp);
  EXPECT_TRUE(plain.ipv4 && !plain.ipv6);
  EXPECT_TRUE(!config.targets[2].ipv4 && config.targets[2].ipv6);
}

TEST(MonitorConfig, BuiltInDefaultsWhenTheFileGivesNone) {
  const auto config = Good("targets: [{address: 192.0.2.1}]");
  ASSERT_EQ(config.targets.size(), 1u);
  const auto& stream = config.targets[0].streams.at(0);
  EXPECT_EQ(config.targets[0].port, 7);
  EXPECT_EQ(stream.rate, 1);
  EXPECT_EQ(stream.size, 64u);
  EXPECT_EQ(stream.deadline, 3);
  EXPECT_EQ(stream.dscp, 0);
}

TEST(MonitorConfig, EachStreamIsASeriesPerFamilyWithItsLabels) {
  const auto plans = PlanStreams(Good(R"(
targets:
  - {name: a, address: a.example, family: both, labels: {pop: x},
     streams: [{udp: {size: 100}}, {udp: {size: 1400}}, tcp]}
)"));
  ASSERT_EQ(plans.size(), 6u);
  EXPECT_EQ(plans[0].family, 4);
  EXPECT_EQ(plans[3].family, 6);
  EXPECT_EQ(plans[1].labels, (MonitorLabels{{"target", "a"},
                                            {"address", "a.example"},
                                            {"family", "ipv4"},
                                            {"protocol", "udp"},
                                            {"dscp", "df"},
                                            {"size", "1400"},
                                            {"pop", "x"}}));
  // No port and no sequence number among the labels; the key still tells ports apart.
  for (const auto& plan : plans) {
    for (const auto& [name, value] : plan.labels) EXPECT_NE(name, "port");
  }
  EXPECT_NE(plans[0].key, plans[1].key);
}

TEST(MonitorConfig, BadFilesAreRefusedWithTheirPlaceAndReason) {
  struct Bad {
    const char* text;
    int line;
    int column;
    const char* reason;  // a part of it
  };
  const Bad cases[] = {
      {"", 0, 0, "no configuration"},
      {"targets: [ {address: a", 1, 1, "flow"},  // yaml-cpp's own words for a syntax error
      {"- a\n- b\n", 1, 1, "must be a map"},
      {"listen: :1\n", 1, 1, "targets must be a list"},
      {"targets: []\n", 1, 10, "at least one target"},
      {"targets:\n  - name: x\n", 2, 5, "needs an address"},
      {"targets:\n  - address: a\n    prot: 7\n", 3, 5, "unknown key \"prot\""},
      {"targets:\n  - address: a\n    port: 70000\n", 3, 11, "port must be 1 to 65535"},
      {"targets:\n  - address: a\n    port: 7.5\n", 3, 11, "whole number"},
      {"targets:\n  - address: a\n    family: ipv5\n", 3, 13, "ipv4, ipv6 or both"},
      {"targets:\n  - address: '::1'\n    family: ipv4\n", 3, 13, "match the literal"},
      {"defaults:\n  udp: {rate: fast}\ntargets: [{address: a}]\n", 2, 15, "must be a number"},
      {"defaults:\n  udp: {rate: 0}\ntargets: [{address: a}]\n", 2, 15, "rate must be"},
      {"defaults:\n  udp: {size: 8}\ntargets: [{address: a}]\n", 2, 15, "size must be 16 to 65507"},
      {"defaults:\n  udp: {dscp: gold}\ntargets: [{address: a}]\n", 2, 15, "dscp must be"},
      {"defaults:\n  udp: {deadline: 3 days}\ntargets: [{address: a}]\n", 2, 19, "seconds"},
      {"defaults:\n  tcp: {rate: 3}\ntargets: [{address: a}]\n", 2, 9, "unknown key \"rate\""},
      {"targets:\n  - address: a\n    streams: [icmp]\n", 3, 15, "udp or tcp"},
      {"targets:\n  - address: a\n    streams: [{quic: {}}]\n", 3, 16, "not \"quic\""},
      {"targets:\n  - address: a\n    labels: {9lives: x}\n", 3, 14, "not a label name"},
      {"targets:\n  - address: a\n    labels: {target: x}\n", 3, 14, "the monitor's own"},
      {"targets:\n  - address: a\n    labels: {__name__: x}\n", 3, 14, "not a label name"},
      {"targets:\n  - {address: a}\n  - {address: a}\n", 3, 5, "second target named \"a\""},
      {"targets:\n  - address: a\n    streams: [udp, udp]\n", 2, 5, "two streams"},
      {"targets:\n  - address: a\n    labels: [x]\n", 3, 13, "map of names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = ReadMonitorConfig(c.text, "m.yaml");
    const auto* error = std::get_if<ConfigError>(&read);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->file, "m.yaml");
    EXPECT_EQ(error->line, c.line) << error->Text();
    EXPECT_EQ(error->column, c.column) << error->Text();
    EXPECT_NE(error->reason.find(c.reason), std::string::npos) << error->Text();
    const std::string place =
        c.line == 0 ? "m.yaml: "
                    : "m.yaml:" + std::to_string(c.line) + ":" + std::to_string(c.column) + ": ";
    EXPECT_EQ(error->Text().rfind(place, 0), 0u) << error->Text();
  }
}

TEST(MonitorConfig, DurationsTakeUnits) {
  struct Duration {
    const char* text;
    double seconds;
  };
  const Duration cases[] = {{"2", 2},      {"0.25", 0.25}, {"250ms", 0.25},
                            {"1.5s", 1.5}, {"2m", 120},    {"0.1h", 360}};
  for (const auto& c : cases) {
    const auto config =
        Good(std::string("defaults: {udp: {deadline: ") + c.text + "}}\ntargets: [{address: a}]");
    ASSERT_EQ(config.targets.size(), 1u) << c.text;
    EXPECT_DOUBLE_EQ(config.targets[0].streams.at(0).deadline, c.seconds) << c.text;
  }
}

TEST(MonitorCommandLine, HostsOrAFileAndWhereToListen) {
  struct Line {
    std::vector<const char*> args;
    std::optional<int> status;
  };
  const Line cases[] = {
      {{"monitor", "a", "b", "--listen", "127.0.0.1:9999", "-p", "7007"}, std::nullopt},
      {{"monitor", "--config", "m.yaml"}, std::nullopt},
      {{"monitor"}, kExitUsage},
      {{"monitor", "--config", "m.yaml", "a"}, kExitUsage},
      {{"monitor", "a", "--listen", "nowhere"}, kExitUsage},
      {{"monitor", "a", "-p", "0"}, kExitUsage},
      {{"monitor", "a", "--rate", "5"}, kExitUsage},
      {{"monitor", "a", "--config"}, kExitUsage},
      {{"monitor", "-h"}, kExitIntact},
  };
  std::FILE* sink = std::tmpfile();
  for (const auto& c : cases) {
    MonitorCommand command;
    const auto status = ParseMonitorCommandLine(static_cast<int>(c.args.size()), c.args.data(),
                                                command, sink, sink);
    EXPECT_EQ(status, c.status) << c.args.size() << " " << c.args.back();
  }
  std::fclose(sink);
  MonitorCommand command;
  const char* args[] = {"monitor", "a", "b", "--listen", "[::1]:9999", "-p", "7007"};
  ASSERT_FALSE(ParseMonitorCommandLine(7, args, command, stdout, stderr));
  EXPECT_EQ(command.hosts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(command.port, 7007);
  EXPECT_EQ(ListeningPortsOf(command.listen), "[::1]:9999");
  EXPECT_EQ(ListeningPortsOf(":19007"), "19007");
  EXPECT_EQ(ListeningPortsOf("0.0.0.0:80"), "0.0.0.0:80");
  EXPECT_EQ(ListeningPortsOf("host:99999"), std::nullopt);
}

}  // namespace
}  // namespace orvane::probe
