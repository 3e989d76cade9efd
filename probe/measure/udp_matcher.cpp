// SPDX-License-Identifier: BSD-2-Clause
#include "probe/measure/udp_matcher.h"

#include <algorithm>

namespace orvane::probe {

namespace {

constexpr std::size_t kFirstRing = 1024;

}  // namespace

void UdpMatcher::BitRing::Reach(std::uint64_t from, std::uint64_t end) {
  if (end - from <= capacity()) return;
  // Doubled, with the records of [from, end - 1) moved to their places in the larger ring.
  std::vector<std::uint64_t> larger(words_.size() * 2, 0);
  for (std::uint64_t word = from / 64; word * 64 < end - 1; ++word) {
    larger[word & (larger.size() - 1)] = words_[word & (words_.size() - 1)];
  }
  words_.swap(larger);
}

UdpMatcher::UdpMatcher(std::size_t size, const RepeatingPattern& pattern, std::uint64_t remembered,
                       bool figures)
    : size_(size),
      pattern_(&pattern),
      figures_(figures),
      jitter_(figures ? JitterMeter::kReach : kMonitorReach, figures),
      remembered_(std::max<std::uint64_t>(remembered, 1024)),
      sendTimes_(kFirstRing, 0) {}

void UdpMatcher::RecordSent(std::uint64_t now) {
  const std::uint64_t sequence = tally_.sent;
  if (sequence - base_ == sendTimes_.size()) {
    std::vector<std::uint64_t> larger(sendTimes_.size() * 2);
    for (std::uint64_t s = base_; s < sequence; ++s) {
      larger[s & (larger.size() - 1)] = sendTimes_[s & (sendTimes_.size() - 1)];
    }
    sendTimes_.swap(larger);
  }
  // Once the rings are full and hold more than enough, the oldest word of records goes, as long
  // as none of its datagrams is still in flight; otherwise the rings grow.
  if (sequence - forgotten_ >= answered_.capacity() && answered_.capacity() >= remembered_ + 64 &&
      forgotten_ + 64 <= base_) {
    answered_.ClearWord(forgotten_);
    damaged_.ClearWord(forgotten_);
    forgotten_ += 64;
  }
  answered_.Reach(forgotten_, sequence + 1);
  damaged_.Reach(forgotten_, sequence + 1);
  sendTimes_[sequence & (sendTimes_.size() - 1)] = now;
  ++tally_.sent;
  ++inFlight_;
}

bool UdpMatcher::Known(const DatagramHeader& header, std::uint64_t now) const {
  // A sequence number not sent yet, or a time stamp other than the one recorded for it (or,
  // once that record is gone, one from the future), was never written by us.
  if (header.sequence >= tally_.sent) return false;
  if (header.sequence >= base_) {
    return header.stamp == sendTimes_[header.sequence & (sendTimes_.size() - 1)];
  }
  return header.stamp <= now;
}

UdpMatcher::Verdict UdpMatcher::Match(const std::uint8_t* data, std::size_t length,
                                      std::uint64_t now) {
  const auto claimed = ReadDatagramHeader(data, length);
  const bool known = claimed && Known(*claimed, now);
  if (known && claimed->sequence < forgotten_) {
    // Whether intact or not, nobody can tell any more what it stands for.
    ++tally_.tooLate;
    return Verdict::kTooLate;
  }
  if (!known || !ReadIntactDatagram(data, length, size_, *pattern_)) {
    ++tally_.corrupted;
    // Damage put down to a datagram without any answer yet keeps it from counting as lost; a
    // second damaged copy, or one of a datagram answered intact, stands for nothing more.
    if (!known) {
      ++tally_.strays;
    } else if (!answered_.Get(claimed->sequence) && !damaged_.Get(claimed->sequence)) {
      damaged_.Set(claimed->sequence);
      ++tally_.damagedOnly;
    }
    return Verdict::kCorrupted;
  }
  const std::uint64_t sequence = claimed->sequence;
  if (answered_.Get(sequence)) {
    ++tally_.duplicated;
    return Verdict::kDuplicate;
  }
  answered_.Set(sequence);
  ++tally_.answered;
  if (damaged_.Get(sequence)) --tally_.damagedOnly;
  if (sequence + 1 < answeredBelow_) {
    ++tally_.reordered;
  } else {
    answeredBelow_ = sequence + 1;
  }
  const std::uint64_t rtt = now - claimed->stamp;
  if (figures_) {
    rtts_.Add(rtt);
    intervalRtts_.Add(rtt);
  }
  jitter_.Add(sequence, rtt);
  lastAnswer_ = Answer{sequence, claimed->stamp, rtt};
  const auto sample = static_cast<std::int64_t>(rtt);
  if (tally_.answered == 1) {
    smoothedRtt_ = sample;
    rttDeviation_ = sample / 2;
  } else {
    const std::int64_t error = sample - smoothedRtt_;
    rttDeviation_ += ((error < 0 ? -error : error) - rttDeviation_) / 4;
    smoothedRtt_ += error / 8;
  }
  // Below base_ it had been given up on and no longer counted as in flight.
  if (sequence >= base_) {
    --inFlight_;
    DropAnsweredFront();
  }
  return Verdict::kAnswer;
}

void UdpMatcher::DropAnsweredFront() {
  while (base_ < tally_.sent && answered_.Get(base_)) ++base_;
}

std::uint64_t UdpMatcher::GiveUpBefore(std::uint64_t cutoff) {
  std::uint64_t givenUp = 0;
  while (base_ < tally_.sent && sendTimes_[base_ & (sendTimes_.size() - 1)] < cutoff) {
    if (!answered_.Get(base_)) {
      --inFlight_;
      ++givenUp;
    }
    ++base_;
  }
  DropAnsweredFront();
  return givenUp;
}

std::uint64_t UdpMatcher::GiveUpAfter() const {
  return std::max(kShortestGiveUp, static_cast<std::uint64_t>(smoothedRtt_ + 4 * rttDeviation_));
}

std::optional<std::uint64_t> UdpMatcher::OldestInFlight() const {
  if (base_ == tally_.sent) return std::nullopt;
  return sendTimes_[base_ & (sendTimes_.size() - 1)];
}

}  // namespace orvane::probe
