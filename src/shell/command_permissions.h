#pragma once
// Admission of the framework's own commands ("plugin:<group>|<command>") for
// the calling page: the allowed-command list, the denied list and scopes, and
// the permission manifests it was derived from. The program's own commands
// are never looked up here.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::shell {

struct CallOrigin {
  bool local;            // the app's own embedded pages
  std::string_view url;  // the calling page, for remote patterns
  std::string_view window_label;
  std::string_view webview_label;
};

class CommandPermissions {
 public:
  virtual ~CommandPermissions() = default;
  virtual bool admits(std::string_view command_key, const CallOrigin& origin) const = 0;
};

// One permission of a manifest: the commands it allows and those it denies.
struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // member permission identifiers, in order
};

// The permissions that one command group (or plug-in) declares.
struct PermissionManifest {
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;  // keyed by identifier
};

// One admitting (or denying) entry of a command key.
struct ResolvedCommand {
  std::optional<std::string> remote_url;  // nothing: local pages only
  std::vector<std::string> windows;       // glob patterns of window labels
  std::vector<std::string> webviews;      // glob patterns of web-view labels
};

// The admission data of the app's capabilities, resolved at build time.
class PermissionTable final : public CommandPermissions {
 public:
  PermissionTable(std::vector<std::pair<std::string, PermissionManifest>> manifests,
                  std::map<std::string, std::vector<ResolvedCommand>> allowed,
                  std::map<std::string, std::vector<ResolvedCommand>> denied)
      : manifests_(std::move(manifests)), allowed_(std::move(allowed)), denied_(std::move(denied)) {}

  // A denying entry that matches wins over any admitting one.
  bool admits(std::string_view command_key, const CallOrigin& origin) const override;

  const std::vector<std::pair<std::string, PermissionManifest>>& manifests() const { return manifests_; }
  const std::map<std::string, std::vector<ResolvedCommand>>& allowed_commands() const { return allowed_; }
  const std::map<std::string, std::vector<ResolvedCommand>>& denied_commands() const { return denied_; }

 private:
  std::vector<std::pair<std::string, PermissionManifest>> manifests_;  // in declaration order
  std::map<std::string, std::vector<ResolvedCommand>> allowed_;
  std::map<std::string, std::vector<ResolvedCommand>> denied_;
};

// The framework's permission manifests: "core", its nine command groups and
// the dialog plug-in.
std::vector<std::pair<std::string, PermissionManifest>> framework_permission_manifests();

// The app's one capability, "main": the default sets of the core groups for
// the local pages of window "main", expanded over the manifests.
std::shared_ptr<const PermissionTable> build_command_permissions();

// "Command <key> not allowed by ACL"
std::string not_allowed_text(std::string_view command_key);

}  // namespace tarnwick::shell
