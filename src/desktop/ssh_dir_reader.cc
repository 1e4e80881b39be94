#include "desktop/ssh_dir_reader.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <tuple>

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

// kSshFolderTooLarge names the bounds.
static_assert(kSshFolderNameLimit == 16384 && kSshFolderReadLimit == 4 * 1024 * 1024);

bool skipped_by_name(std::string_view name) {
  if ((name.size() >= 4 && name.ends_with(".pub")) || name.starts_with('.')) return true;
  return std::any_of(std::begin(kSkippedPrefixes), std::end(kSkippedPrefixes),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// One name of the folder that may hold a key: a regular file (following
// links) within the size limit.
struct Candidate {
  std::string entry_name;  // as the folder lists it
  std::string name;        // as shown: invalid UTF-8 replaced
  dev_t device;
  ino_t inode;
  bool is_symbolic_link;
};

// The files of the folder, each once, in name order: of several names of one
// file, its own (not a symbolic link) and then the first in byte order.
std::vector<Candidate> one_name_per_file(std::vector<Candidate> candidates) {
  std::ranges::sort(candidates, {},
                    [](const Candidate& c) { return std::tie(c.device, c.inode, c.is_symbolic_link, c.name); });
  const auto repeats =
      std::ranges::unique(candidates, {}, [](const Candidate& c) { return std::make_pair(c.device, c.inode); });
  candidates.erase(repeats.begin(), repeats.end());
  std::ranges::stable_sort(candidates, {}, &Candidate::name);
  return candidates;
}

// Lists the folder: the names that may hold a key, or the bound's failure.
// The name filters come first: they cost nothing.
Result<std::vector<Candidate>> list_candidates(DIR* listing, const std::string& folder) {
  std::vector<Candidate> candidates;
  std::size_t names = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    if (++names > kSshFolderNameLimit) return fail(std::string(kSshFolderTooLarge));
    std::string name = utf8_lossy(entry_name);
    if (skipped_by_name(name)) continue;
    const std::string path = join_path(folder, entry_name);
    const auto file = stat_regular_file(path);
    if (!file || static_cast<std::uint64_t>(file->st_size) > kSshKeyFileLimit) continue;
    bool is_link = entry->d_type == DT_LNK;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat own {};
      is_link = ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
    }
    candidates.push_back({std::string(entry_name), std::move(name), file->st_dev, file->st_ino, is_link});
  }
  return candidates;
}

// Reads files for one call, all within kSshFolderReadLimit bytes.
class BoundedReader {
 public:
  // The UTF-8 text of a regular file (following links) within the size
  // limit; nothing for anything else (a FIFO or a link to a device is left
  // alone at once); the bound's failure when the file does not fit in what
  // is left to read.
  Result<std::optional<SecretBuffer>> read_utf8(const std::string& path) {
    const auto file = stat_regular_file(path);
    if (!file || static_cast<std::uint64_t>(file->st_size) > kSshKeyFileLimit) return std::nullopt;
    const std::size_t left = kSshFolderReadLimit - read_;
    if (static_cast<std::size_t>(file->st_size) > left) return fail(std::string(kSshFolderTooLarge));
    // A file that grew since it was looked at is left out like a large one.
    auto content = read_regular_file(path, std::min(kSshKeyFileLimit, left));
    if (!content) return std::nullopt;
    read_ += content->size();
    if (!is_valid_utf8(content->view())) return std::nullopt;
    return std::move(*content);
  }

 private:
  std::size_t read_ = 0;
};

// The record of one file, or nothing when it holds no key.
Result<std::optional<SshKeyFile>> read_key_file(BoundedReader& reader, const std::string& folder,
                                                Candidate& candidate) {
  TARNWICK_ASSIGN_OR_RETURN(std::optional<SecretBuffer> text,
                            reader.read_utf8(join_path(folder, candidate.entry_name)));
  if (!text || text->view().find(kPrivateKeyMarker) == std::string_view::npos) return std::nullopt;

  // The public part of an OpenSSH key reads without the passphrase.
  const auto parsed = keys::read_openssh_private_key(trim_unicode_whitespace(text->view()));
  SshKeyFile record;
  record.encrypted = parsed ? parsed->is_encrypted() : text->view().find(kEncryptedMarker) != std::string_view::npos;
  TARNWICK_ASSIGN_OR_RETURN(std::optional<SecretBuffer> pub,
                            reader.read_utf8(join_path(folder, candidate.name + ".pub")));
  if (pub) {
    record.public_key = std::string(trim_unicode_whitespace(pub->view()));
  } else if (parsed) {
    record.public_key = keys::public_key_line(parsed->public_blob(), parsed->comment_if_readable());
  }
  record.file = std::move(candidate.name);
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
  TARNWICK_ASSIGN_OR_RETURN(std::vector<Candidate> candidates, list_candidates(listing.get(), folder));
  BoundedReader reader;
  for (Candidate& candidate : one_name_per_file(std::move(candidates))) {
    TARNWICK_ASSIGN_OR_RETURN(std::optional<SshKeyFile> record, read_key_file(reader, folder, candidate));
    if (record) records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace tarnwick::desktop
