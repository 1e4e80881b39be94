#include "agent/peer_identity.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/unique_fd.h"

namespace tarnwick::agent {
namespace {

// The longest name handed on, in bytes: the process-name buffer's size. An
// executable's file name is at most 255 bytes, comm at most 15.
constexpr std::size_t kNameBufferSize = 256;

// readlink() of /proc/<pid>/exe never answers more than a page.
constexpr std::size_t kExePathBufferSize = 4096;

std::string proc_path(pid_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

// The last path element of the process's executable, or nothing when the link
// cannot be read (a zombie, a kernel thread, a process we may not inspect).
std::optional<std::string> executable_name(pid_t pid) {
  char path[kExePathBufferSize];
  const ssize_t n = ::readlink(proc_path(pid, "exe").c_str(), path, sizeof path);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof path) return std::nullopt;
  std::string_view full(path, static_cast<std::size_t>(n));
  const std::string_view name = full.substr(full.rfind('/') + 1);
  if (name.empty()) return std::nullopt;
  return std::string(name.substr(0, kNameBufferSize));
}

// /proc/<pid>/comm without its line feed: a name the process chose itself.
std::optional<std::string> command_name(pid_t pid) {
  const UniqueFd file(::open(proc_path(pid, "comm").c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  char buffer[kNameBufferSize];
  ssize_t n;
  do {
    n = ::read(file.get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  std::string_view name(buffer, static_cast<std::size_t>(n));
  if (name.ends_with('\n')) name.remove_suffix(1);
  return std::string(name);
}

class LinuxPeerIdentity final : public PeerIdentity {
 public:
  std::optional<PeerCredentials> credentials(int fd) const override {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) {
      return std::nullopt;
    }
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
  }

  std::string process_name(pid_t pid) const override {
    if (pid <= 0) return {};
    // Any process may rename itself (comm), so a client could call itself
    // "ssh" in the approval; its executable's name it cannot choose so freely.
    auto name = executable_name(pid);
    if (!name) name = command_name(pid);
    return name ? utf8_lossy(*name) : std::string();
  }
};

}  // namespace

std::shared_ptr<const PeerIdentity> system_peer_identity() {
  static const auto identity = std::make_shared<const LinuxPeerIdentity>();
  return identity;
}

}  // namespace tarnwick::agent
