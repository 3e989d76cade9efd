// SPDX-License-Identifier: BSD-2-Clause
#include "probe/report/live_report.h"

#include <cerrno>
#include <cstdio>

#include "probe/report/format.h"

namespace orvane::probe {

namespace {

// Seconds with three decimals, as every figure in the JSON objects.
std::string Seconds(double seconds) {
  char text[40];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

// The members of a one-line JSON object, without its braces and newline.
std::string Members(const std::string& object) {
  if (object.size() < 3 || object.front() != '{') return "";
  return object.substr(1, object.size() - 3);
}

// The first offset found in an interval: the whole run's, if it was not found before.
std::optional<std::uint64_t> FoundSince(const std::optional<std::uint64_t>& end,
                                        const std::optional<std::uint64_t>& start) {
  return start ? std::nullopt : end;
}

// What the stream modes share: bytes that came, streams that differed and the first offset,
// connections that failed.
template <typename Result>
Result StreamInterval(const Result& end, const Result& start, std::uint64_t Result::*bytes,
                      std::uint64_t Result::*damaged,
                      std::optional<std::uint64_t> Result::*firstDamage) {
  Result r = end;
  r.*bytes -= start.*bytes;
  r.*damaged -= start.*damaged;
  r.*firstDamage = FoundSince(end.*firstDamage, start.*firstDamage);
  r.failed -= start.failed;
  // The connections were made before the first interval began.
  r.connectSeconds.reset();
  r.connectRetried = 0;
  return r;
}

}  // namespace

UdpResult IntervalOf(const UdpResult& end, const UdpResult& start) {
  UdpResult r = end;
  r.tally = end.tally.Since(start.tally);
  return r;
}

LoadResult IntervalOf(const LoadResult& end, const LoadResult& start) {
  LoadResult r = end;
  r.tally = end.tally.Since(start.tally);
  return r;
}

EchoResult IntervalOf(const EchoResult& end, const EchoResult& start) {
  EchoResult r = StreamInterval(end, start, &EchoResult::bytesVerified, &EchoResult::mismatches,
                                &EchoResult::firstMismatch);
  r.bytesSent -= start.bytesSent;
  return r;
}

ChargenResult IntervalOf(const ChargenResult& end, const ChargenResult& start) {
  ChargenResult r = StreamInterval(end, start, &ChargenResult::bytes, &ChargenResult::corrupted,
                                   &ChargenResult::firstCorrupt);
  // What came before the clock started is read in the first interval, and left out of its rate.
  r.bytesBeforeStart -= start.bytesBeforeStart;
  return r;
}

SweepResult IntervalOf(const SweepResult& end, const SweepResult& start) {
  SweepResult r = end;
  r.sent -= start.sent;
  r.answered -= start.answered;
  r.corrupted -= start.corrupted;
  return r;
}

ConnectResult IntervalOf(const ConnectResult& end, const ConnectResult& start) {
  ConnectResult r = end;
  r.completed -= start.completed;
  r.mismatches -= start.mismatches;
  r.failed -= start.failed;
  return r;
}

std::string IntervalText(double from, double to, const std::string& summaryText) {
  char head[64];
  std::snprintf(head, sizeof head, "%8.3f-%8.3f s ", from, to);
  std::string line = head;
  // The figure lines are the indented ones, between the heading and the verdict.
  std::size_t at = summaryText.find('\n');
  bool first = true;
  while (at != std::string::npos && at + 1 < summaryText.size()) {
    const std::size_t start = at + 1;
    const std::size_t end = summaryText.find('\n', start);
    const std::string piece = summaryText.substr(start, end - start);
    at = end;
    if (piece.empty() || piece.front() != ' ') continue;
    line += first ? " " : "; ";
    line += piece.substr(piece.find_first_not_of(' '));
    first = false;
  }
  return line + "\n";
}

std::string IntervalJson(double from, double to, const std::string& summaryJson) {
  return R"({"event":"interval","from":)" + Seconds(from) + R"(,"to":)" + Seconds(to) + "," +
         Members(summaryJson) + "}\n";
}

std::string EndJson(const std::string& summaryJson) {
  return R"({"event":"end",)" + Members(summaryJson) + "}\n";
}

std::string EndedText(const std::string& summaryText, Verdict verdict, const RunEnd& end) {
  if (!end.interrupted && (end.failure.empty() || verdict == Verdict::kNothingBack))
    return summaryText;
  std::string text = summaryText;
  const bool keepLast = !end.interrupted && verdict == Verdict::kDamaged;
  if (!keepLast && text.size() > 1) text.erase(text.rfind('\n', text.size() - 2) + 1);
  if (end.interrupted)
    text += "Interrupted: the figures above are those up to then, and no verdict.\n";
  if (!end.failure.empty()) text += "Failed: " + end.failure + ".\n";
  return text;
}

std::string EndedJson(const std::string& summaryJson, const RunEnd& end, const ErrorLog& errors) {
  std::string json = "{";
  json += Members(summaryJson);
  if (end.interrupted) json += R"(,"interrupted":true)";
  if (!end.failure.empty()) {
    json += R"(,"error":)";
    json += errors.ErrorJson(end.failure);
  }
  json += "}\n";
  return json;
}

void LiveOutput::FailedBeforeRun(const Target& target, const std::string& reason,
                                 const ErrorLog& errors) const {
  if (!json_) return;
  JsonObject o;
  o.Text("mode", ModeName(options_.mode)).Text("host", target.host);
  o.Raw("address", target.address.empty() ? "null" : JsonString(target.address));
  const std::string json =
      EndedJson(o.Count("port", target.port).Close(), RunEnd{false, reason}, errors);
  Write(on() ? EndJson(json) : json);
}

LiveOutput::LiveOutput(const ProbeOptions& options, std::FILE* out, void (*writeFailed)(int))
    : options_(options),
      out_(out),
      writeFailed_(writeFailed),
      json_(options.json),
      interval_(static_cast<std::uint64_t>(options.interval * 1e9)) {}

void LiveOutput::Start(const Target& target) const {
  if (json_ && on()) Write(StartJson(options_, target));
}

void LiveOutput::Write(const std::string& text) const {
  const bool failed = std::fputs(text.c_str(), out_) < 0 || std::fflush(out_) != 0;
  if (failed && writeFailed_ != nullptr) writeFailed_(errno);
}

}  // namespace orvane::probe
