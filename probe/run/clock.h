// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <cstdint>

namespace orvane::probe {

// Nanoseconds on the monotonic clock.
std::uint64_t NowNs();
inline constexpr std::uint64_t kSecond = 1'000'000'000;

}  // namespace orvane::probe
