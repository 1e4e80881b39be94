#include "desktop/ssh_config_writer.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/home_folder.h"
#include "base/text.h"
#include "desktop/file_io.h"

namespace tarnwick::desktop {
namespace {

Status os_failure(int error_number) { return fail(os_error_text(error_number)); }

bool exists_following_links(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// mkdir -p, each new folder with mode 0777 less the umask.
Status create_folders(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int error = errno;
  if (error == EEXIST) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return os_failure(error);
  }
  if (error != ENOENT) return os_failure(error);
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return os_failure(error);
  TARNWICK_RETURN_IF_ERROR(create_folders(path.substr(0, slash)));
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  error = errno;
  struct stat info {};
  if (error == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return os_failure(error);
}

// Length of the UTF-8 sequence that starts with `lead`, as far as the text goes.
std::size_t sequence_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::min(length, text.size() - at);
}

bool is_white_space_at(std::string_view text, std::size_t at) {
  return trim_unicode_whitespace(text.substr(at, sequence_length(text, at))).empty();
}

// Fields separated by runs of Unicode white space.
std::size_t count_fields(std::string_view line) {
  std::size_t fields = 0;
  bool in_field = false;
  for (std::size_t at = 0; at < line.size(); at += sequence_length(line, at)) {
    const bool white = is_white_space_at(line, at);
    if (!white && !in_field) ++fields;
    in_field = !white;
  }
  return fields;
}

// The lines of a text, "\n" ending each and a "\r" before it dropped: the
// same rule as the lenient PEM reader (a "\r" without "\n" stays in the line).
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!visit(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// The text of a configuration file that was refused or could not be read,
// by the name the user knows it by (not a link's target).
std::string config_file_failure(const std::string& name, int error) {
  if (error == kNotRegularFile) return "「" + utf8_lossy(name) + "」不是一般檔案，沒有寫入任何設定";
  if (error == EFBIG) {
    return "「" + utf8_lossy(name) + "」大於 " + std::to_string(kUserConfigLimit >> 20) +
           " MiB，不像 SSH 設定檔，沒有寫入任何設定";
  }
  return os_error_text(error);
}

// The old content of "~/.ssh/config" (`name`, read at `target`): empty when
// it does not exist. A file that exists but cannot be read as UTF-8 text
// fails, so its content is never lost behind a header written in its place.
Result<SecretBuffer> read_user_config(const std::string& name, const std::string& target) {
  auto content = read_regular_file(target, kUserConfigLimit);
  if (!content) {
    if (content.error() == ENOENT) return SecretBuffer();
    return fail(config_file_failure(name, content.error()));
  }
  if (!is_valid_utf8(content->view())) return fail("stream did not contain valid UTF-8");
  return std::move(*content);
}

// The managed configuration is replaced, never read; still, what is planted
// at its name that is not a regular file (a FIFO, a folder, a link to a
// device that a write through the link would replace) is left alone.
Status check_managed_config(const std::string& name, const std::string& target) {
  if (auto named = stat_regular_file(target); !named && named.error() == kNotRegularFile) {
    return fail(config_file_failure(name, kNotRegularFile));
  }
  return {};
}

}  // namespace

Status ensure_private_dir(const std::string& path) {
  if (exists_following_links(path)) return {};
  TARNWICK_RETURN_IF_ERROR(create_folders(path));
  if (::chmod(path.c_str(), 0700) != 0) return os_failure(errno);
  return {};
}

bool is_valid_host_alias(std::string_view alias) {
  if (alias.empty() || alias.size() > 64 || alias.front() == '-') return false;
  for (const char c : alias) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string_view> non_empty_trimmed_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view line) {
    line = trim_unicode_whitespace(line);
    if (!line.empty()) lines.push_back(line);
    return true;
  });
  return lines;
}

bool known_hosts_lines_invalid(std::span<const std::string_view> lines) {
  for (const std::string_view line : lines) {
    const std::string_view trimmed = trim_unicode_whitespace(line);
    if (trimmed.starts_with('@') || count_fields(trimmed) != 3) return true;
  }
  return false;
}

bool ssh_config_has_include(std::string_view text) {
  bool found = false;
  for_each_line(text, [&](std::string_view line) {
    line = trim_unicode_whitespace(line);
    found = starts_with_ignoring_ascii_case(line, "include") && line.find("tarnwick_config") != std::string_view::npos;
    return !found;
  });
  return found;
}

Result<SshConfigWriteResult> vault_ssh_config_write(std::string_view config, std::span<const PublicKeyFile> public_keys,
                                                    std::string_view known_hosts, const HomeFolderLookup& find_home) {
  const std::optional<std::string> home = find_home();
  if (!home) return fail("找不到家目錄");
  const std::string ssh_dir = join_path(*home, ".ssh");
  const std::string managed_config = join_path(ssh_dir, "tarnwick_config");
  const std::string agent_dir = join_path(*home, ".tarnwick");
  const std::string keys_dir = join_path(agent_dir, "keys");

  const std::string user_config = join_path(ssh_dir, "config");

  // Both configuration files are judged, and the user's own read, before
  // anything is written: either may have been replaced by something that is
  // not a file (a FIFO would hold the read, a link to a device would never
  // end), and then nothing is written.
  TARNWICK_ASSIGN_OR_RETURN(const std::string managed_target, write_target_through_links(managed_config));
  TARNWICK_RETURN_IF_ERROR(check_managed_config(managed_config, managed_target));
  TARNWICK_ASSIGN_OR_RETURN(const std::string user_target, write_target_through_links(user_config));
  TARNWICK_ASSIGN_OR_RETURN(const SecretBuffer old_content, read_user_config(user_config, user_target));

  TARNWICK_RETURN_IF_ERROR(ensure_private_dir(ssh_dir));
  TARNWICK_RETURN_IF_ERROR(write_file_atomically(managed_target, config));
  TARNWICK_RETURN_IF_ERROR(ensure_private_dir(agent_dir));
  TARNWICK_RETURN_IF_ERROR(ensure_private_dir(keys_dir));

  for (const PublicKeyFile& key : public_keys) {
    if (!is_valid_host_alias(key.alias)) {
      return fail("連線名稱「" + key.alias + "」只能有英數字與 . _ -");
    }
    const std::string_view first_line = std::string_view(key.public_key).substr(0, key.public_key.find('\n'));
    std::string content(trim_unicode_whitespace(first_line));
    content += '\n';
    TARNWICK_RETURN_IF_ERROR(write_file_atomically(join_path(keys_dir, key.alias + ".pub"), content));
  }

  const std::vector<std::string_view> host_lines = non_empty_trimmed_lines(known_hosts);
  if (known_hosts_lines_invalid(host_lines)) return fail("主機金鑰格式不正確");
  std::string host_content;
  for (const std::string_view line : host_lines) {
    host_content += line;
    host_content += '\n';
  }
  TARNWICK_RETURN_IF_ERROR(write_file_atomically(join_path(agent_dir, "known_hosts"), host_content));

  bool include_added = false;
  if (!ssh_config_has_include(old_content.view())) {
    std::string content(ssh_config_header);
    content += old_content.view();
    TARNWICK_RETURN_IF_ERROR(write_file_atomically(user_target, content));
    include_added = true;
  }
  return SshConfigWriteResult{utf8_lossy(managed_config), include_added};
}

}  // namespace tarnwick::desktop
