// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The monitor's configuration: which targets it watches, with which streams, and where it
// serves its metrics. Read from a YAML file, or made from host names given on the command line.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvane::probe {

// Where the metrics are served unless told otherwise: all addresses, port 19007. The exporters'
// customary range 9100-9999 is handed out in full, so any port in it belongs to some other
// exporter; 19007 lies outside it and outside Linux's ephemeral ports (32768-60999), and ends
// in 7 as the echo port does.
inline constexpr const char* kMonitorListen = ":19007";

enum class StreamProtocol { kUdp, kTcp };

struct StreamConfig {
  StreamProtocol protocol = StreamProtocol::kUdp;
  // udp: datagrams a second, each `size` bytes, given up as lost `deadline` seconds after it
  // went out.
  double rate = 1;
  std::uint32_t size = 64;
  double deadline = 3;
  // tcp: a connection every `interval` seconds, sending `size` bytes (8 unless given) and
  // reading them back, all within `timeout` seconds.
  double interval = 10;
  double timeout = 3;
  // The code point that marks the stream's packets; 0 (unmarked) unless given.
  std::uint8_t dscp = 0;
};

using MonitorLabels = std::vector<std::pair<std::string, std::string>>;

struct TargetConfig {
  std::string name;
  std::string address;  // a host name, re-resolved every `resolveEvery` seconds, or a literal
  std::uint16_t port = 7;
  // Which address families are watched, each as a series of its own.
  bool ipv4 = true;
  bool ipv6 = false;
  double resolveEvery = 300;
  MonitorLabels labels;  // the user's own, sorted by name
  std::vector<StreamConfig> streams;
};

struct MonitorConfig {
  std::string listen;  // empty: kMonitorListen, or what the command line says
  std::vector<TargetConfig> targets;
};

// What was wrong with a configuration, and where: line and column count from 1; 0 when the
// fault has no one place (an empty file).
struct ConfigError {
  std::string file;
  int line = 0;
  int column = 0;
  std::string reason;
  // "FILE:LINE:COLUMN: REASON", or "FILE: REASON" for a fault of no one place
  [[nodiscard]] std::string Text() const;
};

// Reads the YAML text of a configuration file named `file` (the name is only for the error).
std::variant<MonitorConfig, ConfigError> ReadMonitorConfig(std::string_view text,
                                                           const std::string& file);

// One target for each host given on the command line, each with the default UDP stream.
MonitorConfig MonitorConfigOfHosts(const std::vector<std::string>& hosts, std::uint16_t port);

// Whether an address is written as an IPv6 literal (host names hold no colon).
bool IsIpv6Literal(std::string_view address);
// Whether an address is written as four dotted numbers (a name of digits and dots is taken for
// one too: no top-level domain is all digits).
bool IsIpv4Literal(std::string_view address);

// One stream of one target in one address family: what the monitor runs and what its series
// are labelled with.
struct StreamPlan {
  std::size_t target = 0;  // index in MonitorConfig::targets
  int family = 4;          // 4 or 6
  StreamConfig stream;
  // The labels of its series: target, address, family, protocol, dscp, size (udp) and the
  // user's own.
  MonitorLabels labels;
  // The same stream across reloads has the same key: its labels and its port.
  std::string key;
};

std::vector<StreamPlan> PlanStreams(const MonitorConfig& config);

// "udp 1/s 64 bytes dscp ef deadline 3 s"; "tcp every 10 s 8 bytes dscp be timeout 3 s"
std::string DescribeStream(const StreamConfig& stream);

}  // namespace orvane::probe

namespace orvane::probe {

// The monitor's command line: orvane-probe monitor [--config FILE] [--listen ADDR:PORT]
// [-p PORT] [HOST ...]
struct MonitorCommand {
  std::string configFile;
  std::string listen;  // empty: the file's, or kMonitorListen
  std::uint16_t port = 7;
  std::vector<std::string> hosts;
};

// Reads the monitor's arguments (those after the word "monitor"). Returns the exit status
// when the program must stop here: help written to out, or the reason for refusing written to
// err.
std::optional<int> ParseMonitorCommandLine(int argc, const char* const* argv,
                                           MonitorCommand& command, std::FILE* out, std::FILE* err);

// The address and port civetweb listens on for "ADDR:PORT", ":PORT", "[V6]:PORT" or "PORT";
// empty if the text is none of these.
std::optional<std::string> ListeningPortsOf(std::string_view listen);

}  // namespace orvane::probe
