/*
 * Finds and vets the folder holding the web-process extension, names it to WebKit, and lets each
 * window's navigations through only after that window's web process reports it is protected.
 * protect_web_processes runs once per app: it stores the folder check and, only when the check
 * passes, connects the handler that hands the folder to WebKit. Per window, watch_web_process
 * follows the protected message and process exits, while use_once_protected uses, holds or refuses
 * each allowed navigation. Held decisions carry a reference and are used when the message arrives,
 * or refused when the process ends first or the window goes. told_unprotected on the app keeps the
 * standard-error line to one per app.
 */
#include "shell/web_process_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/unique_fd.h"
#include "shell/app_impl.h"
#include "shell/web_process_marker.h"

namespace tarnwick::shell {
namespace {

namespace fs = std::filesystem;

// WebKit runs whatever the folder holds inside the page's processes.
bool only_owner_can_change(const struct stat& status) {
  // The owner must be root or the effective user, and neither group nor others may write: a 0755
  // folder owned by the user passes, while 0775 fails on S_IWGRP. Read and execute bits are not
  // looked at.
  return (status.st_uid == 0 || status.st_uid == geteuid()) && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void tell_unprotected(AppImpl& app, const std::string& problem) {
  // Only the first problem per app is written; any later reason stays silent.
  if (app.told_unprotected) return;
  app.told_unprotected = true;
  const std::string line = unprotected_line(problem);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void on_initialize_web_extensions(WebKitWebContext* context, gpointer data) {
  // The pointer is the AppImpl given at connect time, so that AppImpl must still exist when WebKit
  // emits the signal.
  const auto* app = static_cast<const AppImpl*>(data);
  webkit_web_context_set_web_extensions_directory(context, app->web_extensions.path.c_str());
}

void release_held(WindowImpl& window, bool use) {
  // Taking the list out first leaves held_navigations empty while decisions run; the clear makes
  // certain of it, since a moved-from vector is only valid-but-unspecified.
  auto held = std::move(window.held_navigations);
  window.held_navigations.clear();
  for (WebKitPolicyDecision* decision : held) {
    if (use) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    // Drops the reference taken when use_once_protected held the decision.
    g_object_unref(decision);
  }
}

gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  // FALSE lets other handlers of user-message-received see messages of other names.
  if (g_strcmp0(webkit_user_message_get_name(message), kProtectedMessage) != 0) return FALSE;
  auto* window = static_cast<WindowImpl*>(data);
  // Stays true until the process ends, so later navigations are used at once.
  window->web_process_protected = true;
  release_held(*window, /*use=*/true);
  return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* window = static_cast<WindowImpl*>(data);
  end_page_answers(*window);  // its page went with it
  // The next process says so again before it gets a page.
  window->web_process_protected = false;
  // With nothing held there is nothing to refuse and no line is written.
  if (window->held_navigations.empty()) return;
  // When the app is gone, the held decisions are still refused, just without the line.
  if (auto app = window->app.lock()) tell_unprotected(*app, "網頁程序在受保護之前就結束了");
  release_held(*window, /*use=*/false);
}

}  // namespace

WebExtensionFolder find_web_extension_folder(const std::string& executable) {
  std::error_code error;
  // canonical resolves symlinks, so /proc/self/exe yields the real binary's path.
  const fs::path program = fs::canonical(executable, error);
  if (error) return {"", "找不到程式本身的位置：" + error.message()};
  fs::path folder = program.parent_path() / kWebExtensionFolderBeside;
  // A folder that does not exist, or whose existence cannot be checked, falls back to the
  // installed layout: /opt/x/bin/prog looks in /opt/x/bin/web-extensions, then
  // /opt/x/bin/../lib/tarnwick/web-extensions.
  if (!fs::exists(folder, error)) folder = program.parent_path() / kWebExtensionFolderInstalled;
  // Resolves the ".." of the installed path; an error is not checked here and shows up as a failed
  // open below.
  folder = fs::weakly_canonical(folder, error);
  const fs::path module = folder / kWebExtensionFile;
  // The folder is opened once; the module is looked at inside the folder
  // that was checked, not through its path again.
  const UniqueFd held(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat folder_status {};
  struct stat module_status {};
  // AT_SYMLINK_NOFOLLOW reports a symlinked module as a link, which S_ISREG rejects.
  if (held.get() < 0 || fstat(held.get(), &folder_status) != 0 ||
      fstatat(held.get(), kWebExtensionFile, &module_status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(module_status.st_mode)) {
    return {folder.string(), "找不到網頁程序的擴充模組 " + module.string()};
  }
  // The folder is checked first because a writable folder lets another user replace the module.
  if (!only_owner_can_change(folder_status)) return {folder.string(), folder.string() + " 可被其他使用者改寫"};
  if (!only_owner_can_change(module_status)) return {folder.string(), module.string() + " 可被其他使用者改寫"};
  return {folder.string(), ""};
}

std::string unprotected_line(const std::string& problem) {
  return "網頁程序無法受到保護，不載入頁面：" + problem + "\n";
}

void protect_web_processes(AppImpl& app) {
  // /proc/self/exe names the running binary whatever argv[0] says.
  app.web_extensions = find_web_extension_folder("/proc/self/exe");
  // On a problem no handler is connected, so WebKit gets no extension folder, and
  // use_once_protected refuses every navigation.
  if (!app.web_extensions.problem.empty()) {
    tell_unprotected(app, app.web_extensions.problem);
    return;
  }
  g_signal_connect(app.web_context, "initialize-web-extensions", G_CALLBACK(on_initialize_web_extensions), &app);
}

void open_web_extensions_to_sandbox(AppImpl& app) {
  if (!app.web_extensions.problem.empty()) return;
  // TRUE makes the path read-only inside the sandbox.
  webkit_web_context_add_path_to_sandbox(app.web_context, app.web_extensions.path.c_str(), TRUE);
}

void watch_web_process(WindowImpl& window) {
  g_signal_connect(window.view, "user-message-received", G_CALLBACK(on_user_message), &window);
  g_signal_connect(window.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &window);
}

void use_once_protected(WindowImpl& window, WebKitPolicyDecision* decision) {
  auto app = window.app.lock();
  // With the app gone the decision is refused silently; otherwise the folder's problem is told, at
  // most once per app.
  if (!app || !app->web_extensions.problem.empty()) {
    if (app) tell_unprotected(*app, app->web_extensions.problem);
    webkit_policy_decision_ignore(decision);
    return;
  }
  if (window.web_process_protected) {
    webkit_policy_decision_use(decision);
    return;
  }
  // The reference keeps the decision alive after decide-policy returns; it stays held until the
  // protected message, the process's end or the window's destruction.
  window.held_navigations.push_back(WEBKIT_POLICY_DECISION(g_object_ref(decision)));
}

void drop_held_navigations(WindowImpl& window) { release_held(window, /*use=*/false); }

}  // namespace tarnwick::shell
