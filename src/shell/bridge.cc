// The page bridge: calls from window.__TARNWICK_IPC__.invoke arrive here as
// script messages with a reply, go to the framework's own commands (after the
// permission check) or to the program's command handler, and are answered
// exactly once. The order rule lives here: each page gets its answers in the
// order it called (PageAnswers).
//
// Every WebKit object of a call (its reply) is taken, kept and let go on the
// main thread, by PageAnswers alone; what other threads hold of a call is its
// number and a weak link to the list. No script value or script context is
// ever made or kept here: an answer goes back as the reply's message text
// (bridge_protocol.h), so no script engine of ours meets one of WebKit's.

#include <string.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "shell/app_impl.h"
#include "shell/bridge_protocol.h"

namespace tarnwick::shell {
namespace {

// Settles a call with a reply text of bridge_protocol.h. It goes as the
// reply's message, a text WebKit copies: nothing of a script engine is made
// or kept for it here.
void send_reply(WebKitScriptMessageReply* reply, SecretBuffer text) {
  text.push_back('\0');  // WebKit reads the text up to its end mark
  webkit_script_message_reply_return_error_message(reply, reinterpret_cast<const char*>(text.data()));
}

}  // namespace

// The calls of one window's pages whose answers have not gone back yet, by
// call number. A command may find its answer at any time, on any thread; the
// page gets the answers strictly in the order it called, so an answer that is
// ready waits for every earlier one of the same page. Calls of a page that is
// gone (a new document took its place) wait for nothing: their answers go as
// they come. Main thread only, and released there: dropping it lets go of
// every reply still held (WebKit settles those itself).
class PageAnswers {
 public:
  std::uint64_t take_place(WebKitScriptMessageReply* reply) {
    const std::uint64_t call = next_call_++;
    places_.emplace(call, Place{HeldReply(reply), std::nullopt});
    return call;
  }

  void answer(std::uint64_t call, SecretBuffer text) {
    const auto place = places_.find(call);
    if (place == places_.end()) return;
    if (call < page_start_) {
      send(place->second.reply, std::move(text));
      places_.erase(place);
      return;
    }
    place->second.text = std::move(text);
    for (auto first = places_.lower_bound(page_start_); first != places_.end() && first->second.text;
         first = places_.erase(first)) {
      send(first->second.reply, std::move(*first->second.text));
    }
  }

  // A new document in the window: the old page's late answers no longer wait
  // for one another; those already there go now.
  void end_page() {
    for (auto place = places_.lower_bound(page_start_); place != places_.end();) {
      if (!place->second.text) {
        ++place;
        continue;
      }
      send(place->second.reply, std::move(*place->second.text));
      place = places_.erase(place);
    }
    page_start_ = next_call_;
  }

 private:
  // One reference to a call's reply.
  class HeldReply {
   public:
    explicit HeldReply(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {}
    HeldReply(HeldReply&& other) noexcept : reply_(std::exchange(other.reply_, nullptr)) {}
    HeldReply& operator=(HeldReply&&) = delete;
    ~HeldReply() {
      if (reply_) webkit_script_message_reply_unref(reply_);
    }
    WebKitScriptMessageReply* get() const { return reply_; }

   private:
    WebKitScriptMessageReply* reply_;
  };

  struct Place {
    HeldReply reply;
    std::optional<SecretBuffer> text;  // the answer, once there
  };

  static void send(const HeldReply& reply, SecretBuffer text) { send_reply(reply.get(), std::move(text)); }

  std::map<std::uint64_t, Place> places_;
  std::uint64_t next_call_ = 1;
  std::uint64_t page_start_ = 1;  // the first call of the window's current page
};

namespace {

// One call's answer, given once from any thread; it joins its page's list on
// the main loop. The last holder answers a call nobody answered. It holds no
// WebKit object, so it may be let go on any thread.
class ReplyState {
 public:
  ReplyState(std::string name, std::weak_ptr<PageAnswers> page, std::uint64_t call)
      : name_(std::move(name)), page_(std::move(page)), call_(call) {}
  ReplyState(const ReplyState&) = delete;
  ReplyState& operator=(const ReplyState&) = delete;
  ~ReplyState() { answer(rejected_reply("Command " + name_ + " was not answered")); }

  void answer(SecretBuffer reply_text) {
    if (answered_.exchange(true)) return;
    // Answers handed over once the loop has ended are dropped, and with them
    // only text and a weak link: the replies stay with the list.
    run_on_main([page = page_, call = call_, text = std::make_shared<SecretBuffer>(std::move(reply_text))] {
      if (auto answers = page.lock()) answers->answer(call, std::move(*text));
    });
  }

 private:
  std::string name_;
  std::weak_ptr<PageAnswers> page_;
  std::uint64_t call_;
  std::atomic<bool> answered_{false};
};

std::unique_ptr<Responder> responder_for(std::shared_ptr<ReplyState> state) {
  return std::make_unique<ReplyResponder>(
      [state = std::move(state)](SecretBuffer reply) { state->answer(std::move(reply)); });
}

// The message text may hold private keys and passphrases: wiped and freed
// once the call has been handed over.
struct WipedText {
  gchar* text;
  std::size_t length;
  ~WipedText() {
    if (!text) return;
    explicit_bzero(text, length);
    g_free(text);
  }
};

void run_call(WindowImpl& window, AppImpl& app, const std::shared_ptr<ReplyState>& state, const CallMessage& call,
              std::string_view page_uri) {
  if (call.name.starts_with("plugin:")) {
    const CallOrigin origin{true, page_uri, window.label, window.label};
    if (!app.context.permissions || !app.context.permissions->admits(call.name, origin)) {
      state->answer(rejected_reply(not_allowed_text(call.name)));
      return;
    }
    auto args = parse_framework_args(call.args_json);
    if (!args) {
      state->answer(rejected_reply("invalid args for command " + call.name));
      return;
    }
    run_framework_command(app, window, call.name, *args, responder_for(state));
    return;
  }
  bool handled = false;
  if (app.handler) {
    App app_handle = app.handle();
    Window window_handle(window.shared_from_this());
    Invocation invocation{call.name, call.args_json, app_handle, window_handle, responder_for(state)};
    try {
      handled = app.handler(invocation);
    } catch (...) {
      handled = true;
      state->answer(rejected_reply("Command " + call.name + " failed"));
    }
  }
  if (!handled) state->answer(rejected_reply("Command " + call.name + " not found"));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* window = static_cast<WindowImpl*>(data);
  WipedText message{jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr, 0};
  if (message.text) message.length = strlen(message.text);
  auto call = message.text ? split_call_message(std::string_view(message.text, message.length)) : std::nullopt;
  // A closed window keeps no list: its late calls are refused at once.
  if (!window->answers) {
    send_reply(reply, rejected_reply("invalid call"));
    return TRUE;
  }
  auto state = std::make_shared<ReplyState>(call ? call->name : std::string(), window->answers,
                                            window->answers->take_place(reply));
  auto app = window->app.lock();
  if (!call || !app || !window->view) {
    state->answer(rejected_reply("invalid call"));
    return TRUE;
  }
  // Only the app's own pages reach native code.
  const char* uri = webkit_web_view_get_uri(window->view);
  if (!uri || !app->pages.is_own_page(uri)) {
    state->answer(rejected_reply("Command " + call->name + " refused outside the app's own pages"));
    return TRUE;
  }
  run_call(*window, *app, state, *call, uri);
  return TRUE;
}

}  // namespace

void end_page_answers(WindowImpl& window) {
  if (window.answers) window.answers->end_page();
}

void drop_page_answers(WindowImpl& window) { window.answers.reset(); }

void install_bridge(WindowImpl& window, WebKitUserContentManager* content_manager) {
  window.answers = std::make_shared<PageAnswers>();
  WebKitUserScript* script = webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_manager, script);
  webkit_user_script_unref(script);
  const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandlerName;
  g_signal_connect(content_manager, signal.c_str(), G_CALLBACK(on_script_message), &window);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager, kBridgeHandlerName, nullptr);
}

}  // namespace tarnwick::shell
