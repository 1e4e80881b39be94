#pragma once
// Whether WebKit's web-process sandbox can start on this machine. WebKit
// gives no way back once the sandbox is on and its launcher fails: the page's
// process dies at every start and the window stays empty. So the same kind of
// sandbox is tried once per process, on its own, before the first web view.
// The try takes about as long as the launcher sets up its namespaces (tens of
// milliseconds), so it runs while the application starts up. Main thread only.

#include <string>

namespace tarnwick::shell {

struct WebSandboxCheck {
  bool usable = false;
  std::string reason;  // why not, when not usable
};

// Starts the try in the background; later calls do nothing.
void start_web_sandbox_check();

// The answer, waiting for the try when it is still running (starting it when
// nobody did). The first answer that finds no sandbox writes one line to
// standard error; the program then runs its pages without it.
const WebSandboxCheck& web_sandbox_check();

// That line.
std::string sandbox_unavailable_line(const WebSandboxCheck& check);

}  // namespace tarnwick::shell
