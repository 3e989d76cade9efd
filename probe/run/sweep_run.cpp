// SPDX-License-Identifier: BSD-2-Clause
// The sweep mode: UDP echo datagrams of chosen sizes, with the don't-fragment bit and then
// without it, to find the largest that comes back and why larger ones do not.
//
// With the bit, the socket's path-MTU discovery is set to probe: the bit is set, but the
// system's own record of the path's MTU never refuses a send, so each size is really tried.
// The socket's error queue says when the path refused a datagram (an ICMP "fragmentation
// needed" or "packet too big", with the MTU it named) or this host's interface did.

#include <time.h>  // before errqueue.h, which needs timespec
// clang-format off
#include <linux/errqueue.h>
// clang-format on
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "probe/measure/pattern.h"
#include "probe/measure/sweep_search.h"
#include "probe/run/context.h"
#include "probe/run/datagrams.h"

namespace orvane::probe {

namespace {

constexpr std::uint32_t kIpv4Headers = 20 + 8;
constexpr std::uint32_t kIpv6Headers = 40 + 8;
constexpr std::size_t kLargestDatagram = 65536;

class SweepSocket {
 public:
  SweepSocket(const RunContext& run, SweepResult& result)
      : run_(run),
        result_(result),
        pattern_(EchoPattern()),
        buffer_(kLargestDatagram),
        in_(1, kLargestDatagram) {}
  ~SweepSocket() {
    if (fd_ >= 0) (void)close(fd_);
    if (elsewhereFd_ >= 0) (void)close(elsewhereFd_);
  }
  SweepSocket(const SweepSocket&) = delete;
  SweepSocket& operator=(const SweepSocket&) = delete;

  // The port refused datagrams after it had answered some: the rest of the search would find
  // only that.
  [[nodiscard]] bool serverGone() const { return serverGone_; }

  bool Open() {
    fd_ = socket(run_.endpoint.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      run_.errors.Note("socket", errno);
      return false;
    }
    const int on = 1;
    const bool v6 = run_.endpoint.family == AF_INET6;
    if (setsockopt(fd_, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_RECVERR : IP_RECVERR, &on,
                   sizeof on) != 0) {
      run_.errors.Note("setsockopt", errno);
      return false;
    }
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&run_.endpoint.address),
                run_.endpoint.length) != 0) {
      run_.errors.Note("connect", errno);
      return false;
    }
    // Shared only after the connect chose a port no other socket holds, as for the udp mode.
    (void)setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    elsewhereFd_ = OpenElsewhereSocket(fd_, run_.errors);
    return true;
  }

  // Sets or clears the don't-fragment bit of what is sent next.
  bool DontFragment(bool on) {
    if (run_.endpoint.family == AF_INET6) {
      const int discover = on ? IPV6_PMTUDISC_PROBE : IPV6_PMTUDISC_DONT;
      const int dontFrag = on ? 1 : 0;
      return Set(IPPROTO_IPV6, IPV6_MTU_DISCOVER, discover) &&
             Set(IPPROTO_IPV6, IPV6_DONTFRAG, dontFrag);
    }
    return Set(IPPROTO_IP, IP_MTU_DISCOVER, on ? IP_PMTUDISC_PROBE : IP_PMTUDISC_DONT);
  }

  // Up to `tries` datagrams of `size` bytes, one after another, each waiting `wait` for an
  // answer; the first answer, or a refusal, ends the tries. `tick` is called whenever the
  // wait wakes up, with the nanoseconds since the start, and says when it next wants to.
  template <typename Tick>
  TryOutcome Try(std::uint32_t size, Tick tick) {
    const std::uint64_t firstOfStep = sizes_.size();
    for (std::uint32_t i = 0; i < run_.options.tries && stopRequests == 0; ++i) {
      const std::uint64_t sequence = sizes_.size();
      const std::uint64_t stamp = NowNs() - start_;
      FillDatagram(buffer_.data(), size, {sequence, stamp}, pattern_);
      sizes_.push_back(size);
      stamps_.push_back(stamp);
      if (send(fd_, buffer_.data(), size, 0) < 0) {
        const int err = errno;
        if (err == EMSGSIZE) {
          // This host's interface takes no IP packet that large; the error queue says how
          // large one may be.
          TryOutcome refused{TryOutcome::Kind::kHostRefused, 0};
          (void)ReadErrors(firstOfStep, &refused);
          return refused;
        }
        run_.errors.Note("send", err);
        continue;
      }
      ++result_.sent;
      const std::uint64_t deadline = NowNs() + static_cast<std::uint64_t>(run_.options.wait * 1e9);
      for (std::uint64_t now = NowNs(); now < deadline && stopRequests == 0; now = NowNs()) {
        const std::uint64_t wake = std::min(deadline, After(start_, tick(now - start_)));
        pollfd p[2] = {{fd_, POLLIN, 0}, {elsewhereFd_, POLLIN, 0}};
        if (PollUntil(p, 2, wake) <= 0) continue;
        TryOutcome refused;
        if (ReadErrors(firstOfStep, &refused)) return refused;
        if (ReadAnswers(firstOfStep)) return {TryOutcome::Kind::kAnswered, 0};
        // Cut short by the server: no try of this size will come back whole.
        if (cutNow_) return {TryOutcome::Kind::kSilent, 0};
      }
    }
    return {TryOutcome::Kind::kSilent, 0};
  }

  void Start() { start_ = NowNs(); }

 private:
  bool Set(int level, int name, int value) {
    if (setsockopt(fd_, level, name, &value, sizeof value) == 0) return true;
    run_.errors.Note("setsockopt", errno);
    return false;
  }

  // Reads the answers that have come: true if one of them answers a try of the current size.
  // Late answers to earlier sizes are set aside; what is not an answer to anything we sent
  // counts as corrupted.
  bool ReadAnswers(std::uint64_t firstOfStep) {
    bool answered = false;
    cutNow_ = false;
    // Errors that the error queue tells in full (EMSGSIZE) come once more this way; others,
    // such as a refusal by port, are noted. Either ends the reading.
    const auto failed = [this](int err) {
      if (err != EMSGSIZE) Note(err);
      return false;
    };
    const auto take = [&](const std::uint8_t* data, std::size_t length, std::uint64_t) {
      const auto header = ReadDatagramHeader(data, length);
      const bool ours = header && header->sequence < sizes_.size() &&
                        header->stamp == stamps_[header->sequence] &&
                        ReadIntactDatagram(data, length, sizes_[header->sequence], pattern_);
      if (!ours && IsCut(header, data, length)) {
        ++result_.cut;
        cutNow_ = cutNow_ || header->sequence >= firstOfStep;
        result_.echoesAtMost = std::max<std::uint32_t>(result_.echoesAtMost.value_or(0),
                                                       static_cast<std::uint32_t>(length));
        return;
      }
      if (!ours) {
        ++result_.corrupted;
        return;
      }
      ++result_.answered;
      if (header->sequence >= firstOfStep) answered = true;
    };
    DrainDatagrams(fd_, in_, failed, take);
    if (elsewhereFd_ >= 0) {
      DrainFromAnywhere(elsewhereFd_, elsewhereIn_,
                        [&](const std::uint8_t* data, std::size_t length, std::uint64_t when,
                            const sockaddr_storage& source) {
                          Elsewhere& e = result_.elsewhere;
                          if (e.answers++ == 0) NoteSource(source, e.address, e.port);
                          take(data, length, when);
                        });
    }
    return answered;
  }

  // Whether an answer is one of our datagrams cut short, whole as far as it goes.
  bool IsCut(const std::optional<DatagramHeader>& header, const std::uint8_t* data,
             std::size_t length) const {
    return header && header->sequence < sizes_.size() &&
           header->stamp == stamps_[header->sequence] &&
           ReadCutDatagram(data, length, sizes_[header->sequence], pattern_);
  }

  // Reads the error queue: true, with `refused` filled in, if it tells that a datagram of the
  // current size was refused for its size. Refusals of earlier sizes are set aside.
  bool ReadErrors(std::uint64_t firstOfStep, TryOutcome* refused) {
    bool found = false;
    ReadErrorQueue(
        fd_, buffer_.data(), buffer_.size(), [&](const sock_extended_err& e, std::size_t quoted) {
          const QueuedError queued{static_cast<int>(e.ee_errno), e.ee_origin == SO_EE_ORIGIN_LOCAL,
                                   e.ee_info, buffer_.data(), quoted};
          const QueuedErrorMeaning meaning = MeaningOf(queued, firstOfStep);
          if (meaning.kind == QueuedErrorMeaning::Kind::kOtherError) {
            Note(queued.err);
          } else if (meaning.kind == QueuedErrorMeaning::Kind::kRefusedNow) {
            *refused = meaning.refusal;
            found = true;
          }
        });
    return found;
  }

  // Notes a failed receive. A port that refuses datagrams after it has answered some is a
  // server that went away: the sizes tried since vanished for that, not for the path.
  void Note(int err) {
    run_.errors.Note("recv", err);
    if (err == ECONNREFUSED && result_.answered > 0) serverGone_ = true;
  }

  const RunContext& run_;
  SweepResult& result_;
  RepeatingPattern pattern_;
  std::vector<std::uint8_t> buffer_;  // what is sent, and what the error queue quotes
  DatagramBatch in_;                  // answers
  int fd_ = -1;
  int elsewhereFd_ = -1;  // answers from another address, or -1
  std::vector<std::uint8_t> elsewhereIn_ = std::vector<std::uint8_t>(kLargestDatagram);
  std::uint64_t start_ = 0;
  bool cutNow_ = false;  // the last ReadAnswers had a try of the current size cut short
  // The size and time stamp of each datagram sent, by sequence number: a few hundred at most.
  std::vector<std::uint32_t> sizes_;
  std::vector<std::uint64_t> stamps_;
  bool serverGone_ = false;
};

}  // namespace

SweepResult RunSweep(const RunContext& run) {
  const ProbeOptions& o = run.options;
  SweepResult result;
  result.target = run.endpoint.target;
  result.tries = o.tries;
  result.wait = o.wait;
  const std::uint32_t headers = run.endpoint.family == AF_INET6 ? kIpv6Headers : kIpv4Headers;
  SweepSearch search(kUdpMinSize, o.size, headers);
  search.Fill(result);
  result.mostSeconds =
      static_cast<double>(SweepSearch::MostSteps(kUdpMinSize, o.size)) * o.tries * o.wait;
  // How long it may take, before it starts: a size that gets no answer costs every try.
  std::fprintf(stderr, "Sweeping %u to %u bytes, %u tries of %.3f s each: at most %.1f s\n",
               result.smallest, result.largest, o.tries, o.wait, result.mostSeconds);

  SweepSocket socket(run, result);
  if (!socket.Open()) return result;
  IntervalFigures<SweepResult> intervals(run.live);
  const std::uint64_t start = NowNs();
  socket.Start();
  const auto tick = [&](std::uint64_t elapsed) {
    if (intervals.Due(elapsed)) {
      search.Fill(result);
      intervals.Report(elapsed, result);
    }
    return intervals.NextDue();
  };
  while (const auto next = search.Next()) {
    if (stopRequests > 0 || socket.serverGone() || !socket.DontFragment(next->dontFragment)) break;
    search.Record(socket.Try(next->size, tick));
    (void)tick(NowNs() - start);
  }
  search.Fill(result);
  if (run.answersStopped != nullptr) *run.answersStopped = socket.serverGone();
  result.seconds = static_cast<double>(NowNs() - start) / 1e9;
  intervals.Finish(NowNs() - start, result);
  return result;
}

}  // namespace orvane::probe
