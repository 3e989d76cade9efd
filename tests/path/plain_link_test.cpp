// SPDX-License-Identifier: BSD-2-Clause
// The three services across a real interface between two namespaces, nothing impaired: what
// loopback cannot show is that the server answers real addresses through a real link and
// applies its sender checks to them.

#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "tests/path/path_test.h"

namespace orvane::path {
namespace {

class PlainLinkTest : public PathTest {};

TEST_F(PlainLinkTest, AllThreeServicesCrossTheLinkAndAreCounted) {
  ORVANE_MAKE_BED(bed);
  Process server = bed.StartServer();
  ASSERT_TRUE(server) << bed.error();

  // The client reaches the server over the pair, not over loopback.
  const RunResult route = bed.Run(Side::kClient, {"ip", "route", "get", kServerAddress}, 10s);
  EXPECT_NE(route.out.find(std::string("dev ") + kClientInterface), std::string::npos)
      << route.Describe();

  const std::size_t mark = e2e::MarkStatusLines(*server);
  // Full 1500-byte datagrams, the largest the server answers: one Ethernet frame's payload,
  // so 1528 bytes with their headers, which the link's 1500-byte MTU fragments both ways.
  constexpr int kDatagrams = 400;
  ExpectAllAnswered(bed, kDatagrams, 1500, 16);
  (void)ExpectStreamsWhole(bed, "1");

  // Every datagram that crossed is counted once, with its estimated size on the wire
  // (1500 + 42 bytes, in kilobits of 1024 bits: 12.05 a datagram, each line rounding down).
  const auto lines = StatusLinesSince(*server, mark, 2200ms);
  EXPECT_EQ(TotalUdpPackets(lines), static_cast<std::uint64_t>(kDatagrams));
  std::uint64_t udpKbits = 0;
  bool chargenSeen = false;
  bool echoSeen = false;
  for (const auto& f : lines) {
    udpKbits += f.udpKbps;
    chargenSeen |= f.chargenConns == 1 && f.chargenKbps > 0;
    echoSeen |= f.echoConns == 1 && f.echoKbps > 0;
  }
  const std::uint64_t exactKbits = kDatagrams * 1542ull / 128;
  EXPECT_LE(udpKbits, exactKbits);
  EXPECT_GE(udpKbits + lines.size(), exactKbits);
  EXPECT_TRUE(chargenSeen) << "no status line showed the chargen reader";
  EXPECT_TRUE(echoSeen) << "no status line showed the echo client";
}

// The sender checks see the client's real address as it arrives over the link: addresses
// ending in .0 or .255 are refused even where, as here on a /15, they are ordinary hosts.
TEST_F(PlainLinkTest, SenderChecksApplyToRealAddresses) {
  ORVANE_MAKE_BED(bed);
  Process server = bed.StartServer();
  ASSERT_TRUE(server) << bed.error();

  struct Case {
    const char* address;
    std::uint16_t port;  // 0: one the system picks
    bool answered;
  };
  const Case cases[] = {
      {kClientAddress, 0, true},  {"198.18.0.3", 0, true},     {"198.18.1.0", 0, false},
      {"198.18.0.255", 0, false}, {"198.19.255.254", 0, true}, {kClientAddress, 1000, false},
  };
  for (const Case& c : cases) {
    if (std::string(c.address) == kClientAddress) continue;
    const RunResult add = bed.Run(
        Side::kClient,
        {"ip", "addr", "add", std::string(c.address) + "/15", "dev", kClientInterface}, 10s);
    ASSERT_EQ(add.Status(), e2e::ExitedWith(0)) << add.Describe();
  }

  const std::size_t mark = e2e::MarkStatusLines(*server);
  std::vector<UniqueFd> sockets;
  for (const Case& c : cases) {
    UniqueFd s = bed.Socket(Side::kClient, SOCK_DGRAM);
    ASSERT_TRUE(s.Valid());
    ASSERT_TRUE(BindTo(s.Get(), c.address, c.port)) << c.address << ":" << c.port;
    ASSERT_TRUE(SendTo(s.Get(), kServerAddress, kEchoPort, std::string("from ") + c.address))
        << c.address;
    sockets.push_back(std::move(s));
  }
  // An answer takes well under a millisecond on this link; two seconds leave room for a
  // loaded machine, and a refused sender has had as long to be answered wrongly.
  const auto deadline = e2e::In(2s);
  int expected = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (!cases[i].answered) continue;
    ++expected;
    EXPECT_EQ(e2e::ReceiveWithin(sockets[i].Get(), deadline),
              std::string("from ") + cases[i].address)
        << cases[i].address;
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].answered) continue;
    const auto answer = e2e::ReceiveWithin(sockets[i].Get(), deadline);
    EXPECT_FALSE(answer.has_value()) << cases[i].address << ":" << cases[i].port << " was answered";
  }
  EXPECT_EQ(TotalUdpPackets(StatusLinesSince(*server, mark, 1200ms)),
            static_cast<std::uint64_t>(expected));
}

// A server end with a second address on its interface: datagrams to either come back from
// the address they were sent to, so that a client whose socket is connected to that address
// (as a firewall's or a NAT's tracking would be) gets every answer. The system's own choice of
// source for the way back is the first address, whichever was asked.
TEST_F(PlainLinkTest, AServerWithASecondAddressAnswersOnBoth) {
  ORVANE_MAKE_BED(bed);
  constexpr const char* kSecondAddress = "198.18.0.3";
  const RunResult added =
      Bed::RunTestbed({"exec", bed.name(), "server", "ip", "addr", "add",
                       std::string(kSecondAddress) + "/15", "dev", kServerInterface},
                      10s);
  ASSERT_EQ(added.Status(), e2e::ExitedWith(0)) << added.Describe();
  Process server = bed.StartServer();
  ASSERT_TRUE(server) << bed.error();
  for (const char* asked : {kSecondAddress, kServerAddress}) {
    SCOPED_TRACE(asked);
    UniqueFd s = bed.Socket(Side::kClient, SOCK_DGRAM);
    ASSERT_TRUE(s.Valid());
    const sockaddr_in to = e2e::Ipv4Address(asked, kEchoPort);
    ASSERT_EQ(connect(s.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    for (int i = 0; i < 3; ++i) {
      const std::string payload = "asked " + std::string(asked) + " #" + std::to_string(i);
      ASSERT_EQ(send(s.Get(), payload.data(), payload.size(), 0),
                static_cast<ssize_t>(payload.size()));
      const auto answer = e2e::ReceiveWithin(s.Get(), e2e::In(2s));
      ASSERT_TRUE(answer.has_value()) << "no answer from " << asked;
      EXPECT_EQ(*answer, payload);
    }
  }
  // The probe, whose socket is connected as well, gets every answer from either address.
  for (const char* asked : {kSecondAddress, kServerAddress}) {
    const RunResult udp = ProbeOk(bed, Side::kClient, {"udp", "-n", "20", "-w", "4", asked});
    EXPECT_EQ(Field(udp, "answered"), 20) << udp.out;
  }
}

}  // namespace
}  // namespace orvane::path
