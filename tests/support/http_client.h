// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Just enough HTTP/1.1 for the tests to talk to the monitor and to Prometheus on loopback:
// one request per connection, the reply read to its end.

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "tests/support/harness.h"

namespace orvane::e2e {

struct HttpReply {
  int status = 0;
  std::string body;
};

// One request to 127.0.0.1:port (in the calling thread's network namespace); empty if nothing
// answered.
inline std::optional<HttpReply> HttpRequest(std::uint16_t port, const std::string& method,
                                            const std::string& target) {
  UniqueFd connection = ConnectTcp(port, std::chrono::milliseconds(1000));
  if (!connection.Valid()) return std::nullopt;
  const std::string request = method + " " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Length: 0\r\n\r\n";
  if (!SendAll(connection.Get(), request, In(std::chrono::seconds(5)))) return std::nullopt;
  std::string reply;
  const Deadline deadline = In(std::chrono::seconds(30));
  while (Clock::now() < deadline) {
    auto piece = ReceiveWithin(connection.Get(), deadline);
    if (!piece || piece->empty()) break;
    reply += *piece;
  }
  const auto space = reply.find(' ');
  const auto bodyStart = reply.find("\r\n\r\n");
  if (space == std::string::npos || bodyStart == std::string::npos) return std::nullopt;
  return HttpReply{std::atoi(reply.c_str() + space + 1), reply.substr(bodyStart + 4)};
}

// The value of an instant query to the Prometheus at 127.0.0.1:port whose answer is one
// sample; empty if it is not.
inline std::optional<double> PromQuery(std::uint16_t port, const std::string& promql) {
  std::string encoded;
  for (const unsigned char c : promql) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    encoded += std::isalnum(c) != 0 ? std::string(1, static_cast<char>(c)) : hex;
  }
  const auto reply = HttpRequest(port, "GET", "/api/v1/query?query=" + encoded);
  if (!reply || reply->status != 200) return std::nullopt;
  static const std::regex kValue(R"re("value":\[[0-9.]+,"([^"]+)"\])re");
  std::smatch match;
  if (!std::regex_search(reply->body, match, kValue)) return std::nullopt;
  if (match[1] == "NaN") return std::nan("");
  return std::stod(match[1]);
}

// The value of one sample in a scrape: the first sample of `name` whose labels include all of
// `labels`.
inline std::optional<double> Sample(const std::string& scrape, const std::string& name,
                                    const std::map<std::string, std::string>& labels) {
  std::size_t at = 0;
  while ((at = scrape.find('\n' + name + '{', at)) != std::string::npos) {
    const auto end = scrape.find('\n', at + 1);
    const std::string line = scrape.substr(at + 1, end - at - 1);
    at = end;
    bool all = true;
    for (const auto& [label, value] : labels) {
      all = all && line.find(label + "=\"" + value + "\"") != std::string::npos;
    }
    if (all) return std::stod(line.substr(line.rfind(' ') + 1));
  }
  return std::nullopt;
}

// A prometheus.yml that scrapes one target every second.
inline std::string ScrapeEverySecond(const std::string& target) {
  return "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
         "scrape_configs:\n  - job_name: orvane\n    static_configs:\n"
         "      - targets: ['" +
         target + "']\n";
}

}  // namespace orvane::e2e
