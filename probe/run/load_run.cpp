// SPDX-License-Identifier: BSD-2-Clause
// The load mode: timed datagrams to the echo port at a steady rate through every phase, while
// a second thread loads the path with chargen readers or echo streams, phase by phase, as the
// chargen and echo modes do.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "probe/measure/load_recorder.h"
#include "probe/measure/schedule.h"
#include "probe/measure/udp_matcher.h"
#include "probe/report/svg_plot.h"
#include "probe/run/context.h"
#include "probe/run/datagrams.h"

namespace orvane::probe {

namespace {

// A TCP connection set-up to the echo port is timed this often, and fails after this long.
constexpr std::uint64_t kConnectEvery = kSecond / 5;
constexpr std::uint64_t kConnectTimeout = 2 * kSecond;
// The bytes of each write of the echo streams.
constexpr std::uint32_t kEchoWrite = 16384;
// While a phase's load runs, the loop looks at least this often whether it has ended.
constexpr std::uint64_t kLoadCheck = kSecond / 50;
// Timed answers read per call: a few dozen a second come, so a small batch holds them all.
constexpr std::size_t kReceiveBatch = 8;

struct PendingConnect {
  int fd;
  std::uint64_t began;  // nanoseconds since the run began
};

// The timed datagrams and the optional connect probes: sent on time, answers matched, each
// counted for its phase.
class Prober {
 public:
  Prober(const RunContext& run, int fd, LoadRecorder& recorder, const LoadResult& base)
      : run_(run),
        base_(base),
        o_(run.options),
        fd_(fd),
        recorder_(recorder),
        pattern_(EchoPattern()),
        matcher_(o_.size, pattern_),
        out_(o_.size),
        in_(kReceiveBatch, o_.size + 1),
        elsewhereFd_(OpenElsewhereSocket(fd, run.errors)),
        elsewhereIn_(o_.size + 1),
        start_(NowNs()),
        progress_(run.progress, start_),
        intervals_(run.live) {
    (void)QueueRefusals(fd, run.endpoint, run.errors);
  }
  ~Prober() {
    if (elsewhereFd_ >= 0) (void)close(elsewhereFd_);
  }
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  [[nodiscard]] std::uint64_t Now() const { return NowNs() - start_; }
  [[nodiscard]] double Seconds() const { return static_cast<double>(Now()) / 1e9; }
  [[nodiscard]] const UdpMatcher& matcher() const { return matcher_; }
  [[nodiscard]] const Elsewhere& elsewhere() const { return elsewhere_; }

  // Sends, receives and times until `until` (nanoseconds since the start) or until `done`
  // says so, or the run is stopped.
  template <typename Done>
  void Run(std::uint64_t until, Done done, bool sending) {
    while (stopRequests == 0 && !done()) {
      const std::uint64_t now = Now();
      if (now >= until) break;
      if (sending) Send(now);
      if (o_.connectProbe && sending) Connects(now);
      if (intervals_.Due(now)) {
        intervals_.Report(now, Snapshot(now));
        matcher_.ClearInterval();
      }
      if (progress_.Due(start_ + now)) {
        const auto phase = recorder_.Current();
        progress_.Show(start_ + now,
                       LoadProgress(progress_.Elapsed(start_ + now), phase ? PhaseName(*phase) : "",
                                    matcher_.tally(), lastRttMs_));
      }
      std::uint64_t wake = std::min({until, now + kLoadCheck, NextDue(), intervals_.NextDue()});
      if (!pending_.empty()) wake = std::min(wake, pending_.front().began + kConnectTimeout);
      polls_.assign(1, pollfd{fd_, POLLIN, 0});
      for (const auto& p : pending_) polls_.push_back(pollfd{p.fd, POLLOUT, 0});
      polls_.push_back(pollfd{elsewhereFd_, POLLIN, 0});  // after the connects, as Settle reads
      (void)PollUntil(polls_.data(), polls_.size(), std::min(start_ + wake, progress_.NextDue()));
      Receive();
      Settle();
    }
  }

  // Closes the connect probes still waiting; they count as failed. The last live figures
  // cover the part of an interval since the one before.
  void Finish() {
    intervals_.Finish(Now(), Snapshot(Now()));
    for (const auto& p : pending_) {
      recorder_.ConnectFailed(p.began);
      (void)close(p.fd);
    }
    pending_.clear();
    progress_.Finish();
  }

 private:
  // The run so far for live figures: the tally of every timed datagram, the phase running now,
  // and the round trips since the last interval (which do not subtract).
  LoadResult Snapshot(std::uint64_t now) const {
    LoadResult r = base_;
    r.interval = true;
    r.tally = matcher_.tally();
    r.seconds = static_cast<double>(now) / 1e9;
    LoadPhaseResult phase;
    phase.kind = recorder_.Current().value_or(LoadPhaseKind::kIdle);
    phase.rtt = matcher_.intervalRtts().Summary();
    phase.jitter = matcher_.jitter().IntervalSummary();
    r.phases.push_back(phase);
    return r;
  }

  [[nodiscard]] std::uint64_t NextDue() const { return schedule_.NextDue(); }

  // One timed datagram when its slot comes. A datagram the system would not send counts as
  // sent and lost: the path's own end refused it.
  void Send(std::uint64_t now) {
    if (schedule_.Due(now) == 0) return;
    FillDatagram(out_.data(), o_.size, matcher_.Next(now), pattern_);
    if (send(fd_, out_.data(), o_.size, 0) < 0) run_.errors.Note("send", errno);
    recorder_.Sent(matcher_.tally().sent, now);
    matcher_.RecordSent(now);
    schedule_.Sent(1, now);
  }

  void Receive() {
    const auto take = [&](const std::uint8_t* data, std::size_t length, std::uint64_t when) {
      if (matcher_.Match(data, length, when - start_) == UdpMatcher::Verdict::kAnswer) {
        recorder_.Answered(matcher_.lastAnswer());
        lastRttMs_ = static_cast<double>(matcher_.lastAnswer().rtt) / 1e6;
      }
    };
    if ((polls_[0].revents & POLLERR) != 0) {
      DrainRefusals(fd_, [&] {
        matcher_.RecordRefused();
        run_.errors.Note("recv", ECONNREFUSED);
      });
    }
    DrainDatagrams(fd_, in_, NoteRefusalsAndGoOn{run_.errors}, take);
    if (elsewhereFd_ < 0) return;
    DrainFromAnywhere(elsewhereFd_, elsewhereIn_,
                      [&](const std::uint8_t* data, std::size_t length, std::uint64_t when,
                          const sockaddr_storage& source) {
                        if (elsewhere_.answers++ == 0)
                          NoteSource(source, elsewhere_.address, elsewhere_.port);
                        take(data, length, when);
                      });
  }

  void Connects(std::uint64_t now) {
    if (now < nextConnect_) return;
    nextConnect_ = now + kConnectEvery;
    bool connected = false;
    const int fd = StartConnect(run_.endpoint, connected);
    if (fd < 0) {
      run_.errors.Note("connect", errno);
      recorder_.ConnectFailed(now);
      return;
    }
    if (connected) {
      recorder_.Connected(now, Now() - now);
      (void)close(fd);
      return;
    }
    pending_.push_back(PendingConnect{fd, now});
  }

  // Takes the connect probes that have finished or run out of time.
  void Settle() {
    const std::uint64_t now = Now();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      const PendingConnect p = pending_[i];
      const bool ready = polls_[i + 1].revents != 0;
      if (!ready && now < p.began + kConnectTimeout) {
        pending_[kept++] = p;
        continue;
      }
      const int err = ready ? ConnectError(p.fd) : ETIMEDOUT;
      if (err == 0) {
        recorder_.Connected(p.began, now - p.began);
      } else {
        run_.errors.Note("connect", err);
        recorder_.ConnectFailed(p.began);
      }
      (void)close(p.fd);
    }
    pending_.resize(kept);
  }

  const RunContext& run_;
  const LoadResult& base_;
  const ProbeOptions& o_;
  int fd_;
  LoadRecorder& recorder_;
  RepeatingPattern pattern_;
  UdpMatcher matcher_;
  std::vector<std::uint8_t> out_;
  DatagramBatch in_;  // one byte more than was sent, so that a longer answer shows
  int elsewhereFd_;   // answers from another address (OpenElsewhereSocket), or -1
  std::vector<std::uint8_t> elsewhereIn_;
  Elsewhere elsewhere_;
  std::uint64_t start_;
  Progress progress_;
  double lastRttMs_ = 0;
  // After a stall the slots missed are let go rather than sent in a burst that would measure
  // itself.
  DatagramSchedule schedule_{o_.rate, CatchUp::kLetMissedGo};
  std::uint64_t nextConnect_ = 0;
  std::vector<PendingConnect> pending_;
  std::vector<pollfd> polls_;
  IntervalFigures<LoadResult> intervals_;
};

// The load of one phase, run in a thread of its own by the chargen or echo mode's loop, with
// neither a progress line nor live figures of its own: the prober reports for the run.
PhaseLoad RunPhaseLoad(LoadPhaseKind kind, const RunContext& run, const Endpoint& chargen,
                       const Endpoint& echo, ErrorLog& errors) {
  ProbeOptions options = run.options;
  options.size = kEchoWrite;
  options.interval = 0;
  const LiveOutput off(options, nullptr);
  PhaseLoad load;
  if (kind == LoadPhaseKind::kDownload) {
    const ChargenResult r = RunChargen(RunContext{options, chargen, nullptr, errors, off});
    load = PhaseLoad{
        r.connections,  r.failed, r.bytes - std::min(r.bytesBeforeStart, r.bytes), 0, r.corrupted,
        r.firstCorrupt, r.seconds};
    load.linesNotBlock = r.linesNotBlock;
  } else {
    const EchoResult r = RunEcho(RunContext{options, echo, nullptr, errors, off});
    load = PhaseLoad{r.connections, r.failed,        r.bytesVerified, r.bytesSent,
                     r.mismatches,  r.firstMismatch, r.seconds};
  }
  return load;
}

std::string NoLoadNote(LoadPhaseKind kind, const ProbeOptions& o) {
  const bool download = kind == LoadPhaseKind::kDownload;
  return std::string(download ? "no chargen service at port " : "no TCP echo service at port ") +
         std::to_string(download ? o.chargenPort : o.port) + ": none of its " +
         std::to_string(o.connections) + " connections carried data";
}

}  // namespace

LoadResult RunLoad(const RunContext& run) {
  const ProbeOptions& o = run.options;
  LoadResult base;
  base.target = run.endpoint.target;
  base.chargenPort = o.chargenPort;
  base.connections = o.connections;
  base.phaseSeconds = o.seconds;
  base.rate = o.rate;
  base.size = o.size;
  base.check = o.check;
  base.dscp = o.dscp;
  base.loadDscp = o.loadDscp ? o.loadDscp : o.dscp;
  LoadRecorder recorder;

  const int fd = OpenUdpSocket(run.endpoint, run.errors);
  if (fd < 0) return recorder.Finish(base, UdpTally{});
  // The load's connections carry their own mark when one is given for them.
  Endpoint echo = run.endpoint;
  if (o.loadDscp) echo.dscp = *o.loadDscp;
  const Endpoint chargen = WithPort(echo, o.chargenPort);

  struct PhasePlan {
    LoadPhaseKind kind;
    bool skipped;
  };
  const PhasePlan plan[] = {{LoadPhaseKind::kIdle, false},
                            {LoadPhaseKind::kDownload, o.skipDownload},
                            {LoadPhaseKind::kUpDown, o.skipUpDown},
                            {LoadPhaseKind::kRecovery, o.skipRecovery}};
  Prober prober(run, fd, recorder, base);
  const auto length = static_cast<std::uint64_t>(o.seconds * 1e9);
  std::vector<ErrorLog> loadErrors;
  loadErrors.reserve(std::size(plan));
  for (const PhasePlan& phase : plan) {
    if (phase.skipped || stopRequests > 0) {
      recorder.Skip(phase.kind, phase.skipped ? "left out with --skip" : "the run was stopped");
      continue;
    }
    recorder.Begin(phase.kind, prober.matcher().tally().sent, prober.Seconds());
    PhaseLoad load;
    if (IsLoaded(phase.kind)) {
      std::atomic<bool> done{false};
      ErrorLog& errors = loadErrors.emplace_back();
      std::thread loader([&] {
        load = RunPhaseLoad(phase.kind, run, chargen, echo, errors);
        done = true;
      });
      prober.Run(
          UINT64_MAX, [&] { return done.load(); }, true);
      loader.join();
    } else {
      prober.Run(
          prober.Now() + length, [] { return false; }, true);
    }
    recorder.End(prober.Seconds(), load, NoLoadNote(phase.kind, o));
  }
  // Late answers still count, for at most --wait seconds after the last send.
  const auto wait = static_cast<std::uint64_t>(o.wait * 1e9);
  prober.Run(
      prober.Now() + wait, [&] { return prober.matcher().tally().Lost() == 0; }, false);
  prober.Finish();
  (void)close(fd);
  for (const ErrorLog& errors : loadErrors) run.errors.Merge(errors);

  LoadResult result = recorder.Finish(base, prober.matcher().tally());
  result.elsewhere = prober.elsewhere();
  result.seconds = prober.Seconds();
  if (run.plot != nullptr) {
    const std::string svg = RenderSvg(LoadPlot(result, recorder));
    (void)std::fwrite(svg.data(), 1, svg.size(), run.plot);
  }
  return result;
}

}  // namespace orvane::probe
