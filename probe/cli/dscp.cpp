// SPDX-License-Identifier: BSD-2-Clause
#include "probe/cli/dscp.h"

#include <cstdio>

namespace orvane::probe {

namespace {

struct NamedPoint {
  const char* name;
  std::uint8_t dscp;
};

constexpr NamedPoint kNames[] = {
    {"df", 0},    {"be", 0},    {"le", 1},    {"cs0", 0},   {"cs1", 8},
    {"cs2", 16},  {"cs3", 24},  {"cs4", 32},  {"cs5", 40},  {"cs6", 48},
    {"cs7", 56},  {"af11", 10}, {"af12", 12}, {"af13", 14}, {"af21", 18},
    {"af22", 20}, {"af23", 22}, {"af31", 26}, {"af32", 28}, {"af33", 30},
    {"af41", 34}, {"af42", 36}, {"af43", 38}, {"va", 44},   {"ef", 46},
};

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view text, std::string_view name) {
  if (text.size() != name.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (Lower(text[i]) != name[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint8_t> ParseDscp(std::string_view text) {
  for (const auto& named : kNames) {
    if (SameName(text, named.name)) return named.dscp;
  }
  if (text.empty() || text.size() > 2) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 63) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

const char* DscpName(std::uint8_t dscp, char (&buffer)[4]) {
  // "df" stands for 0; the first name of each other value is its usual one.
  for (const auto& named : kNames) {
    if (named.dscp == dscp) return named.name;
  }
  std::snprintf(buffer, sizeof buffer, "%u", dscp);
  return buffer;
}

}  // namespace orvane::probe
