/*
 * Gives, for a Unix socket, the peer's pid, uid and gid as the kernel recorded them. It also names
 * a process by its /proc comm entry, turned into UTF-8 lossily. One backend instance, made on
 * first use, serves every caller.
 */
#include "platform/peer_identity.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/text.h"

namespace tarnwick::platform {
namespace {

// The kernel keeps at most 16 bytes of a name; 256 leaves room for any
// future longer form without a second read.
constexpr std::size_t kNameBufferSize = 256;

class LinuxPeerIdentity final : public PeerIdentity {
 public:
  std::optional<PeerCredentials> credentials(int fd) const override {
    ucred cred{};
    socklen_t length = sizeof cred;
    // A failed call, or a record of another size, gives no credentials.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) {
      return std::nullopt;
    }
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
  }

  std::string process_name(pid_t pid) const override {
    if (pid <= 0) return {};
    const std::string path = "/proc/" + std::to_string(pid) + "/comm";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[kNameBufferSize];
    ssize_t n;
    // A read cut short by a signal is retried; one read suffices because the name fits the buffer.
    do {
      n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return {};
    std::string_view name(buffer, static_cast<std::size_t>(n));
    // The comm entry ends with a line feed that is not part of the name.
    if (name.ends_with('\n')) name.remove_suffix(1);
    return utf8_lossy(name);
  }
};

}  // namespace

std::shared_ptr<const PeerIdentity> system_peer_identity() {
  static const auto identity = std::make_shared<const LinuxPeerIdentity>();
  return identity;
}

}  // namespace tarnwick::platform
