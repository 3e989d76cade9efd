// SPDX-License-Identifier: BSD-2-Clause
#include "probe/run/output.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "probe/cli/options.h"

namespace orvane::probe {

void EndForLostOutput(int err) {
  if (err == EPIPE) {
    // SIGPIPE is ignored for the sockets' sake; the reader's end is what it is meant for.
    (void)signal(SIGPIPE, SIG_DFL);
    (void)raise(SIGPIPE);
  }
  std::fprintf(stderr, "Cannot write the output: %s\n", std::strerror(err));
  // No exit handlers: other threads of the run may still be going, and nothing is left to say.
  _exit(kExitDamaged);
}

}  // namespace orvane::probe
