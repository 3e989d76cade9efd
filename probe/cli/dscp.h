// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane::probe {

// A differentiated services code point given by name or number: "ef" (46), "va" (44),
// "le" (1, lower effort), "df" or "be" (0), "cs0" to "cs7" (8 times the digit), "af11" to
// "af43" (8 times the class plus 2 times the drop precedence), in either case, or a whole
// number 0 to 63. Empty if it is none of these.
std::optional<std::uint8_t> ParseDscp(std::string_view text);

// The name a code point is best known by ("ef", "af41", "cs1"), or its number.
const char* DscpName(std::uint8_t dscp, char (&buffer)[4]);

}  // namespace orvane::probe
