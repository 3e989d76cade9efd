// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The search of the sweep mode for the largest datagram a path carries: first with the
// don't-fragment bit, then without it. It decides which size to try next from what the tries
// before gave; the sweep's run sends the tries and tells it what came of each.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "probe/measure/results.h"

namespace orvane::probe {

// What came of trying one size: an intact answer, nothing at all, or a refusal that named the
// largest IP packet that would pass (an ICMP message from the path, or this host's own
// interface, which refuses to send it).
struct TryOutcome {
  enum class Kind { kAnswered, kSilent, kPathRefused, kHostRefused };
  Kind kind = Kind::kSilent;
  std::uint32_t mtu = 0;  // for the refusals: the IP packet size named; 0 if none was
};

// One message of the socket's error queue, as the system gave it: the error, whether this
// host raised it (rather than an ICMP message from the path), the number that came with it
// (the MTU, for a datagram too large), and the start of the datagram it concerns, as far as
// the message quotes it.
struct QueuedError {
  int err = 0;  // an errno value
  bool local = false;
  std::uint32_t info = 0;
  const std::uint8_t* quoted = nullptr;
  std::size_t quotedLength = 0;
};

// What such a message tells the sweep while it tries the sizes of a step whose first datagram
// has the sequence number `firstOfStep`.
struct QueuedErrorMeaning {
  enum class Kind {
    kRefusedNow,      // a datagram of the current size was too large: `refusal` says by whom
    kRefusedEarlier,  // a refusal of an earlier, larger size, which came late: set aside
    kOtherError,      // not a refusal for size: an error to note
  };
  Kind kind = Kind::kOtherError;
  TryOutcome refusal;  // for kRefusedNow: kPathRefused or kHostRefused, with the MTU named
};
// A datagram quoted too briefly to tell which it was counts for the current size.
QueuedErrorMeaning MeaningOf(const QueuedError& error, std::uint64_t firstOfStep);

class SweepSearch {
 public:
  // Payload sizes from `smallest` to `largest`; `headers` is what IP and UDP add to a payload
  // (28 for IPv4, 48 for IPv6).
  SweepSearch(std::uint32_t smallest, std::uint32_t largest, std::uint32_t headers);

  struct Try {
    std::uint32_t size;
    bool dontFragment;
  };
  // The next size to try; empty once the search is over.
  [[nodiscard]] std::optional<Try> Next() const;
  // What came of the try that Next() gave.
  void Record(const TryOutcome& outcome);

  // The findings so far (all of them once Next() is empty), into the result's sweep members.
  void Fill(SweepResult& result) const;

  // The most sizes a search from `smallest` to `largest` tries, whatever the answers: the
  // smallest and the largest, one size named by a refusal and the one above it, 1500 and 1501,
  // a binary search, and the two confirmations, for each of the two searches.
  static std::uint32_t MostSteps(std::uint32_t smallest, std::uint32_t largest);

 private:
  enum class Stage { kFirst, kLargest, kBisect, kConfirmLow, kConfirmHigh, kDone };

  // One search, with the bit or without it.
  struct Bounds {
    std::optional<std::uint32_t> low;   // the largest size answered
    std::optional<std::uint32_t> high;  // the smallest size not answered
    TryOutcome highOutcome;             // what came of it
    std::optional<std::uint32_t> jump;  // a size a refusal named, to try next (once)
    Stage stage = Stage::kFirst;
  };

  void Advance(Bounds& b, const TryOutcome& outcome, std::uint32_t size);
  void StartUnfragmented();
  [[nodiscard]] std::uint32_t SizeFor(const Bounds& b) const;

  std::uint32_t smallest_;
  std::uint32_t largest_;
  std::uint32_t headers_;
  bool dontFragment_ = true;
  Bounds df_;
  Bounds frag_;
  bool steady_ = true;
};

}  // namespace orvane::probe
