// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace orvane::probe {

// Exit statuses of the probe.
inline constexpr int kExitIntact = 0;       // something came back, and all of it intact
inline constexpr int kExitDamaged = 1;      // corruption seen, or nothing came back at all
inline constexpr int kExitUsage = 2;        // the command line was wrong
inline constexpr int kExitInterrupted = 3;  // stopped before its planned end: no verdict

enum class ProbeMode { kUdp, kEcho, kChargen, kConnect, kSweep, kLoad };
enum class AddressFamily { kAny, kIpv4, kIpv6 };
// What a chargen stream is checked against.
enum class ChargenCheck { kNone, kBlock, kLines };

struct ProbeOptions {
  ProbeMode mode = ProbeMode::kUdp;
  std::string host;
  std::uint16_t port = 0;  // the mode's well-known port until one is given
  double seconds = 10;     // 0: no time limit (until stopped, or a udp run's count)
  bool timeGiven = false;
  AddressFamily family = AddressFamily::kAny;
  bool json = false;
  double interval = 0;     // seconds between live figures; 0: only the summary at the end
  std::uint32_t size = 0;  // the mode's default until one is given
  // udp
  std::uint32_t window = 1;
  double rate = 0;          // datagrams per second; 0 keeps a window instead
  std::uint64_t count = 0;  // 0: no limit but the time
  double wait = 1;          // seconds to wait for late answers
  // echo, chargen, connect
  std::uint32_t connections = 1;
  // echo: bytes sent ahead of what has come back, per connection
  std::uint32_t inflight = 65536;
  ChargenCheck check = ChargenCheck::kNone;
  // sweep: tries of each size (each waiting `wait` seconds for its answer); `size` is the
  // largest size tried
  std::uint32_t tries = 3;
  // Every mode: the code point that marks the probe's outgoing packets; none if not given.
  std::optional<std::uint8_t> dscp;
  // udp, load: where to write the picture of the run; empty for none.
  std::string plot;
  // load: -t is the length of each phase, -r the round trips a second (50), -c the load's
  // connections (8), -s the size of the timed datagrams.
  std::uint16_t chargenPort = 19;
  bool skipDownload = false;
  bool skipUpDown = false;
  bool skipRecovery = false;
  bool connectProbe = false;  // also time TCP connection set-ups to the echo port
  // The load connections' code point, when it differs from the timed datagrams'.
  std::optional<std::uint8_t> loadDscp;
};

// Default sizes and limits of the modes.
inline constexpr std::uint32_t kUdpMinSize = 16;     // sequence number 8 + time stamp 8
inline constexpr std::uint32_t kUdpMaxSize = 65507;  // 65535 - 20 IPv4 - 8 UDP
inline constexpr std::uint32_t kMaxWriteSize = 1 << 20;
inline constexpr std::uint32_t kMaxConnections = 1000;
// The sweep tries sizes from our datagram's header up; each try waits this long for its
// answer unless told otherwise.
inline constexpr double kSweepWait = 0.25;
// The least a sweep's try may wait: with no wait at all no answer could ever count.
inline constexpr double kSweepShortestWait = 0.001;
inline constexpr double kLoadSeconds = 5;
inline constexpr double kLoadRate = 50;
inline constexpr std::uint32_t kLoadConnections = 8;
// A load stream's echo runs this far ahead of what came back, enough to fill a deep queue.
inline constexpr std::uint32_t kLoadInflight = 4 << 20;

const char* ModeName(ProbeMode mode);

// Writes the banner and usage text to out.
void PrintProbeUsage(std::FILE* out);

// Reads the command line into options. Returns the exit status when the program must stop here
// (help was asked for and written to out, or the command line was wrong and the reason written
// to err).
std::optional<int> ParseProbeCommandLine(int argc, const char* const* argv, ProbeOptions& options,
                                         std::FILE* out, std::FILE* err);

}  // namespace orvane::probe
