#include "desktop/window_commands.h"

namespace tarnwick::desktop {

namespace {

Result<nlohmann::json> null_answer(Status status) {
  TARNWICK_RETURN_IF_ERROR(std::move(status));
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> bool_answer(Result<bool> value) {
  TARNWICK_ASSIGN_OR_RETURN(const bool answer, std::move(value));
  return nlohmann::json(answer);
}

}  // namespace

Result<nlohmann::json> run_window_command(std::string_view name, shell::Window& window) {
  if (name == "win_close") return null_answer(window.close());
  if (name == "win_minimize") return null_answer(window.minimize());
  if (name == "win_is_maximized") return bool_answer(window.is_maximized());
  if (name == "win_toggle_maximize") return bool_answer(window.toggle_maximize());
  if (name == "win_start_dragging") return null_answer(window.start_dragging());
  return fail("unknown window command");
}

}  // namespace tarnwick::desktop
