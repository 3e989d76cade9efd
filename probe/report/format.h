// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The pieces the summaries of every mode are built from.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "probe/measure/results.h"
#include "probe/report/summary.h"

namespace orvane::probe {

// printf into a string of whatever length the text takes.
__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...);

inline unsigned long long Ull(std::uint64_t n) {
  return static_cast<unsigned long long>(n);
}

inline double PerSecond(double amount, double seconds) {
  return seconds > 0 ? amount / seconds : 0;
}

inline double MegabytesPerSecond(std::uint64_t bytes, double seconds) {
  return PerSecond(static_cast<double>(bytes), seconds) / 1e6;
}

// How a chargen check is named: in JSON ("none", "block", "lines") and in the text
// summaries ("checked against RFC 864 lines").
const char* ChargenCheckName(ChargenCheck check);
const char* ChargenCheckText(ChargenCheck check);

// A change such as a rise of round trips, with its sign and `decimals` decimals: "+1.5",
// "-0.3". What rounds to zero is "+0.0" (no rise, however small a fall it rounds from), never
// "-0.0".
std::string Signed(double value, int decimals);

// "1 connection", "8 connections": a count and what it counts, in the singular for one.
std::string Counted(std::uint64_t n, const char* singular);

// "127.0.0.1 port 7", or "localhost (::1) port 7" when the name is not the address.
std::string Where(const Target& target);

// The summary's line on answers from another address than `asked` (empty when none came), and
// the JSON value of "elsewhere" (null when none came).
std::string ElsewhereText(const Elsewhere& elsewhere, const Target& asked, std::uint64_t answered);
std::string ElsewhereJson(const Elsewhere& elsewhere);
// The summary's line on refused datagrams; empty when none were.
std::string RefusedText(std::uint64_t refused);

// Builds one JSON object, member by member.
class JsonObject {
 public:
  JsonObject& Text(const char* key, const std::string& value) {
    return Raw(key, JsonString(value));
  }
  JsonObject& Count(const char* key, std::uint64_t value) {
    return Raw(key, Format("%llu", Ull(value)));
  }
  JsonObject& CountOrNull(const char* key, const std::optional<std::uint64_t>& value) {
    return value ? Count(key, *value) : Raw(key, "null");
  }
  JsonObject& Flag(const char* key, bool value) { return Raw(key, value ? "true" : "false"); }
  // Three decimals are enough for seconds, megabytes and microseconds alike; JSON has no
  // infinity or NaN, so such a value becomes null.
  JsonObject& Real(const char* key, double value) {
    return Raw(key, std::isfinite(value) ? Format("%.3f", value) : "null");
  }
  JsonObject& RealOrNull(const char* key, const std::optional<double>& value) {
    return value ? Real(key, *value) : Raw(key, "null");
  }
  JsonObject& Raw(const char* key, const std::string& value) {
    text_ += text_.empty() ? "{" : ",";
    text_ += JsonString(key);
    text_ += ':';
    text_ += value;
    return *this;
  }
  JsonObject& Where(const char* mode, const Target& target) {
    return Text("mode", mode)
        .Text("host", target.host)
        .Text("address", target.address)
        .Count("port", target.port);
  }
  // The object as a value inside another, and as a whole line of output.
  std::string Inner() const { return text_.empty() ? "{}" : text_ + "}"; }
  std::string Close() const { return Inner() + "\n"; }

 private:
  std::string text_;
};

// Round trips as {"min":...,"median":...,"p90":...,"p99":...,"max":...}, in microseconds.
std::string RttJson(const std::optional<RttSummary>& rtt);

// "  jitter in microseconds: RFC 3550 ..., IPDV median ..., p99 ...\n" with the given indent.
std::string JitterText(const JitterSummary& jitter, const char* indent);
// Adds "jitter_us" (RFC 3550) and "ipdv_us" ({"median":...,"p99":...}) to o.
void AddJitterJson(JsonObject& o, const JitterSummary& jitter);

}  // namespace orvane::probe
