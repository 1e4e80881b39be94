#pragma once
// Test support: a folder made for one run of a program as another user. The
// checkout (and its build tree) may sit where that user cannot go, such as a
// clone in a 0700 home folder, so whatever such a run needs (the executable,
// the folders beside it, fixtures) is copied in here first and run from
// here. The folder lies under /tmp, belongs to the user, and goes with
// everything in it when the test ends.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace tarnwick::testing {

class RunFolder {
 public:
  // Reachable by `user`, or by this process's own user when none is given.
  explicit RunFolder(const std::optional<RunAs>& user);
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  std::filesystem::path path() const { return folder_.path(); }

  // Copies a file or a whole folder in, under `name` (its own name when
  // empty); the user may read what is copied and run what was executable,
  // and change none of it. Answers the copy's path; throws
  // std::runtime_error when it cannot copy.
  std::filesystem::path copy(const std::filesystem::path& from, std::string_view name = {});

 private:
  TempFolder folder_{"tarnwick-run"};
};

}  // namespace tarnwick::testing
