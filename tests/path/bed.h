// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// A test bed for path tests: two network namespaces joined by a veth pair, or through a third
// that routes between them (BedOptions::router), made and removed by tests/path/testbed, with
// the real programs started inside them.
//
// How a path test uses it (add the test's file to tests/path/CMakeLists.txt):
//
//   #include "tests/path/bed.h"
//   using namespace orvane::path;
//
//   TEST(MyPathTest, SlowLink) {
//     ORVANE_MAKE_BED(bed, BedOptions::Both(Direction().WithRate("20mbit").WithQueueMs(100)));
//     auto server = bed.StartServer();           // orvane on 7 and 19 in the server end
//     ASSERT_TRUE(server) << bed.error();
//     RunResult probe = bed.RunProbe(Side::kClient,
//         {"chargen", "-t", "2", "--json", kServerAddress}, 10s);
//     ASSERT_EQ(probe.Status(), e2e::ExitedWith(0)) << probe.Describe();
//     EXPECT_NEAR(JsonNumber(probe.out, "mb_per_s").value_or(0), 2.39, 0.12);
//   }
//
// tests/path/path_test.h adds what the project's own path tests share: ProbeOk (the probe with
// --json, expected to end well), Field, the status lines since a mark, and the local service
// a client on the server's own host gets.
//
// ORVANE_MAKE_BED makes the bed under a name unique to this process (other test processes
// make beds at the same time), skips the test with a GoogleTest skip message where this
// machine cannot make beds (not root, ip/tc/nft missing, no namespaces), and fails it if the
// bed could not be made for another reason. The bed is removed with everything in it when
// `bed` goes out of scope, at exit, and, should the test process be killed, by a guard process
// that outlives it. Processes started with Start/StartServer are killed by PID and reaped
// when their handle goes; Run waits for its command and kills it at its limit.
// Sockets of the test itself: bed.Socket(Side::kClient, SOCK_DGRAM) is a socket inside that
// end; bed.InNamespace(side, fn) runs fn on a thread inside the end, for anything else.
// PathTest is a fixture whose SetUp skips early where beds cannot be made, for tests that do
// costly preparation before their first bed.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/unique_fd.h"

namespace orvane::path {

using testsupport::UniqueFd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The path's two ends (on 198.18.0.0/15; a test may add client addresses from that range).
inline constexpr const char* kServerAddress = "198.18.0.1";
inline constexpr const char* kClientAddress = "198.18.0.2";
// The router's address on each of its links, in a bed with a router.
inline constexpr const char* kRouterClientSideAddress = "198.19.255.2";
inline constexpr const char* kRouterServerSideAddress = "198.19.255.1";
// The path's interface in each end (in both kinds of bed); the router's towards each end.
inline constexpr const char* kClientInterface = "to-server";
inline constexpr const char* kServerInterface = "to-client";
inline constexpr const char* kRouterClientInterface = "to-client";
inline constexpr const char* kRouterServerInterface = "to-server";
// In a fresh namespace the classic ports are free.
inline constexpr std::uint16_t kEchoPort = 7;
inline constexpr std::uint16_t kChargenPort = 19;

// The binaries under test and the bed script.
const char* ServerBinary();
const char* ProbeBinary();
const char* TestbedScript();

enum class Side { kClient, kServer, kRouter };

// The impairments of one direction; empty or zero means none. On a bed with a router they sit
// at the router's egress towards the direction's receiver.
struct Direction {
  std::string rate;        // as tc writes it: "20mbit", "512kbit"
  int queueMs = 0;         // the shaper's queue in milliseconds (needs rate); 0: the script's
  double lossPercent = 0;  // random drop at the receiver's input (or as the router forwards)
  int mtu = 0;             // largest IPv4 packet of the direction
  int queueBytes = 0;      // the shaper's queue as a byte FIFO instead (needs rate)

  // Direction().WithRate("20mbit").WithQueueMs(100)
  Direction& WithRate(std::string r) {
    rate = std::move(r);
    return *this;
  }
  Direction& WithQueueMs(int ms) {
    queueMs = ms;
    return *this;
  }
  Direction& WithLoss(double percent) {
    lossPercent = percent;
    return *this;
  }
  Direction& WithMtu(int bytes) {
    mtu = bytes;
    return *this;
  }
  Direction& WithQueueBytes(int bytes) {
    queueBytes = bytes;
    return *this;
  }
};

struct BedOptions {
  Direction up;         // client to server
  Direction down;       // server to client
  bool router = false;  // the ends joined through a router, impaired at its egress
  static BedOptions Both(const Direction& d) { return {d, d}; }
  static BedOptions ThroughRouter(const Direction& d) { return {d, d, true}; }
};

// The arguments of `testbed up NAME` for these options.
std::vector<std::string> UpArguments(const BedOptions& options);

// The outcome of a command run to its end (or its limit) in one end of the bed.
struct RunResult {
  std::optional<int> status;  // wait status; empty if it was killed at its limit
  std::string out;
  std::string err;
  // The status in words, to compare with e2e::ExitedWith(0) and the like.
  [[nodiscard]] std::string Status() const { return e2e::DescribeWaitStatus(status); }
  [[nodiscard]] std::string Describe() const;  // status and output, for failure messages
};

// A process started in the bed.
using Process = std::unique_ptr<e2e::ServerProcess>;

class Bed {
 public:
  explicit Bed(const BedOptions& options = {});
  Bed(const Bed&) = delete;
  Bed& operator=(const Bed&) = delete;
  ~Bed();

  [[nodiscard]] bool Made() const { return made_; }
  // This machine cannot make beds (the script's exit status 2); error() says why.
  [[nodiscard]] bool Unsupported() const { return unsupported_; }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] std::string Namespace(Side side) const;

  // The words that run a program in one end: `testbed exec NAME client|server`.
  [[nodiscard]] std::vector<std::string> ExecPrefix(Side side) const;

  // Starts argv (argv[0] a path) in one end, stdout and stderr to pipes; null if it could not
  // be started (error() says why).
  Process Start(Side side, const std::vector<std::string>& argv);
  // Runs argv in one end until it ends or `limit` passes (then it is killed).
  RunResult Run(Side side, const std::vector<std::string>& argv, Clock::duration limit);
  // Runs the bed script itself with these arguments (e.g. {"exec", name(), "client", "ip",
  // "link", "set", kClientInterface, "down"}), to its end or `limit`.
  static RunResult RunTestbed(const std::vector<std::string>& args, Clock::duration limit);

  // orvane-probe with these arguments in one end: Run and Start with ProbeBinary() first.
  RunResult RunProbe(Side side, const std::vector<std::string>& args, Clock::duration limit);
  Process StartProbe(Side side, const std::vector<std::string>& args);

  // The kernel's IPv4 counters of one end (the "Ip:" lines of /proc/net/snmp there, e.g.
  // "ReasmOKs", "FragCreates"); empty if they could not be read.
  std::map<std::string, long long> IpCounters(Side side) const;

  // orvane in the server end on the given ports, seen taking TCP connections on both from
  // inside the server end; null if it did not come up within `limit` (error() says why).
  Process StartServer(std::uint16_t echo = kEchoPort, std::uint16_t chargen = kChargenPort,
                      Clock::duration limit = 10s);

  // Runs fn on a thread that has entered one end's network namespace; sockets it makes stay
  // in that namespace. False if the namespace could not be entered.
  bool InNamespace(Side side, const std::function<void()>& fn) const;
  // A socket (AF_INET, type | SOCK_CLOEXEC) inside one end; invalid on failure.
  UniqueFd Socket(Side side, int type) const;

  // Removes the bed now (the destructor does it otherwise); true if nothing is left.
  bool Down();

 private:
  void StartGuard();
  void StopGuard();

  std::string name_;
  bool made_ = false;
  bool live_ = true;  // the bed may exist (until Down)
  bool unsupported_ = false;
  std::string error_;
  UniqueFd guard_;  // write end of the guard's pipe
};

// A fixture that skips its tests where beds cannot be made here (checked once per process).
class PathTest : public ::testing::Test {
 protected:
  void SetUp() override;
};
// Why beds cannot be made here; empty if they can.
std::optional<std::string> WhyNoBeds();

// A number of the probe's --json summary by its key ("answered", "mb_per_s", and "median" of
// "rtt_us"); empty if the key is missing or null.
std::optional<double> JsonNumber(std::string_view json, std::string_view key);

// An IPv4 address (dotted) and port as a sockaddr, and connect/bind helpers for sockets made
// with Bed::Socket.
bool ConnectTo(int fd, const char* address, std::uint16_t port,
               std::chrono::milliseconds timeout = 3000ms);
bool BindTo(int fd, const char* address, std::uint16_t port);
bool SendTo(int fd, const char* address, std::uint16_t port, std::string_view payload);

}  // namespace orvane::path

// Makes `bed` (an orvane::path::Bed) with the given options; skips the test where beds cannot
// be made here and fails it where making this one failed.
#define ORVANE_MAKE_BED(bed, ...)                                        \
  ::orvane::path::Bed bed{__VA_ARGS__};                                  \
  if (bed.Unsupported()) GTEST_SKIP() << "no test bed: " << bed.error(); \
  ASSERT_TRUE(bed.Made()) << bed.error()
