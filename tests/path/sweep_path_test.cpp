// SPDX-License-Identifier: BSD-2-Clause
// orvane-probe sweep across a real path: a link whose MTU is smaller than Ethernet's, a link
// that silently drops every packet above a size (a black hole), a plain 1500-byte link
// behind which the server's own limit shows, and a path that says "fragmentation needed".

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/json_members.h"
#include "tests/path/bed.h"

namespace orvane::path {
namespace {

using e2e::ExitedWith;
using e2e::JsonNumber;

class SweepPathTest : public PathTest {
 protected:
  // Sweeps from the client end to orvane in the server end: the JSON summary.
  static std::string Sweep(Bed& bed) {
    const RunResult probe =
        bed.Run(Side::kClient, {ProbeBinary(), "sweep", "--json", kServerAddress}, 60s);
    EXPECT_EQ(probe.Status(), ExitedWith(0)) << probe.Describe();
    return probe.out;
  }
  // Every IPv4 packet above `bytes` that reaches the server end vanishes, nobody told.
  static void DropAbove(Bed& bed, const char* bytes) {
    const RunResult rule = Bed::RunTestbed(
        {"exec", bed.name(), "server", "nft", "add", "rule", "inet", "orvane_testbed", "input",
         "iifname", kServerInterface, "ip", "length", "gt", bytes, "drop"},
        10s);
    ASSERT_EQ(rule.Status(), ExitedWith(0)) << rule.Describe();
  }
  static bool Has(const std::string& json, const std::string& member) {
    return json.find(member) != std::string::npos;
  }
};

TEST_F(SweepPathTest, ALinkOf1280BytesCarries1252WithDf) {
  Direction narrow;
  narrow.mtu = 1280;
  ORVANE_MAKE_BED(bed, BedOptions::Both(narrow));
  Process server = bed.StartServer();
  ASSERT_TRUE(server) << bed.error();
  const std::string json = Sweep(bed);
  EXPECT_EQ(JsonNumber(json, "df_largest"), 1252) << json;
  EXPECT_EQ(JsonNumber(json, "df_packet"), 1280) << json;
  EXPECT_EQ(JsonNumber(json, "df_smallest_unanswered"), 1253) << json;
  // Nothing lies between the ends to send an ICMP message: it is the client's own interface
  // that will not send more, and says so.
  EXPECT_TRUE(Has(json, R"("cause":"host_mtu","mtu":1280,"black_hole":false)")) << json;
  // Without the bit, the client fragments and the server puts the pieces together again, up
  // to the server's own limit.
  EXPECT_EQ(JsonNumber(json, "largest_without_df"), 1500) << json;
  EXPECT_TRUE(Has(json, R"("server_limit":true,"steady":true)")) << json;
}

TEST_F(SweepPathTest, ALinkThatDropsLargePacketsSilentlyIsABlackHole) {
  ORVANE_MAKE_BED(bed);
  // Every IPv4 packet above 1400 bytes that reaches the server end vanishes, and nobody is
  // told: the interface MTU stays 1500.
  ASSERT_NO_FATAL_FAILURE(DropAbove(bed, "1400"));
  Process server = bed.StartServer();
  ASSERT_TRUE(server) << bed.error();
  const std::string json = Sweep(bed);
  EXPECT_EQ(JsonNumber(json, "df_largest"), 1372) << json;
  EXPECT_EQ(JsonNumber(json, "df_packet"), 1400) << json;
  EXPECT_EQ(JsonNumber(json, "df_smallest_unanswered"), 1373) << json;
  EXPECT_TRUE(Has(json, R"("cause":"black_hole","mtu":null,"black_hole":true)")) << json;
  // The client's fragments are as large as its 1500-byte interface allows: dropped as well.
  EXPECT_EQ(JsonNumber(json, "largest_without_df"), 1372) << json;
  EXPECT_TRUE(Has(json, R"("server_limit":false)")) << json;
}

TEST_F(SweepPathTest, APlain1500ByteLinkShowsTheServersLimit) {
  ORVANE_MAKE_BED(bed);
  Process server = bed.StartServer();
  ASSERT_TRUE(server) << bed.error();
  const std::string json = Sweep(bed);
  // With the bit, the client's Ethernet-sized interface is the limit...
  EXPECT_EQ(JsonNumber(json, "df_largest"), 1472) << json;
  EXPECT_TRUE(Has(json, R"("cause":"host_mtu","mtu":1500)")) << json;
  // ...without it, the server's: every size up to 1500 comes back, none above.
  EXPECT_EQ(JsonNumber(json, "largest_without_df"), 1500) << json;
  EXPECT_EQ(JsonNumber(json, "smallest_unanswered_without_df"), 1501) << json;
  EXPECT_TRUE(Has(json, R"("server_limit":true)")) << json;
  EXPECT_LE(JsonNumber(json, "seconds").value_or(1e9), JsonNumber(json, "most_seconds"));
}

// What a router before a narrower link does, in the server end: every IPv4 datagram from the
// client with the don't-fragment bit and larger than `mtu` is answered with an ICMP
// "fragmentation needed" that names the MTU and quotes the datagram's start. (An nftables rule
// of the test drops the datagram itself.) Runs on a thread of its own until it goes.
class FragmentationNeeded {
 public:
  FragmentationNeeded(Bed& bed, std::uint16_t mtu) : mtu_(mtu) {
    (void)bed.InNamespace(Side::kServer, [&] {
      capture_.Reset(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
      sockaddr_ll at{};
      at.sll_family = AF_PACKET;
      at.sll_protocol = htons(ETH_P_IP);
      at.sll_ifindex = static_cast<int>(if_nametoindex(kServerInterface));
      if (capture_.Valid() &&
          bind(capture_.Get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        capture_.Reset(-1);
      }
      icmp_.Reset(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    });
    if (Ready()) thread_ = std::thread([this] { Serve(); });
  }
  ~FragmentationNeeded() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] bool Ready() const { return capture_.Valid() && icmp_.Valid(); }
  [[nodiscard]] int sent() const { return sent_; }

 private:
  void Serve() {
    std::vector<std::uint8_t> packet(65536);
    while (!stop_) {
      pollfd p{capture_.Get(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(capture_.Get(), packet.data(), packet.size(), MSG_DONTWAIT);
      if (n < 20) continue;
      const std::size_t headerLength = (packet[0] & 0x0F) * 4u;
      const std::size_t total = (packet[2] << 8) | packet[3];
      const bool dontFragment = (packet[6] & 0x40) != 0;
      if ((packet[0] >> 4) != 4 || packet[9] != IPPROTO_UDP || !dontFragment || total <= mtu_) {
        continue;
      }
      // The IP header, the UDP header and the probe's own header: enough to tell which
      // datagram it was.
      const std::size_t quoted = std::min(static_cast<std::size_t>(n), headerLength + 8 + 16);
      std::vector<std::uint8_t> message(8 + quoted, 0);
      message[0] = 3;  // destination unreachable
      message[1] = 4;  // fragmentation needed and DF set
      message[6] = static_cast<std::uint8_t>(mtu_ >> 8);
      message[7] = static_cast<std::uint8_t>(mtu_);
      std::memcpy(&message[8], packet.data(), quoted);
      const std::uint16_t sum = Checksum(message);
      message[2] = static_cast<std::uint8_t>(sum >> 8);
      message[3] = static_cast<std::uint8_t>(sum);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      std::memcpy(&to.sin_addr, &packet[12], 4);  // the datagram's source
      if (sendto(icmp_.Get(), message.data(), message.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) {
        ++sent_;
      }
    }
  }

  static std::uint16_t Checksum(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
      sum += static_cast<std::uint32_t>(bytes[i] << 8) | (i + 1 < bytes.size() ? bytes[i + 1] : 0u);
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
  }

  std::uint16_t mtu_;
  UniqueFd capture_;
  UniqueFd icmp_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

TEST_F(SweepPathTest, APathThatSaysFragmentationNeededIsBelieved) {
  ORVANE_MAKE_BED(bed);
  ASSERT_NO_FATAL_FAILURE(DropAbove(bed, "1280"));
  const FragmentationNeeded router(bed, 1280);
  ASSERT_TRUE(router.Ready()) << std::strerror(errno);
  Process server = bed.StartServer();
  ASSERT_TRUE(server) << bed.error();
  const std::string json = Sweep(bed);
  EXPECT_GT(router.sent(), 0);
  EXPECT_EQ(JsonNumber(json, "df_largest"), 1252) << json;
  EXPECT_EQ(JsonNumber(json, "df_smallest_unanswered"), 1253) << json;
  EXPECT_TRUE(Has(json, R"("cause":"fragmentation_needed","mtu":1280,"black_hole":false)")) << json;
  EXPECT_LT(JsonNumber(json, "seconds").value_or(1e9), JsonNumber(json, "most_seconds"));
}

}  // namespace
}  // namespace orvane::path
