#include "desktop/desktop_hooks.h"

#include <future>

#include "desktop/vault_events.h"
#include "shell/display_names.h"

namespace tarnwick::desktop {

DesktopAgentHooks::DesktopAgentHooks(shell::App app, std::shared_ptr<platform::OwnerAuthentication> authentication,
                                     std::chrono::milliseconds owner_wait)
    : app_(std::move(app)), authentication_(std::move(authentication)), owner_wait_(owner_wait) {}

bool DesktopAgentHooks::authorize_agent_key_use(const std::string& key_name, const std::string& client_name,
                                                std::stop_token withdrawn) const {
  return authorize_key_use(
      *authentication_, [this](const ApprovalDialog& dialog) { return ask_with_shell_dialog(app_, dialog); }, key_name,
      client_name, owner_wait_, std::move(withdrawn));
}

void DesktopAgentHooks::notify_agent_key_used(const std::string& id, const std::string& name,
                                              const std::string& client_name) const {
  try {
    // The page shows the client's name in its notice, in a sentence of its
    // own: it gets the name shaped as in the dialog (plain ASCII, so it has
    // no direction to isolate; the page isolates it in its own markup). The
    // key's name is the page's own and goes back as the page gave it.
    emit_vault_event(app_, kVaultAgentUsedEvent,
                     {{"id", id}, {"name", name}, {"client", shell::display_client_name(client_name)}});
  } catch (...) {
    // The notice never fails the signature.
  }
}

bool ask_with_shell_dialog(const shell::App& app, const ApprovalDialog& dialog) {
  auto answer = std::make_shared<std::promise<bool>>();
  auto answered = answer->get_future();
  auto settle = [answer](bool allowed) {
    try {
      answer->set_value(allowed);
    } catch (const std::future_error&) {
      // Answered already.
    }
  };
  shell::MessageDialog message{dialog.title,       dialog.message,      shell::MessageKind::kWarning,
                               dialog.allow_label, dialog.refuse_label, std::nullopt,
                               dialog.input_delay};
  auto dismissal = std::make_shared<shell::DialogDismissal>();
  auto shown = app.message_dialog(std::move(message), settle, dismissal);
  if (!shown) return false;
  // Refused at once, also when the main loop no longer runs to close it.
  std::stop_callback on_withdrawn(dialog.withdrawn, [settle, dismissal] {
    settle(false);
    dismissal->dismiss();
  });
  return answered.get();
}

}  // namespace tarnwick::desktop
