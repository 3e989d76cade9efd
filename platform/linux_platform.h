// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <poll.h>

#include <array>

#include "platform/console_keyboard.h"
#include "platform/platform.h"

namespace orvane {

// The program's calls carried out on Linux: POSIX sockets, poll(2) for readiness, the
// controlling terminal for the keyboard and time(2) for the clock.
class LinuxPlatform final : public Platform {
 public:
  LinuxPlatform();

  SocketHandle socket(SockType type) override;
  int setsockopt(SocketHandle s, SockOption option, int value) override;
  int bind(SocketHandle s, std::uint16_t port) override;
  int listen(SocketHandle s, int backlog) override;
  int select(int nfds, ReadinessSet& read, ReadinessSet& write, ReadinessSet& except,
             long timeoutMicros) override;
  SocketHandle accept(SocketHandle listener) override;
  int recv(SocketHandle s, char* buf, int len) override;
  int send(SocketHandle s, const char* buf, int len) override;
  int recvfrom(SocketHandle s, char* buf, int len, PeerAddress& from) override;
  int sendto(SocketHandle s, const char* buf, int len, const PeerAddress& to) override;
  int closesocket(SocketHandle s) override;
  int WSAGetLastError() override;

  bool kbhit() override;
  int getch() override;
  bool OwnsConsole() override;

  std::int64_t time() override;

 private:
  // The read and the write set; the exceptional set is not polled.
  static constexpr std::size_t kMostPolled = 2 * kReadinessSetCapacity;

  int Fail(int result);
  // The entry polled for socket s, searched from `cursor` on, which it moves past the entry
  // found; a new entry if s has none yet.
  std::uint32_t PollIndexFor(SocketHandle s, std::uint32_t& cursor);

  int lastErrno_ = 0;
  // The datagram recvfrom took last: on which socket, from whom, and to which local address it
  // was sent. sendto answers that sender from that address.
  struct ReceivedDatagram {
    int fd = -1;
    PeerAddress from;
    std::uint32_t localAddress = 0;  // network order, as the system gives it
  };
  ReceivedDatagram lastReceived_;
  std::array<pollfd, kMostPolled> polled_{};
  std::uint32_t polledCount_ = 0;
  // Where each entry of the write set is polled.
  std::array<std::uint32_t, kReadinessSetCapacity> writeAt_{};
  ConsoleKeyboard keyboard_;
};

}  // namespace orvane
