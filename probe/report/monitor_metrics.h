// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The monitor's metric families, in Prometheus's conventions: the orvane_ prefix, base units,
// _total on counters, histograms for distributions, and labels of low cardinality only.

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "probe/cli/monitor_config.h"
#include "probe/measure/monitor_ledger.h"

namespace orvane::probe {

// Why a datagram could not be sent (or why the system said later that it did not arrive): a
// small fixed set, so that each is a series of its own from the start.
enum class SendFault { kRefused, kNoRoute, kUnresolved, kOther };
inline constexpr std::array<std::string_view, 4> kSendFaultNames = {"refused", "no_route",
                                                                    "unresolved", "other"};
// Why a TCP check failed.
enum class TcpFault { kRefused, kTimeout, kNoRoute, kUnresolved, kClosed, kMismatch, kOther };
inline constexpr std::array<std::string_view, 7> kTcpFaultNames = {
    "refused", "timeout", "no_route", "unresolved", "closed", "mismatch", "other"};

// The send error's reason for an errno value.
SendFault SendFaultOf(int err);
TcpFault TcpFaultOf(int err);

// Bucket bounds in seconds: each of `steps` (decimal mantissas, 1 <= step < 10) in every
// decade from `lowest` up to `highest`.
prometheus::Histogram::BucketBoundaries DecadeBuckets(
    double lowest, double highest,
    std::initializer_list<std::string_view> steps = {"1", "2.5", "5"});

class MonitorMetrics {
 public:
  // The series of one UDP stream, and what of its counts they already show.
  struct Udp {
    prometheus::Counter* sent;
    prometheus::Counter* answered;
    prometheus::Counter* lost;
    prometheus::Counter* late;
    prometheus::Counter* duplicated;
    prometheus::Counter* reordered;
    prometheus::Counter* corrupted;
    prometheus::Gauge* inFlight;
    prometheus::Gauge* jitter;
    prometheus::Gauge* success;
    prometheus::Histogram* rtt;
    prometheus::Histogram* ipdv;
    std::array<prometheus::Counter*, kSendFaultNames.size()> faults;
    LedgerCounts shown;
  };
  struct Tcp {
    prometheus::Counter* checks;
    prometheus::Histogram* connect;
    prometheus::Gauge* success;
    std::array<prometheus::Counter*, kTcpFaultNames.size()> faults;
  };

  MonitorMetrics();
  [[nodiscard]] const std::shared_ptr<prometheus::Registry>& registry() const { return registry_; }

  Udp AddUdp(const MonitorLabels& labels);
  void Remove(const Udp& series);
  Tcp AddTcp(const MonitorLabels& labels);
  void Remove(const Tcp& series);

  // Brings the series up to the ledger's counts.
  static void Show(Udp& series, const LedgerCounts& counts, double jitterSeconds, bool success);
  static void ShowFault(const Udp& series, SendFault fault) {
    series.faults[static_cast<std::size_t>(fault)]->Increment();
  }

  prometheus::Histogram& sendLag() { return *sendLag_; }
  prometheus::Gauge& scrapeDuration() { return *scrapeDuration_; }
  prometheus::Gauge& reloadSuccessful() { return *reloadSuccessful_; }
  prometheus::Gauge& reloadTime() { return *reloadTime_; }
  prometheus::Gauge& streams() { return *streams_; }

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>& sent_;
  prometheus::Family<prometheus::Counter>& answered_;
  prometheus::Family<prometheus::Counter>& lost_;
  prometheus::Family<prometheus::Counter>& late_;
  prometheus::Family<prometheus::Counter>& duplicated_;
  prometheus::Family<prometheus::Counter>& reordered_;
  prometheus::Family<prometheus::Counter>& corrupted_;
  prometheus::Family<prometheus::Gauge>& inFlight_;
  prometheus::Family<prometheus::Histogram>& rtt_;
  prometheus::Family<prometheus::Histogram>& ipdv_;
  prometheus::Family<prometheus::Gauge>& jitter_;
  prometheus::Family<prometheus::Counter>& sendErrors_;
  prometheus::Family<prometheus::Counter>& tcpChecks_;
  prometheus::Family<prometheus::Histogram>& tcpConnect_;
  prometheus::Family<prometheus::Counter>& tcpFailures_;
  prometheus::Family<prometheus::Gauge>& success_;
  prometheus::Histogram* sendLag_;
  prometheus::Gauge* scrapeDuration_;
  prometheus::Gauge* reloadSuccessful_;
  prometheus::Gauge* reloadTime_;
  prometheus::Gauge* streams_;
};

}  // namespace orvane::probe
