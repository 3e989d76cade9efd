// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// A folder of a test's own under /tmp, removed with everything in it however the test ends.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace orvane::testsupport {

class TempDir {
 public:
  // `prefix`: the start of the folder's name, e.g. "orvane-monitor".
  explicit TempDir(const std::string& prefix) {
    std::string name = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(name.data()) != nullptr) path_ = name;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // Empty if the folder could not be made.
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace orvane::testsupport
