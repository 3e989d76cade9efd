// SPDX-License-Identifier: BSD-2-Clause
// Random loss on the link, per direction, from nftables at the receiver's input: the probe must
// measure what the link drops, and TCP must bring both streams back whole.

#include <cmath>
#include <string>

#include "tests/path/path_test.h"

namespace orvane::path {
namespace {

class LossTest : public PathTest, public ::testing::WithParamInterface<double> {};

// Each datagram crosses twice, so it comes back with probability (1-p)^2: the probe's loss is
// binomial with q = 1 - (1-p)^2 over the datagrams sent. Four standard deviations either side
// leave a false failure about once in 16,000 runs. The datagrams are paced (2000 a second)
// rather than windowed, so that a loss never holds up the sending and the run's length does
// not depend on p.
TEST_P(LossTest, UdpLossMatchesTheLinkAndTcpComesBackWhole) {
  const double p = GetParam() / 100;
  ORVANE_MAKE_BED(bed, BedOptions::Both(Direction().WithLoss(GetParam())));
  Process server = bed.StartServer();
  ASSERT_TRUE(server) << bed.error();

  constexpr int kDatagrams = 4000;
  const RunResult udp = ProbeOk(
      bed, Side::kClient, {"udp", "-r", "2000", "-n", std::to_string(kDatagrams), kServerAddress});
  const double q = 1 - (1 - p) * (1 - p);
  const double mean = kDatagrams * q;
  const double spread = 4 * std::sqrt(kDatagrams * q * (1 - q));
  ShowFigures(std::to_string(GetParam()) + "% each way: " + std::to_string(Field(udp, "lost")) +
              " of " + std::to_string(kDatagrams) + " lost, expected " + std::to_string(mean) +
              " +- " + std::to_string(spread));
  EXPECT_EQ(Field(udp, "sent"), kDatagrams) << udp.out;
  EXPECT_NEAR(Field(udp, "lost"), mean, spread)
      << "p = " << GetParam() << "% a direction; " << udp.out;
  EXPECT_EQ(Field(udp, "corrupted"), 0) << udp.out;
  EXPECT_EQ(Field(udp, "duplicated"), 0) << udp.out;

  // TCP repairs the loss: everything that comes back is intact and in order.
  (void)ExpectStreamsWhole(bed, "1.5", 2);
}

INSTANTIATE_TEST_SUITE_P(Percent, LossTest, ::testing::Values(0.5, 2.0, 10.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                           std::string name = std::to_string(info.param);
                           name.erase(name.find_last_not_of('0') + 1);
                           if (name.back() == '.') name.pop_back();
                           for (char& c : name) c = c == '.' ? '_' : c;
                           return "p" + name;
                         });

// The repair costs speed: over a link that drops 10% each way the streams are far slower than
// over the same link without loss. Measured here: 0.4-0.5 MB/s against 27-70 MB/s; the test
// asks only for a third, so that a lossless run slowed by a busy machine still passes.
TEST_F(LossTest, TcpIsSlowerOverALossyLink) {
  auto speeds = [](Bed& bed) {
    Process server = bed.StartServer();
    EXPECT_TRUE(server) << bed.error();
    return server ? ExpectStreamsWhole(bed, "1", 2) : StreamSpeeds{};
  };
  ORVANE_MAKE_BED(lossless);
  const StreamSpeeds clean = speeds(lossless);
  ORVANE_MAKE_BED(lossy, BedOptions::Both(Direction().WithLoss(10)));
  const StreamSpeeds repaired = speeds(lossy);
  EXPECT_LT(repaired.echo, clean.echo / 3);
  EXPECT_LT(repaired.chargen, clean.chargen / 3);
}

}  // namespace
}  // namespace orvane::path
