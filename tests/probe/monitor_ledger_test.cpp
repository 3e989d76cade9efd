// SPDX-License-Identifier: BSD-2-Clause
// The monitor's per-stream account: each datagram ends as answered, lost or still in flight,
// and the three always make up what was sent, whatever order answers come in, however late,
// damaged or repeated. Then the spreading of many streams' timers over their period.

#include "probe/measure/monitor_ledger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace orvane::probe {
namespace {

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kDeadline = 100 * kMs;
constexpr std::size_t kSize = 64;

// One step of a stream's life, at a time in milliseconds.
struct Step {
  enum Kind { kSend, kAnswer, kDamaged, kStranger, kForged, kSettle } kind;
  std::uint64_t atMs;
  std::size_t sequence = 0;  // for kAnswer and kDamaged: which datagram the answer is for
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  LedgerCounts expected;
  bool lastSettledAnswered;
};

class Stream {
 public:
  Stream() : ledger_(kSize, kDeadline) {}
  StreamLedger::Outcome Do(const Step& step) {
    const std::uint64_t at = step.atMs * kMs;
    switch (step.kind) {
      case Step::kSend: {
        std::vector<std::uint8_t> datagram(kSize);
        ledger_.Fill(datagram.data(), at);
        ledger_.Sent(at);
        sent_.push_back(std::move(datagram));
        break;
      }
      case Step::kAnswer:
        return Take(sent_.at(step.sequence), at);
      case Step::kDamaged: {
        auto bytes = sent_.at(step.sequence);
        bytes.back() ^= 0x40;
        return Take(bytes, at);
      }
      case Step::kStranger:
        return Take(std::vector<std::uint8_t>(kSize, 0x5a), at);
      case Step::kForged: {
        // Intact in every byte but its time stamp, which claims it went out 1 ms ago.
        std::vector<std::uint8_t> bytes(kSize);
        static const RepeatingPattern pattern = EchoPattern();
        FillDatagram(bytes.data(), kSize, {step.sequence, at - kMs}, pattern);
        return Take(bytes, at);
      }
      case Step::kSettle:
        ledger_.Settle(at);
        break;
    }
    return {};
  }
  StreamLedger& ledger() { return ledger_; }

 private:
  StreamLedger::Outcome Take(const std::vector<std::uint8_t>& bytes, std::uint64_t at) {
    return ledger_.Take(bytes.data(), bytes.size(), at);
  }
  StreamLedger ledger_;
  std::vector<std::vector<std::uint8_t>> sent_;
};

LedgerCounts Counts(std::uint64_t sent, std::uint64_t answered, std::uint64_t lost,
                    std::uint64_t inFlight, std::uint64_t late = 0, std::uint64_t duplicated = 0,
                    std::uint64_t reordered = 0, std::uint64_t corrupted = 0) {
  return {sent, answered, lost, inFlight, late, duplicated, reordered, corrupted};
}

std::string Show(const LedgerCounts& c) {
  return "sent " + std::to_string(c.sent) + " answered " + std::to_string(c.answered) + " lost " +
         std::to_string(c.lost) + " in flight " + std::to_string(c.inFlight) + " late " +
         std::to_string(c.late) + " duplicated " + std::to_string(c.duplicated) + " reordered " +
         std::to_string(c.reordered) + " corrupted " + std::to_string(c.corrupted);
}

using S = Step;

TEST(StreamLedger, EveryDatagramEndsOnceAndTheCountsAlwaysAddUp) {
  const Case cases[] = {
      {"answered in time",
       {{S::kSend, 0}, {S::kSend, 10}, {S::kAnswer, 5, 0}, {S::kAnswer, 15, 1}},
       Counts(2, 2, 0, 0),
       true},
      {"waiting within its deadline",
       {{S::kSend, 0}, {S::kSettle, 100}},
       Counts(1, 0, 0, 1),
       false},
      {"answered on the deadline itself",
       {{S::kSend, 0}, {S::kAnswer, 100, 0}},
       Counts(1, 1, 0, 0),
       true},
      {"lost once the deadline passed",
       {{S::kSend, 0}, {S::kSend, 50}, {S::kSettle, 101}},
       Counts(2, 0, 1, 1),
       false},
      {"an answer after the deadline is late, and the datagram stays lost",
       {{S::kSend, 0}, {S::kSettle, 150}, {S::kAnswer, 160, 0}},
       Counts(1, 0, 1, 0, 1),
       false},
      {"late even when nothing settled before the answer came",
       {{S::kSend, 0}, {S::kAnswer, 101, 0}},
       Counts(1, 0, 1, 0, 1),
       false},
      {"a late answer is not a duplicate of nothing, nor a second late one its answer",
       {{S::kSend, 0}, {S::kAnswer, 101, 0}, {S::kAnswer, 102, 0}},
       Counts(1, 0, 1, 0, 1, 1),
       false},
      {"a second copy of an answer is a duplicate",
       {{S::kSend, 0}, {S::kAnswer, 5, 0}, {S::kAnswer, 6, 0}},
       Counts(1, 1, 0, 0, 0, 1),
       true},
      {"answers out of order",
       {{S::kSend, 0}, {S::kSend, 1}, {S::kAnswer, 5, 1}, {S::kAnswer, 6, 0}},
       Counts(2, 2, 0, 0, 0, 0, 1),
       true},
      {"a damaged answer keeps its datagram in flight until it is lost",
       {{S::kSend, 0}, {S::kDamaged, 5, 0}, {S::kSettle, 50}, {S::kSettle, 101}},
       Counts(1, 0, 1, 0, 0, 0, 0, 1),
       false},
      {"a damaged copy beside an intact answer",
       {{S::kSend, 0}, {S::kDamaged, 5, 0}, {S::kAnswer, 6, 0}},
       Counts(1, 1, 0, 0, 0, 0, 0, 1),
       true},
      {"someone else's datagram touches no count but its own",
       {{S::kSend, 0}, {S::kStranger, 5}, {S::kAnswer, 6, 0}},
       Counts(1, 1, 0, 0, 0, 0, 0, 1),
       true},
      {"a lost datagram's answer claiming a recent time stamp is still late",
       {{S::kSend, 0}, {S::kSend, 150}, {S::kForged, 160, 0}},
       Counts(2, 0, 1, 1, 1),
       false},
      {"the last to settle decides success: an answer after a loss",
       {{S::kSend, 0}, {S::kSend, 90}, {S::kSettle, 101}, {S::kAnswer, 120, 1}},
       Counts(2, 1, 1, 0),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream stream;
    for (const auto& step : c.steps) {
      stream.Do(step);
      const LedgerCounts now = stream.ledger().Counts();
      ASSERT_EQ(now.sent, now.answered + now.lost + now.inFlight) << Show(now);
    }
    const LedgerCounts got = stream.ledger().Counts();
    EXPECT_EQ(Show(got), Show(c.expected));
    EXPECT_EQ(stream.ledger().lastSettledAnswered(), c.lastSettledAnswered);
  }
}

TEST(StreamLedger, AnOutcomeTellsTheRoundTripAndTheIpdvOfNeighbours) {
  Stream stream;
  stream.Do({S::kSend, 0});
  stream.Do({S::kSend, 10});
  auto first = stream.Do({S::kAnswer, 3, 0});
  EXPECT_EQ(first.kind, StreamLedger::Kind::kAnswered);
  EXPECT_EQ(first.rtt, 3 * kMs);
  EXPECT_EQ(first.ipdvCount, 0u);
  auto second = stream.Do({S::kAnswer, 18, 1});
  EXPECT_EQ(second.rtt, 8 * kMs);
  ASSERT_EQ(second.ipdvCount, 1u);
  EXPECT_EQ(second.ipdv[0], 5 * kMs);
  // A late answer gives its round trip but no IPDV: its datagram is not counted answered.
  stream.Do({S::kSend, 20});
  auto late = stream.Do({S::kAnswer, 200, 2});
  EXPECT_EQ(late.kind, StreamLedger::Kind::kLate);
  EXPECT_EQ(late.rtt, 180 * kMs);
  EXPECT_EQ(late.ipdvCount, 0u);
}

TEST(StreamLedger, ALongerDeadlineKeepsWaitingDatagramsInFlight) {
  Stream stream;
  stream.Do({S::kSend, 0});
  stream.ledger().SetDeadline(300 * kMs);
  stream.Do({S::kSettle, 200});
  EXPECT_EQ(stream.ledger().Counts().inFlight, 1u);
  EXPECT_EQ(stream.Do({S::kAnswer, 250, 0}).kind, StreamLedger::Kind::kAnswered);
}

TEST(StreamLedger, ThousandsOfDatagramsInFlightStayCountedUntilTheirDeadline) {
  // At 10,000 a second and a 3 s deadline, 30,000 wait at once: more than the records kept of
  // answered datagrams.
  StreamLedger ledger(kSize, 3'000 * kMs);
  std::vector<std::uint8_t> datagram(kSize);
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::uint64_t i = 0; i < 30'000; ++i) {
    ledger.Fill(datagram.data(), i * 100'000);
    ledger.Sent(i * 100'000);
    sent.push_back(datagram);
  }
  EXPECT_EQ(ledger.Counts().inFlight, 30'000u);
  // The first answers come back in time, in reverse order, 100 ns apart.
  for (std::size_t i = 1000; i-- > 0;) {
    ledger.Take(sent[i].data(), kSize, 2'999 * kMs + (1000 - i) * 100);
  }
  ledger.Settle(6'000 * kMs);
  const LedgerCounts counts = ledger.Counts();
  EXPECT_EQ(counts.answered, 1000u);
  EXPECT_EQ(counts.lost, 29'000u);
  EXPECT_EQ(counts.inFlight, 0u);
  EXPECT_EQ(counts.reordered, 999u);
}

// --- spreading the timers ------------------------------------------------------------------

// The most sends of `streams` streams of one period that fall into one slice of `slices`.
std::size_t Crowd(std::size_t first, std::size_t streams, std::uint64_t period,
                  std::uint64_t slices) {
  std::map<std::uint64_t, std::size_t> bySlice;
  std::size_t most = 0;
  for (std::size_t id = first; id < first + streams; ++id) {
    const std::uint64_t phase = SpreadPhase(id, period);
    EXPECT_LT(phase, period);
    most = std::max(most, ++bySlice[phase / (period / slices)]);
  }
  return most;
}

TEST(SpreadPhase, ManyStreamsNeverSendInOneBurst) {
  struct Spread {
    std::size_t first;
    std::size_t streams;
    std::uint64_t period;
    std::uint64_t slices;
    std::size_t most;  // sends at most in one slice
  };
  const Spread cases[] = {
      {1, 1000, 1'000 * kMs, 1000, 3},    // 1,000 streams at 1/s: at most 3 in any millisecond
      {1, 10000, 1'000 * kMs, 1000, 14},  // 10,000: close to the even 10
      {1, 1000, 10 * kMs, 100, 13},       // at 100/s, in slices of 100 us
      {1, 7, 1'000 * kMs, 4, 2},          // a handful over four quarters
      {1001, 100, 1'000 * kMs, 100, 3},   // streams added by a reload, among themselves
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.streams) + " streams from id " + std::to_string(c.first));
    EXPECT_LE(Crowd(c.first, c.streams, c.period, c.slices), c.most);
  }
  // Streams added to 1,000 that run still leave no millisecond crowded.
  EXPECT_LE(Crowd(1, 1100, 1'000 * kMs, 1000), 4u);
}

TEST(NextSlot, MissedSlotsAreLetGoNotSentInABurst) {
  struct Slot {
    std::uint64_t start, period, now, next;
  };
  const Slot cases[] = {
      {100, 10, 50, 100},   // before the first slot: the first slot
      {100, 10, 100, 110},  // on a slot: the one after it
      {100, 10, 105, 110},
      {100, 10, 173, 180},  // after a stall of several periods: the next slot, not the missed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextSlot(c.start, c.period, c.now), c.next) << c.now;
  }
}

}  // namespace
}  // namespace orvane::probe
