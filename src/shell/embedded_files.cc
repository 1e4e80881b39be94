/*
 * Serves the front end built into the program. TableFiles finds a URL path in the generated
 * perfect-hash tables and inflates its Brotli stream afresh on each request. serve_embedded_file
 * maps a request path to a table key through a fixed chain of fallbacks and picks a content type
 * from the matched key's extension. For HTML answers it rebuilds the configured
 * Content-Security-Policy: it parses it into directives, adds "'self'" and the page's hash sources
 * to script-src and style-src, and writes it back out. The table object holds only views over the
 * generated arrays, so those arrays must outlive it.
 */
#include "shell/embedded_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "base/text.h"
#include "shell/embedded_front_end.h"

namespace tarnwick::shell {
namespace {

// Feeds all input at once and drains output with BrotliDecoderTakeOutput, so no output buffer is
// sized in advance. Each pass appends whatever the decoder produced. NEEDS_MORE_OUTPUT loops again
// and SUCCESS returns the text. NEEDS_MORE_INPUT or an error gives nothing, since there is no
// further input to supply.
std::optional<std::string> brotli_decompress(ByteView compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  // A decoder that cannot be created yields nothing rather than an empty file.
  if (!state) return std::nullopt;
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  std::string out;
  for (;;) {
    // Zero available output with a null output buffer makes the decoder keep its output internally
    // for BrotliDecoderTakeOutput.
    std::size_t available_out = 0;
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, nullptr, nullptr);
    std::size_t size = 0;
    const std::uint8_t* chunk = BrotliDecoderTakeOutput(state.get(), &size);
    out.append(reinterpret_cast<const char*>(chunk), size);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;  // corrupt or cut short
  }
}

class TableFiles final : public EmbeddedFiles {
 public:
  // Copies the spans, not the data they view.
  explicit TableFiles(const EmbeddedTables& tables) : tables_(tables) {}

  // Returns nothing both for an unknown path and for a stream that fails to decode.
  std::optional<std::string> get(std::string_view path) const override {
    const EmbeddedEntry* entry = find(path);
    if (!entry) return std::nullopt;
    return brotli_decompress(entry->brotli);
  }

  // Paths with their still-compressed bytes, in table order; nothing is inflated.
  std::vector<std::pair<std::string_view, ByteView>> list() const override {
    std::vector<std::pair<std::string_view, ByteView>> all;
    all.reserve(tables_.entries.size());
    for (const auto& entry : tables_.entries) all.emplace_back(entry.path, entry.brotli);
    return all;
  }

  // Global script hashes come first, then those of every pages entry whose page equals the
  // argument exactly. With no match, only the global list comes back.
  std::vector<CspHashSource> hash_sources(std::string_view page) const override {
    std::vector<CspHashSource> sources;
    for (const auto& s : tables_.script_hashes) sources.push_back({s.kind, std::string(s.source)});
    for (const auto& p : tables_.pages) {
      if (p.page != page) continue;
      for (const auto& s : p.sources) sources.push_back({s.kind, std::string(s.source)});
    }
    return sources;
  }

 private:
  // Two hashes: the unseeded one picks a bucket, whose stored seed rehashes the key into a slot
  // holding an entry index. The slot is meaningful only for keys the tables were built from, so
  // the path is compared in full. An empty slot holds kNoEmbeddedEntry, which is past
  // entries.size() and fails the range check.
  const EmbeddedEntry* find(std::string_view path) const {
    // Empty tables would make both modulos divide by zero.
    if (tables_.buckets.empty() || tables_.slots.empty()) return nullptr;
    std::uint32_t seed = tables_.buckets[embedded_key_hash(0, path) % tables_.buckets.size()];
    std::uint32_t index = tables_.slots[embedded_key_hash(seed, path) % tables_.slots.size()];
    if (index >= tables_.entries.size() || tables_.entries[index].path != path) return nullptr;
    return &tables_.entries[index];
  }

  EmbeddedTables tables_;
};

// -1 marks a character that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the '%', so "/100%" keeps its '%'. "%zz" fails the hex test and
    // is copied unchanged, while "a%20b" becomes "a b".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Returns the text after the last dot of the last segment: "/logo.SVG" gives "SVG", while "/a.b/c"
// and "/README" give an empty view.
std::string_view extension_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Compares the extension case-insensitively against a fixed table, so "SVG" maps like "svg". A
// missing or unlisted extension falls back to application/octet-stream.
std::string_view content_type_of(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"},
      {"map", "application/json"},  {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},
      {"avif", "image/avif"},       {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},
      {"wasm", "application/wasm"}, {"txt", "text/plain"},
      {"xml", "application/xml"},
  };
  std::string_view extension = extension_of(path);
  for (const auto& [ext, type] : kTypes) {
    if (equals_ascii_nocase(ext, extension)) return type;
  }
  return "application/octet-stream";
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Collapses runs of whitespace; leading, trailing or all-blank text gives no words.
std::vector<std::string> split_on_ascii_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_whitespace(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_ascii_whitespace(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// Splits on ';' and treats each segment's first word as the directive name; blank segments, such
// as those from ";;", are dropped. The loop runs while start <= size, so the last segment, or an
// empty policy, is still visited. For example, "a x; ;b" gives a [x] and b [].
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::vector<std::string> words = split_on_ascii_whitespace(policy.substr(start, end - start));
    if (!words.empty()) {
      Directive d{std::move(words.front()), {}};
      d.sources.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
      directives.push_back(std::move(d));
    }
    start = end + 1;
  }
  return directives;
}

// Rejoins with "; " and single spaces, which normalises the spacing of the configured policy.
std::string write_policy(const std::vector<Directive>& directives) {
  std::string text;
  for (const auto& d : directives) {
    if (!text.empty()) text += "; ";
    text += d.name;
    for (const auto& s : d.sources) text += " " + s;
  }
  return text;
}

// Adds "'self'" (when missing) and then the hash sources to the directive,
// which is created when the policy lacks it.
void add_sources(std::vector<Directive>& directives, std::string_view name, const std::vector<std::string>& hashes) {
  // With no hashes the directive is left exactly as parsed, with neither 'self' added nor the
  // directive created.
  if (hashes.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(),
                         [&](const Directive& d) { return equals_ascii_nocase(d.name, name); });
  if (it == directives.end()) it = directives.insert(directives.end(), Directive{std::string(name), {}});
  // 'self' is checked by exact text and appended before the hashes, so existing sources keep their
  // order.
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
    it->sources.emplace_back("'self'");
  }
  it->sources.insert(it->sources.end(), hashes.begin(), hashes.end());
}

// Any kind other than kScript counts as a style hash.
std::string page_policy(const EmbeddedFiles& files, std::string_view policy, std::string_view page) {
  std::vector<std::string> script_hashes, style_hashes;
  for (auto& source : files.hash_sources(page)) {
    (source.kind == CspDirectiveKind::kScript ? script_hashes : style_hashes).push_back(std::move(source.source));
  }
  std::vector<Directive> directives = parse_policy(policy);
  add_sources(directives, "script-src", script_hashes);
  add_sources(directives, "style-src", style_hashes);
  return write_policy(directives);
}

}  // namespace

// The tables are copied as views; the arrays behind them are not owned.
std::shared_ptr<const EmbeddedFiles> make_embedded_files(const EmbeddedTables& tables) {
  return std::make_shared<TableFiles>(tables);
}

std::optional<ServedFile> serve_embedded_file(const EmbeddedFiles& files, std::string_view policy,
                                              std::string_view url_path) {
  // The steps are: drop one trailing '/', percent-decode, default an empty path to index.html,
  // then drop one leading '/'. For example, "/about/" gives key "/about", tried as "/about",
  // "/about.html", "/about/index.html" and then "/index.html".
  if (url_path.ends_with('/')) url_path.remove_suffix(1);
  std::string path = percent_decode(url_path);
  if (path.empty()) path = "index.html";
  if (path.starts_with('/')) path.erase(0, 1);
  const std::string key = "/" + path;

  // The last candidate makes every unknown path serve the start page. The content type comes from
  // the candidate that matched, so such a fallback is served as HTML.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    std::optional<std::string> body = files.get(candidate);
    if (!body) continue;
    ServedFile served{std::move(*body), std::string(content_type_of(candidate)), std::nullopt};
    // The page's hashes are looked up under the matched key, e.g. "/index.html" for a request of
    // "/".
    if (served.content_type == "text/html") served.content_security_policy = page_policy(files, policy, candidate);
    return served;
  }
  return std::nullopt;
}

}  // namespace tarnwick::shell
