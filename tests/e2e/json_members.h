// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Reading the members of the probe's one-line JSON objects in tests.

#include <cstdlib>
#include <optional>
#include <string>

namespace orvane::e2e {

// The number a member holds; empty if it is null or missing.
inline std::optional<double> JsonNumber(const std::string& object, const std::string& key) {
  const std::string name = "\"" + key + "\":";
  const auto at = object.find(name);
  if (at == std::string::npos || object.compare(at + name.size(), 4, "null") == 0) return {};
  return std::strtod(object.c_str() + at + name.size(), nullptr);
}

}  // namespace orvane::e2e
