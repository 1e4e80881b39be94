#include "desktop/command_args.h"

#include <openssl/crypto.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <map>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/secret_memory.h"
#include "shell/bridge_protocol.h"

namespace tarnwick::desktop::args_text {

// One byte of the arguments text as the JSON lexer sees it. It is a type of its
// own so that the lexer's raw copy of the current token (a std::vector of
// these) allocates through the wiping allocator below.
struct ArgChar {
  char value = 0;
  constexpr ArgChar() = default;
  constexpr explicit ArgChar(char c) : value(c) {}
  constexpr operator char() const { return value; }
  friend constexpr bool operator==(ArgChar, ArgChar) = default;
};

}  // namespace tarnwick::desktop::args_text

template <>
struct std::char_traits<tarnwick::desktop::args_text::ArgChar> {
  using char_type = tarnwick::desktop::args_text::ArgChar;
  using int_type = int;
  using off_type = std::streamoff;
  using pos_type = std::streampos;
  using state_type = std::mbstate_t;

  static constexpr void assign(char_type& to, const char_type& from) noexcept { to = from; }
  static constexpr bool eq(char_type a, char_type b) noexcept { return a == b; }
  static constexpr bool lt(char_type a, char_type b) noexcept {
    return static_cast<unsigned char>(a.value) < static_cast<unsigned char>(b.value);
  }
  static constexpr int compare(const char_type* a, const char_type* b, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
      if (lt(a[i], b[i])) return -1;
      if (lt(b[i], a[i])) return 1;
    }
    return 0;
  }
  static constexpr std::size_t length(const char_type* s) noexcept {
    std::size_t n = 0;
    while (s[n].value != 0) ++n;
    return n;
  }
  static constexpr const char_type* find(const char_type* s, std::size_t n, const char_type& c) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
      if (s[i] == c) return s + i;
    }
    return nullptr;
  }
  static char_type* move(char_type* to, const char_type* from, std::size_t n) noexcept {
    if (n != 0) std::memmove(to, from, n);
    return to;
  }
  static char_type* copy(char_type* to, const char_type* from, std::size_t n) noexcept {
    if (n != 0) std::memcpy(to, from, n);
    return to;
  }
  static char_type* assign(char_type* s, std::size_t n, char_type c) noexcept {
    for (std::size_t i = 0; i < n; ++i) s[i] = c;
    return s;
  }
  static constexpr char_type to_char_type(int_type c) noexcept { return char_type(static_cast<char>(c)); }
  static constexpr int_type to_int_type(char_type c) noexcept { return static_cast<unsigned char>(c.value); }
  static constexpr bool eq_int_type(int_type a, int_type b) noexcept { return a == b; }
  static constexpr int_type eof() noexcept { return -1; }
  static constexpr int_type not_eof(int_type c) noexcept { return c == eof() ? 0 : c; }
};

// The lexer keeps its token copy in a std::vector<ArgChar> with the default
// allocator; this makes that default allocator wipe.
template <>
class std::allocator<tarnwick::desktop::args_text::ArgChar> {
 public:
  using value_type = tarnwick::desktop::args_text::ArgChar;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;

  constexpr allocator() noexcept = default;
  template <class U>
  constexpr allocator(const allocator<U>&) noexcept {}

  value_type* allocate(std::size_t count) { return static_cast<value_type*>(tarnwick::allocate_secret_memory(count)); }
  void deallocate(value_type* block, std::size_t count) noexcept {
    tarnwick::free_secret_memory(block, count);
  }
  friend constexpr bool operator==(const allocator&, const allocator&) noexcept { return true; }
};

namespace tarnwick::desktop {
namespace {

using args_text::ArgChar;

// Only the types of this JSON flavour are used: its string type makes the
// lexer's decoded-token buffer a wiping string.
using ArgsJson = nlohmann::basic_json<std::map, std::vector, WipingString>;

// Feeds the arguments text to the lexer byte by byte; holds no copy of it.
class ArgsInput {
 public:
  using char_type = ArgChar;
  explicit ArgsInput(std::string_view text) : next_(text.data()), end_(text.data() + text.size()) {}
  std::char_traits<ArgChar>::int_type get_character() {
    if (next_ == end_) return std::char_traits<ArgChar>::eof();
    return static_cast<unsigned char>(*next_++);
  }

 private:
  const char* next_;
  const char* end_;
};

// The parsed arguments, every string in a SecretBuffer. Object members keep
// their order and their duplicates, so that records can refuse a field given
// twice.
struct Member;
struct Node {
  enum class Kind { kNull, kBoolean, kInteger, kUnsigned, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  SecretBuffer text;
  std::vector<Node> items;
  std::vector<Member> members;
};
struct Member {
  std::string key;
  Node value;
};

void wipe(std::string_view text) {
  if (!text.empty()) OPENSSL_cleanse(const_cast<char*>(text.data()), text.size());
}

class TreeBuilder {
 public:
  using number_integer_t = ArgsJson::number_integer_t;
  using number_unsigned_t = ArgsJson::number_unsigned_t;
  using number_float_t = ArgsJson::number_float_t;
  using string_t = ArgsJson::string_t;
  using binary_t = ArgsJson::binary_t;

  bool null() {
    place();
    return true;
  }
  bool boolean(bool value) {
    Node& node = place(Node::Kind::kBoolean);
    node.boolean = value;
    return true;
  }
  bool number_integer(number_integer_t value) {
    place(Node::Kind::kInteger).integer = value;
    return true;
  }
  bool number_unsigned(number_unsigned_t value) {
    place(Node::Kind::kUnsigned).unsigned_integer = value;
    return true;
  }
  bool number_float(number_float_t value, const string_t&) {
    place(Node::Kind::kFloat).floating = value;
    return true;
  }
  bool string(string_t& value) {
    place(Node::Kind::kString).text = SecretBuffer(std::string_view(value));
    // The lexer reuses this buffer for later tokens without clearing it.
    wipe(value);
    return true;
  }
  bool binary(binary_t&) { return false; }  // JSON text has no binary values
  bool start_object(std::size_t) {
    if (!may_open()) return false;
    open_.push_back(&place(Node::Kind::kObject));
    return true;
  }
  bool key(string_t& value) {
    open_.back()->members.push_back(Member{std::string(value.data(), value.size()), Node{}});
    wipe(value);
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!may_open()) return false;
    open_.push_back(&place(Node::Kind::kArray));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception&) {
    wipe(last_token);  // a temporary copy of the broken token, possibly part of a key
    return false;
  }

  Node root;
  bool too_deep = false;

 private:
  // The tree is released recursively: a deeper one is refused while reading,
  // before it is built.
  bool may_open() {
    if (open_.size() < shell::kMaxArgumentNesting) return true;
    too_deep = true;
    return false;
  }

  Node& place(Node::Kind kind = Node::Kind::kNull) {
    Node* node = &root;
    if (!open_.empty()) {
      Node& container = *open_.back();
      node = container.kind == Node::Kind::kArray ? &container.items.emplace_back()
                                                  : &container.members.back().value;
    }
    node->kind = kind;
    return *node;
  }

  std::vector<Node*> open_;  // the containers still open, outermost first
};

using Parser = nlohmann::detail::parser<ArgsJson, ArgsInput>;

// The parsed arguments, or the reason why there are none.
std::expected<Node, std::string> parse_arguments(std::string_view text) {
  TreeBuilder builder;
  bool parsed = false;
  {
    // The parser holds the lexer, whose short tokens live inside the object
    // itself: its whole storage is wiped after use.
    alignas(Parser) unsigned char storage[sizeof(Parser)];
    struct WipeStorage {
      unsigned char* bytes;
      Parser* parser = nullptr;
      ~WipeStorage() {
        if (parser != nullptr) parser->~Parser();
        OPENSSL_cleanse(bytes, sizeof(Parser));
      }
    } guard{storage};
    guard.parser = new (storage) Parser(ArgsInput(text), nullptr, false, false);
    parsed = guard.parser->sax_parse(&builder, true);
  }
  if (builder.too_deep) {
    return std::unexpected("the arguments nest deeper than " + std::to_string(shell::kMaxArgumentNesting) +
                           " levels");
  }
  if (!parsed) return std::unexpected("the arguments are not valid JSON");
  return std::move(builder.root);
}

// ---- error texts ----

// Shortest round-trip digits, written the way the usual JSON layer writes a
// double: fixed notation for moderate exponents (with ".0" on whole numbers),
// scientific otherwise.
std::string float_text(double value) {
  char buffer[64];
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
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  const int length = static_cast<int>(digits.size());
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
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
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

std::string found(const Node& node, Quote quote) {
  switch (node.kind) {
    case Node::Kind::kNull: return "null";
    case Node::Kind::kBoolean: return node.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::kInteger: return "integer `" + std::to_string(node.integer) + "`";
    case Node::Kind::kUnsigned: return "integer `" + std::to_string(node.unsigned_integer) + "`";
    case Node::Kind::kFloat: return "floating point `" + float_text(node.floating) + "`";
    case Node::Kind::kString: return quote == Quote::kText ? "string " + quoted(node.text.view()) : "string";
    case Node::Kind::kArray: return "sequence";
    case Node::Kind::kObject: return "map";
  }
  return "null";
}

// A reason; turned into the full text by the command's decoder.
using Reason = std::unexpected<std::string>;

Reason invalid_type(const Node& node, std::string_view wanted, Quote quote) {
  return Reason("invalid type: " + found(node, quote) + ", expected " + std::string(wanted));
}

class CommandArgs {
 public:
  CommandArgs(std::string_view command, std::string_view args_json, Quote quote)
      : command_(command), root_(parse_arguments(args_json)), quote_(quote) {}

  Quote quote() const { return quote_; }

  // The value of a top-level key (the last one when given twice); nothing
  // when absent or when the arguments are not an object.
  Node* find(std::string_view key) {
    if (!root_ || root_->kind != Node::Kind::kObject) return nullptr;
    Node* found = nullptr;
    for (Member& member : root_->members) {
      if (member.key == key) found = &member.value;
    }
    return found;
  }

  // A required key, or the text that ends the command.
  Result<Node*> require(std::string_view key) {
    if (!root_) return fail(error(key, root_.error()));
    Node* node = find(key);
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
    if (!value) return fail(error(key, value.error()));
    return value;
  }

 private:
  std::string command_;
  std::expected<Node, std::string> root_;
  Quote quote_;
};

// ---- values ----

Result<std::string> take_text(const Node& node, Quote quote) {
  if (node.kind != Node::Kind::kString) return invalid_type(node, "a string", quote);
  return std::string(node.text.view());
}

Result<SecretBuffer> take_secret(Node& node, Quote quote) {
  if (node.kind != Node::Kind::kString) return invalid_type(node, "a string", quote);
  return std::move(node.text);
}

Result<bool> take_boolean(const Node& node, Quote quote) {
  if (node.kind != Node::Kind::kBoolean) return invalid_type(node, "a boolean", quote);
  return node.boolean;
}

Result<std::optional<SecretBuffer>> take_optional_secret(Node& node, Quote quote) {
  if (node.kind == Node::Kind::kNull) return std::optional<SecretBuffer>();
  TARNWICK_ASSIGN_OR_RETURN(SecretBuffer secret, take_secret(node, quote));
  return std::optional<SecretBuffer>(std::move(secret));
}

// A record given as an object or as an array of its fields in order. `take`
// stores field i from a node; `required` fields come first.
struct RecordShape {
  std::string_view name;                     // "KeyInput"
  std::vector<std::string_view> fields;      // in declaration order
  std::size_t required;                      // the first `required` fields
};

template <class Take>
Status take_record(Node& node, const RecordShape& shape, Quote quote, Take take) {
  const std::string struct_name = "struct " + std::string(shape.name);
  if (node.kind == Node::Kind::kArray) {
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
    if (length > shape.fields.size()) {
      return Reason("invalid length " + std::to_string(length) + ", expected fewer elements in array");
    }
    return {};
  }
  if (node.kind != Node::Kind::kObject) return invalid_type(node, struct_name, quote);
  std::vector<bool> seen(shape.fields.size(), false);
  for (Member& member : node.members) {
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (member.key != shape.fields[i]) continue;
      if (seen[i]) return Reason("duplicate field `" + member.key + "`");
      seen[i] = true;
      TARNWICK_RETURN_IF_ERROR(take(i, member.value));
    }
  }
  for (std::size_t i = 0; i < shape.required; ++i) {
    if (!seen[i]) return Reason("missing field `" + std::string(shape.fields[i]) + "`");
  }
  return {};
}

template <class T, class TakeOne>
Result<std::vector<T>> take_list(Node& node, Quote quote, TakeOne take_one) {
  if (node.kind != Node::Kind::kArray) return invalid_type(node, "a sequence", quote);
  std::vector<T> out;
  out.reserve(node.items.size());
  for (Node& item : node.items) {
    TARNWICK_ASSIGN_OR_RETURN(T one, take_one(item));
    out.push_back(std::move(one));
  }
  return out;
}

const RecordShape kKeyInputShape{"KeyInput", {"id", "name", "private_key", "passphrase", "confirm"}, 3};
const RecordShape kPublicKeyFileShape{"PublicKeyFile", {"alias", "public_key"}, 2};

Result<keys::KeyInput> take_key_input(Node& node, Quote quote) {
  keys::KeyInput input;
  TARNWICK_RETURN_IF_ERROR(take_record(node, kKeyInputShape, quote, [&](std::size_t field, Node& value) {
    Status ok;
    auto store = [&](auto result, auto& into) {
      if (!result) {
        ok = std::unexpected(result.error());
      } else {
        into = std::move(*result);
      }
    };
    switch (field) {
      case 0: store(take_text(value, quote), input.id); break;
      case 1: store(take_text(value, quote), input.name); break;
      case 2: store(take_secret(value, quote), input.private_key); break;
      case 3: store(take_optional_secret(value, quote), input.passphrase); break;
      default: store(take_boolean(value, quote), input.confirm); break;
    }
    return ok;
  }));
  return input;
}

Result<PublicKeyFile> take_public_key_file(Node& node, Quote quote) {
  PublicKeyFile file;
  TARNWICK_RETURN_IF_ERROR(take_record(node, kPublicKeyFileShape, quote, [&](std::size_t field, Node& value) -> Status {
    TARNWICK_ASSIGN_OR_RETURN((field == 0 ? file.alias : file.public_key), take_text(value, quote));
    return {};
  }));
  return file;
}

}  // namespace

Result<std::vector<keys::KeyInput>> decode_vault_agent_set_args(std::string_view args_json) {
  CommandArgs args("vault_agent_set", args_json, Quote::kWithhold);
  TARNWICK_ASSIGN_OR_RETURN(Node * keys_node, args.require("keys"));
  return args.wrap("keys", take_list<keys::KeyInput>(*keys_node, args.quote(), [&](Node& item) {
                     return take_key_input(item, args.quote());
                   }));
}

Result<bool> decode_vault_lock_on_sleep_args(std::string_view args_json) {
  CommandArgs args("vault_lock_on_sleep", args_json, Quote::kText);
  TARNWICK_ASSIGN_OR_RETURN(Node * enabled, args.require("enabled"));
  return args.wrap("enabled", take_boolean(*enabled, args.quote()));
}

Result<SshConfigWriteArgs> decode_vault_ssh_config_write_args(std::string_view args_json) {
  CommandArgs args("vault_ssh_config_write", args_json, Quote::kText);
  SshConfigWriteArgs out;
  TARNWICK_ASSIGN_OR_RETURN(Node * config, args.require("config"));
  TARNWICK_ASSIGN_OR_RETURN(out.config, args.wrap("config", take_text(*config, args.quote())));

  TARNWICK_ASSIGN_OR_RETURN(Node * public_keys, args.require("publicKeys"));
  TARNWICK_ASSIGN_OR_RETURN(out.public_keys,
                            args.wrap("publicKeys", take_list<PublicKeyFile>(*public_keys, args.quote(), [&](Node& item) {
                                        return take_public_key_file(item, args.quote());
                                      })));

  if (Node* known_hosts = args.find("knownHosts"); known_hosts != nullptr &&
                                                   known_hosts->kind != Node::Kind::kNull) {
    TARNWICK_ASSIGN_OR_RETURN(out.known_hosts, args.wrap("knownHosts", take_text(*known_hosts, args.quote())));
  }
  return out;
}

Result<std::string> decode_vault_open_terminal_args(std::string_view args_json) {
  CommandArgs args("vault_open_terminal", args_json, Quote::kText);
  TARNWICK_ASSIGN_OR_RETURN(Node * alias, args.require("alias"));
  return args.wrap("alias", take_text(*alias, args.quote()));
}

}  // namespace tarnwick::desktop
