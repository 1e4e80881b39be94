#include "shell/page_origin.h"

#include "shell/app.h"

namespace tarnwick::shell {

PageOrigin PageOrigin::app_scheme() {
  std::string base = std::string(kAppOrigin) + "/";
  return PageOrigin(base, base);
}

PageOrigin PageOrigin::dev_server(std::string_view url) {
  const std::size_t authority = url.find("://");
  const std::size_t path = authority == std::string_view::npos ? url.size() : url.find('/', authority + 3);
  std::string origin(url.substr(0, path));
  origin += '/';
  // Relative start pages resolve against the folder of the address.
  const std::size_t last_slash = url.rfind('/');
  std::string base =
      path == std::string_view::npos || last_slash < path ? origin : std::string(url.substr(0, last_slash + 1));
  return PageOrigin(std::move(base), std::move(origin));
}

std::string PageOrigin::start_uri(std::string_view page_path) const {
  if (page_path.starts_with('/')) {
    while (page_path.starts_with('/')) page_path.remove_prefix(1);
    return origin_ + std::string(page_path);
  }
  return base_ + std::string(page_path);
}

bool PageOrigin::is_own_page(std::string_view uri) const { return uri.starts_with(origin_); }

bool PageOrigin::allows_navigation(std::string_view uri) const {
  if (is_own_page(uri)) return true;
  if (uri == "about:blank" || uri == "about:srcdoc") return true;
  // A blob's address is "blob:" and the origin of the page that made it.
  return uri.starts_with("blob:") && is_own_page(uri.substr(5));
}

}  // namespace tarnwick::shell
