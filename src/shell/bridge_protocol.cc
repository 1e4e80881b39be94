#include "shell/bridge_protocol.h"

#include "base/text.h"
#include "shell/page_origin.h"

namespace tarnwick::shell {

const std::string& bridge_script() {
  // The handler is captured before any page script runs, so a page that
  // replaces window.webkit later cannot redirect calls. A reply comes as the
  // message of the post's rejection (see rejected_reply); a post that
  // resolves, or rejects with anything else, had no answer of ours.
  static const std::string script = R"JS((() => {
  if (window.__TARNWICK_IPC__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.tarnwick;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const callbacks = new Map();
  let nextCallback = 1;
  const transformCallback = (fn, once = false) => {
    const id = nextCallback++;
    callbacks.set(id, { fn, once: !!once });
    return id;
  };
  const invoke = (cmd, args = {}) => {
    let message;
    try {
      message = JSON.stringify(String(cmd)) + "\n" + JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(message).then(
      () => {
        throw "no answer";
      },
      (error) => {
        const reply = error && error.message;
        if (typeof reply !== "string") throw "no answer";
        if (reply[0] === "1") return JSON.parse(reply.slice(1));
        if (reply[0] === "0") throw JSON.parse(reply.slice(1));
        throw "no answer";
      });
  };
  const dispatch = (id, data) => {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(data);
  };
  const ipc = Object.create(null, {
    invoke: { value: invoke, enumerable: true },
    transformCallback: { value: transformCallback, enumerable: true },
    __dispatch: { value: dispatch },
  });
  Object.defineProperty(window, "__TARNWICK_IPC__", { value: Object.freeze(ipc) });
})();
)JS";
  return script;
}

std::optional<CallMessage> split_call_message(std::string_view message) {
  const auto line_end = message.find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  const auto name_json = nlohmann::json::parse(message.substr(0, line_end), nullptr, false);
  if (name_json.is_discarded() || !name_json.is_string()) return std::nullopt;
  return CallMessage{name_json.get<std::string>(), message.substr(line_end + 1)};
}

std::optional<nlohmann::json> parse_framework_args(std::string_view args_json) {
  // The parse callback sees each container as it opens, with the number of
  // containers around it; past the bound the rest is dropped unbuilt.
  bool too_deep = false;
  auto args = nlohmann::json::parse(
      args_json,
      [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        const bool opens =
            event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start;
        if (opens && static_cast<std::size_t>(depth) >= kMaxArgumentNesting) too_deep = true;
        return !too_deep;
      },
      false);
  if (too_deep || args.is_discarded() || !args.is_object()) return std::nullopt;
  return args;
}

namespace {

SecretBuffer reply(char kind, std::string_view text) {
  SecretBuffer out;
  out.reserve(1 + text.size());
  out.push_back(static_cast<std::uint8_t>(kind));
  out.append(text);
  return out;
}

}  // namespace

SecretBuffer resolved_reply(std::string_view json) { return reply('1', json); }

SecretBuffer rejected_reply(std::string_view text) {
  // As a JSON string: the reply travels as a C string, which a NUL in the
  // text would end, and as UTF-8, which a stray byte would spoil.
  std::string lossy;
  if (!is_valid_utf8(text)) text = lossy = utf8_lossy(text);
  static constexpr char kHex[] = "0123456789abcdef";
  SecretBuffer out;
  out.reserve(3 + text.size());
  out.append("0\"");
  for (const char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(byte);
    } else if (byte < 0x20) {
      out.append("\\u00");
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    } else {
      out.push_back(byte);
    }
  }
  out.push_back('"');
  return out;
}

void answer_call(Responder& responder, const Result<nlohmann::json>& result) {
  if (result) {
    responder.resolve(json_text(*result));
  } else {
    responder.reject(result.error());
  }
}

std::string event_script(std::uint64_t handler, std::string_view event, std::uint64_t listener_id,
                         const nlohmann::json& payload) {
  nlohmann::json data = nlohmann::json::object();
  data["event"] = std::string(event);
  data["id"] = listener_id;
  data["payload"] = payload;
  return "window.__TARNWICK_IPC__ && window.__TARNWICK_IPC__.__dispatch(" + std::to_string(handler) + ", " +
         json_text(data) + ");";
}

bool is_app_uri(std::string_view uri) {
  static const PageOrigin app_scheme = PageOrigin::app_scheme();
  return app_scheme.is_own_page(uri);
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tarnwick::shell
