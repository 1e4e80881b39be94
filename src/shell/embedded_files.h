#pragma once
// The front end carried inside the executable: a table of Brotli streams keyed
// by URL path, the CSP hash sources of its scripts, and the page hash map.
// The generated tables come from tools/ at build time.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/wire.h"

namespace tarnwick::shell {

enum class CspDirectiveKind { kScript, kStyle };

struct CspHashSource {
  CspDirectiveKind kind;
  std::string source;  // "'sha256-…'"
};

class EmbeddedFiles {
 public:
  virtual ~EmbeddedFiles() = default;
  virtual void setup() const {}
  // The file's bytes, decompressed afresh at each call; exact key match only.
  virtual std::optional<std::string> get(std::string_view path) const = 0;
  // Every entry as (path, stored compressed bytes).
  virtual std::vector<std::pair<std::string_view, ByteView>> list() const = 0;
  // The script hash list followed by the page's own hash sources.
  virtual std::vector<CspHashSource> hash_sources(std::string_view page) const = 0;
};

// What the custom scheme answers for one request path.
struct ServedFile {
  std::string body;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // HTML pages only
};

// Path fallbacks, content type and the page policy (the configured policy with
// the page's hash sources added), as the scheme handler serves them. Nothing
// only when not even "/index.html" is in the table.
std::optional<ServedFile> serve_embedded_file(const EmbeddedFiles& files, std::string_view policy,
                                              std::string_view url_path);

}  // namespace tarnwick::shell
