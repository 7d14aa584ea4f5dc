// The tray program: one icon in the signed-in user's notification area that shows
// whether the agent's service reports, a menu to stop and start it, open the dashboard's
// page and install a newer release, and balloon notices. Windows only.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace vintrel::tray {

// Runs the program until it ends: at once (no error) when another copy runs in this
// session or the service is not installed; else after its message loop ends. Errors
// come only from what it needs before the loop (the mutex, its own path, its window).
[[nodiscard]] base::Result<void> Run(std::string_view version);

// Tells the user that the program couldn't start, in a message box.
void Fatal(const base::Error& e);

}  // namespace vintrel::tray
