#include "desktop/ssh_dir_reader.h"

#include <dirent.h>

#include <algorithm>
#include <memory>

#include "base/home_folder.h"
#include "base/text.h"
#include "desktop/file_io.h"
#include "keys/key_pair.h"
#include "keys/openssh_key.h"

namespace tarnwick::desktop {
namespace {

constexpr std::string_view kPrivateKeyMarker = "PRIVATE KEY-----";
constexpr std::string_view kEncryptedMarker = "ENCRYPTED";
constexpr std::string_view kSkippedPrefixes[] = {"known_hosts", "config", "authorized_keys", "environment",
                                                 "tarnwick_config"};

bool skipped_by_name(std::string_view name) {
  if ((name.size() >= 4 && name.ends_with(".pub")) || name.starts_with('.')) return true;
  return std::any_of(std::begin(kSkippedPrefixes), std::end(kSkippedPrefixes),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// The UTF-8 text of a regular file (following links) within the size limit.
// Anything else, such as a FIFO or a link to a device, is left alone at once.
std::optional<SecretBuffer> read_utf8_file(const std::string& path) {
  auto content = read_regular_file(path, kSshKeyFileLimit);
  if (!content || !is_valid_utf8(content->view())) return std::nullopt;
  return std::move(*content);
}

// The record of one folder entry, or nothing when it is not a key file.
std::optional<SshKeyFile> read_key_file(const std::string& folder, std::string_view entry_name) {
  const std::string path = join_path(folder, entry_name);
  std::string name = utf8_lossy(entry_name);
  if (skipped_by_name(name)) return std::nullopt;
  std::optional<SecretBuffer> text = read_utf8_file(path);
  if (!text || text->view().find(kPrivateKeyMarker) == std::string_view::npos) return std::nullopt;

  // The public part of an OpenSSH key reads without the passphrase.
  const auto parsed = keys::read_openssh_private_key(trim_unicode_whitespace(text->view()));
  SshKeyFile record;
  record.encrypted = parsed ? parsed->is_encrypted() : text->view().find(kEncryptedMarker) != std::string_view::npos;
  if (std::optional<SecretBuffer> pub = read_utf8_file(join_path(folder, name + ".pub"))) {
    record.public_key = std::string(trim_unicode_whitespace(pub->view()));
  } else if (parsed) {
    record.public_key = keys::public_key_line(parsed->public_blob(), parsed->comment_if_readable());
  }
  record.file = std::move(name);
  record.private_key = std::move(*text);
  return record;
}

}  // namespace

Result<std::vector<SshKeyFile>> vault_ssh_dir_read(const HomeFolderLookup& find_home) {
  const std::optional<std::string> home = find_home();
  if (!home) return fail("找不到家目錄");
  const std::string folder = join_path(*home, ".ssh");
  std::vector<SshKeyFile> records;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
  if (!listing) return records;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    if (std::optional<SshKeyFile> record = read_key_file(folder, entry_name)) {
      records.push_back(std::move(*record));
    }
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const SshKeyFile& a, const SshKeyFile& b) { return a.file < b.file; });
  return records;
}

}  // namespace tarnwick::desktop
