// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Datagrams in batches: the buffers and message headers of sendmmsg and recvmmsg, and the one
// loop that reads whatever answers are waiting on a UDP socket, for every mode that sends
// datagrams.

#include <time.h>  // before errqueue.h, which needs timespec
// clang-format off
#include <linux/errqueue.h>
// clang-format on
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "probe/report/error_log.h"
#include "probe/run/clock.h"

namespace orvane::probe {

// Buffers for a batch of datagrams and the message headers of sendmmsg/recvmmsg over them.
class DatagramBatch {
 public:
  DatagramBatch(std::size_t count, std::size_t each)
      : each_(each), bytes_(count * each), iov_(count), messages_(count) {
    for (std::size_t i = 0; i < count; ++i) {
      iov_[i].iov_base = &bytes_[i * each];
      iov_[i].iov_len = each;
      messages_[i].msg_hdr = msghdr{};
      messages_[i].msg_hdr.msg_iov = &iov_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
  }
  [[nodiscard]] std::size_t count() const { return messages_.size(); }
  std::uint8_t* Buffer(std::size_t i) { return &bytes_[i * each_]; }
  mmsghdr* Messages() { return messages_.data(); }
  [[nodiscard]] std::size_t Length(std::size_t i) const { return messages_[i].msg_len; }

 private:
  std::size_t each_;
  std::vector<std::uint8_t> bytes_;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> messages_;
};

// What a drain does when a receive fails with `err` (not EINTR or EAGAIN): true to read on.
// A refusal (ECONNREFUSED: an ICMP message said nothing listens there) is worth telling, and
// the socket goes on working; anything else is noted and ends the drain.
struct NoteRefusalsAndGoOn {
  ErrorLog& errors;
  bool operator()(int err) const {
    errors.Note("recv", err);
    return err == ECONNREFUSED;
  }
};

// Reads every datagram waiting on `fd` without waiting, a batch per call, and hands each to
// `take(data, length, now)`, `now` being when its batch was read (NowNs). An interrupted call
// is made again; an empty socket ends the drain; any other error goes to `failed(errno)`,
// which says whether to read on.
template <typename Failed, typename Take>
void DrainDatagrams(int fd, DatagramBatch& in, Failed failed, Take take) {
  for (;;) {
    const int n =
        recvmmsg(fd, in.Messages(), static_cast<unsigned>(in.count()), MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || !failed(errno)) return;
      continue;
    }
    const std::uint64_t now = NowNs();
    for (int i = 0; i < n; ++i) {
      const auto k = static_cast<std::size_t>(i);
      take(in.Buffer(k), in.Length(k), now);
    }
    if (static_cast<std::size_t>(n) < in.count()) return;
  }
}

// Reads every datagram waiting on `fd`, a socket that takes them from any address
// (OpenElsewhereSocket), one at a time, and hands each to `take(data, length, now, source)`.
// Such answers are few unless the server has the fault, so one call each is enough.
template <typename Take>
void DrainFromAnywhere(int fd, std::vector<std::uint8_t>& buffer, Take take) {
  for (;;) {
    sockaddr_storage source{};
    socklen_t length = sizeof source;
    const ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&source), &length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    take(buffer.data(), static_cast<std::size_t>(n), NowNs(), source);
  }
}

// Reads the error queue of `fd` (a socket with IP_RECVERR or IPV6_RECVERR set) without
// waiting, and hands each error to `visit(error, quoted)`, `quoted` being as much of the
// datagram it is about as fits in `room` bytes at `into`.
template <typename Visit>
void ReadErrorQueue(int fd, std::uint8_t* into, std::size_t room, Visit visit) {
  for (;;) {
    alignas(cmsghdr) char control[512];
    iovec iov{into, room};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      const bool error = (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                         (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR);
      if (!error) continue;
      sock_extended_err e{};
      std::memcpy(&e, CMSG_DATA(c), sizeof e);
      visit(e, static_cast<std::size_t>(n));
    }
  }
}

// Calls `refused()` for each datagram the error queue of `fd` (QueueRefusals) tells was
// refused: the system keeps every refusal there, where a receive reports only one however many
// came since the last.
template <typename Refused>
void DrainRefusals(int fd, Refused refused) {
  std::uint8_t quoted[64];
  ReadErrorQueue(fd, quoted, sizeof quoted, [&](const sock_extended_err& e, std::size_t) {
    if (e.ee_errno == ECONNREFUSED) refused();
  });
}

}  // namespace orvane::probe
