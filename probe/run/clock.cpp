// SPDX-License-Identifier: BSD-2-Clause
#include "probe/run/clock.h"

#include <ctime>

namespace orvane::probe {

std::uint64_t NowNs() {
  timespec ts{};
  (void)clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * kSecond + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace orvane::probe
