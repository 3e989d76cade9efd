// The three services across a real interface between two namespaces, nothing impaired.

#include "tests/path/bed.h"

namespace orvane::path {
namespace {

using e2e::ExitedWith;

class PlainLinkTest : public PathTest {};

TEST_F(PlainLinkTest, UdpEchoAnswersAcrossThePath) {
  ORVANE_MAKE_BED(bed);
  Process server = bed.StartServer();
  ASSERT_TRUE(server) << bed.error();
  const RunResult probe =
      bed.Run(Side::kClient,
              {ProbeBinary(), "udp", "-n", "200", "-w", "8", "-s", "1500", kServerAddress}, 20s);
  EXPECT_EQ(probe.Status(), ExitedWith(0)) << probe.Describe();
}

}  // namespace
}  // namespace orvane::path
