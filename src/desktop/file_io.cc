#include "desktop/file_io.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "base/text.h"
#include "base/unique_fd.h"

namespace tarnwick::desktop {
namespace {

constexpr std::string_view kStagingExtension = "tarnwick-tmp";

Status os_failure(int error_number) { return fail(os_error_text(error_number)); }

// Reads an open file to its end; `size_hint` (the size fstat gave, or 0)
// saves the regrowth of the buffer.
std::expected<SecretBuffer, int> read_open_file(int fd, std::size_t limit, std::size_t size_hint) {
  SecretBuffer out;
  // One more than the size, so reaching the end needs no regrowth.
  if (size_hint > 0) out.reserve(std::min(size_hint, limit) + 1);
  for (;;) {
    if (out.size() == out.capacity()) out.reserve(std::max<std::size_t>(4096, out.capacity() * 2));
    const std::size_t room = out.capacity() - out.size();
    const std::size_t before = out.size();
    out.resize(out.capacity());
    const ssize_t got = ::read(fd, out.data() + before, room);
    if (got < 0) {
      out.resize(before);
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    out.resize(before + static_cast<std::size_t>(got));
    if (got == 0) return out;
    if (out.size() > limit) return std::unexpected(EFBIG);
  }
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote == 0) return fail("failed to write whole buffer");
    if (wrote < 0) return os_failure(errno);
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

// Writes, syncs and closes the freshly created staging file.
Status fill_staging_file(UniqueFd& file, std::string_view bytes) {
  // The umask may have taken bits off the creation mode.
  if (::fchmod(file.get(), 0600) != 0) return os_failure(errno);
  TARNWICK_RETURN_IF_ERROR(write_all(file.get(), bytes));
  if (::fsync(file.get()) != 0) return os_failure(errno);
  // Closed here, not by the holder, since a failed close can mean lost data.
  if (::close(file.release()) != 0) return os_failure(errno);
  return {};
}

}  // namespace

std::expected<struct stat, int> stat_regular_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(errno);
  if (!S_ISREG(info.st_mode)) return std::unexpected(kNotRegularFile);
  return info;
}

std::expected<SecretBuffer, int> read_regular_file(const std::string& path, std::size_t limit) {
  if (auto named = stat_regular_file(path); !named) return std::unexpected(named.error());
  // Non-blocking, so that a FIFO swapped in since does not hold the open.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(errno);
  if (!S_ISREG(info.st_mode)) return std::unexpected(kNotRegularFile);
  if (static_cast<std::uint64_t>(info.st_size) > limit) return std::unexpected(EFBIG);
  return read_open_file(file.get(), limit, static_cast<std::size_t>(info.st_size));
}

std::string staging_path(std::string_view path) {
  const std::size_t name_start = path.find_last_of('/') + 1;  // npos + 1 == 0
  const std::string_view name = path.substr(name_start);
  const std::size_t dot = name.find_last_of('.');
  std::string out(path);
  if (dot == std::string_view::npos || dot == 0) {
    out += '.';
  } else {
    out.resize(name_start + dot + 1);
  }
  out += kStagingExtension;
  return out;
}

Status write_file_atomically(const std::string& path, std::string_view bytes) {
  const std::string staging = staging_path(path);
  // A stale staging entry may be anything, a planted link among them: it is
  // removed, never written through, and the new file must be ours alone.
  if (::unlink(staging.c_str()) != 0 && errno != ENOENT) return os_failure(errno);
  UniqueFd file(::open(staging.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600));
  if (file.get() < 0) return os_failure(errno);
  Status done = fill_staging_file(file, bytes);
  if (done && ::rename(staging.c_str(), path.c_str()) != 0) done = os_failure(errno);
  if (!done) {
    ::unlink(staging.c_str());
    return done;
  }
  // The new file is in place; syncing the folder makes the rename itself
  // durable. A folder that cannot be synced still holds the old or the new
  // file after a crash, so a failure here is not the write's failure.
  UniqueFd folder(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
  return {};
}

Result<std::string> write_target_through_links(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
  const std::unique_ptr<char, decltype(&::free)> target(::realpath(path.c_str(), nullptr), ::free);
  if (!target) return fail(os_error_text(errno));
  return std::string(target.get());
}

}  // namespace tarnwick::desktop
