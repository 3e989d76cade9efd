// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// What the path tests share beyond the bed: reading the probe's summary and the server's
// status lines.

#include <gtest/gtest.h>

#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "tests/path/bed.h"

namespace orvane::path {

// A number of the probe's summary; fails the test (and gives -1) if it is missing.
inline double Field(const RunResult& probe, std::string_view key) {
  const auto value = JsonNumber(probe.out, key);
  EXPECT_TRUE(value.has_value()) << "no " << key << " in the probe's summary\n" << probe.Describe();
  return value.value_or(-1);
}

// Runs the probe in one end with --json after the mode (args[0]) and expects it to end with
// status 0.
inline RunResult ProbeOk(Bed& bed, Side side, std::vector<std::string> args,
                         Clock::duration limit = 30s) {
  args.insert(args.begin() + 1, "--json");
  RunResult probe = bed.RunProbe(side, args, limit);
  EXPECT_EQ(probe.Status(), e2e::ExitedWith(0)) << probe.Describe();
  return probe;
}

// Sends `count` datagrams of `size` bytes from the client end, `window` in flight, and
// expects every one back intact.
inline void ExpectAllAnswered(Bed& bed, int count, int size, int window) {
  const RunResult udp = ProbeOk(bed, Side::kClient,
                                {"udp", "-s", std::to_string(size), "-n", std::to_string(count),
                                 "-w", std::to_string(window), kServerAddress});
  EXPECT_EQ(Field(udp, "answered"), count) << udp.out;
  EXPECT_EQ(Field(udp, "corrupted"), 0) << udp.out;
}

struct StreamSpeeds {
  double echo = 0;  // MB/s
  double chargen = 0;
};
// Runs `connections` echo clients, then as many checking chargen readers, from the client
// end for `seconds` each, and expects both streams back whole; gives their MB/s. Over a lossy
// link a connection may fail to be made in time (three lost handshakes in a row, 0.7% at 10%
// loss each way), which is no fault of the server: of several, one may fail.
inline StreamSpeeds ExpectStreamsWhole(Bed& bed, const char* seconds, int connections = 1) {
  const std::string c = std::to_string(connections);
  const RunResult echo =
      ProbeOk(bed, Side::kClient, {"echo", "-c", c, "-t", seconds, kServerAddress});
  EXPECT_GT(Field(echo, "bytes_verified"), 0) << echo.out;
  EXPECT_EQ(Field(echo, "mismatches"), 0) << echo.out;
  EXPECT_LT(Field(echo, "failed"), connections) << echo.out;
  const RunResult chargen =
      ProbeOk(bed, Side::kClient, {"chargen", "--verify", "-c", c, "-t", seconds, kServerAddress});
  EXPECT_GT(Field(chargen, "bytes"), 0) << chargen.out;
  EXPECT_EQ(Field(chargen, "corrupted"), 0) << chargen.out;
  EXPECT_LT(Field(chargen, "failed"), connections) << chargen.out;
  return {Field(echo, "mb_per_s"), Field(chargen, "mb_per_s")};
}

// How the server serves a client on its own host: a chargen reader and paced UDP echo over the
// server end's loopback, which no impairment of the link touches.
struct LocalService {
  double chargen = 0;  // MB/s
  double udpSent = 0;
  double udpAnswered = 0;
  double udpMedianUs = 0;  // round trip; -1 if nothing came back
};
// The share of a local client's datagrams that must come back while the server serves it
// normally. A stalled loop answers a few in a hundred (or none); a busy test machine that keeps
// the server or the probe off the cores for longer than the probe waits (0.3 s) can cost a
// few in a thousand even so.
inline constexpr double kAnsweredWhenServed = 0.99;

inline LocalService MeasureLocalService(Bed& bed) {
  const RunResult chargen = ProbeOk(bed, Side::kServer, {"chargen", "-t", "1", "127.0.0.1"}, 20s);
  const RunResult udp = ProbeOk(
      bed, Side::kServer, {"udp", "-r", "1000", "-t", "1", "--wait", "0.3", "127.0.0.1"}, 20s);
  // No median where nothing came back.
  return {Field(chargen, "mb_per_s"), Field(udp, "sent"), Field(udp, "answered"),
          JsonNumber(udp.out, "median").value_or(-1)};
}
inline void PrintTo(const LocalService& s, std::ostream* os) {
  *os << "chargen " << s.chargen << " MB/s, UDP " << s.udpAnswered << " of " << s.udpSent
      << " answered, median round trip " << s.udpMedianUs << " us";
}

// Prints figures that a test measured, for whoever runs the test binary by hand (ctest shows
// them only when the test fails).
inline void ShowFigures(const std::string& what) {
  std::cout << "[ figures  ] " << what << std::endl;
}

// The server's status lines from line `mark` on, reading its output for `wait` first.
inline std::vector<e2e::StatusFigures> StatusLinesSince(e2e::ServerProcess& server,
                                                        std::size_t mark, Clock::duration wait) {
  server.ReadStdoutFor(wait);
  std::vector<e2e::StatusFigures> figures;
  const auto lines = e2e::CompleteStatusLines(server.Stdout());
  for (std::size_t i = mark; i < lines.size(); ++i) {
    if (auto f = e2e::ParseStatusLine(lines[i])) figures.push_back(*f);
  }
  return figures;
}

inline std::uint64_t TotalUdpPackets(const std::vector<e2e::StatusFigures>& lines) {
  std::uint64_t total = 0;
  for (const auto& f : lines) total += f.udpPackets;
  return total;
}

}  // namespace orvane::path
