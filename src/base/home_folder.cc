/*
 * Finds the home folder from a non-empty HOME, or else from the user database entry for getuid(),
 * and joins a folder and a name with a slash.
 */
#include "base/home_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tarnwick {

std::optional<std::string> find_home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home);
  }
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  // A negative sysconf result means no suggested size, so 512 bytes are used.
  std::vector<char> buffer(suggested < 0 ? 512 : static_cast<std::size_t>(suggested));
  passwd entry{};
  passwd* found = nullptr;
  // One attempt only: a buffer that proves too small counts as no home folder.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  // An empty folder gets no slash, so ("", "x") gives "x", and ("a/", "b") gives "a/b".
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace tarnwick
