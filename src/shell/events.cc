// Page listeners of the event channel and the delivery of emitted events.
// Main thread only: App::emit marshals onto the main loop before it gets here.

#include <algorithm>

#include "shell/app_impl.h"
#include "shell/bridge_protocol.h"

namespace tarnwick::shell {

std::uint64_t add_listener(AppImpl& app, std::string event, std::uint64_t handler, std::string window_label) {
  const std::uint64_t id = app.next_listener_id++;
  app.listeners.push_back(EventListener{id, std::move(event), handler, std::move(window_label)});
  return id;
}

void remove_listener(AppImpl& app, std::string_view event, std::uint64_t id) {
  std::erase_if(app.listeners,
                [&](const EventListener& listener) { return listener.id == id && listener.event == event; });
}

void forget_listeners(AppImpl& app, std::string_view window_label) {
  std::erase_if(app.listeners, [&](const EventListener& listener) { return listener.window_label == window_label; });
}

void deliver_event(AppImpl& app, const std::string* window_label, const std::string& event,
                   const nlohmann::json& payload) {
  // Copied first: a page may unlisten while we go.
  const std::vector<EventListener> listeners = app.listeners;
  for (const EventListener& listener : listeners) {
    if (listener.event != event) continue;
    if (window_label && listener.window_label != *window_label) continue;
    auto window = app.find_window(listener.window_label);
    if (!window || !window->view) continue;
    const std::string script = event_script(listener.handler, event, listener.id, payload);
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace tarnwick::shell
