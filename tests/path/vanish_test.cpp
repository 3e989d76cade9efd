// SPDX-License-Identifier: BSD-2-Clause
// Clients that vanish mid-stream, their side of the link taken down as if its cable were pulled:
// no FIN and no RST reach the server, their connections just stop answering.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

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

  // The vanished clients keep their slots for now (they are given up after two minutes of
  // silence; see below): the status line still counts one client of each service, second
  // after second (the loop goes on), and nothing more is sent to the reader once its send
  // buffer is full: no acknowledgement will ever empty it.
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

// ---------------------------------------------------------------------------------------------
// Full tables of vanished clients are given up

// A client whose host has gone is given up within two minutes of the last the server heard of
// it, whether it was idle or had data in flight, and the next retransmission may come up to
// 10 seconds after that; a few seconds more for the status line.
constexpr auto kGivenUpWithin = 140s;
// Kernels before 6.15 cannot cap the wait between retransmissions, which then grows to a
// minute and more.
constexpr auto kGivenUpWithinUncapped = 190s;
// And not much sooner: a live client across a path that is down for a minute keeps its
// connection.
constexpr auto kKeptAtLeast = 90s;
constexpr int kTableSize = 64;
// The server reads from its three service sockets and 61 clients at most.
constexpr int kClientsReadFrom = 61;
// Free in the bed's fresh namespaces.
constexpr std::uint16_t kHighEchoPort = 17007;
constexpr std::uint16_t kHighChargenPort = 17019;

// Reads every socket of `readers` on a thread of its own, as fast as the data comes, until
// Stop(); counts what each received.
class BusyReaders {
 public:
  explicit BusyReaders(const std::vector<UniqueFd>& readers)
      : readers_(readers), received_(readers.size()) {
    thread_ = std::thread([this] { Run(); });
  }
  BusyReaders(const BusyReaders&) = delete;
  BusyReaders& operator=(const BusyReaders&) = delete;
  ~BusyReaders() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The fewest bytes any one reader has received so far.
  std::size_t Least() const {
    std::size_t least = SIZE_MAX;
    for (const auto& r : received_) least = std::min<std::size_t>(least, r.load());
    return least;
  }

 private:
  void Run() {
    std::vector<pollfd> polled;
    for (const auto& r : readers_) polled.push_back(pollfd{r.Get(), POLLIN, 0});
    std::vector<char> buf(64 * 1024);
    // Bounded whatever the test does: a minute is far more than the test reads for.
    const auto limit = Clock::now() + 60s;
    while (!stop_ && Clock::now() < limit) {
      if (poll(polled.data(), polled.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < polled.size(); ++i) {
        if ((polled[i].revents & POLLIN) == 0) continue;
        const ssize_t n = recv(polled[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) received_[i] += static_cast<std::size_t>(n);
      }
    }
  }

  const std::vector<UniqueFd>& readers_;
  std::vector<std::atomic<std::size_t>> received_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The latest status line the server has written by now, reading its output for `wait` first.
std::optional<e2e::StatusFigures> LatestStatus(e2e::ServerProcess& server, Clock::duration wait) {
  server.ReadStdoutFor(wait);
  const auto lines = e2e::CompleteStatusLines(server.Stdout());
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (auto f = e2e::ParseStatusLine(*line)) return f;
  }
  return std::nullopt;
}

// Whether this kernel caps the wait between retransmissions (TCP_RTO_MAX_MS, 6.15 and later).
bool RetransmitWaitCapped() {
  constexpr int kRetransmitWaitCapOption = 44;
  const UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int value = 0;
  socklen_t length = sizeof value;
  return getsockopt(s.Get(), IPPROTO_TCP, kRetransmitWaitCapOption, &value, &length) == 0;
}

std::string Seconds(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s",
                std::chrono::duration_cast<std::chrono::duration<double>>(d).count());
  return text;
}

// Both tables full of clients whose link then goes down: 64 idle echo clients and 64 chargen
// readers with the stream in full flow. Left to the system, the echo clients would keep their
// slots for ever and the readers for some fifteen minutes of retransmissions; both services
// would be dead to everyone else. They must be given up within the bound, and a new client of
// each service served after that.
TEST_F(VanishTest, FullTablesOfVanishedClientsAreGivenUpWithinTwoMinutes) {
  ORVANE_MAKE_BED(bed);
  Process server = bed.StartServer(kHighEchoPort, kHighChargenPort);
  ASSERT_TRUE(server) << bed.error();

  // The echo clients first: once 61 chargen clients are connected, the echo clients are no
  // longer watched for data. The first 61 (all that are read from) have had their echo; then
  // none says anything more.
  std::vector<UniqueFd> echoClients;
  for (int i = 0; i < kTableSize; ++i) {
    UniqueFd c = bed.Socket(Side::kClient, SOCK_STREAM);
    ASSERT_TRUE(c.Valid());
    ASSERT_TRUE(ConnectTo(c.Get(), kServerAddress, kHighEchoPort)) << "echo client " << i;
    if (i < kClientsReadFrom) {
      const std::string hello = "echo client " + std::to_string(i);
      ASSERT_TRUE(e2e::SendAll(c.Get(), hello, e2e::In(10s)));
      ASSERT_EQ(e2e::ReceiveExactly(c.Get(), hello.size(), e2e::In(10s)), hello);
    }
    echoClients.push_back(std::move(c));
  }
  std::vector<UniqueFd> readers;
  for (int i = 0; i < kTableSize; ++i) {
    UniqueFd c = bed.Socket(Side::kClient, SOCK_STREAM);
    ASSERT_TRUE(c.Valid());
    ASSERT_TRUE(ConnectTo(c.Get(), kServerAddress, kHighChargenPort)) << "chargen reader " << i;
    readers.push_back(std::move(c));
  }
  // Every reader takes the stream as fast as it comes, so that data is on its way to each
  // when the link goes.
  BusyReaders reading(readers);
  const e2e::Deadline flowing = e2e::In(30s);
  while (reading.Least() < 64 * 1024 && Clock::now() < flowing) std::this_thread::sleep_for(50ms);
  ASSERT_GE(reading.Least(), 64u * 1024) << "not every chargen reader was served";
  const auto full = LatestStatus(*server, 1100ms);
  ASSERT_TRUE(full.has_value()) << server->Stdout();
  ASSERT_EQ(full->chargenConns, static_cast<unsigned>(kTableSize));
  ASSERT_EQ(full->echoConns, static_cast<unsigned>(kTableSize));

  // The cable pulled on the clients' side, with the stream in full flow.
  const RunResult cut =
      bed.Run(Side::kClient, {"ip", "link", "set", kClientInterface, "down"}, 10s);
  ASSERT_EQ(cut.Status(), e2e::ExitedWith(0)) << cut.Describe();
  const auto cutAt = Clock::now();
  reading.Stop();

  // Watch the status line until both tables are empty (or the bound has passed well by).
  const auto bound = RetransmitWaitCapped() ? kGivenUpWithin : kGivenUpWithinUncapped;
  std::optional<Clock::duration> chargenFreed;
  std::optional<Clock::duration> echoFreed;
  const auto giveUp = cutAt + bound + 30s;
  while ((!chargenFreed || !echoFreed) && Clock::now() < giveUp && server->Running()) {
    const auto now = LatestStatus(*server, 500ms);
    if (!now) continue;
    const auto since = Clock::now() - cutAt;
    if (!chargenFreed && now->chargenConns == 0) chargenFreed = since;
    if (!echoFreed && now->echoConns == 0) echoFreed = since;
  }
  ShowFigures("64 chargen readers given up " +
              (chargenFreed ? Seconds(*chargenFreed) : std::string("never")) +
              " after their link went down, 64 idle echo clients " +
              (echoFreed ? Seconds(*echoFreed) : std::string("never")));
  ASSERT_TRUE(server->Running()) << server->Stderr();
  ASSERT_TRUE(chargenFreed.has_value()) << "the vanished chargen readers kept their slots";
  ASSERT_TRUE(echoFreed.has_value()) << "the vanished echo clients kept their slots";
  EXPECT_LE(*chargenFreed, bound);
  EXPECT_LE(*echoFreed, bound);
  EXPECT_GE(*chargenFreed, kKeptAtLeast) << "given up so soon that a short outage would cost "
                                            "live clients their connections";
  EXPECT_GE(*echoFreed, kKeptAtLeast);

  // The services are back: new clients (here on the server's own host) are served at once.
  UniqueFd reader = bed.Socket(Side::kServer, SOCK_STREAM);
  UniqueFd echo = bed.Socket(Side::kServer, SOCK_STREAM);
  ASSERT_TRUE(reader.Valid() && echo.Valid());
  ASSERT_TRUE(ConnectTo(reader.Get(), "127.0.0.1", kHighChargenPort));
  ASSERT_TRUE(ConnectTo(echo.Get(), "127.0.0.1", kHighEchoPort));
  const std::string stream = e2e::ReceiveExactly(reader.Get(), 10'000, e2e::In(10s));
  ASSERT_EQ(stream.size(), 10'000u) << "a new chargen client was not served";
  EXPECT_EQ(e2e::ChargenMismatch(stream, 0), "");
  ASSERT_TRUE(e2e::SendAll(echo.Get(), "back again", e2e::In(10s)));
  EXPECT_EQ(e2e::ReceiveExactly(echo.Get(), 10, e2e::In(10s)), "back again")
      << "a new echo client was not served";
}

}  // namespace
}  // namespace orvane::path
