#include "desktop/wiping_json_reader.h"

#include <openssl/crypto.h>

#include <cstring>
#include <iosfwd>
#include <map>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/secret_memory.h"
#include "desktop/json_internals.h"

// What the wiping below relies on: which buffers the lexer keeps a token in
// (a string of the flavour's string type, a std::vector of the input's
// character type, short tokens inside the lexer object itself), the parser
// class and its SAX entry point, and the lexer's get_token_string, the one
// copy of the raw token into plain memory.

namespace tarnwick::desktop::wiping_json {

// One byte of the text as the JSON lexer sees it. It is a type of its
// own so that the lexer's raw copy of the current token (a std::vector of
// these) allocates through the wiping allocator below. It has no conversion
// to char: library code that would copy token bytes into a plain buffer
// fails to build instead of leaving them in unwiped memory.
struct TextChar {
  char value = 0;
  constexpr TextChar() = default;
  constexpr explicit TextChar(char c) : value(c) {}
  friend constexpr bool operator==(TextChar, TextChar) = default;
};

}  // namespace tarnwick::desktop::wiping_json

template <>
struct std::char_traits<tarnwick::desktop::wiping_json::TextChar> {
  using char_type = tarnwick::desktop::wiping_json::TextChar;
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

// The lexer keeps its token copy in a std::vector<TextChar> with the default
// allocator; this makes that default allocator wipe.
template <>
class std::allocator<tarnwick::desktop::wiping_json::TextChar> {
 public:
  using value_type = tarnwick::desktop::wiping_json::TextChar;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;

  constexpr allocator() noexcept = default;
  template <class U>
  constexpr allocator(const allocator<U>&) noexcept {}

  value_type* allocate(std::size_t count) { return static_cast<value_type*>(tarnwick::allocate_secret_memory(count)); }
  void deallocate(value_type* block, std::size_t count) noexcept { tarnwick::free_secret_memory(block, count); }
  friend constexpr bool operator==(const allocator&, const allocator&) noexcept { return true; }
};

namespace tarnwick::desktop {
namespace {

using wiping_json::TextChar;

// Only the types of this JSON flavour are used: its string type makes the
// lexer's decoded-token buffer a wiping string.
using WipingFlavour = nlohmann::basic_json<std::map, std::vector, WipingString>;

// Feeds the text to the lexer byte by byte; holds no copy of it.
class TextInput {
 public:
  using char_type = TextChar;
  explicit TextInput(std::string_view text) : next_(text.data()), end_(text.data() + text.size()) {}
  std::char_traits<TextChar>::int_type get_character() {
    if (next_ == end_) return std::char_traits<TextChar>::eof();
    return static_cast<unsigned char>(*next_++);
  }

 private:
  const char* next_;
  const char* end_;
};

}  // namespace
}  // namespace tarnwick::desktop

// On a broken text the parser quotes the raw token (up to a whole key text
// cut off inside its string) in its error text, through plain strings and the
// exception's own copy, none of which can be wiped; the reader never shows
// that text. This function is the lexer's only way of copying the token out,
// used for error texts alone, so replacing it leaves the scanning untouched;
// a TextChar that converted to a placeholder char instead would also change
// any comparison the lexer made through that conversion. A release that
// renames or drops the function fails to build here.
template <>
std::string nlohmann::detail::lexer<tarnwick::desktop::WipingFlavour, tarnwick::desktop::TextInput>::get_token_string()
    const {
  return "<withheld>";
}

namespace tarnwick::desktop {
namespace {

void wipe(std::string_view text) {
  if (!text.empty()) OPENSSL_cleanse(const_cast<char*>(text.data()), text.size());
}

class TreeBuilder {
 public:
  explicit TreeBuilder(std::size_t max_nesting) : max_nesting_(max_nesting) {}

  using number_integer_t = WipingFlavour::number_integer_t;
  using number_unsigned_t = WipingFlavour::number_unsigned_t;
  using number_float_t = WipingFlavour::number_float_t;
  using string_t = WipingFlavour::string_t;
  using binary_t = WipingFlavour::binary_t;

  bool null() {
    place();
    return true;
  }
  bool boolean(bool value) {
    JsonValue& node = place(JsonValue::Kind::kBoolean);
    node.boolean = value;
    return true;
  }
  bool number_integer(number_integer_t value) {
    place(JsonValue::Kind::kInteger).integer = value;
    return true;
  }
  bool number_unsigned(number_unsigned_t value) {
    place(JsonValue::Kind::kUnsigned).unsigned_integer = value;
    return true;
  }
  bool number_float(number_float_t value, const string_t&) {
    place(JsonValue::Kind::kFloat).floating = value;
    return true;
  }
  bool string(string_t& value) {
    place(JsonValue::Kind::kString).text = SecretBuffer(std::string_view(value));
    // The lexer reuses this buffer for later tokens without clearing it.
    wipe(value);
    return true;
  }
  bool binary(binary_t&) { return false; }  // JSON text has no binary values
  bool start_object(std::size_t) {
    if (!may_open()) return false;
    open_.push_back(&place(JsonValue::Kind::kObject));
    return true;
  }
  bool key(string_t& value) {
    open_.back()->members.push_back(JsonMember{std::string(value.data(), value.size()), JsonValue{}});
    wipe(value);
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!may_open()) return false;
    open_.push_back(&place(JsonValue::Kind::kArray));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  JsonValue root;
  bool too_deep = false;

 private:
  // The tree is released recursively: a deeper one is refused while reading,
  // before it is built.
  bool may_open() {
    if (open_.size() < max_nesting_) return true;
    too_deep = true;
    return false;
  }

  JsonValue& place(JsonValue::Kind kind = JsonValue::Kind::kNull) {
    JsonValue* node = &root;
    if (!open_.empty()) {
      JsonValue& container = *open_.back();
      node =
          container.kind == JsonValue::Kind::kArray ? &container.items.emplace_back() : &container.members.back().value;
    }
    node->kind = kind;
    return *node;
  }

  std::size_t max_nesting_;
  std::vector<JsonValue*> open_;  // the containers still open, outermost first
};

using Parser = nlohmann::detail::parser<WipingFlavour, TextInput>;

}  // namespace

std::expected<JsonValue, JsonReadFailure> read_json_wiping(std::string_view text, std::size_t max_nesting) {
  TreeBuilder builder(max_nesting);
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
    guard.parser = new (storage) Parser(TextInput(text), nullptr, false, false);
    parsed = guard.parser->sax_parse(&builder, true);
  }
  if (builder.too_deep) return std::unexpected(JsonReadFailure::kTooDeep);
  if (!parsed) return std::unexpected(JsonReadFailure::kNotJson);
  return std::move(builder.root);
}

}  // namespace tarnwick::desktop
