// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// When the datagrams of a paced run go out: datagram k is due k / rate seconds after the start.
// What happens after the run fell behind (the process was not scheduled, the socket was full)
// is a choice each mode makes, by name.

#include <cstdint>

namespace orvane::probe {

enum class CatchUp {
  // Send what is overdue, at most a few at a time, until the run is back on its schedule: the
  // udp mode, which measures how many datagrams of a given rate the path carries, so a stall of
  // the probe must not lower the rate it reports.
  kSendMissed,
  // Let the missed slots go and go on from the current one: the load mode's timed datagrams
  // measure round trips, and a burst of them would queue behind itself and measure that.
  kLetMissedGo,
};

class DatagramSchedule {
 public:
  // `rate` datagrams a second, more than 0; kSendMissed sends at most `mostAtOnce` at a time.
  DatagramSchedule(double rate, CatchUp catchUp, std::uint64_t mostAtOnce = 1)
      : rate_(rate), catchUp_(catchUp), mostAtOnce_(mostAtOnce) {}

  // How many datagrams to send at `now` (nanoseconds since the start): none before the next is
  // due; after a stall, as the policy says.
  [[nodiscard]] std::uint64_t Due(std::uint64_t now) const;
  // `count` datagrams went out at `now`.
  void Sent(std::uint64_t count, std::uint64_t now);
  // When the next datagram is due, in nanoseconds since the start.
  [[nodiscard]] std::uint64_t NextDue() const {
    return static_cast<std::uint64_t>(static_cast<double>(next_) / rate_ * 1e9);
  }

 private:
  // The slot that `now` falls in: the number of whole periods since the start.
  [[nodiscard]] std::uint64_t SlotAt(std::uint64_t now) const {
    return static_cast<std::uint64_t>(static_cast<double>(now) / 1e9 * rate_);
  }

  double rate_;
  CatchUp catchUp_;
  std::uint64_t mostAtOnce_;
  std::uint64_t next_ = 0;  // the next datagram's slot
};

}  // namespace orvane::probe
