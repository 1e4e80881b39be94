#pragma once
// Asking the user to allow one use of a key marked "confirm": the texts of
// the prompt, and the wait for the answer from the system's owner
// authentication or, where the system offers none, from a dialog.
//
// Thread-safety: the wait blocks its calling thread, never the main thread; the
// dialog is built on the main thread.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/owner_authentication.h"

namespace tarnwick::desktop {

inline constexpr std::string_view kApprovalTitle = "Tarnwick保險箱";
inline constexpr std::string_view kAllowButton = "允許";
inline constexpr std::string_view kRefuseButton = "拒絕";
inline constexpr std::chrono::seconds kOwnerAuthenticationWait{120};
// How long the dialog ignores key presses and its allow button after it
// appears: an Enter or a Space meant for another window, or a click already
// on its way, must not answer a prompt the user has not seen. Browsers hold
// their permission prompts for about as long.
inline constexpr std::chrono::milliseconds kApprovalInputDelay{1000};

// "「<client>」", or "有程式" when the client's name is unknown (empty). Both
// names appear as display_names.h shows them, each in its own directional
// isolate.
std::string approval_label(std::string_view client_name);
// "<left-to-right mark><label>想用 SSH 金鑰「<key name>」登入"
std::string approval_reason(std::string_view key_name, std::string_view client_name);
// "<reason>。\n\n要允許這一次嗎？"
std::string approval_message(std::string_view reason);

// The allow-or-refuse dialog: a warning with the two buttons, no parent. The
// refuse button is the default and has the focus; for `input_delay` after it
// appears, keys and the allow button do nothing.
struct ApprovalDialog {
  std::string title;
  std::string message;
  std::string allow_label;
  std::string refuse_label;
  std::chrono::milliseconds input_delay{0};
  // Stopped when the answer is no longer wanted: the dialog goes at once.
  std::stop_token withdrawn;
};

// Shows the dialog and blocks the calling thread (never the main thread)
// until the user answers: true only for the allow button. Returns false when
// the dialog cannot be shown, and at once when it is withdrawn.
using AskWithDialog = std::function<bool(const ApprovalDialog&)>;

// Asks the user to allow one use of `key_name` by `client_name`. Uses owner
// authentication when it can evaluate, waiting at most `wait` for its reply
// (refuse on time-out; a later reply is dropped), and falls back to the
// dialog when it could not ask anyone; otherwise the dialog, with no time
// limit. A stop on `withdrawn` refuses at once and takes the dialog down.
// Blocks the calling thread; never call it on the main thread.
bool authorize_key_use(platform::OwnerAuthentication& authentication, const AskWithDialog& ask,
                       std::string_view key_name, std::string_view client_name,
                       std::chrono::milliseconds wait = kOwnerAuthenticationWait, std::stop_token withdrawn = {});

}  // namespace tarnwick::desktop
