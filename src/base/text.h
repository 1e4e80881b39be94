#pragma once
// Text helpers shared by the parsers and the file commands.

#include <cstddef>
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

// How wide a name may be drawn inside a sentence, in columns (a wide East
// Asian character takes two): room for any real program's or key's name,
// and short enough that the sentence around it and the buttons under it stay
// on the screen.
inline constexpr std::size_t kDisplayNameColumns = 40;

// A name that someone else may have chosen (a client program's file name) or
// that the user typed (a key's name), made fit to stand inside one of the
// program's sentences: whatever it holds, it cannot end that sentence, close
// the brackets around it, start a new line or reorder the text around it.
// Read as UTF-8 (invalid sequences become U+FFFD); then each of these becomes
// U+FFFD:
//  - control and format characters: C0 and C1 controls (line feeds, tabs),
//    the line and paragraph separators, and the invisible format characters
//    (bidirectional embeddings, overrides and isolates, zero-width spaces and
//    joiners, directional marks, the byte-order mark, soft hyphens);
//  - corner brackets in all their forms (「」『』, half-width and vertical);
//  - sentence-ending marks in all their forms (。！？ full- and half-width,
//    ‼ ⁇ ⁈ ⁉, vertical and small forms), the ASCII ! and ?, and an ASCII
//    full stop unless it stands between two ASCII letters or digits: the dot
//    of "python3.11" or "ssh-keygen.bin" separates parts of a file name and
//    stays, a dot at the end, before a space or beside a Chinese character
//    reads as the end of a sentence.
// A name wider than `max_columns` is cut so that with a closing "…" it is at
// most that wide.
std::string display_name(std::string_view name, std::size_t max_columns = kDisplayNameColumns);

// "<system description> (os error <n>)", the form every file-system error takes.
std::string os_error_text(int error_number);

}  // namespace tarnwick
