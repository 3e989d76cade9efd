// SPDX-License-Identifier: BSD-2-Clause
#include "probe/report/svg_plot.h"

#include <algorithm>
#include <cmath>

#include "probe/report/format.h"

namespace orvane::probe {

namespace {

constexpr double kWidth = 1000;
constexpr double kHeight = 910;
constexpr double kLeft = 80;
constexpr double kRight = 240;  // room for the legend
constexpr double kPlotWidth = kWidth - kLeft - kRight;
// The round trips over time, then their distribution.
constexpr double kTimeTop = 140;
constexpr double kTimeHeight = 330;
constexpr double kCdfTop = 590;
constexpr double kCdfHeight = 260;

struct PhaseStyle {
  const char* name;
  const char* colour;
  const char* shade;
};

constexpr PhaseStyle kStyles[] = {
    {"idle", "#1f6fb2", "#e3eef8"},   {"download", "#d9822b", "#fbeedd"},
    {"updown", "#8e44ad", "#f1e4f6"}, {"recovery", "#2e8b57", "#e2f2e9"},
    {"udp", "#1f6fb2", "#eef4fa"},
};

const PhaseStyle& StyleOf(const std::string& name) {
  for (const auto& style : kStyles) {
    if (name == style.name) return style;
  }
  return kStyles[0];
}

// Tick marks at 1, 2 or 5 times a power of ten, about `count` of them from 0 to at least max.
std::vector<double> Ticks(double max, int count) {
  if (!(max > 0)) max = 1;
  const double rough = max / count;
  const double power = std::pow(10, std::floor(std::log10(rough)));
  double step = power;
  for (const double f : {1.0, 2.0, 5.0, 10.0}) {
    step = f * power;
    if (rough <= step) break;
  }
  std::vector<double> ticks;
  for (int i = 0; i * step < max + step * 0.999; ++i) ticks.push_back(i * step);
  return ticks;
}

// A time in milliseconds to three significant digits or so.
std::string Milliseconds(double v) {
  if (v < 1) return Format("%.3f", v);
  if (v < 10) return Format("%.2f", v);
  if (v < 100) return Format("%.1f", v);
  return Format("%.0f", v);
}

std::string Number(double v) {
  if (v == 0) return "0";
  if (std::fabs(v) >= 100) return Format("%.0f", v);
  if (std::fabs(v) >= 1) return Format("%g", std::round(v * 10) / 10);
  return Format("%g", v);
}

class Svg {
 public:
  void Line(double x1, double y1, double x2, double y2, const char* style) {
    text_ += Format(R"(<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" %s/>)", x1, y1, x2, y2, style);
    text_ += '\n';
  }
  void Text(double x, double y, const std::string& content, const char* attributes) {
    text_ += Format(R"(<text x="%.1f" y="%.1f" %s>%s</text>)", x, y, attributes,
                    XmlEscape(content).c_str());
    text_ += '\n';
  }
  void Raw(const std::string& text) { text_ += text; }
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A frame with its ticks, grid and axis titles. `xTicks` are values along the axis and
// `xAt` where each lies; the same for y.
template <typename XAt, typename YAt>
void Axes(Svg& svg, double top, double height, const std::vector<double>& xTicks, XAt xAt,
          const std::vector<double>& yTicks, YAt yAt, const std::string& xTitle,
          const std::string& yTitle, const char* xSuffix = "") {
  const double bottom = top + height;
  svg.Raw(R"(<g class="axis x">)"
          "\n");
  for (const double t : xTicks) {
    const double x = xAt(t);
    svg.Line(x, top, x, bottom, R"(stroke="#dddddd")");
    svg.Line(x, bottom, x, bottom + 5, R"(stroke="#333333")");
    svg.Text(x, bottom + 20, Number(t) + xSuffix, R"(text-anchor="middle" font-size="13")");
  }
  svg.Line(kLeft, bottom, kLeft + kPlotWidth, bottom, R"(stroke="#333333")");
  svg.Text(kLeft + kPlotWidth / 2, bottom + 42, xTitle,
           R"(class="axis-label" text-anchor="middle" font-size="14")");
  svg.Raw("</g>\n");
  svg.Raw(R"(<g class="axis y">)"
          "\n");
  for (const double t : yTicks) {
    const double y = yAt(t);
    svg.Line(kLeft, y, kLeft + kPlotWidth, y, R"(stroke="#dddddd")");
    svg.Line(kLeft - 5, y, kLeft, y, R"(stroke="#333333")");
    svg.Text(kLeft - 8, y + 4, Number(t), R"(text-anchor="end" font-size="13")");
  }
  svg.Line(kLeft, top, kLeft, bottom, R"(stroke="#333333")");
  svg.Text(22, top + height / 2, yTitle,
           Format(R"(class="axis-label" text-anchor="middle" font-size="14" )"
                  R"x(transform="rotate(-90 22 %.1f)")x",
                  top + height / 2)
               .c_str());
  svg.Raw("</g>\n");
}

void TimePanel(Svg& svg, const PlotInput& in) {
  double tMax = 0;
  double rMax = 0;
  for (const auto& p : in.phases) tMax = std::max(tMax, p.end);
  for (const auto& p : in.points) {
    tMax = std::max(tMax, p.time);
    rMax = std::max(rMax, p.rttMs);
  }
  const std::vector<double> xTicks = Ticks(tMax, 10);
  const std::vector<double> yTicks = Ticks(rMax * 1.05, 6);
  const double xSpan = xTicks.back() > 0 ? xTicks.back() : 1;
  const double ySpan = yTicks.back() > 0 ? yTicks.back() : 1;
  const auto xAt = [&](double t) { return kLeft + t / xSpan * kPlotWidth; };
  const auto yAt = [&](double r) { return kTimeTop + kTimeHeight - r / ySpan * kTimeHeight; };

  svg.Text(kLeft, kTimeTop - 52, "Round trip of each timed datagram over time",
           R"(font-size="16" font-weight="bold")");
  svg.Raw(R"(<g id="timeline">)"
          "\n");
  // The phases first, so that everything else lies over them.
  for (const auto& p : in.phases) {
    const PhaseStyle& style = StyleOf(p.name);
    const double x = xAt(p.start);
    const double w = std::max(0.0, xAt(p.end) - x);
    svg.Raw(Format(R"(<g class="phase" data-phase="%s">)"
                   "\n",
                   XmlEscape(p.name).c_str()));
    svg.Raw(Format(R"(<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="%s"/>)"
                   "\n",
                   x, kTimeTop, w, kTimeHeight, style.shade));
    // While the load's connections were being made: paler, and marked as such.
    if (p.countedFrom > p.start) {
      const double ramp = std::min(w, xAt(p.countedFrom) - x);
      svg.Raw(Format(R"(<rect class="connecting" x="%.1f" y="%.1f" width="%.1f" height="%.1f" )"
                     R"(fill="#ffffff" fill-opacity="0.6"/>)"
                     "\n",
                     x, kTimeTop, ramp, kTimeHeight));
      if (ramp > 40) {
        svg.Text(x + ramp / 2, kTimeTop + kTimeHeight - 8, "connecting",
                 R"(text-anchor="middle" font-size="11" fill="#777777")");
      }
    }
    const std::string fill = Format(R"(text-anchor="middle" fill="%s" )", style.colour);
    svg.Text(x + w / 2, kTimeTop - 20, p.name,
             (fill + R"(font-size="14" font-weight="bold")").c_str());
    svg.Text(x + w / 2, kTimeTop - 5, p.detail, (fill + R"(font-size="12")").c_str());
    svg.Raw("</g>\n");
  }
  Axes(svg, kTimeTop, kTimeHeight, xTicks, xAt, yTicks, yAt, "time since the start (s)",
       "round trip (ms)");
  for (std::size_t i = 0; i < in.phases.size(); ++i) {
    const PhaseStyle& style = StyleOf(in.phases[i].name);
    svg.Raw(Format(R"(<g class="series" data-phase="%s" fill="%s">)"
                   "\n",
                   XmlEscape(in.phases[i].name).c_str(), style.colour));
    for (const auto& p : in.points) {
      if (p.phase != i || p.rttMs < 0) continue;
      svg.Raw(Format(R"(<circle cx="%.1f" cy="%.1f" r="2.2"/>)", xAt(p.time), yAt(p.rttMs)));
    }
    svg.Raw("\n</g>\n");
  }
  // Each phase's median, dashed across its band, so that the rise shows at a glance.
  for (const auto& p : in.phases) {
    if (p.rttsMs.empty()) continue;
    std::vector<double> sorted = p.rttsMs;
    std::nth_element(sorted.begin(),
                     sorted.begin() + static_cast<std::ptrdiff_t>((sorted.size() - 1) / 2),
                     sorted.end());
    const double median = sorted[(sorted.size() - 1) / 2];
    svg.Line(xAt(std::max(p.start, p.countedFrom)), yAt(median), xAt(p.end), yAt(median),
             Format(R"(class="median" stroke="%s" stroke-width="2" stroke-dasharray="6 4")",
                    StyleOf(p.name).colour)
                 .c_str());
  }
  // Losses: a red cross at the top edge, where the datagram was sent.
  svg.Raw(R"(<g class="losses" stroke="#d62728" stroke-width="2">)"
          "\n");
  for (const auto& p : in.points) {
    if (p.rttMs >= 0) continue;
    const double x = xAt(p.time);
    const double y = kTimeTop + 8;
    svg.Raw(Format(R"(<path d="M%.1f %.1fl8 8m0 -8l-8 8"/>)", x - 4, y - 4));
  }
  svg.Raw("</g>\n</g>\n");
}

void DistributionPanel(Svg& svg, const PlotInput& in) {
  double lo = 0;
  double hi = 0;
  for (const auto& p : in.phases) {
    for (const double r : p.rttsMs) {
      lo = lo > 0 ? std::min(lo, r) : r;
      hi = std::max(hi, r);
    }
  }
  // A log scale when the round trips span a wide range, as idle and loaded ones do.
  const bool log = lo > 0 && hi / lo > 20;
  std::vector<double> xTicks;
  double xMin = 0;
  double xMax = 1;
  if (log) {
    for (double d = std::pow(10, std::floor(std::log10(lo)));; d *= 10) {
      xTicks.push_back(d);
      if (d >= hi) break;
    }
    xMin = xTicks.front();
    xMax = xTicks.back();
  } else {
    xTicks = Ticks(hi * 1.05, 8);
    xMax = xTicks.back() > 0 ? xTicks.back() : 1;
  }
  const auto xAt = [&](double r) {
    const double f = log ? std::log10(std::max(r, xMin) / xMin) / std::log10(xMax / xMin)
                         : (r - xMin) / (xMax - xMin);
    return kLeft + f * kPlotWidth;
  };
  const auto yAt = [&](double share) { return kCdfTop + kCdfHeight - share / 100 * kCdfHeight; };

  svg.Text(kLeft, kCdfTop - 20,
           std::string("Share of round trips at or below a time, per phase") +
               (log ? " (logarithmic time axis)" : ""),
           R"(font-size="16" font-weight="bold")");
  svg.Raw(R"(<g id="distribution">)"
          "\n");
  Axes(svg, kCdfTop, kCdfHeight, xTicks, xAt, {0, 25, 50, 75, 100}, yAt, "round trip (ms)",
       "round trips (%)");
  double legendY = kCdfTop + 10;
  for (const auto& p : in.phases) {
    const PhaseStyle& style = StyleOf(p.name);
    svg.Raw(Format(R"(<g class="series" data-phase="%s">)"
                   "\n",
                   XmlEscape(p.name).c_str()));
    std::vector<double> sorted = p.rttsMs;
    std::sort(sorted.begin(), sorted.end());
    std::string points;
    // At most about one vertex per pixel column is needed.
    const std::size_t step = std::max<std::size_t>(1, sorted.size() / 1000);
    for (std::size_t i = 0; i < sorted.size(); i += step) {
      const double share = 100.0 * static_cast<double>(i + 1) / static_cast<double>(sorted.size());
      points += Format("%.1f,%.1f ", xAt(sorted[i]), yAt(share));
    }
    if (!sorted.empty()) points += Format("%.1f,%.1f", xAt(sorted.back()), yAt(100));
    svg.Raw(Format(R"(<polyline fill="none" stroke="%s" stroke-width="2.5" points="%s"/>)"
                   "\n",
                   style.colour, points.c_str()));
    // The legend, beside the plot.
    const double x = kLeft + kPlotWidth + 20;
    svg.Line(x, legendY, x + 24, legendY,
             Format(R"(stroke="%s" stroke-width="3")", style.colour).c_str());
    const std::string label =
        sorted.empty()
            ? p.name + ": none"
            : p.name + ": median " + Milliseconds(sorted[(sorted.size() - 1) / 2]) + " ms";
    svg.Text(x + 30, legendY + 4, label, R"(font-size="13")");
    legendY += 22;
    svg.Raw("</g>\n");
  }
  svg.Raw("</g>\n");
}

}  // namespace

std::string XmlEscape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // Control characters are not allowed in XML 1.0 text.
        out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    }
  }
  return out;
}

void AddTrace(PlotInput& input, const RttTrace& trace) {
  for (const auto& e : trace.entries()) {
    const double time = static_cast<double>(e.sent) / 1e9;
    std::size_t phase = 0;
    while (phase + 1 < input.phases.size() && input.phases[phase + 1].start <= time) ++phase;
    const bool lost = e.rtt == RttTrace::kNoAnswer;
    const double rtt = lost ? -1 : static_cast<double>(e.rtt) / 1e6;
    input.points.push_back(PlotPoint{time, rtt, phase});
    if (!lost && phase < input.phases.size() && time >= input.phases[phase].countedFrom) {
      input.phases[phase].rttsMs.push_back(rtt);
    }
  }
}

PlotInput UdpPlot(const UdpResult& r, const RttTrace& trace) {
  PlotInput in;
  in.title = "orvane-probe udp: " + Where(r.target);
  in.subtitle = Format("%u-byte datagrams, sent %llu, answered %llu, lost %llu", r.size,
                       Ull(r.tally.sent), Ull(r.tally.answered), Ull(r.tally.Lost()));
  if (r.rtt) in.subtitle += Format("; median round trip %.3f ms", r.rtt->median / 1e3);
  if (trace.stride() > 1) {
    in.subtitle += Format(" (one datagram in %llu drawn)", Ull(trace.stride()));
  }
  const double answers = PerSecond(static_cast<double>(r.tally.answered), r.seconds);
  in.phases.push_back(PlotPhase{"udp", Format("%.0f answers/s", answers), 0, r.seconds, 0, {}});
  AddTrace(in, trace);
  return in;
}

std::string RenderSvg(const PlotInput& in) {
  Svg svg;
  svg.Raw(Format(R"(<?xml version="1.0" encoding="UTF-8"?>)"
                 "\n"
                 R"(<svg xmlns="http://www.w3.org/2000/svg" width="%.0f" height="%.0f" )"
                 R"(viewBox="0 0 %.0f %.0f" font-family="sans-serif">)"
                 "\n",
                 kWidth, kHeight, kWidth, kHeight));
  svg.Raw("<title>" + XmlEscape(in.title) + "</title>\n");
  svg.Raw(Format(R"(<rect width="%.0f" height="%.0f" fill="#ffffff"/>)"
                 "\n",
                 kWidth, kHeight));
  svg.Text(kLeft, 28, in.title, R"(class="title" font-size="20" font-weight="bold")");
  svg.Text(kLeft, 50, in.subtitle, R"(class="subtitle" font-size="15")");
  TimePanel(svg, in);
  // The legend of the marks.
  const double x = kLeft + kPlotWidth + 20;
  svg.Raw(Format(R"(<circle cx="%.1f" cy="%.1f" r="3" fill="#555555"/>)"
                 "\n",
                 x + 12, kTimeTop + 10));
  svg.Text(x + 30, kTimeTop + 14, "answer", R"(font-size="13")");
  svg.Raw(Format(R"(<path d="M%.1f %.1fl8 8m0 -8l-8 8" stroke="#d62728" stroke-width="2"/>)"
                 "\n",
                 x + 8, kTimeTop + 28));
  svg.Text(x + 30, kTimeTop + 36, "lost", R"(font-size="13")");
  svg.Line(x + 4, kTimeTop + 54, x + 22, kTimeTop + 54,
           R"(stroke="#555555" stroke-width="2" stroke-dasharray="6 4")");
  svg.Text(x + 30, kTimeTop + 58, "median of the phase", R"(font-size="13")");
  DistributionPanel(svg, in);
  svg.Raw("</svg>\n");
  return svg.text();
}

PlotInput LoadPlot(const LoadResult& r, const LoadRecorder& recorder) {
  PlotInput in;
  in.title = "orvane-probe load: " + Where(r.target);
  if (r.rise) {
    in.subtitle = Format("Grade %s: largest rise of the median round trip %s ms (%s)", r.grade,
                         Signed(*r.rise / 1e3, 1).c_str(), PhaseName(*r.risePhase));
  } else {
    in.subtitle = "No grade: no loaded phase carried load";
  }
  if (r.rpm) in.subtitle += Format("; %.0f round trips per minute under load", *r.rpm);
  for (const auto& p : r.phases) {
    if (p.status == PhaseStatus::kSkipped) continue;
    std::string detail = "no load";
    if (p.status == PhaseStatus::kNoLoad) {
      detail = "load did not start";
    } else if (p.kind == LoadPhaseKind::kDownload) {
      detail = Format("%.1f MB/s down", MegabytesPerSecond(p.load.bytesDown, p.load.seconds));
    } else if (p.kind == LoadPhaseKind::kUpDown) {
      detail = Format("%.1f MB/s echoed", MegabytesPerSecond(p.load.bytesDown, p.load.seconds));
    }
    in.phases.push_back(PlotPhase{PhaseName(p.kind), detail, p.start, p.end, p.loadStart, {}});
  }
  AddTrace(in, recorder.trace());
  return in;
}

}  // namespace orvane::probe
