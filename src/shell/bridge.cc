// The page bridge: calls from window.__TARNWICK_IPC__.invoke arrive here as
// script messages with a reply, go to the framework's own commands (after the
// permission check) or to the program's command handler, and are answered
// exactly once. The order rule lives here: each page gets its answers in the
// order it called (PageAnswers).

#include <string.h>

#include <atomic>
#include <deque>
#include <thread>

#include "shell/app_impl.h"
#include "shell/bridge_protocol.h"

namespace tarnwick::shell {
namespace {

void release_reply_text(gpointer text) { delete static_cast<std::shared_ptr<SecretBuffer>*>(text); }

}  // namespace

// The calls of one page whose answers have not gone back yet, oldest first.
// A command may find its answer at any time, on any thread; the page gets the
// answers strictly in the order it called, so an answer that is ready waits
// for every earlier one. Main thread only.
class PageAnswers {
 public:
  class Place {
   public:
    explicit Place(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
      // WebKit's objects belong to the main thread; a place let go elsewhere
      // (work dropped once the loop has ended) is left to the process's end.
      if (std::this_thread::get_id() != main_thread_) return;
      webkit_script_message_reply_unref(reply_);
    }

   private:
    friend class PageAnswers;
    WebKitScriptMessageReply* reply_;
    std::thread::id main_thread_ = std::this_thread::get_id();
    std::shared_ptr<SecretBuffer> text_;  // the answer, once there
  };

  std::shared_ptr<Place> take_place(WebKitScriptMessageReply* reply) {
    places_.push_back(std::make_shared<Place>(reply));
    return places_.back();
  }

  void answer(Place& place, std::shared_ptr<SecretBuffer> text) {
    place.text_ = std::move(text);
    if (!in_order_) {
      send(place);
      std::erase_if(places_, [&](const auto& waiting) { return waiting.get() == &place; });
      return;
    }
    while (!places_.empty() && places_.front()->text_) {
      send(*places_.front());
      places_.pop_front();
    }
  }

  // The page is gone (a new document took its place): its late answers no
  // longer wait for one another, and the new page starts a list of its own.
  void end_page() {
    in_order_ = false;
    std::erase_if(places_, [](const auto& waiting) {
      if (!waiting->text_) return false;
      send(*waiting);
      return true;
    });
  }

 private:
  // The answers' own script context, kept for the program's life. A reply
  // waiting in the list holds no context of its call: dropping the last hold
  // on one tears down its script engine, which is WebKit's to do.
  static JSCContext* reply_context() {
    static JSCContext* const context = jsc_context_new();
    return context;
  }

  static void send(Place& place) {
    auto text = std::move(place.text_);
    // Handed over with its length, so a NUL inside stays a character. The
    // bytes stay ours until WebKit has made its string of them.
    GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(), release_reply_text,
                                               new std::shared_ptr<SecretBuffer>(text));
    JSCValue* value = jsc_value_new_string_from_bytes(reply_context(), bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(place.reply_, value);
    g_object_unref(value);
  }

  std::deque<std::shared_ptr<Place>> places_;
  bool in_order_ = true;
};

namespace {

// One call's answer, given once from any thread; it joins its page's list on
// the main loop. The last holder answers a call nobody answered.
class ReplyState {
 public:
  ReplyState(std::string name, std::shared_ptr<PageAnswers> page, std::shared_ptr<PageAnswers::Place> place)
      : name_(std::move(name)), page_(std::move(page)), place_(std::move(place)) {}
  ReplyState(const ReplyState&) = delete;
  ReplyState& operator=(const ReplyState&) = delete;
  ~ReplyState() { answer(rejected_reply("Command " + name_ + " was not answered")); }

  void answer(SecretBuffer reply_text) {
    if (answered_.exchange(true)) return;
    // Nothing of the page stays here once answered: this state may be let go
    // on another thread.
    run_on_main([page = std::move(page_), place = std::move(place_),
                 text = std::make_shared<SecretBuffer>(std::move(reply_text))] { page->answer(*place, text); });
  }

 private:
  std::string name_;
  std::shared_ptr<PageAnswers> page_;
  std::shared_ptr<PageAnswers::Place> place_;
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
  if (!window->answers) window->answers = std::make_shared<PageAnswers>();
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

void start_page_answers(WindowImpl& window) {
  if (window.answers) window.answers->end_page();
  window.answers = std::make_shared<PageAnswers>();
}

void install_bridge(WindowImpl& window, WebKitUserContentManager* content_manager) {
  WebKitUserScript* script = webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_manager, script);
  webkit_user_script_unref(script);
  const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandlerName;
  g_signal_connect(content_manager, signal.c_str(), G_CALLBACK(on_script_message), &window);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager, kBridgeHandlerName, nullptr);
}

}  // namespace tarnwick::shell
