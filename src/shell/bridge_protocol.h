#pragma once
// The text side of the page bridge, free of GTK so it can be tested alone:
// the script injected into the page, how a call message is split, how answers
// and events are written back, and which addresses count as the app's own.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/secret_buffer.h"
#include "shell/invocation.h"

namespace tarnwick::shell {

// Compact JSON text as it travels to the page. Texts come from file names and
// library messages; a stray invalid byte is replaced rather than turning an
// answer or an event into an exception. Any nlohmann JSON type (ordered, or
// with wiping strings) is written the same way.
template <class Json>
auto json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Resolves a call with a command's answer written as json_text, or rejects it
// with the command's error text.
void answer_call(Responder& responder, const Result<nlohmann::json>& result);

// How deep a call's arguments may nest, arrays and objects counted alike. No
// command needs more than 4 levels; the bound keeps every reader and every
// release of a parsed tree, recursive or not, small and quick.
inline constexpr std::size_t kMaxArgumentNesting = 64;

// A framework command's arguments object; nothing when the text is not a JSON
// object or nests deeper than kMaxArgumentNesting.
std::optional<nlohmann::json> parse_framework_args(std::string_view args_json);

// The name of the WebKit script message handler the injected script posts to.
inline constexpr char kBridgeHandlerName[] = "tarnwick";

// Defines window.__TARNWICK_IPC__ with invoke and transformCallback.
const std::string& bridge_script();

// A call arrives as the command name as a JSON string, a line feed, and the
// arguments object as JSON text. The name line never holds a raw line feed.
struct CallMessage {
  std::string name;
  std::string_view args_json;  // points into the message
};
std::optional<CallMessage> split_call_message(std::string_view message);

// The reply the injected script turns into a resolved or rejected promise:
// "1" and the JSON answer, or "0" and the error text as a JSON string (so
// that every character is kept, NULs too, in a text that holds none). It
// travels as the message of the post's rejection: a text WebKit copies, for
// which no script value is made on our side. Built in wiping memory, since an
// answer may carry private key texts.
SecretBuffer resolved_reply(std::string_view json);
SecretBuffer rejected_reply(std::string_view text);

// Answers a call by handing the reply text, still in wiping memory, to
// `send`, which passes it on to the page.
class ReplyResponder final : public Responder {
 public:
  using Send = std::function<void(SecretBuffer reply)>;
  explicit ReplyResponder(Send send) : send_(std::move(send)) {}
  void resolve(std::string json) override { send_(resolved_reply(json)); }
  void resolve_secret(SecretBuffer json) override { send_(resolved_reply(json.view())); }
  void reject(std::string text) override { send_(rejected_reply(text)); }

 private:
  Send send_;
};

// The script that hands one emitted event to the page callback `handler`.
std::string event_script(std::uint64_t handler, std::string_view event, std::uint64_t listener_id,
                         const nlohmann::json& payload);

// True for addresses of the embedded front end: tarnwick://localhost/…
bool is_app_uri(std::string_view uri);

// Event names the page may use: letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view name);

}  // namespace tarnwick::shell
