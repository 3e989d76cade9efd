// SPDX-License-Identifier: BSD-2-Clause
#include "probe/cli/monitor_config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "probe/cli/dscp.h"
#include "probe/cli/options.h"

namespace orvane::probe {
namespace {

// A fault in the file, at the node that holds it; caught once, at the top.
struct Fault {
  YAML::Mark mark;
  std::string reason;
};

[[noreturn]] void Fail(const YAML::Node& node, std::string reason) {
  throw Fault{node.Mark(), std::move(reason)};
}

// The labels the monitor sets itself, and those Prometheus sets on every series it scrapes.
constexpr std::string_view kOwnLabels[] = {"target", "address", "family",   "protocol", "dscp",
                                           "size",   "reason",  "instance", "job"};

bool IsLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string ScalarOf(const YAML::Node& node, const char* what) {
  if (!node.IsScalar()) Fail(node, std::string(what) + " must be a single value");
  return node.Scalar();
}

double NumberOf(const YAML::Node& node, const char* what) {
  const std::string text = ScalarOf(node, what);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(value)) {
    Fail(node, std::string(what) + " must be a number, not \"" + text + "\"");
  }
  return value;
}

double InRange(const YAML::Node& node, const char* what, double value, double low, double high,
               const char* unit) {
  if (value < low || value > high) {
    char text[160];
    std::snprintf(text, sizeof text, "%s must be %g to %g%s", what, low, high, unit);
    Fail(node, text);
  }
  return value;
}

// Seconds: a plain number, or a number with one of the units ms, s, m, h ("500ms", "5m").
double SecondsOf(const YAML::Node& node, const char* what, double low, double high) {
  std::string text = ScalarOf(node, what);
  double scale = 1;
  constexpr std::pair<const char*, double> kUnits[] = {
      {"ms", 1e-3}, {"s", 1}, {"m", 60}, {"h", 3600}};
  for (const auto& [unit, factor] : kUnits) {
    const std::string_view u(unit);
    if (text.size() > u.size() && std::string_view(text).ends_with(u)) {
      const char before = text[text.size() - u.size() - 1];
      if ((before >= '0' && before <= '9') || before == '.') {
        text.resize(text.size() - u.size());
        scale = factor;
        break;
      }
    }
  }
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end) * scale;
  if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(value)) {
    Fail(node,
         std::string(what) + " must be seconds (2, 0.5, 500ms, 5m), not \"" + node.Scalar() + "\"");
  }
  return InRange(node, what, value, low, high, " seconds");
}

std::uint32_t WholeOf(const YAML::Node& node, const char* what, std::uint32_t low,
                      std::uint32_t high) {
  const double value = NumberOf(node, what);
  if (value != std::floor(value)) Fail(node, std::string(what) + " must be a whole number");
  return static_cast<std::uint32_t>(InRange(node, what, value, low, high, ""));
}

// Refuses every key of a map but those given: a misspelt key is a fault, not a default.
void OnlyKeys(const YAML::Node& map, const char* what,
              std::initializer_list<std::string_view> keys) {
  if (!map.IsMap()) Fail(map, std::string(what) + " must be a map of settings");
  for (const auto& entry : map) {
    const std::string key = ScalarOf(entry.first, "a key");
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      std::string known;
      for (const auto k : keys) known += (known.empty() ? "" : ", ") + std::string(k);
      Fail(entry.first, "unknown key \"" + key + "\" in " + what + " (known: " + known + ")");
    }
  }
}

void ReadStreamSettings(const YAML::Node& map, StreamConfig& stream) {
  if (!map || map.IsNull()) return;
  if (stream.protocol == StreamProtocol::kUdp) {
    OnlyKeys(map, "a udp stream", {"rate", "size", "dscp", "deadline"});
    if (const auto n = map["rate"]) {
      stream.rate = InRange(n, "rate", NumberOf(n, "rate"), 0.001, 10000, " datagrams a second");
    }
    if (const auto n = map["size"]) stream.size = WholeOf(n, "size", kUdpMinSize, kUdpMaxSize);
    if (const auto n = map["deadline"]) stream.deadline = SecondsOf(n, "deadline", 0.001, 600);
  } else {
    OnlyKeys(map, "a tcp stream", {"interval", "size", "dscp", "timeout"});
    if (const auto n = map["interval"]) stream.interval = SecondsOf(n, "interval", 0.01, 86400);
    if (const auto n = map["size"]) stream.size = WholeOf(n, "size", 1, 65536);
    if (const auto n = map["timeout"]) stream.timeout = SecondsOf(n, "timeout", 0.001, 600);
  }
  if (const auto n = map["dscp"]) {
    const auto dscp = ParseDscp(ScalarOf(n, "dscp"));
    if (!dscp) Fail(n, "dscp must be a class (ef, af41, cs1 ...) or 0 to 63");
    stream.dscp = *dscp;
  }
}

// The settings every stream starts from, one of each protocol.
struct StreamDefaults {
  StreamConfig udp;
  StreamConfig tcp;
};

StreamDefaults BuiltInStreams() {
  StreamDefaults d;
  d.tcp.protocol = StreamProtocol::kTcp;
  d.tcp.size = 8;
  return d;
}

// A stream: "udp" or "tcp" alone, or a map of one of them to its settings.
StreamConfig ReadStream(const YAML::Node& node, const StreamDefaults& defaults) {
  if (node.IsScalar()) {
    if (node.Scalar() == "udp") return defaults.udp;
    if (node.Scalar() == "tcp") return defaults.tcp;
  } else if (node.IsMap() && node.size() == 1) {
    const auto entry = *node.begin();
    const std::string kind = ScalarOf(entry.first, "a stream's protocol");
    if (kind == "udp" || kind == "tcp") {
      StreamConfig stream = kind == "udp" ? defaults.udp : defaults.tcp;
      ReadStreamSettings(entry.second, stream);
      return stream;
    }
    Fail(entry.first, "a stream is udp or tcp, not \"" + kind + "\"");
  }
  Fail(node, "a stream is udp or tcp, alone or with its settings (udp: {rate: 10})");
}

std::vector<StreamConfig> ReadStreams(const YAML::Node& node, const StreamDefaults& defaults) {
  if (!node.IsSequence() || node.size() == 0) Fail(node, "streams must be a list of streams");
  std::vector<StreamConfig> streams;
  for (const auto& item : node) streams.push_back(ReadStream(item, defaults));
  return streams;
}

void ReadFamily(const YAML::Node& node, TargetConfig& target) {
  const std::string family = ScalarOf(node, "family");
  if (family != "ipv4" && family != "ipv6" && family != "both") {
    Fail(node, "family must be ipv4, ipv6 or both");
  }
  target.ipv4 = family != "ipv6";
  target.ipv6 = family != "ipv4";
}

void ReadLabels(const YAML::Node& node, MonitorLabels& labels) {
  if (!node.IsMap()) Fail(node, "labels must be a map of names to values");
  for (const auto& entry : node) {
    const std::string name = ScalarOf(entry.first, "a label name");
    if (!IsLabelName(name)) {
      Fail(entry.first, "\"" + name + "\" is not a label name ([a-zA-Z_][a-zA-Z0-9_]*)");
    }
    if (std::find(std::begin(kOwnLabels), std::end(kOwnLabels), name) != std::end(kOwnLabels)) {
      Fail(entry.first, "the label \"" + name + "\" is the monitor's own");
    }
    const std::string value = ScalarOf(entry.second, "a label value");
    const auto place = std::find_if(labels.begin(), labels.end(),
                                    [&](const auto& label) { return label.first == name; });
    if (place != labels.end()) {
      place->second = value;  // a target's own label overrides the default
    } else {
      labels.emplace_back(name, value);
    }
  }
  std::sort(labels.begin(), labels.end());
}

// What the defaults section gives every target.
struct Defaults {
  TargetConfig target;
  StreamDefaults streams = BuiltInStreams();
  bool streamsGiven = false;
};

void ReadTargetSettings(const YAML::Node& map, TargetConfig& target) {
  if (const auto n = map["port"])
    target.port = static_cast<std::uint16_t>(WholeOf(n, "port", 1, 65535));
  if (const auto n = map["family"]) ReadFamily(n, target);
  if (const auto n = map["resolve_every"]) {
    target.resolveEvery = SecondsOf(n, "resolve_every", 1, 86400);
  }
  if (const auto n = map["labels"]) ReadLabels(n, target.labels);
}

Defaults ReadDefaults(const YAML::Node& map) {
  Defaults d;
  d.target.streams = {d.streams.udp};
  if (!map) return d;
  OnlyKeys(map, "defaults", {"port", "family", "resolve_every", "labels", "udp", "tcp", "streams"});
  ReadTargetSettings(map, d.target);
  if (const auto n = map["udp"]) ReadStreamSettings(n, d.streams.udp);
  if (const auto n = map["tcp"]) ReadStreamSettings(n, d.streams.tcp);
  d.target.streams = {d.streams.udp};
  if (const auto n = map["streams"]) d.target.streams = ReadStreams(n, d.streams);
  return d;
}

TargetConfig ReadTarget(const YAML::Node& map, const Defaults& defaults) {
  OnlyKeys(map, "a target",
           {"name", "address", "port", "family", "resolve_every", "labels", "streams"});
  TargetConfig target = defaults.target;
  const auto address = map["address"];
  if (!address) Fail(map, "a target needs an address");
  target.address = ScalarOf(address, "address");
  if (target.address.empty()) Fail(address, "address must not be empty");
  // A literal decides its own family.
  const bool v6 = IsIpv6Literal(target.address);
  if (v6 || IsIpv4Literal(target.address)) {
    target.ipv4 = !v6;
    target.ipv6 = v6;
  }
  target.name = target.address;
  if (const auto n = map["name"]) target.name = ScalarOf(n, "name");
  if (target.name.empty()) Fail(map["name"], "name must not be empty");
  ReadTargetSettings(map, target);
  const auto family = map["family"];
  if (family && ((v6 && target.ipv4) || (IsIpv4Literal(target.address) && target.ipv6))) {
    Fail(family, "family must match the literal address");
  }
  if (const auto n = map["streams"]) target.streams = ReadStreams(n, defaults.streams);
  return target;
}

MonitorConfig ReadRoot(const YAML::Node& root) {
  if (!root.IsMap()) Fail(root, "the configuration must be a map with targets");
  OnlyKeys(root, "the configuration", {"listen", "defaults", "targets"});
  MonitorConfig config;
  if (const auto n = root["listen"]) config.listen = ScalarOf(n, "listen");
  const Defaults defaults = ReadDefaults(root["defaults"]);
  const auto targets = root["targets"];
  if (!targets || !targets.IsSequence() || targets.size() == 0) {
    Fail(targets ? targets : root, "targets must be a list of at least one target");
  }
  std::set<std::string> names;
  for (const auto& item : targets) {
    config.targets.push_back(ReadTarget(item, defaults));
    if (!names.insert(config.targets.back().name).second) {
      Fail(item, "a second target named \"" + config.targets.back().name + "\"");
    }
  }
  // Two streams with the same labels would be one series counted twice.
  std::set<std::string> keys;
  for (const auto& plan : PlanStreams(config)) {
    if (!keys.insert(plan.key).second) {
      Fail(targets[plan.target], "target \"" + config.targets[plan.target].name +
                                     "\" has two streams with the same protocol, size and dscp");
    }
  }
  return config;
}

std::string FormatNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace

std::string ConfigError::Text() const {
  if (line == 0) return file + ": " + reason;  // a fault of the whole file: no place to name
  return file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + reason;
}

bool IsIpv6Literal(std::string_view address) {
  return address.find(':') != std::string_view::npos;
}

bool IsIpv4Literal(std::string_view address) {
  return !address.empty() && address.find_first_not_of("0123456789.") == std::string_view::npos &&
         std::count(address.begin(), address.end(), '.') == 3;
}

std::variant<MonitorConfig, ConfigError> ReadMonitorConfig(std::string_view text,
                                                           const std::string& file) {
  // yaml-cpp counts lines and columns from 0.
  const auto at = [&](const YAML::Mark& mark, std::string reason) {
    return ConfigError{file, mark.is_null() ? 0 : mark.line + 1,
                       mark.is_null() ? 0 : mark.column + 1, std::move(reason)};
  };
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    if (!root || root.IsNull()) return ConfigError{file, 0, 0, "the file holds no configuration"};
    return ReadRoot(root);
  } catch (const Fault& fault) {
    return at(fault.mark, fault.reason);
  } catch (const YAML::Exception& e) {
    return at(e.mark, e.msg);
  }
}

MonitorConfig MonitorConfigOfHosts(const std::vector<std::string>& hosts, std::uint16_t port) {
  MonitorConfig config;
  for (const auto& host : hosts) {
    TargetConfig target;
    target.name = target.address = host;
    target.port = port;
    target.ipv6 = IsIpv6Literal(host);  // names are watched over IPv4, as literals of it are
    target.ipv4 = !target.ipv6;
    target.streams = {BuiltInStreams().udp};
    config.targets.push_back(std::move(target));
  }
  return config;
}

std::vector<StreamPlan> PlanStreams(const MonitorConfig& config) {
  std::vector<StreamPlan> plans;
  for (std::size_t t = 0; t < config.targets.size(); ++t) {
    const TargetConfig& target = config.targets[t];
    for (const int family : {4, 6}) {
      if ((family == 4 && !target.ipv4) || (family == 6 && !target.ipv6)) continue;
      for (const auto& stream : target.streams) {
        StreamPlan plan{t, family, stream, {}, {}};
        const bool udp = stream.protocol == StreamProtocol::kUdp;
        char dscp[4];
        plan.labels = {{"target", target.name},
                       {"address", target.address},
                       {"family", family == 4 ? "ipv4" : "ipv6"},
                       {"protocol", udp ? "udp" : "tcp"},
                       {"dscp", DscpName(stream.dscp, dscp)}};
        if (udp) plan.labels.emplace_back("size", std::to_string(stream.size));
        plan.labels.insert(plan.labels.end(), target.labels.begin(), target.labels.end());
        for (const auto& [name, value] : plan.labels) plan.key += name + "=" + value + '\x1f';
        plan.key += "port=" + std::to_string(target.port);
        plans.push_back(std::move(plan));
      }
    }
  }
  return plans;
}

std::string DescribeStream(const StreamConfig& stream) {
  char dscp[4];
  if (stream.protocol == StreamProtocol::kUdp) {
    return "udp " + FormatNumber(stream.rate) + "/s " + std::to_string(stream.size) +
           " bytes dscp " + DscpName(stream.dscp, dscp) + " deadline " +
           FormatNumber(stream.deadline) + " s";
  }
  return "tcp every " + FormatNumber(stream.interval) + " s " + std::to_string(stream.size) +
         " bytes dscp " + DscpName(stream.dscp, dscp) + " timeout " + FormatNumber(stream.timeout) +
         " s";
}

}  // namespace orvane::probe

namespace orvane::probe {
namespace {

void PrintMonitorUsage(std::FILE* out) {
  std::fputs(
      "Usage: orvane-probe monitor [--config FILE] [--listen ADDR:PORT] [-p PORT] [HOST ...]\n"
      "  Measures every target all the time and serves the figures to Prometheus at\n"
      "  http://ADDR:PORT/metrics; reads FILE again on SIGHUP or a POST to /-/reload.\n"
      "    --config FILE             targets and streams (YAML); see orvane-probe(1)\n"
      "    --listen ADDR:PORT        where to serve /metrics [:19007, all addresses]\n"
      "    -p, --port PORT           the echo port of the HOSTs given here [7]\n"
      "    -h, --help                this text\n"
      "  Each HOST given gets one UDP stream: 1 datagram a second, 64 bytes, lost after 3 s.\n",
      out);
}

}  // namespace

std::optional<std::string> ListeningPortsOf(std::string_view listen) {
  const auto colon = listen.rfind(':');
  const std::string_view host = colon == std::string_view::npos ? "" : listen.substr(0, colon);
  const std::string_view port = colon == std::string_view::npos ? listen : listen.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const unsigned long number = std::stoul(std::string(port));
  if (number == 0 || number > 65535) return std::nullopt;
  if (host.empty()) return std::string(port);
  if (host.front() == '[' && host.back() == ']' && host.size() > 2) {
    // civetweb writes an IPv6 address in brackets and wants a "+" to take IPv4 as well; a
    // given address is one address.
    return std::string(host) + ":" + std::string(port);
  }
  if (host.find_first_of(":[] ,") != std::string_view::npos) return std::nullopt;
  return std::string(host) + ":" + std::string(port);
}

std::optional<int> ParseMonitorCommandLine(int argc, const char* const* argv,
                                           MonitorCommand& command, std::FILE* out,
                                           std::FILE* err) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      PrintMonitorUsage(out);
      return kExitIntact;
    }
    const bool valued = arg == "--config" || arg == "--listen" || arg == "-p" || arg == "--port";
    if (valued) {
      if (i + 1 >= argc) {
        std::fprintf(err, "%s needs a value\n", argv[i]);
        return kExitUsage;
      }
      const std::string value = argv[++i];
      if (arg == "--config") {
        command.configFile = value;
      } else if (arg == "--listen") {
        if (!ListeningPortsOf(value)) {
          std::fprintf(err, "--listen %s: give ADDR:PORT, [IPV6]:PORT or :PORT\n", value.c_str());
          return kExitUsage;
        }
        command.listen = value;
      } else {
        char* end = nullptr;
        const unsigned long port = std::strtoul(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || port == 0 || port > 65535) {
          std::fprintf(err, "%s %s: give a port, 1 to 65535\n", argv[i - 1], value.c_str());
          return kExitUsage;
        }
        command.port = static_cast<std::uint16_t>(port);
      }
    } else if (arg.starts_with("-") && arg.size() > 1) {
      std::fprintf(err, "%s is not for monitor (orvane-probe monitor -h lists what is)\n", argv[i]);
      return kExitUsage;
    } else {
      command.hosts.emplace_back(arg);
    }
  }
  if (command.configFile.empty() == command.hosts.empty()) {
    std::fputs(command.hosts.empty() ? "monitor needs --config FILE or at least one host\n"
                                     : "monitor takes --config FILE or hosts, not both\n",
               err);
    return kExitUsage;
  }
  return std::nullopt;
}

}  // namespace orvane::probe
