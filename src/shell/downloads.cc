// Downloads from a page (the front end exports vault backups and CSV files,
// which hold passwords in the clear) ask where to save them and end up
// readable by the user alone.
//
// The network process writes the download itself, with the modes it likes,
// so it writes into a fresh folder only the user can enter, made beside the
// chosen file; the finished file gets mode 0600 there and is then renamed
// over the chosen name. At no time can anyone else open it, and a download
// that fails or is cancelled leaves nothing behind.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/unique_fd.h"
#include "shell/app_impl.h"

namespace tarnwick::shell {
namespace {

constexpr char kDialogTitle[] = "另存新檔";
constexpr char kSaveLabel[] = "儲存(_S)";
constexpr char kCancelLabel[] = "取消(_C)";

// One download from the moment it asks for a destination; owned by the
// WebKitDownload (object data), so it goes when the download does.
struct PendingDownload {
  std::string chosen_path;  // where the user wants the file
  std::string staging_dir;  // the private folder beside it
  std::string staged_path;  // the file inside the private folder
  bool failed = false;

  ~PendingDownload() { discard(); }

  // Removes the private folder with whatever the network process left in it.
  void discard() {
    if (staging_dir.empty()) return;
    if (DIR* dir = opendir(staging_dir.c_str())) {
      while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") unlink((staging_dir + "/" + name).c_str());
      }
      closedir(dir);
    }
    rmdir(staging_dir.c_str());
    staging_dir.clear();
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

// Makes the private folder beside `chosen` and points the download into it;
// false when the folder cannot be made.
bool stage(WebKitDownload* download, PendingDownload& pending, const std::string& chosen) {
  gchar* folder = g_path_get_dirname(chosen.c_str());
  gchar* name = g_path_get_basename(chosen.c_str());
  std::string pattern = std::string(folder) + "/.tarnwick-download-XXXXXX";
  g_free(folder);
  const bool made = mkdtemp(pattern.data()) != nullptr;  // mode 0700
  if (made) {
    pending.chosen_path = chosen;
    pending.staging_dir = pattern;
    pending.staged_path = pattern + "/" + name;
    gchar* uri = g_filename_to_uri(pending.staged_path.c_str(), nullptr, nullptr);
    webkit_download_set_destination(download, uri);
    g_free(uri);
  }
  g_free(name);
  return made;
}

// The finished file: readable by the user alone, then under its chosen name.
void deliver(PendingDownload& pending) {
  UniqueFd file(open(pending.staged_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0 || fchmod(file.get(), S_IRUSR | S_IWUSR) != 0 || fsync(file.get()) != 0) return;
  rename(pending.staged_path.c_str(), pending.chosen_path.c_str());
}

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* download = static_cast<WebKitDownload*>(data);
  bool staged = false;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      staged = stage(download, pending_of(download), chosen);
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

void on_failed(WebKitDownload* download, GError*, gpointer) { pending_of(download).failed = true; }

// Also sent after a failure.
void on_finished(WebKitDownload* download, gpointer) {
  PendingDownload& pending = pending_of(download);
  if (!pending.failed && !pending.staged_path.empty()) deliver(pending);
  pending.discard();
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_object_set_data_full(G_OBJECT(download), kPendingKey, new PendingDownload,
                         [](gpointer data) { delete static_cast<PendingDownload*>(data); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

}  // namespace

void handle_downloads(AppImpl& app) {
  g_signal_connect(app.web_context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace tarnwick::shell
