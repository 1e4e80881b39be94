// The program's entry point: builds the desktop application from its fixed
// configuration and runs the main loop until the application ends.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <openssl/crypto.h>
#include <pthread.h>

#include "app/app_context.h"
#include "app/wiring.h"
#include "platform/process_limits.h"
#include "shell/app.h"
#include "shell/embedded_front_end.h"

namespace tarnwick::app {
namespace {

constexpr std::size_t kStartupStackSize = 8 * 1024 * 1024;

// The configuration is assembled on a thread of its own with a large stack,
// and the entry point waits for it.
shell::AppContext build_context_on_startup_thread() {
  struct Job {
    std::optional<shell::AppContext> context;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStartupStackSize);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        static_cast<Job*>(data)->context = build_app_context(shell::embedded_front_end());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    job.context = build_app_context(shell::embedded_front_end());
  } else {
    pthread_join(thread, nullptr);
  }
  return std::move(*job.context);
}

[[noreturn]] void startup_failed(const std::string& error) {
  const std::string line = std::string(kShellStartFailure) + ": " + error + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

}  // namespace tarnwick::app

int main() {
  using namespace tarnwick;
  // First of all OpenSSL calls: no clean-up of OpenSSL at exit. A key load
  // may still be deriving on its workers when the program ends, and that
  // clean-up would free the tables they use under them; the end of the
  // process reclaims it all anyway.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  platform::harden_process();
  shell::Builder builder;
  builder.plugin(shell::dialog_plugin());
  builder.invoke_handler(app::handle_invoke);
  builder.on_window_event(app::on_main_window_event);
  builder.setup(app::setup_app);
  // No menu of our own: the shell installs its default menu bar.
  shell::AppContext context = app::build_context_on_startup_thread();
#ifdef TARNWICK_DEV_SERVER
  // A development build: the page comes from the development server.
  context.development.use_dev_server = true;
#endif
  auto built = builder.build(std::move(context));
  if (!built) app::startup_failed(built.error());
  return built->run(app::on_run_event);
}
