// Loaded by WebKit into every web process of the program, before the process
// creates a page. It closes the process to the user's other programs as the
// program closes itself: not dumpable (no /proc/<pid>/mem, no ptrace, no
// core), and no core file. Then every page of the process tells its view, and
// the shell loads a window's page only after that (shell/web_process_protection.h).
// A process that cannot close itself ends at once instead. Inside WebKit's
// sandbox the user's other programs keep a way in that no flag set here can
// close (shell/web_process_protection.h says which).

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include "shell/web_process_marker.h"

namespace {

bool protect_this_process() {
  const rlimit no_core{0, 0};
  if (setrlimit(RLIMIT_CORE, &no_core) != 0) return false;
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return false;
  return prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(tarnwick::shell::kProtectedMessage, nullptr),
                                       nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  if (!protect_this_process()) _exit(1);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
