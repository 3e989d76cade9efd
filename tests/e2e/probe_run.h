// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Running the real orvane-probe from an end-to-end test: its exit, its output, and the members
// of its JSON summary.

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/json_members.h"
#include "tests/support/harness.h"

namespace orvane::e2e {

struct ProbeRun {
  std::optional<int> status;
  std::string out;
  std::string err;

  // The number a member of the JSON summary holds; empty if it is null or missing.
  [[nodiscard]] std::optional<double> Number(const std::string& key) const {
    return JsonNumber(out, key);
  }
  [[nodiscard]] std::string Text(const std::string& key) const {
    const std::string name = "\"" + key + "\":\"";
    const auto at = out.find(name);
    if (at == std::string::npos) return {};
    return out.substr(at + name.size(), out.find('"', at + name.size()) - at - name.size());
  }
  [[nodiscard]] std::string Exit() const { return DescribeWaitStatus(status); }
  [[nodiscard]] std::string Describe() const {
    return "the probe " + DescribeWaitStatus(status) + "\nstdout: " + out + "\nstderr: " + err;
  }
};

inline ProbeRun RunProbe(std::vector<std::string> args, const ServerOptions& base = {}) {
  ServerOptions options = base;
  options.program = ORVANE_PROBE_BINARY;
  options.args = std::move(args);
  ServerProcess probe(options);
  ProbeRun run;
  if (!probe.Started()) {
    run.err = probe.error();
    return run;
  }
  run.status = probe.WaitForExit(In(std::chrono::seconds(20)));
  probe.ReadRemainingOutput(In(std::chrono::seconds(2)));
  run.out = probe.Stdout();
  run.err = probe.Stderr();
  return run;
}

// The mode's words, then the port, --json and the host.
inline std::vector<std::string> Args(std::initializer_list<std::string> words, std::uint16_t port,
                                     const std::string& host) {
  std::vector<std::string> args(words);
  args.insert(args.end(), {"-p", std::to_string(port), "--json", host});
  return args;
}

}  // namespace orvane::e2e
