// SPDX-License-Identifier: BSD-2-Clause
// The udp mode: datagrams to the echo port, kept to a window or paced at a rate, every answer
// matched to its datagram and checked.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "probe/measure/rtt_trace.h"
#include "probe/measure/run_end.h"
#include "probe/measure/schedule.h"
#include "probe/measure/udp_matcher.h"
#include "probe/report/svg_plot.h"
#include "probe/run/context.h"
#include "probe/run/datagrams.h"

namespace orvane::probe {

namespace {

// Datagrams go out and come in through sendmmsg and recvmmsg, up to this many a call, so that
// the probe spends few system calls on each and keeps up with a fast server.
constexpr std::size_t kMostInBatch = 64;
constexpr std::size_t kBatchBytes = 256 * 1024;
// After a send failed for another reason than a full buffer, the next try waits this long.
constexpr std::uint64_t kRetryPause = kSecond / 1000;

struct SendOutcome {
  std::uint64_t sent = 0;
  bool full = false;    // the socket took no more: wait until it is writable
  bool failed = false;  // another error: pause before the next try
};

// Sends up to `want` datagrams stamped `now`.
SendOutcome SendDatagrams(int fd, DatagramBatch& out, UdpMatcher& matcher,
                          const RepeatingPattern& pattern, std::size_t size, std::uint64_t now,
                          std::uint64_t want, ErrorLog& errors, RttTrace* trace) {
  SendOutcome outcome;
  while (want > 0) {
    const auto k = static_cast<unsigned>(std::min<std::uint64_t>(want, out.count()));
    for (unsigned i = 0; i < k; ++i)
      FillDatagram(out.Buffer(i), size, matcher.Next(now, i), pattern);
    const int n = sendmmsg(fd, out.Messages(), k, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == ENOBUFS) {
        outcome.full = true;
      } else {
        errors.Note("send", errno);
        outcome.failed = true;
      }
      return outcome;
    }
    for (int i = 0; i < n; ++i) {
      if (trace != nullptr) trace->Sent(matcher.tally().sent, now);
      matcher.RecordSent(now);
    }
    outcome.sent += static_cast<unsigned>(n);
    want -= static_cast<unsigned>(n);
    if (static_cast<unsigned>(n) < k) {
      outcome.full = true;  // the rest failed; the next call will say why
      return outcome;
    }
  }
  return outcome;
}

}  // namespace

UdpResult RunUdp(const RunContext& run) {
  const ProbeOptions& o = run.options;
  UdpResult result;
  result.target = run.endpoint.target;
  result.size = o.size;
  result.window = o.rate > 0 ? 0 : o.window;
  result.rate = o.rate;

  const int fd = OpenUdpSocket(run.endpoint, run.errors);
  if (fd < 0) return result;
  // Answers from another address of the server's host: without this socket the fault would
  // look like loss. If it cannot be had, the run goes on without it.
  const int elsewhereFd = OpenElsewhereSocket(fd, run.errors);
  (void)QueueRefusals(fd, run.endpoint, run.errors);
  std::vector<std::uint8_t> elsewhereBuffer(o.size + 1);

  const RepeatingPattern pattern = EchoPattern();
  UdpMatcher matcher(o.size, pattern);
  const std::size_t batch = std::clamp<std::size_t>(kBatchBytes / o.size, 1, kMostInBatch);
  DatagramBatch out(batch, o.size);
  // One byte more than was sent, so that a longer answer shows.
  DatagramBatch in(batch, o.size + 1);
  // Every datagram's round trip, kept only for a picture.
  RttTrace traceKept;
  RttTrace* trace = run.plot != nullptr ? &traceKept : nullptr;

  // Paced at a rate: after a stall, catch up a few batches at a time.
  std::optional<DatagramSchedule> schedule;
  if (o.rate > 0) schedule.emplace(o.rate, CatchUp::kSendMissed, 4 * batch);

  const std::uint64_t start = NowNs();
  Progress progress(run.progress, start);
  std::uint64_t answeredBefore = 0;
  // Times from here on are nanoseconds since the start, as in the datagrams' stamps.
  const std::uint64_t runEnd = EndOfRun(0, o.seconds);
  const auto waitNs = static_cast<std::uint64_t>(o.wait * 1e9);
  bool sending = true;
  std::uint64_t sendEnd = 0;
  std::uint64_t lastAnswer = 0;
  AnswerGap gap;
  bool saidWaiting = false;
  IntervalFigures<UdpResult> intervals(run.live);
  // The whole run's figures so far, with the round trips and delay variation of the current
  // interval alone.
  const auto figures = [&] {
    result.tally = matcher.tally();
    result.rtt = matcher.intervalRtts().Summary();
    result.jitter = matcher.jitter().IntervalSummary();
    return result;
  };

  for (;;) {
    const std::uint64_t now = NowNs() - start;
    const UdpTally& tally = matcher.tally();
    if (sending && (now >= runEnd || (o.count > 0 && tally.sent >= o.count) || stopRequests > 0)) {
      sending = false;
      sendEnd = now;
    }
    if (!sending && (tally.Lost() == 0 || now >= sendEnd + waitNs || stopRequests > 1)) break;
    // Stopped by a request, the run still waits for the answers on their way; it says so, as
    // the wait can be long, and how to cut it short.
    if (!sending && stopRequests > 0 && !saidWaiting && waitNs > 0) {
      std::fprintf(stderr, "Waiting up to %.3f s for late answers; stop again to end now.\n",
                   static_cast<double>(sendEnd + waitNs - now) / 1e9);
      saidWaiting = true;
    }

    const std::uint64_t giveUpAfter = matcher.GiveUpAfter();
    if (now > giveUpAfter) matcher.GiveUpBefore(now - giveUpAfter);

    std::uint64_t wake = sendEnd + waitNs;
    bool full = false;
    if (sending) {
      std::uint64_t want = 0;
      if (schedule) {
        want = schedule->Due(now);
      } else {
        want = o.window > matcher.inFlight() ? o.window - matcher.inFlight() : 0;
      }
      if (o.count > 0) want = std::min(want, o.count - tally.sent);
      const SendOutcome outcome =
          SendDatagrams(fd, out, matcher, pattern, o.size, now, want, run.errors, trace);
      full = outcome.full;
      if (outcome.sent > 0) gap.Sent(outcome.sent, now);
      if (schedule) {
        schedule->Sent(outcome.sent, now);
        wake = schedule->NextDue();
      } else if (const auto oldest = matcher.OldestInFlight()) {
        wake = *oldest + giveUpAfter;
      } else {
        wake = runEnd;
      }
      wake = std::min(wake, runEnd);
      if (outcome.failed) wake = std::min(wake, now + kRetryPause);
    }

    if (progress.Due(start + now)) {
      const double perSecond =
          static_cast<double>(tally.answered - answeredBefore) / progress.SinceLast(start + now);
      answeredBefore = tally.answered;
      progress.Show(start + now, UdpProgress(progress.Elapsed(start + now), perSecond, tally));
    }
    if (intervals.Due(now)) {
      intervals.Report(now, figures());
      matcher.ClearInterval();
    }
    pollfd p[2] = {{fd, static_cast<short>(POLLIN | (full ? POLLOUT : 0)), 0},
                   {elsewhereFd, POLLIN, 0}};
    (void)PollUntil(
        p, 2, std::min({After(start, std::min(wake, intervals.NextDue())), progress.NextDue()}));

    const auto take = [&](const std::uint8_t* data, std::size_t length, std::uint64_t when) {
      const std::uint64_t at = when - start;
      if (matcher.Match(data, length, at) == UdpMatcher::Verdict::kAnswer) {
        lastAnswer = at;
        gap.Answered();
        if (trace != nullptr)
          trace->Answered(matcher.lastAnswer().sequence, matcher.lastAnswer().rtt);
      }
    };
    // Counted apart from the lost, and named as the failed call the JSON and standard error give.
    if ((p[0].revents & POLLERR) != 0) {
      DrainRefusals(fd, [&] {
        matcher.RecordRefused();
        run.errors.Note("recv", ECONNREFUSED);
      });
    }
    DrainDatagrams(fd, in, NoteRefusalsAndGoOn{run.errors}, take);
    if (elsewhereFd >= 0) {
      DrainFromAnywhere(elsewhereFd, elsewhereBuffer,
                        [&](const std::uint8_t* data, std::size_t length, std::uint64_t when,
                            const sockaddr_storage& source) {
                          if (result.elsewhere.answers++ == 0)
                            NoteSource(source, result.elsewhere.address, result.elsewhere.port);
                          take(data, length, when);
                        });
    }
  }
  progress.Finish();
  (void)close(fd);
  if (elsewhereFd >= 0) (void)close(elsewhereFd);
  intervals.Finish(NowNs() - start, figures());

  result.seconds = static_cast<double>(std::max(sendEnd, lastAnswer)) / 1e9;
  if (run.answersStopped != nullptr) *run.answersStopped = gap.Stopped(sendEnd);
  result.tally = matcher.tally();
  result.rtt = matcher.rtts().Summary();
  result.jitter = matcher.jitter().Summary();
  if (trace != nullptr) {
    const std::string svg = RenderSvg(UdpPlot(result, *trace));
    (void)std::fwrite(svg.data(), 1, svg.size(), run.plot);
  }
  return result;
}

}  // namespace orvane::probe
