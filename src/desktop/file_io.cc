#include "desktop/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tarnwick::desktop {
namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<SecretBuffer, int> read_whole_file(const std::string& path, std::size_t limit) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(errno);
  SecretBuffer out;
  struct stat info {};
  if (::fstat(file.fd, &info) == 0 && info.st_size > 0) {
    // One more than the size, so reaching the end needs no regrowth.
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(info.st_size), limit) + 1);
  }
  for (;;) {
    if (out.size() == out.capacity()) out.reserve(std::max<std::size_t>(4096, out.capacity() * 2));
    const std::size_t room = out.capacity() - out.size();
    const std::size_t before = out.size();
    out.resize(out.capacity());
    const ssize_t got = ::read(file.fd, out.data() + before, room);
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

}  // namespace tarnwick::desktop
