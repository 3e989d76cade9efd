// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The probe's sockets: name resolution, the code point marking, connects and waits.

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "probe/cli/options.h"
#include "probe/measure/results.h"
#include "probe/report/error_log.h"
#include "probe/run/clock.h"

namespace orvane::probe {

struct Endpoint {
  Target target;
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = 0;
  // The code point that marks every packet sent to it; -1 leaves them unmarked.
  int dscp = -1;
};

// The first address the host name gives for the family and socket type asked for; empty, with
// the reason written to err, if it gives none.
// `errors`, when given, notes why a name did not resolve, for the JSON object that says so.
std::optional<Endpoint> Resolve(const ProbeOptions& options, int socketType, std::FILE* err,
                                ErrorLog* errors = nullptr);

// The same endpoint at another port.
Endpoint WithPort(const Endpoint& endpoint, std::uint16_t port);

// Marks what fd sends with the endpoint's code point, if it has one; false with errno set if
// the system refused.
bool MarkDscp(int fd, const Endpoint& endpoint);

// A UDP socket connected to the endpoint and marked, with room for bursts of answers; -1 with
// the failed call noted in errors.
int OpenUdpSocket(const Endpoint& endpoint, ErrorLog& errors);

// A second UDP socket at the local address and port of `connected` (a socket OpenUdpSocket
// gave), not connected: the system hands it what comes to that port from any other address or
// port than the endpoint's, which the connected one never sees. -1 with the failed call noted.
int OpenElsewhereSocket(int connected, ErrorLog& errors);

// Has the system keep each ICMP error about what fd sent in its error queue, for
// DrainRefusals; false, with the call noted, if it would not.
bool QueueRefusals(int fd, const Endpoint& endpoint, ErrorLog& errors);

// A datagram's source as text: the address and the port.
void NoteSource(const sockaddr_storage& source, std::string& address, std::uint16_t& port);

// A TCP connect to the endpoint, started without waiting: the socket (non-blocking), or -1
// with errno set. `connected` tells whether it is already complete.
int StartConnect(const Endpoint& endpoint, bool& connected);
// The outcome of a connect that poll reported on: 0, or the error number.
int ConnectError(int fd);
// Connects and waits at most `timeout` nanoseconds: the socket, or -1 with errno set.
int ConnectWithin(const Endpoint& endpoint, std::uint64_t timeout);
// Whether the kernel had to send anything of the connection on fd again, its SYN included:
// asked right after the connect, before any data went out, a retried handshake. The kernel's
// own count, rather than a guess from how long the connect took, so that a long path is not
// taken for a lost SYN nor a lost SYN on a short one missed.
bool NeededRetry(int fd);
// Waits until fd is readable or the timeout passes; true if it became readable.
bool WaitReadable(int fd, std::uint64_t timeout);

// poll with a nanosecond deadline on the monotonic clock; 0 on timeout, -1 on a signal.
int PollUntil(pollfd* fds, std::size_t count, std::uint64_t deadline);

}  // namespace orvane::probe
