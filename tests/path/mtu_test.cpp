// SPDX-License-Identifier: BSD-2-Clause
// A link with a smaller MTU than the datagrams (1280, as on many tunnels): the datagrams are
// fragmented on the way, both ways, and must still be echoed intact and counted once.

#include <string>

#include "tests/path/path_test.h"

namespace orvane::path {
namespace {

class MtuTest : public PathTest {};

TEST_F(MtuTest, FragmentedDatagramsAreEchoedWholeAndCountedOnce) {
  ORVANE_MAKE_BED(bed, BedOptions::Both(Direction().WithMtu(1280)));
  Process server = bed.StartServer();
  ASSERT_TRUE(server) << bed.error();

  const auto clientBefore = bed.IpCounters(Side::kClient);
  const auto serverBefore = bed.IpCounters(Side::kServer);
  ASSERT_TRUE(clientBefore.count("FragCreates") && serverBefore.count("ReasmOKs"));
  const std::size_t mark = e2e::MarkStatusLines(*server);

  constexpr int kDatagrams = 300;
  ExpectAllAnswered(bed, kDatagrams, 1500, 8);
  EXPECT_EQ(TotalUdpPackets(StatusLinesSince(*server, mark, 2200ms)),
            static_cast<std::uint64_t>(kDatagrams))
      << "each datagram is counted once, not once a fragment";

  // 1528 bytes of IPv4 packet go as two fragments over a 1280-byte link: each request was
  // cut in two at the client and put together again at the server, each answer the other way.
  auto grew = [](const auto& before, const auto& after, const char* name) {
    return after.at(name) - before.at(name);
  };
  const auto clientAfter = bed.IpCounters(Side::kClient);
  const auto serverAfter = bed.IpCounters(Side::kServer);
  EXPECT_EQ(grew(clientBefore, clientAfter, "FragCreates"), 2 * kDatagrams);
  EXPECT_EQ(grew(serverBefore, serverAfter, "ReasmOKs"), kDatagrams);
  EXPECT_EQ(grew(serverBefore, serverAfter, "FragCreates"), 2 * kDatagrams);
  EXPECT_EQ(grew(clientBefore, clientAfter, "ReasmOKs"), kDatagrams);

  // The streams fit their segments to the link and come back whole.
  (void)ExpectStreamsWhole(bed, "1");
}

}  // namespace
}  // namespace orvane::path
