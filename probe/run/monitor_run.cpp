// SPDX-License-Identifier: BSD-2-Clause
// The monitor's loop: every stream of every target in one thread, driven by one epoll set and
// one queue of timers; name resolution in a thread of its own, so that a slow resolver never holds
// up a send; the metrics served by prometheus-cpp's exposer from a snapshot the loop publishes.

#include "probe/run/monitor_run.h"

#include <CivetServer.h>
#include <arpa/inet.h>
#include <civetweb.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <queue>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "probe/cli/monitor_config.h"
#include "probe/cli/options.h"
#include "probe/measure/monitor_ledger.h"
#include "probe/measure/pattern.h"
#include "probe/report/monitor_metrics.h"
#include "probe/run/clock.h"
#include "probe/run/datagrams.h"
#include "probe/run/sockets.h"
#include "probe/run/stop.h"

namespace orvane::probe {
namespace {

constexpr double kNs = 1e-9;
// The longest an answer waits in its socket before the loop reads it (nanoseconds): the
// moment a scrape sees it answered rather than in flight, not its round trip.
constexpr std::uint64_t kAnswersLook = 20'000'000;
// How early a send may go out to share a wake-up with one that is due (nanoseconds): a fifth
// of a millisecond against periods of a second and more, so that the spread of the streams
// over their periods stays, and a thousand streams need a fifth fewer wake-ups.
constexpr std::uint64_t kEarly = 200'000;

std::uint64_t SecondsToNs(double seconds) {
  return static_cast<std::uint64_t>(seconds * 1e9);
}

// ---------------------------------------------------------------------------------------------
// Addresses

// The address of a literal, or of a name as the resolver gives it, at `port`; the getaddrinfo
// status otherwise.
std::optional<Endpoint> Lookup(const std::string& host, int family, std::uint16_t port,
                               bool numericOnly, int& status) {
  addrinfo hints{};
  hints.ai_family = family == 6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = numericOnly ? AI_NUMERICHOST : 0;
  addrinfo* found = nullptr;
  status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0 || found == nullptr) {
    if (found != nullptr) freeaddrinfo(found);
    if (status == 0) status = EAI_NONAME;
    return std::nullopt;
  }
  Endpoint endpoint;
  endpoint.family = found->ai_family;
  endpoint.length = found->ai_addrlen;
  std::memcpy(&endpoint.address, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  return WithPort(endpoint, port);
}

bool SameAddress(const Endpoint& a, const Endpoint& b) {
  return a.length == b.length && std::memcmp(&a.address, &b.address, a.length) == 0;
}

// Resolves host names away from the loop, one at a time, in the order asked.
class Resolver {
 public:
  struct Request {
    std::uint64_t stream;
    std::string host;
    int family;
    std::uint16_t port;
  };
  struct Answer {
    std::uint64_t stream;
    std::optional<Endpoint> endpoint;
    int status;
  };

  explicit Resolver(int wakeFd) : wakeFd_(wakeFd), thread_([this] { Work(); }) {}
  ~Resolver() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }
  void Ask(Request request) {
    {
      const std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    ready_.notify_one();
  }
  std::deque<Answer> TakeAnswers() {
    const std::lock_guard lock(mutex_);
    return std::exchange(answers_, {});
  }

 private:
  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return stopping_ || !requests_.empty(); });
      if (stopping_) return;
      Request request = std::move(requests_.front());
      requests_.pop_front();
      lock.unlock();
      int status = 0;
      auto endpoint = Lookup(request.host, request.family, request.port, false, status);
      lock.lock();
      answers_.push_back({request.stream, std::move(endpoint), status});
      const std::uint64_t one = 1;
      (void)!write(wakeFd_, &one, sizeof one);
    }
  }

  int wakeFd_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Request> requests_;
  std::deque<Answer> answers_;
  bool stopping_ = false;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// What the scrapes see

// An HTTP thread asks the loop for something and waits for its answer: /-/reload (the file
// read again) and every scrape (the answers that came so far shown).
struct ReloadDesk {
  std::mutex mutex;
  std::condition_variable done;
  int fd = -1;
  std::uint64_t asked = 0;
  std::uint64_t answered = 0;
  bool ok = false;
  std::string error;
};
ReloadDesk* reloadDesk = nullptr;

// The registry behind a lock: the loop changes the series only while it holds it, so that
// every scrape sees each stream at one moment (sent = answered + lost + in flight).
class GuardedRegistry : public prometheus::Collectable {
 public:
  GuardedRegistry(MonitorMetrics& metrics, ReloadDesk& desk) : metrics_(metrics), desk_(desk) {}
  std::vector<prometheus::MetricFamily> Collect() const override {
    {
      // Answers wait in their sockets for the loop's next wake-up; the loop takes them and
      // shows them before the scrape, so that none that came already reads as in flight.
      std::unique_lock wait(desk_.mutex);
      const std::uint64_t ticket = ++desk_.asked;
      const std::uint64_t one = 1;
      (void)!write(desk_.fd, &one, sizeof one);
      desk_.done.wait_for(wait, std::chrono::milliseconds(100),
                          [&] { return desk_.answered >= ticket; });
    }
    const std::lock_guard lock(mutex);
    const auto start = std::chrono::steady_clock::now();
    auto families = metrics_.registry()->Collect();
    metrics_.scrapeDuration().Set(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return families;
  }
  mutable std::mutex mutex;

 private:
  MonitorMetrics& metrics_;
  ReloadDesk& desk_;
};

int Reply(mg_connection* connection, int status, const char* reason, const std::string& body) {
  mg_printf(connection,
            "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: %zu\r\nConnection: close\r\n\r\n%s",
            status, reason, body.size(), body.c_str());
  return status;
}

// The two paths besides /metrics, answered before the exposer sees them.
int OnRequest(mg_connection* connection) {
  const mg_request_info* request = mg_get_request_info(connection);
  const std::string_view uri = request->local_uri != nullptr ? request->local_uri : "";
  const std::string_view method = request->request_method;
  if (uri == "/-/healthy") return Reply(connection, 200, "OK", "Orvane monitor is healthy.\n");
  if (uri != "/-/reload") return 0;
  if (method != "POST" && method != "PUT") {
    return Reply(connection, 405, "Method Not Allowed", "Only POST or PUT requests allowed.\n");
  }
  ReloadDesk& desk = *reloadDesk;
  std::unique_lock lock(desk.mutex);
  const std::uint64_t ticket = ++desk.asked;
  const std::uint64_t one = 1;
  (void)!write(desk.fd, &one, sizeof one);
  if (!desk.done.wait_for(lock, std::chrono::seconds(30),
                          [&] { return desk.answered >= ticket; })) {
    return Reply(connection, 503, "Service Unavailable", "The reload did not finish in time.\n");
  }
  if (desk.ok) return Reply(connection, 200, "OK", "");
  return Reply(connection, 500, "Internal Server Error", desk.error + "\n");
}

// ---------------------------------------------------------------------------------------------
// Streams

enum class Source : std::uint64_t { kSignal = 1, kResolved, kReload, kScrape, kUdp, kTcp };
constexpr int kSourceShift = 56;

std::uint64_t Tag(Source source, std::uint64_t id = 0) {
  return (static_cast<std::uint64_t>(source) << kSourceShift) | id;
}

struct Stream {
  std::uint64_t id = 0;
  StreamPlan plan;
  std::string host;
  std::uint16_t port = 7;
  double resolveEvery = 300;
  bool literal = false;
  std::optional<Endpoint> endpoint;
  bool unresolvedNoted = false;
  // The schedule: sends (udp) or checks (tcp) at start + k * period.
  std::uint64_t start = 0;
  std::uint64_t period = 0;
  std::uint64_t schedule = 0;  // a reload that changes the period starts a new schedule
  // udp
  int fd = -1;
  std::unique_ptr<StreamLedger> ledger;
  MonitorMetrics::Udp udp{};
  bool lastSendWent = true;
  // What the loop saw and the series do not show yet.
  bool dirty = false;
  std::vector<double> rtts;
  std::vector<double> ipdvs;
  std::array<std::uint32_t, kSendFaultNames.size()> faults{};
  // tcp
  MonitorMetrics::Tcp tcp{};
  int tcpFd = -1;
  std::uint64_t checkStart = 0;
  std::uint64_t checkNumber = 0;
  bool connected = false;
  std::size_t written = 0;
  std::size_t read = 0;
};

enum class TimerKind { kSend, kTcpTimeout, kResolve };
struct Timer {
  std::uint64_t due;
  std::uint64_t stream;
  TimerKind kind;
  std::uint64_t number;  // the check a timeout is for
  bool operator>(const Timer& other) const { return due > other.due; }
};

class Monitor {
 public:
  Monitor(const MonitorCommand& command, MonitorMetrics& metrics, GuardedRegistry& guarded,
          int epoll, int answersEpoll, int resolvedFd)
      : command_(command),
        metrics_(metrics),
        guarded_(guarded),
        epoll_(epoll),
        answersEpoll_(answersEpoll),
        resolvedFd_(resolvedFd),
        resolver_(resolvedFd),
        buffer_(65536),
        pattern_(EchoPattern()) {}
  ~Monitor() {
    for (auto& [id, stream] : streams_) Close(*stream);
  }

  // Runs the streams of `config`, keeping the series and counts of those it already runs.
  void Apply(const MonitorConfig& config);
  // Until a stop signal.
  void Run(int signalFd, int reloadFd, ReloadDesk& scrapeDesk);
  // Reads the configuration file again; empty on success, the fault otherwise.
  std::optional<std::string> Reload();

 private:
  void Add(const StreamPlan& plan, const TargetConfig& target);
  void Close(Stream& stream);
  void Arm(std::uint64_t due, std::uint64_t stream, TimerKind kind, std::uint64_t number = 0);
  void Fire(const Timer& timer, std::uint64_t now);
  void Resolved(std::uint64_t now);
  void UseEndpoint(Stream& stream, const Endpoint& endpoint);
  void SendDatagram(Stream& stream, std::uint64_t now);
  // Reads what came for the stream; `offset` turns the system's arrival stamps into NowNs time.
  void Receive(Stream& stream, std::int64_t offset);
  // Takes every answer that came since the last wake-up.
  void TakeAnswers();
  // Counts the system's reports of datagrams that did not arrive.
  void ReadErrors(Stream& stream);
  void StartCheck(Stream& stream, std::uint64_t now);
  void CheckEvent(Stream& stream, std::uint32_t events);
  void EndCheck(Stream& stream, std::optional<TcpFault> fault);
  // False if a scrape held the lock and nothing was shown.
  bool Publish(bool wait);
  // A scrape waits: shows everything and lets it go on.
  void ScrapeAsked(ReloadDesk& desk);
  // The stream has something to show; it is queued once until shown.
  void MarkDirty(Stream& s) {
    if (s.dirty) return;
    s.dirty = true;
    dirty_.push_back(&s);
  }
  Stream* Find(std::uint64_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  const MonitorCommand& command_;
  MonitorMetrics& metrics_;
  GuardedRegistry& guarded_;
  int epoll_;
  // The UDP sockets: looked at on every wake-up, never a cause of one (see Run).
  int answersEpoll_;
  int resolvedFd_;
  Resolver resolver_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Stream>> streams_;
  std::unordered_map<std::string, std::uint64_t> byKey_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::uint64_t nextId_ = 1;
  std::vector<std::uint8_t> buffer_;
  std::vector<double> lags_;
  std::vector<Stream*> dirty_;
  RepeatingPattern pattern_;
};

void Monitor::Arm(std::uint64_t due, std::uint64_t stream, TimerKind kind, std::uint64_t number) {
  timers_.push({due, stream, kind, number});
}

void Monitor::Add(const StreamPlan& plan, const TargetConfig& target) {
  auto owned = std::make_unique<Stream>();
  Stream& s = *owned;
  s.id = nextId_++;
  s.plan = plan;
  s.host = target.address;
  s.port = target.port;
  s.resolveEvery = target.resolveEvery;
  const bool udp = plan.stream.protocol == StreamProtocol::kUdp;
  s.period = SecondsToNs(udp ? 1 / plan.stream.rate : plan.stream.interval);
  // Each stream's id, counted up over the monitor's life, places its first send.
  s.start = NowNs() + SpreadPhase(s.id, s.period);
  {
    const std::lock_guard lock(guarded_.mutex);
    if (udp) {
      s.ledger =
          std::make_unique<StreamLedger>(plan.stream.size, SecondsToNs(plan.stream.deadline));
      s.udp = metrics_.AddUdp(plan.labels);
    } else {
      s.tcp = metrics_.AddTcp(plan.labels);
    }
  }
  int status = 0;
  if (auto endpoint = Lookup(s.host, plan.family, s.port, true, status)) {
    s.literal = true;
    UseEndpoint(s, *endpoint);
  } else {
    resolver_.Ask({s.id, s.host, plan.family, s.port});
  }
  Arm(s.start, s.id, TimerKind::kSend, s.schedule);
  byKey_[plan.key] = s.id;
  streams_.emplace(s.id, std::move(owned));
}

void Monitor::Close(Stream& s) {
  if (s.fd >= 0) (void)close(s.fd);
  if (s.tcpFd >= 0) (void)close(s.tcpFd);
  s.fd = s.tcpFd = -1;
}

void Monitor::Apply(const MonitorConfig& config) {
  const auto plans = PlanStreams(config);
  std::unordered_map<std::string, const StreamPlan*> wanted;
  for (const auto& plan : plans) wanted[plan.key] = &plan;
  // Streams the configuration no longer has go, with their series.
  for (auto it = streams_.begin(); it != streams_.end();) {
    Stream& s = *it->second;
    if (wanted.count(s.plan.key) != 0) {
      ++it;
      continue;
    }
    Close(s);
    {
      const std::lock_guard lock(guarded_.mutex);
      if (s.ledger) {
        metrics_.Remove(s.udp);
      } else {
        metrics_.Remove(s.tcp);
      }
    }
    std::erase(dirty_, &s);
    byKey_.erase(s.plan.key);
    it = streams_.erase(it);
  }
  for (const auto& plan : plans) {
    const TargetConfig& target = config.targets[plan.target];
    const auto known = byKey_.find(plan.key);
    if (known == byKey_.end()) {
      Add(plan, target);
      continue;
    }
    // A stream that stays keeps its counts; its rate, deadline and timings may change.
    Stream& s = *streams_.at(known->second);
    const bool udp = plan.stream.protocol == StreamProtocol::kUdp;
    const std::uint64_t period = SecondsToNs(udp ? 1 / plan.stream.rate : plan.stream.interval);
    if (period != s.period) {
      s.period = period;
      s.start = NowNs() + SpreadPhase(s.id, period);
      Arm(s.start, s.id, TimerKind::kSend, ++s.schedule);
    }
    s.plan = plan;
    s.resolveEvery = target.resolveEvery;
    if (s.ledger) s.ledger->SetDeadline(SecondsToNs(plan.stream.deadline));
  }
  const std::lock_guard lock(guarded_.mutex);
  metrics_.streams().Set(static_cast<double>(streams_.size()));
}

void Monitor::UseEndpoint(Stream& s, const Endpoint& found) {
  Endpoint endpoint = found;
  endpoint.dscp = s.plan.stream.dscp;
  if (s.endpoint && SameAddress(*s.endpoint, endpoint)) return;
  char text[INET6_ADDRSTRLEN] = "";
  const void* raw = endpoint.family == AF_INET6
                        ? static_cast<const void*>(
                              &reinterpret_cast<const sockaddr_in6*>(&endpoint.address)->sin6_addr)
                        : static_cast<const void*>(
                              &reinterpret_cast<const sockaddr_in*>(&endpoint.address)->sin_addr);
  (void)inet_ntop(endpoint.family, raw, text, sizeof text);
  endpoint.target = Target{s.host, text, s.port};
  if (!s.literal) {
    std::printf("monitor: %s (%s) is at %s\n", s.plan.labels[0].second.c_str(), s.host.c_str(),
                text);
    std::fflush(stdout);
  }
  s.endpoint = endpoint;
  s.unresolvedNoted = false;
  if (!s.ledger || s.fd >= 0) return;
  // Not connected: a host with many addresses may answer from another one than was asked
  // (orvane answers all of 127.0.0.0/8 from 127.0.0.1), and the answer still counts, checked
  // byte for byte like any other. The system's error reports (port unreachable, no route)
  // come through the error queue instead.
  s.fd = socket(endpoint.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  const bool v6 = endpoint.family == AF_INET6;
  // Each answer carries the time it arrived, so that its round trip does not depend on when
  // the loop comes to read it.
  if (s.fd < 0 || !MarkDscp(s.fd, endpoint) ||
      setsockopt(s.fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_RECVERR : IP_RECVERR, &on,
                 sizeof on) != 0 ||
      setsockopt(s.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    std::fprintf(stderr, "monitor: %s: cannot open a socket: %s\n", s.host.c_str(),
                 std::strerror(errno));
    if (s.fd >= 0) (void)close(s.fd);
    s.fd = -1;
    return;
  }
  epoll_event event{EPOLLIN, {.u64 = Tag(Source::kUdp, s.id)}};
  (void)epoll_ctl(answersEpoll_, EPOLL_CTL_ADD, s.fd, &event);
}

void Monitor::Resolved(std::uint64_t now) {
  for (auto& answer : resolver_.TakeAnswers()) {
    Stream* s = Find(answer.stream);
    if (s == nullptr) continue;
    if (answer.endpoint) {
      UseEndpoint(*s, *answer.endpoint);
      Arm(now + SecondsToNs(s->resolveEvery), s->id, TimerKind::kResolve);
      continue;
    }
    // The last address found stays in use; without one, every send counts as unresolved.
    if (!s->unresolvedNoted) {
      std::fprintf(stderr, "monitor: %s: %s\n", s->host.c_str(), gai_strerror(answer.status));
      s->unresolvedNoted = true;
    }
    Arm(now + SecondsToNs(std::min(s->resolveEvery, 10.0)), s->id, TimerKind::kResolve);
  }
}

void Monitor::SendDatagram(Stream& s, std::uint64_t now) {
  s.ledger->Settle(now);
  MarkDirty(s);
  std::optional<SendFault> fault;
  if (!s.endpoint) {
    fault = SendFault::kUnresolved;
  } else if (s.fd >= 0) {
    const std::size_t size = s.ledger->size();
    s.ledger->Fill(buffer_.data(), now);
    const auto* to = reinterpret_cast<const sockaddr*>(&s.endpoint->address);
    ssize_t n = 0;
    // A refusal still pending from an earlier datagram ends the call; it is counted from the
    // error queue, and this datagram goes out with the next try.
    for (int tries = 0; tries < 2; ++tries) {
      n = sendto(s.fd, buffer_.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT, to, s.endpoint->length);
      if (n >= 0 || errno != ECONNREFUSED) break;
    }
    if (n == static_cast<ssize_t>(size)) {
      s.ledger->Sent(now);
    } else {
      fault = SendFaultOf(n < 0 ? errno : EMSGSIZE);
    }
  } else {
    fault = SendFault::kOther;
  }
  s.lastSendWent = !fault;
  if (fault) ++s.faults[static_cast<std::size_t>(*fault)];
}

void Monitor::Receive(Stream& s, std::int64_t offset) {
  for (int i = 0; i < 1024; ++i) {
    iovec data{buffer_.data(), buffer_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(s.fd, &message, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      continue;  // an error reported by the system, counted from the error queue below
    }
    const std::uint64_t now = NowNs();
    std::uint64_t arrived = now;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      const std::int64_t at =
          static_cast<std::int64_t>(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec + offset;
      // Never later than now: a step of the wall clock between the two readings cannot put an
      // answer in the future.
      if (at > 0 && static_cast<std::uint64_t>(at) < now) arrived = static_cast<std::uint64_t>(at);
    }
    const auto length = std::min(static_cast<std::size_t>(n), buffer_.size());
    const auto outcome = s.ledger->Take(buffer_.data(), length, arrived);
    MarkDirty(s);
    if (outcome.kind == StreamLedger::Kind::kAnswered) {
      s.rtts.push_back(static_cast<double>(outcome.rtt) * kNs);
      for (std::size_t p = 0; p < outcome.ipdvCount; ++p) {
        s.ipdvs.push_back(static_cast<double>(outcome.ipdv[p]) * kNs);
      }
    }
  }
}

void Monitor::TakeAnswers() {
  // The system stamps arrivals by the wall clock; the ledger counts in NowNs time.
  timespec wall{};
  (void)clock_gettime(CLOCK_REALTIME, &wall);
  const std::int64_t offset =
      static_cast<std::int64_t>(NowNs()) -
      (static_cast<std::int64_t>(wall.tv_sec) * 1'000'000'000 + wall.tv_nsec);
  epoll_event events[256];
  for (int round = 0; round < 64; ++round) {
    const int n = epoll_wait(answersEpoll_, events, 256, 0);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = events[i].data.u64 & ((std::uint64_t{1} << kSourceShift) - 1);
      if (Stream* s = Find(id); s != nullptr && s->ledger && s->fd >= 0) {
        if ((events[i].events & EPOLLERR) != 0) ReadErrors(*s);
        Receive(*s, offset);
      }
    }
    if (n < 256) return;
  }
}

void Monitor::ReadErrors(Stream& s) {
  std::uint8_t quoted[64];
  ReadErrorQueue(s.fd, quoted, sizeof quoted, [&](const sock_extended_err& e, std::size_t) {
    ++s.faults[static_cast<std::size_t>(SendFaultOf(static_cast<int>(e.ee_errno)))];
    MarkDirty(s);
  });
}

void Monitor::EndCheck(Stream& s, std::optional<TcpFault> fault) {
  if (s.tcpFd >= 0) (void)close(s.tcpFd);
  s.tcpFd = -1;
  ++s.checkNumber;
  const std::lock_guard lock(guarded_.mutex);
  if (fault) s.tcp.faults[static_cast<std::size_t>(*fault)]->Increment();
  s.tcp.success->Set(fault ? 0 : 1);
}

void Monitor::StartCheck(Stream& s, std::uint64_t now) {
  if (s.tcpFd >= 0) return;  // the last check is still going; its timeout ends it
  {
    const std::lock_guard lock(guarded_.mutex);
    s.tcp.checks->Increment();
  }
  if (!s.endpoint) {
    EndCheck(s, TcpFault::kUnresolved);
    return;
  }
  bool connected = false;
  s.tcpFd = StartConnect(*s.endpoint, connected);
  if (s.tcpFd < 0) {
    EndCheck(s, TcpFaultOf(errno));
    return;
  }
  s.checkStart = now;
  s.connected = false;
  s.written = s.read = 0;
  epoll_event event{EPOLLOUT | EPOLLIN, {.u64 = Tag(Source::kTcp, s.id)}};
  (void)epoll_ctl(epoll_, EPOLL_CTL_ADD, s.tcpFd, &event);
  Arm(now + SecondsToNs(s.plan.stream.timeout), s.id, TimerKind::kTcpTimeout, s.checkNumber);
}

void Monitor::CheckEvent(Stream& s, std::uint32_t events) {
  if (s.tcpFd < 0) return;
  const std::size_t size = s.plan.stream.size;
  if (!s.connected) {
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
    if (const int err = ConnectError(s.tcpFd); err != 0) {
      EndCheck(s, TcpFaultOf(err));
      return;
    }
    s.connected = true;
    const std::lock_guard lock(guarded_.mutex);
    s.tcp.connect->Observe(static_cast<double>(NowNs() - s.checkStart) * kNs);
  }
  while (s.written < size) {
    const ssize_t n =
        send(s.tcpFd, pattern_.At(s.written), size - s.written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN) break;
      EndCheck(s, TcpFaultOf(errno));
      return;
    }
    s.written += static_cast<std::size_t>(n);
  }
  if (s.written == size) {
    epoll_event event{EPOLLIN, {.u64 = Tag(Source::kTcp, s.id)}};
    (void)epoll_ctl(epoll_, EPOLL_CTL_MOD, s.tcpFd, &event);
  }
  while (s.read < size) {
    const ssize_t n = recv(s.tcpFd, buffer_.data(), size - s.read, MSG_DONTWAIT);
    if (n == 0) {
      EndCheck(s, TcpFault::kClosed);
      return;
    }
    if (n < 0) {
      if (errno == EAGAIN) return;
      EndCheck(s, TcpFaultOf(errno));
      return;
    }
    if (std::memcmp(buffer_.data(), pattern_.At(s.read), static_cast<std::size_t>(n)) != 0) {
      EndCheck(s, TcpFault::kMismatch);
      return;
    }
    s.read += static_cast<std::size_t>(n);
  }
  EndCheck(s, std::nullopt);
}

void Monitor::Fire(const Timer& timer, std::uint64_t now) {
  Stream* s = Find(timer.stream);
  if (s == nullptr) return;
  switch (timer.kind) {
    case TimerKind::kSend:
      // Only the live schedule's timer: a reload that changed the period started a new one.
      if (timer.number != s->schedule) return;
      // A send taken early with others (see Run) is not behind its schedule.
      lags_.push_back(now > timer.due ? static_cast<double>(now - timer.due) * kNs : 0.0);
      if (s->ledger) {
        SendDatagram(*s, now);
      } else {
        StartCheck(*s, now);
      }
      Arm(NextSlot(s->start, s->period, std::max(now, timer.due)), s->id, TimerKind::kSend,
          s->schedule);
      break;
    case TimerKind::kTcpTimeout:
      if (s->tcpFd >= 0 && s->checkNumber == timer.number) EndCheck(*s, TcpFault::kTimeout);
      break;
    case TimerKind::kResolve:
      if (!s->literal) resolver_.Ask({s->id, s->host, s->plan.family, s->port});
      break;
  }
}

// Shows what the loop saw since the last time. Without `wait`, a scrape that is collecting
// just now is not waited for: the loop goes on and shows it all next time.
bool Monitor::Publish(bool wait) {
  if (dirty_.empty() && lags_.empty()) return true;  // nothing to show: the lock is not taken
  std::unique_lock lock(guarded_.mutex, std::defer_lock);
  if (wait) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return false;
  }
  for (Stream* s : dirty_) {
    MonitorMetrics::Show(s->udp, s->ledger->Counts(), s->ledger->Jitter() * kNs,
                         s->ledger->lastSettledAnswered() && s->lastSendWent);
    for (const double rtt : s->rtts) s->udp.rtt->Observe(rtt);
    for (const double ipdv : s->ipdvs) s->udp.ipdv->Observe(ipdv);
    for (std::size_t i = 0; i < s->faults.size(); ++i) {
      if (s->faults[i] > 0) s->udp.faults[i]->Increment(s->faults[i]);
    }
    s->rtts.clear();
    s->ipdvs.clear();
    s->faults = {};
    s->dirty = false;
  }
  dirty_.clear();
  for (const double lag : lags_) metrics_.sendLag().Observe(lag);
  lags_.clear();
  return true;
}

std::optional<std::string> Monitor::Reload() {
  std::ifstream in(command_.configFile);
  std::stringstream text;
  text << in.rdbuf();
  std::optional<std::string> fault;
  if (!in) {
    fault = command_.configFile + ": " + std::strerror(errno);
  } else {
    auto read = ReadMonitorConfig(text.str(), command_.configFile);
    if (const auto* error = std::get_if<ConfigError>(&read)) {
      fault = error->Text();
    } else {
      Publish(true);
      Apply(std::get<MonitorConfig>(read));
    }
  }
  const std::lock_guard lock(guarded_.mutex);
  metrics_.reloadSuccessful().Set(fault ? 0 : 1);
  if (!fault) metrics_.reloadTime().Set(static_cast<double>(std::time(nullptr)));
  if (fault) {
    std::fprintf(stderr, "monitor: configuration not reloaded: %s\n", fault->c_str());
  } else {
    std::printf("monitor: configuration reloaded: %zu streams\n", streams_.size());
    std::fflush(stdout);
  }
  return fault;
}

void Monitor::ScrapeAsked(ReloadDesk& desk) {
  std::uint64_t count = 0;
  (void)!::read(desk.fd, &count, sizeof count);
  std::uint64_t ticket = 0;
  {
    const std::lock_guard lock(desk.mutex);
    ticket = desk.asked;
  }
  Publish(true);
  const std::lock_guard lock(desk.mutex);
  desk.answered = ticket;
  desk.done.notify_all();
}

void Monitor::Run(int signalFd, int reloadFd, ReloadDesk& scrapeDesk) {
  // Woken to the microsecond, not within the default 50 microseconds of slack, so that the
  // send lag measures the loop and not the kernel's grouping of wake-ups.
  (void)prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  epoll_event events[64];
  // When to try again to show what a scrape kept the loop from showing.
  std::uint64_t retry = UINT64_MAX;
  for (;;) {
    // The wait ends at the next due time to the nanosecond (epoll_wait's milliseconds would
    // make every send up to a millisecond late). Answers do not end it: their arrival is
    // stamped by the system, so they wait for the next send's wake-up, which halves the
    // wake-ups of a busy monitor; with few streams, kAnswersLook bounds how long they wait.
    const std::uint64_t before = NowNs();
    const std::uint64_t next =
        std::min({retry, timers_.empty() ? UINT64_MAX : timers_.top().due, before + kAnswersLook});
    const std::uint64_t left = next > before ? next - before : 0;
    const timespec timeout{static_cast<time_t>(left / kSecond), static_cast<long>(left % kSecond)};
    const int n = epoll_pwait2(epoll_, events, 64, &timeout, nullptr);
    bool reload = false;
    bool resolved = false;
    bool scrape = false;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      const std::uint64_t id = tag & ((std::uint64_t{1} << kSourceShift) - 1);
      switch (static_cast<Source>(tag >> kSourceShift)) {
        case Source::kSignal: {
          signalfd_siginfo info{};
          while (read(signalFd, &info, sizeof info) == sizeof info) {
            if (info.ssi_signo == SIGHUP) {
              reload = true;
            } else {
              return;
            }
          }
          break;
        }
        case Source::kResolved: {
          std::uint64_t count = 0;
          (void)!::read(resolvedFd_, &count, sizeof count);
          resolved = true;
          break;
        }
        case Source::kReload:
          reload = true;
          break;
        case Source::kScrape:
          scrape = true;
          break;
        case Source::kUdp:
          break;  // read by TakeAnswers below
        case Source::kTcp:
          if (Stream* s = Find(id)) CheckEvent(*s, events[i].events);
          break;
      }
    }
    // Answers first: what came before a stream's send is settled before that send settles it.
    TakeAnswers();
    if (resolved) Resolved(NowNs());
    // Sends due within kEarly of now go out on this wake-up rather than on one of their own.
    while (!timers_.empty() && timers_.top().due <= NowNs() + kEarly) {
      const Timer timer = timers_.top();
      timers_.pop();
      Fire(timer, NowNs());
    }
    retry = Publish(false) ? UINT64_MAX : NowNs() + kSecond / 1000;
    if (scrape) ScrapeAsked(scrapeDesk);
    if (reload) {
      std::uint64_t count = 0;
      (void)!::read(reloadFd, &count, sizeof count);
      std::uint64_t ticket = 0;
      {
        const std::lock_guard lock(reloadDesk->mutex);
        ticket = reloadDesk->asked;
      }
      const auto fault = command_.configFile.empty()
                             ? std::optional<std::string>("no configuration file to read")
                             : Reload();
      const std::lock_guard lock(reloadDesk->mutex);
      reloadDesk->answered = ticket;
      reloadDesk->ok = !fault;
      reloadDesk->error = fault.value_or("");
      reloadDesk->done.notify_all();
    }
  }
}

// ---------------------------------------------------------------------------------------------

std::variant<MonitorConfig, ConfigError> LoadConfig(const MonitorCommand& command) {
  if (command.configFile.empty()) return MonitorConfigOfHosts(command.hosts, command.port);
  std::ifstream in(command.configFile);
  if (!in) return ConfigError{command.configFile, 0, 0, std::strerror(errno)};
  std::stringstream text;
  text << in.rdbuf();
  return ReadMonitorConfig(text.str(), command.configFile);
}

void PrintStreams(const MonitorConfig& config) {
  for (const auto& plan : PlanStreams(config)) {
    const TargetConfig& target = config.targets[plan.target];
    std::printf("  %s %s port %u %s: %s\n", target.name.c_str(), target.address.c_str(),
                target.port, plan.family == 4 ? "ipv4" : "ipv6",
                DescribeStream(plan.stream).c_str());
  }
}

}  // namespace

int RunMonitor(int argc, char** argv) {
  MonitorCommand command;
  if (const auto status = ParseMonitorCommandLine(argc, argv, command, stdout, stderr)) {
    return *status;
  }
  auto loaded = LoadConfig(command);
  if (const auto* error = std::get_if<ConfigError>(&loaded)) {
    std::fprintf(stderr, "%s\n", error->Text().c_str());
    return kExitUsage;
  }
  const MonitorConfig& config = std::get<MonitorConfig>(loaded);
  const std::string listen = !command.listen.empty()
                                 ? command.listen
                                 : (!config.listen.empty() ? config.listen : kMonitorListen);
  const auto ports = ListeningPortsOf(listen);
  if (!ports) {
    std::fprintf(stderr, "listen: %s: give ADDR:PORT, [IPV6]:PORT or :PORT\n", listen.c_str());
    return kExitUsage;
  }

  // A socket for each stream: as many descriptors as the system lets this process have (the
  // soft limit is often 1,024 where the hard one is far higher).
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &files);
  }

  // Stop and reload signals come to the loop through a descriptor; blocked before any thread
  // starts, so that no other thread takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  (void)pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  (void)signal(SIGPIPE, SIG_IGN);
  const int signalFd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  const int answersEpoll = epoll_create1(EPOLL_CLOEXEC);
  const int resolvedFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ReloadDesk desk;
  desk.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  reloadDesk = &desk;
  ReloadDesk scrapeDesk;
  scrapeDesk.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (signalFd < 0 || epoll < 0 || answersEpoll < 0 || resolvedFd < 0 || desk.fd < 0 ||
      scrapeDesk.fd < 0) {
    std::perror("monitor");
    return kExitDamaged;
  }
  const std::pair<int, Source> watched[] = {{signalFd, Source::kSignal},
                                            {resolvedFd, Source::kResolved},
                                            {desk.fd, Source::kReload},
                                            {scrapeDesk.fd, Source::kScrape}};
  for (const auto& [fd, source] : watched) {
    epoll_event event{EPOLLIN, {.u64 = Tag(source)}};
    (void)epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
  }

  MonitorMetrics metrics;
  metrics.reloadSuccessful().Set(1);
  metrics.reloadTime().Set(static_cast<double>(std::time(nullptr)));
  auto guarded = std::make_shared<GuardedRegistry>(metrics, scrapeDesk);
  std::unique_ptr<prometheus::Exposer> exposer;
  CivetCallbacks callbacks;
  callbacks.begin_request = OnRequest;
  try {
    exposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", *ports, "num_threads", "2"}, &callbacks);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cannot listen on %s: %s\n", listen.c_str(), e.what());
    return kExitDamaged;
  }
  exposer->RegisterCollectable(guarded);

  int status = kExitIntact;
  {
    Monitor monitor(command, metrics, *guarded, epoll, answersEpoll, resolvedFd);
    std::printf("Orvane monitor v" ORVANE_VERSION ": serving http://%s/metrics\n", listen.c_str());
    PrintStreams(config);
    std::fflush(stdout);
    monitor.Apply(config);
    monitor.Run(signalFd, desk.fd, scrapeDesk);
  }
  exposer.reset();
  reloadDesk = nullptr;
  for (const int fd : {signalFd, epoll, answersEpoll, resolvedFd, desk.fd, scrapeDesk.fd}) {
    (void)close(fd);
  }
  return status;
}

}  // namespace orvane::probe
