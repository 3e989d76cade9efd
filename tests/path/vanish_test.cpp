// Clients that vanish mid-stream, their side of the link taken down as if its cable were pulled:
// no FIN and no RST reach the server, their connections just stop answering.

#include <sys/socket.h>

#include <string>
#include <thread>

#include "tests/path/path_test.h"

namespace orvane::path {
namespace {

class VanishTest : public PathTest {};

// A server that waited on a vanished client would be stalled by it; a quarter of the idle
// chargen rate tells a busy machine from a stall (which costs a factor of hundreds).
constexpr double kStalled = 4;

TEST_F(VanishTest, VanishedClientsKeepTheirSlotsAndStallNothing) {
  ORVANE_MAKE_BED(bed);
  Process server = bed.StartServer();
  ASSERT_TRUE(server) << bed.error();
  const LocalService idle = MeasureLocalService(bed);

  // A chargen reader that has read part of the stream and an echo client with data on its way,
  // both from the client end.
  UniqueFd reader = bed.Socket(Side::kClient, SOCK_STREAM);
  UniqueFd echo = bed.Socket(Side::kClient, SOCK_STREAM);
  ASSERT_TRUE(reader.Valid() && echo.Valid());
  ASSERT_TRUE(ConnectTo(reader.Get(), kServerAddress, kChargenPort));
  ASSERT_TRUE(ConnectTo(echo.Get(), kServerAddress, kEchoPort));
  const std::string got = e2e::ReceiveExactly(reader.Get(), 100'000, e2e::In(10s));
  ASSERT_EQ(got.size(), 100'000u);
  EXPECT_EQ(e2e::ChargenMismatch(got, 0), "");
  const std::string data(64 * 1024, 'e');
  ASSERT_TRUE(e2e::SendAll(echo.Get(), data, e2e::In(10s)));
  ASSERT_EQ(e2e::ReceiveExactly(echo.Get(), 4096, e2e::In(10s)), data.substr(0, 4096));

  // The cable pulled: the client's interface goes down, the server's loses its carrier, and
  // nothing more crosses either way. The client's sockets stay open, unread.
  const RunResult cut =
      bed.Run(Side::kClient, {"ip", "link", "set", kClientInterface, "down"}, 10s);
  ASSERT_EQ(cut.Status(), e2e::ExitedWith(0)) << cut.Describe();

  // Everyone else is served as before: a client on the server's own host, over UDP and TCP.
  const LocalService after = MeasureLocalService(bed);
  ShowFigures("before: " + ::testing::PrintToString(idle));
  ShowFigures("after the clients vanished: " + ::testing::PrintToString(after));
  EXPECT_GT(after.chargen, idle.chargen / kStalled)
      << "idle: " << ::testing::PrintToString(idle)
      << "\nafter the clients vanished: " << ::testing::PrintToString(after);
  EXPECT_GE(after.udpAnswered, kAnsweredWhenServed * after.udpSent)
      << ::testing::PrintToString(after);
  EXPECT_LT(after.udpMedianUs, 5000) << ::testing::PrintToString(after);

  // The vanished clients keep their slots: the status line still counts one client of each
  // service, second after second (the loop goes on), and nothing more is sent to the reader
  // once its send buffer is full: no acknowledgement will ever empty it.
  const std::size_t mark = e2e::MarkStatusLines(*server);
  const auto lines = StatusLinesSince(*server, mark, 3200ms);
  ASSERT_GE(lines.size(), 2u) << "the status line stopped: the loop is stalled";
  ShowFigures("status lines afterwards: " + std::to_string(lines.size()) + ", the last with " +
              std::to_string(lines.back().chargenConns) + " chargen and " +
              std::to_string(lines.back().echoConns) + " echo clients, chargen " +
              std::to_string(lines.back().chargenKbps) + " kbit");
  for (const auto& f : lines) {
    EXPECT_EQ(f.chargenConns, 1u);
    EXPECT_EQ(f.echoConns, 1u);
  }
  EXPECT_EQ(lines.back().chargenKbps, 0u);
}

}  // namespace
}  // namespace orvane::path
