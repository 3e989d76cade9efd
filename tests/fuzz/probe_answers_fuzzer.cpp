// SPDX-License-Identifier: BSD-2-Clause
// What orvane-probe makes of whatever comes back: the udp mode's matching of answers to the
// datagrams sent and its tally, and the checks of received streams against our chargen block
// and against RFC 864 lines, and the sweep's reading of the socket's error queue. A server, or
// anyone who reaches the probe's sockets or the path to them, chooses those bytes.
//
// Error queue: the sweep's reading of one message of the socket's error queue, whatever its
// error, origin and quoted bytes: a refusal for size is one of the current step only if the
// datagram it quotes is not of an earlier one, and it keeps the side and MTU it names.
//
// Input: a first byte that chooses the part, then that part's script.
//
// Datagrams: a datagram size, then steps: send datagrams, move the clock on, give up on old
// ones, answer with one of ours as it was sent, changed in a byte, cut or lengthened, or with
// bytes or a header the input makes up. What must hold after every step:
// - one of our datagrams, unchanged and not yet forgotten, is an answer the first time and a
//   duplicate afterwards, never corrupted;
// - an answer names a datagram sent and not answered before, with its own time stamp (or,
//   once given up on, one not in the future), and is exactly what was written for it;
// - every received datagram is counted once, by its verdict; answered, the damaged ones that
//   stand for a datagram, and lost add up to sent; reordered answers are answers;
// - datagrams in flight are those neither answered nor given up, the oldest of them is the
//   one the matcher names, and giving up reports how many left the flight;
// - the round-trip figures are finite and in order, and count every answer.
// Beside the matcher, the monitor's ledger takes the same datagrams, answers and clock, with a
// loss deadline the input chooses, and after every step:
// - sent = answered + lost + in flight;
// - answered are exactly the datagrams whose first intact answer came within the deadline;
//   lost exactly those that had none when the ledger last looked past their deadline;
// - an intact answer after its datagram's deadline is late (or a duplicate), never answered.
//
// Streams: the block or lines of a given kind, joined at a chosen place, with bytes changed
// at chosen offsets, fed in pieces whose sizes the input chooses. What must hold:
// - the block check reports exactly the first offset where the stream differs from the block;
// - the line check finds nothing in unchanged lines, and never damage before the first change;
//   a byte that can be no part of a line, where a line's character is due, is found;
// - both count every byte, say false from the first damage on, and give the same result
//   whatever the sizes of the pieces.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "probe/measure/monitor_ledger.h"
#include "probe/measure/pattern.h"
#include "probe/measure/stream_check.h"
#include "probe/measure/sweep_search.h"
#include "probe/measure/udp_matcher.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using orvane::fuzz::Check;
using namespace orvane::probe;

// Reads the input a byte at a time; zeros once it is used up.
class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  [[nodiscard]] bool done() const { return next_ >= size_; }
  std::uint8_t Byte() { return next_ < size_ ? data_[next_++] : 0; }
  std::uint64_t Number(int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | Byte();
    return value;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t next_ = 0;
};

const RepeatingPattern& Echo() {
  static const RepeatingPattern pattern = EchoPattern();
  return pattern;
}

// ---------------------------------------------------------------------------------------------
// Datagrams

constexpr std::uint64_t kRemembered = 1024;  // the least the matcher keeps
// Enough to see records forgotten, few enough that the model's checks stay quick.
constexpr std::size_t kMostSent = 2500;

class DatagramModel {
 public:
  DatagramModel(std::size_t size, std::uint64_t deadline)
      : size_(size),
        matcher_(size, Echo(), kRemembered),
        ledger_(size, deadline),
        deadline_(deadline) {}

  void Run(Script& script) {
    while (!script.done()) {
      switch (script.Byte() % 9) {
        case 0:
          Send(script.Byte() % 32 + 1);
          break;
        case 1:
          now_ += script.Number(3) * 1000;
          break;
        case 2:
          GiveUp(script.Number(3) * 1000);
          ledger_.Settle(now_);
          ledgerNow_ = now_;
          break;
        case 3:
          if (!stamps_.empty()) Deliver(Ours(Pick(script)));
          break;
        case 4:
          if (!stamps_.empty()) {
            std::vector<std::uint8_t> bytes = Ours(Pick(script));
            bytes[script.Byte() % bytes.size()] ^= script.Byte();
            Deliver(bytes);
          }
          break;
        case 5:
          if (!stamps_.empty()) {
            std::vector<std::uint8_t> bytes = Ours(Pick(script));
            const std::uint8_t change = script.Byte();
            bytes.resize(change < 128 ? bytes.size() - std::min<std::size_t>(change, bytes.size())
                                      : bytes.size() + change % 8 + 1,
                         script.Byte());
            Deliver(bytes);
          }
          break;
        case 6: {
          // A header the input makes up, with the right body for it: what someone who knows
          // the format can forge.
          const DatagramHeader header{script.Number(2), script.Number(4) * 1000};
          std::vector<std::uint8_t> bytes(size_);
          FillDatagram(bytes.data(), size_, header, Echo());
          Deliver(bytes);
          break;
        }
        case 7: {
          std::vector<std::uint8_t> bytes(script.Byte() % (size_ + 2));
          for (auto& b : bytes) b = script.Byte();
          Deliver(bytes);
          break;
        }
        default:
          matcher_.ClearInterval();
          answeredInInterval_ = 0;
          break;
      }
      CheckTally();
      CheckLedger();
    }
  }

 private:
  std::size_t Pick(Script& script) { return script.Number(2) % stamps_.size(); }

  std::vector<std::uint8_t> Ours(std::size_t sequence) const {
    std::vector<std::uint8_t> bytes(size_);
    FillDatagram(bytes.data(), size_, {sequence, stamps_[sequence]}, Echo());
    return bytes;
  }

  void Send(std::size_t count) {
    for (std::size_t i = 0; i < count && stamps_.size() < kMostSent; ++i) {
      const DatagramHeader next = matcher_.Next(now_);
      Check(next.sequence == stamps_.size(), "the next sequence number is not the count sent");
      Check(next.stamp == now_, "the next stamp is not the time of sending");
      matcher_.RecordSent(now_);
      std::vector<std::uint8_t> bytes(size_);
      ledger_.Fill(bytes.data(), now_);
      ledger_.Sent(now_);
      stamps_.push_back(now_);
      answered_.push_back(false);
      inTime_.push_back(false);
      Check(bytes == Ours(stamps_.size() - 1), "the ledger writes another datagram");
    }
  }

  [[nodiscard]] bool GivenUp(std::size_t sequence) const {
    return giveUpCutoff_ > 0 && stamps_[sequence] < giveUpCutoff_;
  }
  [[nodiscard]] bool InFlight(std::size_t sequence) const {
    return !answered_[sequence] && !GivenUp(sequence);
  }
  [[nodiscard]] std::uint64_t CountInFlight() const {
    std::uint64_t n = 0;
    for (std::size_t s = 0; s < stamps_.size(); ++s) n += InFlight(s) ? 1 : 0;
    return n;
  }

  void GiveUp(std::uint64_t age) {
    if (now_ < age) return;
    const std::uint64_t before = CountInFlight();
    const std::uint64_t cutoff = now_ - age;
    const std::uint64_t givenUp = matcher_.GiveUpBefore(cutoff);
    giveUpCutoff_ = std::max(giveUpCutoff_, cutoff);
    Check(before - CountInFlight() == givenUp, "giving up reported the wrong number");
  }

  void Deliver(const std::vector<std::uint8_t>& bytes) {
    const auto outcome = ledger_.Take(bytes.data(), bytes.size(), now_);
    ledgerNow_ = now_;
    const auto verdict = matcher_.Match(bytes.data(), bytes.size(), now_);
    ++verdicts_[static_cast<int>(verdict)];
    const auto header = ReadDatagramHeader(bytes.data(), bytes.size());
    const bool exact = header && header->sequence < stamps_.size() &&
                       header->stamp == stamps_[header->sequence] &&
                       ReadIntactDatagram(bytes.data(), bytes.size(), size_, Echo());
    const bool recent = header && header->sequence + kRemembered >= stamps_.size();
    if (outcome.kind == StreamLedger::Kind::kAnswered) {
      Check(outcome.rtt <= deadline_, "an answer after its deadline counted answered");
      Check(exact && !inTime_[header->sequence], "answered what was not a first intact answer");
      inTime_[header->sequence] = true;
    } else if (exact && !inTime_[header->sequence] && now_ - header->stamp <= deadline_) {
      Check(false, "a first intact answer within its deadline not counted answered");
    }
    if (exact && now_ - header->stamp > deadline_) {
      Check(outcome.kind == StreamLedger::Kind::kLate ||
                outcome.kind == StreamLedger::Kind::kDuplicate,
            "an intact answer after its deadline neither late nor a duplicate");
    }
    if (exact && recent) {
      Check(verdict == (answered_[header->sequence] ? UdpMatcher::Verdict::kDuplicate
                                                    : UdpMatcher::Verdict::kAnswer),
            "one of our datagrams, unchanged, was not an answer or a duplicate");
    }
    if (verdict == UdpMatcher::Verdict::kAnswer) {
      Check(header && header->sequence < stamps_.size(), "an answer to a datagram never sent");
      const std::size_t s = header->sequence;
      Check(!answered_[s], "a datagram answered twice");
      Check(ReadIntactDatagram(bytes.data(), bytes.size(), size_, Echo()).has_value(),
            "an answer that is not what was written");
      Check(header->stamp == stamps_[s] || (GivenUp(s) && header->stamp <= now_),
            "an answer with another time stamp than its datagram's");
      answered_[s] = true;
      ++answered_count_;
      ++answeredInInterval_;
    }
    if (verdict == UdpMatcher::Verdict::kDuplicate) {
      Check(header && header->sequence < stamps_.size() && answered_[header->sequence],
            "a duplicate of a datagram not answered");
    }
    if (verdict == UdpMatcher::Verdict::kTooLate) {
      Check(header && header->sequence + kRemembered < stamps_.size(),
            "a datagram forgotten while it was among the last remembered");
    }
  }

  void CheckTally() const {
    const UdpTally& t = matcher_.tally();
    Check(t.sent == stamps_.size(), "sent is not the count sent");
    Check(t.answered == answered_count_, "answered is not the count of datagrams answered");
    Check(t.duplicated == verdicts_[1], "duplicated is not the count of duplicates");
    Check(t.corrupted == verdicts_[2], "corrupted is not the count of damaged answers");
    Check(t.tooLate == verdicts_[3], "too late is not the count of such answers");
    Check(t.damagedOnly + t.strays <= t.corrupted, "more damage put down than came back");
    Check(t.answered + t.damagedOnly <= t.sent, "more datagrams came back than were sent");
    const std::uint64_t unanswered = t.sent - t.answered - t.damagedOnly;
    Check(t.answered + t.damagedOnly + std::min(t.strays, unanswered) + t.Lost() == t.sent,
          "answered, damaged and lost do not add up to sent");
    Check(t.reordered <= t.answered, "more reordered than answered");

    Check(matcher_.inFlight() == CountInFlight(), "in flight is not the unanswered, not given up");
    std::optional<std::uint64_t> oldest;
    for (std::size_t s = 0; s < stamps_.size() && !oldest; ++s) {
      if (InFlight(s)) oldest = stamps_[s];
    }
    Check(matcher_.OldestInFlight() == oldest, "the oldest in flight is another");
    Check(matcher_.GiveUpAfter() >= UdpMatcher::kShortestGiveUp, "gives up too soon");

    Check(matcher_.rtts().count() == t.answered, "a round trip for each answer");
    Check(matcher_.intervalRtts().count() == answeredInInterval_,
          "a round trip for each answer of the interval");
    for (const RttHistogram* h : {&matcher_.rtts(), &matcher_.intervalRtts()}) {
      const auto rtt = h->Summary();
      if (!rtt) continue;
      const double figures[] = {rtt->min, rtt->median, rtt->p90, rtt->p99, rtt->max};
      for (std::size_t i = 0; i < std::size(figures); ++i) {
        Check(std::isfinite(figures[i]) && figures[i] >= 0, "a round trip that is no time");
        Check(i == 0 || figures[i - 1] <= figures[i], "round-trip figures out of order");
      }
    }
  }

  void CheckLedger() const {
    const LedgerCounts c = ledger_.Counts();
    Check(c.sent == stamps_.size(), "the ledger's sent is not the count sent");
    Check(c.sent == c.answered + c.lost + c.inFlight, "sent is not answered + lost + in flight");
    const std::uint64_t cutoff = ledgerNow_ > deadline_ ? ledgerNow_ - deadline_ : 0;
    std::uint64_t answered = 0;
    std::uint64_t lost = 0;
    for (std::size_t s = 0; s < stamps_.size(); ++s) {
      answered += inTime_[s] ? 1 : 0;
      lost += !inTime_[s] && stamps_[s] < cutoff ? 1 : 0;
    }
    Check(c.answered == answered, "answered is not the first intact answers in time");
    Check(c.lost == lost, "lost is not the unanswered past their deadline");
  }

  std::size_t size_;
  UdpMatcher matcher_;
  StreamLedger ledger_;
  std::uint64_t deadline_;
  std::uint64_t ledgerNow_ = 0;  // the clock when the ledger last took an answer or settled
  std::vector<bool> inTime_;     // the ledger's view: answered within the deadline
  std::uint64_t now_ = 1;
  std::uint64_t giveUpCutoff_ = 0;
  std::vector<std::uint64_t> stamps_;
  std::vector<bool> answered_;
  std::uint64_t answered_count_ = 0;
  std::uint64_t answeredInInterval_ = 0;
  std::uint64_t verdicts_[4] = {};
};

// ---------------------------------------------------------------------------------------------
// Streams

struct Checked {
  std::optional<std::uint64_t> damage;
  bool saidFalseFromDamage = true;
};

// Feeds the stream in pieces whose sizes the script gives (all at once when it has none).
Checked Feed(StreamVerifier verifier, const std::vector<std::uint8_t>& stream, Script* pieces) {
  Checked checked;
  std::size_t at = 0;
  while (at < stream.size()) {
    std::size_t n = stream.size() - at;
    if (pieces != nullptr) n = std::min<std::size_t>(n, pieces->Number(2) % 3000 + 1);
    const bool ok = verifier.Feed(stream.data() + at, n);
    at += n;
    const bool damagedBy = verifier.firstDamage().has_value();
    if (ok == damagedBy) checked.saidFalseFromDamage = false;
    Check(verifier.received() == at, "a byte not counted");
  }
  checked.damage = verifier.firstDamage();
  if (checked.damage) Check(*checked.damage < stream.size(), "damage past the stream's end");
  return checked;
}

// The changes the script makes to a stream: up to four bytes, each at an offset and xor-ed.
// Two changes at one place may cancel out, so the caller finds the first difference itself.
void Change(Script& script, std::vector<std::uint8_t>& stream, std::vector<std::size_t>& changed) {
  const int count = script.Byte() % 5;
  for (int i = 0; i < count && !stream.empty(); ++i) {
    const std::size_t at = script.Number(3) % stream.size();
    const std::uint8_t x = script.Byte();
    if (x == 0) continue;
    stream[at] ^= x;
    changed.push_back(at);
  }
}

void CheckBlock(Script& script) {
  static const RepeatingPattern block = ChargenBlockPattern();
  const std::uint64_t phase = script.Number(2) % kChargenBlockSize;
  std::vector<std::uint8_t> stream(script.Number(2) % 20000 + 1);
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = block.At(phase + i)[0];
  std::vector<std::size_t> changed;
  Change(script, stream, changed);
  std::optional<std::uint64_t> differs;
  for (std::size_t i = 0; i < stream.size() && !differs; ++i) {
    if (stream[i] != block.At(phase + i)[0]) differs = i;
  }
  const Checked whole = Feed(StreamVerifier(block, phase), stream, nullptr);
  const Checked pieces = Feed(StreamVerifier(block, phase), stream, &script);
  Check(whole.damage == differs, "the block check names another first difference");
  Check(pieces.damage == differs, "the block check depends on the pieces");
  Check(whole.saidFalseFromDamage && pieces.saidFalseFromDamage, "Feed said ok after damage");
}

void CheckLines(Script& script) {
  // The ring: the 95 from space to '~', or the 93 from '!' to '}'.
  const bool narrow = script.Byte() % 2 == 1;
  const std::uint8_t low = narrow ? '!' : ' ';
  const std::size_t ring = narrow ? 93 : 95;
  const std::size_t firstLine = script.Number(1) % ring;
  const std::size_t join = script.Byte() % kLineLength;  // where in the first line it starts
  const std::size_t lines = script.Number(2) % 300 + 1;
  std::vector<std::uint8_t> stream;
  for (std::size_t k = firstLine; k < firstLine + lines; ++k) {
    for (std::size_t c = 0; c < kLineCharacters; ++c) {
      stream.push_back(static_cast<std::uint8_t>(low + (k + c) % ring));
    }
    stream.push_back('\r');
    stream.push_back('\n');
  }
  stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(join));
  const std::vector<std::uint8_t> original = stream;
  std::vector<std::size_t> changed;
  Change(script, stream, changed);
  std::optional<std::size_t> differs;
  for (std::size_t i = 0; i < stream.size() && !differs; ++i) {
    if (stream[i] != original[i]) differs = i;
  }

  const Checked whole = Feed(StreamVerifier::JoiningLines(), stream, nullptr);
  const Checked pieces = Feed(StreamVerifier::JoiningLines(), stream, &script);
  Check(whole.damage == pieces.damage, "the line check depends on the pieces");
  Check(whole.saidFalseFromDamage && pieces.saidFalseFromDamage, "Feed said ok after damage");
  if (!differs) {
    Check(!whole.damage.has_value(), "damage found in unchanged lines");
    return;
  }
  if (whole.damage) Check(*whole.damage >= *differs, "damage found before the first change");
  // A byte that is neither printable nor a line end, where a character is due after the
  // first whole line has begun, cannot be part of any line.
  const std::size_t checkedFrom = join == 0 ? 0 : kLineLength - join;
  for (const std::size_t at : changed) {
    const std::uint8_t b = stream[at];
    const bool character = (at + join) % kLineLength < kLineCharacters;
    const bool lineEnd = b == '\r' || b == '\n';  // may end a first line that seemed joined
    if (at >= checkedFrom && character && !lineEnd && (b < 0x20 || b > 0x7E)) {
      Check(whole.damage.has_value() && *whole.damage <= at, "a byte of no line went unseen");
    }
  }
}

// The sweep's reading of one error-queue message: an error number, its origin and number, and
// a quoted datagram of any length and content (one of ours, as the system quotes it, cut short
// or changed; or bytes the input makes up), against the first sequence number of the step.
void CheckQueuedError(Script& script) {
  static constexpr int kErrors[] = {EMSGSIZE, ECONNREFUSED, EHOSTUNREACH, ENETUNREACH, 0};
  QueuedError error;
  error.err = script.Byte() % 8 < 5 ? EMSGSIZE : kErrors[script.Byte() % 5];
  error.local = (script.Byte() & 1) != 0;
  error.info = static_cast<std::uint32_t>(script.Number(4));
  const std::uint64_t firstOfStep = script.Number(1);
  const std::uint64_t sequence = script.Number(1);
  std::vector<std::uint8_t> quoted(kDatagramHeaderSize + script.Byte() % 48);
  if ((script.Byte() & 1) != 0) {
    FillDatagram(quoted.data(), quoted.size(), {sequence, script.Number(8)}, EchoPattern());
  } else {
    for (auto& b : quoted) b = script.Byte();
  }
  quoted.resize(script.Byte() % (quoted.size() + 1));  // the system may quote less
  error.quoted = quoted.empty() ? nullptr : quoted.data();
  error.quotedLength = quoted.size();

  using Kind = QueuedErrorMeaning::Kind;
  const QueuedErrorMeaning m = MeaningOf(error, firstOfStep);
  const auto header = ReadDatagramHeader(error.quoted, error.quotedLength);
  Check((m.kind == Kind::kOtherError) == (error.err != EMSGSIZE), "not sorted by the error");
  if (error.err != EMSGSIZE) return;
  const bool earlier = header && header->sequence < firstOfStep;
  Check((m.kind == Kind::kRefusedEarlier) == earlier, "a late refusal taken for a current one");
  if (m.kind != Kind::kRefusedNow) return;
  Check(m.refusal.kind ==
            (error.local ? TryOutcome::Kind::kHostRefused : TryOutcome::Kind::kPathRefused),
        "the refusal put down to the wrong side");
  Check(m.refusal.mtu == error.info, "the MTU named was not kept");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script script(data, size);
  switch (script.Byte() % 4) {
    case 0: {
      const std::uint8_t choice = script.Byte();
      const std::size_t datagramSize = kDatagramHeaderSize + choice % 64;
      // The ledger's deadline from the same byte: 0.1 to 25.6 ms, against clock steps of up
      // to 16 s.
      DatagramModel model(datagramSize, (choice + 1) * std::uint64_t{100'000});
      model.Run(script);
      break;
    }
    case 1:
      CheckBlock(script);
      break;
    case 2:
      CheckLines(script);
      break;
    default:
      CheckQueuedError(script);
      break;
  }
  return 0;
}
