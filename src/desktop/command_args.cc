/*
 * Decodes the JSON arguments of four native commands into typed values. A CommandArgs parses the
 * text once with the wiping reader and looks up top-level keys. Each decoder requires its keys in
 * a fixed order, takes each value with the take_* helpers, and wraps the first failure into the
 * command's error text through error(). Records may come as objects or as positional arrays;
 * take_record handles both and calls a per-record lambda that stores field i.
 */
#include "desktop/command_args.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "desktop/wiping_json_reader.h"
#include "shell/bridge_protocol.h"

namespace tarnwick::desktop {
namespace {

// The parsed arguments, or the reason why there are none.
std::expected<JsonValue, std::string> parse_arguments(std::string_view text) {
  // The nesting bound is applied by the reader itself, so a text nested too deep is refused there
  // and gets its own reason.
  auto value = read_json_wiping(text, shell::kMaxArgumentNesting);
  if (value) return std::move(*value);
  switch (value.error()) {
    case JsonReadFailure::kTooDeep:
      return std::unexpected("the arguments nest deeper than " + std::to_string(shell::kMaxArgumentNesting) +
                             " levels");
    case JsonReadFailure::kNotJson:
      break;
  }
  return std::unexpected("the arguments are not valid JSON");
}

// ---- error texts ----

// Shortest round-trip digits, written the way the usual JSON layer writes a
// double: fixed notation for moderate exponents (with ".0" on whole numbers),
// scientific otherwise.
std::string float_text(double value) {
  char buffer[64];
  // Scientific form gives the shortest round-trip digits; for example, 1.5 becomes "1.5e+00", 2.0
  // becomes "2e+00" and 1e-7 becomes "1e-07". The code below splits that into digits and an
  // exponent.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, ec == std::errc() ? static_cast<std::size_t>(end - buffer) : 0);
  std::string out;
  if (text.starts_with('-')) {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  if (e == std::string_view::npos) return std::string(buffer);
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars does not accept a leading '+', so it is skipped. A "-07" exponent parses to -7.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  // For 1.5: digits "15", exponent 0, point 1, length 2, so the second branch writes "1.5". For
  // 2.0: digits "2", point 1 equals length 1, so the first branch writes "2.0".
  const int point = exponent + 1;  // digits before the decimal point
  if (point >= length && point <= 16) {
    out += digits + std::string(static_cast<std::size_t>(point - length), '0') + ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(exponent);
  }
  return out;
}

// A string quoted with escapes for quotes, backslashes and control characters.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char hex[8];
          const auto end = std::to_chars(hex, hex + sizeof hex, static_cast<unsigned char>(c), 16).ptr;
          out += "\\u{" + std::string(hex, end) + "}";
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Whether a string found in the wrong place may be quoted in the error text.
// Not in the arguments of vault_agent_set: a key text in the wrong place
// would end up in the clear in the page.
enum class Quote { kText, kWithhold };

// Names the JSON kind of a value for "invalid type" texts. Numbers and booleans show their value;
// strings show their text only under Quote::kText; arrays and objects are named only as sequence
// or map.
std::string found(const JsonValue& node, Quote quote) {
  switch (node.kind) {
    case JsonValue::Kind::kNull:
      return "null";
    case JsonValue::Kind::kBoolean:
      return node.boolean ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::kInteger:
      return "integer `" + std::to_string(node.integer) + "`";
    case JsonValue::Kind::kUnsigned:
      return "integer `" + std::to_string(node.unsigned_integer) + "`";
    case JsonValue::Kind::kFloat:
      return "floating point `" + float_text(node.floating) + "`";
    case JsonValue::Kind::kString:
      return quote == Quote::kText ? "string " + quoted(node.text.view()) : "string";
    case JsonValue::Kind::kArray:
      return "sequence";
    case JsonValue::Kind::kObject:
      return "map";
  }
  return "null";
}

// A reason; turned into the full text by the command's decoder.
using Reason = std::unexpected<std::string>;

Reason invalid_type(const JsonValue& node, std::string_view wanted, Quote quote) {
  return Reason("invalid type: " + found(node, quote) + ", expected " + std::string(wanted));
}

class CommandArgs {
 public:
  // The arguments are parsed once, here. A parse failure is kept in root_ and reported by
  // require() against whichever key is asked for first.
  CommandArgs(std::string_view command, std::string_view args_json, Quote quote)
      : command_(command), root_(parse_arguments(args_json)), quote_(quote) {}

  Quote quote() const { return quote_; }

  // The value of a top-level key (the last one when given twice); nothing
  // when absent or when the arguments are not an object.
  JsonValue* find(std::string_view key) {
    if (!root_ || root_->kind != JsonValue::Kind::kObject) return nullptr;
    JsonValue* found = nullptr;
    // Every member is scanned and a later match overwrites an earlier one, so {"a":1,"a":2} yields
    // 2.
    for (JsonMember& member : root_->members) {
      if (member.key == key) found = &member.value;
    }
    return found;
  }

  // A required key, or the text that ends the command.
  Result<JsonValue*> require(std::string_view key) {
    // A parse failure is charged to the first required key, so malformed text for vault_agent_set
    // reads "invalid args `keys` ...: the arguments are not valid JSON".
    if (!root_) return fail(error(key, root_.error()));
    JsonValue* node = find(key);
    // Also reached when the root is valid JSON but not an object, such as [].
    if (node == nullptr) {
      return fail(error(key, "command " + command_ + " missing required key " + std::string(key)));
    }
    return node;
  }

  std::string error(std::string_view key, std::string_view reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(reason);
  }

  template <class T>
  Result<T> wrap(std::string_view key, std::expected<T, std::string> value) const {
    // Puts the key and command in front of a take_* reason; a value passes through unchanged.
    if (!value) return fail(error(key, value.error()));
    return value;
  }

 private:
  std::string command_;
  std::expected<JsonValue, std::string> root_;
  Quote quote_;
};

// ---- values ----

Result<std::string> take_text(const JsonValue& node, Quote quote) {
  if (node.kind != JsonValue::Kind::kString) return invalid_type(node, "a string", quote);
  return std::string(node.text.view());
}

// take_text builds a std::string from the view, while this takes the node's SecretBuffer with
// std::move. That is why the node is non-const here.
Result<SecretBuffer> take_secret(JsonValue& node, Quote quote) {
  if (node.kind != JsonValue::Kind::kString) return invalid_type(node, "a string", quote);
  return std::move(node.text);
}

Result<bool> take_boolean(const JsonValue& node, Quote quote) {
  if (node.kind != JsonValue::Kind::kBoolean) return invalid_type(node, "a boolean", quote);
  return node.boolean;
}

Result<std::optional<SecretBuffer>> take_optional_secret(JsonValue& node, Quote quote) {
  // JSON null means no passphrase; any other kind that is not a string is refused by take_secret.
  if (node.kind == JsonValue::Kind::kNull) return std::optional<SecretBuffer>();
  TARNWICK_ASSIGN_OR_RETURN(SecretBuffer secret, take_secret(node, quote));
  return std::optional<SecretBuffer>(std::move(secret));
}

// A record given as an object or as an array of its fields in order. `take`
// stores field i from a node; `required` fields come first.
struct RecordShape {
  std::string_view name;                 // "KeyInput"
  std::vector<std::string_view> fields;  // in declaration order
  std::size_t required;                  // the first `required` fields
};

template <class Take>
Status take_record(JsonValue& node, const RecordShape& shape, Quote quote, Take take) {
  const std::string struct_name = "struct " + std::string(shape.name);
  // In array form, fields are taken by position. A short array fails only when a required field is
  // missing, and the text names the full field count: ["i","n"] for KeyInput reads "invalid length
  // 2, expected struct KeyInput with 5 elements".
  if (node.kind == JsonValue::Kind::kArray) {
    const std::size_t length = node.items.size();
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (i >= length) {
        if (i < shape.required) {
          return Reason("invalid length " + std::to_string(length) + ", expected " + struct_name + " with " +
                        std::to_string(shape.fields.size()) + " elements");
        }
        break;
      }
      TARNWICK_RETURN_IF_ERROR(take(i, node.items[i]));
    }
    // Excess length is checked only after the fields are taken, so a bad value among the first
    // fields is reported ahead of the extra length.
    if (length > shape.fields.size()) {
      return Reason("invalid length " + std::to_string(length) + ", expected fewer elements in array");
    }
    return {};
  }
  if (node.kind != JsonValue::Kind::kObject) return invalid_type(node, struct_name, quote);
  std::vector<bool> seen(shape.fields.size(), false);
  // In object form, members are visited in document order and unknown keys are skipped. A key met
  // a second time is refused, after its first value has already been taken.
  for (JsonMember& member : node.members) {
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (member.key != shape.fields[i]) continue;
      if (seen[i]) return Reason("duplicate field `" + member.key + "`");
      seen[i] = true;
      TARNWICK_RETURN_IF_ERROR(take(i, member.value));
    }
  }
  // Missing required fields are checked only after every member, so a type fault anywhere wins
  // over a missing field, as with {"confirm": 1}.
  for (std::size_t i = 0; i < shape.required; ++i) {
    if (!seen[i]) return Reason("missing field `" + std::string(shape.fields[i]) + "`");
  }
  return {};
}

template <class T, class TakeOne>
Result<std::vector<T>> take_list(JsonValue& node, Quote quote, TakeOne take_one) {
  if (node.kind != JsonValue::Kind::kArray) return invalid_type(node, "a sequence", quote);
  std::vector<T> out;
  out.reserve(node.items.size());
  for (JsonValue& item : node.items) {
    // The first failing item ends the list; items taken before it go away with out.
    TARNWICK_ASSIGN_OR_RETURN(T one, take_one(item));
    out.push_back(std::move(one));
  }
  return out;
}

// The first three KeyInput fields (id, name, private_key) are required; passphrase and confirm may
// be left out.
const RecordShape kKeyInputShape{"KeyInput", {"id", "name", "private_key", "passphrase", "confirm"}, 3};
const RecordShape kPublicKeyFileShape{"PublicKeyFile", {"alias", "public_key"}, 2};

Result<keys::KeyInput> take_key_input(JsonValue& node, Quote quote) {
  keys::KeyInput input;
  TARNWICK_RETURN_IF_ERROR(take_record(node, kKeyInputShape, quote, [&](std::size_t field, JsonValue& value) {
    // store records a failure in ok instead of returning at once, so every switch case shares the
    // one return below.
    Status ok;
    auto store = [&](auto result, auto& into) {
      if (!result) {
        ok = std::unexpected(result.error());
      } else {
        into = std::move(*result);
      }
    };
    switch (field) {
      case 0:
        store(take_text(value, quote), input.id);
        break;
      case 1:
        store(take_text(value, quote), input.name);
        break;
      case 2:
        store(take_secret(value, quote), input.private_key);
        break;
      case 3:
        store(take_optional_secret(value, quote), input.passphrase);
        break;
      default:
        store(take_boolean(value, quote), input.confirm);
        break;
    }
    return ok;
  }));
  // Fields not given keep whatever a default-built KeyInput holds.
  return input;
}

Result<PublicKeyFile> take_public_key_file(JsonValue& node, Quote quote) {
  PublicKeyFile file;
  TARNWICK_RETURN_IF_ERROR(
      take_record(node, kPublicKeyFileShape, quote, [&](std::size_t field, JsonValue& value) -> Status {
        // The field index picks the member to assign: 0 is alias, 1 is public_key.
        TARNWICK_ASSIGN_OR_RETURN((field == 0 ? file.alias : file.public_key), take_text(value, quote));
        return {};
      }));
  return file;
}

}  // namespace

Result<std::vector<keys::KeyInput>> decode_vault_agent_set_args(std::string_view args_json) {
  // Quote::kWithhold keeps a misplaced key text or passphrase out of the error text; such a string
  // appears only as "string".
  CommandArgs args("vault_agent_set", args_json, Quote::kWithhold);
  TARNWICK_ASSIGN_OR_RETURN(JsonValue * keys_node, args.require("keys"));
  // Every item is taken as a KeyInput, and a failure anywhere in the list is reported under the
  // key "keys".
  return args.wrap("keys", take_list<keys::KeyInput>(*keys_node, args.quote(), [&](JsonValue& item) {
                     return take_key_input(item, args.quote());
                   }));
}

Result<bool> decode_vault_lock_on_sleep_args(std::string_view args_json) {
  CommandArgs args("vault_lock_on_sleep", args_json, Quote::kText);
  TARNWICK_ASSIGN_OR_RETURN(JsonValue * enabled, args.require("enabled"));
  return args.wrap("enabled", take_boolean(*enabled, args.quote()));
}

Result<SshConfigWriteArgs> decode_vault_ssh_config_write_args(std::string_view args_json) {
  CommandArgs args("vault_ssh_config_write", args_json, Quote::kText);
  SshConfigWriteArgs out;
  // Keys are required in this order, so a missing config is reported before a bad publicKeys, and
  // publicKeys before knownHosts.
  TARNWICK_ASSIGN_OR_RETURN(JsonValue * config, args.require("config"));
  TARNWICK_ASSIGN_OR_RETURN(out.config, args.wrap("config", take_text(*config, args.quote())));

  TARNWICK_ASSIGN_OR_RETURN(JsonValue * public_keys, args.require("publicKeys"));
  TARNWICK_ASSIGN_OR_RETURN(
      out.public_keys,
      args.wrap("publicKeys", take_list<PublicKeyFile>(*public_keys, args.quote(), [&](JsonValue& item) {
                  return take_public_key_file(item, args.quote());
                })));

  // knownHosts is optional: when it is absent or null, known_hosts stays empty. Any other kind
  // must be a string.
  if (JsonValue* known_hosts = args.find("knownHosts");
      known_hosts != nullptr && known_hosts->kind != JsonValue::Kind::kNull) {
    TARNWICK_ASSIGN_OR_RETURN(out.known_hosts, args.wrap("knownHosts", take_text(*known_hosts, args.quote())));
  }
  return out;
}

Result<std::string> decode_vault_open_terminal_args(std::string_view args_json) {
  CommandArgs args("vault_open_terminal", args_json, Quote::kText);
  TARNWICK_ASSIGN_OR_RETURN(JsonValue * alias, args.require("alias"));
  return args.wrap("alias", take_text(*alias, args.quote()));
}

}  // namespace tarnwick::desktop
