// SPDX-License-Identifier: BSD-2-Clause
#include "probe/run/stop.h"

#include <signal.h>

namespace orvane::probe {

std::atomic<int> stopRequests{0};

namespace {

void OnStopSignal(int) {
  stopRequests.fetch_add(1);
}

}  // namespace

void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait in poll ends at once, and the loop sees the request.
  (void)sigaction(SIGINT, &action, nullptr);
  (void)sigaction(SIGTERM, &action, nullptr);
  // Sends use MSG_NOSIGNAL; this covers anything else that writes to a closed socket.
  (void)signal(SIGPIPE, SIG_IGN);
}

}  // namespace orvane::probe
