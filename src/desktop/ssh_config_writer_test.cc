/*
 * Covers the writer in two layers. Pure rule checks cover host aliases, staging names, line
 * trimming, known-hosts lines and Include detection. Command tests run against a fresh temporary
 * home and check what each written file holds and its mode, how far the command gets before a
 * failure stops it, and that it refuses files that are not regular or are oversized without
 * touching them. They also check that write_file_atomically removes staging files, never writes
 * through planted links, and replaces a link rather than its target. The ConfigWriter fixture
 * routes every call's home lookup to its own TempFolder.
 */
#include "desktop/ssh_config_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace tarnwick::desktop {
namespace {

using testing::exists;
using testing::mode_of;
using testing::read_existing_file;
using testing::TempFolder;
using testing::write_file;

// A public key line of three fields (type, blob, comment), used as key file content.
constexpr std::string_view kKeyLine =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGr6Mk2nAmFmxJqsC3bD1x9GqC3gE2N7aBkXp3Zl0Gf0 laptop";
// A known-hosts line of exactly three fields (host, type, blob), so the writer accepts it.
constexpr std::string_view kHostLine =
    "web.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGr6Mk2nAmFmxJqsC3bD1x9GqC3gE2N7aBkXp3Zl0Gf0";

class ConfigWriter : public ::testing::Test {
 protected:
  // Every command call in a fixture test goes through this wrapper; known_hosts defaults to empty,
  // which empties the managed known-hosts file.
  Result<SshConfigWriteResult> write(std::string_view config, std::vector<PublicKeyFile> keys,
                                     std::string_view known_hosts = "") {
    return vault_ssh_config_write(config, keys, known_hosts, [this] { return home_.path(); });
  }
  // Absolute path of a file under the fixture's home.
  std::string at(const std::string& relative) const { return home_ / relative; }

  TempFolder home_;
};

TEST(ConfigWriterRules, HostAliases) {
  // 64 bytes is the largest alias allowed; 65 is refused below.
  const std::string longest(64, 'a');
  // "x-" shows that only a leading '-' is refused; '_' and a digit may start an alias.
  for (const char* good : {"web-1", "a.b", "_x", "A", "0", "x-", longest.c_str()}) {
    EXPECT_TRUE(is_valid_host_alias(good)) << good;
  }
  // Refused: a leading '-', the empty alias, space, slash, quote, newline, colon, and any byte
  // outside ASCII (the multi-byte UTF-8 sequences here).
  for (const char* bad : {"-x", "", "a b", "a/b", "h\xC3\xA9", "\xE4\xB8\xAD", "a\"b", "a\nb", "a:b"}) {
    EXPECT_FALSE(is_valid_host_alias(bad)) << bad;
  }
  EXPECT_FALSE(is_valid_host_alias(std::string(65, 'a')));
}

TEST(ConfigWriterRules, StagingNameReplacesTheExtension) {
  // A name with no extension simply gets ".tarnwick-tmp" appended.
  EXPECT_EQ(staging_path("/h/.ssh/config"), "/h/.ssh/config.tarnwick-tmp");
  EXPECT_EQ(staging_path("/h/.ssh/tarnwick_config"), "/h/.ssh/tarnwick_config.tarnwick-tmp");
  // The extension after the last dot of the file name is replaced, so a key file's staging name
  // loses ".pub". This is why "web-1.tarnwick-tmp" and not "web-1.pub.tarnwick-tmp" is planted
  // further down.
  EXPECT_EQ(staging_path("/h/.tarnwick/keys/web-1.pub"), "/h/.tarnwick/keys/web-1.tarnwick-tmp");
  EXPECT_EQ(staging_path("/h/.tarnwick/keys/a.b.pub"), "/h/.tarnwick/keys/a.b.tarnwick-tmp");
  EXPECT_EQ(staging_path("/h/.tarnwick/known_hosts"), "/h/.tarnwick/known_hosts.tarnwick-tmp");
  // A dot in a folder name and the leading dot of a hidden file do not count as an extension.
  EXPECT_EQ(staging_path("/h.d/.hidden"), "/h.d/.hidden.tarnwick-tmp");
  // A trailing dot counts as an empty extension and is replaced: "x." becomes "x.tarnwick-tmp".
  EXPECT_EQ(staging_path("/h/x."), "/h/x.tarnwick-tmp");
}

TEST(ConfigWriterRules, TrimmedLines) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(non_empty_trimmed_lines(""), Lines{});
  // "\r\n" ends a line, so a line holding only "\r" is empty and dropped; tabs and spaces are
  // trimmed from the ends, while the inner space of "b c" is kept.
  EXPECT_EQ(non_empty_trimmed_lines("a\r\n\r\n  b c \t\n\n"), (Lines{"a", "b c"}));
  // White space outside ASCII (here an ideographic space and a no-break space) is trimmed as well.
  EXPECT_EQ(non_empty_trimmed_lines("\u3000x\u00A0\ny"), (Lines{"x", "y"}));
}

TEST(ConfigWriterRules, KnownHostsLines) {
  struct Case {
    std::string_view line;
    bool invalid;
  };
  // Each case follows a valid line, so the result depends only on the case's own line. A lone "#"
  // is just a field: "# comment" fails as two fields, but "# ssh-ed25519 AAAA" passes as three.
  for (const Case& c : std::vector<Case>{
           {"host ssh-ed25519 AAAA", false},
           {"host\t ssh-ed25519   AAAA", false},
           {"host\u3000ssh-ed25519 AAAA", false},  // any Unicode white space separates
           {"# ssh-ed25519 AAAA", false},          // a comment sign is just a field
           {"# comment", true},
           {"@revoked host ssh-ed25519 AAAA", true},
           {"@cert-authority *.example ssh-ed25519", true},
           {"host ssh-ed25519 AAAA comment", true},
           {"host ssh-ed25519", true},
       }) {
    const std::string_view lines[] = {"ok ssh-rsa AAAA", c.line};
    EXPECT_EQ(known_hosts_lines_invalid(lines), c.invalid) << c.line;
  }
  // An empty list of lines is not invalid, which is why an empty known-hosts text is accepted.
  EXPECT_FALSE(known_hosts_lines_invalid({}));
}

TEST(ConfigWriterRules, IncludeLine) {
  EXPECT_TRUE(ssh_config_has_include("Include ~/.ssh/tarnwick_config"));
  EXPECT_TRUE(ssh_config_has_include("Host x\n   INCLUDE   /elsewhere/tarnwick_config\n"));
  EXPECT_TRUE(ssh_config_has_include("\tinClude tarnwick_config.d/*\r\n"));
  // A commented Include, a file name in other case, and "include" that is not the line's first
  // word are not counted, so the header would be added again.
  EXPECT_FALSE(ssh_config_has_include("# Include ~/.ssh/tarnwick_config\n"));
  EXPECT_FALSE(ssh_config_has_include("Include ~/.ssh/Tarnwick_Config\n"));
  EXPECT_FALSE(ssh_config_has_include("Host include tarnwick_config\n"));
  EXPECT_FALSE(ssh_config_has_include(""));
}

TEST_F(ConfigWriter, FirstCallWritesEveryFilePrivately) {
  // With umask 0, any file or folder created with wider bits would show them. The mask is restored
  // before any assertion can return early.
  const mode_t old_mask = ::umask(0);  // a wide mask must not widen the files
  // Key text keeps only its first line plus "\n": "k\nsecond line\n" becomes "k\n", while "" and
  // "\nlater" both become "\n". Known-hosts lines are trimmed, blank ones dropped, duplicates
  // kept, and each one ends with "\n".
  auto result = write("Host web-1\n  HostName 127.0.0.1\n",
                      {{"web-1", std::string(kKeyLine) + "\nsecond line\n"}, {"a.b", ""}, {"_x", "\nlater"}},
                      std::string("\n  ") + std::string(kHostLine) + "  \r\n\n" + std::string(kHostLine));
  ::umask(old_mask);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->path, at(".ssh/tarnwick_config"));
  EXPECT_TRUE(result->include_added);

  // The managed configuration is written byte for byte, with no newline added.
  EXPECT_EQ(read_existing_file(at(".ssh/tarnwick_config")), "Host web-1\n  HostName 127.0.0.1\n");
  EXPECT_EQ(read_existing_file(at(".tarnwick/keys/web-1.pub")), std::string(kKeyLine) + "\n");
  EXPECT_EQ(read_existing_file(at(".tarnwick/keys/a.b.pub")), "\n");
  EXPECT_EQ(read_existing_file(at(".tarnwick/keys/_x.pub")), "\n");
  EXPECT_EQ(read_existing_file(at(".tarnwick/known_hosts")),
            std::string(kHostLine) + "\n" + std::string(kHostLine) + "\n");
  // With no user configuration, "~/.ssh/config" is created holding the header alone.
  EXPECT_EQ(read_existing_file(at(".ssh/config")), ssh_config_header);

  // Folders the command creates itself get mode 0700.
  for (const char* dir : {".ssh", ".tarnwick", ".tarnwick/keys"}) EXPECT_EQ(mode_of(at(dir)), 0700) << dir;
  for (const char* file :
       {".ssh/tarnwick_config", ".ssh/config", ".tarnwick/keys/web-1.pub", ".tarnwick/known_hosts"}) {
    EXPECT_EQ(mode_of(at(file)), 0600) << file;
  }
  // Each atomic write leaves no staging file behind.
  for (const char* staging : {".ssh/config.tarnwick-tmp", ".tarnwick/keys/web-1.tarnwick-tmp"}) {
    EXPECT_FALSE(exists(at(staging))) << staging;
  }

  // The second call finds the include and leaves the user's file alone; an
  // empty known-hosts text empties the managed file.
  struct stat before {};
  // The inode is compared because an atomic replacement would create a new one: the same inode
  // proves the user's file was not rewritten.
  ASSERT_EQ(::stat(at(".ssh/config").c_str(), &before), 0);
  auto again = write("Host b\n", {});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_FALSE(again->include_added);
  struct stat after {};
  ASSERT_EQ(::stat(at(".ssh/config").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // The default empty known-hosts text truncates the managed file rather than leaving the earlier
  // entries.
  EXPECT_EQ(read_existing_file(at(".tarnwick/known_hosts")), "");
  EXPECT_EQ(read_existing_file(at(".ssh/tarnwick_config")), "Host b\n");
}

TEST_F(ConfigWriter, ExistingFoldersAndUserConfig) {
  // The chmod fixes the mode at 0755 whatever the umask let mkdir set.
  ASSERT_EQ(::mkdir(at(".ssh").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(at(".ssh").c_str(), 0755), 0);
  write_file(at(".ssh/config"), "Host old\n  User me\n");
  ASSERT_EQ(::chmod(at(".ssh/config").c_str(), 0644), 0);

  auto result = write("", {});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->include_added);
  // An existing folder keeps its mode; only folders the command creates are made private.
  EXPECT_EQ(mode_of(at(".ssh")), 0755);
  // The header goes in front of the user's unchanged content, and the file is replaced as a new
  // 0600 file, so its old mode 0644 is not kept.
  EXPECT_EQ(read_existing_file(at(".ssh/config")), std::string(ssh_config_header) + "Host old\n  User me\n");
  EXPECT_EQ(mode_of(at(".ssh/config")), 0600);
}

TEST_F(ConfigWriter, IncludeFoundOrNot) {
  ASSERT_EQ(::mkdir(at(".ssh").c_str(), 0700), 0);
  // Indented, mixed-case Include: found, so the file is left byte for byte as it was.
  const std::string indented = "Host x\n   iNcLuDe    ~/.ssh/tarnwick_config\n";
  write_file(at(".ssh/config"), indented);
  auto result = write("", {});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(result->include_added);
  EXPECT_EQ(read_existing_file(at(".ssh/config")), indented);

  // A commented Include does not count: the header is added, and the comment line is kept after
  // it.
  const std::string commented = "#Include ~/.ssh/tarnwick_config\n";
  write_file(at(".ssh/config"), commented);
  result = write("", {});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->include_added);
  EXPECT_EQ(read_existing_file(at(".ssh/config")), std::string(ssh_config_header) + commented);
}

// Files are written in order: managed configuration, then key files in the order given, then known
// hosts, then the user configuration. A bad alias stops the command between two key files, and
// each alias gets its own home so the runs cannot see one another's files.
TEST_F(ConfigWriter, RefusedAliasStopsAfterTheEarlierFiles) {
  for (const std::string& bad :
       std::vector<std::string>{"-x", "", "a b", "a/b", "\xE4\xB8\xAD\xE6\x96\x87", std::string(65, 'a')}) {
    SCOPED_TRACE(bad);
    TempFolder home;
    auto result =
        vault_ssh_config_write("cfg", std::vector<PublicKeyFile>{{"first", "k1"}, {bad, "k2"}, {"last", "k3"}},
                               kHostLine, [&] { return home.path(); });
    ASSERT_FALSE(result.has_value());
    // The error text quotes the refused alias.
    EXPECT_EQ(result.error(), "連線名稱「" + bad + "」只能有英數字與 . _ -");
    EXPECT_EQ(read_existing_file(home / ".ssh/tarnwick_config"), "cfg");
    EXPECT_EQ(read_existing_file(home / ".tarnwick/keys/first.pub"), "k1\n");
    EXPECT_FALSE(exists(home / ".tarnwick/keys/last.pub"));
    EXPECT_FALSE(exists(home / ".tarnwick/known_hosts"));
    EXPECT_FALSE(exists(home / ".ssh/config"));
  }
}

// Known-hosts lines are checked before the file is replaced. The key file is already written, the
// old known-hosts content survives, and the user configuration is never reached.
TEST_F(ConfigWriter, RefusedKnownHostsLineLeavesKnownHostsAndUserConfigAlone) {
  ASSERT_EQ(::mkdir(at(".tarnwick").c_str(), 0700), 0);
  write_file(at(".tarnwick/known_hosts"), "old\n");
  for (const std::string& bad :
       {"@revoked " + std::string(kHostLine), std::string(kHostLine) + " comment", std::string("# one")}) {
    SCOPED_TRACE(bad);
    auto result = write("cfg", {{"web-1", std::string(kKeyLine)}}, std::string(kHostLine) + "\n" + bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "主機金鑰格式不正確");
    EXPECT_EQ(read_existing_file(at(".tarnwick/keys/web-1.pub")), std::string(kKeyLine) + "\n");
    EXPECT_EQ(read_existing_file(at(".tarnwick/known_hosts")), "old\n");
    EXPECT_FALSE(exists(at(".ssh/config")));
  }
  // "#" as a host field still makes three fields, so this line is accepted and gets a newline.
  auto result = write("cfg", {}, "# ssh-ed25519 AAAA");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(read_existing_file(at(".tarnwick/known_hosts")), "# ssh-ed25519 AAAA\n");
}

TEST_F(ConfigWriter, FileSystemErrorsCarryTheSystemText) {
  // A regular file stands at ".ssh", so creating the folders there fails. System errors read as
  // their text plus "(os error N)", and the failure comes before ".tarnwick" is made.
  write_file(at(".ssh"), "not a folder");
  auto result = write("cfg", {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Not a directory (os error 20)");
  EXPECT_FALSE(exists(at(".tarnwick")));

  // A lookup that finds no home fails the command with its own text before any file is touched.
  auto no_home = vault_ssh_config_write("cfg", {}, "", [] { return std::optional<std::string>(); });
  ASSERT_FALSE(no_home.has_value());
  EXPECT_EQ(no_home.error(), "找不到家目錄");
}

TEST_F(ConfigWriter, HomeComesFromTheEnvironmentByDefault) {
  // HOME is saved, pointed at the fixture folder for the single call, and restored before the
  // assertions, so a failing assertion cannot leave it changed.
  const char* old = std::getenv("HOME");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("HOME", home_.path().c_str(), 1);
  auto result = vault_ssh_config_write("cfg", {}, "");
  ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->path, at(".ssh/tarnwick_config"));
  EXPECT_EQ(read_existing_file(at(".ssh/tarnwick_config")), "cfg");
}

TEST_F(ConfigWriter, TarnwickFolderBlockedAfterTheManagedConfig) {
  // A file blocks ".tarnwick", so the keys folder cannot be made. The managed configuration,
  // written earlier, stays written.
  write_file(at(".tarnwick"), "");
  auto result = write("cfg", {{"web-1", "k"}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Not a directory (os error 20)");
  EXPECT_EQ(read_existing_file(at(".ssh/tarnwick_config")), "cfg");
}

// The user's configuration is read before anything is written: one that
// cannot be read as UTF-8 text fails the command with nothing written.
TEST_F(ConfigWriter, UnreadableUserConfigFailsAndStaysUntouched) {
  ASSERT_EQ(::mkdir(at(".ssh").c_str(), 0700), 0);
  // This content is not valid UTF-8, so reading it as text fails.
  const std::string latin1 = "Host caf\xE9\n";
  write_file(at(".ssh/config"), latin1);
  auto result = write("cfg", {}, kHostLine);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_existing_file(at(".ssh/config")), latin1);
  // Neither the managed file nor ".tarnwick" exists, so the user configuration is read before the
  // first write even though it is the last file written.
  EXPECT_FALSE(exists(at(".ssh/tarnwick_config")));
  EXPECT_FALSE(exists(at(".tarnwick")));
}

// What stands at "~/.ssh/config" or "~/.ssh/tarnwick_config" is the user's
// to have put there, or an attacker's: a FIFO nobody writes to (whose open
// would wait for ever), a link to a device that never ends, a folder. The
// command answers at once, names the file, writes nothing and leaves what is
// there as it was.
TEST_F(ConfigWriter, ConfigurationNamesThatAreNotRegularFilesAreRefusedAtOnceAndLeftAlone) {
  // A writer that followed a link to a device would replace the device node
  // itself, which root may do: as root the link leads to a twin of
  // /dev/zero in the test's own folder.
  TempFolder devices;
  std::string zero = "/dev/zero";
  // Only as root can mknod make the device node; otherwise the link points at /dev/zero itself.
  if (::geteuid() == 0 && ::mknod((devices / "zero").c_str(), S_IFCHR | 0666, ::makedev(1, 5)) == 0) {
    zero = devices / "zero";
  }
  // A FIFO outside the home, for the case of a link that leads to one.
  ASSERT_EQ(::mkfifo((devices / "fifo").c_str(), 0600), 0);
  struct Planted {
    std::string what;
    std::function<void(const std::string&)> plant;
    mode_t type;  // what lstat must still find
  };
  const std::vector<Planted> planted = {
      {"a FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, S_IFIFO},
      {"a link to a device that never ends",
       [&](const std::string& at) { ASSERT_EQ(::symlink(zero.c_str(), at.c_str()), 0); }, S_IFLNK},
      {"a link to a FIFO elsewhere",
       [&](const std::string& at) { ASSERT_EQ(::symlink((devices / "fifo").c_str(), at.c_str()), 0); }, S_IFLNK},
      {"a folder", [](const std::string& at) { ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); }, S_IFDIR},
  };
  // Every planted kind is tried at both configuration names, each in a fresh home with ".ssh"
  // already made.
  for (const std::string name : {"config", "tarnwick_config"}) {
    for (const Planted& p : planted) {
      SCOPED_TRACE(name + " is " + p.what);
      TempFolder home;
      ASSERT_EQ(::mkdir((home / ".ssh").c_str(), 0700), 0);
      const std::string path = home / (".ssh/" + name);
      p.plant(path);
      struct stat before {};
      ASSERT_EQ(::lstat(path.c_str(), &before), 0);

      // answer_within gives no answer when the call takes longer than ten seconds, which catches
      // an open that would wait for ever on a FIFO.
      auto result = testing::answer_within(std::chrono::seconds(10), [home = home.path()] {
        return vault_ssh_config_write("cfg", std::vector<PublicKeyFile>{{"web-1", "k"}}, kHostLine,
                                      [home] { return home; });
      });
      if (!result) {
        ADD_FAILURE() << "no answer: the command waits on the file";
        continue;
      }
      // On an unexpected success, "(written)" is compared so that the failure message says so.
      EXPECT_EQ(*result ? "(written)" : result->error(), "「" + path + "」不是一般檔案，沒有寫入任何設定");
      struct stat after {};
      ASSERT_EQ(::lstat(path.c_str(), &after), 0);
      // Same file type and same inode: what was planted was neither replaced nor removed and
      // recreated.
      EXPECT_EQ(after.st_mode & S_IFMT, p.type);
      EXPECT_EQ(after.st_ino, before.st_ino);
      std::vector<std::string> left;
      // ".ssh" must hold only the planted name, with no staging file and no other configuration
      // beside it.
      for (const auto& entry : std::filesystem::directory_iterator(home / ".ssh")) {
        left.push_back(entry.path().filename());
      }
      EXPECT_EQ(left, std::vector<std::string>{name}) << "something was written";
      EXPECT_FALSE(exists(home / ".tarnwick"));
    }
  }
  // After every run, the device node the links pointed at is still a character device.
  struct stat device {};
  ASSERT_EQ(::stat(zero.c_str(), &device), 0);
  EXPECT_TRUE(S_ISCHR(device.st_mode));
}

// A user configuration far larger than any real one is not read into memory.
TEST_F(ConfigWriter, UserConfigAboveTheSizeLimitIsRefusedUnread) {
  ASSERT_EQ(::mkdir(at(".ssh").c_str(), 0700), 0);
  const std::string config = at(".ssh/config");
  write_file(config, "Host x\n");
  // Truncating past the end makes a sparse file one byte over kUserConfigLimit (8 << 20 = 8388608
  // bytes) without writing that data.
  ASSERT_EQ(::truncate(config.c_str(), kUserConfigLimit + 1), 0);  // sparse: costs no disk
  auto result = write("cfg", {});
  ASSERT_FALSE(result.has_value());
  // The refusal names the file and the 8 MiB limit and says nothing was written.
  EXPECT_EQ(result.error(), "「" + config + "」大於 8 MiB，不像 SSH 設定檔，沒有寫入任何設定");
  struct stat info {};
  ASSERT_EQ(::stat(config.c_str(), &info), 0);
  // Unchanged size shows the file was not rewritten, and no managed file shows the refusal came
  // first.
  EXPECT_EQ(static_cast<std::size_t>(info.st_size), kUserConfigLimit + 1);
  EXPECT_FALSE(exists(at(".ssh/tarnwick_config")));

  // At the limit it is still a configuration, and keeps every byte.
  ASSERT_EQ(::truncate(config.c_str(), kUserConfigLimit), 0);
  result = write("cfg", {});
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ(::stat(config.c_str(), &info), 0);
  EXPECT_EQ(static_cast<std::size_t>(info.st_size), ssh_config_header.size() + kUserConfigLimit);
}

TEST_F(ConfigWriter, FailedWriteLeavesTheTargetAsItWasAndNoStagingFile) {
  // Cut short by the file size limit: a stale staging file (readable by
  // anyone) does not survive, and neither does the new one.
  struct sigaction ignore {};
  // SIGXFSZ is ignored so that writing past RLIMIT_FSIZE fails with an error instead of killing
  // the test process.
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_action {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // An 8-byte limit, so the 64-byte content below cannot be written.
  small.rlim_cur = 8;
  const std::string target = at("secret");
  write_file(target, "old");
  // A stale staging file readable by anyone, under umask 0: it must be removed, not reused with
  // its 0666 mode.
  write_file(target + ".tarnwick-tmp", "stale");
  ASSERT_EQ(::chmod((target + ".tarnwick-tmp").c_str(), 0666), 0);
  const mode_t old_mask = ::umask(0);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status written = write_file_atomically(target, std::string(64, 'k'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);

  ASSERT_FALSE(written.has_value());
  // The write failed with the system's "File too large" text, the target keeps "old", and the
  // staging file is gone.
  EXPECT_EQ(written.error(), "File too large (os error 27)");
  EXPECT_EQ(read_existing_file(target), "old");
  EXPECT_FALSE(exists(target + ".tarnwick-tmp"));

  // After the limit is restored the same target is written, as a 0600 file even under umask 0.
  ASSERT_TRUE(write_file_atomically(target, "ok").has_value());
  ::umask(old_mask);
  EXPECT_EQ(read_existing_file(target), "ok");
  EXPECT_EQ(mode_of(target), 0600);
  EXPECT_FALSE(exists(target + ".tarnwick-tmp"));

  // The rename itself fails: a folder of that name stays as it was.
  ASSERT_EQ(::mkdir(at("folder").c_str(), 0700), 0);
  write_file(at("folder/inside"), "x");
  written = write_file_atomically(at("folder"), "new");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_existing_file(at("folder/inside")), "x");
  EXPECT_FALSE(exists(at("folder.tarnwick-tmp")));
}

// A staging name planted as a link (to a file of the user's, to a folder, to
// nothing) is removed, never written through: the link's target keeps its
// content and every file still gets written, as a plain file.
TEST_F(ConfigWriter, PlantedStagingLinksLeaveTheirTargetsAlone) {
  ASSERT_EQ(::mkdir(at(".ssh").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(at(".tarnwick").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(at(".tarnwick/keys").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(at("folder").c_str(), 0700), 0);
  write_file(at("notes.txt"), "my notes");
  write_file(at("other.txt"), "other");
  // Four staging names planted as links, to a file, a folder, and a target that does not exist, at
  // each staging name a command run creates.
  const struct {
    const char* staging;
    const char* points_to;
  } planted[] = {
      {".ssh/config.tarnwick-tmp", "notes.txt"},
      {".ssh/tarnwick_config.tarnwick-tmp", "folder"},
      {".tarnwick/keys/web-1.tarnwick-tmp", "other.txt"},
      {".tarnwick/known_hosts.tarnwick-tmp", "missing.txt"},
  };
  for (const auto& link : planted) {
    ASSERT_EQ(::symlink(at(link.points_to).c_str(), at(link.staging).c_str()), 0) << link.staging;
  }

  auto result = write("cfg", {{"web-1", std::string(kKeyLine)}}, kHostLine);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(read_existing_file(at("notes.txt")), "my notes");
  EXPECT_EQ(read_existing_file(at("other.txt")), "other");
  EXPECT_FALSE(exists(at("missing.txt")));
  // Nothing was created inside the folder that one planted link pointed to.
  EXPECT_FALSE(exists(at("folder/cfg")));
  for (const auto& link : planted) EXPECT_FALSE(exists(at(link.staging))) << link.staging;
  for (const auto& [file, content] : std::vector<std::pair<std::string, std::string>>{
           {".ssh/config", std::string(ssh_config_header)},
           {".ssh/tarnwick_config", "cfg"},
           {".tarnwick/keys/web-1.pub", std::string(kKeyLine) + "\n"},
           {".tarnwick/known_hosts", std::string(kHostLine) + "\n"},
       }) {
    struct stat info {};
    // lstat shows each final file is a regular file, not a leftover link, with mode 0600 and the
    // expected content.
    ASSERT_EQ(::lstat(at(file).c_str(), &info), 0) << file;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << file;
    EXPECT_EQ(mode_of(at(file)), 0600) << file;
    EXPECT_EQ(read_existing_file(at(file)), content) << file;
  }
}

// A configuration kept elsewhere (a dotfiles folder) and linked in: written
// through the link, which stays a link; the staging file sits beside the
// link's final target.
TEST_F(ConfigWriter, LinkedConfigurationsAreWrittenThroughTheirLinks) {
  ASSERT_EQ(::mkdir(at(".ssh").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(at("dotfiles").c_str(), 0700), 0);
  write_file(at("dotfiles/ssh_config"), "Host old\n");
  ASSERT_EQ(::symlink(at("dotfiles/ssh_config").c_str(), at("dotfiles/config-link").c_str()), 0);
  // Two hops: ".ssh/config" leads to "dotfiles/config-link", which leads by an absolute path to
  // "dotfiles/ssh_config".
  ASSERT_EQ(::symlink("../dotfiles/config-link", at(".ssh/config").c_str()), 0);  // relative, two hops
  write_file(at("dotfiles/managed"), "old managed");
  ASSERT_EQ(::symlink(at("dotfiles/managed").c_str(), at(".ssh/tarnwick_config").c_str()), 0);

  auto result = write("Host new\n", {});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->include_added);
  EXPECT_EQ(result->path, at(".ssh/tarnwick_config"));
  // The new content reached the last target in the chain, which is now mode 0600.
  EXPECT_EQ(read_existing_file(at("dotfiles/ssh_config")), std::string(ssh_config_header) + "Host old\n");
  EXPECT_EQ(read_existing_file(at("dotfiles/managed")), "Host new\n");
  EXPECT_EQ(mode_of(at("dotfiles/ssh_config")), 0600);
  for (const char* link : {".ssh/config", ".ssh/tarnwick_config", "dotfiles/config-link"}) {
    struct stat info {};
    ASSERT_EQ(::lstat(at(link).c_str(), &info), 0) << link;
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << link;
  }
  // Staging files would sit beside the final target ("dotfiles/ssh_config.tarnwick-tmp"), not
  // beside the link, and none remain after the write.
  for (const char* staging :
       {".ssh/config.tarnwick-tmp", "dotfiles/ssh_config.tarnwick-tmp", "dotfiles/managed.tarnwick-tmp"}) {
    EXPECT_FALSE(exists(at(staging))) << staging;
  }
}

// A link that leads nowhere fails with the text its reading gives, and
// creates nothing: not its target, not a plain file in its place.
TEST_F(ConfigWriter, DanglingConfigurationLinksFailAndCreateNothing) {
  for (const char* name : {"config", "tarnwick_config"}) {
    TempFolder home;
    ASSERT_EQ(::mkdir((home / ".ssh").c_str(), 0700), 0);
    // The link points into a "dotfiles" folder that does not exist.
    ASSERT_EQ(::symlink((home / "dotfiles/gone").c_str(), (home / ".ssh/" + name).c_str()), 0);
    auto result = vault_ssh_config_write("cfg", {}, "", [&] { return home.path(); });
    ASSERT_FALSE(result.has_value()) << name;
    // The error is the system text for a missing file, and the failure happens before any folder
    // or staging file is made.
    EXPECT_EQ(result.error(), "No such file or directory (os error 2)") << name;
    struct stat info {};
    ASSERT_EQ(::lstat((home / ".ssh/" + name).c_str(), &info), 0) << name;
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << name;
    // Neither the missing folder nor the link's target was created.
    EXPECT_FALSE(exists(home / "dotfiles")) << name;
    EXPECT_FALSE(exists(home / ".ssh/" + name + ".tarnwick-tmp")) << name;
  }
}

TEST_F(ConfigWriter, RenameReplacesASymbolicLinkNotItsTarget) {
  write_file(at("elsewhere"), "keep");
  ASSERT_EQ(::symlink(at("elsewhere").c_str(), at("link").c_str()), 0);
  // Called directly, write_file_atomically renames over the path itself, so the link is replaced
  // by a new file and its old target keeps "keep". Writing through links, as above, needs the path
  // resolved first.
  ASSERT_TRUE(write_file_atomically(at("link"), "new").has_value());
  EXPECT_EQ(read_existing_file(at("elsewhere")), "keep");
  EXPECT_EQ(read_existing_file(at("link")), "new");
}

}  // namespace
}  // namespace tarnwick::desktop
