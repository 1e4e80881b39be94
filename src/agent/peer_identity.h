#pragma once
// Who is on the other end of a local stream socket: the peer's credentials as
// the kernel recorded them at connect time, and its process name.
//
// Thread-safety: every implementation here is immutable and may be used from
// any thread at once.

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tarnwick::agent {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

class PeerIdentity {
 public:
  virtual ~PeerIdentity() = default;

  // The credentials of the peer of the connected socket `fd`, or nothing when
  // the system cannot tell them.
  virtual std::optional<PeerCredentials> credentials(int fd) const = 0;

  // The process's name read as UTF-8 (invalid sequences replaced by U+FFFD),
  // or empty when it cannot be found. At most 256 bytes before the reading.
  virtual std::string process_name(pid_t pid) const = 0;
};

// The Linux backend: SO_PEERCRED, then the last path element of
// /proc/<pid>/exe, or /proc/<pid>/comm where the executable cannot be read.
std::shared_ptr<const PeerIdentity> system_peer_identity();

// A test double: answers fixed credentials for every socket (or nothing), and
// names from a table (empty for a process not in it).
class FixedPeerIdentity final : public PeerIdentity {
 public:
  FixedPeerIdentity(std::optional<PeerCredentials> credentials, std::map<pid_t, std::string> names)
      : credentials_(credentials), names_(std::move(names)) {}

  std::optional<PeerCredentials> credentials(int) const override { return credentials_; }
  std::string process_name(pid_t pid) const override {
    auto it = names_.find(pid);
    return it == names_.end() ? std::string() : it->second;
  }

 private:
  std::optional<PeerCredentials> credentials_;
  std::map<pid_t, std::string> names_;
};

}  // namespace tarnwick::agent
