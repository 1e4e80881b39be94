#pragma once
// A JSON reader for texts that carry secrets: every string value goes from the
// lexer straight into a SecretBuffer, and every buffer the text passed
// through on the way (the lexer's token copies, the reader's own storage) is
// wiped, also when reading stops part-way.
//
// Object members keep their document order and their duplicates, so that a
// caller can refuse a field given twice or let the last one count. Member
// names are not secret and are kept as plain strings.
//
// The value tree is released recursively; its depth is bounded while
// reading, before anything deeper is built.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_buffer.h"

namespace tarnwick::desktop {

struct JsonMember;

// One value of a document. Only the fields of its kind are set.
struct JsonValue {
  enum class Kind { kNull, kBoolean, kInteger, kUnsigned, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::int64_t integer = 0;            // negative whole numbers
  std::uint64_t unsigned_integer = 0;  // whole numbers from zero up
  double floating = 0;
  SecretBuffer text;                // kString
  std::vector<JsonValue> items;     // kArray
  std::vector<JsonMember> members;  // kObject, in document order
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

enum class JsonReadFailure {
  kNotJson,  // not one complete JSON value (trailing text included)
  kTooDeep,  // more than max_nesting arrays and objects open at once
};

// The one value that `text` holds. A document may open at most `max_nesting`
// arrays and objects inside each other (a bare scalar has none).
[[nodiscard]] std::expected<JsonValue, JsonReadFailure> read_json_wiping(std::string_view text,
                                                                         std::size_t max_nesting);

}  // namespace tarnwick::desktop
