// SPDX-License-Identifier: BSD-2-Clause
#pragma once

namespace orvane::probe {

// orvane-probe monitor: argv[0] is the word "monitor". Runs until SIGINT or SIGTERM; returns
// the exit status (0 when stopped, 1 when it could not serve, 2 for a bad command line or
// configuration).
int RunMonitor(int argc, char** argv);

}  // namespace orvane::probe
