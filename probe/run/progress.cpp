// SPDX-License-Identifier: BSD-2-Clause
#include "probe/run/progress.h"

#include <unistd.h>

#include "probe/run/clock.h"

namespace orvane::probe {

Progress::Progress(std::FILE* err, std::uint64_t start)
    : err_(err),
      enabled_(err != nullptr && isatty(fileno(err)) == 1),
      start_(start),
      last_(start),
      next_(start + kSecond) {}

double Progress::Elapsed(std::uint64_t now) const {
  return static_cast<double>(now - start_) / 1e9;
}

double Progress::SinceLast(std::uint64_t now) const {
  return static_cast<double>(now - last_) / 1e9;
}

void Progress::Show(std::uint64_t now, const std::string& line) {
  std::fputs(line.c_str(), err_);
  std::fflush(err_);
  shown_ = true;
  last_ = now;
  while (next_ <= now) next_ += kSecond;
}

void Progress::Finish() {
  if (shown_) std::fputc('\n', err_);
}

}  // namespace orvane::probe
