// SPDX-License-Identifier: BSD-2-Clause
#include "probe/measure/schedule.h"

#include <algorithm>

namespace orvane::probe {

std::uint64_t DatagramSchedule::Due(std::uint64_t now) const {
  if (catchUp_ == CatchUp::kLetMissedGo) return now >= NextDue() ? 1 : 0;
  // Every slot up to and including the current one.
  const std::uint64_t due = SlotAt(now) + 1;
  return due > next_ ? std::min(due - next_, mostAtOnce_) : 0;
}

void DatagramSchedule::Sent(std::uint64_t count, std::uint64_t now) {
  if (count == 0) return;
  next_ += count;
  // The slots that went by unsent are not owed, the current one included: it was just used.
  if (catchUp_ == CatchUp::kLetMissedGo) next_ = std::max(next_, SlotAt(now) + 1);
}

}  // namespace orvane::probe
