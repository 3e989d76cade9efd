// SPDX-License-Identifier: BSD-2-Clause
// The pacing of datagrams at a rate, and what each catch-up policy does after a stall.

#include "probe/measure/schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvane::probe {
namespace {

constexpr std::uint64_t kMs = 1'000'000;  // nanoseconds

// One moment of a run: at `now`, the schedule says `due`, and the run sends `sent` of them;
// then the next is due at `next`.
struct Step {
  std::uint64_t now;
  std::uint64_t due;
  std::uint64_t sent;
  std::uint64_t next;
};

void Walk(DatagramSchedule schedule, const std::vector<Step>& steps, const char* name) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    EXPECT_EQ(schedule.Due(s.now), s.due) << name << ", step " << i;
    schedule.Sent(s.sent, s.now);
    EXPECT_EQ(schedule.NextDue(), s.next) << name << ", step " << i;
  }
}

TEST(DatagramSchedule, OnTimeBothPoliciesSendOneASlot) {
  // 1000 a second: slot k at k ms. A wake-up a little late still finds one datagram due.
  const std::vector<Step> steps = {
      {0, 1, 1, 1 * kMs},           {kMs / 2, 0, 0, 1 * kMs},
      {1 * kMs, 1, 1, 2 * kMs},     {2 * kMs + 10, 1, 1, 3 * kMs},
      {3 * kMs - 1, 0, 0, 3 * kMs},
  };
  Walk(DatagramSchedule(1000, CatchUp::kSendMissed, 8), steps, "send missed");
  Walk(DatagramSchedule(1000, CatchUp::kLetMissedGo), steps, "let missed go");
}

TEST(DatagramSchedule, AfterAStallTheUdpModeCatchesUpAFewAtATime) {
  // Stalled from 1 ms to 10.5 ms: slots 1 to 10 are owed, sent at most 4 at a time, until the
  // count is back on the schedule.
  Walk(DatagramSchedule(1000, CatchUp::kSendMissed, 4),
       {
           {0, 1, 1, 1 * kMs},
           {10 * kMs + kMs / 2, 4, 4, 5 * kMs},
           {10 * kMs + kMs / 2, 4, 4, 9 * kMs},
           {10 * kMs + kMs / 2, 2, 2, 11 * kMs},
           {10 * kMs + kMs / 2, 0, 0, 11 * kMs},
           {11 * kMs, 1, 1, 12 * kMs},
       },
       "send missed");
  // A socket that took only part of what was due: the rest stays owed.
  Walk(DatagramSchedule(1000, CatchUp::kSendMissed, 4),
       {{0, 1, 0, 0}, {3 * kMs, 4, 1, 1 * kMs}, {3 * kMs, 3, 3, 4 * kMs}}, "send missed, full");
}

TEST(DatagramSchedule, AfterAStallTheLoadModeLetsTheMissedSlotsGo) {
  // Stalled from 1 ms to 10.5 ms: one datagram, and the next on the following slot, not ten.
  Walk(DatagramSchedule(1000, CatchUp::kLetMissedGo),
       {
           {0, 1, 1, 1 * kMs},
           {10 * kMs + kMs / 2, 1, 1, 11 * kMs},
           {10 * kMs + kMs / 2, 0, 0, 11 * kMs},
           {11 * kMs, 1, 1, 12 * kMs},
       },
       "let missed go");
  // 50 a second, a stall of a whole second: still one at a time.
  Walk(DatagramSchedule(50, CatchUp::kLetMissedGo),
       {{0, 1, 1, 20 * kMs}, {1000 * kMs, 1, 1, 1020 * kMs}, {1010 * kMs, 0, 0, 1020 * kMs}},
       "let missed go, 50/s");
}

}  // namespace
}  // namespace orvane::probe
