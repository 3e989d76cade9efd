// SPDX-License-Identifier: BSD-2-Clause
#include "platform/linux_platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/socket_errors.h"

namespace orvane {

namespace {

int Fd(SocketHandle s) {
  return static_cast<int>(s);
}

sockaddr_in ToSockaddr(std::uint32_t address, std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(address);
  return sin;
}

// Sends never wait, while the sockets themselves stay blocking: the one loop serves every
// client, so a send that waited for one peer whose path is slow, full or gone would hold up
// every service for every other client until that peer's data drained. A send that the socket
// cannot take at once fails with EWOULDBLOCK (or, on a stream, takes what fits).
constexpr int kNoWait = MSG_DONTWAIT;

// The readiness that select(2) itself would report for each set.
constexpr short kReadableRevents = POLLIN | POLLHUP | POLLERR;
constexpr short kWritableRevents = POLLOUT | POLLERR;

// accept(2) hands up network errors that belong to the pending connection; its manual says
// to treat them like "try again". They must not end the server, or any peer could stop it by
// resetting a connection at the right moment.
bool IsDeadPendingConnection(int err) {
  switch (err) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// A client whose host has gone (switched off, its cable pulled, its link down) sends neither a
// FIN nor a reset. Left to itself the system keeps such a connection for ever while it is idle,
// and for some fifteen minutes of retransmissions while data is in flight to it; all that time
// the client holds one of the 64 slots of its table, and enough of them stop the service. So
// every accepted client is watched, and a client whose host is gone is given up within two
// minutes of the last the server heard from it, idle or not. The connection then fails, the
// service's next receive or send on it fails, and the service removes it as any failed client.
//
// Two minutes: a live client over a path that is down for a minute (a cable pulled and put
// back, a route failing over, a radio link fading), which is what a path test may well do on
// purpose, keeps its connection; 64 clients that vanished are gone before anyone concludes the
// server is dead. It is also above the 100 seconds for which TCP should keep retransmitting.
//
// Idle: the first keepalive probe after a minute of silence, then one every 10 seconds; with
// the user timeout set, the system gives up once the client has been silent for that timeout
// and a probe went unanswered, so an idle client is given up after 120 seconds as well, after
// six unanswered probes. A live client across a lossy path loses its connection only if six
// probes in a row or their answers are lost. The cost: one small segment a minute for each
// idle client.
// In flight: data unacknowledged for 120 seconds ends the connection (the system's own limit,
// some fifteen minutes, is left to every other socket of the host). The system counts a window
// that stays shut the same way: a client that reads nothing at all for two minutes while the
// server has data for it is given up too.
// The system looks at that limit only when it retransmits, and the waits between
// retransmissions double up to two minutes; each "host unreachable" the network reports for
// the client (as the server's own host does once the client's link is gone) sets the next wait
// afresh without regard to the limit. A full table of vanished chargen readers then took up to
// 163 seconds on the test bed to be given up. So the wait between retransmissions is capped at
// 10 seconds: the limit is kept to within that, and a live client whose path comes back after
// an outage is sent its data again within 10 seconds instead of up to a minute or two. Kernels
// before 6.15 have no such cap; there the option fails, and the limit may be overrun by one wait.
constexpr int kKeepIdleSeconds = 60;
constexpr int kKeepIntervalSeconds = 10;
constexpr int kKeepProbes = 6;
constexpr int kUserTimeoutMillis = 120000;
constexpr int kLongestRetransmitWaitMillis = 10000;
#ifdef TCP_RTO_MAX_MS
constexpr int kRetransmitWaitCapOption = TCP_RTO_MAX_MS;
#else
constexpr int kRetransmitWaitCapOption = 44;  // TCP_RTO_MAX_MS, which older headers do not name
#endif
static_assert((kKeepIdleSeconds + kKeepProbes * kKeepIntervalSeconds) * 1000 == kUserTimeoutMillis,
              "an idle client and one with data in flight are given up after the same time");

// Best effort: a client whose options could not be set is served all the same, as it would
// have been without them. They fail only where the system lacks them (Linux has had all but
// the cap on the retransmission wait since 2.6.37).
void WatchForVanishedPeer(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds,
                     sizeof kKeepIntervalSeconds);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepProbes, sizeof kKeepProbes);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMillis,
                     sizeof kUserTimeoutMillis);
  (void)::setsockopt(fd, IPPROTO_TCP, kRetransmitWaitCapOption, &kLongestRetransmitWaitMillis,
                     sizeof kLongestRetransmitWaitMillis);
}

int MillisRoundedUp(std::int64_t nanos) {
  return static_cast<int>((nanos + 999999) / 1000000);
}

std::int64_t MonotonicNanos() {
  timespec now{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

// How late the system may end a wait whose only purpose is the next tick of the clock. Every
// socket event still ends a wait at once; only the idle wake-ups get rarer, and they are what
// an idle server spends its time on: each costs a sleep and a wake-up of the process, and at
// the system's default of 50 microseconds an idle server woke about 900 times a second.
constexpr unsigned long kIdleWakeupSlackNanos = 1000000;

LinuxPlatform::LinuxPlatform() {
  // A hint to the scheduler; without it the server serves the same, only less frugally.
  (void)::prctl(PR_SET_TIMERSLACK, kIdleWakeupSlackNanos, 0, 0, 0);
}

int LinuxPlatform::Fail(int result) {
  lastErrno_ = errno;
  return result;
}

SocketHandle LinuxPlatform::socket(SockType type) {
  const int kind = (type == SockType::Datagram) ? SOCK_DGRAM : SOCK_STREAM;
  const int fd = ::socket(AF_INET, kind | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Fail(0);
    return kInvalidSocket;
  }
  if (kind == SOCK_DGRAM) {
    // Each datagram then tells which local address it was sent to, so that its answer can
    // leave from that address (see sendto). Should the system refuse, answers leave from the
    // address the routing table picks, as they would without it.
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  }
  return static_cast<SocketHandle>(fd);
}

int LinuxPlatform::setsockopt(SocketHandle s, SockOption option, int value) {
  const int name = (option == SockOption::ReuseAddr) ? SO_REUSEADDR : SO_OOBINLINE;
  if (::setsockopt(Fd(s), SOL_SOCKET, name, &value, sizeof value) != 0) return Fail(kSocketError);
  return 0;
}

int LinuxPlatform::bind(SocketHandle s, std::uint16_t port) {
  const sockaddr_in sin = ToSockaddr(INADDR_ANY, port);
  if (::bind(Fd(s), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
    return Fail(kSocketError);
  }
  return 0;
}

int LinuxPlatform::listen(SocketHandle s, int backlog) {
  // Urgent data inline already on the listener, which every connection inherits: the system
  // applies the setting as data arrives, so a connection whose first byte is urgent and that
  // sends more urgent data before it is accepted would otherwise lose that first byte, even
  // though the server sets the option on each client right after accepting it.
  const int on = 1;
  if (::setsockopt(Fd(s), SOL_SOCKET, SO_OOBINLINE, &on, sizeof on) != 0) {
    return Fail(kSocketError);
  }
  if (::listen(Fd(s), backlog) != 0) return Fail(kSocketError);
  return 0;
}

std::uint32_t LinuxPlatform::PollIndexFor(SocketHandle s, std::uint32_t& cursor) {
  // The loop puts every client into both sets in the same order, so the entry sought is almost
  // always at the cursor or just after it, and a whole pass costs one step per socket. Any
  // other order is still served, by a search from the start.
  const auto find = [&](std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t i = from; i < to; ++i) {
      if (polled_[i].fd == Fd(s)) return i;
    }
    return to;
  };
  std::uint32_t found = find(cursor, polledCount_);
  if (found == polledCount_) {
    found = find(0, cursor);
    if (found == cursor) {  // not polled yet
      found = polledCount_++;
      polled_[found] = pollfd{Fd(s), 0, 0};
    }
  }
  cursor = found + 1;
  return found;
}

int LinuxPlatform::select(int /*nfds: poll(2) needs no bound*/, ReadinessSet& read,
                          ReadinessSet& write, ReadinessSet& except, long timeoutMicros) {
  // poll(2) instead of select(2): the system's fd_set cannot hold descriptors of 1024 and up.
  // The read set's entries are the first entries polled, one each; each entry of the write
  // set is folded into the entry of the same socket, so that a socket in both sets is polled
  // once. A socket twice in the read set is polled twice, which reports the same for both.
  for (std::uint32_t i = 0; i < read.count; ++i) {
    polled_[i] = pollfd{Fd(read.sockets[i]), POLLIN, 0};
  }
  polledCount_ = read.count;
  std::uint32_t cursor = 0;
  for (std::uint32_t i = 0; i < write.count; ++i) {
    const std::uint32_t at = PollIndexFor(write.sockets[i], cursor);
    polled_[at].events = static_cast<short>(polled_[at].events | POLLOUT);
    writeAt_[i] = at;
  }
  // The exceptional set is not polled at all. Every client has urgent data inline, and the
  // system reports inline urgent data as an exceptional condition; the services must not take
  // that for a failed client, so nothing is ever reported exceptional. A client's errors and
  // hang-ups still show, as readable and writable.

  // poll(2), not ppoll(2): ppoll hands back the time still to wait, which costs it a clock
  // reading and a copy in every call, a tenth of a microsecond here, or some 4% of a pass of
  // the loop under load. The clock is read only once a signal has interrupted the wait: from
  // then on the wait ends a whole timeout after that first interruption, whatever signals come
  // later. So a signal is no reason to stop serving, and signals that keep coming faster than
  // the timeout cannot hold the loop in here for good; a wait that a signal interrupts lasts at
  // most twice as long as asked.
  int waitMillis = MillisRoundedUp(timeoutMicros * 1000);
  std::int64_t deadline = -1;
  int result = 0;
  while ((result = ::poll(polled_.data(), static_cast<nfds_t>(polledCount_), waitMillis)) < 0 &&
         errno == EINTR) {
    const std::int64_t now = MonotonicNanos();
    if (deadline < 0) deadline = now + timeoutMicros * 1000;
    if (now >= deadline) {
      result = 0;
      for (std::uint32_t i = 0; i < polledCount_; ++i) polled_[i].revents = 0;
      break;
    }
    waitMillis = MillisRoundedUp(deadline - now);
  }
  if (result < 0) return Fail(kSocketError);

  for (std::uint32_t i = 0; i < polledCount_; ++i) {
    if ((polled_[i].revents & POLLNVAL) != 0) {
      errno = EBADF;  // as select(2) would fail for a closed descriptor
      return Fail(kSocketError);
    }
  }
  const std::uint32_t readable =
      read.KeepReady([&](std::uint32_t i) { return (polled_[i].revents & kReadableRevents) != 0; });
  const std::uint32_t writable = write.KeepReady(
      [&](std::uint32_t i) { return (polled_[writeAt_[i]].revents & kWritableRevents) != 0; });
  except.Clear();
  return static_cast<int>(readable + writable);
}

SocketHandle LinuxPlatform::accept(SocketHandle listener) {
  for (;;) {
    const int fd = ::accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      WatchForVanishedPeer(fd);
      return static_cast<SocketHandle>(fd);
    }
    if (errno == EINTR) continue;
    if (IsDeadPendingConnection(errno)) return kNoClientAccepted;
    Fail(0);
    return kInvalidSocket;
  }
}

int LinuxPlatform::recv(SocketHandle s, char* buf, int len) {
  ssize_t n = 0;
  do {
    n = ::recv(Fd(s), buf, static_cast<std::size_t>(len), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(kSocketError);
  return static_cast<int>(n);
}

int LinuxPlatform::send(SocketHandle s, const char* buf, int len) {
  ssize_t n = 0;
  do {
    // A peer that has reset must cost us one client, not the process: no SIGPIPE. The call
    // never waits (see kNoWait); the service sends only to a socket that polled writable, so
    // it is refused only when the system is short of socket memory, and then it costs the one
    // client that could not take its data instead of stopping every service.
    n = ::send(Fd(s), buf, static_cast<std::size_t>(len), MSG_NOSIGNAL | kNoWait);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(kSocketError);
  return static_cast<int>(n);
}

int LinuxPlatform::recvfrom(SocketHandle s, char* buf, int len, PeerAddress& from) {
  sockaddr_in sin{};
  iovec data{buf, static_cast<std::size_t>(len)};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr message{};
  lastReceived_ = ReceivedDatagram{};
  ssize_t n = 0;
  do {
    message.msg_name = &sin;
    message.msg_namelen = sizeof sin;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    message.msg_flags = 0;
    // MSG_TRUNC makes the call return the datagram's real length even when it did not fit.
    n = ::recvmsg(Fd(s), &message, MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(kSocketError);
  from.address = ntohl(sin.sin_addr.s_addr);
  from.port = ntohs(sin.sin_port);
  if (n > len) {
    // Too long for the buffer: discarded whole, like a receive that failed with EMSGSIZE.
    errno = EMSGSIZE;
    return Fail(kSocketError);
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info{};
    std::memcpy(&info, CMSG_DATA(c), sizeof info);
    // ipi_spec_dst, not ipi_addr: for a datagram sent to a broadcast address it is the
    // interface's own address, the only one an answer may come from; otherwise the two agree.
    lastReceived_ = ReceivedDatagram{Fd(s), from, info.ipi_spec_dst.s_addr};
  }
  return static_cast<int>(n);
}

int LinuxPlatform::sendto(SocketHandle s, const char* buf, int len, const PeerAddress& to) {
  sockaddr_in sin = ToSockaddr(to.address, to.port);
  iovec data{const_cast<char*>(buf), static_cast<std::size_t>(len)};
  msghdr message{};
  message.msg_name = &sin;
  message.msg_namelen = sizeof sin;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  // The answer to the datagram just received leaves from the address that datagram was sent
  // to. The socket is bound to every local address, and left to itself the system would take
  // the address its routing table prefers for the way back: on a host with several addresses
  // the sender would get its answer from an address it never asked, and a connected socket,
  // a firewall's connection tracking or a NAT would drop it. The interface is left to the
  // routing table (index 0), as before.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  if (lastReceived_.fd == Fd(s) && lastReceived_.from.address == to.address &&
      lastReceived_.from.port == to.port) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = lastReceived_.localAddress;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  ssize_t n = 0;
  do {
    // An answer the socket cannot take at once is dropped, as a full link drops it: its
    // sender's path is slower than its requests, and waiting for it would stop every service.
    n = ::sendmsg(Fd(s), &message, MSG_NOSIGNAL | kNoWait);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(kSocketError);
  return static_cast<int>(n);
}

int LinuxPlatform::closesocket(SocketHandle s) {
  // A later socket may get the same descriptor; it has received nothing yet.
  if (lastReceived_.fd == Fd(s)) lastReceived_ = ReceivedDatagram{};
  if (::close(Fd(s)) != 0) return Fail(kSocketError);
  return 0;
}

int LinuxPlatform::WSAGetLastError() {
  return SocketErrorFromErrno(lastErrno_);
}

bool LinuxPlatform::kbhit() {
  return keyboard_.kbhit();
}

int LinuxPlatform::getch() {
  return keyboard_.getch();
}

bool LinuxPlatform::OwnsConsole() {
  // Standard output is where the program writes its status line. tcgetpgrp fails for anything
  // but this process's controlling terminal: a file, a pipe, another terminal the output was
  // sent to on purpose; there is no foreground to respect, so the line goes out as always.
  const pid_t front = ::tcgetpgrp(STDOUT_FILENO);
  return front < 0 || front == ::getpgrp();
}

std::int64_t LinuxPlatform::time() {
  return static_cast<std::int64_t>(::time(nullptr));
}

}  // namespace orvane
