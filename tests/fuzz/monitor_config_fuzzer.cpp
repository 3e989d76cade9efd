// SPDX-License-Identifier: BSD-2-Clause
// The monitor's configuration reader: any text, however broken, ends in a configuration that
// keeps every limit or in one error that says where and why; never a crash, a hang or a
// configuration that would make two streams one series.
//
// Input: the text of a configuration file.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "probe/cli/monitor_config.h"
#include "probe/cli/options.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using orvane::fuzz::Check;
using namespace orvane::probe;

void CheckConfig(const MonitorConfig& config) {
  Check(!config.targets.empty(), "a configuration without targets");
  std::set<std::string> names;
  for (const auto& target : config.targets) {
    Check(!target.name.empty() && !target.address.empty(), "a target without name or address");
    Check(names.insert(target.name).second, "two targets of one name");
    Check(target.port >= 1, "port 0");
    Check(target.ipv4 || target.ipv6, "a target of no family");
    Check(target.resolveEvery >= 1 && target.resolveEvery <= 86400, "resolve_every out of range");
    Check(!target.streams.empty(), "a target without streams");
    for (const auto& [name, value] : target.labels) {
      Check(!name.empty() && name.rfind("__", 0) != 0, "a label name Prometheus keeps");
    }
    for (const auto& s : target.streams) {
      if (s.protocol == StreamProtocol::kUdp) {
        Check(s.rate >= 0.001 && s.rate <= 10000, "a rate out of range");
        Check(s.size >= kUdpMinSize && s.size <= kUdpMaxSize, "a datagram size out of range");
        Check(s.deadline >= 0.001 && s.deadline <= 600, "a deadline out of range");
      } else {
        Check(s.size >= 1 && s.size <= 65536, "a tcp size out of range");
        Check(s.interval >= 0.01 && s.timeout >= 0.001, "a tcp timing out of range");
      }
      Check(s.dscp < 64, "a code point out of range");
    }
  }
  std::set<std::string> keys;
  for (const auto& plan : PlanStreams(config)) {
    Check(keys.insert(plan.key).second, "two streams of one series");
    Check(plan.target < config.targets.size(), "a stream of no target");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = ReadMonitorConfig(text, "fuzz.yaml");
  if (const auto* error = std::get_if<ConfigError>(&first)) {
    Check(!error->reason.empty(), "an error without a reason");
    Check(error->line >= 0 && error->column >= 0, "an error at a negative place");
    Check(error->Text().rfind("fuzz.yaml:", 0) == 0, "an error without its file");
  } else {
    CheckConfig(std::get<MonitorConfig>(first));
  }
  // The same text, the same outcome.
  const auto second = ReadMonitorConfig(text, "fuzz.yaml");
  Check(first.index() == second.index(), "the same text read two ways");
  if (const auto* error = std::get_if<ConfigError>(&first)) {
    Check(error->Text() == std::get<ConfigError>(second).Text(), "the same text, another error");
  } else {
    Check(PlanStreams(std::get<MonitorConfig>(first)).size() ==
              PlanStreams(std::get<MonitorConfig>(second)).size(),
          "the same text, other streams");
  }
  return 0;
}
