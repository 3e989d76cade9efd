#include "probe/report/error_log.h"

#include <cstring>

#include "control/sock_error_text.h"
#include "platform/socket_errors.h"

namespace orvane::probe {

void ErrorLog::Note(const char* call, int err) {
  for (auto& entry : entries_) {
    if (entry.err == err && std::strcmp(entry.call, call) == 0) {
      ++entry.count;
      return;
    }
  }
  entries_.push_back({call, err, 1});
}

void ErrorLog::Merge(const ErrorLog& other) {
  for (const auto& entry : other.entries_) {
    for (std::uint64_t i = 0; i < entry.count; ++i) Note(entry.call, entry.err);
  }
}

void ErrorLog::Print(std::FILE* out) const {
  for (const auto& entry : entries_) {
    std::fprintf(out, "%s: %s", entry.call,
                 entry.err == kClosedByPeer ? "The server closed the connection"
                                            : SockErrorText(SocketErrorFromErrno(entry.err)));
    if (entry.count > 1)
      std::fprintf(out, " (%llu times)", static_cast<unsigned long long>(entry.count));
    std::fputc('\n', out);
  }
}

}  // namespace orvane::probe
