#pragma once
// Which pages belong to the program: the main web view starts on one of them,
// navigates only among them, and the bridge answers only their calls. A
// release build serves them from the app scheme; a development build from the
// configured development server. GTK-free, so it can be tested alone.

#include <string>
#include <string_view>

namespace tarnwick::shell {

class PageOrigin {
 public:
  // The embedded front end: tarnwick://localhost/…
  static PageOrigin app_scheme();
  // The development server at `url`, an http(s) address in its normal
  // written form ("http://localhost:5176/"). Its pages are those of the
  // server's origin (scheme, host and port), whatever their path.
  static PageOrigin dev_server(std::string_view url);

  // The address the main web view starts on: `page_path` (a path inside the
  // front end, "index.html") under the origin's base address.
  std::string start_uri(std::string_view page_path) const;
  // A page of this origin.
  bool is_own_page(std::string_view uri) const;
  // Where the main web view may go: its own pages, blank pages and blobs its
  // pages made.
  bool allows_navigation(std::string_view uri) const;

 private:
  PageOrigin(std::string base, std::string origin) : base_(std::move(base)), origin_(std::move(origin)) {}

  std::string base_;    // ends in "/": start pages are resolved against it
  std::string origin_;  // scheme, "://", host and port, with the "/" that follows
};

}  // namespace tarnwick::shell
