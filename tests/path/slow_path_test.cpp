// SPDX-License-Identifier: BSD-2-Clause
// Clients on paths slower than the server's own: one loop serves every client, so nothing sent
// to one of them may wait for its path, or every service waits with it.

#include <thread>

#include "tests/path/path_test.h"

namespace orvane::path {
namespace {

class SlowPathTest : public PathTest {};

// The chargen figure is the one that shows a stalled loop: a reader on the server's own host
// is sent a block each pass, so its rate is the loop's. With the loop waiting in the echo's
// sendto it fell from 230 MB/s to 0.6 MB/s; a quarter of the idle rate still passes a machine
// that is busy with other work meanwhile, and fails a stall by a factor of a hundred.
constexpr double kStalled = 4;

// One client floods the UDP echo over a path whose outward side is a slow uplink with a deep
// queue (5 Mbit/s, 2 s: more than the server's UDP send buffer holds), as a server behind a
// cellular modem has. Its answers pile up in the queue and fill the socket's send buffer;
// those that do not fit are dropped, and every other service goes on as before.
TEST_F(SlowPathTest, AUdpFloodOverASlowUplinkStallsNoOtherService) {
  BedOptions slowUplink;
  slowUplink.down = Direction().WithRate("5mbit").WithQueueMs(2000);
  ORVANE_MAKE_BED(bed, slowUplink);
  Process server = bed.StartServer();
  ASSERT_TRUE(server) << bed.error();

  const LocalService idle = MeasureLocalService(bed);
  Process flood = bed.StartProbe(Side::kClient, {"udp", "--json", "-w", "1000", "-s", "1400", "-t",
                                                 "6", "--wait", "0.5", kServerAddress});
  ASSERT_TRUE(flood) << bed.error();
  // Long enough for the queue to hold more than the send buffer (212 KB at 5 Mbit/s: 0.35 s).
  std::this_thread::sleep_for(1500ms);
  const LocalService flooded = MeasureLocalService(bed);
  const auto floodStatus = flood->WaitForExit(e2e::In(15s));
  flood->ReadRemainingOutput(e2e::In(1s));

  ShowFigures("idle: " + ::testing::PrintToString(idle));
  ShowFigures("during the flood: " + ::testing::PrintToString(flooded));
  EXPECT_GT(flooded.chargen, idle.chargen / kStalled)
      << "idle: " << ::testing::PrintToString(idle)
      << "\nflooded: " << ::testing::PrintToString(flooded);
  // Answers to the local client that come back come at once; most are lost. The flood holds
  // both of the one UDP socket's buffers: its answers keep the send buffer full, and an
  // answer that finds it full is dropped (the room the uplink frees, 433 datagrams a second,
  // goes to whichever answer comes first); its requests come in bursts (a thousand at a time,
  // whenever the prober gives up on a window's worth) that overflow the receive buffer, and a
  // local request arriving then is lost with them. Measured: 0.8 to 10% of the local
  // datagrams answered. Before the sends stopped waiting, 41% were, after 50 ms in the median.
  if (flooded.udpAnswered > 0) {
    EXPECT_LT(flooded.udpMedianUs, 5000) << ::testing::PrintToString(flooded);
  }

  // The flood itself is answered as fast as the uplink carries: 1442-byte frames at 5 Mbit/s
  // are 433 a second.
  EXPECT_EQ(e2e::DescribeWaitStatus(floodStatus), e2e::ExitedWith(0)) << flood->Stderr();
  ShowFigures("the flood: " + flood->Stdout());
  const auto perSecond = JsonNumber(flood->Stdout(), "per_second");
  ASSERT_TRUE(perSecond) << flood->Stdout();
  EXPECT_LE(*perSecond, 1.01 * 5e6 / 8 / 1442) << flood->Stdout();
  EXPECT_GT(*perSecond, 0.5 * 5e6 / 8 / 1442) << flood->Stdout();
}

// The TCP services send only to sockets that can take data, and their sends never wait either:
// a chargen reader and an echo client on a 1 Mbit/s link get everything intact, at the link's
// pace, while a client on the server's own host is served at full speed.
TEST_F(SlowPathTest, SlowTcpClientsStallNoOtherService) {
  ORVANE_MAKE_BED(bed, BedOptions::Both(Direction().WithRate("1mbit").WithQueueMs(500)));
  Process server = bed.StartServer();
  ASSERT_TRUE(server) << bed.error();

  const LocalService idle = MeasureLocalService(bed);
  Process reader =
      bed.StartProbe(Side::kClient, {"chargen", "--json", "--verify", "-t", "5", kServerAddress});
  Process echo = bed.StartProbe(Side::kClient, {"echo", "--json", "-t", "5", kServerAddress});
  ASSERT_TRUE(reader && echo) << bed.error();
  std::this_thread::sleep_for(1500ms);  // both links' queues filled
  const LocalService busy = MeasureLocalService(bed);
  ShowFigures("idle: " + ::testing::PrintToString(idle));
  ShowFigures("with the slow clients: " + ::testing::PrintToString(busy));
  EXPECT_GT(busy.chargen, idle.chargen / kStalled)
      << "idle: " << ::testing::PrintToString(idle)
      << "\nwith slow clients: " << ::testing::PrintToString(busy);
  EXPECT_LT(busy.udpMedianUs, 5000) << ::testing::PrintToString(busy);
  EXPECT_GE(busy.udpAnswered, kAnsweredWhenServed * busy.udpSent) << ::testing::PrintToString(busy);

  // The slow clients lost nothing and were not dropped: their sends were never refused.
  for (Process* p : {&reader, &echo}) {
    const auto status = (*p)->WaitForExit(e2e::In(20s));
    (*p)->ReadRemainingOutput(e2e::In(1s));
    EXPECT_EQ(e2e::DescribeWaitStatus(status), e2e::ExitedWith(0)) << (*p)->Stderr();
    const std::string& out = (*p)->Stdout();
    ShowFigures("slow client: " + out);
    EXPECT_EQ(JsonNumber(out, "failed"), 0) << out;
    EXPECT_EQ(JsonNumber(out, "corrupted").value_or(0) + JsonNumber(out, "mismatches").value_or(0),
              0)
        << out;
    // Both share the 1 Mbit/s towards the client (0.125 MB/s at most); the echo's share is
    // small, its data waiting in the queue behind the reader's.
    EXPECT_GT(JsonNumber(out, "mb_per_s").value_or(0), 0) << out;
    EXPECT_LT(JsonNumber(out, "mb_per_s").value_or(1), 0.125) << out;
  }
}

}  // namespace
}  // namespace orvane::path
