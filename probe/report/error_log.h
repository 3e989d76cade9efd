// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace orvane::probe {

inline constexpr int kClosedByPeer = -1;

// Failed calls, counted by call and error, for one report at the end of a run.
class ErrorLog {
 public:
  // An errno value, or kClosedByPeer for a stream that ended where it should not have. The
  // log keeps `call` itself, not a copy: it must outlive the log, as a string literal does.
  void Note(const char* call, int err);
  // An error that is no errno value (a name lookup's), with its own name and text.
  void NoteOther(const char* call, std::string name, std::string text);
  // Adds the counts of another log.
  void Merge(const ErrorLog& other);
  // One line per kind: "connect: Socket error ECONNREFUSED: ... (3 times)". An error the
  // server's table has no text for is named by the probe: "Socket error EACCES: Permission
  // denied".
  void Print(std::FILE* out) const;
  // Why a run failed, as a JSON object: "reason" (a phrase), then the kind noted most often
  // (the first of those noted as often): "call", "name", "text" (the system's) and "count",
  // each null (count 0) when nothing was noted.
  [[nodiscard]] std::string ErrorJson(const std::string& reason) const;

 private:
  struct Entry {
    const char* call;  // compared by its text: the same name may sit at two addresses
    int err;
    std::uint64_t count;
    std::string name;  // of an error noted by NoteOther, whose err is kOtherError
    std::string text;
  };
  static constexpr int kOtherError = -2;
  std::vector<Entry> entries_;
};

}  // namespace orvane::probe
