#pragma once
// Admission of the framework's own commands ("plugin:<group>|<command>") for
// the calling page: the allowed-command list, the denied list and scopes, and
// the permission manifests it was derived from. The program's own commands
// are never looked up here.

#include <string>
#include <string_view>

namespace tarnwick::shell {

struct CallOrigin {
  bool local;                  // the app's own embedded pages
  std::string_view url;        // the calling page, for remote patterns
  std::string_view window_label;
  std::string_view webview_label;
};

class CommandPermissions {
 public:
  virtual ~CommandPermissions() = default;
  virtual bool admits(std::string_view command_key, const CallOrigin& origin) const = 0;
};

// "Command <key> not allowed by ACL"
std::string not_allowed_text(std::string_view command_key);

}  // namespace tarnwick::shell
