// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// What the probe calls a system error: its symbolic name ("EACCES") and the system's own text
// ("Permission denied"), for every error number, not only those the server's table has a text
// for.

#include <string>

namespace orvane::probe {

// "EACCES"; "error 1234" for a number the table does not know.
std::string ErrorName(int err);
// The system's text for the error ("Permission denied").
std::string ErrorText(int err);

}  // namespace orvane::probe
