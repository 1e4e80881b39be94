#include "platform/owner_authentication.h"

#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace tarnwick::platform {

namespace {

// Field 22 of /proc/<pid>/stat: the start time that, with the pid, names one
// process for polkit and guards against a reused pid.
std::optional<std::string> process_start_time(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold spaces and parentheses: count from
  // the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  for (int index = 3; index <= 22; ++index) {
    if (!(rest >> field)) return std::nullopt;
  }
  if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return field;
}

// The exit status of the program, or nothing when it could not be started
// or did not exit normally.
std::optional<int> run_for_exit_status(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  gint status = 0;
  // An argument vector, never a shell: the reason carries a client's name.
  gboolean spawned = g_spawn_sync(nullptr, argv.data(), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                                  nullptr, nullptr, nullptr, nullptr, &status, nullptr);
  if (!spawned || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

class PolkitOwnerAuthentication final : public OwnerAuthentication {
 public:
  explicit PolkitOwnerAuthentication(PolkitOptions options) : options_(std::move(options)) {}

  bool can_evaluate() override {
    // polkit allows a root process every action without asking, which would
    // turn each confirmation into a silent yes: root gets the dialog.
    if (getuid() == 0 || geteuid() == 0) return false;
    if (access(options_.pkcheck.c_str(), X_OK) != 0) return false;
    GDBusConnection* bus = connect();
    if (bus == nullptr) return false;
    bool installed = action_installed(bus);
    g_object_unref(bus);
    return installed;
  }

  void evaluate(std::string /*reason*/, Reply reply) override {
    std::thread([options = options_, reply = std::move(reply)] {
      auto arguments = pkcheck_arguments(options, static_cast<int>(getpid()));
      reply(arguments ? pkcheck_answer(run_for_exit_status(*arguments)) : OwnerAnswer::kNotAsked);
    }).detach();
  }

 private:
  GDBusConnection* connect() const {
    GDBusConnection* bus = nullptr;
    if (options_.system_bus_address.empty()) {
      bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    } else {
      bus = g_dbus_connection_new_for_address_sync(
          options_.system_bus_address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
    }
    if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
  }

  // Asks polkitd for its registered actions: this proves that it answers and
  // that our action file is installed.
  bool action_installed(GDBusConnection* bus) const {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
        "org.freedesktop.PolicyKit1.Authority", "EnumerateActions", g_variant_new("(s)", ""),
        G_VARIANT_TYPE("(a(ssssssuuua{ss}))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return false;
    bool found = false;
    GVariantIter* actions = nullptr;
    g_variant_get(reply, "(a(ssssssuuua{ss}))", &actions);
    const gchar* id = nullptr;
    while (!found && g_variant_iter_next(actions, "(&s&s&s&s&s&suuu@a{ss})", &id, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr)) {
      found = options_.action_id == id;
    }
    g_variant_iter_free(actions);
    g_variant_unref(reply);
    return found;
  }

  PolkitOptions options_;
};

}  // namespace

std::optional<std::vector<std::string>> pkcheck_arguments(const PolkitOptions& options, int pid) {
  auto start = process_start_time(pid);
  if (!start) return std::nullopt;
  // No --detail: polkitd takes details only from root or the action's owner
  // and refuses the whole check otherwise, so the prompt shows the action's
  // own message instead of the reason.
  return std::vector<std::string>{options.pkcheck,
                                  "--action-id",
                                  options.action_id,
                                  "--process",
                                  std::to_string(pid) + "," + *start + "," + std::to_string(getuid()),
                                  "--allow-user-interaction"};
}

OwnerAnswer pkcheck_answer(std::optional<int> exit_status) {
  if (exit_status == 0) return OwnerAnswer::kAllowed;
  if (exit_status == 1 || exit_status == 3) return OwnerAnswer::kRefused;
  return OwnerAnswer::kNotAsked;
}

std::unique_ptr<OwnerAuthentication> make_polkit_owner_authentication(PolkitOptions options) {
  return std::make_unique<PolkitOwnerAuthentication>(std::move(options));
}

bool ScriptedOwnerAuthentication::can_evaluate() {
  std::lock_guard lock(mutex_);
  ++can_evaluate_calls_;
  return can_evaluate_;
}

void ScriptedOwnerAuthentication::evaluate(std::string reason, Reply reply) {
  std::optional<OwnerAnswer> automatic;
  {
    std::lock_guard lock(mutex_);
    reasons_.push_back(std::move(reason));
    automatic = automatic_;
    if (!automatic) pending_.push_back(std::move(reply));
  }
  if (automatic) reply(*automatic);
}

void ScriptedOwnerAuthentication::answer_automatically(std::optional<OwnerAnswer> answer) {
  std::lock_guard lock(mutex_);
  automatic_ = answer;
}

bool ScriptedOwnerAuthentication::answer(OwnerAnswer answer) {
  Reply reply;
  {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return false;
    reply = std::move(pending_.front());
    pending_.erase(pending_.begin());
  }
  reply(answer);
  return true;
}

std::vector<std::string> ScriptedOwnerAuthentication::reasons() const {
  std::lock_guard lock(mutex_);
  return reasons_;
}

int ScriptedOwnerAuthentication::can_evaluate_calls() const {
  std::lock_guard lock(mutex_);
  return can_evaluate_calls_;
}

}  // namespace tarnwick::platform
