// SPDX-License-Identifier: BSD-2-Clause
// What a run reports: its exit status, the JSON object scripts read, the summary people read,
// and the progress line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe/report/format.h"
#include "probe/report/summary.h"

namespace orvane::probe {
namespace {

const Target kLoopback{"127.0.0.1", "127.0.0.1", 7007};
const Target kNamed{"localhost", "::1", 7019};

UdpResult Udp(UdpTally tally, std::optional<RttSummary> rtt = RttSummary{1, 2, 3, 4, 5}) {
  UdpResult r;
  r.target = kLoopback;
  r.size = 64;
  r.window = 32;
  r.seconds = 2;
  r.tally = tally;
  r.rtt = rtt;
  return r;
}

TEST(ProbeExitStatus, IntactWhenSomethingCameBackAndNothingWasDamaged) {
  struct Case {
    const char* name;
    int udp;
    UdpTally tally;
  } const udp[] = {
      {"all answered", kExitIntact, {10, 10, 0, 0, 0}},
      {"loss is a measurement", kExitIntact, {10, 1, 0, 0, 0}},
      {"duplicates and reordering are intact", kExitIntact, {10, 10, 5, 5, 0}},
      {"nothing came back", kExitDamaged, {10, 0, 0, 0, 0}},
      {"nothing sent", kExitDamaged, {0, 0, 0, 0, 0}},
      {"one damaged", kExitDamaged, {10, 9, 0, 0, 1}},
      {"only damaged ones", kExitDamaged, {10, 0, 0, 0, 10}},
  };
  for (const auto& c : udp) EXPECT_EQ(ExitStatusOf(Udp(c.tally)), c.udp) << c.name;

  EchoResult echo;
  echo.bytesVerified = 1;
  echo.failed = 5;
  EXPECT_EQ(ExitStatusOf(echo), kExitIntact) << "connections that failed lose nothing";
  echo.mismatches = 1;
  EXPECT_EQ(ExitStatusOf(echo), kExitDamaged);
  EXPECT_EQ(ExitStatusOf(EchoResult{}), kExitDamaged);

  ChargenResult chargen;
  chargen.bytes = 1;
  EXPECT_EQ(ExitStatusOf(chargen), kExitIntact);
  chargen.corrupted = 1;
  EXPECT_EQ(ExitStatusOf(chargen), kExitDamaged);
  EXPECT_EQ(ExitStatusOf(ChargenResult{}), kExitDamaged);

  ConnectResult connect;
  connect.completed = 1;
  connect.failed = 100;
  EXPECT_EQ(ExitStatusOf(connect), kExitIntact);
  connect.mismatches = 1;
  EXPECT_EQ(ExitStatusOf(connect), kExitDamaged);
  EXPECT_EQ(ExitStatusOf(ConnectResult{}), kExitDamaged);
}

TEST(ProbeJson, OneObjectOnOneLineWithEveryAgreedMember) {
  UdpResult udp = Udp({1000, 990, 2, 3, 1, 1}, RttSummary{12.5, 20.25, 30, 40.125, 1203.3333});
  udp.seconds = 3;
  udp.jitter = JitterSummary{4.5, 2.25, 19.5, 980};

  EchoResult echo;
  echo.target = kLoopback;
  echo.connections = 16;
  echo.seconds = 2.5;
  echo.bytesSent = 1'000'000'000;
  echo.bytesVerified = 750'000'000;
  echo.mismatches = 1;
  echo.firstMismatch = 65537;
  echo.failed = 2;
  echo.connectSeconds = 1.0125;
  echo.connectRetried = 1;

  ChargenResult chargen;
  chargen.target = kNamed;
  chargen.connections = 1;
  chargen.seconds = 0.5;
  chargen.bytes = 123'456'789;
  chargen.bytesBeforeStart = 456'789;  // in the bytes, not in the rate
  chargen.check = ChargenCheck::kLines;

  ConnectResult connect;
  connect.target = kLoopback;
  connect.size = 8;
  connect.parallel = 4;
  connect.seconds = 2;
  connect.completed = 28'001;
  connect.failed = 3;

  struct Case {
    std::string json;
    std::string expected;
  } const cases[] = {
      {SummaryJson(udp),
       R"({"mode":"udp","host":"127.0.0.1","address":"127.0.0.1","port":7007,"size":64,)"
       R"("seconds":3.000,"sent":1000,"answered":990,"lost":9,"duplicated":2,"reordered":3,)"
       R"("corrupted":1,"per_second":330.000,"rtt_us":{"min":12.500,"median":20.250,)"
       R"("p90":30.000,"p99":40.125,"max":1203.333},"window":32,"rate":0.000,)"
       R"("jitter_us":4.500,"ipdv_us":{"median":2.250,"p99":19.500},)"
       R"("refused":0,"elsewhere":null})"
       "\n"},
      {SummaryJson(Udp({5, 0, 0, 0, 0}, std::nullopt)),
       R"({"mode":"udp","host":"127.0.0.1","address":"127.0.0.1","port":7007,"size":64,)"
       R"("seconds":2.000,"sent":5,"answered":0,"lost":5,"duplicated":0,"reordered":0,)"
       R"("corrupted":0,"per_second":0.000,"rtt_us":{"min":null,"median":null,"p90":null,)"
       R"("p99":null,"max":null},"window":32,"rate":0.000,"jitter_us":0.000,)"
       R"("ipdv_us":{"median":null,"p99":null},"refused":0,"elsewhere":null})"
       "\n"},
      {SummaryJson(echo),
       R"({"mode":"echo","host":"127.0.0.1","address":"127.0.0.1","port":7007,)"
       R"("connections":16,"seconds":2.500,"bytes_sent":1000000000,"bytes_verified":750000000,)"
       R"("mb_per_s":300.000,"mismatches":1,"first_mismatch_offset":65537,"failed":2,)"
       R"("connect_seconds":1.012,"connect_retried":1})"
       "\n"},
      {SummaryJson(EchoResult{}),
       R"({"mode":"echo","host":"","address":"","port":0,"connections":0,"seconds":0.000,)"
       R"("bytes_sent":0,"bytes_verified":0,"mb_per_s":0.000,"mismatches":0,)"
       R"("first_mismatch_offset":null,"failed":0,"connect_seconds":null,"connect_retried":0})"
       "\n"},
      {SummaryJson(chargen),
       R"({"mode":"chargen","host":"localhost","address":"::1","port":7019,"connections":1,)"
       R"("seconds":0.500,"bytes":123456789,"mb_per_s":246.000,"check":"lines","corrupted":0,)"
       R"("first_corrupt_offset":null,"failed":0,"connect_seconds":null,"connect_retried":0,"lines_not_block":0})"
       "\n"},
      {SummaryJson(connect),
       R"({"mode":"connect","host":"127.0.0.1","address":"127.0.0.1","port":7007,"size":8,)"
       R"("seconds":2.000,"connections":28001,"per_second":14000.500,"mismatches":0,)"
       R"("failed":3,"parallel":4})"
       "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, c.expected);
}

TEST(ProbeJson, StringsAreEscaped) {
  EXPECT_EQ(JsonString("plain"), "\"plain\"");
  EXPECT_EQ(JsonString("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(JsonString(std::string("\n\t\x01\x1f", 4)), R"("\u000a\u0009\u0001\u001f")");
  EXPECT_EQ(JsonString("caf\xc3\xa9"), "\"caf\xc3\xa9\"") << "UTF-8 passes as it is";
}

TEST(ProbeSummary, ReadsPlainly) {
  UdpResult udp = Udp({1000, 990, 2, 3, 0}, RttSummary{12.5, 20.25, 30, 40.125, 1203.3333});
  udp.jitter = JitterSummary{4.5, 2.25, 19.5, 980};
  EXPECT_EQ(SummaryText(udp),
            "UDP echo to 127.0.0.1 port 7007: 64-byte datagrams, 32 in flight, 2.000 s\n"
            "  sent 1000, answered 990, lost 10, duplicated 2, reordered 3, corrupted 0\n"
            "  495 answers per second\n"
            "  round trip in microseconds: min 12.5, median 20.2, p90 30.0, p99 40.1, max 1203.3\n"
            "  jitter in microseconds: RFC 3550 4.5, IPDV median 2.2, p99 19.5\n"
            "All that came back was intact.\n");
  udp.jitter = JitterSummary{};
  EXPECT_NE(SummaryText(udp).find("  jitter in microseconds: RFC 3550 0.0, no IPDV (no two "
                                  "consecutive answers)\n"),
            std::string::npos);

  UdpResult nothing = Udp({5, 0, 0, 0, 0}, std::nullopt);
  nothing.target = kNamed;
  nothing.window = 0;
  nothing.rate = 100;
  EXPECT_EQ(SummaryText(nothing),
            "UDP echo to localhost (::1) port 7019: 64-byte datagrams, 100.000 per second, "
            "2.000 s\n"
            "  sent 5, answered 0, lost 5, duplicated 0, reordered 0, corrupted 0\n"
            "  0 answers per second\n"
            "Nothing came back.\n");

  EchoResult echo;
  echo.target = kLoopback;
  echo.connections = 2;
  echo.seconds = 1;
  echo.bytesSent = 3'000'000;
  echo.bytesVerified = 2'000'000;
  echo.mismatches = 1;
  echo.firstMismatch = 4096;
  EXPECT_EQ(SummaryText(echo),
            "TCP echo to 127.0.0.1 port 7007: 2 connections, 1.000 s\n"
            "  sent 3000000 bytes, verified 2000000 bytes, 2.00 MB/s\n"
            "  mismatches 1, the first at byte 4096 of its stream, failed connections 0\n"
            "Damage found.\n");

  ChargenResult chargen;
  chargen.target = kLoopback;
  chargen.connections = 1;
  chargen.seconds = 1;
  chargen.bytes = 5'000'000;
  chargen.bytesBeforeStart = 1'000'000;
  chargen.check = ChargenCheck::kBlock;
  chargen.failed = 1;
  EXPECT_EQ(SummaryText(chargen),
            "TCP chargen from 127.0.0.1 port 7007: 1 connection, 1.000 s, checked against our "
            "1460-byte block\n"
            "  received 5000000 bytes, 4.00 MB/s\n"
            "  corrupted 0, failed connections 1\n"
            "All that came back was intact.\n");
  // The time the connections took stands apart from the run's, and a retried SYN shows.
  chargen.connectSeconds = 1.5;
  chargen.connectRetried = 2;
  EXPECT_EQ(SummaryText(chargen),
            "TCP chargen from 127.0.0.1 port 7007: 1 connection, 1.000 s, checked against our "
            "1460-byte block\n"
            "  received 5000000 bytes, 4.00 MB/s\n"
            "  corrupted 0, failed connections 1\n"
            "  connections made in 1.500 s, before the clock started, 2 after the kernel sent "
            "its SYN again\n"
            "All that came back was intact.\n");

  ConnectResult connect;
  connect.target = kLoopback;
  connect.size = 8;
  connect.parallel = 1;
  connect.seconds = 2;
  connect.completed = 10'000;
  EXPECT_EQ(SummaryText(connect),
            "TCP connect to 127.0.0.1 port 7007: 8 bytes each, 1 at a time, 2.000 s\n"
            "  10000 connections, 5000 per second\n"
            "  mismatches 0, failed 0\n"
            "All that came back was intact.\n");
}

// What servers unlike ours do to datagrams, each said in words beside the figures: answers from
// another address (counted apart and named), refusals (not counted lost), and a window held up
// by datagrams never answered (so that the rate is not read as the server's speed).
TEST(ProbeSummary, UdpSaysWhatTheServerDid) {
  UdpResult elsewhere = Udp({50, 50, 0, 0, 0});
  elsewhere.target = Target{"127.0.0.5", "127.0.0.5", 24707};
  elsewhere.elsewhere = Elsewhere{50, "127.0.0.1", 24707};
  UdpResult refused = Udp({300, 50, 0, 0, 0});
  refused.tally.refused = 249;
  UdpResult silent = Udp({3, 0, 0, 0, 0}, std::nullopt);
  silent.tally.refused = 3;
  UdpResult waiting = Udp({300, 153, 0, 0, 0});
  waiting.window = 1;
  waiting.seconds = 30;
  UdpResult brief = waiting;  // the waiting cost a small part of the run
  brief.seconds = 200;
  struct Case {
    const char* name;
    UdpResult result;
    int status;
    std::vector<std::string> lines;  // in the text, in this order
    std::vector<std::string> json;   // in the JSON object
  } const cases[] = {
      {"answers from elsewhere",
       elsewhere,
       kExitDamaged,
       {"  sent 50, answered 50, lost 0,",
        "  answers from 127.0.0.1 port 24707, not the address asked (127.0.0.5 port 24707): 50 of "
        "50\n",
        "The server answered from another address: a connected client, a firewall or a NAT would "
        "drop these answers.\n"},
       {R"("refused":0,"elsewhere":{"answers":50,"address":"127.0.0.1","port":24707})"}},
      {"refused after some answers",
       refused,
       kExitIntact,
       {"  sent 300, answered 50, lost 1,",
        "  249 datagrams refused (ICMP port unreachable): nothing listened at the port",
        "All that came back was intact.\n"},
       {R"("lost":1,)", R"("refused":249,"elsewhere":null)"}},
      {"every one refused",
       silent,
       kExitDamaged,
       {"  sent 3, answered 0, lost 0,", "  3 datagrams refused", "Nothing came back.\n"},
       {R"("lost":0,)", R"("refused":3,)"}},
      {"a window held up by the unanswered",
       waiting,
       kExitIntact,
       {"  5 answers per second\n",
        "  147 of 300 were never answered; each kept its place in the window for 0.2 s or more "
        "before the next went out, so the answers per second are low because of the waiting, not "
        "the server's speed\n"},
       {R"("lost":147,)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = SummaryText(c.result);
    std::size_t at = 0;
    for (const auto& line : c.lines) {
      const auto found = text.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << "\nin\n" << text;
      at = found + line.size();
    }
    const std::string json = SummaryJson(c.result);
    for (const auto& member : c.json) EXPECT_NE(json.find(member), std::string::npos) << json;
    EXPECT_EQ(ExitStatusOf(c.result), c.status);
  }
  EXPECT_EQ(SummaryText(brief).find("never answered"), std::string::npos) << SummaryText(brief);
}

// Chargen checked against our block: a server that sent whole RFC 864 lines on every damaged
// stream had the wrong check, said so and given status 2; one damaged stream that was not lines
// is damage.
TEST(ProbeSummary, ChargenLinesWhereTheBlockWasAskedForAreAWrongCheck) {
  ChargenResult r;
  r.target = kLoopback;
  r.connections = 2;
  r.check = ChargenCheck::kBlock;
  r.corrupted = 2;
  r.firstCorrupt = 72;
  struct Case {
    std::uint64_t linesNotBlock;
    int status;
    const char* last;
  } const cases[] = {
      {2, kExitUsage,
       "This server sends RFC 864 lines of 72 characters and CR LF, not orvane's 1460-byte "
       "block: check it with --lines.\n"},
      {1, kExitDamaged, "Damage found.\n"},
      {0, kExitDamaged, "Damage found.\n"},
  };
  for (const auto& c : cases) {
    r.linesNotBlock = c.linesNotBlock;
    const std::string text = SummaryText(r);
    EXPECT_EQ(text.substr(text.size() - std::string(c.last).size()), c.last) << text;
    EXPECT_EQ(ExitStatusOf(r), c.status) << text;
    EXPECT_NE(SummaryJson(r).find("\"lines_not_block\":" + std::to_string(c.linesNotBlock)),
              std::string::npos);
  }
}

// One connection is "1 connection" wherever a summary counts them; the count in the JSON
// objects stays a number.
TEST(ProbeSummary, ACountOfOneIsSingular) {
  struct Case {
    std::uint32_t n;
    const char* heading;  // in the echo and chargen summaries' first lines
    const char* done;     // in the connect summary's second line
  };
  const Case cases[] = {
      {0, ": 0 connections, ", "  0 connections, "},
      {1, ": 1 connection, ", "  1 connection, "},
      {2, ": 2 connections, ", "  2 connections, "},
      {11, ": 11 connections, ", "  11 connections, "},
  };
  for (const auto& c : cases) {
    EchoResult echo;
    echo.target = kLoopback;
    echo.connections = c.n;
    ChargenResult chargen;
    chargen.target = kLoopback;
    chargen.connections = c.n;
    ConnectResult connect;
    connect.target = kLoopback;
    connect.completed = c.n;
    EXPECT_NE(SummaryText(echo).find(c.heading), std::string::npos) << SummaryText(echo);
    EXPECT_NE(SummaryText(chargen).find(c.heading), std::string::npos) << SummaryText(chargen);
    EXPECT_NE(SummaryText(connect).find(c.done), std::string::npos) << SummaryText(connect);
  }
}

// A rise or fall that rounds to nothing is shown as "+0.0", never as a negative zero; what
// rounds to something keeps its sign.
TEST(ProbeSummary, SignedFiguresHaveNoNegativeZero) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  };
  const Case cases[] = {
      {0.0, 1, "+0.0"},       {-0.0, 1, "+0.0"},       {-0.04, 1, "+0.0"},  {0.04, 1, "+0.0"},
      {-0.06, 1, "-0.1"},     {-0.3, 1, "-0.3"},       {12.25, 1, "+12.2"}, {-0.0004, 3, "+0.000"},
      {-0.0006, 3, "-0.001"}, {-100.5, 3, "-100.500"}, {-10.0, 0, "-10"},   {-0.4, 0, "+0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Signed(c.value, c.decimals), c.text) << c.value << " to " << c.decimals;
  }
}

TEST(ProbeProgress, LinesKeepTheirLengthSoThatEachCoversTheLast) {
  // The largest figures a long, fast run reaches: 11 days; 999 million datagrams or 99,999 MB
  // a second; a petabyte.
  UdpTally big{99'999'999'999, 99'999'999'999, 0, 0, 9'999'999};
  const std::string lines[][2] = {
      {UdpProgress(1, 0, UdpTally{}), UdpProgress(999'999, 999'999'999, big)},
      {StreamProgress(1, 0, 0, 0, 0),
       StreamProgress(999'999, 99'999.99, 999'999'999'999'999, 999'999, 999'999)},
      {ConnectProgress(1, 0, 0, 0),
       ConnectProgress(999'999, 999'999'999, 999'999'999'999, 99'999'999)},
  };
  for (const auto& pair : lines) {
    EXPECT_EQ(pair[0].size(), pair[1].size()) << pair[0] << "\n" << pair[1];
    EXPECT_EQ(pair[0].back(), '\r');
    EXPECT_EQ(pair[0].find('\n'), std::string::npos);
    EXPECT_LE(pair[0].size(), 80u) << "wider than a terminal";
  }
}

}  // namespace
}  // namespace orvane::probe
