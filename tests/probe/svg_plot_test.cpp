// SPDX-License-Identifier: BSD-2-Clause
// The picture of a run, read back as XML: a well-formed document with a title, axes with
// units, each phase shaded and labelled, one series of points and one distribution per phase,
// and a mark for every loss.

#include "probe/report/svg_plot.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "probe/measure/load_recorder.h"

namespace orvane::probe {
namespace {

constexpr std::uint64_t kMs = 1'000'000;

// Just enough of an XML reader for the pictures: elements, attributes, text, the five
// predefined entities, a declaration and comments. Anything malformed fails the test.
struct Element {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::string text;
  std::vector<std::unique_ptr<Element>> children;

  [[nodiscard]] std::string Attribute(const std::string& key) const {
    const auto it = attributes.find(key);
    return it == attributes.end() ? "" : it->second;
  }
  // Every element below this one, at any depth, that satisfies `match`.
  template <typename Match>
  void FindAll(Match match, std::vector<const Element*>& found) const {
    for (const auto& child : children) {
      if (match(*child)) found.push_back(child.get());
      child->FindAll(match, found);
    }
  }
  template <typename Match>
  [[nodiscard]] std::vector<const Element*> All(Match match) const {
    std::vector<const Element*> found;
    FindAll(match, found);
    return found;
  }
};

class XmlReader {
 public:
  explicit XmlReader(const std::string& text) : s_(text) {}

  std::unique_ptr<Element> Document() {
    Skip();
    auto root = ReadElement();
    Skip();
    if (root && at_ != s_.size()) Fail("content after the root element");
    return error_.empty() ? std::move(root) : nullptr;
  }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  void Fail(const std::string& why) {
    if (error_.empty()) error_ = why + " at byte " + std::to_string(at_);
  }
  bool StartsWith(const char* prefix) const {
    return s_.compare(at_, std::strlen(prefix), prefix) == 0;
  }
  // White space, the declaration and comments.
  void Skip() {
    for (;;) {
      while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_]))) ++at_;
      const char* end = StartsWith("<?") ? "?>" : StartsWith("<!--") ? "-->" : nullptr;
      if (end == nullptr) return;
      const auto close = s_.find(end, at_);
      if (close == std::string::npos) return Fail("unclosed declaration or comment");
      at_ = close + std::strlen(end);
    }
  }
  std::string Name() {
    const std::size_t start = at_;
    while (at_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[at_])) ||
                               s_[at_] == '-' || s_[at_] == ':' || s_[at_] == '_')) {
      ++at_;
    }
    if (at_ == start) Fail("a name expected");
    return s_.substr(start, at_ - start);
  }
  std::string Decoded(const std::string& raw) {
    static const std::map<std::string, char> kEntities = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '<') Fail("a bare < in text");
      if (raw[i] != '&') {
        out += raw[i];
        continue;
      }
      const auto semicolon = raw.find(';', i);
      const auto entity = kEntities.find(raw.substr(i + 1, semicolon - i - 1));
      if (semicolon == std::string::npos || entity == kEntities.end()) {
        Fail("an unknown entity");
        return out;
      }
      out += entity->second;
      i = semicolon;
    }
    return out;
  }
  std::unique_ptr<Element> ReadElement() {
    if (!StartsWith("<")) {
      Fail("an element expected");
      return nullptr;
    }
    ++at_;
    auto e = std::make_unique<Element>();
    e->name = Name();
    for (;;) {
      while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_]))) ++at_;
      if (StartsWith("/>")) {
        at_ += 2;
        return e;
      }
      if (StartsWith(">")) break;
      const std::string key = Name();
      if (!StartsWith("=\"")) {
        Fail("an attribute without a quoted value");
        return nullptr;
      }
      at_ += 2;
      const auto close = s_.find('"', at_);
      if (close == std::string::npos || e->attributes.count(key) != 0) {
        Fail("an unclosed or repeated attribute");
        return nullptr;
      }
      e->attributes[key] = Decoded(s_.substr(at_, close - at_));
      at_ = close + 1;
      if (!error_.empty()) return nullptr;
    }
    ++at_;
    for (;;) {
      const auto next = s_.find('<', at_);
      if (next == std::string::npos) {
        Fail("unclosed <" + e->name + ">");
        return nullptr;
      }
      e->text += Decoded(s_.substr(at_, next - at_));
      at_ = next;
      if (StartsWith("</")) {
        at_ += 2;
        if (Name() != e->name || !StartsWith(">")) {
          Fail("</...> does not close <" + e->name + ">");
          return nullptr;
        }
        ++at_;
        return e;
      }
      if (StartsWith("<!--")) {
        Skip();
        continue;
      }
      auto child = ReadElement();
      if (!child) return nullptr;
      e->children.push_back(std::move(child));
    }
  }

  const std::string& s_;
  std::size_t at_ = 0;
  std::string error_;
};

std::unique_ptr<Element> Parse(const std::string& svg) {
  XmlReader reader(svg);
  auto root = reader.Document();
  EXPECT_NE(root, nullptr) << reader.error() << "\n" << svg.substr(0, 2000);
  return root;
}

auto Named(const std::string& name) {
  return [name](const Element& e) { return e.name == name; };
}
auto WithClass(const std::string& name, const std::string& cls) {
  return [name, cls](const Element& e) {
    return e.name == name && e.Attribute("class").find(cls) != std::string::npos;
  };
}

// A load run as the recorder saw it: idle at 1 ms, download at 80 ms with one loss and its
// first quarter second spent connecting, updown refused, recovery at 1 ms; ten datagrams a
// phase.
LoadResult Recorded(LoadRecorder& recorder, const std::string& host) {
  std::uint64_t sequence = 0;
  double t = 0;
  const struct {
    LoadPhaseKind kind;
    std::uint64_t rtt;
    bool load;
  } phases[] = {{LoadPhaseKind::kIdle, 1 * kMs, false},
                {LoadPhaseKind::kDownload, 80 * kMs, true},
                {LoadPhaseKind::kUpDown, 0, false},
                {LoadPhaseKind::kRecovery, 1 * kMs, false}};
  for (const auto& p : phases) {
    recorder.Begin(p.kind, sequence, t);
    const std::uint64_t count = p.kind == LoadPhaseKind::kUpDown ? 0 : 10;
    for (std::uint64_t k = 0; k < count; ++k, ++sequence) {
      const auto sent = static_cast<std::uint64_t>((t + 0.1 * static_cast<double>(k)) * 1e9);
      recorder.Sent(sequence, sent);
      if (p.kind == LoadPhaseKind::kDownload && k == 4) continue;
      recorder.Answered({sequence, sent, p.rtt + k * kMs / 10});
    }
    PhaseLoad load;
    load.connections = 8;
    if (p.load) {
      // Its connections took the phase's first quarter second.
      load.bytesDown = 33'900'000;
      load.seconds = 0.75;
    } else if (p.kind == LoadPhaseKind::kUpDown) {
      load.failed = 8;
    }
    t += count > 0 ? 1 : 0;
    recorder.End(t, load, "no TCP echo service at port 7");
  }
  LoadResult base;
  base.target = Target{host, "127.0.0.1", 7};
  UdpTally tally;
  tally.sent = sequence;
  tally.answered = sequence - 1;
  return recorder.Finish(base, tally);
}

TEST(SvgPlot, ALoadRunDrawsEveryPhaseWithItsPointsAndDistribution) {
  LoadRecorder recorder;
  const LoadResult result = Recorded(recorder, "host.example");
  const auto svg = Parse(RenderSvg(LoadPlot(result, recorder)));
  ASSERT_NE(svg, nullptr);
  EXPECT_EQ(svg->name, "svg");
  EXPECT_EQ(svg->Attribute("xmlns"), "http://www.w3.org/2000/svg");

  const auto titles = svg->All(Named("title"));
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_EQ(titles[0]->text, "orvane-probe load: host.example (127.0.0.1) port 7");
  const auto subtitle = svg->All(WithClass("text", "subtitle"));
  ASSERT_EQ(subtitle.size(), 1u);
  EXPECT_NE(subtitle[0]->text.find("Grade C"), std::string::npos) << subtitle[0]->text;

  // Two panels, each with two axes whose titles carry their units.
  std::vector<std::string> axisTitles;
  for (const auto* e : svg->All(WithClass("text", "axis-label"))) axisTitles.push_back(e->text);
  EXPECT_EQ(axisTitles, (std::vector<std::string>{"time since the start (s)", "round trip (ms)",
                                                  "round trip (ms)", "round trips (%)"}));

  // The phases that ran are shaded and labelled with their load; skipped ones would not be.
  const auto phases = svg->All(WithClass("g", "phase"));
  std::vector<std::string> names;
  for (const auto* p : phases) names.push_back(p->Attribute("data-phase"));
  EXPECT_EQ(names, (std::vector<std::string>{"idle", "download", "updown", "recovery"}));
  const auto Texts = [](const Element* e) {
    std::vector<std::string> texts;
    for (const auto* t : e->All(Named("text"))) texts.push_back(t->text);
    return texts;
  };
  EXPECT_EQ(Texts(phases[1]),
            (std::vector<std::string>{"connecting", "download", "45.2 MB/s down"}));
  EXPECT_EQ(Texts(phases[2]), (std::vector<std::string>{"updown", "load did not start"}));

  // One series of points per phase over time, one point per answer.
  const auto timeline = svg->All([](const Element& e) { return e.Attribute("id") == "timeline"; });
  ASSERT_EQ(timeline.size(), 1u);
  const auto series = timeline[0]->All(WithClass("g", "series"));
  ASSERT_EQ(series.size(), 4u);
  const std::size_t points[] = {10, 9, 0, 10};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(series[i]->Attribute("data-phase"), names[i]);
    EXPECT_EQ(series[i]->All(Named("circle")).size(), points[i]) << names[i];
  }
  EXPECT_EQ(timeline[0]->All(WithClass("g", "losses"))[0]->All(Named("path")).size(), 1u);

  // One distribution per phase, legend included.
  const auto distribution =
      svg->All([](const Element& e) { return e.Attribute("id") == "distribution"; });
  ASSERT_EQ(distribution.size(), 1u);
  const auto curves = distribution[0]->All(WithClass("g", "series"));
  ASSERT_EQ(curves.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(curves[i]->Attribute("data-phase"), names[i]);
    EXPECT_EQ(curves[i]->All(Named("polyline")).size(), 1u);
  }
  // 80.3 to 80.9 ms, sent once the load was up, without the lost 80.4: the third of six is
  // 80.6. The points sent while connecting are drawn above, but not counted here.
  EXPECT_EQ(curves[1]->All(Named("text"))[0]->text, "download: median 80.6 ms");
  EXPECT_EQ(phases[1]->All(WithClass("rect", "connecting")).size(), 1u);
  EXPECT_EQ(phases[0]->All(WithClass("rect", "connecting")).size(), 0u);
  EXPECT_EQ(curves[2]->All(Named("text"))[0]->text, "updown: none");
}

TEST(SvgPlot, HostNamesCannotBreakTheDocument) {
  LoadRecorder recorder;
  const LoadResult result = Recorded(recorder, "<a&b \"c\" 'd'>");
  const auto svg = Parse(RenderSvg(LoadPlot(result, recorder)));
  ASSERT_NE(svg, nullptr);
  EXPECT_EQ(svg->All(Named("title"))[0]->text,
            "orvane-probe load: <a&b \"c\" 'd'> (127.0.0.1) port 7");
}

TEST(SvgPlot, AUdpRunIsOnePhaseAndALongOneIsThinnedEvenly) {
  RttTrace trace;
  const std::uint64_t count = RttTrace::kMostKept * 3;
  for (std::uint64_t k = 0; k < count; ++k) {
    trace.Sent(k, k * kMs / 10);
    if (k % 1000 != 999) trace.Answered(k, kMs);
  }
  // Past its limit the trace keeps every 4th datagram, all the way through the run.
  EXPECT_EQ(trace.stride(), 4u);
  ASSERT_EQ(trace.entries().size(), count / 4);
  EXPECT_EQ(trace.entries().back().sequence, count - 4);
  UdpResult result;
  result.target = Target{"127.0.0.1", "127.0.0.1", 7};
  result.seconds = static_cast<double>(count) / 10'000;
  result.tally.sent = count;
  result.tally.answered = count - count / 1000;
  const auto svg = Parse(RenderSvg(UdpPlot(result, trace)));
  ASSERT_NE(svg, nullptr);
  EXPECT_NE(svg->All(WithClass("text", "subtitle"))[0]->text.find("(one datagram in 4 drawn)"),
            std::string::npos);
  const auto series = svg->All(WithClass("g", "series"));
  ASSERT_EQ(series.size(), 2u) << "one phase, over time and as a distribution";
  EXPECT_EQ(series[0]->Attribute("data-phase"), "udp");
  // Datagram 999 + 1000 j is lost; those kept are multiples of 4, and 999 + 1000 j never is.
  EXPECT_EQ(series[0]->All(Named("circle")).size(), count / 4);
  EXPECT_EQ(svg->All(WithClass("g", "losses"))[0]->All(Named("path")).size(), 0u);
}

}  // namespace
}  // namespace orvane::probe
