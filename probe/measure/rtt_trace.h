// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <cstdint>
#include <vector>

namespace orvane::probe {

// Every datagram's send time and round trip, for the picture of a run. Its size stays bounded
// however long the run: past kMostKept datagrams it keeps every second one of those it has
// and takes every second one from then on, and so on, so that the picture still spans the
// whole run, evenly thinned.
class RttTrace {
 public:
  static constexpr std::uint64_t kNoAnswer = UINT64_MAX;
  static constexpr std::size_t kMostKept = 100'000;

  struct Entry {
    std::uint64_t sequence;
    std::uint64_t sent;  // nanoseconds since the run began
    std::uint64_t rtt;   // nanoseconds; kNoAnswer while none came back
  };

  // Datagram `sequence` (one more than the one before) went out at `sent`.
  void Sent(std::uint64_t sequence, std::uint64_t sent);
  // Its first intact answer took `rtt`.
  void Answered(std::uint64_t sequence, std::uint64_t rtt);

  [[nodiscard]] const std::vector<Entry>& entries() const { return entries_; }
  // Every how many datagrams one is kept.
  [[nodiscard]] std::uint64_t stride() const { return stride_; }

 private:
  std::vector<Entry> entries_;
  std::uint64_t stride_ = 1;
};

}  // namespace orvane::probe
