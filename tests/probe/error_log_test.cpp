// The error log of a run: failed calls counted by call and error, one line per kind.

#include "probe/report/error_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/captured_file.h"

namespace orvane::probe {
namespace {

std::string Printed(const ErrorLog& log) {
  testing::CapturedFile out;
  log.Print(out.get());
  return out.Text();
}

// The same call named in two places is one kind of failure, wherever its name is stored: a
// debug build keeps identical string literals of different files at different addresses.
TEST(ErrorLog, CountsACallByItsNameNotWhereTheNameIsStored) {
  const char here[] = "connect";
  const char there[] = "connect";
  ASSERT_NE(static_cast<const void*>(here), static_cast<const void*>(there));
  ErrorLog log;
  log.Note(here, ECONNREFUSED);
  log.Note(there, ECONNREFUSED);
  // The log keeps the name, not a copy: it must outlive the log, as a literal does.
  const std::string elsewhere = "connect";
  ErrorLog other;
  other.Note(elsewhere.c_str(), ECONNREFUSED);
  log.Merge(other);
  EXPECT_EQ(Printed(log),
            "connect: Socket error ECONNREFUSED: The connection attempt was forcefully refused (3 "
            "times)\n");
}

TEST(ErrorLog, OneLinePerCallAndError) {
  struct Note {
    const char* call;
    int err;
  };
  struct Case {
    const char* name;
    std::vector<Note> notes;
    std::string printed;
  };
  const Case cases[] = {
      {"nothing failed", {}, ""},
      {"once, no count",
       {{"recv", ECONNREFUSED}},
       "recv: Socket error ECONNREFUSED: The connection attempt was forcefully refused\n"},
      {"same call, two errors, in the order first seen",
       {{"send", ECONNRESET}, {"send", ECONNREFUSED}, {"send", ECONNRESET}},
       "send: Socket error ECONNRESET: The connection has been reset by the remote peer (2 times)\n"
       "send: Socket error ECONNREFUSED: The connection attempt was forcefully refused\n"},
      {"two calls, same error",
       {{"send", ECONNREFUSED}, {"recv", ECONNREFUSED}},
       "send: Socket error ECONNREFUSED: The connection attempt was forcefully refused\n"
       "recv: Socket error ECONNREFUSED: The connection attempt was forcefully refused\n"},
      {"a stream that ended early",
       {{"recv", kClosedByPeer}, {"recv", kClosedByPeer}},
       "recv: The server closed the connection (2 times)\n"},
  };
  for (const auto& c : cases) {
    ErrorLog log;
    for (const auto& n : c.notes) log.Note(n.call, n.err);
    EXPECT_EQ(Printed(log), c.printed) << c.name;
  }
}

}  // namespace
}  // namespace orvane::probe
