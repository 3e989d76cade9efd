// SPDX-License-Identifier: BSD-2-Clause
#pragma once

namespace orvane::probe {

// Called when a write to standard output fails: the run has lost its reader, so it ends at
// once. A closed pipe ends it as it ends other command-line tools, by SIGPIPE and without a
// word; any other error (no space left) with a line on standard error and exit status 1.
[[noreturn]] void EndForLostOutput(int err);

}  // namespace orvane::probe
