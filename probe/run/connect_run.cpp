// SPDX-License-Identifier: BSD-2-Clause
// The connect mode: connections made, used for one short echo and closed, over and over, a
// few at a time, to count how many a server takes per second.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "probe/measure/run_end.h"
#include "probe/measure/stream_check.h"
#include "probe/run/context.h"

namespace orvane::probe {

namespace {

// A cycle that has not finished in this time counts as failed.
constexpr std::uint64_t kCycleTimeout = 2 * kSecond;
// After a failed cycle its place waits this long, so that a server that refuses is not
// hammered at full speed.
constexpr std::uint64_t kRetryPause = 10 * kSecond / 1000;
constexpr std::size_t kReadSize = 64 * 1024;

struct Cycle {
  enum class State { kIdle, kConnecting, kSending, kReceiving };
  State state = State::kIdle;
  int fd = -1;
  std::uint64_t deadline = 0;  // while busy: when it counts as failed; idle: when it may start
  std::uint64_t sent = 0;
  StreamVerifier check;
};

class ConnectLoop {
 public:
  ConnectLoop(const RunContext& run, ConnectResult& result)
      : run_(run), result_(result), size_(run.options.size), buffer_(kReadSize) {
    cycles_.assign(run.options.connections,
                   Cycle{Cycle::State::kIdle, -1, 0, 0, StreamVerifier(pattern_, 0)});
  }

  void Run(std::uint64_t start, std::uint64_t end) {
    Progress progress(run_.progress, start);
    IntervalFigures<ConnectResult> intervals(run_.live);
    std::uint64_t completedBefore = 0;
    std::vector<pollfd> polls(cycles_.size());
    std::uint64_t now = start;
    while (stopRequests == 0 && (now = NowNs()) < end) {
      if (intervals.Due(now - start)) intervals.Report(now - start, result_);
      std::uint64_t wake = std::min({end, progress.NextDue(), After(start, intervals.NextDue())});
      for (std::size_t i = 0; i < cycles_.size(); ++i) {
        Cycle& c = cycles_[i];
        if (c.state == Cycle::State::kIdle && now >= c.deadline) Begin(c, now);
        wake = std::min(wake, Watch(c, polls[i], now));
      }
      if (progress.Due(now)) {
        const double rate =
            static_cast<double>(result_.completed - completedBefore) / progress.SinceLast(now);
        completedBefore = result_.completed;
        progress.Show(
            now, ConnectProgress(progress.Elapsed(now), rate, result_.completed, result_.failed));
      }
      if (PollUntil(polls.data(), polls.size(), wake) > 0) AdvanceReady(polls);
    }
    progress.Finish();
    if (stopRequests == 0) Settle(polls);
    for (Cycle& c : cycles_) {
      if (c.fd >= 0) (void)close(c.fd);
    }
    const std::uint64_t elapsed = std::min(NowNs(), end) - start;
    result_.seconds = static_cast<double>(elapsed) / 1e9;
    if (run_.answersStopped != nullptr) *run_.answersStopped = gap_.Stopped(start + elapsed);
    intervals.Finish(elapsed, result_);
  }

 private:
  // Fails a busy cycle whose time is up, and sets what poll is to watch for it (nothing for
  // an idle one); returns when the cycle next needs a look.
  std::uint64_t Watch(Cycle& c, pollfd& poll, std::uint64_t now) {
    if (c.state != Cycle::State::kIdle && now >= c.deadline) {
      Fail(c, c.state == Cycle::State::kConnecting ? "connect" : "recv", ETIMEDOUT, now);
    }
    const short events = c.state == Cycle::State::kReceiving ? POLLIN : POLLOUT;
    poll = pollfd{c.fd, events, 0};
    return c.deadline;
  }

  void AdvanceReady(const std::vector<pollfd>& polls) {
    const std::uint64_t now = NowNs();
    for (std::size_t i = 0; i < cycles_.size(); ++i) {
      if (polls[i].fd >= 0 && polls[i].revents != 0) Advance(cycles_[i], polls[i].revents, now);
    }
  }

  // When the time is up, the cycles under way are seen to their end, up to their own time-out,
  // and no new one begins: a path that drops every SYN then shows as failed connections with
  // the reason, where a run shorter than the time-out would otherwise report none. Ctrl+C
  // leaves them at once.
  void Settle(std::vector<pollfd>& polls) {
    while (stopRequests == 0) {
      const std::uint64_t now = NowNs();
      std::uint64_t wake = UINT64_MAX;
      for (std::size_t i = 0; i < cycles_.size(); ++i) {
        Cycle& c = cycles_[i];
        const bool busy = c.state != Cycle::State::kIdle;
        const std::uint64_t due = Watch(c, polls[i], now);
        if (busy && c.state != Cycle::State::kIdle) wake = std::min(wake, due);
      }
      if (wake == UINT64_MAX) return;
      if (PollUntil(polls.data(), polls.size(), wake) > 0) AdvanceReady(polls);
    }
  }

  void Begin(Cycle& c, std::uint64_t now) {
    bool connected = false;
    c.fd = StartConnect(run_.endpoint, connected);
    if (c.fd < 0) {
      Fail(c, "connect", errno, now);
      return;
    }
    c.deadline = now + kCycleTimeout;
    c.sent = 0;
    c.check = StreamVerifier(pattern_, 0);
    if (connected || size_ > 0) {
      // On a near path the connection is often up by the time connect() says "in progress":
      // sending at once saves a wait. If it is not up yet, the send says so, and the wait
      // for it follows; if it failed, that is the connect's failure.
      c.state = Cycle::State::kSending;
      Send(c, now, connected ? "send" : "connect");
      if (c.state == Cycle::State::kSending && c.sent == 0 && !connected) {
        c.state = Cycle::State::kConnecting;
      }
    } else {
      c.state = Cycle::State::kConnecting;
    }
  }

  void Advance(Cycle& c, short events, std::uint64_t now) {
    if (c.state == Cycle::State::kConnecting) {
      // Plain writability means the connection is up; anything else, ask what went wrong.
      const int err = events == POLLOUT ? 0 : ConnectError(c.fd);
      if (err != 0) {
        Fail(c, "connect", err, now);
        return;
      }
      c.state = Cycle::State::kSending;
    }
    if (c.state == Cycle::State::kSending) {
      Send(c, now, "send");
    } else if (c.state == Cycle::State::kReceiving) {
      Receive(c, now);
    }
  }

  // Sends what is left to send; a failure is put down to `call`.
  void Send(Cycle& c, std::uint64_t now, const char* call) {
    if (c.sent < size_) {
      const ssize_t n = send(c.fd, pattern_.At(c.sent), size_ - c.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) Fail(c, call, errno, now);
        return;
      }
      c.sent += static_cast<std::uint64_t>(n);
      if (c.sent < size_) return;
    }
    c.state = Cycle::State::kReceiving;
    if (size_ == 0) Complete(c);
  }

  void Receive(Cycle& c, std::uint64_t now) {
    const std::size_t want = std::min<std::uint64_t>(size_ - c.check.received(), kReadSize);
    const ssize_t n = recv(c.fd, buffer_.data(), want, 0);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      Fail(c, "recv", n == 0 ? kClosedByPeer : errno, now);
      return;
    }
    if (!c.check.Feed(buffer_.data(), static_cast<std::size_t>(n))) {
      ++result_.mismatches;
      Close(c, now);
      return;
    }
    if (c.check.received() == size_) Complete(c);
  }

  void Complete(Cycle& c) {
    ++result_.completed;
    gap_.Answered();
    Close(c, 0);
  }

  void Fail(Cycle& c, const char* call, int err, std::uint64_t now) {
    run_.errors.Note(call, err);
    ++result_.failed;
    gap_.Sent(1, now);
    Close(c, now + kRetryPause);
  }

  // Ends the cycle; the next one may begin at `next`.
  static void Close(Cycle& c, std::uint64_t next) {
    if (c.fd >= 0) (void)close(c.fd);
    c.fd = -1;
    c.state = Cycle::State::kIdle;
    c.deadline = next;
  }

  const RunContext& run_;
  ConnectResult& result_;
  std::uint64_t size_;
  const RepeatingPattern pattern_ = EchoPattern();
  std::vector<std::uint8_t> buffer_;
  std::vector<Cycle> cycles_;
  // Cycles that failed since the last one completed.
  AnswerGap gap_;
};

}  // namespace

ConnectResult RunConnect(const RunContext& run) {
  ConnectResult result;
  result.target = run.endpoint.target;
  result.size = run.options.size;
  result.parallel = run.options.connections;
  ConnectLoop loop(run, result);
  const std::uint64_t start = NowNs();
  loop.Run(start, EndOfRun(start, run.options.seconds));
  return result;
}

}  // namespace orvane::probe
