#include "tests/support/run_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace tarnwick::testing {

namespace fs = std::filesystem;

RunFolder::RunFolder(const std::optional<RunAs>& user) {
  // mkdtemp made it 0700 and ours; handing it over keeps everyone else out.
  if (user && ::chown(folder_.path().c_str(), user->uid, user->gid) != 0) {
    throw std::runtime_error("cannot hand " + folder_.path() + " to uid " + std::to_string(user->uid));
  }
}

fs::path RunFolder::copy(const fs::path& from, std::string_view name) {
  const fs::path to = path() / (name.empty() ? from.filename() : fs::path(name));
  std::error_code error;
  fs::copy(from, to, fs::copy_options::recursive, error);
  if (error) throw std::runtime_error("cannot copy " + from.string() + ": " + error.message());
  // The copies stay this process's: readable by all, executable where they
  // were, writable by nobody else.
  const auto open_up = [](const fs::path& path) {
    const mode_t mode =
        fs::is_directory(path) || (fs::status(path).permissions() & fs::perms::owner_exec) != fs::perms::none ? 0755
                                                                                                              : 0644;
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot open up " + path.string());
  };
  open_up(to);
  if (fs::is_directory(to)) {
    for (const auto& entry : fs::recursive_directory_iterator(to)) open_up(entry.path());
  }
  return to;
}

}  // namespace tarnwick::testing
