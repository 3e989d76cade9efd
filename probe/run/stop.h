// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <atomic>

namespace orvane::probe {

// How many times SIGINT or SIGTERM came: the run ends early at the first, and its summary is
// still printed; a udp run stops waiting for late answers at the second. The signal handler
// writes it and every thread of a run reads it, the load mode's second thread included: an
// atomic that needs no lock, as only such a one may be touched by a handler and shared by
// threads alike.
extern std::atomic<int> stopRequests;
static_assert(std::atomic<int>::is_always_lock_free);

// Installs the handler that counts stop requests, and ignores SIGPIPE.
void CatchStopSignals();

}  // namespace orvane::probe
