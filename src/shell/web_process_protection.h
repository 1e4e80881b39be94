#pragma once
// Keeping the page's web processes from the user's other programs. The
// program itself is not dumpable, but WebKit starts its web processes with
// execve, which makes each dumpable again: any process of the same user could
// read the page's memory (/proc/<pid>/mem, ptrace) and every vault secret
// the page holds. Only code inside a web process can close it again, so the
// program names WebKit a folder holding its extension (shell/web_process/),
// which each web process loads before it creates a page, and a window loads
// its page only once its web process said it is protected:
//
// - the folder is found beside the executable in a build tree (and in a
//   test's copy of it), or in the installed layout relative to the
//   executable's folder; it and the module must belong to root or the user
//   and be writable by nobody else, since WebKit runs whatever they hold;
// - where no such module is found, one line on standard error says why at
//   start, and no page is loaded: every navigation is refused;
// - a navigation that comes before its web process said it is protected
//   waits for that; it is refused when the process ends first (an extension
//   that cannot protect its process ends it).
//
// What this cannot promise: WebKit's sandbox runs each web process in a user
// namespace that bubblewrap creates as the user. The kernel gives a process
// of that user outside the namespace every capability inside it,
// CAP_SYS_PTRACE included, and that capability outranks the dumpable flag.
// So while the sandbox is on, any program of the same user can read a web
// process's memory with process_vm_readv or attach to it with ptrace; only
// /proc/<pid>/mem stays closed (the file belongs to root). Nothing a process
// does from inside the namespace takes that right back. What holds:
// - the agent's keys live in the main process, outside any namespace, which
//   the user's other programs cannot read (not dumpable, no core);
// - the page's secrets live in web processes, which they can read while the
//   sandbox is on; where no user namespace is used (no sandbox) the
//   extension closes them, and in either case it keeps them out of core
//   files (core limit 0).
//
// Main thread only.

#include <webkit2/webkit2.h>

#include <string>

namespace tarnwick::shell {

struct AppImpl;
struct WindowImpl;

// Where the extension is and whether it may be used: `problem` says why not.
struct WebExtensionFolder {
  std::string path;
  std::string problem;  // empty when usable
};

// The folder for the executable at `executable` (normally /proc/self/exe).
WebExtensionFolder find_web_extension_folder(const std::string& executable);

// The line written when pages cannot be protected.
std::string unprotected_line(const std::string& problem);

// At the web context's making: finds the folder and names it to WebKit when
// its first web process is about to start.
void protect_web_processes(AppImpl& app);

// Before the first web view, once the sandbox is chosen: the sandboxed web
// processes can read the folder.
void open_web_extensions_to_sandbox(AppImpl& app);

// For each window's view: follows what its web process says and when it ends.
void watch_web_process(WindowImpl& window);

// Decides or holds a navigation of `window` that the page policy allows.
void use_once_protected(WindowImpl& window, WebKitPolicyDecision* decision);

// Refuses what a window still holds (the window goes).
void drop_held_navigations(WindowImpl& window);

}  // namespace tarnwick::shell
