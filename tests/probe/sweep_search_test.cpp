// SPDX-License-Identifier: BSD-2-Clause
// The sweep's search over simulated paths: what it finds with and without the don't-fragment
// bit, why larger datagrams did not come back, and that it never takes more steps than it
// promised.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "probe/measure/pattern.h"
#include "probe/measure/sweep_search.h"
#include "probe/report/summary.h"

namespace orvane::probe {
namespace {

using Kind = TryOutcome::Kind;
constexpr std::uint32_t kHeaders = 28;

// What a path does with a datagram of a payload size, with the bit or without it.
using Path = std::function<TryOutcome(std::uint32_t size, bool dontFragment)>;

TryOutcome Answered() {
  return {Kind::kAnswered, 0};
}
TryOutcome Silent() {
  return {Kind::kSilent, 0};
}

// A server that answers up to 1500 bytes behind a path of `mtu` whose router says so (or,
// with `silent`, drops them without a word); this host's interface takes `hostMtu`.
Path Link(std::uint32_t mtu, bool silent = false, std::uint32_t hostMtu = 65536) {
  return [=](std::uint32_t size, bool dontFragment) {
    const std::uint32_t packet = size + kHeaders;
    if (dontFragment && packet > hostMtu) return TryOutcome{Kind::kHostRefused, hostMtu};
    if (dontFragment && packet > mtu)
      return silent ? Silent() : TryOutcome{Kind::kPathRefused, mtu};
    return size <= 1500 ? Answered() : Silent();
  };
}

struct Found {
  SweepResult result;
  std::uint32_t steps = 0;
};

// `echoesAtMost`: the longest answer that came back cut short, as the run records it.
Found Sweep(const Path& path, std::uint32_t largest = 8972,
            std::optional<std::uint32_t> echoesAtMost = std::nullopt) {
  SweepSearch search(16, largest, kHeaders);
  Found found;
  found.result.echoesAtMost = echoesAtMost;
  while (const auto next = search.Next()) {
    ++found.steps;
    search.Record(path(next->size, next->dontFragment));
    if (found.steps > 1000) break;
  }
  search.Fill(found.result);
  EXPECT_LE(found.steps, SweepSearch::MostSteps(16, largest));
  return found;
}

TEST(SweepSearch, FindsTheLargestDatagramAndWhyNoLargerCameBack) {
  struct Case {
    const char* name;
    Path path;
    std::uint32_t largest;
    std::optional<std::uint32_t> dfLargest;
    std::optional<std::uint32_t> dfSmallestUnanswered;
    SweepCause cause;
    std::optional<std::uint32_t> mtu;
    std::optional<std::uint32_t> largestWithoutDf;
    std::optional<std::uint32_t> smallestUnansweredWithoutDf;
    bool serverLimit;
  };
  const Case cases[] = {
      {"loopback: the server's limit", Link(65536), 8972, 1500, 1501, SweepCause::kServerLimit,
       std::nullopt, 1500, 1501, true},
      {"a router says the MTU is 1280", Link(1280), 8972, 1252, 1253, SweepCause::kPathRefused,
       1280, 1500, 1501, true},
      {"a black hole above 1400", Link(1400, true), 8972, 1372, 1373, SweepCause::kBlackHole,
       std::nullopt, 1500, 1501, true},
      {"this host's interface takes 1500", Link(65536, false, 1500), 8972, 1472, 1473,
       SweepCause::kHostMtu, 1500, 1500, 1501, true},
      {"everything up to the largest tried", Link(65536), 1200, 1200, std::nullopt,
       SweepCause::kNone, std::nullopt, 1200, std::nullopt, false},
      {"nothing comes back", [](std::uint32_t, bool) { return Silent(); }, 8972, std::nullopt, 16,
       SweepCause::kNothingBack, std::nullopt, std::nullopt, 16, false},
      {"a server without a limit behind a black hole",
       [](std::uint32_t size, bool df) { return df && size > 1000 ? Silent() : Answered(); }, 8972,
       1000, 1001, SweepCause::kBlackHole, std::nullopt, 8972, std::nullopt, false},
      {"fragments lost as well",
       [](std::uint32_t size, bool) { return size > 1000 ? Silent() : Answered(); }, 8972, 1000,
       1001, SweepCause::kBlackHole, std::nullopt, 1000, 1001, false},
      {"the smallest and largest side by side",
       [](std::uint32_t size, bool) { return size > 16 ? Silent() : Answered(); }, 17, 16, 17,
       SweepCause::kBlackHole, std::nullopt, 16, 17, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer to every size is the same each time, so the confirmations agree.
    const SweepResult r = Sweep(c.path, c.largest).result;
    EXPECT_EQ(r.dfLargest, c.dfLargest);
    EXPECT_EQ(r.dfSmallestUnanswered, c.dfSmallestUnanswered);
    EXPECT_EQ(r.cause, c.cause);
    EXPECT_EQ(r.mtu, c.mtu);
    EXPECT_EQ(r.largestWithoutDf, c.largestWithoutDf);
    EXPECT_EQ(r.smallestUnansweredWithoutDf, c.smallestUnansweredWithoutDf);
    EXPECT_EQ(r.serverLimit, c.serverLimit);
    EXPECT_TRUE(r.steady);
  }
}

TEST(SweepSearch, ARefusalsSizeIsTriedFirstSoTheSearchIsShort) {
  // A refusal naming 1280 leads straight to 1252 and 1253, and 1500 is tried before any
  // halving: a handful of steps each time, not a binary search from 16 to 8972.
  EXPECT_EQ(Sweep(Link(1280)).steps, 12u);  // 16, 8972, 1252, 1253, confirm; 1253, 8972, 1500,
                                            // 1501, confirm
  EXPECT_EQ(Sweep(Link(65536)).steps, 7u);  // 16, 8972, 1500, 1501, confirm; 1501
}

TEST(SweepSearch, RefusalsThatNameEverOtherSizesCannotHoldItUp) {
  // A hostile path: every refusal names an MTU just above the largest size answered so far.
  std::uint32_t answeredUpTo = 0;
  const Path liar = [&](std::uint32_t size, bool df) {
    if (!df || size <= 2000) {
      answeredUpTo = std::max(answeredUpTo, size);
      return Answered();
    }
    return TryOutcome{Kind::kPathRefused, answeredUpTo + kHeaders + 1};
  };
  const Found found = Sweep(liar);
  EXPECT_EQ(found.result.dfLargest, std::optional<std::uint32_t>(2000));
  EXPECT_EQ(found.result.dfSmallestUnanswered, std::optional<std::uint32_t>(2001));
}

TEST(SweepSearch, ConfirmationsThatDisagreeAreReported) {
  // 1000 bytes come back the first time only.
  int triesOf1000 = 0;
  const Path flaky = [&](std::uint32_t size, bool) {
    if (size == 1000) return ++triesOf1000 == 1 ? Answered() : Silent();
    return size < 1000 ? Answered() : Silent();
  };
  const Found found = Sweep(flaky);
  EXPECT_FALSE(found.result.steady);
  EXPECT_EQ(found.result.dfLargest, std::optional<std::uint32_t>(1000)) << "as first found";
}

TEST(SweepSearch, ItsLongestSearchIsBounded) {
  // Two searches, each: smallest, largest, a refusal's size and the one above, 1500 and 1501,
  // the halvings and two confirmations.
  EXPECT_EQ(SweepSearch::MostSteps(16, 8972), 2u * (8 + 14));
  EXPECT_EQ(SweepSearch::MostSteps(16, 17), 2u * 8);
  EXPECT_EQ(SweepSearch::MostSteps(16, 16), 2u * 8);
}

TEST(SweepSummary, SaysWhatWasFoundAndWhy) {
  SweepResult r = Sweep(Link(1280)).result;
  r.target = {"bed", "198.18.1.2", 7};
  r.tries = 3;
  r.wait = 0.25;
  r.seconds = 1.5;
  r.mostSeconds = 33;
  r.sent = 20;
  r.answered = 12;
  EXPECT_EQ(SummaryJson(r),
            R"({"mode":"sweep","host":"bed","address":"198.18.1.2","port":7,"seconds":1.500,)"
            R"("most_seconds":33.000,"smallest":16,"largest":8972,"tries":3,"wait":0.250,)"
            R"("sent":20,"answered":12,"corrupted":0,"df_largest":1252,"df_packet":1280,)"
            R"("df_smallest_unanswered":1253,"cause":"fragmentation_needed","mtu":1280,)"
            R"("black_hole":false,"largest_without_df":1500,)"
            R"("smallest_unanswered_without_df":1501,"server_limit":true,"steady":true,)"
            R"("cut":0,"echoes_at_most":null,"elsewhere":null})"
            "\n");
  EXPECT_EQ(SummaryText(r),
            "UDP sweep of bed (198.18.1.2) port 7: sizes 16 to 8972, 3 tries of 0.250 s each, "
            "1.500 s\n"
            "  with DF: largest answered 1252 bytes (an IP packet of 1280), smallest not "
            "answered 1253\n"
            "  why not larger: the path refused 1253 bytes: fragmentation needed, MTU 1280\n"
            "  without DF: largest answered 1500 bytes (an IP packet of 1528), smallest not "
            "answered 1501, the server's limit of 1500 bytes\n"
            "  datagrams sent 20, answered 12, corrupted 0\n"
            "Largest datagram that came back: 1252 bytes with DF, 1500 without.\n");
  EXPECT_EQ(ExitStatusOf(r), kExitIntact);

  const SweepResult hole = Sweep(Link(1400, true)).result;
  EXPECT_NE(SummaryText(hole).find("a black hole: from 1373 bytes on, datagrams vanish"),
            std::string::npos);
  EXPECT_NE(SummaryJson(hole).find(R"("cause":"black_hole","mtu":null,"black_hole":true)"),
            std::string::npos);
  const SweepResult nothing = Sweep([](std::uint32_t, bool) { return Silent(); }).result;
  EXPECT_EQ(ExitStatusOf(nothing), kExitDamaged);
}

// While the search with the bit goes on, its figures (an interval's) give the bounds so far
// and no cause: a cause read from a half-done search claimed sizes never tried ("every size up
// to 2000 bytes came back" when only 16 had). Once it has ended, the cause is there.
TEST(SweepSummary, NoCauseUntilTheSearchWithTheBitHasEnded) {
  struct Case {
    const char* name;
    Path path;
    std::uint32_t largest;
    const char* cause;
  };
  const Case cases[] = {
      {"every size comes back", [](std::uint32_t, bool) { return Answered(); }, 2000, "none"},
      {"the server's own limit", Link(9000), 2000, "server_limit"},
      {"a black hole", Link(1400, true), 8972, "black_hole"},
      {"a router that says so", Link(1280), 8972, "fragmentation_needed"},
  };
  for (const Case& c : cases) {
    SweepSearch search(16, c.largest, kHeaders);
    SweepResult r;
    std::uint32_t steps = 0;
    std::uint32_t midway = 0;
    for (auto next = search.Next(); next && steps < 1000; next = search.Next(), ++steps) {
      search.Record(c.path(next->size, next->dontFragment));
      search.Fill(r);
      if (!r.searching) continue;
      ++midway;
      EXPECT_NE(SummaryText(r).find("  why not larger: not known yet"), std::string::npos)
          << c.name << "\n"
          << SummaryText(r);
      EXPECT_NE(SummaryJson(r).find(R"("cause":null,)"), std::string::npos) << c.name;
      EXPECT_NE(SummaryJson(r).find(R"("black_hole":false,)"), std::string::npos) << c.name;
      EXPECT_FALSE(r.serverLimit) << c.name;
    }
    EXPECT_GT(midway, 0u) << c.name;
    search.Fill(r);
    EXPECT_FALSE(r.searching) << c.name;
    EXPECT_NE(SummaryJson(r).find(std::string(R"("cause":")") + c.cause + "\""), std::string::npos)
        << c.name << "\n"
        << SummaryJson(r);
  }
}

// A server that echoes only the first N bytes of a datagram: the sizes above N find silence, as
// whole answers go, and the run has seen answers cut to N. That is the server's limit, said as
// such, and no black hole; cut answers of another length leave the silence unexplained.
TEST(SweepSearch, AServerThatCutsDatagramsShortIsItsOwnLimit) {
  const auto upTo = [](std::uint32_t limit) {
    return [=](std::uint32_t size, bool) { return size <= limit ? Answered() : Silent(); };
  };
  struct Case {
    const char* name;
    Path path;
    std::optional<std::uint32_t> echoesAtMost;
    SweepCause cause;
  } const cases[] = {
      {"cut at 2048", upTo(2048), 2048, SweepCause::kServerTruncates},
      {"cut at 8192", upTo(8192), 8192, SweepCause::kServerTruncates},
      {"cut at 1500", upTo(1500), 1500, SweepCause::kServerTruncates},
      {"silent above 2048, nothing cut", upTo(2048), std::nullopt, SweepCause::kBlackHole},
      {"silent above 1500, nothing cut", upTo(1500), std::nullopt, SweepCause::kServerLimit},
      {"cut to another length", upTo(2048), 1000, SweepCause::kBlackHole},
      {"the path refused first", Link(1280), 1500, SweepCause::kPathRefused},
  };
  for (const auto& c : cases) {
    SweepResult r = Sweep(c.path, 8972, c.echoesAtMost).result;
    EXPECT_EQ(r.cause, c.cause) << c.name;
    if (c.cause != SweepCause::kServerTruncates) continue;
    r.cut = 3;
    r.answered = 10;
    EXPECT_EQ(ExitStatusOf(r), kExitIntact) << c.name;
    const std::string limit = std::to_string(*c.echoesAtMost);
    EXPECT_NE(SummaryText(r).find("  why not larger: the server echoes at most " + limit +
                                  " bytes of a datagram: larger ones come back cut short (its "
                                  "limit, not the path's)\n"),
              std::string::npos)
        << SummaryText(r);
    EXPECT_NE(SummaryText(r).find("corrupted 0, cut short 3\n"), std::string::npos);
    EXPECT_NE(SummaryJson(r).find(R"("cause":"server_truncates","mtu":null,"black_hole":false)"),
              std::string::npos);
    EXPECT_NE(SummaryJson(r).find(R"("cut":3,"echoes_at_most":)" + limit + ","), std::string::npos);
  }
}

// An answer that is a datagram's first bytes, whole as far as it goes, is told from one that is
// damaged, whole, or too short to say which datagram it was.
TEST(CutDatagrams, AreTheFirstBytesOfWhatWasSentAndNothingElse) {
  const RepeatingPattern pattern = EchoPattern();
  std::vector<std::uint8_t> sent(4096);
  FillDatagram(sent.data(), sent.size(), {7, 99}, pattern);
  std::vector<std::uint8_t> changed = sent;
  changed[1000] ^= 1;
  struct Case {
    const char* name;
    const std::vector<std::uint8_t>* bytes;
    std::size_t length;
    bool cut;
  } const cases[] = {
      {"its first 2048 bytes", &sent, 2048, true},
      {"its header alone", &sent, 16, true},
      {"all but its last byte", &sent, 4095, true},
      {"whole", &sent, 4096, false},
      {"shorter than a header", &sent, 15, false},
      {"cut, with a byte changed before the cut", &changed, 2048, false},
      {"cut before a changed byte", &changed, 1000, true},
  };
  for (const auto& c : cases) {
    const auto header = ReadCutDatagram(c.bytes->data(), c.length, sent.size(), pattern);
    EXPECT_EQ(header.has_value(), c.cut) << c.name;
    if (header) {
      EXPECT_EQ(header->sequence, 7u) << c.name;
    }
  }
}

// The error queue's messages while the sweep tries the step whose first datagram is number 10:
// which say the current size was refused, and by whom, and which are late news or other errors.
TEST(SweepErrorQueue, TellsARefusalOfTheCurrentSizeFromTheRest) {
  using Meaning = QueuedErrorMeaning::Kind;
  const RepeatingPattern pattern = EchoPattern();
  std::vector<std::uint8_t> current(64);
  FillDatagram(current.data(), current.size(), {12, 5}, pattern);
  std::vector<std::uint8_t> earlier(64);
  FillDatagram(earlier.data(), earlier.size(), {9, 4}, pattern);
  struct Case {
    const char* name;
    QueuedError error;
    Meaning kind;
    TryOutcome::Kind refusal;
    std::uint32_t mtu;
  };
  const Case cases[] = {
      {"the path: fragmentation needed",
       {EMSGSIZE, false, 1400, current.data(), 64},
       Meaning::kRefusedNow,
       TryOutcome::Kind::kPathRefused,
       1400},
      {"this host's interface",
       {EMSGSIZE, true, 1500, current.data(), 64},
       Meaning::kRefusedNow,
       TryOutcome::Kind::kHostRefused,
       1500},
      {"quoted too briefly to tell",
       {EMSGSIZE, false, 1280, current.data(), 15},
       Meaning::kRefusedNow,
       TryOutcome::Kind::kPathRefused,
       1280},
      {"nothing quoted",
       {EMSGSIZE, true, 0, nullptr, 0},
       Meaning::kRefusedNow,
       TryOutcome::Kind::kHostRefused,
       0},
      {"an earlier size, late",
       {EMSGSIZE, false, 1400, earlier.data(), 64},
       Meaning::kRefusedEarlier,
       TryOutcome::Kind::kSilent,
       0},
      {"port unreachable",
       {ECONNREFUSED, false, 0, current.data(), 64},
       Meaning::kOtherError,
       TryOutcome::Kind::kSilent,
       0},
      {"host unreachable, earlier",
       {EHOSTUNREACH, false, 0, earlier.data(), 64},
       Meaning::kOtherError,
       TryOutcome::Kind::kSilent,
       0},
  };
  for (const auto& c : cases) {
    const QueuedErrorMeaning m = MeaningOf(c.error, 10);
    EXPECT_EQ(m.kind, c.kind) << c.name;
    if (c.kind != Meaning::kRefusedNow) continue;
    EXPECT_EQ(m.refusal.kind, c.refusal) << c.name;
    EXPECT_EQ(m.refusal.mtu, c.mtu) << c.name;
  }
}

}  // namespace
}  // namespace orvane::probe
