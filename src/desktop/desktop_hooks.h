#pragma once
// The desktop side of the agent's hooks: asks the user before each use of a
// key marked "confirm", and tells the front end after every signature.
//
// Thread-safety: safe for concurrent use (immutable after construction); the
// approval blocks and so must not run on the main thread.

#include <memory>
#include <string>

#include "agent/agent_hooks.h"
#include "desktop/key_use_approval.h"
#include "platform/owner_authentication.h"
#include "shell/app.h"

namespace tarnwick::desktop {

class DesktopAgentHooks final : public agent::AgentHooks {
 public:
  DesktopAgentHooks(shell::App app, std::shared_ptr<platform::OwnerAuthentication> authentication,
                    std::chrono::milliseconds owner_wait = kOwnerAuthenticationWait);

  // Off the main thread only: blocks until the user answers, or until the
  // approval is withdrawn (the dialog then goes).
  bool authorize_agent_key_use(const std::string& key_name, const std::string& client_name,
                               std::stop_token withdrawn) const override;

  // Any thread: "vault-agent-used" {"client", "id", "name"}.
  void notify_agent_key_used(const std::string& id, const std::string& name,
                             const std::string& client_name) const override;

 private:
  shell::App app_;
  std::shared_ptr<platform::OwnerAuthentication> authentication_;
  std::chrono::milliseconds owner_wait_;
};

// Shows the approval dialog through the shell (on the main thread) and blocks
// the calling thread until it is answered. False when it cannot be shown, and
// at once when the dialog's `withdrawn` is stopped, which also takes it down.
bool ask_with_shell_dialog(const shell::App& app, const ApprovalDialog& dialog);

}  // namespace tarnwick::desktop
