// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The fixed texts of socket errors, shared by the server's failure reports and the probe's
// error log. Nothing here touches the system: a code in, a text out.

#include <cstdint>

namespace orvane {

// The fixed text for a socket error code; never null.
const char* SockErrorText(std::int32_t code);

}  // namespace orvane
