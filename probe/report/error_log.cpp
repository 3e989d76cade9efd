// SPDX-License-Identifier: BSD-2-Clause
#include "probe/report/error_log.h"

#include <cstring>
#include <utility>

#include "control/sock_error_text.h"
#include "platform/socket_errors.h"
#include "probe/report/error_names.h"
#include "probe/report/format.h"

namespace orvane::probe {

void ErrorLog::Note(const char* call, int err) {
  for (auto& entry : entries_) {
    if (entry.err == err && std::strcmp(entry.call, call) == 0) {
      ++entry.count;
      return;
    }
  }
  entries_.push_back({call, err, 1, {}, {}});
}

void ErrorLog::NoteOther(const char* call, std::string name, std::string text) {
  entries_.push_back({call, kOtherError, 1, std::move(name), std::move(text)});
}

void ErrorLog::Merge(const ErrorLog& other) {
  for (const auto& entry : other.entries_) {
    if (entry.err == kOtherError) {
      entries_.push_back(entry);
      continue;
    }
    for (std::uint64_t i = 0; i < entry.count; ++i) Note(entry.call, entry.err);
  }
}

namespace {

constexpr const char* kClosedText = "The server closed the connection";

// The server's text for an error where its table has one, else the name and the system's text.
std::string LineText(int err) {
  if (err == kClosedByPeer) return kClosedText;
  const char* text = SockErrorText(SocketErrorFromErrno(err));
  // -1 is no error code at all, so its text is the table's text for an unknown one.
  if (std::strcmp(text, SockErrorText(-1)) != 0) return text;
  return "Socket error " + ErrorName(err) + ": " + ErrorText(err);
}

}  // namespace

std::string ErrorLog::ErrorJson(const std::string& reason) const {
  const Entry* most = nullptr;
  for (const auto& entry : entries_) {
    if (most == nullptr || entry.count > most->count) most = &entry;
  }
  JsonObject o;
  o.Text("reason", reason);
  if (most == nullptr) {
    return o.Raw("call", "null").Raw("name", "null").Raw("text", "null").Count("count", 0).Inner();
  }
  o.Text("call", most->call);
  if (most->err == kOtherError) {
    o.Text("name", most->name).Text("text", most->text);
  } else if (most->err == kClosedByPeer) {
    o.Raw("name", "null").Text("text", kClosedText);
  } else {
    o.Text("name", ErrorName(most->err)).Text("text", ErrorText(most->err));
  }
  return o.Count("count", most->count).Inner();
}

void ErrorLog::Print(std::FILE* out) const {
  for (const auto& entry : entries_) {
    std::fprintf(out, "%s: %s", entry.call,
                 entry.err == kOtherError ? entry.text.c_str() : LineText(entry.err).c_str());
    if (entry.count > 1)
      std::fprintf(out, " (%llu times)", static_cast<unsigned long long>(entry.count));
    std::fputc('\n', out);
  }
}

}  // namespace orvane::probe
