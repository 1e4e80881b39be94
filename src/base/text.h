#pragma once
// Text helpers shared by the parsers and the file commands.

#include <string>
#include <string_view>

namespace tarnwick {

// Reads bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD
// (the WHATWG / Unicode "substitution of maximal subparts" rule).
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Trims characters with the Unicode White_Space property from both ends.
// The input must be valid UTF-8 for non-ASCII white space to be recognised.
std::string_view trim_unicode_whitespace(std::string_view text);

bool is_ascii_whitespace(char c);  // tab, line feed, form feed, carriage return, space

// "<system description> (os error <n>)", the form every file-system error takes.
std::string os_error_text(int error_number);

}  // namespace tarnwick
