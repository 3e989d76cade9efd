// SPDX-License-Identifier: BSD-2-Clause
#include "probe/report/monitor_metrics.h"

#include <cerrno>
#include <cmath>
#include <map>
#include <string>

namespace orvane::probe {
namespace {

using prometheus::Labels;

Labels LabelsOf(const MonitorLabels& labels) {
  return Labels(labels.begin(), labels.end());
}

Labels With(const MonitorLabels& labels, std::string name, std::string_view value) {
  Labels all = LabelsOf(labels);
  all.emplace(std::move(name), std::string(value));
  return all;
}

prometheus::Family<prometheus::Counter>& CounterFamily(prometheus::Registry& registry,
                                                       const char* name, const char* help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
}

prometheus::Family<prometheus::Gauge>& GaugeFamily(prometheus::Registry& registry, const char* name,
                                                   const char* help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
}

prometheus::Family<prometheus::Histogram>& HistogramFamily(prometheus::Registry& registry,
                                                           const char* name, const char* help) {
  return prometheus::BuildHistogram().Name(name).Help(help).Register(registry);
}

// Round trips, their variation and connect times: from 30 microseconds (loopback and a rack)
// to 10 seconds (a path given up on), 1 and 3 in every decade, at most 3.34 times apart, 12
// buckets. Each bucket is a series of every stream, and the scrape's time grows with the
// series: 12 rather than 18 buckets take 12 of a UDP stream's 56 series away.
const prometheus::Histogram::BucketBoundaries& TimeBuckets() {
  static const auto buckets = DecadeBuckets(3e-5, 10, {"1", "3"});
  return buckets;
}

void Raise(prometheus::Counter* counter, std::uint64_t shown, std::uint64_t now) {
  if (now > shown) counter->Increment(static_cast<double>(now - shown));
}

}  // namespace

SendFault SendFaultOf(int err) {
  switch (err) {
    case ECONNREFUSED:
      return SendFault::kRefused;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case EADDRNOTAVAIL:
      return SendFault::kNoRoute;
    default:
      return SendFault::kOther;
  }
}

TcpFault TcpFaultOf(int err) {
  switch (err) {
    case ETIMEDOUT:
      return TcpFault::kTimeout;
    case ECONNRESET:
    case EPIPE:
      return TcpFault::kClosed;
    default:
      break;
  }
  switch (SendFaultOf(err)) {
    case SendFault::kRefused:
      return TcpFault::kRefused;
    case SendFault::kNoRoute:
      return TcpFault::kNoRoute;
    default:
      return TcpFault::kOther;
  }
}

prometheus::Histogram::BucketBoundaries DecadeBuckets(
    double lowest, double highest, std::initializer_list<std::string_view> steps) {
  prometheus::Histogram::BucketBoundaries bounds;
  const auto first = static_cast<int>(std::floor(std::log10(lowest)));
  const auto last = static_cast<int>(std::ceil(std::log10(highest)));
  for (int exponent = first; exponent <= last; ++exponent) {
    for (const std::string_view step : steps) {
      // Read from its decimal form, so that the le labels read 2.5e-05, not 2.5000000000000001e-05.
      const double bound = std::stod(std::string(step) + "e" + std::to_string(exponent));
      if (bound >= lowest * (1 - 1e-9) && bound <= highest * (1 + 1e-9)) bounds.push_back(bound);
    }
  }
  return bounds;
}

MonitorMetrics::MonitorMetrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      sent_(CounterFamily(*registry_, "orvane_udp_datagrams_sent_total",
                          "UDP echo datagrams handed to the system for sending.")),
      answered_(CounterFamily(*registry_, "orvane_udp_datagrams_answered_total",
                              "Datagrams whose intact answer came within the loss deadline.")),
      lost_(CounterFamily(*registry_, "orvane_udp_datagrams_lost_total",
                          "Datagrams without an intact answer when their loss deadline passed.")),
      late_(CounterFamily(*registry_, "orvane_udp_datagrams_late_total",
                          "Intact answers that came after their datagram's loss deadline (the "
                          "datagram stays counted lost).")),
      duplicated_(CounterFamily(*registry_, "orvane_udp_datagrams_duplicated_total",
                                "Further intact copies of an answer already counted.")),
      reordered_(CounterFamily(*registry_, "orvane_udp_datagrams_reordered_total",
                               "Answers that came after the answer to a later datagram.")),
      corrupted_(CounterFamily(*registry_, "orvane_udp_datagrams_corrupted_total",
                               "Answers that came back damaged, or that were never ours.")),
      inFlight_(GaugeFamily(*registry_, "orvane_udp_datagrams_in_flight",
                            "Datagrams sent and neither answered nor past their loss deadline; "
                            "sent = answered + lost + in flight.")),
      rtt_(HistogramFamily(*registry_, "orvane_udp_round_trip_seconds",
                           "Round trips of the datagrams answered within their deadline.")),
      ipdv_(HistogramFamily(*registry_, "orvane_udp_ipdv_seconds",
                            "|IPDV|: the difference of the round trips of consecutive datagrams "
                            "both answered.")),
      jitter_(GaugeFamily(*registry_, "orvane_udp_jitter_seconds",
                          "RFC 3550 interarrival jitter of the answers.")),
      sendErrors_(CounterFamily(*registry_, "orvane_send_errors_total",
                                "Datagrams or checks that could not go out, or that the system "
                                "reported undelivered, by reason.")),
      tcpChecks_(CounterFamily(*registry_, "orvane_tcp_checks_total",
                               "TCP checks begun: connect, a few bytes echoed, close.")),
      tcpConnect_(HistogramFamily(*registry_, "orvane_tcp_connect_seconds",
                                  "Time from the start of a TCP connect to its completion.")),
      tcpFailures_(CounterFamily(*registry_, "orvane_tcp_check_failures_total",
                                 "TCP checks that failed, by reason.")),
      success_(GaugeFamily(*registry_, "orvane_stream_success",
                           "1 if the stream's last outcome was good (udp: the datagram settled "
                           "last was answered intact in time and the last send went out; tcp: "
                           "the last check echoed its bytes), else 0.")) {
  sendLag_ = &HistogramFamily(*registry_, "orvane_monitor_send_lag_seconds",
                              "How far each send and check fell behind its schedule.")
                  .Add({}, DecadeBuckets(1e-6, 1));
  scrapeDuration_ = &GaugeFamily(*registry_, "orvane_monitor_scrape_duration_seconds",
                                 "Time the previous scrape took to collect the metrics.")
                         .Add({});
  reloadSuccessful_ = &GaugeFamily(*registry_, "orvane_monitor_config_last_reload_successful",
                                   "1 if the last reading of the configuration succeeded.")
                           .Add({});
  reloadTime_ =
      &GaugeFamily(*registry_, "orvane_monitor_config_last_reload_success_timestamp_seconds",
                   "When the configuration was last read successfully, in Unix time.")
           .Add({});
  streams_ =
      &GaugeFamily(*registry_, "orvane_monitor_streams", "Streams the monitor runs.").Add({});
}

MonitorMetrics::Udp MonitorMetrics::AddUdp(const MonitorLabels& labels) {
  const Labels l = LabelsOf(labels);
  Udp series{&sent_.Add(l),
             &answered_.Add(l),
             &lost_.Add(l),
             &late_.Add(l),
             &duplicated_.Add(l),
             &reordered_.Add(l),
             &corrupted_.Add(l),
             &inFlight_.Add(l),
             &jitter_.Add(l),
             &success_.Add(l),
             &rtt_.Add(l, TimeBuckets()),
             &ipdv_.Add(l, TimeBuckets()),
             {},
             {}};
  for (std::size_t i = 0; i < kSendFaultNames.size(); ++i) {
    series.faults[i] = &sendErrors_.Add(With(labels, "reason", kSendFaultNames[i]));
  }
  return series;
}

void MonitorMetrics::Remove(const Udp& s) {
  sent_.Remove(s.sent);
  answered_.Remove(s.answered);
  lost_.Remove(s.lost);
  late_.Remove(s.late);
  duplicated_.Remove(s.duplicated);
  reordered_.Remove(s.reordered);
  corrupted_.Remove(s.corrupted);
  inFlight_.Remove(s.inFlight);
  jitter_.Remove(s.jitter);
  success_.Remove(s.success);
  rtt_.Remove(s.rtt);
  ipdv_.Remove(s.ipdv);
  for (auto* fault : s.faults) sendErrors_.Remove(fault);
}

MonitorMetrics::Tcp MonitorMetrics::AddTcp(const MonitorLabels& labels) {
  const Labels l = LabelsOf(labels);
  Tcp series{&tcpChecks_.Add(l), &tcpConnect_.Add(l, TimeBuckets()), &success_.Add(l), {}};
  for (std::size_t i = 0; i < kTcpFaultNames.size(); ++i) {
    series.faults[i] = &tcpFailures_.Add(With(labels, "reason", kTcpFaultNames[i]));
  }
  return series;
}

void MonitorMetrics::Remove(const Tcp& s) {
  tcpChecks_.Remove(s.checks);
  tcpConnect_.Remove(s.connect);
  success_.Remove(s.success);
  for (auto* fault : s.faults) tcpFailures_.Remove(fault);
}

void MonitorMetrics::Show(Udp& s, const LedgerCounts& counts, double jitterSeconds, bool success) {
  Raise(s.sent, s.shown.sent, counts.sent);
  Raise(s.answered, s.shown.answered, counts.answered);
  Raise(s.lost, s.shown.lost, counts.lost);
  Raise(s.late, s.shown.late, counts.late);
  Raise(s.duplicated, s.shown.duplicated, counts.duplicated);
  Raise(s.reordered, s.shown.reordered, counts.reordered);
  Raise(s.corrupted, s.shown.corrupted, counts.corrupted);
  s.inFlight->Set(static_cast<double>(counts.inFlight));
  s.jitter->Set(jitterSeconds);
  s.success->Set(success ? 1 : 0);
  s.shown = counts;
}

}  // namespace orvane::probe
