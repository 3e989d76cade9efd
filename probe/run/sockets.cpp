// SPDX-License-Identifier: BSD-2-Clause
#include "probe/run/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "control/sock_error_text.h"
#include "platform/socket_errors.h"
#include "probe/run/stop.h"

namespace orvane::probe {

namespace {

// A name lookup's error as the C library names it.
const char* GaiName(int status) {
  switch (status) {
    case EAI_AGAIN:
      return "EAI_AGAIN";
    case EAI_BADFLAGS:
      return "EAI_BADFLAGS";
    case EAI_FAIL:
      return "EAI_FAIL";
    case EAI_FAMILY:
      return "EAI_FAMILY";
    case EAI_MEMORY:
      return "EAI_MEMORY";
    case EAI_NONAME:
      return "EAI_NONAME";
    case EAI_SERVICE:
      return "EAI_SERVICE";
    case EAI_SOCKTYPE:
      return "EAI_SOCKTYPE";
#ifdef EAI_NODATA
    case EAI_NODATA:
      return "EAI_NODATA";
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
      return "EAI_ADDRFAMILY";
#endif
    default:
      break;
  }
  return "EAI_OTHER";
}

}  // namespace

std::optional<Endpoint> Resolve(const ProbeOptions& options, int socketType, std::FILE* err,
                                ErrorLog* errors) {
  addrinfo hints{};
  hints.ai_family = options.family == AddressFamily::kIpv4   ? AF_INET
                    : options.family == AddressFamily::kIpv6 ? AF_INET6
                                                             : AF_UNSPEC;
  hints.ai_socktype = socketType;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(options.host.c_str(), nullptr, &hints, &found);
  if (status != 0 || found == nullptr) {
    std::fprintf(
        err, "getaddrinfo(%s): %s\n", options.host.c_str(),
        status == EAI_SYSTEM ? SockErrorText(SocketErrorFromErrno(errno)) : gai_strerror(status));
    if (errors != nullptr) {
      if (status == EAI_SYSTEM) {
        errors->Note("getaddrinfo", errno);
      } else {
        errors->NoteOther("getaddrinfo", GaiName(status), gai_strerror(status));
      }
    }
    if (found != nullptr) freeaddrinfo(found);
    return std::nullopt;
  }
  Endpoint endpoint;
  endpoint.family = found->ai_family;
  endpoint.length = found->ai_addrlen;
  std::copy_n(reinterpret_cast<const char*>(found->ai_addr), found->ai_addrlen,
              reinterpret_cast<char*>(&endpoint.address));
  freeaddrinfo(found);

  char text[INET6_ADDRSTRLEN] = "";
  if (endpoint.family == AF_INET6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&endpoint.address);
    sin6->sin6_port = htons(options.port);
    (void)inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&endpoint.address);
    sin->sin_port = htons(options.port);
    (void)inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
  }
  endpoint.target = Target{options.host, text, options.port};
  if (options.dscp) endpoint.dscp = *options.dscp;
  return endpoint;
}

Endpoint WithPort(const Endpoint& endpoint, std::uint16_t port) {
  Endpoint other = endpoint;
  if (other.family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&other.address)->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(&other.address)->sin_port = htons(port);
  }
  other.target.port = port;
  return other;
}

bool MarkDscp(int fd, const Endpoint& endpoint) {
  if (endpoint.dscp < 0) return true;
  // The code point is the upper six bits of the IPv4 TOS byte or the IPv6 traffic class; the
  // lower two (ECN) are the transport's to set.
  const int tos = endpoint.dscp << 2;
  if (endpoint.family == AF_INET6) {
    return setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos) == 0;
  }
  return setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0;
}

int OpenUdpSocket(const Endpoint& endpoint, ErrorLog& errors) {
  // Room for a burst of answers; the system caps it at net.core.rmem_max.
  constexpr int kSocketBuffer = 4 << 20;
  const int fd = socket(endpoint.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    errors.Note("socket", errno);
    return -1;
  }
  if (!MarkDscp(fd, endpoint)) {
    errors.Note("setsockopt(dscp)", errno);
    (void)close(fd);
    return -1;
  }
  // Connected, so that the system hands it only what comes from the server's address and port.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) != 0) {
    errors.Note("connect", errno);
    (void)close(fd);
    return -1;
  }
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  // Shared only now, after the connect chose the port, so that the port chosen is one no
  // other socket holds; OpenElsewhereSocket may then share it.
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return fd;
}

int OpenElsewhereSocket(int connected, ErrorLog& errors) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (getsockname(connected, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    errors.Note("getsockname", errno);
    return -1;
  }
  const int fd = socket(local.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    errors.Note("socket", errno);
    return -1;
  }
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&local), length) != 0) {
    errors.Note("bind", errno);
    (void)close(fd);
    return -1;
  }
  return fd;
}

bool QueueRefusals(int fd, const Endpoint& endpoint, ErrorLog& errors) {
  const int on = 1;
  const bool v6 = endpoint.family == AF_INET6;
  if (setsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_RECVERR : IP_RECVERR, &on,
                 sizeof on) == 0)
    return true;
  errors.Note("setsockopt", errno);
  return false;
}

void NoteSource(const sockaddr_storage& source, std::string& address, std::uint16_t& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (source.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&source);
    (void)inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    port = ntohs(sin6->sin6_port);
  } else {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&source);
    (void)inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    port = ntohs(sin->sin_port);
  }
  address = text;
}

// ---------------------------------------------------------------------------------------------

int StartConnect(const Endpoint& endpoint, bool& connected) {
  const int fd = socket(endpoint.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Marked before the connect, so that the handshake is marked as well.
  if (!MarkDscp(fd, endpoint)) {
    const int err = errno;
    (void)close(fd);
    errno = err;
    return -1;
  }
  connected =
      connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) == 0;
  if (!connected && errno != EINPROGRESS) {
    const int err = errno;
    (void)close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int ConnectError(int fd) {
  int err = 0;
  socklen_t length = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) return errno;
  return err;
}

bool NeededRetry(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_total_retrans > 0;
}

int PollUntil(pollfd* fds, std::size_t count, std::uint64_t deadline) {
  const std::uint64_t now = NowNs();
  const std::uint64_t left = deadline > now ? deadline - now : 0;
  const timespec timeout{static_cast<time_t>(left / kSecond), static_cast<long>(left % kSecond)};
  const int n = ppoll(fds, count, &timeout, nullptr);
  if (n >= 0) return n;
  // Interrupted: nothing is ready, whatever an earlier call left in revents.
  for (std::size_t i = 0; i < count; ++i) fds[i].revents = 0;
  return -1;
}

bool WaitReadable(int fd, std::uint64_t timeout) {
  const std::uint64_t deadline = NowNs() + timeout;
  pollfd p{fd, POLLIN, 0};
  while (NowNs() < deadline) {
    if (PollUntil(&p, 1, deadline) > 0) return true;
    if (stopRequests > 0) return false;
  }
  return false;
}

int ConnectWithin(const Endpoint& endpoint, std::uint64_t timeout) {
  bool connected = false;
  const int fd = StartConnect(endpoint, connected);
  if (fd < 0) return -1;
  if (!connected) {
    const std::uint64_t deadline = NowNs() + timeout;
    pollfd p{fd, POLLOUT, 0};
    int ready = 0;
    while (ready == 0 && NowNs() < deadline && stopRequests == 0) {
      ready = std::max(PollUntil(&p, 1, deadline), 0);
    }
    // A stop request that ended the wait is no time-out of the attempt.
    const int err = ready > 0 ? ConnectError(fd) : stopRequests > 0 ? EINTR : ETIMEDOUT;
    if (err != 0) {
      (void)close(fd);
      errno = err;
      return -1;
    }
  }
  const int on = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

}  // namespace orvane::probe
