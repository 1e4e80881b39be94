// Stand-ins until the embedded-file serving and the permission texts land.
#include "shell/command_permissions.h"
#include "shell/embedded_files.h"

namespace tarnwick::shell {

std::string not_allowed_text(std::string_view command_key) {
  return "Command " + std::string(command_key) + " not allowed by ACL";
}

std::optional<ServedFile> serve_embedded_file(const EmbeddedFiles& files, std::string_view policy,
                                              std::string_view url_path) {
  std::string path(url_path);
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path == "/") path = "/index.html";
  std::string key = path;
  auto body = files.get(key);
  if (!body) {
    key = "/index.html";
    body = files.get(key);
  }
  if (!body) return std::nullopt;
  ServedFile served{std::move(*body), "application/octet-stream", std::nullopt};
  if (key.ends_with(".html")) {
    served.content_type = "text/html";
    std::string csp(policy);
    std::string hashes;
    for (const auto& h : files.hash_sources(key)) hashes += " " + h.source;
    const auto at = csp.find("script-src 'self'");
    if (at != std::string::npos) csp.insert(at + 17, hashes);
    served.content_security_policy = csp;
  } else if (key.ends_with(".js")) {
    served.content_type = "text/javascript";
  } else if (key.ends_with(".css")) {
    served.content_type = "text/css";
  } else if (key.ends_with(".png")) {
    served.content_type = "image/png";
  }
  return served;
}

}  // namespace tarnwick::shell
