// SPDX-License-Identifier: BSD-2-Clause
#include "probe/cli/options.h"

#include <cstring>
#include <string>
#include <string_view>

#include "probe/cli/dscp.h"

namespace orvane::probe {

namespace {

enum class OptionId {
  kPort,
  kTime,
  kIpv4,
  kIpv6,
  kJson,
  kHelp,
  kSize,
  kWindow,
  kRate,
  kCount,
  kWait,
  kConnections,
  kInflight,
  kVerify,
  kLines,
  kInterval,
  kTries,
  kDscp,
  kPlot,
  kChargenPort,
  kSkip,
  kConnectProbe,
  kLoadDscp,
};

// The modes an option belongs to, as bits.
constexpr unsigned kUdp = 1u << static_cast<unsigned>(ProbeMode::kUdp);
constexpr unsigned kEcho = 1u << static_cast<unsigned>(ProbeMode::kEcho);
constexpr unsigned kChargen = 1u << static_cast<unsigned>(ProbeMode::kChargen);
constexpr unsigned kConnect = 1u << static_cast<unsigned>(ProbeMode::kConnect);
constexpr unsigned kSweep = 1u << static_cast<unsigned>(ProbeMode::kSweep);
constexpr unsigned kLoad = 1u << static_cast<unsigned>(ProbeMode::kLoad);
constexpr unsigned kAllModes = kUdp | kEcho | kChargen | kConnect | kSweep | kLoad;

struct OptionSpec {
  const char* shortName;  // null if there is none
  const char* longName;   // null if there is none
  OptionId id;
  unsigned modes;
  const char* value;  // what the value is called in texts; null for a flag
};

constexpr OptionSpec kOptions[] = {
    {"-p", "--port", OptionId::kPort, kAllModes, "port number"},
    {"-t", "--time", OptionId::kTime, kAllModes & ~kSweep, "time"},
    {"-4", nullptr, OptionId::kIpv4, kAllModes, nullptr},
    {"-6", nullptr, OptionId::kIpv6, kAllModes, nullptr},
    {nullptr, "--json", OptionId::kJson, kAllModes, nullptr},
    {"-h", "--help", OptionId::kHelp, kAllModes, nullptr},
    {"-s", "--size", OptionId::kSize, kUdp | kEcho | kConnect | kSweep | kLoad, "size"},
    {"-w", "--window", OptionId::kWindow, kUdp, "window"},
    {"-r", "--rate", OptionId::kRate, kUdp | kLoad, "rate"},
    {"-n", "--count", OptionId::kCount, kUdp, "count"},
    {nullptr, "--wait", OptionId::kWait, kUdp | kSweep | kLoad, "wait"},
    {"-c", "--connections", OptionId::kConnections, kEcho | kChargen | kConnect | kLoad,
     "number of connections"},
    {nullptr, "--inflight", OptionId::kInflight, kEcho | kLoad, "number of bytes in flight"},
    {nullptr, "--verify", OptionId::kVerify, kChargen | kLoad, nullptr},
    {nullptr, "--lines", OptionId::kLines, kChargen | kLoad, nullptr},
    {"-i", "--interval", OptionId::kInterval, kAllModes, "interval"},
    {nullptr, "--tries", OptionId::kTries, kSweep, "number of tries"},
    {nullptr, "--dscp", OptionId::kDscp, kAllModes, "DSCP"},
    {nullptr, "--plot", OptionId::kPlot, kUdp | kLoad, "file name"},
    {nullptr, "--chargen-port", OptionId::kChargenPort, kLoad, "port number"},
    {nullptr, "--skip", OptionId::kSkip, kLoad, "phase"},
    {nullptr, "--connect-probe", OptionId::kConnectProbe, kLoad, nullptr},
    {nullptr, "--load-dscp", OptionId::kLoadDscp, kLoad, "DSCP"},
};

struct ModeEntry {
  const char* name;
  ProbeMode mode;
  std::uint16_t port;
  std::uint32_t size;
};

constexpr ModeEntry kModes[] = {
    {"udp", ProbeMode::kUdp, 7, 64},
    // As much as may be in flight by default: on loopback each send call goes out as a segment
    // of its own, so pieces of 16 KiB cost four times the calls and segments, and the server
    // four times the receives, of the window sent in one call: on a fast path the probe would
    // measure its own calls rather than the path.
    {"echo", ProbeMode::kEcho, 7, 65536},
    {"chargen", ProbeMode::kChargen, 19, 0},
    {"connect", ProbeMode::kConnect, 7, 8},
    // The largest datagram of a 9000-byte jumbo frame.
    {"sweep", ProbeMode::kSweep, 7, 8972},
    {"load", ProbeMode::kLoad, 7, 64},
};

const ModeEntry& EntryOf(ProbeMode mode) {
  return kModes[static_cast<unsigned>(mode)];
}

// The option an argument names, and the value it carries itself ("--port=7007"); null if the
// argument names no option.
const OptionSpec* FindOption(std::string_view arg, std::optional<std::string_view>& inlineValue) {
  inlineValue.reset();
  std::string_view name = arg;
  if (arg.substr(0, 2) == "--") {
    if (const auto equals = arg.find('='); equals != std::string_view::npos) {
      name = arg.substr(0, equals);
      inlineValue = arg.substr(equals + 1);
    }
  }
  for (const auto& option : kOptions) {
    if ((option.shortName != nullptr && name == option.shortName) ||
        (option.longName != nullptr && name == option.longName)) {
      return &option;
    }
  }
  return nullptr;
}

// A whole decimal number within [low, high]: digits only, no sign, no spaces.
std::optional<std::uint64_t> ParseWhole(std::string_view text, std::uint64_t low,
                                        std::uint64_t high) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

// A decimal number with an optional fraction ("2", "0.5", ".25", "3."), within [low, high]. Read
// digit by digit, so that no locale, exponent, "inf" or hexadecimal form slips in.
std::optional<double> ParseDecimal(std::string_view text, double low, double high) {
  double value = 0;
  double scale = 0;  // 0 before the point, then the weight of the next digit
  bool digits = false;
  for (const char c : text) {
    if (c == '.' && scale == 0) {
      scale = 0.1;
    } else if (c >= '0' && c <= '9') {
      digits = true;
      if (scale == 0) {
        value = value * 10 + (c - '0');
      } else {
        value += (c - '0') * scale;
        scale /= 10;
      }
      if (value > high) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!digits || value < low) return std::nullopt;
  return value;
}

struct Range {
  std::uint64_t low;
  std::uint64_t high;
};

Range SizeRange(ProbeMode mode) {
  switch (mode) {
    case ProbeMode::kUdp:
    case ProbeMode::kSweep:
    case ProbeMode::kLoad:
      return {kUdpMinSize, kUdpMaxSize};
    case ProbeMode::kConnect:
      return {0, kMaxWriteSize};
    default:
      return {1, kMaxWriteSize};
  }
}

void ReportBad(std::FILE* err, const OptionSpec& option, std::string_view value,
               const char* range) {
  std::fprintf(err, "Bad %s \"%.*s\" (%s)\n", option.value, static_cast<int>(value.size()),
               value.data(), range);
}

// An option whose value is one number within limits. Each row is the one place its limits are
// written: the parse and the error text ("datagrams, 1 to 100000") both come from it.
struct NumberRow {
  OptionId id;
  bool whole;  // digits only; otherwise decimals are allowed
  double low;  // the limits, both allowed
  double high;
  const char* unit;  // what the number counts, in the error text; null for none
  void (*set)(ProbeOptions& options, double value);
};

constexpr NumberRow kNumbers[] = {
    {OptionId::kPort, true, 1, 65535, nullptr,
     [](ProbeOptions& o, double v) { o.port = static_cast<std::uint16_t>(v); }},
    {OptionId::kChargenPort, true, 1, 65535, nullptr,
     [](ProbeOptions& o, double v) { o.chargenPort = static_cast<std::uint16_t>(v); }},
    {OptionId::kWindow, true, 1, 100000, "datagrams",
     [](ProbeOptions& o, double v) { o.window = static_cast<std::uint32_t>(v); }},
    {OptionId::kRate, false, 0.001, 1e7, "datagrams per second",
     [](ProbeOptions& o, double v) { o.rate = v; }},
    {OptionId::kCount, true, 1, 1e12, "datagrams",
     [](ProbeOptions& o, double v) { o.count = static_cast<std::uint64_t>(v); }},
    {OptionId::kWait, false, 0, 3600, "seconds", [](ProbeOptions& o, double v) { o.wait = v; }},
    {OptionId::kConnections, true, 1, kMaxConnections, nullptr,
     [](ProbeOptions& o, double v) { o.connections = static_cast<std::uint32_t>(v); }},
    {OptionId::kInflight, true, 1, 64u << 20, "bytes",
     [](ProbeOptions& o, double v) { o.inflight = static_cast<std::uint32_t>(v); }},
    {OptionId::kTries, true, 1, 100, nullptr,
     [](ProbeOptions& o, double v) { o.tries = static_cast<std::uint32_t>(v); }},
    {OptionId::kInterval, false, 0.01, 86400, "seconds",
     [](ProbeOptions& o, double v) { o.interval = v; }},
};

const NumberRow* NumberRowOf(OptionId id) {
  for (const auto& row : kNumbers) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// A limit as the error text writes it: no exponent, no trailing zeros ("0.001", "10000000").
std::string LimitText(double limit) {
  char text[48];
  std::snprintf(text, sizeof text, "%.6f", limit);
  std::string out = text;
  out.erase(out.find_last_not_of('0') + 1);
  if (out.back() == '.') out.pop_back();
  return out;
}

// "datagrams, 1 to 100000", or "1 to 100" for a row without a unit.
std::string RangeText(const char* unit, double low, double high) {
  std::string text = unit != nullptr ? std::string(unit) + ", " : std::string();
  return text + LimitText(low) + " to " + LimitText(high);
}

// The least value a row allows in a mode: a sweep's try must wait some time for its answer,
// where udp and load may leave at once.
double LowestFor(const NumberRow& row, ProbeMode mode) {
  if (row.id == OptionId::kWait && mode == ProbeMode::kSweep) return kSweepShortestWait;
  return row.low;
}

bool ApplyNumber(const NumberRow& row, const OptionSpec& option, std::string_view value,
                 ProbeOptions& options, std::FILE* err) {
  const double low = LowestFor(row, options.mode);
  std::optional<double> number;
  if (row.whole) {
    const auto whole =
        ParseWhole(value, static_cast<std::uint64_t>(low), static_cast<std::uint64_t>(row.high));
    if (whole) number = static_cast<double>(*whole);
  } else {
    number = ParseDecimal(value, low, row.high);
  }
  if (!number) {
    ReportBad(err, option, value, RangeText(row.unit, low, row.high).c_str());
    return false;
  }
  row.set(options, *number);
  return true;
}

// Stores the value of one option; false (with the reason written to err) if it is wrong.
bool ApplyValue(const OptionSpec& option, std::string_view value, ProbeOptions& options,
                std::FILE* err) {
  if (const NumberRow* row = NumberRowOf(option.id)) {
    return ApplyNumber(*row, option, value, options, err);
  }
  switch (option.id) {
    case OptionId::kDscp:
    case OptionId::kLoadDscp:
      if (const auto dscp = ParseDscp(value)) {
        (option.id == OptionId::kDscp ? options.dscp : options.loadDscp) = *dscp;
        return true;
      }
      ReportBad(err, option, value, "a name such as ef, af41, cs1, or 0 to 63");
      return false;
    case OptionId::kPlot:
      // "--plot --json" would otherwise write a picture named --json and leave the option out.
      if (value.substr(0, 2) == "--") {
        ReportBad(err, option, value,
                  ("it looks like an option; for a file of that name write ./" + std::string(value))
                      .c_str());
        return false;
      }
      if (!value.empty()) {
        options.plot = value;
        return true;
      }
      ReportBad(err, option, value, "the name of the SVG file to write");
      return false;
    case OptionId::kSkip:
      if (value == "download") {
        options.skipDownload = true;
      } else if (value == "updown") {
        options.skipUpDown = true;
      } else if (value == "recovery") {
        options.skipRecovery = true;
      } else {
        ReportBad(err, option, value, "download, updown or recovery");
        return false;
      }
      return true;
    case OptionId::kTime:
      // 0 runs until stopped; anything else is at least a millisecond.
      if (const auto seconds = ParseDecimal(value, 0, 1e6);
          seconds && !(*seconds < 0.001 && *seconds > 0)) {
        options.seconds = *seconds;
        options.timeGiven = true;
        return true;
      }
      ReportBad(err, option, value,
                (RangeText("seconds", 0.001, 1e6) + ", or 0 for no limit").c_str());
      return false;
    case OptionId::kSize: {
      // The limits depend on the mode: a udp datagram must hold our header and fit in IPv4.
      const Range r = SizeRange(options.mode);
      if (const auto size = ParseWhole(value, r.low, r.high)) {
        options.size = static_cast<std::uint32_t>(*size);
        return true;
      }
      ReportBad(
          err, option, value,
          RangeText("bytes", static_cast<double>(r.low), static_cast<double>(r.high)).c_str());
      return false;
    }
    default:
      return true;  // flags carry no value
  }
}

void ApplyFlag(OptionId id, ProbeOptions& options) {
  switch (id) {
    case OptionId::kIpv4:
      options.family = AddressFamily::kIpv4;
      break;
    case OptionId::kIpv6:
      options.family = AddressFamily::kIpv6;
      break;
    case OptionId::kJson:
      options.json = true;
      break;
    case OptionId::kVerify:
      options.check = ChargenCheck::kBlock;
      break;
    case OptionId::kLines:
      options.check = ChargenCheck::kLines;
      break;
    case OptionId::kConnectProbe:
      options.connectProbe = true;
      break;
    default:
      break;
  }
}

bool IsHelp(std::string_view arg) {
  return arg == "-h" || arg == "--help";
}

// "[::1]" names the address ::1, as in URLs.
std::string_view WithoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

const char* ModeName(ProbeMode mode) {
  return EntryOf(mode).name;
}

void PrintProbeUsage(std::FILE* out) {
  std::fputs(
      "Orvane probe v" ORVANE_VERSION
      ": measures UDP 'echo', TCP 'echo' and 'chargen' services\n"
      "  Usage: orvane-probe <mode> [options] <host>\n"
      "  Modes:\n"
      "    udp       datagrams to the echo port, every answer matched and checked\n"
      "    echo      TCP echo streams, written and read at once, checked byte for byte\n"
      "    chargen   TCP chargen readers\n"
      "    connect   connections per second, each sending a few bytes and reading them back\n"
      "    sweep     the largest UDP echo datagram that comes back, with and without DF\n"
      "    load      round trips while the path is idle, then loaded by chargen and echo streams\n"
      "    monitor   every target measured all the time, its figures served to Prometheus\n"
      "  Options (defaults in brackets):\n"
      "    -p, --port PORT           server port [7; chargen: 19]\n"
      "    -t, --time SECONDS        length of the run, decimals allowed; 0: until Ctrl+C [10]\n"
      "    -4, -6                    IPv4 or IPv6 only [what the host name gives first]\n"
      "    --json                    the summary as one JSON object\n"
      "    -i, --interval SECONDS    figures for each interval as the run goes; with --json,\n"
      "                              JSON lines: start, one per interval, end\n"
      "    --dscp CLASS              mark outgoing packets: ef, af41, cs1 ... or 0 to 63\n"
      "    -h, --help                this text\n"
      "  udp:\n"
      "    -s, --size BYTES          datagram size, 16 to 65507 [64]\n"
      "    -w, --window N            datagrams in flight [1]\n"
      "    -r, --rate N              N datagrams per second, paced, instead of a window\n"
      "    -n, --count N             stop after N datagrams (with or instead of --time)\n"
      "    --wait SECONDS            wait for late answers after the last send [1]\n"
      "    --plot FILE.svg           draw the round trips over time and their distribution\n"
      "  echo:\n"
      "    -c, --connections N       parallel connections [1]\n"
      "    -s, --size BYTES          bytes per send call [65536]\n"
      "    --inflight BYTES          bytes sent ahead of what came back, per connection [65536]\n"
      "  chargen:\n"
      "    -c, --connections N       parallel readers [1]\n"
      "    --verify                  check the stream against our repeated 1460-byte block\n"
      "    --lines                   check the RFC 864 rotating 72-character lines instead\n"
      "  connect:\n"
      "    -c, --connections N       connections kept going at once [1]\n"
      "    -s, --size BYTES          bytes sent and read back per connection [8]\n"
      "  sweep:\n"
      "    -s, --size BYTES          the largest datagram tried, 16 to 65507 [8972]\n"
      "    --tries N                 tries of each size before it counts as not answered [3]\n"
      "    --wait SECONDS            how long each try waits for its answer [0.25]\n"
      "  load: phases idle, download, updown (upload and download), recovery (idle again)\n"
      "    -t, --time SECONDS        length of each phase [5]\n"
      "    -r, --rate N              timed datagrams to the echo port per second [50]\n"
      "    -s, --size BYTES          size of the timed datagrams [64]\n"
      "    -c, --connections N       chargen readers and echo streams of the load [8]\n"
      "    --chargen-port PORT       the chargen port [19]\n"
      "    --verify, --lines         check the chargen streams as in chargen mode\n"
      "    --inflight BYTES          echo bytes ahead of what came back [4194304]\n"
      "    --skip PHASE              leave out download, updown or recovery (repeatable)\n"
      "    --connect-probe           also time a TCP connect to the echo port every 200 ms\n"
      "    --load-dscp CLASS         mark the load's connections apart from the datagrams\n"
      "    --wait SECONDS            wait for late answers after the last phase [1]\n"
      "    --plot FILE.svg           draw the phases, round trips and their distribution\n"
      "  monitor (until stopped; orvane-probe monitor [options] [host ...]):\n"
      "    --config FILE             targets and streams (YAML), read again on SIGHUP\n"
      "    --listen ADDR:PORT        where Prometheus scrapes /metrics [:19007]\n"
      "  Exit status: 0 all intact, 1 corruption or nothing came back or a failed run,\n"
      "  2 usage error, 3 interrupted before the planned end\n",
      out);
}

std::optional<int> ParseProbeCommandLine(int argc, const char* const* argv, ProbeOptions& options,
                                         std::FILE* out, std::FILE* err) {
  if (argc < 2) {
    PrintProbeUsage(err);
    return kExitUsage;
  }
  if (IsHelp(argv[1])) {
    PrintProbeUsage(out);
    return kExitIntact;
  }
  const ModeEntry* mode = nullptr;
  for (const auto& entry : kModes) {
    if (std::strcmp(argv[1], entry.name) == 0) mode = &entry;
  }
  if (mode == nullptr) {
    std::fprintf(err, "Unknown mode \"%s\"\n", argv[1]);
    return kExitUsage;
  }
  options = ProbeOptions{};
  options.mode = mode->mode;
  options.size = mode->size;
  if (mode->mode == ProbeMode::kLoad) {
    options.seconds = kLoadSeconds;
    options.rate = kLoadRate;
    options.connections = kLoadConnections;
    options.inflight = kLoadInflight;
  }
  bool windowGiven = false;
  bool countGiven = false;
  bool waitGiven = false;
  bool hostGiven = false;

  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::optional<std::string_view> inlineValue;
    const OptionSpec* option =
        arg.size() > 1 && arg[0] == '-' ? FindOption(arg, inlineValue) : nullptr;
    if (option == nullptr) {
      if (arg.size() > 1 && arg[0] == '-') {
        std::fprintf(err, "Unknown option \"%s\"\n", argv[i]);
        return kExitUsage;
      }
      if (hostGiven) {
        std::fprintf(err, "Unexpected argument \"%s\": the host is \"%s\"\n", argv[i],
                     options.host.c_str());
        return kExitUsage;
      }
      options.host = WithoutBrackets(arg);
      hostGiven = true;
      continue;
    }
    if (option->id == OptionId::kHelp) {
      PrintProbeUsage(out);
      return kExitIntact;
    }
    if ((option->modes & (1u << static_cast<unsigned>(options.mode))) == 0) {
      std::fprintf(err, "Option \"%s\" is not for %s\n", argv[i], mode->name);
      return kExitUsage;
    }
    if (option->value == nullptr) {
      if (inlineValue) {
        std::fprintf(err, "Option \"%s\" takes no value\n", argv[i]);
        return kExitUsage;
      }
      const ChargenCheck checkBefore = options.check;
      ApplyFlag(option->id, options);
      if (checkBefore != ChargenCheck::kNone && options.check != checkBefore) {
        std::fputs("Choose --verify or --lines, not both\n", err);
        return kExitUsage;
      }
      continue;
    }
    std::string_view value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      std::fprintf(err, "Missing %s after \"%s\"\n", option->value, argv[i]);
      return kExitUsage;
    }
    if (!ApplyValue(*option, value, options, err)) return kExitUsage;
    windowGiven = windowGiven || option->id == OptionId::kWindow;
    countGiven = countGiven || option->id == OptionId::kCount;
    waitGiven = waitGiven || option->id == OptionId::kWait;
  }

  if (!hostGiven || options.host.empty()) {
    std::fputs("Missing host\n", err);
    return kExitUsage;
  }
  if (windowGiven && options.rate > 0) {
    std::fputs("Choose --window or --rate, not both\n", err);
    return kExitUsage;
  }
  // A phase without end would never let the next one start.
  if (options.mode == ProbeMode::kLoad && options.seconds == 0) {
    std::fputs("load needs phases of a length: -t 0 is not for load\n", err);
    return kExitUsage;
  }
  if (options.port == 0) options.port = mode->port;
  if (options.mode == ProbeMode::kSweep && !waitGiven) options.wait = kSweepWait;
  // A count alone ends the run; with a time as well, whichever comes first does.
  if (countGiven && !options.timeGiven) options.seconds = 0;
  return std::nullopt;
}

}  // namespace orvane::probe
