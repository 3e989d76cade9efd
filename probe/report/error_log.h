#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace orvane::probe {

inline constexpr int kClosedByPeer = -1;

// Failed calls, counted by call and error, for one report at the end of a run.
class ErrorLog {
 public:
  // An errno value, or kClosedByPeer for a stream that ended where it should not have. The
  // log keeps `call` itself, not a copy: it must outlive the log, as a string literal does.
  void Note(const char* call, int err);
  // Adds the counts of another log.
  void Merge(const ErrorLog& other);
  // One line per kind: "connect: Socket error ECONNREFUSED: ... (3 times)".
  void Print(std::FILE* out) const;

 private:
  struct Entry {
    const char* call;  // compared by its text: the same name may sit at two addresses
    int err;
    std::uint64_t count;
  };
  std::vector<Entry> entries_;
};

}  // namespace orvane::probe
