// Downloads from a page (the front end exports vault backups and CSV files,
// which hold passwords in the clear) ask where to save them and end up
// readable by the user alone.
//
// The network process writes the download itself, by path and with the
// modes it likes, so it writes into a fresh folder that only the user can
// enter; the finished file gets mode 0600 there and only then takes the
// chosen name. Where that folder is made depends on who else can change the
// chosen folder:
//
// - Nobody else can (the folder and every folder above it belong to the user
//   or to root, and no other user may write in them): the private folder is
//   made beside the chosen file and the file is renamed into place.
// - Someone else can (a group share, a folder open to all, sticky or not, or
//   a folder of another user): that user could swap a folder made there for
//   a link while the download runs, and the network process would follow it.
//   The private folder is made in the user's runtime folder instead, and the
//   finished file is copied into the chosen folder as a new 0600 file that
//   nobody else can open, then renamed over the chosen name.
//
// Either way the private folder and the chosen folder are held by
// descriptors from the moment they are opened, everything in them is reached
// relative to those descriptors without following links, and the private
// folder is checked to still be the one made before anything is taken out
// of it or removed. A download that fails or is cancelled leaves nothing
// behind, and every failure (ours, or WebKit's: a full disk, a network
// process gone) tells the user which file was not saved and why.
//
// A private folder is locked while its download runs. One left in the
// runtime folder by a program that ended mid-download (a crash, a kill) is
// removed when the program next starts: only folders of our own naming that
// the user owns and nobody holds locked, reached by descriptor without
// following links. Where no runtime folder is set, GLib's fallback is
// ~/.cache, which nothing empties at logout and which lies on a disk: the
// start-up sweep is then the only thing that removes what a crash left
// there. A private folder beside the chosen file that a crash left behind
// stays until the user removes it: the program keeps no list of where it
// saved.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"
#include "base/text.h"
#include "shell/app_impl.h"
#include "shell/display_names.h"

namespace tarnwick::shell {
namespace {

constexpr char kDialogTitle[] = "另存新檔";
constexpr char kSaveLabel[] = "儲存(_S)";
constexpr char kCancelLabel[] = "取消(_C)";
constexpr char kOkLabel[] = "確定";
constexpr char kStagingPrefix[] = ".tarnwick-download-";
constexpr char kFolderSwapped[] = "暫存資料夾在下載時被換掉了";
constexpr char kNoPrivateFolder[] = "其他使用者也能更動這個資料夾，而執行期資料夾並非只有自己能進入";

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The user's own or root's, and no one else may write in it. A sticky folder
// will do above the folder that matters (as /tmp): others cannot rename or
// remove what the user put there.
bool kept_from_others(const struct stat& info, bool sticky_will_do) {
  if (!S_ISDIR(info.st_mode)) return false;
  if (info.st_uid != geteuid() && info.st_uid != 0) return false;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return sticky_will_do && (info.st_mode & S_ISVTX) != 0;
}

// True when no other user can change what `path` (a path without links,
// naming the folder held by `folder`) leads to: the folder is the user's own
// and writable by the user alone, and each folder above it is kept from
// others.
bool private_path(int folder, const std::string& path) {
  struct stat held {};
  struct stat named {};
  if (fstat(folder, &held) != 0 || lstat(path.c_str(), &named) != 0 || !same_file(held, named)) return false;
  if (held.st_uid != geteuid() || !kept_from_others(held, false)) return false;
  for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    struct stat above {};
    if (lstat(path.substr(0, slash).c_str(), &above) != 0 || !kept_from_others(above, true)) return false;
  }
  struct stat root {};
  return lstat("/", &root) == 0 && kept_from_others(root, true);
}

// An open folder and the path without links that names it.
struct Folder {
  UniqueFd fd{-1};
  std::string path;
};

// Opens the folder at `path` and names it by its path without links; an
// errno value when it cannot.
int open_folder(const std::string& path, Folder& folder) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  if (!resolved) return errno;
  const int fd = open(resolved.get(), kDirectoryFlags);
  if (fd < 0) return errno;
  folder.fd = UniqueFd(fd);
  folder.path = resolved.get();
  return 0;
}

constexpr char kNameLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kNameRandomLetters = 12;

// A name for a new entry of ours that no one else can guess ahead of us.
std::string fresh_name() {
  unsigned char bytes[kNameRandomLetters];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
  std::string name = kStagingPrefix;
  for (const unsigned char byte : bytes) name += kNameLetters[byte % (sizeof kNameLetters - 1)];
  return name;
}

// Whether `name` is one fresh_name() could have made.
bool of_our_naming(std::string_view name) {
  if (!name.starts_with(kStagingPrefix)) return false;
  name.remove_prefix(sizeof kStagingPrefix - 1);
  return name.size() == kNameRandomLetters && name.find_first_not_of(kNameLetters) == std::string_view::npos;
}

// Calls `visit` with the name of each entry of the open folder `folder` but
// "." and "..", listed through a descriptor of its own.
void for_each_entry(int folder, const std::function<void(const char* name)>& visit) {
  const int listing = dup(folder);
  DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr;
  if (!dir) {
    if (listing >= 0) close(listing);
    return;
  }
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) visit(entry->d_name);
  }
  closedir(dir);
}

// The folder a download is written into by the network process: made by us
// in `parent`, only the user may enter it, held from the moment it exists.
struct StagingFolder {
  int parent = -1;  // not owned
  std::string name;
  UniqueFd fd{-1};
  std::string path;

  // Still the folder made, under its own name.
  bool intact() const {
    struct stat held {};
    struct stat named {};
    return fstat(fd.get(), &held) == 0 && fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(held, named);
  }

  // Empties it through its descriptor, then removes it when its name still
  // leads to it. Nothing outside it is reached, whatever was done to it.
  void remove() {
    if (fd.get() < 0) return;
    for_each_entry(fd.get(), [&](const char* entry) {
      if (unlinkat(fd.get(), entry, 0) != 0 && errno == EISDIR) unlinkat(fd.get(), entry, AT_REMOVEDIR);
    });
    if (intact()) unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    fd = UniqueFd(-1);
  }
};

// Makes the staging folder in `parent` and locks it for as long as it is
// held, so that a start-up sweep of another instance leaves it alone; an
// errno value when it cannot.
int make_staging(const Folder& parent, StagingFolder& staging) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = fresh_name();
    if (name.empty()) return EIO;
    if (mkdirat(parent.fd.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    staging.parent = parent.fd.get();
    staging.name = name;
    const int fd = openat(parent.fd.get(), name.c_str(), kDirectoryFlags);
    if (fd < 0) {
      const int error = errno;
      unlinkat(parent.fd.get(), name.c_str(), AT_REMOVEDIR);  // never follows a link, removes only an empty folder
      return error;
    }
    staging.fd = UniqueFd(fd);
    struct stat info {};
    if (fstat(fd, &info) != 0) return errno;
    if (info.st_uid != geteuid() || (info.st_mode & 077) != 0) return EPERM;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return errno;
    staging.path = parent.path + "/" + name;
    return 0;
  }
  return EEXIST;
}

// Copies the open file `source` into `folder` as a new file of the user's
// alone, then renames it over `name`; an errno value when it fails, with
// nothing of the copy left behind.
int copy_into_place(int source, int folder, const std::string& name) {
  std::string temporary;
  int target = -1;
  for (int attempt = 0; attempt < 16 && target < 0; ++attempt) {
    temporary = fresh_name();
    if (temporary.empty()) return EIO;
    target = openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (target < 0 && errno != EEXIST) return errno;
  }
  if (target < 0) return EEXIST;
  UniqueFd copy(target);
  struct stat made {};
  // Ours alone, as long as the name still leads to what was made.
  const auto still_ours = [&] {
    struct stat named {};
    return fstatat(folder, temporary.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(made, named);
  };
  int error = fstat(copy.get(), &made) == 0 && fchmod(copy.get(), S_IRUSR | S_IWUSR) == 0 ? 0 : errno;
  char buffer[64 * 1024];
  for (off_t offset = 0; error == 0;) {
    const ssize_t got = pread(source, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error = got < 0 ? errno : 0;
      break;
    }
    for (ssize_t written = 0; written < got && error == 0;) {
      const ssize_t put = write(copy.get(), buffer + written, static_cast<std::size_t>(got - written));
      if (put < 0 && errno != EINTR) error = errno;
      if (put > 0) written += put;
    }
    offset += got;
  }
  if (error == 0 && fsync(copy.get()) != 0) error = errno;
  if (error == 0 && !still_ours()) error = EBUSY;
  if (error == 0 && renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) error = errno;
  if (error != 0 && still_ours()) unlinkat(folder, temporary.c_str(), 0);
  return error;
}

// Tells the user that the file `chosen_name` was not saved, and why.
void report_failure(const std::weak_ptr<AppImpl>& weak_app, const std::string& chosen_name, const std::string& reason) {
  auto app = weak_app.lock();
  if (!app) return;
  MessageDialog dialog{kDialogTitle,
                       std::string(kLeftToRightMark) + "無法儲存「" + isolated(display_file_name(chosen_name)) +
                           "」：" + reason + "。",
                       MessageKind::kError, kOkLabel};
  dialog.parent_label = "main";
  (void)app->handle().message_dialog(std::move(dialog), [](bool) {});
}

constexpr char kDownloadCutOff[] = "下載中斷了";

// One download from the moment it asks for a destination; owned by the
// WebKitDownload (object data), so it goes when the download does.
struct PendingDownload {
  std::weak_ptr<AppImpl> app;
  Folder chosen_folder;
  std::string chosen_name;
  // The chosen folder is open to others: the download is staged in a
  // private folder elsewhere and copied in.
  bool copy_in = false;
  Folder staging_parent;  // when copying in: the user's runtime folder
  StagingFolder staging;
  bool failed = false;
  // WebKit's reason when the download failed; empty when it failed because
  // we cancelled it (the user did, or we already said why).
  std::string failure;

  ~PendingDownload() {
    // A download still staged was never finished: WebKit drops a download
    // without "failed" or "finished" when its network process ends. The
    // user hears of it once WebKit is done letting go.
    if (staging.fd.get() >= 0) {
      run_on_main([app = app, name = chosen_name] { report_failure(app, name, kDownloadCutOff); });
    }
    staging.remove();
  }
};

constexpr char kPendingKey[] = "tarnwick-download";

PendingDownload& pending_of(WebKitDownload* download) {
  return *static_cast<PendingDownload*>(g_object_get_data(G_OBJECT(download), kPendingKey));
}

std::string start_folder() {
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (downloads && g_file_test(downloads, G_FILE_TEST_IS_DIR)) return downloads;
  return g_get_home_dir();
}

void report_failure(const PendingDownload& pending, const std::string& reason) {
  report_failure(pending.app, pending.chosen_name, reason);
}

Status os_failure(int error) { return error == 0 ? Status{} : fail(os_error_text(error)); }

// Makes the private folder for `chosen` and points the download into it;
// the reason when it cannot.
Status stage(WebKitDownload* download, PendingDownload& pending, const std::string& chosen) {
  const std::unique_ptr<gchar, decltype(&g_free)> folder(g_path_get_dirname(chosen.c_str()), &g_free);
  const std::unique_ptr<gchar, decltype(&g_free)> name(g_path_get_basename(chosen.c_str()), &g_free);
  pending.chosen_name = name.get();
  TARNWICK_RETURN_IF_ERROR(os_failure(open_folder(folder.get(), pending.chosen_folder)));

  const Folder* parent = &pending.chosen_folder;
  pending.copy_in = !private_path(pending.chosen_folder.fd.get(), pending.chosen_folder.path);
  if (pending.copy_in) {
    // The runtime folder is the user's alone (0700); any file system will
    // do, since the file is copied, not renamed, into place. Where GLib
    // falls back to ~/.cache, what a crash leaves there outlives the
    // session: the start-up sweep removes it.
    TARNWICK_RETURN_IF_ERROR(os_failure(open_folder(g_get_user_runtime_dir(), pending.staging_parent)));
    if (!private_path(pending.staging_parent.fd.get(), pending.staging_parent.path)) return fail(kNoPrivateFolder);
    parent = &pending.staging_parent;
  }
  TARNWICK_RETURN_IF_ERROR(os_failure(make_staging(*parent, pending.staging)));
  const std::string staged_path = pending.staging.path + "/" + pending.chosen_name;
  gchar* uri = g_filename_to_uri(staged_path.c_str(), nullptr, nullptr);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return {};
}

// The finished file: readable by the user alone, then under its chosen
// name; the reason when it cannot be.
Status deliver(PendingDownload& pending) {
  StagingFolder& staging = pending.staging;
  if (!staging.intact()) return fail(kFolderSwapped);
  UniqueFd file(openat(staging.fd.get(), pending.chosen_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (file.get() < 0 || fstat(file.get(), &info) != 0) return os_failure(errno);
  if (!S_ISREG(info.st_mode) || info.st_uid != geteuid()) return fail(kFolderSwapped);
  if (fchmod(file.get(), S_IRUSR | S_IWUSR) != 0 || fsync(file.get()) != 0) return os_failure(errno);
  const int chosen = pending.chosen_folder.fd.get();
  if (pending.copy_in) return os_failure(copy_into_place(file.get(), chosen, pending.chosen_name));
  if (renameat(staging.fd.get(), pending.chosen_name.c_str(), chosen, pending.chosen_name.c_str()) != 0) {
    return os_failure(errno);
  }
  return {};
}

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* download = static_cast<WebKitDownload*>(data);
  bool staged = false;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      PendingDownload& pending = pending_of(download);
      if (pending.failed) {
        // WebKit gave up while the user was choosing.
        pending.chosen_name = std::unique_ptr<gchar, decltype(&g_free)>(g_path_get_basename(chosen), &g_free).get();
        if (!pending.failure.empty()) report_failure(pending, pending.failure);
      } else if (const Status staging = stage(download, pending, chosen); staging) {
        staged = true;
      } else {
        report_failure(pending, staging.error());
      }
      g_free(chosen);
    }
  }
  if (!staged) webkit_download_cancel(download);
  g_object_unref(dialog);
  g_object_unref(download);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer) {
  GtkWindow* parent = nullptr;
  if (WebKitWebView* view = webkit_download_get_web_view(download)) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (GTK_IS_WINDOW(toplevel)) parent = GTK_WINDOW(toplevel);
  }
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(kDialogTitle, parent, GTK_FILE_CHOOSER_ACTION_SAVE, kSaveLabel, kCancelLabel);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_folder(chooser, start_folder().c_str());
  gtk_file_chooser_set_current_name(chooser, suggested_name && *suggested_name ? suggested_name : "download");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), g_object_ref(download));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return TRUE;  // the download waits for set_destination or cancel
}

void on_failed(WebKitDownload* download, GError* error, gpointer) {
  PendingDownload& pending = pending_of(download);
  pending.failed = true;
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) return;
  pending.failure = error && error->message && *error->message ? error->message : kDownloadCutOff;
}

// Also sent after a failure.
void on_finished(WebKitDownload* download, gpointer) {
  PendingDownload& pending = pending_of(download);
  const bool destination_set = pending.staging.fd.get() >= 0;
  if (pending.failed) {
    if (destination_set && !pending.failure.empty()) report_failure(pending, pending.failure);
  } else if (destination_set) {
    if (const Status delivered = deliver(pending); !delivered) report_failure(pending, delivered.error());
  }
  pending.staging.remove();
}

// Removes the private folders in the runtime folder that a program ended
// mid-download left behind. A folder still locked belongs to a download
// that runs (in another instance); anything of another name, another owner,
// or not a folder is left alone.
void sweep_abandoned_staging() {
  Folder runtime;
  if (open_folder(g_get_user_runtime_dir(), runtime) != 0) return;
  for_each_entry(runtime.fd.get(), [&](const char* name) {
    if (!of_our_naming(name)) return;
    StagingFolder abandoned{.parent = runtime.fd.get(), .name = name};
    abandoned.fd = UniqueFd(openat(runtime.fd.get(), name, kDirectoryFlags));
    struct stat info {};
    if (abandoned.fd.get() < 0 || fstat(abandoned.fd.get(), &info) != 0 || info.st_uid != geteuid() ||
        flock(abandoned.fd.get(), LOCK_EX | LOCK_NB) != 0) {
      return;
    }
    abandoned.remove();
  });
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* pending = new PendingDownload;
  pending->app = *static_cast<std::weak_ptr<AppImpl>*>(data);
  g_object_set_data_full(G_OBJECT(download), kPendingKey, pending,
                         [](gpointer data) { delete static_cast<PendingDownload*>(data); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

}  // namespace

void handle_downloads(AppImpl& app) {
  sweep_abandoned_staging();
  // The web context may outlive the app: the handler holds it weakly.
  g_signal_connect_data(
      app.web_context, "download-started", G_CALLBACK(on_download_started), new std::weak_ptr<AppImpl>(app.self),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<AppImpl>*>(data); }, G_CONNECT_DEFAULT);
}

}  // namespace tarnwick::shell
