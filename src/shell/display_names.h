#pragma once
// Names that the program puts inside its own sentences: the name of the
// client program that asks for a key, and the key's name. Neither is the
// program's to choose, so each is shown from what is known to be safe, never
// by removing what is known to be harmful: a list of harmful characters is
// never complete (⸢ ⸥ read as 「 」, ˳ reads as 。).
//
// Thread-safety: plain functions of their arguments; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::shell {

// How wide a name may be drawn inside a sentence, in columns (a wide East
// Asian character takes two): room for any real program's or key's name,
// and short enough that the sentence around it and the buttons under it stay
// on the screen.
inline constexpr std::size_t kDisplayNameColumns = 40;

// Both names are read as UTF-8 (invalid sequences become U+FFFD) and cut, when
// wider than `max_columns`, so that with a closing "…" they are at most that
// wide. The cut falls between user-perceived characters (grapheme clusters):
// a base with its combining marks, or a flag, is kept whole or left out
// whole; a cluster counts each of its code points as at least one column,
// so a pile of marks on one letter cannot grow past the limit.

// The name of a client's executable: anyone can copy a program under any
// name. ASCII letters and digits and `._+-@` are shown as they are; every
// other character as a visible escape of its code point, `\u{2E25}` (upper-
// case hex, at least four digits; a backslash is escaped too, so every
// escape is one). The result is plain ASCII: it cannot look like the
// sentence around it, close its brackets or change its direction.
std::string display_client_name(std::string_view name, std::size_t max_columns = kDisplayNameColumns);

// A key's name, written by a user of the vault, often in Chinese. Kept:
// letters and digits of every script (Unicode L*, Nd, Nl), combining marks
// that continue a kept letter or digit, the space and the ideographic space,
// and the ASCII punctuation -_.,:/@#+&'() and []. Every other character
// becomes U+FFFD: other punctuation and symbols (brackets, sentence ends and
// their look-alikes, emoji), controls and format characters (line breaks,
// bidirectional controls, joiners), and a combining mark with no letter or
// digit to sit on (one at the start would sit on the bracket before it).
std::string display_key_name(std::string_view name, std::size_t max_columns = kDisplayNameColumns);

// A file's name, offered by the page or typed by the user in the save dialog:
// written by a person, like a key's name, so it is shown by the same rule.
inline std::string display_file_name(std::string_view name) { return display_key_name(name); }

// U+2068 FIRST STRONG ISOLATE + `shown` + U+2069 POP DIRECTIONAL ISOLATE:
// whatever direction the name's own letters have, the sentence around it
// keeps its order. `shown` comes from the functions above, which leave no
// directional control in it that could end the isolate early.
std::string isolated(std::string_view shown);

// U+200E LEFT-TO-RIGHT MARK. A label takes its paragraph's direction from
// its first strong character, looking into isolates too; a sentence that
// begins with this mark reads left to right whatever follows.
inline constexpr std::string_view kLeftToRightMark = "\u200E";

}  // namespace tarnwick::shell
