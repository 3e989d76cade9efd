// SPDX-License-Identifier: BSD-2-Clause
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
      // The server's table has no row for these: the probe names them itself.
      {"a route that rejects the datagram",
       {{"send", EACCES}},
       "send: Socket error EACCES: Permission denied\n"},
      {"an argument the system refused, twice",
       {{"setsockopt", EINVAL}, {"setsockopt", EINVAL}},
       "setsockopt: Socket error EINVAL: Invalid argument (2 times)\n"},
      {"a number no table knows", {{"send", 4095}}, "send: Socket error error 4095: "},
  };
  for (const auto& c : cases) {
    ErrorLog log;
    for (const auto& n : c.notes) log.Note(n.call, n.err);
    const std::string printed = Printed(log);
    // The system's text for an unknown number varies; its start does not.
    EXPECT_EQ(printed.substr(0, c.printed.size()), c.printed) << c.name;
    EXPECT_EQ(printed.find("unknown socket error"), std::string::npos) << c.name;
  }
}

// The error member of a failed run's JSON: the reason, then the kind noted most often.
TEST(ErrorLog, TheErrorMemberNamesTheKindNotedMostOften) {
  struct Case {
    const char* name;
    std::vector<int> errs;  // each noted for "connect"
    bool other;             // and a name lookup's error noted too
    std::string json;
  };
  const Case cases[] = {
      {"nothing noted",
       {},
       false,
       R"({"reason":"why","call":null,"name":null,"text":null,"count":0})"},
      {"the most often, not the first",
       {ECONNRESET, ECONNREFUSED, ECONNREFUSED},
       false,
       R"({"reason":"why","call":"connect","name":"ECONNREFUSED","text":"Connection refused","count":2})"},
      {"the first of two as often",
       {EACCES, ENETUNREACH},
       false,
       R"({"reason":"why","call":"connect","name":"EACCES","text":"Permission denied","count":1})"},
      {"a stream closed by the server has no errno name",
       {kClosedByPeer},
       false,
       R"({"reason":"why","call":"connect","name":null,"text":"The server closed the connection","count":1})"},
      {"a name lookup's own error",
       {},
       true,
       R"({"reason":"why","call":"getaddrinfo","name":"EAI_NONAME","text":"Name or service not known","count":1})"},
  };
  for (const auto& c : cases) {
    ErrorLog log;
    for (const int err : c.errs) log.Note("connect", err);
    if (c.other) log.NoteOther("getaddrinfo", "EAI_NONAME", "Name or service not known");
    EXPECT_EQ(log.ErrorJson("why"), c.json) << c.name;
  }
}

}  // namespace
}  // namespace orvane::probe
