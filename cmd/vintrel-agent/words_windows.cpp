/*
 * Supplies the command texts for Windows, where the reader is sent to an elevated PowerShell.
 */
#include "cmd/vintrel-agent/words.h"

namespace vintrel::cmd {

const Words& words() {
  static const Words w{
      .needsAdmin =
          " needs PowerShell run as administrator (right-click \u203a Run as "
          "administrator)",
      .helpHowTo =
          "On the dashboard, AI machines \u203a Add a PC gives a pairing code. Then, in\n"
          "PowerShell as administrator:\n"
          "\n"
          "  .\\vintrel-agent.exe pair https://dashboard.example.com <code>\n"
          "  .\\vintrel-agent.exe install\n",
      .updateHow = "To install it, run vintrel-agent update as administrator.",
      .startsWith = "Windows",
      .program = ".\\vintrel-agent.exe",
      .runAsAdmin = "Run it in PowerShell as administrator.",
      .installCommand = ".\\vintrel-agent.exe install",
      .installDoes = "install and start the service and the tray icon (again: updates them)",
      .uninstallDoes = "stop and remove the service, the tray icon, the agent and its token",
  };
  return w;
}

}  // namespace vintrel::cmd
