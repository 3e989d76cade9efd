// SPDX-License-Identifier: BSD-2-Clause
// Delay variation of answered datagrams: the RFC 3550 interarrival jitter and the IPDV of
// consecutive sequence numbers, against short series worked out by hand.

#include "probe/measure/jitter.h"

#include <gtest/gtest.h>

#include <vector>

#include "probe/measure/pattern.h"
#include "probe/measure/udp_matcher.h"

namespace orvane::probe {
namespace {

constexpr std::uint64_t kMs = 1'000'000;  // nanoseconds

constexpr std::uint64_t Us(std::uint64_t microseconds) {
  return microseconds * 1000;
}

struct Arrival {
  std::uint64_t sequence;
  std::uint64_t rtt;  // nanoseconds
};

struct Series {
  const char* name;
  std::vector<Arrival> arrivals;  // in the order the answers came
  double jitterUs;
  std::uint64_t pairs;
  double ipdvMedianUs;
  double ipdvP99Us;
};

// The IPDV figures come from the round-trip histogram: exact for the smallest and largest
// pair, within 1/256 of the value (its bucket's width) in between.
void ExpectIpdv(const JitterSummary& j, const Series& s) {
  ASSERT_EQ(j.pairs, s.pairs) << s.name;
  if (s.pairs == 0) {
    EXPECT_FALSE(j.ipdvMedian.has_value()) << s.name;
    EXPECT_FALSE(j.ipdvP99.has_value()) << s.name;
    return;
  }
  ASSERT_TRUE(j.ipdvMedian && j.ipdvP99) << s.name;
  EXPECT_NEAR(*j.ipdvMedian, s.ipdvMedianUs, s.ipdvMedianUs / 256) << s.name;
  EXPECT_NEAR(*j.ipdvP99, s.ipdvP99Us, s.ipdvP99Us / 256) << s.name;
}

TEST(Jitter, SeriesWorkedOutByHand) {
  const Series cases[] = {
      // Round trips 1.00, 1.16, 1.00, 1.32 ms. |D| = 160, 160, 320 us, so J = 160/16 = 10,
      // then 10 + (160 - 10)/16 = 19.375, then 19.375 + (320 - 19.375)/16 = 38.1640625.
      // IPDV pairs (0,1) 160, (1,2) 160, (2,3) 320: median 160, p99 320.
      {"in order",
       {{0, Us(1000)}, {1, Us(1160)}, {2, Us(1000)}, {3, Us(1320)}},
       38.1640625,
       3,
       160,
       320},
      // Datagram 1 lost: arrivals 0, 2, 3 with 1.0, 1.4, 1.1 ms. |D| = 400 then 300 us:
      // J = 25, then 25 + (300 - 25)/16 = 42.1875. Only (2,3) is a pair: 300 us.
      {"a loss breaks the pairs around it",
       {{0, Us(1000)}, {2, Us(1400)}, {3, Us(1100)}},
       42.1875,
       1,
       300,
       300},
      // Answer 2 overtakes answer 1: arrivals 0 (1.0), 2 (1.1), 1 (1.2 ms). RFC 3550 follows
      // the arrivals: |D| = 100, 100 us, J = 6.25, then 6.25 + 93.75/16 = 12.109375. IPDV
      // follows the sequence numbers: when 1 comes, it pairs with 0 (200) and 2 (100).
      {"reordered answers pair by sequence number",
       {{0, Us(1000)}, {2, Us(1100)}, {1, Us(1200)}},
       12.109375,
       2,
       100,
       200},
      // One answer: no difference yet.
      {"one answer", {{7, 5 * kMs}}, 0, 0, 0, 0},
      // An answer from further back than the meter reaches makes no pair, but still counts
      // for the interarrival jitter: |D| = 1 ms, J = 62.5 us.
      {"too late to pair",
       {{JitterMeter::kReach + 10, 2 * kMs}, {9, 1 * kMs}, {10, 1 * kMs}},
       62.5 + (0 - 62.5) / 16,
       0,
       0,
       0},
  };
  for (const auto& s : cases) {
    JitterMeter meter;
    for (const auto& a : s.arrivals) meter.Add(a.sequence, a.rtt);
    const JitterSummary j = meter.Summary();
    EXPECT_NEAR(j.interarrival, s.jitterUs, 1e-9) << s.name;
    ExpectIpdv(j, s);
  }
}

// Live figures: an interval's IPDV is that of the pairs made in it (a pair whose first answer
// came in the interval before counts in the one where it was completed); the interarrival
// jitter runs on across intervals, as it stands when the interval ends.
TEST(Jitter, AnIntervalHasThePairsMadeInIt) {
  struct Case {
    const char* name;
    std::vector<Arrival> before;  // answered in the intervals before
    Series interval;              // answered in this one, and its figures
  };
  const Case cases[] = {
      // The "in order" series cut after its second answer: (0,1) 160 belongs to the first
      // interval; (1,2) 160 and (2,3) 320 to this one.
      {"cut in the middle",
       {{0, Us(1000)}, {1, Us(1160)}},
       {"", {{2, Us(1000)}, {3, Us(1320)}}, 38.1640625, 2, 160, 320}},
      // Nothing answered since the cut: no pair in the interval, the jitter stays as it was.
      {"nothing since", {{0, Us(1000)}, {1, Us(1160)}}, {"", {}, 10, 0, 0, 0}},
      // Answers in the interval but none next to another: no IPDV for it.
      {"no neighbours",
       {{0, Us(1000)}},
       {"", {{5, Us(1400)}, {9, Us(1000)}}, 25 + (400 - 25) / 16.0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    JitterMeter meter;
    for (const auto& a : c.before) meter.Add(a.sequence, a.rtt);
    const std::uint64_t pairsBefore = meter.Summary().pairs;
    meter.ClearInterval();
    for (const auto& a : c.interval.arrivals) meter.Add(a.sequence, a.rtt);
    const JitterSummary j = meter.IntervalSummary();
    EXPECT_NEAR(j.interarrival, c.interval.jitterUs, 1e-9) << c.name;
    ExpectIpdv(
        j, Series{c.name, {}, 0, c.interval.pairs, c.interval.ipdvMedianUs, c.interval.ipdvP99Us});
    EXPECT_EQ(meter.Summary().pairs, pairsBefore + c.interval.pairs) << "the whole run keeps all";
  }
}

TEST(Jitter, TheMatcherMeasuresItsAnswersAndNotTheirCopies) {
  const RepeatingPattern pattern = EchoPattern();
  UdpMatcher matcher(64, pattern);
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::uint64_t k = 0; k < 3; ++k) {
    std::vector<std::uint8_t> datagram(64);
    FillDatagram(datagram.data(), 64, matcher.Next(k * kMs), pattern);
    matcher.RecordSent(k * kMs);
    sent.push_back(datagram);
  }
  // Round trips 1.0, 1.2 (answered twice) and, after the duplicate, 1.0 ms.
  ASSERT_EQ(matcher.Match(sent[0].data(), 64, 1 * kMs), UdpMatcher::Verdict::kAnswer);
  ASSERT_EQ(matcher.Match(sent[1].data(), 64, 2 * kMs + kMs / 5), UdpMatcher::Verdict::kAnswer);
  EXPECT_EQ(matcher.lastAnswer().sequence, 1u);
  EXPECT_EQ(matcher.lastAnswer().sent, 1 * kMs);
  EXPECT_EQ(matcher.lastAnswer().rtt, kMs + kMs / 5);
  ASSERT_EQ(matcher.Match(sent[1].data(), 64, 3 * kMs), UdpMatcher::Verdict::kDuplicate);
  ASSERT_EQ(matcher.Match(sent[2].data(), 64, 3 * kMs), UdpMatcher::Verdict::kAnswer);
  // |D| = 200, 200 us: J = 12.5, then 12.5 + 187.5/16 = 24.21875; a duplicate would have
  // added a difference of its own.
  const JitterSummary j = matcher.jitter().Summary();
  EXPECT_NEAR(j.interarrival, 24.21875, 1e-9);
  EXPECT_EQ(j.pairs, 2u);
}

}  // namespace
}  // namespace orvane::probe
