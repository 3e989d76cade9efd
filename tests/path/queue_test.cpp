// SPDX-License-Identifier: BSD-2-Clause
// A shaped link with a deep queue: bulk traffic fills the queue, and everything else that
// crosses the link waits behind it. This is what a path with a bloated buffer does to round
// trips, and the bed must produce it for the probe to measure.

#include <thread>

#include "tests/path/path_test.h"

namespace orvane::path {
namespace {

class QueueTest : public PathTest {};

double MedianRoundTripUs(Bed& bed) {
  // Paced and small, so that these datagrams add nothing worth counting to the queue.
  const RunResult udp =
      ProbeOk(bed, Side::kClient, {"udp", "-r", "50", "-t", "1", "--wait", "0.5", kServerAddress});
  return Field(udp, "median");
}

// 50 Mbit/s with a 100 ms queue both ways. Idle, a round trip over the veth takes about
// 0.1 ms. With 32 chargen readers the queue towards the client fills to 20-35 ms: TCP's small
// queues let each connection keep only a little of its data in the shaper, so it takes many
// readers to fill much of it. A tenth of the queue (10 ms), and twenty times the idle round
// trip, stand far above any delay a busy machine adds to an idle one (a few ms at worst).
TEST_F(QueueTest, RoundTripsRiseWhileReadersFillTheQueueAndFallAfter) {
  ORVANE_MAKE_BED(bed, BedOptions::Both(Direction().WithRate("50mbit").WithQueueMs(100)));
  Process server = bed.StartServer();
  ASSERT_TRUE(server) << bed.error();

  const double idle = MedianRoundTripUs(bed);
  Process readers =
      bed.StartProbe(Side::kClient, {"chargen", "--json", "-c", "32", "-t", "3", kServerAddress});
  ASSERT_TRUE(readers) << bed.error();
  std::this_thread::sleep_for(1500ms);  // the readers connected and the queue filled
  const double loaded = MedianRoundTripUs(bed);
  const auto status = readers->WaitForExit(e2e::In(20s));
  readers->ReadRemainingOutput(e2e::In(1s));
  EXPECT_EQ(e2e::DescribeWaitStatus(status), e2e::ExitedWith(0)) << readers->Stderr();
  const double after = MedianRoundTripUs(bed);

  ShowFigures("median round trip idle " + std::to_string(idle) + " us, with 32 readers " +
              std::to_string(loaded) + " us, after " + std::to_string(after) +
              " us; readers: " + readers->Stdout());
  EXPECT_GT(loaded, 10'000) << "idle " << idle << " us, loaded " << loaded << " us";
  EXPECT_GT(loaded, 20 * idle) << "idle " << idle << " us, loaded " << loaded << " us";
  EXPECT_LT(after, loaded / 5) << "loaded " << loaded << " us, after " << after << " us";
  // Meanwhile the readers had the link: 50 Mbit/s carries 5.98 MB/s of chargen payload.
  EXPECT_NEAR(JsonNumber(readers->Stdout(), "mb_per_s").value_or(0), 5.98, 0.3)
      << readers->Stdout();
}

}  // namespace
}  // namespace orvane::path
