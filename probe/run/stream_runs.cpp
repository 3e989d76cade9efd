// SPDX-License-Identifier: BSD-2-Clause
// The echo and chargen modes: TCP streams read (and, for echo, written) on many connections
// at once by one thread, each stream checked as it comes.

#include <poll.h>
#include <sys/ioctl.h>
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

// Each read takes up to this much, so that a fast stream costs few system calls.
constexpr std::size_t kReadSize = 256 * 1024;
constexpr std::uint64_t kConnectTimeout = 5 * kSecond;
// A chargen reader is opened only once the one before has been sent its first bytes (or this
// long has passed), so that the connects never outrun a server that accepts one at a time
// from a short listen queue; an overrun queue costs a second-long retransmission.
constexpr std::uint64_t kFirstBytesTimeout = 3 * kSecond;
// The echo streams of different connections start at different places of the pattern.
constexpr std::uint64_t kStreamSpacing = 104'729;
// How often each chargen stream's wake-up threshold is matched to its rate.
constexpr std::uint64_t kPaceEvery = kSecond / 10;
// At most this many sends per stream each time the streams are looked at: with small sends
// (-s 1) the window takes tens of thousands of calls to fill, and the answers, the clock and
// the live figures must not wait for them.
constexpr int kMostSendsPerWake = 32;

struct Stream {
  int fd = -1;
  std::uint64_t sent = 0;   // echo: bytes written; chargen: no limit
  std::uint64_t phase = 0;  // echo: where in the pattern the stream starts
  StreamVerifier check;
  bool checked = true;  // chargen without a check only counts
  // Chargen checked against our block: whether the server sends RFC 864 lines instead.
  std::optional<LinesWitness> lines = std::nullopt;
  // Bytes that had arrived before the run's clock started and are still to be read.
  std::uint64_t early = 0;
  std::uint64_t read = 0;        // bytes read so far
  std::uint64_t readAtPace = 0;  // ... when the wake-up threshold was last matched to the rate
  std::size_t wakeThreshold = 1;
};

// Why a stream stopped being read.
enum class StreamEnd { kOpen, kDamaged, kFailed };

// What the echo and chargen loops share: the connections, the clock of the run, its progress
// line and the figures of it.
class StreamSession {
 public:
  StreamSession(const RunContext& run, std::uint64_t& bytes, std::uint64_t& damaged,
                std::optional<std::uint64_t>& firstDamage, std::uint64_t& failed)
      : run_(run),
        bytes_(bytes),
        damaged_(damaged),
        firstDamage_(firstDamage),
        failed_(failed),
        buffer_(kReadSize),
        progress_(run.progress, 0) {}

  // Opens the connections one after another, each with the verifier `makeCheck` gives it;
  // with waitForData, each only once the one before has had its first bytes. A server that
  // lets one connect or first read time out would let the others time out as well: the
  // connections not yet made then count as failed, and no more first bytes are waited for.
  template <typename MakeCheck>
  void Open(bool waitForData, MakeCheck makeCheck) {
    const std::uint64_t connecting = NowNs();
    for (std::uint32_t i = 0; i < run_.options.connections && stopRequests == 0; ++i) {
      const int fd = ConnectWithin(run_.endpoint, kConnectTimeout);
      if (fd < 0) {
        if (errno == EINTR) break;  // interrupted, which the summary says: no failed call
        run_.errors.Note("connect", errno);
        if (errno == ETIMEDOUT) {
          failed_ += run_.options.connections - i;
          break;
        }
        ++failed_;
        continue;
      }
      if (NeededRetry(fd)) ++retried_;
      if (waitForData) waitForData = WaitReadable(fd, kFirstBytesTimeout);
      streams_.push_back(makeCheck(fd, streams_.size()));
    }
    polls_.resize(streams_.size());
    open_ = streams_.size();
    // A chargen server sends from the moment it accepts: what waits in a stream's socket now
    // came while the other connections were being made, before the clock starts. Taken into
    // the rate, it made many readers over a slow link report more than the link carries (16
    // readers on a 20 Mbit/s link: 2.8 MB/s, where 2.39 MB/s is all it can).
    for (Stream& s : streams_) {
      int waiting = 0;
      if (ioctl(s.fd, FIONREAD, &waiting) == 0 && waiting > 0) {
        s.early = static_cast<std::uint64_t>(waiting);
      }
    }
    start_ = now_ = NowNs();
    connectNs_ = start_ - connecting;
    end_ = EndOfRun(start_, run_.options.seconds);
    progress_ = Progress(run_.progress, start_);
  }

  std::vector<Stream>& streams() { return streams_; }
  // How long the connections took to make, before the clock started, and how many of them
  // the kernel had to try again.
  [[nodiscard]] double ConnectSeconds() const { return static_cast<double>(connectNs_) / 1e9; }
  [[nodiscard]] std::uint64_t Retried() const { return retried_; }
  // Nanoseconds from the moment every connection was up to the last look at the clock.
  [[nodiscard]] std::uint64_t Elapsed() const { return std::min(now_, end_) - start_; }
  pollfd& Poll(std::size_t i) { return polls_[i]; }

  // Shows the progress line when it is due, then waits for the streams, at most until
  // `nextDue` nanoseconds after the start; false once the run is over.
  bool Wait(std::uint64_t nextDue) {
    if (open_ == 0 || stopRequests > 0 || (now_ = NowNs()) >= end_) return false;
    if (progress_.Due(now_)) {
      const double rate =
          static_cast<double>(bytes_ - bytesShown_) / 1e6 / progress_.SinceLast(now_);
      bytesShown_ = bytes_;
      progress_.Show(now_,
                     StreamProgress(progress_.Elapsed(now_), rate, bytes_, damaged_, failed_));
    }
    const std::uint64_t deadline = std::min({end_, progress_.NextDue(), After(start_, nextDue)});
    return PollUntil(polls_.data(), polls_.size(), deadline) >= 0;
  }

  // Counts stream i as damaged (and as RFC 864 lines, if its witness says so) and closes it.
  StreamEnd Damaged(std::size_t i) {
    const Stream& s = streams_[i];
    if (damaged_++ == 0) firstDamage_ = s.check.firstDamage();
    if (s.lines && s.lines->Lines() && linesNotBlock_ != nullptr) ++*linesNotBlock_;
    Close(i);
    return StreamEnd::kDamaged;
  }

  // Where to count the damaged streams that were RFC 864 lines (Stream::lines).
  void CountLinesIn(std::uint64_t& linesNotBlock) { linesNotBlock_ = &linesNotBlock; }

  // Reads what stream i has and checks it; an echo must not return more than was sent.
  // A stream that differs or ended is closed and counted.
  StreamEnd Read(std::size_t i) {
    Stream& s = streams_[i];
    const ssize_t n = recv(s.fd, buffer_.data(), buffer_.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return StreamEnd::kOpen;
    if (n <= 0) {
      run_.errors.Note("recv", n == 0 ? kClosedByPeer : errno);
      if (s.checked && !s.check.intact()) return Damaged(i);  // kept open for the witness
      ++failed_;
      Close(i);
      return StreamEnd::kFailed;
    }
    auto length = static_cast<std::uint64_t>(n);
    if (s.checked) {
      const std::uint64_t allowed = s.sent - s.check.received();
      (void)s.check.Feed(buffer_.data(), std::min(length, allowed));
      if (s.lines) s.lines->Feed(buffer_.data(), length);
      if (length > allowed) s.check.MarkDamagedAt(s.sent);
      // A server that writes a line at a time may have sent too little yet to tell lines from
      // damage: the stream is read on until the witness can.
      if (!s.check.intact() && s.lines && s.lines->Undecided()) return StreamEnd::kOpen;
      if (!s.check.intact()) {
        // What came before the first byte that differed did come, intact.
        const std::uint64_t before = s.check.received() - std::min(length, allowed);
        const std::uint64_t damageAt = s.check.firstDamage().value_or(before);
        Count(s, std::min(length, damageAt > before ? damageAt - before : 0));
        return Damaged(i);
      }
    }
    Count(s, length);
    return StreamEnd::kOpen;
  }

  // Counts `length` bytes read from stream s.
  void Count(Stream& s, std::uint64_t length) {
    s.read += length;
    const std::uint64_t early = std::min(length, s.early);
    s.early -= early;
    earlyBytes_ += early;
    bytes_ += length;
  }

  // Matches each open stream's wake-up threshold to what it brought in the last `since`
  // nanoseconds (see WakeThreshold).
  void PaceWakeUps(std::uint64_t since) {
    for (Stream& s : streams_) {
      if (s.fd < 0) continue;
      const std::size_t threshold = WakeThreshold(s.read - s.readAtPace, since, kReadSize);
      s.readAtPace = s.read;
      if (threshold == s.wakeThreshold) continue;
      const int value = static_cast<int>(threshold);
      if (setsockopt(s.fd, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0) {
        s.wakeThreshold = threshold;
      }
    }
  }

  void Close(std::size_t i) {
    (void)close(streams_[i].fd);
    streams_[i].fd = -1;
    polls_[i].fd = -1;
    --open_;
  }

  // Of the bytes read, those that had arrived before the clock started.
  [[nodiscard]] std::uint64_t EarlyBytes() const { return earlyBytes_; }

  // Ends the run: closes what is still open and returns the seconds it lasted.
  double Finish() {
    now_ = NowNs();
    // Every connection ended early, a second or more before the run was to end: the server
    // went away, and what came before is no measurement of the whole run.
    if (run_.answersStopped != nullptr) {
      *run_.answersStopped = failed_ >= run_.options.connections && stopRequests == 0 &&
                             now_ < end_ && end_ - now_ >= AnswerGap::kStoppedFor;
    }
    progress_.Finish();
    for (Stream& s : streams_) {
      if (s.fd >= 0) (void)close(s.fd);
    }
    return static_cast<double>(Elapsed()) / 1e9;
  }

 private:
  const RunContext& run_;
  std::uint64_t& bytes_;
  std::uint64_t& damaged_;
  std::optional<std::uint64_t>& firstDamage_;
  std::uint64_t& failed_;
  std::uint64_t* linesNotBlock_ = nullptr;
  std::vector<Stream> streams_;
  std::vector<pollfd> polls_;
  std::vector<std::uint8_t> buffer_;
  Progress progress_;
  std::uint64_t bytesShown_ = 0;
  std::uint64_t earlyBytes_ = 0;
  std::size_t open_ = 0;
  std::uint64_t connectNs_ = 0;
  std::uint64_t retried_ = 0;
  std::uint64_t start_ = 0;
  std::uint64_t end_ = 0;
  std::uint64_t now_ = 0;
};

}  // namespace

EchoResult RunEcho(const RunContext& run) {
  const ProbeOptions& o = run.options;
  EchoResult result;
  result.target = run.endpoint.target;
  result.connections = o.connections;

  const RepeatingPattern pattern = EchoPattern();
  StreamSession session(run, result.bytesVerified, result.mismatches, result.firstMismatch,
                        result.failed);
  session.Open(false, [&](int fd, std::size_t i) {
    const std::uint64_t phase = i * kStreamSpacing;
    return Stream{fd, 0, phase, StreamVerifier(pattern, phase)};
  });
  result.connectSeconds = session.ConnectSeconds();
  result.connectRetried = session.Retried();
  std::vector<Stream>& streams = session.streams();
  IntervalFigures<EchoResult> intervals(run.live);
  for (;;) {
    for (std::size_t i = 0; i < streams.size(); ++i) {
      const Stream& s = streams[i];
      const bool room = s.sent - s.check.received() < o.inflight;
      session.Poll(i).events = static_cast<short>(POLLIN | (room ? POLLOUT : 0));
      session.Poll(i).fd = s.fd;
    }
    if (!session.Wait(intervals.NextDue())) break;
    if (intervals.Due(session.Elapsed())) intervals.Report(session.Elapsed(), result);
    for (std::size_t i = 0; i < streams.size(); ++i) {
      Stream& s = streams[i];
      const short events = session.Poll(i).revents;
      if (s.fd < 0 || events == 0) continue;
      bool write = (events & POLLOUT) != 0;
      if ((events & (POLLIN | POLLERR | POLLHUP)) != 0) {
        const std::uint64_t before = s.check.received();
        if (session.Read(i) != StreamEnd::kOpen) continue;
        // What came back makes room in the window, and the socket can almost always take it
        // at once: writing now saves a wait per round trip, which decides the rate of one
        // connection on a fast path.
        write = write || s.check.received() != before;
      }
      if (!write) continue;
      // Write as long as the socket takes it and the connection may run ahead, a few calls
      // at a time.
      for (int calls = 0; calls < kMostSendsPerWake; ++calls) {
        const std::uint64_t ahead = s.sent - s.check.received();
        if (ahead >= o.inflight) break;
        const std::uint64_t offset = s.phase + s.sent;
        const std::size_t want =
            std::min<std::uint64_t>({o.size, o.inflight - ahead, pattern.ReadableAt(offset)});
        const ssize_t n = send(s.fd, pattern.At(offset), want, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno != EAGAIN && errno != EINTR) {
            run.errors.Note("send", errno);
            ++result.failed;
            session.Close(i);
          }
          break;
        }
        s.sent += static_cast<std::uint64_t>(n);
        result.bytesSent += static_cast<std::uint64_t>(n);
        if (static_cast<std::size_t>(n) < want) break;  // the socket is full
      }
    }
  }
  result.seconds = session.Finish();
  intervals.Finish(session.Elapsed(), result);
  return result;
}

ChargenResult RunChargen(const RunContext& run) {
  const ProbeOptions& o = run.options;
  ChargenResult result;
  result.target = run.endpoint.target;
  result.connections = o.connections;
  result.check = o.check;

  const RepeatingPattern block = ChargenBlockPattern();
  StreamSession session(run, result.bytes, result.corrupted, result.firstCorrupt, result.failed);
  session.CountLinesIn(result.linesNotBlock);
  session.Open(true, [&](int fd, std::size_t) {
    Stream stream{
        fd, UINT64_MAX, 0,
        o.check == ChargenCheck::kLines ? StreamVerifier::JoiningLines() : StreamVerifier(block, 0),
        o.check != ChargenCheck::kNone};
    if (o.check == ChargenCheck::kBlock) stream.lines.emplace();
    return stream;
  });
  result.connectSeconds = session.ConnectSeconds();
  result.connectRetried = session.Retried();
  for (std::size_t i = 0; i < session.streams().size(); ++i) {
    session.Poll(i) = pollfd{session.streams()[i].fd, POLLIN, 0};
  }
  IntervalFigures<ChargenResult> intervals(run.live);
  // The waits end at every pacing, so that a stream that slowed down is never left waiting to
  // gather more than it now brings.
  std::uint64_t pacedAt = 0;
  while (session.Wait(std::min(intervals.NextDue(), pacedAt + kPaceEvery))) {
    if (intervals.Due(session.Elapsed())) {
      result.bytesBeforeStart = session.EarlyBytes();
      intervals.Report(session.Elapsed(), result);
    }
    for (std::size_t i = 0; i < session.streams().size(); ++i) {
      if (session.streams()[i].fd >= 0 && session.Poll(i).revents != 0) (void)session.Read(i);
    }
    if (const std::uint64_t elapsed = session.Elapsed(); elapsed >= pacedAt + kPaceEvery) {
      session.PaceWakeUps(elapsed - pacedAt);
      pacedAt = elapsed;
    }
  }
  result.seconds = session.Finish();
  result.bytesBeforeStart = session.EarlyBytes();
  intervals.Finish(session.Elapsed(), result);
  return result;
}

}  // namespace orvane::probe
