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

void run_window_command(std::string_view name, shell::Window& window, WindowCommandAnswer answer) {
  if (name == "win_toggle_maximize") {
    return window.toggle_maximize([answer = std::move(answer)](Result<bool> state) { answer(bool_answer(state)); });
  }
  if (name == "win_is_maximized") {
    return window.in_turn([window, answer = std::move(answer)] { answer(bool_answer(window.is_maximized())); });
  }
  if (name == "win_close") return answer(null_answer(window.close()));
  if (name == "win_minimize") return answer(null_answer(window.minimize()));
  if (name == "win_start_dragging") return answer(null_answer(window.start_dragging()));
  answer(fail("unknown window command"));
}

}  // namespace tarnwick::desktop
