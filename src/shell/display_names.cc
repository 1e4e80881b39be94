#include "shell/display_names.h"

#include <glib.h>
#include <pango/pango.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/text.h"

namespace tarnwick::shell {
namespace {

constexpr gunichar kReplacementCharacter = 0xFFFD;
constexpr std::string_view kEllipsis = "…";

// One user-perceived character: its code points as they came.
using Cluster = std::u32string;

// A cluster as shown, and how many columns it takes.
struct ShownCluster {
  std::string text;
  std::size_t columns = 0;
};

// Splits valid UTF-8 text into grapheme clusters, as Pango finds them for
// cursor movement (Unicode's extended grapheme clusters: combining
// sequences, flags, emoji joined by U+200D, Hangul syllables from jamo).
std::vector<Cluster> grapheme_clusters(std::string_view text) {
  std::u32string code_points;
  for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
    code_points.push_back(g_utf8_get_char(p));
  }
  // Pango stops at a NUL; another control breaks the same way on both sides.
  std::string for_pango;
  for (const char32_t cp : code_points) {
    char bytes[6];
    const gint n = g_unichar_to_utf8(cp == 0 ? 0x01 : cp, bytes);
    for_pango.append(bytes, static_cast<std::size_t>(n));
  }
  std::vector<PangoLogAttr> attrs(code_points.size() + 1);
  pango_get_log_attrs(for_pango.data(), static_cast<int>(for_pango.size()), -1, nullptr, attrs.data(),
                      static_cast<int>(attrs.size()));
  std::vector<Cluster> clusters;
  for (std::size_t i = 0; i < code_points.size(); ++i) {
    if (clusters.empty() || attrs[i].is_cursor_position) clusters.emplace_back();
    clusters.back().push_back(code_points[i]);
  }
  return clusters;
}

void append_utf8(std::string& out, gunichar cp) {
  char bytes[6];
  out.append(bytes, static_cast<std::size_t>(g_unichar_to_utf8(cp, bytes)));
}

// Joins the shown clusters, cutting before the first one that no longer fits
// beside the "…" when the whole would be wider than `max_columns`.
std::string join_within(const std::vector<ShownCluster>& clusters, std::size_t max_columns) {
  std::size_t total = 0;
  for (const auto& cluster : clusters) total += cluster.columns;
  const bool cut = total > max_columns;
  const std::size_t room = !cut ? total : max_columns > 0 ? max_columns - 1 : 0;  // "…" takes one
  std::string shown;
  std::size_t used = 0;
  for (const auto& cluster : clusters) {
    if (used + cluster.columns > room) break;
    used += cluster.columns;
    shown += cluster.text;
  }
  if (cut) shown += kEllipsis;
  return shown;
}

template <typename ShowCluster>
std::string display(std::string_view name, std::size_t max_columns, ShowCluster show) {
  std::vector<ShownCluster> shown;
  for (const Cluster& cluster : grapheme_clusters(utf8_lossy(name))) shown.push_back(show(cluster));
  return join_within(shown, max_columns);
}

bool is_ascii_alphanumeric(char32_t cp) {
  return (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
}

bool shown_as_is_in_client_name(char32_t cp) {
  return is_ascii_alphanumeric(cp) || cp == '.' || cp == '_' || cp == '+' || cp == '-' || cp == '@';
}

ShownCluster show_client_cluster(const Cluster& cluster) {
  ShownCluster shown;
  for (const char32_t cp : cluster) {
    if (shown_as_is_in_client_name(cp)) {
      shown.text += static_cast<char>(cp);
    } else {
      char escape[16];
      std::snprintf(escape, sizeof escape, "\\u{%04X}", static_cast<unsigned>(cp));
      shown.text += escape;
    }
  }
  shown.columns = shown.text.size();  // all ASCII
  return shown;
}

bool is_letter_or_digit(gunichar cp) {
  switch (g_unichar_type(cp)) {
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_combining_mark(gunichar cp) {
  const GUnicodeType type = g_unichar_type(cp);
  return type == G_UNICODE_NON_SPACING_MARK || type == G_UNICODE_SPACING_MARK || type == G_UNICODE_ENCLOSING_MARK;
}

constexpr std::string_view kKeyNamePunctuation = "-_.,:/@#+&'()[]";

bool is_kept_space_or_punctuation(char32_t cp) {
  return cp == ' ' || cp == 0x3000 ||
         (cp < 0x80 && kKeyNamePunctuation.find(static_cast<char>(cp)) != std::string_view::npos);
}

ShownCluster show_key_cluster(const Cluster& cluster) {
  ShownCluster shown;
  bool on_letter_or_digit = false;  // what a combining mark here would sit on
  for (const char32_t cp : cluster) {
    gunichar kept = kReplacementCharacter;
    if (is_combining_mark(cp)) {
      if (on_letter_or_digit) kept = cp;
    } else {
      on_letter_or_digit = is_letter_or_digit(cp);
      if (on_letter_or_digit || is_kept_space_or_punctuation(cp)) kept = cp;
    }
    if (kept == kReplacementCharacter) on_letter_or_digit = false;
    append_utf8(shown.text, kept);
    shown.columns += g_unichar_iswide(kept) ? 2 : 1;
  }
  return shown;
}

}  // namespace

std::string display_client_name(std::string_view name, std::size_t max_columns) {
  return display(name, max_columns, show_client_cluster);
}

std::string display_key_name(std::string_view name, std::size_t max_columns) {
  return display(name, max_columns, show_key_cluster);
}

std::string isolated(std::string_view shown) { return "\u2068" + std::string(shown) + "\u2069"; }

}  // namespace tarnwick::shell
