// SPDX-License-Identifier: BSD-2-Clause
// A link shaped to a rate R: the probe must report what R carries of the payload, and the
// server can answer no faster than R.

#include <string>

#include "tests/path/path_test.h"

namespace orvane::path {
namespace {

struct RateCase {
  const char* rate;  // as tc writes it
  double bitsPerSecond;
  int readers;  // chargen readers at once
  bool all;     // echo and UDP as well as chargen
};

void PrintTo(const RateCase& c, std::ostream* os) {
  *os << c.rate << ", " << c.readers << " reader(s)";
}

class RateTest : public PathTest, public ::testing::WithParamInterface<RateCase> {};

// The shaper counts whole frames as they leave the interface, Ethernet header included (tbf
// sees the 14-byte header on a veth, not the preamble or the check sum). A full TCP segment is
// 1448 bytes of payload (MSS 1460 less 12 of the timestamp option Linux sends) in a frame of
// 1448 + 32 TCP + 20 IPv4 + 14 Ethernet = 1514 bytes, so chargen's payload can have
// 1448/1514 = 95.64% of R: 2.391 MB/s at 20 Mbit/s, 11.955 MB/s at 100 Mbit/s (measured 2.392
// and 11.964). Echo carries data both ways, and each direction also carries the
// acknowledgements of the other's data: a 66-byte frame for every segment or every second one
// (Linux acknowledges each segment while it ramps up or sees data both ways, every second one
// otherwise), so the payload has between 1448/(1514 + 66) = 91.65% and 1448/(1514 + 33) =
// 93.60% of R. The test takes the middle, 92.62%: 2.315 MB/s at 20 Mbit/s and 11.58 at 100
// (measured 2.248 to 2.330, and 11.50 to 11.87: within 3%). 5% either side leaves room for
// TCP's ramp-up, the shaper's first bucket (under 25 KB, 0.1% of a run) and a busy machine.
//
// A 1400-byte datagram is a frame of 1400 + 8 UDP + 20 IPv4 + 14 = 1442 bytes: at most R/8/1442
// answers a second (1733.7 at 20 Mbit/s, 8668.5 at 100). Measured 1733.1 and 8668.3; the
// probe's clock and the first bucket may put a run at most a few datagrams over, 1% is ample.
TEST_P(RateTest, TheProbeMeasuresWhatTheLinkCarries) {
  const RateCase& c = GetParam();
  // A deep queue (200 ms), so that a busy machine that leaves the server or the probe waiting
  // for the processor a while does not leave the link idle: the queue keeps it sending.
  ORVANE_MAKE_BED(bed, BedOptions::Both(Direction().WithRate(c.rate).WithQueueMs(200)));
  Process server = bed.StartServer();
  ASSERT_TRUE(server) << bed.error();

  const double payload = c.bitsPerSecond / 8 * 1448.0 / 1514.0 / 1e6;  // MB/s
  const RunResult chargen = ProbeOk(
      bed, Side::kClient, {"chargen", "-c", std::to_string(c.readers), "-t", "2", kServerAddress});
  ShowFigures(std::string(c.rate) + ": chargen " + std::to_string(Field(chargen, "mb_per_s")) +
              " MB/s with " + std::to_string(c.readers) + " reader(s), expected " +
              std::to_string(payload));
  EXPECT_NEAR(Field(chargen, "mb_per_s"), payload, 0.05 * payload) << chargen.out;
  if (!c.all) return;

  const double echoPayload = c.bitsPerSecond / 8 * 1448.0 / (1514.0 + 49.5) / 1e6;
  // Two connections with 150 ms of the link in flight between them: enough to ride out a busy
  // machine, less than the shaper's queue, whose overflow would cost retransmissions.
  const auto inflight = static_cast<long>(c.bitsPerSecond / 8 * 0.150 / 2);
  const RunResult echo = ProbeOk(
      bed, Side::kClient,
      {"echo", "-c", "2", "--inflight", std::to_string(inflight), "-t", "2", kServerAddress});
  ShowFigures(std::string(c.rate) + ": echo " + std::to_string(Field(echo, "mb_per_s")) +
              " MB/s, expected " + std::to_string(echoPayload));
  EXPECT_NEAR(Field(echo, "mb_per_s"), echoPayload, 0.05 * echoPayload) << echo.out;
  EXPECT_EQ(Field(echo, "mismatches"), 0) << echo.out;

  // Far more in flight than the link carries: the answers are limited by the link alone.
  const double mostAnswers = c.bitsPerSecond / 8 / 1442;
  const RunResult udp =
      ProbeOk(bed, Side::kClient, {"udp", "-s", "1400", "-w", "200", "-t", "2", kServerAddress});
  ShowFigures(std::string(c.rate) + ": UDP " + std::to_string(Field(udp, "per_second")) +
              " answers/s, at most " + std::to_string(mostAnswers));
  EXPECT_LE(Field(udp, "per_second"), 1.01 * mostAnswers) << udp.out;
  EXPECT_GT(Field(udp, "per_second"), 0.5 * mostAnswers) << udp.out;
}

// 16 readers at once: what they had been sent while the others connected must not count as
// carried in the measured time (it made the probe report 17% more than the link carries).
INSTANTIATE_TEST_SUITE_P(Links, RateTest,
                         ::testing::Values(RateCase{"20mbit", 20e6, 1, true},
                                           RateCase{"100mbit", 100e6, 1, true},
                                           RateCase{"20mbit", 20e6, 16, false}),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                           return std::string(info.param.rate) + "_" +
                                  std::to_string(info.param.readers) + "readers";
                         });

}  // namespace
}  // namespace orvane::path
