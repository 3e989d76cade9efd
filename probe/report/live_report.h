// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Live figures while a run goes on (--interval), as plain lines or as JSON lines.
//
// How a mode takes part, a new one included:
// - Its Result has SummaryText and SummaryJson overloads (summary.h), as every mode's has. The
//   same two functions write the figures of an interval and those of the whole run: the text
//   summary's heading and verdict are left out and its indented figure lines joined into one
//   line; the JSON object becomes the members of an "interval" event.
// - It has an IntervalOf overload below: the figures of one interval, from the whole-run
//   figures at its end and at its start (counts subtract; a first offset belongs to the
//   interval that found it).
// - Its run keeps its whole-run Result up to date as it goes, holds an
//   IntervalFigures<Result>, wakes up by its NextDue() and, when Due(), calls Report() with
//   the Result; at the end of the run, Finish(). Figures that do not subtract (the round trips
//   of the udp mode) the run puts into the Result it passes, for the interval alone.
// - Its settings go into the start event: a case of StartJson (summary.cpp).
// - main writes the start event before the run and the summary (or end event) after it, with
//   Finish(RunMode(run), live, errors).
// Nothing is kept of past intervals, so memory does not grow with the length of the run.
// Every other place a new mode touches is listed in docs/development.md.

#include <cstdint>
#include <cstdio>
#include <string>

#include "probe/cli/options.h"
#include "probe/measure/run_end.h"
#include "probe/report/error_log.h"
#include "probe/report/summary.h"

namespace orvane::probe {

// The figures of the interval between two whole-run Results (`start` taken at its start,
// `end` at its end). Figures that do not subtract are taken from `end`.
UdpResult IntervalOf(const UdpResult& end, const UdpResult& start);
EchoResult IntervalOf(const EchoResult& end, const EchoResult& start);
ChargenResult IntervalOf(const ChargenResult& end, const ChargenResult& start);
ConnectResult IntervalOf(const ConnectResult& end, const ConnectResult& start);
// The sweep: the datagrams of the interval, and the findings so far.
SweepResult IntervalOf(const SweepResult& end, const SweepResult& start);
// The load mode: the datagrams of the interval; its round trips are already the interval's
// own, as the run passes them.
LoadResult IntervalOf(const LoadResult& end, const LoadResult& start);

// "  1.000-  2.000 s  " and the summary's figure lines joined by "; ", ending in '\n'.
std::string IntervalText(double from, double to, const std::string& summaryText);
// {"event":"interval","from":1.000,"to":2.000, then the members of the summary object.
std::string IntervalJson(double from, double to, const std::string& summaryJson);
// {"event":"end", then the members of the summary object.
std::string EndJson(const std::string& summaryJson);

// The text summary of a run that ended as `end` says. An interrupted run's verdict line (the
// sweep's last line) gives way to "Interrupted: ..."; a failed run says "Failed: <why>." in
// place of "All that came back was intact.", after "Damage found.", and not at all where
// "Nothing came back." already says it.
std::string EndedText(const std::string& summaryText, Verdict verdict, const RunEnd& end);
// The summary object with, for an interrupted run, "interrupted":true and, for a failed run,
// "error" (ErrorLog::ErrorJson) added to its members; a good run's object stays as it was.
std::string EndedJson(const std::string& summaryJson, const RunEnd& end, const ErrorLog& errors);

// Where live figures go, and in which form. Each line is flushed as it is written, so that a
// reader of a pipe sees it at once.
class LiveOutput {
 public:
  // `writeFailed`, when given, is called with errno as soon as a write to `out` fails: the run
  // then has no reader, and it is for the caller to end it.
  LiveOutput(const ProbeOptions& options, std::FILE* out, void (*writeFailed)(int) = nullptr);

  [[nodiscard]] bool on() const { return interval_ > 0; }
  // The length of an interval in nanoseconds; 0 when live figures are off.
  [[nodiscard]] std::uint64_t intervalNs() const { return interval_; }

  // The start event, with --json; nothing otherwise.
  void Start(const Target& target) const;
  template <typename Result>
  void Interval(const Result& figures, double from, double to) const {
    Write(json_ ? IntervalJson(from, to, SummaryJson(figures))
                : IntervalText(from, to, SummaryText(figures)));
  }
  // The summary of the whole run: the end event with --json and --interval, otherwise as
  // without live figures.
  template <typename Result>
  void End(const Result& whole, const RunEnd& end = {}, const ErrorLog& errors = {}) const {
    if (!json_) {
      Write(EndedText(SummaryText(whole), VerdictOf(whole), end));
    } else {
      const std::string json = EndedJson(SummaryJson(whole), end, errors);
      Write(on() ? EndJson(json) : json);
    }
  }
  // A run that failed before it began (a name that did not resolve): with --json, one object
  // that says so, with the members every summary starts with; nothing otherwise.
  void FailedBeforeRun(const Target& target, const std::string& reason,
                       const ErrorLog& errors) const;

 private:
  void Write(const std::string& text) const;

  const ProbeOptions& options_;
  std::FILE* out_;
  void (*writeFailed_)(int);
  bool json_;
  std::uint64_t interval_;
};

// The intervals of one run of a mode, in nanoseconds since the mode's own start.
template <typename Result>
class IntervalFigures {
 public:
  explicit IntervalFigures(const LiveOutput& live)
      : live_(live), next_(live.on() ? live.intervalNs() : UINT64_MAX) {}

  // When the current interval ends; far away when live figures are off.
  [[nodiscard]] std::uint64_t NextDue() const { return next_; }
  [[nodiscard]] bool Due(std::uint64_t elapsed) const { return elapsed >= next_; }

  // Writes the figures of the interval that ends at `elapsed`: those of `whole` less those at
  // its start. The next interval ends at the next multiple of the interval's length, so that
  // a late wake-up does not shift every interval after it.
  void Report(std::uint64_t elapsed, const Result& whole) {
    Result figures = IntervalOf(whole, before_);
    figures.seconds = static_cast<double>(elapsed - from_) / 1e9;
    live_.Interval(figures, static_cast<double>(from_) / 1e9, static_cast<double>(elapsed) / 1e9);
    before_ = whole;
    from_ = elapsed;
    next_ = (elapsed / live_.intervalNs() + 1) * live_.intervalNs();
  }

  // At the end of the run: the figures of the part of an interval since the last report, so
  // that the intervals add up to the whole run.
  void Finish(std::uint64_t elapsed, const Result& whole) {
    if (live_.on() && elapsed > from_) Report(elapsed, whole);
  }

 private:
  const LiveOutput& live_;
  Result before_{};
  std::uint64_t from_ = 0;
  std::uint64_t next_;
};

}  // namespace orvane::probe
