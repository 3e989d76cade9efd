// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace orvane::probe {

// The progress line, once a second on standard error when that is a terminal.
class Progress {
 public:
  // err: where the lines go, if a terminal; null for none.
  Progress(std::FILE* err, std::uint64_t start);
  [[nodiscard]] bool Due(std::uint64_t now) const { return enabled_ && now >= next_; }
  // When the next line is due; far away when lines are off.
  [[nodiscard]] std::uint64_t NextDue() const { return enabled_ ? next_ : UINT64_MAX; }
  // Seconds since the start and since the line before.
  [[nodiscard]] double Elapsed(std::uint64_t now) const;
  [[nodiscard]] double SinceLast(std::uint64_t now) const;
  void Show(std::uint64_t now, const std::string& line);
  // Moves past the last line, if any, so that the summary starts on a line of its own.
  void Finish();

 private:
  std::FILE* err_;
  bool enabled_;
  bool shown_ = false;
  std::uint64_t start_;
  std::uint64_t last_;
  std::uint64_t next_;
};

}  // namespace orvane::probe
