#include "desktop/key_use_approval.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "shell/display_names.h"

namespace tarnwick::desktop {

using shell::display_client_name;
using shell::display_key_name;
using shell::isolated;
using shell::kLeftToRightMark;

// Anyone can name a client by copying a program, and a key's name is typed
// by whoever shares the vault: each name is shown from what is known to be
// safe, in a directional isolate of its own, inside a sentence that reads
// left to right whatever the names hold.
std::string approval_label(std::string_view client_name) {
  if (client_name.empty()) return "有程式";
  return "「" + isolated(display_client_name(client_name)) + "」";
}

std::string approval_reason(std::string_view key_name, std::string_view client_name) {
  return std::string(kLeftToRightMark) + approval_label(client_name) + "想用 SSH 金鑰「" +
         isolated(display_key_name(key_name)) + "」登入";
}

std::string approval_message(std::string_view reason) { return std::string(reason) + "。\n\n要允許這一次嗎？"; }

namespace {

// A one-shot channel for the system's reply. The reply callback keeps its own
// reference, so a reply after the waiter gave up lands here and is dropped.
struct ReplyChannel {
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<platform::OwnerAnswer> value;

  void send(platform::OwnerAnswer answer) {
    {
      std::lock_guard lock(mutex);
      if (value) return;
      value = answer;
    }
    arrived.notify_all();
  }
};

}  // namespace

bool authorize_key_use(platform::OwnerAuthentication& authentication, const AskWithDialog& ask,
                       std::string_view key_name, std::string_view client_name, std::chrono::milliseconds wait,
                       std::stop_token withdrawn) {
  std::string reason = approval_reason(key_name, client_name);
  auto ask_with_dialog = [&] {
    if (withdrawn.stop_requested()) return false;
    return ask(ApprovalDialog{std::string(kApprovalTitle), approval_message(reason), std::string(kAllowButton),
                              std::string(kRefuseButton), kApprovalInputDelay, withdrawn});
  };
  if (!authentication.can_evaluate()) return ask_with_dialog();
  if (withdrawn.stop_requested()) return false;

  auto channel = std::make_shared<ReplyChannel>();
  authentication.evaluate(reason, [channel](platform::OwnerAnswer answer) { channel->send(answer); });
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::optional<platform::OwnerAnswer> answer;
  {
    // The system's prompt cannot be taken down from here; a withdrawal ends
    // the wait, and the prompt's answer is dropped when it comes.
    std::stop_callback on_withdrawn(withdrawn, [channel] { channel->send(platform::OwnerAnswer::kRefused); });
    std::unique_lock lock(channel->mutex);
    channel->arrived.wait_until(lock, deadline, [&] { return channel->value.has_value(); });
    answer = channel->value;
  }
  // Only the user refuses: a system that could not ask anyone (no
  // authentication agent in this session) leaves the question to the dialog.
  if (answer == platform::OwnerAnswer::kNotAsked) return ask_with_dialog();
  return answer == platform::OwnerAnswer::kAllowed;
}

}  // namespace tarnwick::desktop
