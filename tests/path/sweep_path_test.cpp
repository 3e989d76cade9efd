// orvane-probe sweep across a real path: a link whose MTU is smaller than Ethernet's, a link
// that silently drops every packet above a size (a black hole), and a plain 1500-byte link
// behind which the server's own limit shows.

#include <cstdlib>
#include <string>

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
  const RunResult rule =
      Bed::RunTestbed({"exec", bed.name(), "server", "nft", "add", "rule", "inet", "orvane_testbed",
                       "input", "iifname", kServerInterface, "ip", "length", "gt", "1400", "drop"},
                      10s);
  ASSERT_EQ(rule.Status(), ExitedWith(0)) << rule.Describe();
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

}  // namespace
}  // namespace orvane::path
