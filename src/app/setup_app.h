#pragma once
// The set-up step: runs once on the main thread when the application is
// ready, before the page's first command. Builds the shared native state,
// starts the agent's thread, subscribes to screen lock and sleep, and clears
// the main window's title (the front end draws its own title bar).

#include <memory>

#include "base/result.h"
#include "platform/owner_authentication.h"
#include "platform/system_notifications.h"
#include "shell/app.h"

namespace tarnwick::app {

struct SetupServices {
  platform::NotificationCenter* distributed = nullptr;  // screen lock
  platform::NotificationCenter* workspace = nullptr;    // will sleep
  std::shared_ptr<platform::OwnerAuthentication> owner_authentication;
};

// The system's own services.
SetupServices system_setup_services();

Status setup_app_with(shell::App& app, const SetupServices& services);

}  // namespace tarnwick::app
