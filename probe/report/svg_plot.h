// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The picture of a run as an SVG image that any browser shows without scripts: round trips
// over time, each answer a point and each loss a cross, the phases shaded and labelled, and
// beneath it the distribution of round trips of each phase.

#include <cstdint>
#include <string>
#include <vector>

#include "probe/measure/load_recorder.h"
#include "probe/measure/results.h"
#include "probe/measure/rtt_trace.h"

namespace orvane::probe {

struct PlotPhase {
  std::string name;    // "idle", "download", ...; also names its colour
  std::string detail;  // a second label line, such as "45.2 MB/s down"
  double start = 0;    // seconds since the run began
  double end = 0;
  // Datagrams sent before this (its load's connections were still being made) are drawn but
  // left out of its distribution, as the summary leaves them out of its figures.
  double countedFrom = 0;
  std::vector<double> rttsMs;  // the round trips of its datagrams, for the distribution
};

struct PlotPoint {
  double time;   // when the datagram was sent, seconds since the run began
  double rttMs;  // negative: it was lost
  std::size_t phase;
};

struct PlotInput {
  std::string title;
  std::string subtitle;
  std::vector<PlotPhase> phases;
  std::vector<PlotPoint> points;
};

std::string RenderSvg(const PlotInput& input);

// Points for every datagram the trace holds, each in the last of `phases` that began at or
// before it was sent, with their round trips added to that phase's distribution.
void AddTrace(PlotInput& input, const RttTrace& trace);

// The picture of a udp run: one phase.
PlotInput UdpPlot(const UdpResult& result, const RttTrace& trace);
// The picture of a load run: its phases that ran, every timed datagram and the distribution
// of each phase's round trips.
PlotInput LoadPlot(const LoadResult& result, const LoadRecorder& recorder);

// Text made safe inside an XML element or attribute.
std::string XmlEscape(const std::string& text);

}  // namespace orvane::probe
