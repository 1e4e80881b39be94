#pragma once
// What the shell and its web-process extension (shell/web_process/) agree
// on. Plain constants: the extension is built against WebKit's web-process
// headers, the shell against its UI-process ones.

namespace tarnwick::shell {

// The extension's file, in the folder the program names to WebKit.
inline constexpr char kWebExtensionFile[] = "tarnwick-web-process.so";

// The folder beside a program in its build tree (and in a test's copy of
// it), and the installed folder relative to the installed program's own.
inline constexpr char kWebExtensionFolderBeside[] = "web-extensions";
inline constexpr char kWebExtensionFolderInstalled[] = "../lib/tarnwick/web-extensions";

// What each page of a web process that made itself non-dumpable tells its
// view; the view's page is loaded only after it came.
inline constexpr char kProtectedMessage[] = "web-process-protected";

}  // namespace tarnwick::shell
